// The stand-in's event logs: sources registered on the local machine report into the world's
// "Application" log, saved at once so that another process reading the world sees the event;
// a log opened by name backs up into a file of a volume. A log that the registry gives a file
// (its key's "File" value) is that file: held by the event log service while it runs, exported
// whole by a backup, and what the log holds after the world's next start.
#include <cstdio>
#include <cstring>

#include "file_int.h"
#include "w32sim/file.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// The key of the event text among the world's files, where each log is a section and each event an
// entry of it.
constexpr char kEventLogFile[] = "eventlog";
constexpr char kApplicationLog[] = "Application";
constexpr char kSystemLog[] = "System";
constexpr char kService[] = "Eventlog";
// The mark of a log handle that stands for a file rather than a section of the world's file.
constexpr char kFileMark[] = "file:";
constexpr DWORD kRegSz = 1;
constexpr DWORD kRegExpandSz = 2;

// The stand-in's own reads of a held log pass its hold.
thread_local bool tServiceRead = false;

}  // namespace

namespace w32sim {

// Replaces each %name% with the world's variable of that name, in any letter case. Inserted values
// are not expanded again, and a percent sign without a partner is copied with the rest of the
// text.
std::u16string ExpandWorldText(const World& world, const std::u16string& text) {
  std::u16string out;
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find(u'%', at);
    const size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const auto found = world.environment.find(FoldCase(text.substr(open + 1, close - open - 1)));
    if (found != world.environment.end()) {
      out += found->second.second;
      at = close + 1;
    } else {
      out += text.substr(open, close - open);
      // An unknown name is kept, and its closing percent sign is looked at again as a possible
      // opening one. With only B known, %A%B% becomes %A followed by the value of B.
      at = close;
    }
  }
  return out;
}

// Appends the file's contents to *bytes without clearing it, so callers pass an empty string.
// After a read error *bytes may hold the part read so far.
DWORD ReadWholeFile(const std::u16string& path, std::string* bytes) {
  // The flag covers only the open, which is where a held log would be refused. Being thread-local,
  // it does not let other threads past the hold meanwhile.
  tServiceRead = true;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  tServiceRead = false;
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      error = GetLastError();
      // End of file reported as an error is a normal end here, just like a successful read of zero
      // bytes.
      if (error == ERROR_HANDLE_EOF) error = ERROR_SUCCESS;
      break;
    }
    if (read == 0) break;
    bytes->append(buffer.data(), read);
  }
  CloseHandle(file);
  return error;
}

// Links in the path are followed before the comparison, which ignores letter case. The pointer
// leads into the world's own sections, so it is good only while the world lock is held and the
// registry is unchanged.
const Section* FindRegistryKey(World& world, std::string_view path) {
  const auto registry = world.files.find("registry");
  if (registry == world.files.end()) return nullptr;
  const std::string folded = FoldBytes(FollowRegistryLinks(world, path));
  for (const Section& section : registry->second.sections) {
    if (section.name != "key") continue;
    for (const Entry& entry : section.entries) {
      if (entry.key == "path" && FoldBytes(entry.value) == folded) return &section;
    }
  }
  return nullptr;
}

// Accepts the two text types with whole 16-bit units, low byte first, and stops at the first null
// unit. The bytes 41 00 42 00 00 00 give AB. An odd number of bytes is refused.
bool RegistryText(const RegistryValue& value, std::u16string* text) {
  if ((value.type != kRegSz && value.type != kRegExpandSz) || value.data.size() % 2 != 0) {
    return false;
  }
  text->clear();
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    // The casts to unsigned char matter: a byte such as E9 would otherwise widen as a negative
    // number and overwrite the high half.
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                                static_cast<unsigned char>(value.data[i + 1]) << 8);
    if (unit == u'\0') break;
    text->push_back(unit);
  }
  return true;
}

