// The stand-in's Removable Storage database (ntms.h) from the world's "ntms" file.
#include "w32sim/ntms.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr std::string_view kObjectPrefix = "object ";

struct Object {
  GUID id{};
  DWORD type = 0;
  bool topLevel = true;
  GUID container{};
  std::u16string name;
  std::u16string description;
  DWORD state = NTMS_READY;
  bool enabled = true;
};

// The world's objects in the file's order (world lock held); a section without a GUID of its
// own, or with an unreadable type, is passed over.
std::vector<Object> Objects() {
  std::vector<Object> objects;
  const auto& files = CurrentWorld().files;
  const auto file = files.find("ntms");
  if (file == files.end()) return objects;
  for (const Section& section : file->second.sections) {
    Object object;
    if (!section.name.starts_with(kObjectPrefix) ||
        !ParseGuidText(std::string_view(section.name).substr(kObjectPrefix.size()), &object.id)) {
      continue;
    }
    bool typed = false;
    for (const Entry& entry : section.entries) {
      if (entry.key == "type") typed = ParseNumber(entry.value, &object.type);
      if (entry.key == "container") {
        object.topLevel = !ParseGuidText(entry.value, &object.container);
      }
      if (entry.key == "name") (void)Utf16FromWtf8(entry.value, &object.name);
      if (entry.key == "description") (void)Utf16FromWtf8(entry.value, &object.description);
      if (entry.key == "state") (void)ParseNumber(entry.value, &object.state);
      if (entry.key == "enabled") object.enabled = entry.value != "0";
    }
    if (typed) objects.push_back(std::move(object));
  }
  return objects;
}

bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Logs the call, takes its fault and checks the session (world lock held); 0 or the error.
DWORD EnterSessionCall(std::string_view call, HANDLE session) {
  if (const DWORD error = EnterCall(call)) return error;
  const auto& sessions = CurrentWorld().ntmsSessions;
  const bool open = std::any_of(sessions.begin(), sessions.end(),
                                [session](const auto& known) { return known.get() == session; });
  return open ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The text into a field of `capacity` units, cut to leave its terminator.
void PutText(const std::u16string& text, WCHAR* field, size_t capacity) {
  const size_t units = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), units, field);
  field[units] = 0;
}

}  // namespace

HANDLE OpenNtmsSessionW(LPCWSTR, LPCWSTR, DWORD) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("OpenNtmsSessionW")) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto& sessions = CurrentWorld().ntmsSessions;
  sessions.push_back(std::make_unique<char>());
  return sessions.back().get();
}

DWORD CloseNtmsSession(HANDLE session) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterSessionCall("CloseNtmsSession", session)) return error;
  std::erase_if(CurrentWorld().ntmsSessions,
                [session](const auto& known) { return known.get() == session; });
  return ERROR_SUCCESS;
}

DWORD EnumerateNtmsObject(HANDLE session, const GUID* container, GUID* ids, DWORD* count,
                          DWORD type, DWORD) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterSessionCall("EnumerateNtmsObject", session)) return error;
  if (count == nullptr || (ids == nullptr && *count > 0)) return ERROR_INVALID_PARAMETER;
  std::vector<GUID> found;
  for (const Object& object : Objects()) {
    if (object.type != type) continue;
    const bool inside = container == nullptr
                            ? object.topLevel
                            : !object.topLevel && SameGuid(object.container, *container);
    if (inside) found.push_back(object.id);
  }
  const DWORD room = *count;
  *count = static_cast<DWORD>(found.size());
  if (found.size() > room) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(found.begin(), found.end(), ids);
  return ERROR_SUCCESS;
}

DWORD GetNtmsObjectInformationW(HANDLE session, const GUID* id,
                                NTMS_OBJECTINFORMATIONW* information) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterSessionCall("GetNtmsObjectInformationW", session)) return error;
  if (id == nullptr || information == nullptr ||
      information->dwSize != sizeof(NTMS_OBJECTINFORMATIONW)) {
    return ERROR_INVALID_PARAMETER;
  }
  for (const Object& object : Objects()) {
    if (!SameGuid(object.id, *id)) continue;
    if (object.type != information->dwType) return ERROR_INVALID_PARAMETER;
    const DWORD size = information->dwSize;
    std::memset(information, 0, sizeof *information);
    information->dwSize = size;
    information->dwType = object.type;
    information->ObjectGuid = object.id;
    information->Enabled = object.enabled ? 1 : 0;
    information->dwOperationalState = object.state;
    PutText(object.name, information->szName, NTMS_OBJECTNAME_LENGTH);
    PutText(object.description, information->szDescription, NTMS_DESCRIPTION_LENGTH);
    return ERROR_SUCCESS;
  }
  return ERROR_OBJECT_NOT_FOUND;
}

