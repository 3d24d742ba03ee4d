// The catalog files: the six record and index files of the database directory, opened or
// created at start-up, the swap-in of a restored catalog, a new catalog on request, the
// catalog id, the key orders of the two indexes, continuous mode for the catalog agent, and
// the closing.
//
// A restored catalog waits as "rst " followed by each live file name. It is swapped in only
// as a whole set that opens as catalog files, in three phases that a crash at any point
// leaves resumable: the live files are renamed aside ("old " prefix), the restored ones take
// their names, and only then are the set-aside files removed. The marker "rst swap.1" is
// written before the first rename and "rst swap.2" once every live file is aside, so the next
// start knows which phase to resume. The six catalog names take part, and with them every
// other catalog data file the restored set brings (the objects' hives, "*.dat" and their record
// files): the restored catalog's objects name those as they were at its backup. A live file the
// set does not bring stays.
#include <cstring>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxupcall_int.h"
#include "dtb/catalogbackup.h"
#include "sup/bytes.h"
#include "sup/diag.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/guid.h"
#include "sup/index.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/record.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kOpenExisting = 0x807;
constexpr uint32_t kOpenCreate = 0x867;
constexpr uint32_t kRecordFileName = 0x280040;  // the record layer's main file, "%s.rec"
constexpr char kRestoredPrefix[] = "rst ";
constexpr char kAsidePrefix[] = "old ";
constexpr char kPreviousPrefix[] = "prev ";
constexpr char kSwapStarted[] = "rst swap.1";
constexpr char kSwapAside[] = "rst swap.2";
constexpr char kConfiguration[] = "configuration";
constexpr char kCreateNewKey[] = "createNewDatabase";
constexpr uint32_t kLockOpen = SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE | SVC_OPEN_LOCK;

struct CatalogFile {
  uint32_t nameId;
  uint32_t titleId;
  uint32_t cacheRecords;
  uint32_t recordSize;
  SVC_INDEX_COMPARE compare;  // null for a record file
  SVC_HANDLE DTB_GLOBALS::*handle;
};

// In the order they are opened.
constexpr CatalogFile kFiles[] = {
    {0x1E0001, 0x1E0002, 16, 1024, nullptr, &DTB_GLOBALS::fileControl},
    {0x1E0003, 0x1E0004, 32, 512, nullptr, &DTB_GLOBALS::fileObject},
    {0x1E0007, 0x1E0008, 64, 4096, nullptr, &DTB_GLOBALS::fileProperty},
    {0x1E000B, 0x1E000C, 128, 4072, nullptr, &DTB_GLOBALS::fileInstance},
    {0x1E0005, 0x1E0006, 256, SVC_INDEX_NODE_BYTES, PrvObjectIndexHandler,
     &DTB_GLOBALS::indexObject},
    {0x1E0009, 0x1E000A, 64, SVC_INDEX_NODE_BYTES, PrvPropertyIndexHandler,
     &DTB_GLOBALS::indexProperty},
};
constexpr uint32_t kFileCount = sizeof kFiles / sizeof kFiles[0];
constexpr uint32_t kRecordFiles = 4;

DTB_GLOBALS& G() {
  return DtbGlobals();
}

uint32_t CacheKiB(const CatalogFile& file) {
  uint32_t kib = file.cacheRecords * file.recordSize / 1024;
  return kib != 0 ? kib : 1;
}

std::string Name(const CatalogFile& file) {
  return SvcGetMessagePtr(file.nameId);
}

uint32_t OpenFile(const CatalogFile& file, const std::string& base, uint32_t mode,
                  SVC_HANDLE* handle) {
  const char* title = SvcGetMessagePtr(file.titleId);
  if (file.compare != nullptr) {
    return SvcOpenIndexFile(PATH_MAP_DATABASE, base.c_str(), title, mode, CacheKiB(file),
                            file.compare, handle);
  }
  return SvcOpenRecordFile(PATH_MAP_DATABASE, base.c_str(), title, mode, CacheKiB(file),
                           file.recordSize, handle);
}

uint32_t CloseFile(const CatalogFile& file, SVC_HANDLE handle) {
  return file.compare != nullptr ? SvcCloseIndexFile(handle) : SvcCloseRecordFile(handle);
}

uint32_t LclCloseDatabase() {
  for (const CatalogFile& file : kFiles) {
    SVC_HANDLE& handle = G().*file.handle;
    if (handle != 0) SUP_IGNORE_STATUS(CloseFile(file, handle));
    handle = 0;
  }
  return SVC_OK;
}

// ---- The directory ----