// The first entry with a matching name wins. *value is also the scratch space for parsing, so it
// is meaningful only when the result is true.
bool FindRegistryValue(const Section& key, std::string_view name, RegistryValue* value) {
  for (const Entry& entry : key.entries) {
    if (entry.key == "value" && ParseRegistryValue(entry.value, value) &&
        FoldBytes(value->name) == FoldBytes(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace w32sim

namespace {

// A path as a drive and its entries, folded, "" for one that names no file of a volume.
std::u16string FoldedPlace(const std::u16string& path) {
  WindowsPath parsed;
  if (ParseWindowsPath(path.c_str(), &parsed) != ERROR_SUCCESS || parsed.drive == 0) return u"";
  std::u16string place(1, parsed.drive);
  place += u':';
  for (const std::u16string& entry : parsed.entries) place += u"\\" + entry;
  return FoldCase(place);
}

// Whether `text` begins with the folded `prefix`, letters folded, without a copy: every open of a
// file asks while the event log service runs.
bool StartsFolded(const std::string& text, const std::string& prefix) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 32) : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The file of each log whose key has a "File" value, by the log's folded name (world lock held).
std::vector<std::pair<std::u16string, std::u16string>> LogFiles(World& world) {
  std::vector<std::pair<std::u16string, std::u16string>> logs;
  const auto registry = world.files.find("registry");
  if (registry == world.files.end()) return logs;
  const std::string prefix = FoldBytes(kEventLogKeys);
  for (const Section& section : registry->second.sections) {
    if (section.name != "key") continue;
    const std::string* path = nullptr;
    for (const Entry& entry : section.entries) {
      if (entry.key == "path") path = &entry.value;
    }
    if (path == nullptr || path->size() <= prefix.size() || !StartsFolded(*path, prefix) ||
        path->find('\\', prefix.size()) != std::string::npos) {
      continue;
    }
    // A second pass over the entries, because a value may stand before the path in its section.
    for (const Entry& entry : section.entries) {
      RegistryValue value;
      std::u16string file;
      if (entry.key != "value" || !ParseRegistryValue(entry.value, &value) ||
          FoldBytes(value.name) != FoldBytes(kEventLogFileValue) || !RegistryText(value, &file)) {
        continue;
      }
      std::u16string name;
      if (!Utf16FromWtf8(path->substr(prefix.size()), &name)) continue;
      logs.emplace_back(FoldCase(name), ExpandWorldText(world, file));
    }
  }
  return logs;
}

// A world without the service or without a state for it counts as not running, and then no log
// file is held.
bool ServiceRuns(World& world) {
  const auto services = world.files.find("services");
  if (services == world.files.end()) return false;
  for (const Section& section : services->second.sections) {
    if (FoldBytes(section.name) != FoldBytes(kService)) continue;
    for (const Entry& entry : section.entries) {
      if (entry.key == "state") return entry.value == "running";
    }
  }
  return false;
}

// A log of this machine named: else false with the last error (the world has no other machines'
// event logs).
bool LocalLogNamed(LPCWSTR server, LPCWSTR name) {
  // The name is checked before the server, so a call wrong in both ways reports the invalid
  // parameter. An empty server string means this machine, as null does.
  if (name == nullptr || *name == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (server != nullptr && *server != u'\0') {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// The handle is the address of a one-byte allocation that the map entry owns. That makes it unique
// among open handles and lets the lookup reject unknown values without ever reading through them.
// The world lock must be held.
HANDLE NewLogHandle(World& world, std::string log) {
  auto handle = std::make_unique<char>();
  // The address is taken before the owner is moved into the map; moving a unique_ptr does not
  // change where its object lies.
  const void* key = handle.get();
  world.eventLogs[key] = {std::move(handle), std::move(log)};
  return const_cast<void*>(key);
}

}  // namespace

namespace w32sim {

// Tells a file call whether the running service holds the path: ERROR_SHARING_VIOLATION if so. It
// takes the world lock itself, and a std::mutex cannot be locked twice by one thread, so code
// holding that lock must not open files unless tServiceRead is set.
DWORD HeldByEventLog(const std::u16string& path) {
  if (tServiceRead) return ERROR_SUCCESS;
  std::vector<std::pair<std::u16string, std::u16string>> logs;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (!ServiceRuns(world)) return ERROR_SUCCESS;
    logs = LogFiles(world);
  }
  const std::u16string place = FoldedPlace(path);
  for (const auto& [name, file] : logs) {
    // An empty place means the path names no file of a volume. Without this test two such paths
    // would compare equal and be taken for the same file.
    if (!place.empty() && FoldedPlace(file) == place) return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

}  // namespace w32sim

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  std::string name;
  if (source == nullptr || *source == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  name = Wtf8FromUtf16(source);
  // ReportEventW separates the fields of an event with tabs, so a tab in the source name would
  // shift the fields after it.
  if (name.find('\t') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (server != nullptr && *server != u'\0') {
    // The world has no other machines' event logs.
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("RegisterEventSourceW")) {
    SetLastError(error);
    return nullptr;
  }
  auto handle = std::make_unique<char>();
  const void* key = handle.get();
  // The name is stored with the handle, and ReportEventW copies it into each event.
  CurrentWorld().eventSources[key] = {std::move(handle), name};
  return const_cast<void*>(key);
}

// Erasing the entry also frees the byte behind the handle, so a second call with the same handle
// gives ERROR_INVALID_HANDLE.
BOOL DeregisterEventSource(HANDLE source) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (CurrentWorld().eventSources.erase(source) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Adds one entry to the Application log, whichever source reports it, and saves the file before
// returning. The unnamed parameters are accepted but not recorded.
BOOL ReportEventW(HANDLE source, WORD type, WORD, DWORD id, PSID_EVENT, WORD stringCount, DWORD,
                  LPCWSTR* strings, LPVOID) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto found = world.eventSources.find(source);
  if (found == world.eventSources.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (stringCount > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD error = EnterCall("ReportEventW")) {
    SetLastError(error);
    return FALSE;
  }
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", id);
  // Type 1, id 5 and source App with strings a and b become 1, 0x00000005, App and a\0b, joined by
  // tabs. A null string pointer adds nothing but keeps its separator, so later strings hold their
  // position.
  std::string value = std::to_string(type) + "\t" + number + "\t" + found->second.second + "\t";
  for (WORD i = 0; i < stringCount; ++i) {
    if (i > 0) value.push_back('\0');
    if (strings[i] != nullptr) value += Wtf8FromUtf16(strings[i]);
  }
  TextFile& file = world.files[kEventLogFile];
  Section* log = nullptr;
  for (Section& section : file.sections) {
    if (section.name == kApplicationLog) log = &section;
  }
  if (log == nullptr) {
    file.sections.push_back({kApplicationLog, {}});
    log = &file.sections.back();
  }
  log->entries.push_back({"event", value});
  const DWORD saved = SaveWorldFile(world, kEventLogFile);
  if (saved != ERROR_SUCCESS) {
    // If the save fails the event is taken out again; otherwise the log in memory would show an
    // event the caller was told had failed, and a later save would write it.
    log->entries.pop_back();
    SetLastError(saved);
    return FALSE;
  }
  return TRUE;
}

// A log with a file of its own is looked for first and gets a handle that carries the mark and the
// path. Other names refer to a section of the world's event text.
HANDLE OpenEventLogW(LPCWSTR server, LPCWSTR name) {
  if (!LocalLogNamed(server, name)) return nullptr;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("OpenEventLogW")) {
    SetLastError(error);
    return nullptr;
  }
  const std::u16string folded = FoldCase(name);
  for (const auto& [logName, file] : LogFiles(world)) {
    if (logName == folded) return NewLogHandle(world, kFileMark + Wtf8FromUtf16(file));
  }
  // A log the world does not hold opens the Application log, as Windows does.
  std::string log = Wtf8FromUtf16(name);
  const TextFile& logs = world.files[kEventLogFile];
  if (log != kApplicationLog && log != kSystemLog && logs.Find(log) == nullptr) {
    log = kApplicationLog;
  }
  return NewLogHandle(world, log);
}

// Opens a saved log file by path. The file is only checked to exist here and is read when
// BackupEventLogW copies it, so it has to remain until then.
HANDLE OpenBackupEventLogW(LPCWSTR server, LPCWSTR file) {
  if (!LocalLogNamed(server, file)) return nullptr;
  {
    // The lock is given up before the attributes are asked for and taken again for the new handle,
    // as file calls may need it.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("OpenBackupEventLogW")) {
      SetLastError(error);
      return nullptr;
    }
  }
  tServiceRead = true;
  const DWORD attributes = GetFileAttributesW(file);
  tServiceRead = false;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A directory exists, so its query leaves no error to pass on; it is reported as a file not
    // found.
    SetLastError(attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  return NewLogHandle(CurrentWorld(), kFileMark + Wtf8FromUtf16(file));
}

BOOL CloseEventLog(HANDLE log) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  // A fault here leaves the handle open, and the close can be tried again.
  if (const DWORD error = EnterCall("CloseEventLog")) {
    SetLastError(error);
    return FALSE;
  }
  if (CurrentWorld().eventLogs.erase(log) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Copies a log into the given file. Under the lock it only settles what to copy, either a path or
// a copy of the section; reading and writing happen after the release, because opening files can
// take the same lock.
BOOL BackupEventLogW(HANDLE log, LPCWSTR file) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TextFile backup;
  std::string logFile;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const auto found = world.eventLogs.find(log);
    if (found == world.eventLogs.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (const DWORD error = EnterCall("BackupEventLogW")) {
      SetLastError(error);
      return FALSE;
    }
    if (found->second.second.starts_with(kFileMark)) {
      // sizeof counts the terminating null, so one is taken off: the mark is 5 characters long,
      // and what follows is the path.
      logFile = found->second.second.substr(sizeof kFileMark - 1);
    } else {
      const Section* section = world.files[kEventLogFile].Find(found->second.second);
      // A log with no section yet is backed up as an empty section under its name, not refused.
      backup.sections.push_back(section != nullptr ? *section : Section{found->second.second, {}});
    }
  }
  std::string bytes;
  if (!logFile.empty()) {
    std::u16string path;
    DWORD error = Utf16FromWtf8(logFile, &path) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
    // The file's bytes are copied unchanged, and ReadWholeFile can read them even while the
    // service holds the log.
    if (error == ERROR_SUCCESS) error = ReadWholeFile(path, &bytes);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
  } else {
    bytes = FormatTextFile(backup);
  }
  const DWORD error = WriteNewFile(file, bytes);
  SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}
