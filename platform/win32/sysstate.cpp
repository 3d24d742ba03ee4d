// The stand-in's system-state interfaces (sysstate.h): the COM+ catalog's export and import of
// the registration database, the protected-file list, and the metabase administration object's
// export into its backup folder.
#include "w32sim/sysstate.h"

#include <cstring>
#include <string>

#include "com_int.h"
#include "w32sim/file.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Answers for the COM+ registration database, the IIS metabase and the protected-file list out of
// the current world's files and registry. CreateSystemStateObject chooses by class id between a
// Catalog and an AdminBase, which is told the IIS major version found in the registry. Their
// methods check arguments, take the armed fault through EnterCall under WorldLock, and let that
// lock go before they copy database files. A restore ends in ReplaceWithNewFile, so that the old
// database stands until its successor has been written.
constexpr char kComFile[] = "complus";
constexpr char kCatalogSection[] = "catalog";
constexpr char16_t kDefaultDatabase[] = u"%SystemRoot%\\Registration\\R000000000001.clb";
constexpr char kSfcFile[] = "sfc";
constexpr char kIisKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\INetStp";
constexpr char kMajorVersion[] = "MajorVersion";
constexpr char16_t kInetsrv[] = u"%SystemRoot%\\system32\\inetsrv\\";
constexpr DWORD kRegDword = 4;
constexpr DWORD kDefaultIisVersion = 5;
constexpr DWORD kLocationUnits = 100;
constexpr DWORD kVersions = 10000;

// Win32 error 2 becomes 0x80070002; the bits above the low sixteen are dropped. Zero must stay
// S_OK, since callers test the result for non-zero.
HRESULT FromWin32(DWORD error) {
  return error == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

// Takes the world lock itself, and that lock is not recursive: code already holding it calls
// ExpandWorldText directly, as Database does.
std::u16string Expanded(const std::u16string& text) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return ExpandWorldText(CurrentWorld(), text);
}

// Any failure of the attribute query counts as absence, not a missing file alone.
bool Exists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class Catalog : public Object<ICOMAdminCatalog> {
 public:
  HRESULT BackupREGDB(BSTR file) override {
    if (file == nullptr || *file == u'\0') return E_INVALIDARG;
    std::u16string database;
    if (const HRESULT fault = Database("ICOMAdminCatalog::BackupREGDB", &database)) return fault;
    std::string bytes;
    DWORD error = ReadWholeFile(database, &bytes);
    // A missing folder is told as a missing file, so the caller sees 0x80070002 and not
    // 0x80070003.
    if (error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
    if (error == ERROR_SUCCESS) error = WriteNewFile(file, bytes);
    return FromWin32(error);
  }

  // The restore is noted in the world's file before the database is replaced; if the note cannot
  // be saved, the call ends with the database untouched.
  HRESULT RestoreREGDB(BSTR file) override {
    if (file == nullptr || *file == u'\0') return E_INVALIDARG;
    std::u16string database;
    if (const HRESULT fault = Database("ICOMAdminCatalog::RestoreREGDB", &database)) return fault;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      World& world = CurrentWorld();
      TextFile& com = world.files[kComFile];
      if (com.Find(kCatalogSection) == nullptr) com.sections.push_back({kCatalogSection, {}});
      // Looked up after the push_back above, which may move the sections; the first section of the
      // name is taken.
      Section* catalog = nullptr;
      for (Section& section : com.sections) {
        if (section.name == kCatalogSection && catalog == nullptr) catalog = &section;
      }
      catalog->entries.push_back({"restored", Wtf8FromUtf16(file)});
      if (const DWORD saved = SaveWorldFile(world, kComFile)) {
        // Taken back so that the world in memory does not list a restore that was not saved.
        catalog->entries.pop_back();
        return FromWin32(saved);
      }
    }
    std::string bytes;
    DWORD error = ReadWholeFile(file, &bytes);
    if (error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
    if (error == ERROR_SUCCESS) error = ReplaceWithNewFile(database, bytes);
    return FromWin32(error);
  }

 private:
  // Locks the world itself, so both callers run it before taking the lock. An empty "database"
  // value leaves the default path; a value that does not convert gives E_FAIL.
  static HRESULT Database(const char* call, std::u16string* database) {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall(call)) return static_cast<HRESULT>(FromWin32(error));
    std::u16string named = kDefaultDatabase;
    const std::string& value = world.files[kComFile].Value(kCatalogSection, "database");
    if (!value.empty() && !Utf16FromWtf8(value, &named)) return E_FAIL;
    *database = ExpandWorldText(world, named);
    return S_OK;
  }
};

// From version 6 up the metabase is an XML file with a schema beside it; below that it is one
// binary file.
class AdminBase : public Object<IMSAdminBase> {
 public:
  explicit AdminBase(DWORD version) : version_(version) {}