namespace {

constexpr char kNtmsKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\NTMS";
constexpr char kDataValue[] = "NtmsData";
constexpr char16_t kDefaultData[] = u"%SystemRoot%\\System32\\NtmsData";
constexpr char16_t kExportFile[] = u"\\Export\\ntmsdb.exp";
constexpr char kService[] = "NtmsSvc";
constexpr char kLibrary[] = "NTMSAPI.dll";

// The call's entry, its session and the service (world lock held), and the export file.
DWORD EnterDatabaseCall(std::string_view call, HANDLE session, std::u16string* file) {
  if (const DWORD error = EnterSessionCall(call, session)) return error;
  World& world = CurrentWorld();
  if (ServiceStateOf(world, kService) != SERVICE_RUNNING) return ERROR_SERVICE_NOT_ACTIVE;
  std::u16string data = kDefaultData;
  RegistryValue value;
  std::u16string text;
  if (const Section* key = FindRegistryKey(world, kNtmsKey);
      key != nullptr && FindRegistryValue(*key, kDataValue, &value) && RegistryText(value, &text) &&
      !text.empty()) {
    data = text;
  }
  data = ExpandWorldText(world, data);
  while (!data.empty() && (data.back() == u'\\' || data.back() == u'/')) data.pop_back();
  *file = data + kExportFile;
  return ERROR_SUCCESS;
}

bool IsObjectSection(const Section& section) {
  return section.name.starts_with(kObjectPrefix);
}

}  // namespace

DWORD ExportNtmsDatabase(HANDLE session) {
  std::u16string file;
  TextFile database;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterDatabaseCall("ExportNtmsDatabase", session, &file)) return error;
    const auto& files = CurrentWorld().files;
    if (const auto ntms = files.find("ntms"); ntms != files.end()) {
      for (const Section& section : ntms->second.sections) {
        if (IsObjectSection(section)) database.sections.push_back(section);
      }
    }
  }
  // The data folder and its export folder, each made where it is missing.
  const std::u16string folder = file.substr(0, file.find_last_of(u'\\'));
  for (const std::u16string& made : {folder.substr(0, folder.find_last_of(u'\\')), folder}) {
    if (!CreateDirectoryW(made.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return GetLastError();
    }
  }
  const std::u16string temp = file + u".new";
  DeleteFileW(temp.c_str());
  DWORD error = WriteNewFile(temp.c_str(), FormatTextFile(database));
  if (error == ERROR_SUCCESS &&
      !MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
    DeleteFileW(temp.c_str());
  }
  return error;
}

DWORD ImportNtmsDatabase(HANDLE session) {
  std::u16string file;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterDatabaseCall("ImportNtmsDatabase", session, &file)) return error;
  }
  std::string bytes;
  DWORD error = ReadWholeFile(file, &bytes);
  if (error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
  if (error != ERROR_SUCCESS) return error;
  TextFile database;
  if (!ParseTextFile(bytes, &database) ||
      !std::all_of(database.sections.begin(), database.sections.end(), IsObjectSection)) {
    return ERROR_INVALID_DATA;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  std::vector<Section>& sections = world.files["ntms"].sections;
  std::erase_if(sections, IsObjectSection);
  sections.insert(sections.end(), database.sections.begin(), database.sections.end());
  return SaveWorldFile(world, "ntms");
}

DWORD W32SimAddNtmsService(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  ListWorldModule(
      world, kLibrary,
      {"OpenNtmsSessionW", "CloseNtmsSession", "ExportNtmsDatabase", "ImportNtmsDatabase"});
  ListWorldService(world, kService);
  for (const char* name : {"modules", "services"}) {
    if (const DWORD error = SaveWorldFile(world, name)) return error;
  }
  return ERROR_SUCCESS;
}
