// The stand-in's WMI backup and restore class (wbem.h): the repository folder's files exported
// into one file and imported from it, the pause that lets go of them, and the proxy security
// the class's callers query and set.
//
// An export file: "KRWBEM01", the file count (4 bytes), then per file its path beneath the
// repository folder (4-byte length, UTF-8, "\" between entries) and its bytes (8-byte length,
// then the bytes); all little-endian.
#include "w32sim/wbem.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "com_int.h"
#include "ese_int.h"
#include "w32sim/file.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// The world's text file that describes the repository: its one section used here is the next
// constant's, with the entries "directory", "extended" and, after a restore, "restored".
constexpr char kWbemFile[] = "wbem";
constexpr char kRepository[] = "repository";
// The section of the world's "services" file that carries this service's "paused" and "holds"
// entries.
constexpr char kService[] = "winmgmt";
constexpr char kMagic[] = "KRWBEM01";
// The length of the magic without its terminating NUL, which an export file does not hold.
constexpr size_t kMagicBytes = 8;

// The level NoteProxyImpersonation was last given, 0 before the first. It is atomic because it is
// written and read without the world lock.
std::atomic<DWORD> gImpersonation{0};

struct ExportedFile {
  std::u16string name;  // beneath the repository folder
  std::string bytes;
};

// Wraps a Win32 error in the failure HRESULT of the Win32 facility: ERROR_ACCESS_DENIED (5)
// becomes 0x80070005. Zero must stay S_OK, so it is told apart first.
HRESULT FromWin32(DWORD error) {
  return error == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

// Null where the world lists no such service; names are compared with ASCII case folded. The
// pointer reaches into the sections' vector, so it holds only until a section is added or removed.
// World lock held.
Section* ServiceSection(World& world) {
  for (Section& section : world.files["services"].sections) {
    if (FoldBytes(section.name) == FoldBytes(kService)) return &section;
  }
  return nullptr;
}

bool PausedIn(World& world) {
  const Section* service = ServiceSection(world);
  if (service == nullptr) return false;
  for (const Entry& entry : service->entries) {
    if (entry.key == "paused" && entry.value == "yes") return true;
  }
  return false;
}

// Removes the old entries before adding one, so there is at most one "paused" entry, and a service
// that runs has none. The change is made in memory alone: neither this nor Pause and Resume save
// the file.
void SetPaused(World& world, bool paused) {
  Section* service = ServiceSection(world);
  if (service == nullptr) return;
  std::erase_if(service->entries, [](const Entry& entry) { return entry.key == "paused"; });
  if (paused) service->entries.push_back({"paused", "yes"});
}

// The repository folder (world lock held); empty without the world's file.
std::u16string Directory(World& world) {
  std::u16string directory;
  // Looked up with count first, because operator[] would add an empty file to the world.
  if (world.files.count(kWbemFile) == 0) return directory;
  (void)Utf16FromWtf8(world.files[kWbemFile].Value(kRepository, "directory"), &directory);
  return directory;
}

// The names of the files beneath `folder`, each its path beneath it after `relative`.
DWORD ListFiles(const std::u16string& folder, const std::u16string& relative,
                std::vector<std::u16string>* names) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder in which nothing matches is an empty one, not a failure; a missing path is still
    // reported.
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  DWORD error = ERROR_SUCCESS;
  do {
    const std::u16string name = found.cFileName;
    if (name == u"." || name == u"..") continue;
    // The name is kept relative to the top folder, while the recursion below walks the full path.
    // With `relative` "a", a file "b" is listed as "a\b".
    const std::u16string inside = relative.empty() ? name : relative + u"\\" + name;
    // Folders are walked but not listed themselves, so an empty folder leaves no trace in an
    // export.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = ListFiles(folder + u"\\" + name, inside, names);
    } else {
      names->push_back(inside);
    }
  } while (error == ERROR_SUCCESS && FindNextFileW(find, &found));
  FindClose(find);
  return error;
}

// Every file beneath `folder` with its bytes (the service's own calls).
DWORD Collect(const std::u16string& folder, std::vector<ExportedFile>* files) {
  std::vector<std::u16string> names;
  DWORD error = ListFiles(folder, u"", &names);
  for (const std::u16string& name : names) {
    // Stops for a failed listing as well as for a failed read of the file before. The file whose
    // read failed is already in the list, so a caller must drop the list on an error.
    if (error != ERROR_SUCCESS) break;
    ExportedFile file{name, {}};
    error = ReadWholeFile(folder + u"\\" + name, &file.bytes);
    files->push_back(std::move(file));
  }
  return error;
}