std::vector<std::string> ListDirectory() {
  std::vector<std::string> names;
  SVC_FIND find{};
  uint32_t status = SvcFindFirst(PATH_MAP_DATABASE, "", "", &find);
  while (status == SVC_OK) {
    if ((find.attributes & SVC_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(find.name);
    status = SvcFindNext(&find);
  }
  SUP_IGNORE_STATUS(SvcFindClose(&find));
  return names;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Exists(const std::string& name) {
  return SvcDoesFileExist(PATH_MAP_DATABASE, name.c_str()) == SVC_OK;
}

// The files the record layer keeps for one catalog file: its main file, sub-files and log,
// each named after the catalog name and a dot.
std::vector<std::string> Members(const std::vector<std::string>& names, const std::string& prefix,
                                 const CatalogFile& file) {
  std::vector<std::string> members;
  const std::string start = prefix + Name(file) + ".";
  for (const std::string& name : names) {
    if (StartsWith(name, start)) members.push_back(name.substr(prefix.size()));
  }
  return members;
}

std::string MainFile(const std::string& base) {
  char name[SVC_PATH_BYTES];
  SUP_IGNORE_STATUS(
      Txtsnprintf(name, sizeof name, SvcGetMessagePtr(kRecordFileName), base.c_str()));
  return name;
}

uint32_t Rename(const std::string& from, const std::string& to) {
  uint32_t status = SvcRenameEntry(PATH_MAP_DATABASE, from.c_str(), to.c_str());
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Failed to rename file %s to %s (%e)", from.c_str(), to.c_str(),
        status);
  }
  return status;
}

uint32_t Delete(const std::string& name) {
  uint32_t status = SvcDeleteFile(PATH_MAP_DATABASE, name.c_str());
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Failed to delete file %s (%e)", name.c_str(), status);
  }
  return status;
}

uint32_t WriteMarker(const char* name) {
  SVC_HANDLE file = 0;
  uint32_t status =
      SvcOpenFile(PATH_MAP_DATABASE, name, SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE, &file);
  if (status != SVC_OK) return status;
  status = SvcFlushFile(file);
  uint32_t closed = SvcCloseFile(file);
  return status != SVC_OK ? status : closed;
}

// Every catalog file of the set opens as what it is and with its record size.
bool OpensAsCatalog(const std::string& prefix) {
  for (const CatalogFile& file : kFiles) {
    std::string base = prefix + Name(file);
    // The record layer gives a file shorter than a header a fresh one: such a file is no
    // catalog file, and opening it would make an empty one of it.
    SVC_QWORD length{};
    if (SvcGetFileLengthByPath64(PATH_MAP_DATABASE, MainFile(base).c_str(), &length) != SVC_OK ||
        (length.high == 0 && length.low < RECORD_HEADER_BYTES)) {
      return false;
    }
    SVC_HANDLE handle = 0;
    if (OpenFile(file, base, kOpenExisting, &handle) != SVC_OK) return false;
    _tagRECINFO info{};
    bool fits = file.compare != nullptr ||
                (SvcGetRecordInfo(handle, &info) == SVC_OK && info.recordSize == file.recordSize);
    SUP_IGNORE_STATUS(CloseFile(file, handle));
    if (!fits) return false;
  }
  return true;
}

// Renames every file of the set whose name begins with `from` to begin with `to`.
uint32_t MoveSet(const std::string& from, const std::string& to) {
  std::vector<std::string> names = ListDirectory();
  for (const CatalogFile& file : kFiles) {
    for (const std::string& member : Members(names, from, file)) {
      uint32_t status = Rename(from + member, to + member);
      if (status != SVC_OK) return status;
    }
  }
  return SVC_OK;
}

uint32_t DeleteSet(const std::string& prefix) {
  std::vector<std::string> names = ListDirectory();
  for (const CatalogFile& file : kFiles) {
    for (const std::string& member : Members(names, prefix, file)) {
      uint32_t status = Delete(prefix + member);
      if (status != SVC_OK) return status;
    }
  }
  return SVC_OK;
}

bool IsSetMember(const std::string& name) {
  for (const CatalogFile& file : kFiles) {
    if (StartsWith(name, Name(file) + ".")) return true;
  }
  return false;
}

// A catalog data file beside the six: "*.dat", or a record layer file of one ("*.dat.*").
bool IsCatalogData(const std::string& name) {
  const size_t at = name.find(".dat");
  return at != std::string::npos && (at + 4 == name.size() || name[at + 4] == '.') &&
         !IsSetMember(name);
}

