// The stand-in's event logs: sources registered on the local machine report into the world's
// "Application" log, saved at once so that another process reading the world sees the event;
// a log opened by name backs up into a file of a volume.
#include <cstdio>
#include <cstring>

#include "w32sim/file.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr char kEventLogFile[] = "eventlog";
constexpr char kApplicationLog[] = "Application";
constexpr char kSystemLog[] = "System";

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  std::string name;
  if (source == nullptr || *source == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  name = Wtf8FromUtf16(source);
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
  CurrentWorld().eventSources[key] = {std::move(handle), name};
  return const_cast<void*>(key);
}

BOOL DeregisterEventSource(HANDLE source) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (CurrentWorld().eventSources.erase(source) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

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
    log->entries.pop_back();
    SetLastError(saved);
    return FALSE;
  }
  return TRUE;
}

HANDLE OpenEventLogW(LPCWSTR server, LPCWSTR name) {
  if (name == nullptr || *name == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (server != nullptr && *server != u'\0') {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("OpenEventLogW")) {
    SetLastError(error);
    return nullptr;
  }
  // A log the world does not hold opens the Application log, as Windows does.
  std::string log = Wtf8FromUtf16(name);
  const TextFile& logs = world.files[kEventLogFile];
  if (log != kApplicationLog && log != kSystemLog && logs.Find(log) == nullptr) {
    log = kApplicationLog;
  }
  auto handle = std::make_unique<char>();
  const void* key = handle.get();
  world.eventLogs[key] = {std::move(handle), log};
  return const_cast<void*>(key);
}

BOOL CloseEventLog(HANDLE log) {
  const std::lock_guard<std::mutex> lock(WorldLock());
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

BOOL BackupEventLogW(HANDLE log, LPCWSTR file) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TextFile backup;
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
    const Section* section = world.files[kEventLogFile].Find(found->second.second);
    backup.sections.push_back(section != nullptr ? *section : Section{found->second.second, {}});
  }
  const DWORD error = WriteNewFile(file, FormatTextFile(backup));
  SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}