// Lowest byte first, whatever the machine's own byte order: 258 in 4 bytes is written as 02 01 00
// 00.
void PutNumber(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Takes the number off the front of `in`. With too few bytes left it returns false and changes
// neither `in` nor `value`.
bool GetNumber(std::string_view* in, int bytes, uint64_t* value) {
  if (in->size() < static_cast<size_t>(bytes)) return false;
  *value = 0;
  // Starts at the highest byte: 02 01 00 00 gives 0, 0, 1 and then 1 * 256 + 2 = 258.
  for (int i = bytes - 1; i >= 0; --i) *value = (*value << 8) | static_cast<uint8_t>((*in)[i]);
  in->remove_prefix(bytes);
  return true;
}

// A name beneath the repository folder: relative, no empty, "." or ".." entry, no drive.
bool PlainName(const std::u16string& name) {
  if (name.empty() || name.find(u':') != std::u16string::npos || name.find(u'/') != name.npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = name.find(u'\\', start);
    // For the last entry `end` is npos, and substr cuts the huge count to what is left. A trailing
    // "\" thus yields an empty last entry, which is refused, as is the ".." of "a\..\b".
    const std::u16string entry = name.substr(start, end - start);
    if (entry.empty() || entry == u"." || entry == u"..") return false;
    if (end == std::u16string::npos) return true;
    start = end + 1;
  }
}

// Accepts only a file that is whole, with no bytes left over. On false `files` may already hold
// the entries read so far.
bool Decode(std::string_view in, std::vector<ExportedFile>* files) {
  if (in.size() < kMagicBytes || in.substr(0, kMagicBytes) != std::string_view(kMagic)) {
    return false;
  }
  in.remove_prefix(kMagicBytes);
  uint64_t count = 0;
  if (!GetNumber(&in, 4, &count)) return false;
  // The count is not used to reserve memory; one larger than the file bears out ends at the first
  // number that cannot be read.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    // Each length is checked against the bytes left before anything is cut, as remove_prefix must
    // not go past the end.
    if (!GetNumber(&in, 4, &length) || length > in.size()) return false;
    ExportedFile file;
    // The name comes from the file and is joined to the repository folder later, so it must not
    // lead out of that folder.
    if (!Utf16FromWtf8(in.substr(0, length), &file.name) || !PlainName(file.name)) return false;
    in.remove_prefix(length);
    if (!GetNumber(&in, 8, &length) || length > in.size()) return false;
    file.bytes.assign(in.substr(0, length));
    in.remove_prefix(length);
    files->push_back(std::move(file));
  }
  return in.empty();
}

// Removes the files beneath `folder`, its folders kept.
DWORD Empty(const std::u16string& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
  DWORD error = ERROR_SUCCESS;
  do {
    const std::u16string name = found.cFileName;
    if (name == u"." || name == u"..") continue;
    const std::u16string path = folder + u"\\" + name;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = Empty(path);
    } else if (!DeleteFileW(path.c_str())) {
      error = GetLastError();
    }
  } while (error == ERROR_SUCCESS && FindNextFileW(find, &found));
  FindClose(find);
  return error;
}

// Makes each parent folder from the top down, then the file: "a\b\c" makes "a", then "a\b".
// Folders that exist are expected, since Empty keeps them. The file itself must not exist yet, so
// Empty has to run first.
DWORD Place(const std::u16string& folder, const ExportedFile& file) {
  for (size_t cut = file.name.find(u'\\'); cut != std::u16string::npos;
       cut = file.name.find(u'\\', cut + 1)) {
    const std::u16string parent = folder + u"\\" + file.name.substr(0, cut);
    if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return GetLastError();
    }
  }
  return WriteNewFile((folder + u"\\" + file.name).c_str(), file.bytes);
}

// Logs the method and answers its armed result: 0 when none is armed.
HRESULT Enter(const char* call) {
  // The lock is given back on return, because the methods take it again themselves and a
  // std::mutex must not be locked twice by one thread.
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<HRESULT>(EnterCall(call));
}