// The names, without the prefix, of the catalog data files beside the six that carry it.
std::vector<std::string> DataFiles(const std::string& prefix) {
  std::vector<std::string> files;
  for (const std::string& name : ListDirectory()) {
    if (StartsWith(name, prefix) && IsCatalogData(name.substr(prefix.size())))
      files.push_back(name.substr(prefix.size()));
  }
  return files;
}

uint32_t FinishSwap() {
  uint32_t status = MoveSet(kRestoredPrefix, "");
  for (const std::string& name : DataFiles(kRestoredPrefix)) {
    if (status == SVC_OK) status = Rename(kRestoredPrefix + name, name);
  }
  if (status == SVC_OK) status = DeleteSet(kAsidePrefix);
  for (const std::string& name : DataFiles(kAsidePrefix)) {
    if (status == SVC_OK) status = Delete(kAsidePrefix + name);
  }
  if (status == SVC_OK) status = Delete(kSwapStarted);
  if (status == SVC_OK) status = Delete(kSwapAside);
  if (status == SVC_OK) G().databaseRestored = 1;
  return status;
}

uint32_t SwapAside() {
  uint32_t status = MoveSet("", kAsidePrefix);
  for (const std::string& name : DataFiles(kRestoredPrefix)) {
    if (status == SVC_OK && Exists(name)) status = Rename(name, kAsidePrefix + name);
  }
  if (status == SVC_OK) status = WriteMarker(kSwapAside);
  return status;
}

uint32_t LclRestoreSwap() {
  if (Exists(kSwapAside)) return FinishSwap();
  if (Exists(kSwapStarted)) {
    uint32_t status = SwapAside();
    return status == SVC_OK ? FinishSwap() : status;
  }
  std::vector<std::string> names = ListDirectory();
  bool waiting = false;
  for (const CatalogFile& file : kFiles) {
    waiting = waiting || !Members(names, kRestoredPrefix, file).empty();
  }
  if (!waiting) return SVC_OK;
  if (!OpensAsCatalog(kRestoredPrefix)) {
    Msg(TRACE_CRITICAL,
        "Dtb: The restored catalog is not complete or does not open; the live catalog stays");
    return SVC_OK;
  }
  uint32_t status = WriteMarker(kSwapStarted);
  if (status == SVC_OK) status = SwapAside();
  return status == SVC_OK ? FinishSwap() : status;
}

// ---- Opening and creating ----

void PublishCatalogId() {
  uint8_t header[RECORD_HEADER_BYTES];
  if (SvcGetRecordFileHeader(G().fileControl, header) != SVC_OK) return;
  SVC_GUID id{{DTB_CATALOG_ID_KIND, bytes::GetU32(header + DTB_HEADER_CREATION), 0, 1}};
  SUP_IGNORE_STATUS(SvcSetCatalogId(&id));
  Msg(DTB_TRACE, "Dtb: Catalog id {%8.8lx-%8.8lx-%8.8lx-%8.8lx}",
      static_cast<unsigned long>(id.data[0]), static_cast<unsigned long>(id.data[1]),
      static_cast<unsigned long>(id.data[2]), static_cast<unsigned long>(id.data[3]));
}

// One catalog service at a time on a directory: the lock is held on an open file, so it goes
// with the process however that ends. A second service is refused before it touches a file.
uint32_t LockDirectory() {
  SVC_HANDLE lock = 0;
  const uint32_t status = SvcOpenFile(PATH_MAP_DATABASE, DtbDirectoryLockName, kLockOpen, &lock);
  if (status == SVC_OK) G().directoryLock = lock;
  if (status == SVC_ACCESS_DENIED) {
    char directory[SVC_PATH_BYTES] = {};
    SUP_IGNORE_STATUS(SvcGetPathMap(PATH_MAP_DATABASE, sizeof directory, directory));
    Msg(TRACE_CRITICAL, "Dtb: The catalog directory %s is in use by another catalog service",
        directory);
  }
  return status;
}

void UnlockDirectory() {
  if (G().directoryLock != 0) SUP_IGNORE_STATUS(SvcCloseFile(G().directoryLock));
  G().directoryLock = 0;
}

// The database directory exists, is this service's, and a restored catalog waiting in it is
// swapped in.
uint32_t PrepareDirectory() {
  char directory[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathMap(PATH_MAP_DATABASE, sizeof directory, directory);
  if (status == SVC_OK && directory[0] == 0) status = SVC_NO_ENTRY;
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Cannot find catalog directory (%d)", static_cast<int>(status));
    return status;
  }
  status = SvcCreateDirectory(PATH_MAP_DATABASE, "", 1);
  if (status == SVC_OK) status = LockDirectory();
  return status == SVC_OK ? LclRestoreSwap() : status;
}

