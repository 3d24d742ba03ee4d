// Linux OS layer of service control: the service as a System V init service (a link in
// /etc/init.d and run-level links), the older /etc/inittab form, the control block in System V
// shared memory, the start and stop of the service program and its system-log messages.
// Each install tree has a block of its own, keyed by the folder of its service program, so
// that two nodes on one machine never report into or remove each other's block.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "shell_int.h"
#include "sup/environment.h"
#include "sup/errtext.h"
#include "sup/fault.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/osd.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "svcctl_int.h"

namespace {

constexpr size_t kPathBytes = osux::kPathBytes;
constexpr char kInitDirectory[] = "/etc/init.d/%s";
// The longest link target SvcExtReadLink hands out is one byte shorter.
constexpr size_t kLinkTargetLimit = 4096;
constexpr char kRcDirectory[] = "/etc/rc.d";
constexpr char kStartLinkRc[] = "/etc/rc.d/rc%d.d/S99%s";
constexpr char kStartLinkPlain[] = "/etc/rc%d.d/S99%s";
constexpr char kKillLinkRc[] = "/etc/rc.d/rc%d.d/K10%s";
constexpr char kKillLinkPlain[] = "/etc/rc%d.d/K10%s";
constexpr char kLockFile[] = "/var/lock/subsys/%s";
constexpr char kInsserv[] = "/sbin/insserv";
constexpr char kInittab[] = "/etc/inittab";
// The key file of a tree's block: the digest of the service program's folder in hex.
constexpr char kKeyFile[] = "/var/run/$prefix$service-%016llx.key";
constexpr char kProcessExe[] = "/proc/%d/exe";
constexpr char kSelfExe[] = "/proc/self/exe";
// Started through this, the service program leaves the caller's session and is no child of
// the caller: the starter ends at once and is reaped, the service runs on alone.
constexpr char kDetacher[] = "/usr/bin/setsid";
constexpr char kDetachOption[] = "--fork";
constexpr int kKeyProject = 35;
constexpr uint32_t kKeyAttempts = 8;  // key files a start makes before it gives up
constexpr uint32_t kLegacyTagMessage = 0x280004;
constexpr size_t kInittabMaxBytes = 16u << 20;
constexpr size_t kNameMaxBytes = 200;
constexpr uint64_t kDigestStart = 0xcbf29ce484222325ull;
constexpr uint64_t kDigestFactor = 0x100000001b3ull;

struct RunLevel {
  int level;
  bool startLink;
};
constexpr RunLevel kRunLevels[] = {{0, false}, {2, true}, {3, true}, {5, true}, {6, false}};

// The segment this process created, and the last state it reported.
std::atomic<bool> g_haveSegment{false};
std::atomic<int> g_segmentId{0};
std::atomic<uint32_t> g_reportedState{0};

// Names become file names in system directories: nothing that leaves them.
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr && std::strlen(name) < kNameMaxBytes;
}

bool FormatPath(char* path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(path, kPathBytes, format, args);
  va_end(args);
  return length > 0 && static_cast<size_t>(length) < kPathBytes;
}

uint32_t NowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(OsdGetTimeInMilliseconds(&now));
  return now;
}

bool Exists(const char* path) {
  osux::RootedPath rooted(path);
  struct stat info {};
  return rooted.error() == 0 && osux::sys::stat(rooted.c_str(), &info) == 0;
}

void RemoveIfThere(const char* path) {
  osux::RootedPath rooted(path);
  if (rooted.error() == 0) osux::sys::unlink(rooted.c_str());
}

// Creates link -> target after removing whatever has the link's name.
uint32_t MakeLink(const char* target, const char* link, uint32_t kind) {
  RemoveIfThere(link);
  Msg(TRACE_SDR, "Sdr: Creating service link %u %s %s", kind, target, link);
  osux::RootedPath rooted(link);
  int error = rooted.error();
  if (error == 0 && osux::sys::symlink(target, rooted.c_str()) != 0) error = errno;
  if (error == 0) return SVC_OK;
  Msg(TRACE_CRITICAL, "Sdr: Failed to create service link %u %s %s (%u)", kind, target, link,
      static_cast<uint32_t>(error));
  return SvcExtMapOsError(error, SVC_OPEN_FAILED);
}

bool HasRcDirectory() {
  return Exists(kRcDirectory);
}

bool FormatStartLink(char* path, int level, const char* service) {
  return FormatPath(path, HasRcDirectory() ? kStartLinkRc : kStartLinkPlain, level, service);
}