// The objects keep no state of their own: the folder, the pause and the last restore are in the
// world, so every object sees the same. Backup and Restore hold the world lock only to read or
// change the world, not during their file work, whose calls need it free.
class BackupRestore : public Object<IWbemBackupRestoreEx> {
 public:
  HRESULT Backup(LPCWSTR file, LONG) override {
    const HRESULT armed = Enter("IWbemBackupRestore::Backup");
    // Only a failure ends the call here. An armed success code such as S_FALSE (1) lets the export
    // be written and is returned at the end.
    if (armed < 0) return armed;
    if (file == nullptr || *file == u'\0') return WBEM_E_INVALID_PARAMETER;
    // An export never replaces a file. Should one appear after this check, WriteNewFile still
    // refuses it.
    if (GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES) return WBEM_E_INVALID_PARAMETER;
    std::u16string directory;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      directory = Directory(CurrentWorld());
    }
    const EseOwnCalls own;
    std::vector<ExportedFile> files;
    DWORD error = Collect(directory, &files);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    std::string out(kMagic, kMagicBytes);
    PutNumber(&out, files.size(), 4);
    for (const ExportedFile& one : files) {
      const std::string name = Wtf8FromUtf16(one.name);
      // The length counts the UTF-8 bytes, not the UTF-16 units: "é" is one unit but two bytes.
      PutNumber(&out, name.size(), 4);
      out += name;
      PutNumber(&out, one.bytes.size(), 8);
      out += one.bytes;
    }
    error = WriteNewFile(file, out);
    if (error == ERROR_DISK_FULL) return WBEM_E_FAILED;
    return error != ERROR_SUCCESS ? FromWin32(error) : armed;
  }

  HRESULT Restore(LPCWSTR file, LONG) override {
    // Unlike in Backup, any armed result but 0 ends the call, a success code too.
    if (const HRESULT armed = Enter("IWbemBackupRestore::Restore")) return armed;
    if (file == nullptr || *file == u'\0') return WBEM_E_INVALID_PARAMETER;
    std::u16string directory;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      directory = Directory(CurrentWorld());
    }
    const EseOwnCalls own;
    std::string bytes;
    DWORD error = ReadWholeFile(file, &bytes);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    std::vector<ExportedFile> files;
    // The whole file is decoded before the repository is touched, so a malformed one leaves the
    // old files in place.
    if (!Decode(bytes, &files)) return WBEM_E_INVALID_PARAMETER;
    error = Empty(directory);
    for (const ExportedFile& one : files) {
      if (error == ERROR_SUCCESS) error = Place(directory, one);
    }
    if (error != ERROR_SUCCESS) return FromWin32(error);
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    TextFile& wbem = world.files[kWbemFile];
    for (Section& section : wbem.sections) {
      if (section.name != kRepository) continue;
      // Value answers with the first entry of a key, so an older "restored" has to go for the new
      // path to be read back.
      std::erase_if(section.entries, [](const Entry& entry) { return entry.key == "restored"; });
      section.entries.push_back({"restored", Wtf8FromUtf16(file)});
    }
    return FromWin32(SaveWorldFile(world, kWbemFile));
  }

  HRESULT Pause() override {
    if (const HRESULT armed = Enter("IWbemBackupRestoreEx::Pause")) return armed;
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (PausedIn(world)) return WBEM_E_INVALID_OPERATION;
    // HeldByWorldService finds no file held by a service whose section says it is paused, which is
    // what frees the repository's files.
    SetPaused(world, true);
    return S_OK;
  }

  HRESULT Resume() override {
    if (const HRESULT armed = Enter("IWbemBackupRestoreEx::Resume")) return armed;
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (!PausedIn(world)) return WBEM_E_INVALID_OPERATION;
    SetPaused(world, false);
    return S_OK;
  }
};

}  // namespace

