// The stand-in's terminal services licensing library (tls.h): the export of the licensing
// server's live database into "Export\TLSLic.edb" of its directory, and the import back.
#include "w32sim/tls.h"

#include <string>

#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr char kLibrary[] = "tls236.dll";
constexpr char kService[] = "TermServLicensing";
constexpr char kWorldFile[] = "tlslicense";
constexpr char kImportSection[] = "import";
constexpr char kParameters[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TermServLicensing\\Parameters";
constexpr char16_t kParametersKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\TermServLicensing\\Parameters";
constexpr char kDbPath[] = "DBPath";
constexpr char16_t kDatabase[] = u"TLSLic.edb";
constexpr char16_t kExport[] = u"Export";

// The database directory with a separator at its end; empty where "DBPath" is missing.
std::u16string Directory() {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const Section* key = FindRegistryKey(world, kParameters);
  RegistryValue value;
  std::u16string text;
  if (key == nullptr || !FindRegistryValue(*key, kDbPath, &value) || !RegistryText(value, &text) ||
      text.empty()) {
    return {};
  }
  text = ExpandWorldText(world, text);
  if (text.back() != u'\\' && text.back() != u'/') text += u'\\';
  return text;
}

DWORD ReadExisting(const std::u16string& path, std::string* bytes) {
  const DWORD error = ReadWholeFile(path, bytes);
  return error == ERROR_PATH_NOT_FOUND ? DWORD{ERROR_FILE_NOT_FOUND} : error;
}

DWORD Enter(const char* call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EnterCall(call);
}

}  // namespace

DWORD ExportTlsDatabaseC(void) {
  if (const DWORD fault = Enter("ExportTlsDatabaseC")) return fault;
  const std::u16string directory = Directory();
  if (directory.empty()) return ERROR_FILE_NOT_FOUND;
  std::string bytes;
  if (const DWORD error = ReadExisting(directory + kDatabase, &bytes)) return error;
  const std::u16string folder = directory + kExport;
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return GetLastError();
  }
  return ReplaceWithNewFile(folder + u"\\" + kDatabase, bytes);
}

DWORD ImportTlsDatabaseC(void) {
  if (const DWORD fault = Enter("ImportTlsDatabaseC")) return fault;
  const std::u16string directory = Directory();
  if (directory.empty()) return ERROR_FILE_NOT_FOUND;
  const std::u16string exported = directory + kExport + u"\\" + kDatabase;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    TextFile& file = world.files[kWorldFile];
    if (file.Find(kImportSection) == nullptr) file.sections.push_back({kImportSection, {}});
    for (Section& section : file.sections) {
      if (section.name != kImportSection) continue;
      section.entries.push_back({"imported", Wtf8FromUtf16(exported)});
      if (const DWORD saved = SaveWorldFile(world, kWorldFile)) {
        section.entries.pop_back();
        return saved;
      }
      break;
    }
  }
  std::string bytes;
  if (const DWORD error = ReadExisting(exported, &bytes)) return error;
  return ReplaceWithNewFile(directory + kDatabase, bytes);
}

DWORD W32SimAddTlsLicensing(LPCWSTR dbPath) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    ListWorldModule(world, kLibrary, {"ExportTlsDatabaseC", "ImportTlsDatabaseC"});
    ListWorldService(world, kService);
    for (const char* file : {"modules", "services"}) {
      if (const DWORD error = SaveWorldFile(world, file)) return error;
    }
  }
  if (dbPath == nullptr) return ERROR_SUCCESS;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const std::u16string path = dbPath;
  status = RegSetValueExW(key, u"DBPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

DWORD W32SimTlsImports(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  std::vector<std::string> lines;
  if (const Section* section = CurrentWorld().files[kWorldFile].Find(kImportSection)) {
    for (const Entry& entry : section->entries) {
      if (entry.key == "imported") lines.push_back(entry.value);
    }
  }
  return CopyLines(lines, buffer, size);
}