  // For the location "nightly" and version 3, the metabase goes to metaback\nightly.MD3 and the
  // schema, where there is one, to nightly.SC3.
  HRESULT Backup(LPCWSTR location, DWORD version, DWORD flags) override {
    if (location == nullptr) return E_INVALIDARG;
    const std::u16string name = location;
    // The name becomes part of a file name, so separators and colons are refused, as is a length
    // outside 1 to 100 units.
    if (name.empty() || name.size() > kLocationUnits ||
        name.find_first_of(u"\\/:") != std::u16string::npos) {
      return E_INVALIDARG;
    }
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      if (const DWORD error = EnterCall("IMSAdminBase::Backup")) return FromWin32(error);
    }
    const std::u16string inetsrv = Expanded(kInetsrv);
    const std::u16string folder = inetsrv + u"metaback\\";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return FromWin32(GetLastError());
    }
    const auto numbered = [&](const char16_t* kind, DWORD number) {
      const std::string digits = std::to_string(number);
      return folder + name + kind + std::u16string(digits.begin(), digits.end());
    };
    // Takes the first number without an .MD file: with .MD0 and .MD1 present it is 2. If 0 to 9999
    // are all in use, the count stops at 10000 and the check below refuses it.
    if (version == MD_BACKUP_NEXT_VERSION) {
      version = 0;
      while (version < kVersions && Exists(numbered(u".MD", version))) ++version;
    }
    if (version >= kVersions) return E_INVALIDARG;
    const bool xml = version_ >= 6;
    const std::u16string exports[][2] = {
        {inetsrv + (xml ? u"metabase.xml" : u"metabase.bin"), numbered(u".MD", version)},
        {inetsrv + u"mbschema.xml", numbered(u".SC", version)}};
    for (size_t i = 0; i < (xml ? 2u : 1u); ++i) {
      // An existing copy ends the call unless overwriting was asked for; then it is deleted first
      // and written anew.
      if (Exists(exports[i][1])) {
        if ((flags & MD_BACKUP_OVERWRITE) == 0) return FromWin32(ERROR_ALREADY_EXISTS);
        DeleteFileW(exports[i][1].c_str());
      }
      std::string bytes;
      DWORD error = ReadWholeFile(exports[i][0], &bytes);
      if (error == ERROR_SUCCESS) error = WriteNewFile(exports[i][1].c_str(), bytes);
      if (error != ERROR_SUCCESS) return FromWin32(error);
    }
    return S_OK;
  }

  // Writes nothing; the result is S_OK or the armed fault.
  HRESULT SaveData() override {
    const std::lock_guard<std::mutex> lock(WorldLock());
    return FromWin32(EnterCall("IMSAdminBase::SaveData"));
  }

 private:
  DWORD version_;
};

}  // namespace

namespace w32sim {

// The registry key is looked for before the interface id is compared, so without IIS the answer is
// REGDB_E_CLASSNOTREG whichever interface is asked for. The object pointer is written on success
// alone.
HRESULT CreateSystemStateObject(const GUID& classId, const GUID& interfaceId, void** object) {
  if (SameGuid(classId, CLSID_COMAdminCatalog)) {
    if (!SameGuid(interfaceId, IID_ICOMAdminCatalog)) return E_NOINTERFACE;
    *object = static_cast<ICOMAdminCatalog*>(new Catalog);
    return S_OK;
  }
  if (!SameGuid(classId, CLSID_MSAdminBase)) return REGDB_E_CLASSNOTREG;
  const Section* iis = FindRegistryKey(CurrentWorld(), kIisKey);
  if (iis == nullptr) return REGDB_E_CLASSNOTREG;
  if (!SameGuid(interfaceId, IID_IMSAdminBase)) return E_NOINTERFACE;
  RegistryValue major;
  DWORD version = kDefaultIisVersion;
  // A value that is missing, of another type or not four bytes long leaves the default of 5.
  if (FindRegistryValue(*iis, kMajorVersion, &major) && major.type == kRegDword &&
      major.data.size() == 4) {
    std::memcpy(&version, major.data.data(), 4);
  }
  *object = static_cast<IMSAdminBase*>(new AdminBase(version));
  return S_OK;
}

}  // namespace w32sim

// FileNumber is the caller's cursor, moved on by one with each file returned. With two files
// listed, 0 and 1 return them and 2 ends with ERROR_NO_MORE_FILES.
BOOL SfcGetNextProtectedFile(HANDLE, PROTECTED_FILE_DATA* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("SfcGetNextProtectedFile")) {
    SetLastError(error);
    return FALSE;
  }
  const Section* list = world.files[kSfcFile].Find("protected");
  DWORD index = 0;
  if (list != nullptr) {
    for (const Entry& entry : list->entries) {
      if (entry.key != "file") continue;
      if (index++ != data->FileNumber) continue;
      std::u16string path;
      // At most 259 units are taken, leaving one for the terminator. On failure FileNumber is not
      // moved on.
      if (!Utf16FromWtf8(entry.value, &path) || path.size() >= 260) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
      }
      std::memcpy(data->FileName, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
      ++data->FileNumber;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}

namespace w32sim {

// Writes to "<target>.new" and then moves it over the target, so a failed write leaves the target
// as it was. A leftover of that name is deleted first.
DWORD ReplaceWithNewFile(const std::u16string& target, const std::string& bytes) {
  const std::u16string temp = target + u".new";
  DeleteFileW(temp.c_str());
  DWORD error = WriteNewFile(temp.c_str(), bytes);
  if (error == ERROR_SUCCESS &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Read before the clean-up, whose own DeleteFileW may change the last error.
    error = GetLastError();
    DeleteFileW(temp.c_str());
  }
  return error;
}

}  // namespace w32sim