bool FormatKillLink(char* path, int level, const char* service) {
  Msg(TRACE_SDR, "Accessing path %s", kRcDirectory);
  osux::RootedPath rooted(kRcDirectory);
  struct stat info {};
  bool rc = rooted.error() == 0 && osux::sys::stat(rooted.c_str(), &info) == 0;
  if (rc) {
    Msg(TRACE_SDR, "Successfully accessed path %s %s", service, kRcDirectory);
  } else {
    Msg(TRACE_SDR, "Failed to access path accessed path %s (%u)", kRcDirectory,
        static_cast<uint32_t>(errno));
  }
  bool formatted = FormatPath(path, rc ? kKillLinkRc : kKillLinkPlain, level, service);
  if (formatted) Msg(TRACE_SDR, "Formatted shutdown service script to path %s", path);
  return formatted;
}

// Lets the system's own tool order the init scripts, when it has one.
void RunInsserv() {
  osux::RootedPath rooted(kInsserv);
  if (rooted.error() != 0 || osux::sys::access(rooted.c_str(), X_OK) != 0) return;
  const char* arguments[] = {rooted.c_str(), nullptr};
  uint32_t processId = 0;
  uint32_t status = OsdStartProcess(arguments, &processId);
  uint32_t code = 0;
  if (status == SVC_OK) {
    status = LclWaitForProcess(processId, SERVICE_TOOL_WAIT_MS, nullptr, nullptr, &code);
  }
  if (status != SVC_OK || code != 0) {
    Msg(TRACE_CRITICAL, "Sdr: %s failed (%u %u)", kInsserv, status, code);
  }
}

void CreateLevelLinks(const char* initLink, const char* service, const RunLevel& level) {
  char path[kPathBytes];
  if (level.startLink) {
    if (!FormatStartLink(path, level.level, service)) return;
    // After a failed start link the level gets no kill link either.
    if (MakeLink(initLink, path, 1) != SVC_OK) return;
  }
  if (FormatKillLink(path, level.level, service)) SUP_IGNORE_STATUS(MakeLink(initLink, path, 2));
}

// ---- Legacy /etc/inittab entries ----

// A lookup of a missing resident text gives one of these instead of failing.
bool IsMissingText(const char* text) {
  for (const char* marker : {MSG_MARKER_BAD_GROUP, MSG_MARKER_MAX_ID, MSG_MARKER_BAD_ID}) {
    if (std::strcmp(text, marker) == 0) return true;
  }
  return false;
}

// The two-character tag of the older form's entries; false when the text is not available
// (without the support catalog no line may count as an entry).
bool GetLegacyTag(char tag[3]) {
  const char* message = SvcGetMessagePtr(kLegacyTagMessage);
  if (IsMissingText(message)) return false;
  char text[256];
  std::snprintf(text, sizeof text, "%s", message);
  if (SvcExpandString(sizeof text, text) != SVC_OK || std::strlen(text) < 2) return false;
  tag[0] = text[0];
  tag[1] = text[1];
  tag[2] = 0;
  return true;
}

bool IsLegacyEntry(const char* line, size_t length, const char* tag) {
  return length >= 3 && line[0] == tag[0] && line[1] == tag[1] && line[2] == ':';
}

// Length of the line at text: it ends after a line feed or a carriage return, and a CR LF pair
// is one line end, so that removing a line of a CR LF file leaves no stray line feed behind.
size_t LineLength(const char* text, size_t left) {
  for (size_t i = 0; i < left; ++i) {
    if (text[i] == '\n') return i + 1;
    if (text[i] == '\r') return i + 1 < left && text[i + 1] == '\n' ? i + 2 : i + 1;
  }
  return left;
}

class FileBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer() {
    if (data_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(data_));
  }
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  // The whole file beneath the root prefix; its mode too.
  uint32_t Read(const char* path, mode_t* mode) {
    osux::RootedPath rooted(path);
    if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_OPEN_FAILED);
    int file = osux::RetryOnInterrupt(
        [&] { return osux::sys::open(rooted.c_str(), O_RDONLY | O_CLOEXEC); });
    if (file == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
    uint32_t status = ReadOpen(file, mode);
    osux::sys::close(file);
    return status;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint32_t ReadOpen(int file, mode_t* mode) {
    struct stat info {};
    if (osux::sys::fstat(file, &info) != 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
    if (static_cast<uint64_t>(info.st_size) > kInittabMaxBytes) return SVC_BAD_ARGUMENT;
    *mode = info.st_mode & 07777;
    size_t capacity = static_cast<size_t>(info.st_size);
    void* memory = nullptr;
    uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(capacity + 1), 0,
                                        "Sup: Unix Legacy Service", &memory);
    if (status != SVC_OK) return status;
    data_ = static_cast<char*>(memory);
    while (size_ < capacity) {
      ssize_t got = osux::RetryOnInterrupt([&] {
        return osux::sys::pread(file, data_ + size_, capacity - size_, static_cast<off_t>(size_));
      });
      if (got < 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
      if (got == 0) break;
      size_ += static_cast<size_t>(got);
    }
    return SVC_OK;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
};

bool HoldsLegacyEntry(const char* data, size_t size, const char* tag) {
  for (size_t at = 0; at < size;) {
    size_t length = LineLength(data + at, size - at);
    if (IsLegacyEntry(data + at, length, tag)) return true;
    at += length;
  }
  return false;
}

uint32_t WriteAll(int file, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t wrote =
        osux::RetryOnInterrupt([&] { return osux::sys::write(file, data + done, size - done); });
    if (wrote < 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
    done += static_cast<size_t>(wrote);
  }
  return SVC_OK;
}

uint32_t WriteWithoutLegacy(int file, const FileBuffer& buffer, const char* tag) {
  for (size_t at = 0; at < buffer.size();) {
    size_t length = LineLength(buffer.data() + at, buffer.size() - at);
    if (!IsLegacyEntry(buffer.data() + at, length, tag)) {
      uint32_t status = WriteAll(file, buffer.data() + at, length);
      if (status != SVC_OK) return status;
    }
    at += length;
  }
  if (osux::sys::fsync(file) != 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  return SVC_OK;
}

// Writes the kept lines to a new file beside the old one and renames it into place, so that a
// failure leaves the old file as it was.
uint32_t RewriteInittab(const FileBuffer& buffer, mode_t mode, const char* tag) {
  osux::RootedPath rooted(kInittab);
  if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_OPEN_FAILED);
  char temporary[kPathBytes];
  if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", rooted.c_str()) >=
      static_cast<int>(sizeof temporary)) {
    return SVC_BAD_PATH;
  }
  int file = osux::sys::mkostemp(temporary, O_CLOEXEC);
  if (file == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  uint32_t status =
      osux::sys::fchmod(file, mode) == 0 ? SVC_OK : SvcExtMapOsError(errno, SVC_OS_ERROR);
  if (status == SVC_OK) status = WriteWithoutLegacy(file, buffer, tag);
  if (osux::sys::close(file) != 0 && status == SVC_OK)
    status = SvcExtMapOsError(errno, SVC_OS_ERROR);
  if (status == SVC_OK && osux::sys::rename(temporary, rooted.c_str()) != 0) {
    status = SvcExtMapOsError(errno, SVC_OS_ERROR);
  }
  if (status != SVC_OK) osux::sys::unlink(temporary);
  return status;
}

// ---- Control block ----

// The target of a link beneath the root prefix, terminated, in kPathBytes.
bool ReadRootedLink(const char* link, char* target) {
  osux::RootedPath rooted(link);
  ssize_t length =
      rooted.error() == 0 ? osux::sys::readlink(rooted.c_str(), target, kPathBytes - 1) : -1;
  if (length < 0) return false;
  target[length] = 0;
  return true;
}

// This process's program, as the system shows it beneath the root prefix.
uint32_t OwnProgram(char* program) {
  return ReadRootedLink(kSelfExe, program) ? uint32_t{SVC_OK} : uint32_t{SVC_OS_ERROR};
}

// Cuts a program path to its folder.
void CutToFolder(char* path) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(path, kPathBytes, ".");
  } else {
    *slash = 0;
  }
}

// The folder the service's init link points into, where its service program lies; false
// without the link.
bool InitLinkFolder(const char* service, char* folder) {
  char link[kPathBytes];
  if (!IsPlainName(service) || !FormatPath(link, kInitDirectory, service) ||
      !ReadRootedLink(link, folder)) {
    return false;
  }
  CutToFolder(folder);
  return true;
}