uint32_t LclOpenCreateDatabase(uint32_t mode) {
  uint32_t status = SVC_OK;
  for (const CatalogFile& file : kFiles) {
    status = OpenFile(file, Name(file), mode, &(G().*file.handle));
    if (status != SVC_OK) break;
    if (&file == &kFiles[0]) PublishCatalogId();
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(LclCloseDatabase());
  return status;
}

uint32_t SetFormatVersion(SVC_HANDLE handle) {
  uint8_t header[RECORD_HEADER_BYTES];
  uint32_t status = SvcGetRecordFileHeader(handle, header);
  if (status != SVC_OK) return status;
  bytes::PutU32(header + DTB_HEADER_VERSION, DTB_FORMAT_VERSION);
  return SvcPutRecordFileHeader(handle, header);
}

uint32_t LclCreateDatabase() {
  uint32_t status = LclOpenCreateDatabase(kOpenCreate);
  if (status != SVC_OK) return status;
  for (SVC_HANDLE handle : {G().fileObject, G().fileControl, G().fileProperty, G().fileInstance}) {
    status = SetFormatVersion(handle);
    if (status != SVC_OK) return status;
  }
  status = SvcFlushAllRecordCaches();
  if (status != SVC_OK) return status;
  G().databaseCreated = 1;
  return SVC_OK;
}

// What exists of the live catalog: none, all six files, or a part.
enum class Present { kNone, kAll, kPart };

Present LivePresence() {
  uint32_t found = 0;
  for (const CatalogFile& file : kFiles) found += Exists(MainFile(Name(file))) ? 1 : 0;
  if (found == 0) return Present::kNone;
  return found == kFileCount ? Present::kAll : Present::kPart;
}

// The key goes back to NO before anything is touched, so a failed write of the profile
// leaves the old catalog as it was.
uint32_t ResetCreateNewDatabase() {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcPutProfileYesNo(profile, kConfiguration, kCreateNewKey, 0);
  uint32_t closed = SvcCloseSystemProfile(profile);
  if (status == SVC_OK) status = closed;
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Cannot set %s back to NO (%e); the catalog is left as it is",
        kCreateNewKey, status);
  }
  return status;
}

uint32_t CreateNewDatabase() {
  uint32_t status = ResetCreateNewDatabase();
  if (status == SVC_OK) status = DeleteSet(kPreviousPrefix);
  if (status == SVC_OK) status = MoveSet("", kPreviousPrefix);
  return status == SVC_OK ? LclCreateDatabase() : status;
}

void TraceBuild() {
  uint8_t header[RECORD_HEADER_BYTES];
  if (SvcGetRecordFileHeader(G().fileObject, header) != SVC_OK) return;
  Msg(DTB_TRACE_CONTINUATION, "     Init Date    : %m",
      bytes::GetU32(header + DTB_HEADER_CREATION));
  uint32_t major = bytes::GetU32(header + DTB_HEADER_BUILD);
  uint32_t minor = bytes::GetU32(header + DTB_HEADER_BUILD + 4);
  uint32_t build = bytes::GetU32(header + DTB_HEADER_BUILD + 8);
  if (major == 0) return;
  Msg(DTB_TRACE_CONTINUATION, "     Init Version : %ld.%ld.%2.2ld.%5ld", static_cast<long>(major),
      static_cast<long>(minor / 100), static_cast<long>(minor % 100), static_cast<long>(build));
}

// ---- Diagnostics ----

constexpr uint32_t kDiagDatabaseTitle = 0x1E0057;
constexpr uint32_t kDiagDirectoryLabel = 0x1E0058;
constexpr uint32_t kDiagFirstRowLabel = 0x1E005D;
constexpr uint32_t kDiagFirstFileTitle = 0x1E006A;
constexpr uint32_t kDiagRows = 13;
constexpr uint32_t kDiagSection = 0x10000;
constexpr uint32_t kTextYes = 0x280048;
constexpr uint32_t kTextNo = 0x280049;
constexpr uint32_t kTextKiB = 0x280045;

// The files in the order of their sections.
constexpr SVC_HANDLE DTB_GLOBALS::*kDiagFiles[] = {
    &DTB_GLOBALS::fileControl,  &DTB_GLOBALS::fileObject,    &DTB_GLOBALS::indexObject,
    &DTB_GLOBALS::fileProperty, &DTB_GLOBALS::indexProperty, &DTB_GLOBALS::fileInstance,
};

