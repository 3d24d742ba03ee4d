// Windows layer: moves and deletions that Windows carries out at its next start, for files it
// holds open while it runs (a hive, a loaded library, a running service's file).
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "oswin_int.h"
#include "replace_int.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kWindows2000 = 0x500;
constexpr uint32_t kWindowsDirectoryBytes = 512;
constexpr uint32_t kShortPathBytes = 512;
constexpr char kStartFile[] = "\\WININIT.INI";
constexpr char kDeleteKey[] = "NUL";
// Windows 2000 and older take no long-path prefix in a pending move.
constexpr char kLongPathPrefix[] = "\\\\?\\";

const char* Recorded(const char* path) {
  const size_t prefix = std::strlen(kLongPathPrefix);
  if (SvcGetOSVersion() <= kWindows2000 && std::strncmp(path, kLongPathPrefix, prefix) == 0) {
    return path + prefix;
  }
  return path;
}

// The short form of a path (UTF-8 again), or the path itself where Windows gives none (a
// file not there yet).
std::string ShortForm(const char* path) {
  const std::string single = oswin::SingleByteFromUtf8(path);
  char found[kShortPathBytes] = "";
  const DWORD length = GetShortPathNameA(single.c_str(), found, sizeof found);
  char text[kShortPathBytes * 3] = "";
  if (length == 0 || length >= sizeof found ||
      !oswin::NameFromSingleByte(found, text, sizeof text)) {
    return path;
  }
  return text;
}

// A line of the start file's rename section, and the file's new bytes once it is added.
struct RenameLine {
  std::string line;
  std::string bytes;
};

bool IsRenameHeader(std::string_view line) {
  constexpr std::string_view kHeader = "[!rename]";
  if (line.size() < kHeader.size()) return false;
  for (size_t i = 0; i < kHeader.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kHeader[i]) return false;
  }
  return true;
}

// Appends the line at the end of the "[!rename]" section, which is added at the file's end
// where there is none; the lines before and after stay as they were.
uint32_t AddRenameLine(void* context, const char* current, uint64_t size, uint32_t,
                       const void** data, uint64_t* newSize) {
  auto* add = static_cast<RenameLine*>(context);
  std::string& text = add->bytes;
  text.assign(current, size);
  size_t at = std::string::npos;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (at == std::string::npos && IsRenameHeader(line)) {
      at = end;
    } else if (at != std::string::npos && !line.empty() && line[0] == '[') {
      break;
    } else if (at != std::string::npos) {
      at = end;
    }
    start = end;
  }
  if (at == std::string::npos) {
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    text += "[!rename]\r\n";
    at = text.size();
  }
  std::string line = add->line + "\r\n";
  if (at > 0 && text[at - 1] != '\n') line.insert(0, "\r\n");
  text.insert(at, line);
  *data = text.data();
  *newSize = text.size();
  return SVC_OK;
}

// The Windows 95 family carries out the "[!rename]" lines of WININIT.INI at its next start, in
// their order: "new=existing" each, "NUL=existing" for a deletion. The lines are added to the
// file as it stands, so that several deletions each keep their own "NUL" line.
uint32_t RecordInStartFile(const char* existing, const char* newPath, uint32_t replace) {
  const bool moves = newPath != nullptr && newPath[0] != '\0';
  if (replace != 0 && moves) {
    if (const uint32_t status = SvcExtDeferredMoveFile(newPath, nullptr, 1)) return status;
  }
  char windows[kWindowsDirectoryBytes] = "";
  if (SvcExtGetWindowsDirectory(sizeof windows, windows) == 0) return SVC_WIN_MOVE_FAILED;
  const std::string file = std::string(windows) + kStartFile;
  RenameLine add{(moves ? ShortForm(newPath) : std::string(kDeleteKey)) + "=" + ShortForm(existing),
                 {}};
  return OsdMergeProfileFile(file.c_str(), 0, &AddRenameLine, &add);
}

}  // namespace

uint32_t SvcExtDeferredMoveFile(const char* existing, const char* newPath, uint32_t replace) {
  if (existing == nullptr) return SVC_BAD_ARGUMENT;
  if (oswin::UsesSingleByteCalls()) return RecordInStartFile(existing, newPath, replace);
  const DWORD flags = MOVEFILE_DELAY_UNTIL_REBOOT |
                      (replace != 0 || newPath == nullptr ? MOVEFILE_REPLACE_EXISTING : 0);
  std::u16string from;
  std::u16string to;
  if (const uint32_t status = oswin::WideFromUtf8(Recorded(existing), &from)) return status;
  if (newPath != nullptr) {
    if (const uint32_t status = oswin::WideFromUtf8(Recorded(newPath), &to)) return status;
  }
  if (MoveFileExW(from.c_str(), newPath != nullptr ? to.c_str() : nullptr, flags)) return SVC_OK;
  const DWORD error = GetLastError();
  return error == ERROR_NO_SYSTEM_RESOURCES
             ? SVC_WIN_NO_SYSTEM_RESOURCES
             : SvcExtMapOsError(static_cast<int32_t>(error), SVC_WIN_MOVE_FAILED);
}

uint32_t SvcExtDeferredDeleteFile(const char* path) {
  return SvcExtDeferredMoveFile(path, nullptr, 1);
}
