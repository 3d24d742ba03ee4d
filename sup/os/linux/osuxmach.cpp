// Linux readers of the machine information dump: files and directories beneath the root
// prefix, and the output of shell commands, caught in a private temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machinfo_int.h"
#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/osd.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr size_t kPieceBytes = 1024;  // 1023 bytes and the terminator
constexpr uint32_t kCommandWaitMs = 120000;
constexpr char kCaptureTemplate[] = "/tmp/krlinmiXXXXXX";

void FeedLines(std::FILE* file, MACHINE_LINE_SINK sink, void* context) {
  char piece[kPieceBytes];
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    size_t length = std::strlen(piece);
    while (length > 0 && piece[length - 1] == '\n') piece[--length] = 0;
    while (length > 0 && piece[length - 1] == '\r') piece[--length] = 0;
    sink(piece, context);
  }
}

// The capture file of one command, removed with the scope.
class CaptureFile {
 public:
  CaptureFile() {
    std::snprintf(path_, sizeof path_, "%s", kCaptureTemplate);
    descriptor_ = osux::sys::mkostemp(path_, O_CLOEXEC);
    if (descriptor_ == -1) error_ = errno;
  }
  ~CaptureFile() {
    if (descriptor_ == -1) return;
    osux::sys::close(descriptor_);
    osux::sys::unlink(path_);
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int error() const { return error_; }
  const char* path() const { return path_; }
  int descriptor() const { return descriptor_; }

 private:
  char path_[sizeof kCaptureTemplate];
  int descriptor_ = -1;
  int error_ = 0;
};

}  // namespace

uint32_t OsdReadFileLines(const char* path, MACHINE_LINE_SINK sink, void* context) {
  std::FILE* file = osux::OpenForReading(path);
  if (file == nullptr) {
    int error = errno;
    Msg(TRACE_CRITICAL, "Osd: Failed to open %s: errno = %d", path, error);
    return SvcExtMapOsError(error, SVC_OPEN_FAILED);
  }
  FeedLines(file, sink, context);
  std::fclose(file);
  return SVC_OK;
}

uint32_t OsdReadCommandLines(const char* command, MACHINE_LINE_SINK sink, void* context) {
  CaptureFile capture;
  uint32_t status = capture.error() == 0 ? SVC_OK : SvcExtMapOsError(capture.error(), SVC_OS_ERROR);
  char line[SVC_SHELL_COMMAND_BYTES];
  if (status == SVC_OK) {
    // The capture path holds only the template's characters.
    int length = std::snprintf(line, sizeof line, "( %s ) >%s", command, capture.path());
    if (length <= 0 || static_cast<size_t>(length) >= sizeof line) status = SVC_BAD_ARGUMENT;
  }
  uint32_t code = 0;
  if (status == SVC_OK) {
    status =
        SvcExecuteShellCommandExEx(0, line, kCommandWaitMs, 0, &code, nullptr, nullptr, 0, nullptr);
  }
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Osd: Executing command %s failed: errno = %d", command,
        static_cast<int>(status));
    return status;
  }
  int reader = dup(capture.descriptor());
  std::FILE* file = reader != -1 ? fdopen(reader, "r") : nullptr;
  if (file == nullptr) {
    if (reader != -1) osux::sys::close(reader);
    return SvcExtMapOsError(errno, SVC_OS_ERROR);
  }
  FeedLines(file, sink, context);
  std::fclose(file);
  return SVC_OK;
}

void OsdListDirectory(const char* path, MACHINE_LINE_SINK sink, void* context) {
  osux::RootedPath rooted(path);
  DIR* directory = rooted.error() == 0 ? osux::sys::opendir(rooted.c_str()) : nullptr;
  if (directory == nullptr) return;
  while (const struct dirent* entry = osux::sys::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    sink(entry->d_name, context);
  }
  osux::sys::closedir(directory);
}

uint32_t OsdMachinePathExists(const char* path) {
  osux::RootedPath rooted(path);
  struct stat info {};
  return rooted.error() == 0 && osux::sys::stat(rooted.c_str(), &info) == 0 ? 1 : 0;
}

bool OsdRootedProgramPath(const char* path, uint32_t size, char* rooted) {
  osux::RootedPath full(path);
  if (full.error() != 0) return false;
  int length = std::snprintf(rooted, size, "%s", full.c_str());
  return length > 0 && static_cast<uint32_t>(length) < size;
}