// Row n of a file's section: the first two as yes or no, the cache in KB, the rest numbers.
uint32_t RowValue(const _tagRECINFO& info, uint32_t row) {
  const uint32_t values[kDiagRows] = {
      info.continuousDepth,   info.openedUnclean, info.reads,       info.writes,
      info.cacheKiB,          info.cacheHits,     info.cacheMisses, info.subFiles,
      info.recordsPerSubFile, info.recordSize,    info.freeRecords, info.activeRecords,
      info.recordsPresent,
  };
  return values[row];
}

void PublishDiagnostics() {
  _tagSYSINS* instance = G().databaseInstance;
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(kDiagDatabaseTitle)));
  SUP_IGNORE_STATUS(SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(kDiagDirectoryLabel),
                                                 nullptr, 0, LclDiagCallback));
  for (uint32_t file = 0; file < kFileCount; ++file) {
    SUP_IGNORE_STATUS(
        SvcAddDiagnosticSection(instance, SvcGetMessagePtr(kDiagFirstFileTitle + file)));
    for (uint32_t row = 0; row < kDiagRows; ++row) {
      SUP_IGNORE_STATUS(
          SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(kDiagFirstRowLabel + row),
                                       nullptr, (file + 1) * kDiagSection | row, LclDiagCallback));
    }
  }
}

// ---- Index keys ----

// Object key: 0 u32 parent record, 4 u32 serial (not compared), 8 u16 flags, 10 u32 class,
// 14 name, UTF-8, terminated within 256 bytes.
constexpr uint16_t kKeyContainer = 0x1;
constexpr uint16_t kKeyCaseSensitive = 0x2;
constexpr uint32_t kNameBytes = DTB_OBJECT_KEY_MAX - DTB_OBJECT_KEY_NAME;

uint32_t ObjectKeyLength(const uint8_t* key, uint32_t* length) {
  const void* end = std::memchr(key + DTB_OBJECT_KEY_NAME, 0, kNameBytes);
  if (end == nullptr) return SVC_DAMAGED;
  *length = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - key) + 1;
  return SVC_OK;
}

uint16_t KeyFlags(const uint8_t* key) {
  return static_cast<uint16_t>(key[8] | key[9] << 8);
}