namespace w32sim {

// The caller holds the world lock, which CurrentWorld requires and nothing here takes. `object` is
// written only on success.
HRESULT CreateWbemBackupObject(const GUID& classId, const GUID& interfaceId, void** object) {
  if (!SameGuid(classId, CLSID_WbemBackupRestore)) return REGDB_E_CLASSNOTREG;
  World& world = CurrentWorld();
  if (world.files.count(kWbemFile) == 0) return REGDB_E_CLASSNOTREG;
  // Extended unless the entry is exactly "no". Without it a request for the Ex interface falls
  // through to E_NOINTERFACE, while the base interface is still given.
  const bool extended = world.files[kWbemFile].Value(kRepository, "extended", "yes") != "no";
  if (SameGuid(interfaceId, IID_IWbemBackupRestoreEx) && extended) {
    *object = static_cast<IWbemBackupRestoreEx*>(new BackupRestore);
    return S_OK;
  }
  if (SameGuid(interfaceId, IID_IWbemBackupRestore)) {
    *object = static_cast<IWbemBackupRestore*>(new BackupRestore);
    return S_OK;
  }
  return E_NOINTERFACE;
}

void NoteProxyImpersonation(DWORD impersonation) {
  gImpersonation = impersonation;
}

}  // namespace w32sim

HRESULT CoQueryProxyBlanket(IUnknown* proxy, DWORD* authentication, DWORD* authorisation,
                            WCHAR** principal, DWORD* level, DWORD* impersonation, void** identity,
                            DWORD* capabilities) {
  // A null proxy is refused before EnterCall, so it is neither logged nor counted against an armed
  // fault.
  if (proxy == nullptr) return E_POINTER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("CoQueryProxyBlanket")) return static_cast<HRESULT>(error);
  if (authentication != nullptr) *authentication = RPC_C_AUTHN_WINNT;
  if (authorisation != nullptr) *authorisation = RPC_C_AUTHZ_NONE;
  if (principal != nullptr) *principal = nullptr;
  if (level != nullptr) *level = RPC_C_AUTHN_LEVEL_CALL;
  // The answers are constants: a level given to NoteProxyImpersonation does not show here.
  if (impersonation != nullptr) *impersonation = RPC_C_IMP_LEVEL_IDENTIFY;
  if (identity != nullptr) *identity = nullptr;
  if (capabilities != nullptr) *capabilities = EOAC_NONE;
  return S_OK;
}

DWORD W32SimAddWmiRepository(LPCWSTR directory, BOOL extended) {
  if (directory == nullptr || *directory == u'\0') return ERROR_INVALID_PARAMETER;
  std::u16string folder;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    folder = ExpandWorldText(CurrentWorld(), directory);
  }
  // The service holds the files the repository has now, not those others make beside them.
  std::vector<std::u16string> names;
  // Listed without the world lock, which the file calls take, and before any change, so a folder
  // that cannot be listed leaves the world as it was.
  if (const DWORD error = ListFiles(folder, u"", &names)) return error;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& wbem = world.files[kWbemFile];
  // The section is replaced whole, which also forgets an earlier "restored" entry.
  std::erase_if(wbem.sections, [](const Section& section) { return section.name == kRepository; });
  wbem.sections.push_back(
      {kRepository, {{"directory", Wtf8FromUtf16(folder)}, {"extended", extended ? "yes" : "no"}}});
  // Has to precede the lookup: it adds the service where the world has none, so the pointer below
  // is not null.
  ListWorldService(world, kService);
  Section* service = ServiceSection(world);
  std::erase_if(service->entries, [](const Entry& entry) { return entry.key == "holds"; });
  for (const std::u16string& name : names) {
    service->entries.push_back({"holds", Wtf8FromUtf16(folder + u"\\" + name)});
  }
  for (const char* file : {kWbemFile, "services"}) {
    if (const DWORD error = SaveWorldFile(world, file)) return error;
  }
  return ERROR_SUCCESS;
}

BOOL W32SimWmiPaused(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return PausedIn(CurrentWorld()) ? TRUE : FALSE;
}

BOOL W32SimWmiRestored(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const auto& files = CurrentWorld().files;
  // Uses find, so that asking does not add the file to the world.
  const auto wbem = files.find(kWbemFile);
  const std::string restored =
      wbem == files.end() ? std::string() : wbem->second.Value(kRepository, "restored");
  // Equal sizes fail too, as the NUL needs a byte: a path of 5 bytes needs a buffer of 6. With no
  // restore recorded the text is empty and the call still succeeds.
  if (buffer == nullptr || restored.size() >= size) return FALSE;
  std::memcpy(buffer, restored.c_str(), restored.size() + 1);
  return TRUE;
}

DWORD W32SimLastProxyImpersonation(void) {
  return gImpersonation;
}