// The tree whose block a call reaches: the folder of the named service's program as its init
// link gives it, else (no name, or a service not installed as a link) this program's own,
// which is the service program's when the service reports.
uint32_t TreeOf(const char* service, char* folder) {
  if (service != nullptr && InitLinkFolder(service, folder)) return SVC_OK;
  const uint32_t status = OwnProgram(folder);
  if (status == SVC_OK) CutToFolder(folder);
  return status;
}

uint64_t Digest(const char* text) {
  uint64_t digest = kDigestStart;
  for (; *text != 0; ++text) digest = (digest ^ static_cast<uint8_t>(*text)) * kDigestFactor;
  return digest;
}

// The key file of the tree's block, the root prefix not yet applied.
uint32_t KeyFileOf(const char* service, char* path) {
  char folder[kPathBytes];
  const uint32_t status = TreeOf(service, folder);
  if (status != SVC_OK) return status;
  if (!FormatPath(path, kKeyFile, static_cast<unsigned long long>(Digest(folder))))
    return SVC_BAD_PATH;
  return SvcExpandString(kPathBytes, path);
}

// A new key file for this tree in place of its old one: made under another name and renamed
// over it, so that it never takes the old file's inode, which the key is made of.
uint32_t RenewControlKey() {
  char path[kPathBytes];
  uint32_t status = KeyFileOf(nullptr, path);
  if (status != SVC_OK) return status;
  char fresh[kPathBytes];
  if (!FormatPath(fresh, "%s.new", path)) return SVC_BAD_PATH;
  osux::RootedPath rooted(path);
  osux::RootedPath rootedFresh(fresh);
  if (rooted.error() != 0 || rootedFresh.error() != 0) return SVC_BAD_PATH;
  const int file = osux::RetryOnInterrupt([&] {
    return osux::sys::open(rootedFresh.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  });
  if (file == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  osux::sys::close(file);
  if (osux::sys::rename(rootedFresh.c_str(), rooted.c_str()) == 0) return SVC_OK;
  status = SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  osux::sys::unlink(rootedFresh.c_str());
  return status;
}

uint32_t GetControlKey(const char* service, key_t* key) {
  char path[kPathBytes];
  const uint32_t status = KeyFileOf(service, path);
  if (status != SVC_OK) return status;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_OPEN_FAILED);
  if (osux::sys::access(rooted.c_str(), F_OK) != 0) {
    int file = osux::RetryOnInterrupt([&] {
      return osux::sys::open(rooted.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    });
    if (file == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
    osux::sys::close(file);
  }
  *key = ftok(rooted.c_str(), kKeyProject);
  if (*key == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  return SVC_OK;
}

// Without a name the segment this process created, else the one the tree's key file names.
uint32_t FindControlSegment(const char* service, int* segment) {
  if (service == nullptr && g_haveSegment.load()) {
    *segment = g_segmentId.load();
    return SVC_OK;
  }
  key_t key = 0;
  uint32_t status = GetControlKey(service, &key);
  if (status != SVC_OK) return status;
  *segment = shmget(key, SERVICE_CONTROL_BYTES, 0600);
  if (*segment == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  return SVC_OK;
}

// Attaches the segment for one access and detaches it again. The service program reaches its
// own segment by its id, so it can still report its last state after its kernel has stopped.
template <typename Access>
uint32_t WithControlBlock(const char* service, Access access) {
  int segment = -1;
  uint32_t status = FindControlSegment(service, &segment);
  if (status != SVC_OK) return status;
  void* address = shmat(segment, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  access(static_cast<SERVICE_CONTROL_BLOCK*>(address));
  shmdt(address);
  return SVC_OK;
}

uint32_t MapStateCode(uint32_t code) {
  switch (code) {
    case SERVICE_CODE_RUNNING:
      return SVC_SERVICE_STATE_RUNNING;
    case SERVICE_CODE_STOPPING:
      return SVC_SERVICE_STATE_STOP_PENDING;
    case SERVICE_CODE_STARTING:
      return SVC_SERVICE_STATE_START_PENDING;
    case SERVICE_CODE_CONTINUING:
      return SVC_SERVICE_STATE_CONTINUE_PENDING;
    case SERVICE_CODE_PAUSING:
      return SVC_SERVICE_STATE_PAUSE_PENDING;
    case SERVICE_CODE_PAUSED:
      return SVC_SERVICE_STATE_PAUSED;
    default:
      return SVC_SERVICE_STATE_STOPPED;
  }
}

uint32_t ReadState(const char* service) {
  uint32_t state = SVC_SERVICE_STATE_STOPPED;
  SUP_IGNORE_STATUS(OsdGetServiceStatus(nullptr, service, &state));
  return state;
}

// The service program of the directory the init link points into.
uint32_t FindServiceProgram(const char* service, char* program) {
  char folder[kPathBytes];
  if (!InitLinkFolder(service, folder)) {
    Msg(TRACE_SDR, "Sdr: Failed to readlink for the init link of %s", service);
    return SVC_NO_SERVICE;
  }
  if (!FormatPath(program, "%s/%s", folder, kServiceProgramName)) return SVC_BAD_PATH;
  return SvcExpandString(kPathBytes, program);
}

// Issues the start once; the starter is waited for and reaped.
uint32_t LaunchDetached(const char* program) {
  osux::RootedPath detacher(kDetacher);
  if (detacher.error() != 0) return SvcExtMapOsError(detacher.error(), SVC_OPEN_FAILED);
  const char* arguments[] = {detacher.c_str(), kDetachOption, program, nullptr};
  uint32_t processId = 0;
  uint32_t status = OsdStartProcess(arguments, &processId);
  if (status != SVC_OK) return status;
  uint32_t code = 0;
  status = LclWaitForProcess(processId, SERVICE_TOOL_WAIT_MS, nullptr, nullptr, &code);
  if (status == SVC_OK && code != 0) status = SVC_OS_ERROR;
  return status;
}

uint32_t WaitForRunning(const char* service, const char* program) {
  const uint32_t started = NowMs();
  const uint32_t limit =
      static_cast<uint32_t>(PrvProbeAt(kPrvServiceStartWaitPoint, 0, 0, SERVICE_START_WAIT_MS));
  bool issued = false;
  for (;;) {
    uint32_t state = ReadState(service);
    if (state == SVC_SERVICE_STATE_RUNNING) return SVC_OK;
    if (state != SVC_SERVICE_STATE_STOPPED && state != SVC_SERVICE_STATE_START_PENDING) {
      return SVC_SERVICE_NOT_RUNNING;
    }
    if (state == SVC_SERVICE_STATE_STOPPED && !issued) {
      issued = true;
      Msg(TRACE_SDR, "Sdr: Starting service with command %s %s %s", kDetacher, kDetachOption,
          program);
      uint32_t status = LaunchDetached(program);
      if (status != SVC_OK) {
        Msg(TRACE_CRITICAL, "Sdr: Failed to start service with command %s (%s)", program,
            SvcGetErrorMessage(status));
        return status;
      }
      continue;
    }
    if (NowMs() - started >= limit) return SVC_SERVICE_NOT_RUNNING;
    SUP_IGNORE_STATUS(SvcDelay(SERVICE_POLL_MS));
  }
}

void CreateLockFile(const char* service) {
  char path[kPathBytes];
  if (!FormatPath(path, kLockFile, service)) return;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return;
  int file = osux::RetryOnInterrupt([&] {
    return osux::sys::open(rooted.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  });
  if (file == -1) {
    Msg(TRACE_SDR, "Sdr: Failed to create %s (%u)", path, static_cast<uint32_t>(errno));
    return;
  }
  osux::sys::close(file);
}

uint32_t ReportCommand(const char* service, uint32_t command) {
  return WithControlBlock(service, [&](SERVICE_CONTROL_BLOCK* block) { block->command = command; });
}

uint32_t GetControl(const char* service, SERVICE_CONTROL_BLOCK* copy) {
  return WithControlBlock(service, [&](const SERVICE_CONTROL_BLOCK* block) { *copy = *block; });
}

uint32_t WaitForStopped(const char* service) {
  const uint32_t started = NowMs();
  const uint32_t limit =
      static_cast<uint32_t>(PrvProbeAt(kPrvServiceStopWaitPoint, 0, 0, SERVICE_STOP_WAIT_MS));
  for (;;) {
    uint32_t state = ReadState(service);
    if (state == SVC_SERVICE_STATE_STOPPED) return SVC_OK;
    if (state == SVC_SERVICE_STATE_RUNNING) {
      uint32_t status = ReportCommand(service, SERVICE_COMMAND_STOP);
      if (status != SVC_OK) return status;
    } else if (state != SVC_SERVICE_STATE_STOP_PENDING) {
      return SVC_SERVICE_STATE;
    }
    if (NowMs() - started >= limit) return SVC_TIMEOUT;
    SUP_IGNORE_STATUS(SvcDelay(SERVICE_POLL_MS));
  }
}

}  // namespace

uint32_t SvcExtSetServiceRoot(const char* prefix) {
  return PrvSetOsRootPrefix(prefix);
}

uint32_t SvcExtReadLink(const char* path, char* target, uint32_t size) {
  if (path == nullptr || target == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  target[0] = 0;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_OS_ERROR);
  // One byte more than any target the call accepts, so that a longer one shows as such.
  char buffer[kLinkTargetLimit + 1];
  const ssize_t length = osux::sys::readlink(rooted.c_str(), buffer, sizeof buffer);
  if (length < 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  if (static_cast<size_t>(length) >= kLinkTargetLimit || static_cast<size_t>(length) >= size) {
    return SVC_BUFFER_TOO_SMALL;
  }
  std::memcpy(target, buffer, static_cast<size_t>(length));
  target[length] = 0;
  return SVC_OK;
}

uint32_t SvcExtIsLegacyServiceInstalled(const char*, const char*) {
  char tag[3];
  if (!GetLegacyTag(tag)) return 0;
  FileBuffer buffer;
  mode_t mode = 0;
  if (buffer.Read(kInittab, &mode) != SVC_OK) return 0;
  return HoldsLegacyEntry(buffer.data(), buffer.size(), tag) ? 1 : 0;
}

uint32_t SvcExtDeleteLegacyService(const char*, const char*) {
  char tag[3];
  if (!GetLegacyTag(tag)) return SVC_OK;
  FileBuffer buffer;
  mode_t mode = 0;
  if (buffer.Read(kInittab, &mode) != SVC_OK) return SVC_OK;
  if (!HoldsLegacyEntry(buffer.data(), buffer.size(), tag)) return SVC_OK;
  return RewriteInittab(buffer, mode, tag);
}

uint32_t OsdIsServiceInstalled(const char* machine, const char* service) {
  if (SvcExtIsLegacyServiceInstalled(machine, service) != 0) return 1;
  char link[kPathBytes];
  if (!IsPlainName(service) || !FormatPath(link, kInitDirectory, service)) return 0;
  Msg(TRACE_SDR, "Sdr: Checking if service %s (%s) is installed", service, link);
  return Exists(link) ? 1 : 0;
}

uint32_t OsdCreateService(const char* machine, const char* service, const char*, const char*,
                          const char* programPath) {
  if (!IsPlainName(service) || programPath == nullptr) return SVC_BAD_ARGUMENT;
  if (OsdIsServiceInstalled(machine, service) != 0) return SVC_OK;
  char program[kPathBytes];
  std::snprintf(program, sizeof program, "%s", programPath);
  uint32_t status = SvcExpandString(sizeof program, program);
  if (status != SVC_OK) return status;
  char initLink[kPathBytes];
  if (!FormatPath(initLink, kInitDirectory, service)) return SVC_BAD_PATH;
  status = MakeLink(program, initLink, 3);
  if (status != SVC_OK) return status;
  for (const RunLevel& level : kRunLevels) CreateLevelLinks(initLink, service, level);
  RunInsserv();
  return SVC_OK;
}

uint32_t OsdDeleteService(const char* machine, const char* service) {
  if (SvcExtIsLegacyServiceInstalled(machine, service) != 0) {
    return SvcExtDeleteLegacyService(machine, service);
  }
  if (!IsPlainName(service)) return SVC_BAD_ARGUMENT;
  if (OsdIsServiceInstalled(machine, service) == 0) return SVC_OK;
  // The key file of a stopped service's tree goes with the service, found by its start link
  // while that is there: a removed product leaves nothing of it in /var/run. A running
  // service keeps the file its block is reached by.
  char path[kPathBytes];
  if (ReadState(service) == SVC_SERVICE_STATE_STOPPED && KeyFileOf(service, path) == SVC_OK) {
    RemoveIfThere(path);
  }
  for (const RunLevel& level : kRunLevels) {
    if (FormatStartLink(path, level.level, service)) RemoveIfThere(path);
    if (FormatKillLink(path, level.level, service)) RemoveIfThere(path);
  }
  if (FormatPath(path, kInitDirectory, service)) RemoveIfThere(path);
  RunInsserv();
  return SVC_OK;
}

uint32_t OsdStartService(const char* machine, const char* service) {
  if (!IsPlainName(service) || OsdIsServiceInstalled(machine, service) == 0) {
    Msg(TRACE_SDR, "Sdr: Service not detected as installed");
    return SVC_NO_SERVICE;
  }
  char program[kPathBytes];
  uint32_t status = FindServiceProgram(service, program);
  if (status != SVC_OK) {
    Msg(TRACE_SDR, "Sdr: Failed to locate driver path for %s", service);
    return status;
  }
  Msg(TRACE_SDR, "Sdr: Starting service %s (%s)", service, program);
  status = WaitForRunning(service, program);
  CreateLockFile(service);
  return status;
}

uint32_t OsdStopServiceEx(const char*, const char* service, uint32_t) {
  if (!IsPlainName(service)) return SVC_BAD_ARGUMENT;
  SERVICE_CONTROL_BLOCK block;
  uint32_t status = GetControl(service, &block);
  if (status != SVC_OK) return status;
  status = WaitForStopped(service);
  char path[kPathBytes];
  if (FormatPath(path, kLockFile, service)) RemoveIfThere(path);
  return status;
}

uint32_t OsdStopService(const char* machine, const char* service) {
  return OsdStopServiceEx(machine, service, 0);
}

uint32_t OsdTerminateService(const char*) {
  return SVC_OK;
}

uint32_t OsdGetServiceStatus(const char*, const char* service, uint32_t* state) {
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  *state = SVC_SERVICE_STATE_STOPPED;
  SERVICE_CONTROL_BLOCK block;
  uint32_t status = GetControl(service, &block);
  if (status != SVC_OK) {
    Msg(TRACE_SDR, "Sdr: Failed to get service control info %s, assuming service stopped",
        SvcGetErrorMessage(status));
    return SVC_OK;
  }
  char link[kPathBytes];
  std::snprintf(link, sizeof link, kProcessExe, static_cast<int>(block.processId));
  char target[kPathBytes];
  if (!ReadRootedLink(link, target)) {
    Msg(TRACE_SDR, "Sdr: Failed to read link path %s, assuming service stopped", link);
    return SVC_OK;
  }
  // A process id taken over by another program leaves a block that no longer speaks for it.
  block.programPath[sizeof block.programPath - 1] = 0;
  if (std::strcmp(target, block.programPath) != 0) return SVC_OK;
  *state = MapStateCode(block.state);
  return SVC_OK;
}

uint32_t OsdGetServiceStartType(const char* machine, const char* service, uint32_t* startType) {
  if (startType == nullptr) return SVC_BAD_ARGUMENT;
  *startType = OsdIsServiceInstalled(machine, service) != 0 ? uint32_t{SVC_SERVICE_AUTO_START}
                                                            : uint32_t{SVC_SERVICE_NOT_INSTALLED};
  return SVC_OK;
}

namespace {

// No process holds the id any more; 0 names none.
bool ProcessGone(uint32_t process) {
  if (process == 0) return true;
  return osux::sys::kill(static_cast<pid_t>(process), 0) == -1 && errno == ESRCH;
}

// Whether the path names a service program: its file name is the service program's.
bool IsServiceProgram(const char* path) {
  char name[kPathBytes];
  std::snprintf(name, sizeof name, "%s", kServiceProgramName);
  if (SvcExpandString(sizeof name, name) != SVC_OK) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// A service program killed before its stop removed its block leaves the block behind, and
// once its tree is deleted with the key file no command reaches it again: it would last until
// the machine restarts. Each start removes the blocks of this user's service programs that
// nobody has attached and whose creator and recorded program are both gone. A block another
// tree is making has a live creator; one a tree took over has its live program.
void RemoveBlocksOfGoneServices() {
  shm_info info{};
  const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= highest; ++index) {
    shmid_ds record{};
    const int segment = shmctl(index, SHM_STAT, &record);
    if (segment == -1 || record.shm_segsz != SERVICE_CONTROL_BYTES ||
        record.shm_perm.uid != geteuid() || record.shm_nattch != 0 ||
        !ProcessGone(static_cast<uint32_t>(record.shm_cpid))) {
      continue;
    }
    void* address = shmat(segment, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) continue;
    SERVICE_CONTROL_BLOCK block;
    std::memcpy(&block, address, sizeof block);
    shmdt(address);
    block.programPath[sizeof block.programPath - 1] = 0;
    if (!IsServiceProgram(block.programPath) || !ProcessGone(block.processId)) continue;
    if (shmctl(segment, IPC_RMID, nullptr) == 0) {
      Msg(TRACE_SDR, "Sdr: Removed the control block of %s, process %u gone", block.programPath,
          block.processId);
    }
  }
}

// Whether the segment is the block of another tree's service program that runs. Keys are
// made of the key file's inode and device, and two trees' files can make the same key.
bool HeldByAnotherTree(int segment, const char* program) {
  void* address = shmat(segment, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) return false;
  SERVICE_CONTROL_BLOCK block;
  std::memcpy(&block, address, sizeof block);
  shmdt(address);
  block.programPath[sizeof block.programPath - 1] = 0;
  return block.programPath[0] != 0 && std::strcmp(block.programPath, program) != 0 &&
         !ProcessGone(block.processId);
}

}  // namespace

uint32_t SvcExtAllocateServiceControl(void) {
  g_haveSegment = false;
  RemoveBlocksOfGoneServices();
  char program[kPathBytes];
  uint32_t status = OwnProgram(program);
  if (status != SVC_OK) return status;
  const size_t length = std::strlen(program);
  if (length >= SERVICE_CONTROL_PATH_BYTES) return SVC_BAD_PATH;
  // Another tree's running service keeps its block: this tree takes a key of its own.
  int segment = -1;
  for (uint32_t attempt = 0;; ++attempt) {
    key_t key = 0;
    status = GetControlKey(nullptr, &key);
    if (status != SVC_OK) return status;
    segment = shmget(key, SERVICE_CONTROL_BYTES, IPC_CREAT | 0600);
    if (segment == -1) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
    if (!HeldByAnotherTree(segment, program)) break;
    Msg(TRACE_SDR, "Sdr: The control key of %s is another tree's, taking a new one", program);
    if (attempt + 1 == kKeyAttempts) return SVC_OS_EXISTS;
    status = RenewControlKey();
    if (status != SVC_OK) return status;
  }
  void* address = shmat(segment, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return SvcExtMapOsError(errno, SVC_OPEN_FAILED);
  auto* block = static_cast<SERVICE_CONTROL_BLOCK*>(address);
  std::memset(block, 0, sizeof *block);
  std::memcpy(block->programPath, program, length + 1);
  block->processId = static_cast<uint32_t>(getpid());
  shmdt(address);
  g_segmentId = segment;
  g_haveSegment = true;
  return SVC_OK;
}

uint32_t SvcExtReleaseServiceControl(void) {
  if (g_haveSegment.exchange(false)) shmctl(g_segmentId.load(), IPC_RMID, nullptr);
  return SVC_OK;
}

uint32_t SvcExtReportServiceStatus(uint32_t stateCode) {
  g_reportedState = stateCode;
  return WithControlBlock(nullptr, [&](SERVICE_CONTROL_BLOCK* block) { block->state = stateCode; });
}

uint32_t SvcExtReportServiceCommand(uint32_t command, uint32_t) {
  return ReportCommand(nullptr, command);
}

uint32_t SvcExtGetServiceControl(SERVICE_CONTROL_BLOCK* copy) {
  if (copy == nullptr) return SVC_BAD_ARGUMENT;
  return GetControl(nullptr, copy);
}

uint32_t SvcExtLogServiceMessageEx(const char* identity, uint32_t status, uint32_t options,
                                   uint32_t facility, uint32_t level) {
  const char* text = SvcGetErrorMessage(status);
  openlog(identity, static_cast<int>(options), static_cast<int>(facility));
  syslog(static_cast<int>(level), "%s", text != nullptr ? text : "");
  closelog();
  return SVC_OK;
}

uint32_t SvcExtLogServiceMessage(const char* identity, uint32_t status) {
  return SvcExtLogServiceMessageEx(identity, status, LOG_NOWAIT | LOG_NDELAY, LOG_USER,
                                   LOG_WARNING);
}

uint32_t OsdSetServiceStartType(const char* machine, const char* service, uint32_t startType) {
  if (startType != SVC_SERVICE_AUTO_START) return OsdDeleteService(machine, service);
  char program[kPathBytes];
  uint32_t status = SvcGetPathMap(PATH_MAP_PROGRAM, sizeof program, program);
  if (status == SVC_OK) status = SvcAppendPathEntry(kServiceProgramName, sizeof program, program);
  if (status == SVC_OK) status = SvcExpandString(sizeof program, program);
  if (status != SVC_OK) return status;
  return OsdCreateService(machine, service, nullptr, nullptr, program);
}