int32_t Sign(int64_t value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Folds as the case-blind UTF-8 compare does: ASCII capitals to small letters, bytes unsigned.
uint32_t FoldByte(uint8_t c) {
  return (c >= 0x41 && c <= 0x5A) ? c + 0x20u : c;
}

// The names in one pass, reading neither past its terminator nor past the name field: every
// compare within one container reaches the names. 22 for a name that runs to the field's end.
uint32_t CompareNames(const uint8_t* a, const uint8_t* b, bool exact, int32_t* order) {
  for (uint32_t i = 0; i < kNameBytes; ++i) {
    const uint32_t x = exact ? a[i] : FoldByte(a[i]);
    const uint32_t y = exact ? b[i] : FoldByte(b[i]);
    if (x != y) {
      *order = x < y ? -1 : 1;
      return SVC_OK;
    }
    if (x == 0) {
      *order = 0;
      return SVC_OK;
    }
  }
  return SVC_DAMAGED;
}

uint32_t CompareObjectKeys(const uint8_t* a, const uint8_t* b, int32_t* order) {
  uint32_t parentA = bytes::GetU32(a);
  uint32_t parentB = bytes::GetU32(b);
  *order = parentA < parentB ? -1 : 1;
  if (parentA != parentB) return SVC_OK;
  bool containerA = (KeyFlags(a) & kKeyContainer) != 0;
  bool containerB = (KeyFlags(b) & kKeyContainer) != 0;
  *order = containerA ? -1 : 1;
  if (containerA != containerB) return SVC_OK;
  uint32_t classA = bytes::GetU32(a + 10);
  uint32_t classB = bytes::GetU32(b + 10);
  *order = classA < classB ? -1 : 1;
  if (classA != classB) return SVC_OK;
  bool exact = (KeyFlags(a) & kKeyCaseSensitive) != 0 && (KeyFlags(b) & kKeyCaseSensitive) != 0;
  return CompareNames(a + DTB_OBJECT_KEY_NAME, b + DTB_OBJECT_KEY_NAME, exact, order);
}

uint32_t ComparePropertyKeys(const uint8_t* a, const uint8_t* b, int32_t* order) {
  SVC_GUID idA{
      {bytes::GetU32(a), bytes::GetU32(a + 4), bytes::GetU32(a + 8), bytes::GetU32(a + 12)}};
  SVC_GUID idB{
      {bytes::GetU32(b), bytes::GetU32(b + 4), bytes::GetU32(b + 8), bytes::GetU32(b + 12)}};
  *order = Sign(SvcCompareGuid(&idA, &idB));
  if (*order != 0) return SVC_OK;
  uint32_t propertyA = bytes::GetU32(a + 16);
  uint32_t propertyB = bytes::GetU32(b + 16);
  *order = propertyA == propertyB ? 0 : (propertyA < propertyB ? -1 : 1);
  return SVC_OK;
}

// The index has measured both keys before it compares them (the asked one as it takes it, a
// stored one as it steps to its entry), so a compare does not scan them again; it still
// refuses a name it would have to read past its field.
template <uint32_t (*CompareKeys)(const uint8_t*, const uint8_t*, int32_t*),
          uint32_t (*KeyLength)(const uint8_t*, uint32_t*)>
uint32_t IndexHandler(uint32_t operation, SVC_VARIANT* arguments) {
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  const auto* first = static_cast<const uint8_t*>(arguments[0].value.pointer);
  switch (operation) {
    case SVC_INDEX_COMPARE_KEYS: {
      const auto* second = static_cast<const uint8_t*>(arguments[1].value.pointer);
      int32_t order = 0;
      const uint32_t status = CompareKeys(first, second, &order);
      if (status != SVC_OK) return status;
      *arguments[2].value.pi32 = order;
      return SVC_OK;
    }
    case SVC_INDEX_KEY_LENGTH:
      return KeyLength(first, arguments[1].value.pu32);
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PropertyKeyLength(const uint8_t*, uint32_t* length) {
  *length = DTB_PROPERTY_KEY_BYTES;
  return SVC_OK;
}

}  // namespace

uint32_t LclDiagCallback(const void*, uint32_t code, uint32_t size, char* buffer) {
  if (code < kDiagSection) {
    return code == 0 ? SvcGetPathMap(PATH_MAP_DATABASE, size, buffer) : SVC_BAD_ARGUMENT;
  }
  const uint32_t section = code / kDiagSection;
  const uint32_t row = code % kDiagSection;
  if (section > kFileCount || row >= kDiagRows) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = G().*kDiagFiles[section - 1];
  const bool index = kDiagFiles[section - 1] == &DTB_GLOBALS::indexObject ||
                     kDiagFiles[section - 1] == &DTB_GLOBALS::indexProperty;
  _tagRECINFO info{};
  uint32_t status = index ? SvcGetIndexInfo(handle, &info) : SvcGetRecordInfo(handle, &info);
  if (status != SVC_OK) return status;
  const uint32_t value = RowValue(info, row);
  if (row <= 1) {
    SUP_IGNORE_STATUS(
        Txtsnprintf(buffer, size, "%s", SvcGetMessagePtr(value != 0 ? kTextYes : kTextNo)));
  } else if (row == 4) {
    SUP_IGNORE_STATUS(
        Txtsnprintf(buffer, size, "%ld%s", static_cast<long>(value), SvcGetMessagePtr(kTextKiB)));
  } else {
    SUP_IGNORE_STATUS(Txtsnprintf(buffer, size, "%ld", static_cast<long>(value)));
  }
  return SVC_OK;
}

uint32_t PrvObjectIndexHandler(uint32_t operation, SVC_VARIANT* arguments) {
  return IndexHandler<CompareObjectKeys, ObjectKeyLength>(operation, arguments);
}

uint32_t PrvPropertyIndexHandler(uint32_t operation, SVC_VARIANT* arguments) {
  return IndexHandler<ComparePropertyKeys, PropertyKeyLength>(operation, arguments);
}

uint32_t PrvCheckCreateNewDatabase(uint32_t* flag) {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcGetProfileYesNo(profile, kConfiguration, kCreateNewKey, *flag, flag);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return status;
}

uint32_t PrvOpenDatabase(uint64_t) {
  uint32_t seed = 0;
  SUP_IGNORE_STATUS(SvcGetRandomValue(&seed));
  G().objectSerialNumber.store(seed);
  uint32_t createNew = 0;
  uint32_t status = PrvCheckCreateNewDatabase(&createNew);
  if (status != SVC_OK) return status;
  status = PrepareDirectory();
  if (status != SVC_OK) {
    UnlockDirectory();
    return status;
  }
  switch (createNew != 0 ? Present::kNone : LivePresence()) {
    case Present::kNone:
      status = createNew != 0 ? CreateNewDatabase() : LclCreateDatabase();
      break;
    case Present::kAll:
      status = LclOpenCreateDatabase(kOpenExisting);
      break;
    case Present::kPart:
      // Making up the missing files would pair them with records they never held.
      Msg(TRACE_CRITICAL, "Dtb: Catalog files are missing; the catalog is not opened");
      status = SVC_DAMAGED;
      break;
  }
  if (status != SVC_OK) {
    UnlockDirectory();
    return status;
  }
  PublishDiagnostics();
  TraceBuild();
  return SVC_OK;
}

uint32_t PrvCloseDatabase() {
  SUP_IGNORE_STATUS(LclCloseDatabase());
  UnlockDirectory();
  if (const DTB_STORE_CALLS* store = PrvGetStoreCalls()) store->forgetHiveRecords();
  SUP_IGNORE_STATUS(SvcSetCatalogId(nullptr));
  return SVC_OK;
}

namespace {

// A batch writes the files' growth in place; a backup's mode, which its copy reads, does not.
uint32_t BeginFiles(bool batch) {
  DTB_GLOBALS& g = G();
  const SVC_HANDLE indexes[] = {g.indexProperty, g.indexObject};
  const SVC_HANDLE records[] = {g.fileControl, g.fileProperty, g.fileInstance, g.fileObject};
  uint32_t begunIndexes = 0;
  uint32_t begunRecords = 0;
  uint32_t status = SVC_OK;
  for (SVC_HANDLE index : indexes) {
    status = batch ? SvcBeginContinuousIndexBatch(index) : SvcBeginContinuousIndexMode(index);
    if (status != SVC_OK) break;
    ++begunIndexes;
  }
  for (uint32_t i = 0; status == SVC_OK && i < kRecordFiles; ++i) {
    status = batch ? SvcBeginContinuousRecordBatch(records[i])
                   : SvcBeginContinuousRecordMode(records[i]);
    if (status == SVC_OK) ++begunRecords;
  }
  if (status == SVC_OK) return SVC_OK;
  for (uint32_t i = 0; i < begunIndexes; ++i)
    SUP_IGNORE_STATUS(SvcEndContinuousIndexMode(indexes[i]));
  for (uint32_t i = 0; i < begunRecords; ++i)
    SUP_IGNORE_STATUS(SvcEndContinuousRecordMode(records[i]));
  return status;
}

// Sets or clears the control file's request that the next start repair the catalog; false in
// `*set` when the request was there already and stays.
uint32_t PutRepairRequest(uint32_t value, bool* set) {
  uint8_t header[RECORD_HEADER_BYTES];
  uint32_t status = SvcGetRecordFileHeader(G().fileControl, header);
  if (status != SVC_OK) return status;
  if (value != 0 && bytes::GetU32(header + DTB_HEADER_REPAIR) != 0) {
    *set = false;
    return SVC_OK;
  }
  bytes::PutU32(header + DTB_HEADER_REPAIR, value);
  *set = true;
  return SvcPutRecordFileHeader(G().fileControl, header);
}

constexpr char kModeEndThread[] = "Dtb: Mode End";
constexpr char kModeCommitEvent[] = "Dtb: Mode Commits";
constexpr char kModeEndEvent[] = "Dtb: Mode Ends";
constexpr uint32_t kModeEndReportMs = 180000;

// One data file's end of continuous mode, run on a thread of its own: its commit point, then
// its write-back. `committed` is signalled once `commit` holds the commit's result, `done` once
// `status` holds the end's.
struct ModeEnd {
  SVC_HANDLE file;
  bool index;
  SVC_HANDLE committed;
  SVC_HANDLE done;
  uint32_t commit;
  uint32_t status;
};

void CommitMode(ModeEnd* end) {
  end->commit = end->index ? SvcCommitContinuousIndexMode(end->file)
                           : SvcCommitContinuousRecordMode(end->file);
}

void EndMode(ModeEnd* end) {
  end->status =
      end->index ? SvcEndContinuousIndexMode(end->file) : SvcEndContinuousRecordMode(end->file);
  if (end->status == SVC_OK) end->status = end->commit;
}

uint32_t EndModeThread(uint32_t, SVC_VARIANT* arguments) {
  auto* end = static_cast<ModeEnd*>(arguments[0].value.pointer);
  const SVC_HANDLE committed = end->committed;
  const SVC_HANDLE done = end->done;
  CommitMode(end);
  SUP_IGNORE_STATUS(SvcSignalEvent(committed));
  EndMode(end);
  SUP_IGNORE_STATUS(SvcSignalEvent(done));
  return SVC_OK;
}

void AwaitModeEnds(SVC_HANDLE event, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    while (SvcWaitForEventTimeout(event, kModeEndReportMs) == SVC_TIMEOUT)
      Msg(TRACE_RESOURCE, "Dtb: Still waiting for a catalog file to leave continuous mode");
  }
}

// The control file's commit is on disk with the repair request when this begins. The files
// after it end their modes side by side: each end takes only its own file's lock and writes
// and syncs only that file and its log, so their waits for the disk overlap. Once every one of
// them has made its commit point, `control` runs on the caller's thread (the control file's
// own end, beside their write-backs). A file whose thread cannot start ends on the caller's
// thread, its commit before `control`; every end is waited for before this returns, and the
// first failure in the files' order is the result.
template <typename Control>
uint32_t EndDataFiles(ModeEnd (&ends)[5], Control control) {
  SVC_HANDLE committed = 0;
  SVC_HANDLE done = 0;
  bool side = SvcAllocateSignalEvent(kModeCommitEvent, &committed) == SVC_OK;
  if (side && SvcAllocateSignalEvent(kModeEndEvent, &done) != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(committed));
    side = false;
  }
  uint32_t started = 0;
  bool onThread[5] = {};
  for (uint32_t i = 0; i < 5; ++i) {
    ModeEnd& end = ends[i];
    end.committed = committed;
    end.done = done;
    SVC_VARIANT cell{};
    cell.type = SVC_VT_POINTER;
    cell.value.pointer = &end;
    onThread[i] = side && SvcAllocateThread(EndModeThread, kModeEndThread, SVC_STACK_SERVICE, 1,
                                            &cell) == SVC_OK;
    if (onThread[i]) {
      ++started;
      continue;
    }
    CommitMode(&end);
  }
  AwaitModeEnds(committed, started);
  control();
  for (uint32_t i = 0; i < 5; ++i) {
    if (!onThread[i]) EndMode(&ends[i]);
  }
  AwaitModeEnds(done, started);
  if (side) {
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(committed));
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(done));
  }
  for (const ModeEnd& end : ends) {
    if (end.status != SVC_OK) return end.status;
  }
  return SVC_OK;
}

// The control file makes its commit point first, with a repair request in its header, and the
// other five then end side by side, so a process that dies meanwhile leaves some with the
// mode's changes and others as they were at its begin, each of them clean, and the next start
// repairs such a mix. Once all five have made their commit points each of them reopens with
// every change of the mode, whatever comes: the request is taken back then, and the control
// file's end writes its header without it while the others are still writing back. Every
// file's end is tried; the first failure is the result, since a file whose write-back failed
// stays in the mode and what it holds is not in its main file yet.
uint32_t EndFiles() {
  DTB_GLOBALS& g = G();
  _tagRECINFO info{};
  uint32_t first = SvcGetRecordInfo(g.fileControl, &info);
  if (first != SVC_OK) return first;
  // An end within a nested begin writes nothing back.
  bool requested = false;
  if (info.continuousDepth == 1) first = PutRepairRequest(1, &requested);
  if (first != SVC_OK) return first;
  const auto keep = [&first](uint32_t status) {
    if (first == SVC_OK) first = status;
  };
  keep(SvcCommitContinuousRecordMode(g.fileControl));
  ModeEnd ends[] = {{g.indexProperty, true, 0, 0, SVC_OK, SVC_OK},
                    {g.indexObject, true, 0, 0, SVC_OK, SVC_OK},
                    {g.fileProperty, false, 0, 0, SVC_OK, SVC_OK},
                    {g.fileInstance, false, 0, 0, SVC_OK, SVC_OK},
                    {g.fileObject, false, 0, 0, SVC_OK, SVC_OK}};
  uint32_t control = SVC_OK;
  const uint32_t data = EndDataFiles(ends, [&] {
    bool whole = first == SVC_OK;
    for (const ModeEnd& end : ends) whole = whole && end.commit == SVC_OK;
    bool cleared = false;
    if (whole && requested) control = PutRepairRequest(0, &cleared);
    const uint32_t ended = SvcEndContinuousRecordMode(g.fileControl);
    if (control == SVC_OK) control = ended;
  });
  keep(data);
  keep(control);
  return first;
}

// The six files change mode together under the database lock: an engine change spans files
// (an object record and its keys), and one that fell between two files' begins would be in
// the main files of some and only in the logs of others, so the copy would pair records that
// never stood together. Each file's begin writes its committed state into its main files.
uint32_t UnderDatabaseLock(uint32_t (*change)()) {
  const PrvDatabaseGuard lock(PrvDatabaseGuard::kUnlessHeld);
  return lock.held() ? change() : lock.status();
}

}  // namespace

uint32_t DtbClsBeginBackup(void) {
  return UnderDatabaseLock([] { return BeginFiles(false); });
}

uint32_t PrvBeginCatalogBatch(void) {
  return UnderDatabaseLock([] { return BeginFiles(true); });
}

uint32_t DtbClsEndBackup(void) {
  return UnderDatabaseLock(EndFiles);
}
