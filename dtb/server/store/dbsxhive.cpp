// Object hives: their file names, the hive bitmap of an object, opening with the free-space and
// rights checks, reading, writing and sizing, script files, and the removal of one hive or of
// every hive file of an object's record.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/volume.h"

namespace {

constexpr uint32_t kRecordFileMain = 0x280040;  // the record layer's main file, "%s.rec"
// The floor of free space in the database directory, as the record layer reads it.
constexpr char kConfiguration[] = "configuration";
constexpr char kFloorKey[] = "minDTBFreeSpace";
constexpr uint32_t kDefaultFloorMiB = 100;
constexpr uint32_t kModifyingFlags =
    SVC_OPEN_CREATE | SVC_OPEN_CREATE_TRUNCATE | SVC_OPEN_DELETE_ON_CLOSE;

uint32_t FormatName(uint32_t message, uint32_t record, uint32_t hive, uint32_t size, char* name) {
  if (name == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  if (hive > DTB_HIVE_LAST) return SVC_BAD_ARGUMENT;
  char text[DTB_HIVE_NAME_BYTES];
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, SvcGetMessagePtr(message),
                                static_cast<unsigned long>(record),
                                static_cast<unsigned long>(hive)));
  uint32_t status = SvcExpandString(sizeof text, text);
  if (status != SVC_OK) return status;
  if (std::strlen(text) >= size) return SVC_BUFFER_TOO_SMALL;
  std::strcpy(name, text);
  return SVC_OK;
}

uint32_t RecordOf(const SVC_GUID* objectId, uint32_t* record) {
  return DtbClsGetRecordId(objectId, record);
}

uint32_t ObjectHiveName(uint32_t message, const SVC_GUID* objectId, uint32_t hive, uint32_t size,
                        char* name) {
  uint32_t record = 0;
  const uint32_t status = RecordOf(objectId, &record);
  return status != SVC_OK ? status : FormatName(message, record, hive, size, name);
}

bool Exists(const std::string& name) {
  return SvcDoesFileExist(PATH_MAP_DATABASE, name.c_str()) == SVC_OK;
}

// Deletes the file when it is there; a failure is traced and reported.
uint32_t DeleteIfPresent(const std::string& name) {
  if (!Exists(name)) return SVC_OK;
  const uint32_t status = SvcDeleteFile(PATH_MAP_DATABASE, name.c_str());
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Failed to delete hive file %s (%e)", name.c_str(), status);
  }
  return status;
}

// Every entry of the database directory; a directory under a hive's name is reported too, so
// that its deletion fails rather than leaving it unseen.
std::vector<std::string> DatabaseFiles() {
  std::vector<std::string> names;
  SVC_FIND find{};
  uint32_t status = SvcFindFirst(PATH_MAP_DATABASE, "", "", &find);
  while (status == SVC_OK) {
    names.emplace_back(find.name);
    status = SvcFindNext(&find);
  }
  SUP_IGNORE_STATUS(SvcFindClose(&find));
  return names;
}

// Reads a hive name back into its record and hive numbers. Names for the lowest and highest
// numbers share every character but the numbers' own, which tells where each number stands;
// a name is taken only when formatting the numbers read from it gives it again.
class HiveNameParser {
 public:
  explicit HiveNameParser(uint32_t message) : message_(message) {
    char base[DTB_HIVE_NAME_BYTES];
    char records[DTB_HIVE_NAME_BYTES];
    char hives[DTB_HIVE_NAME_BYTES];
    valid_ = FormatName(message, 0, 0, sizeof base, base) == SVC_OK &&
             FormatName(message, 0xFFFFFFFF, 0, sizeof records, records) == SVC_OK &&
             FormatName(message, 0, DTB_HIVE_LAST, sizeof hives, hives) == SVC_OK &&
             std::strlen(base) == std::strlen(records) && std::strlen(base) == std::strlen(hives);
    if (!valid_) return;
    base_ = base;
    for (size_t i = 0; i < base_.size(); ++i) {
      kinds_ += base[i] != records[i] ? 'r' : base[i] != hives[i] ? 'h' : '=';
    }
  }

  // The numbers of `entry` when it is such a name; a record hive's name may carry the record
  // layer's suffix after a dot.
  bool Parse(const std::string& entry, bool withSuffix, uint32_t* record, uint32_t* hive) const {
    const size_t size = base_.size();
    if (!valid_ || entry.size() < size) return false;
    if (withSuffix ? entry.size() == size || entry[size] != '.' : entry.size() != size)
      return false;
    std::string recordDigits;
    std::string hiveDigits;
    for (size_t i = 0; i < size; ++i) {
      if (kinds_[i] == 'r') {
        recordDigits += entry[i];
      } else if (kinds_[i] == 'h') {
        hiveDigits += entry[i];
      } else if (entry[i] != base_[i]) {
        return false;
      }
    }
    if (!Hex(recordDigits, record) || !Hex(hiveDigits, hive) || *hive > DTB_HIVE_LAST) return false;
    char again[DTB_HIVE_NAME_BYTES];
    return FormatName(message_, *record, *hive, sizeof again, again) == SVC_OK &&
           entry.compare(0, size, again) == 0;
  }

 private:
  static bool Hex(const std::string& digits, uint32_t* value) {
    if (digits.empty() || digits.size() > 8) return false;
    char* end = nullptr;
    const unsigned long number = std::strtoul(digits.c_str(), &end, 16);
    *value = static_cast<uint32_t>(number);
    return *end == '\0';
  }

  uint32_t message_;
  bool valid_ = false;
  std::string base_;
  std::string kinds_;  // per character: 'r' record digit, 'h' hive digit, '=' fixed
};

// The records that may have hive files: every record named by a file of the database
// directory when first asked, and every record whose hive was opened since. A record not in
// it has none, so a new object's record needs no look at the directory.
std::set<uint32_t>& HiveRecords() SUP_REQUIRES(PrvDatabaseLock()) {
  void*& slot = DtbGlobals().hiveRecords;
  if (slot != nullptr) return *static_cast<std::set<uint32_t>*>(slot);
  auto* records = new std::set<uint32_t>();
  slot = records;
  const HiveNameParser flat(DTB_MSG_HIVE_NAME);
  const HiveNameParser recordHives(DTB_MSG_RECORD_HIVE_NAME);
  for (const std::string& entry : DatabaseFiles()) {
    uint32_t record = 0;
    uint32_t hive = 0;
    if (flat.Parse(entry, false, &record, &hive) || recordHives.Parse(entry, true, &record, &hive))
      records->insert(record);
  }
  return *records;
}

// The record layer keeps a record file as its main file, sub-files and a log, each the base
// name, a dot and a suffix.
uint32_t DeleteRecordHiveFiles(const std::string& base) {
  char main[SVC_PATH_BYTES];
  SUP_IGNORE_STATUS(
      Txtsnprintf(main, sizeof main, SvcGetMessagePtr(kRecordFileMain), base.c_str()));
  if (!Exists(main)) return SVC_OK;
  uint32_t failure = SVC_OK;
  const std::string prefix = base + ".";
  for (const std::string& entry : DatabaseFiles()) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const uint32_t status = DeleteIfPresent(entry);
    if (failure == SVC_OK) failure = status;
  }
  return failure;
}

uint32_t ReadBitmap(const _tagDTBRQU* request, const SVC_GUID* objectId, uint8_t* bitmap) {
  DTB_PROPERTY_CALL call{};
  call.request = request;
  call.objectId = objectId;
  call.propertyId = DTB_PROPERTY_HIVES;
  call.length = DTB_HIVE_BITMAP_BYTES;
  call.buffer = bitmap;
  return DtbClsGetPersistentProperty(&call);
}

// The bitmap is the engine's bookkeeping: it is written without the caller's rights, which
// were checked for the hive itself.
uint32_t WriteBitmap(const _tagDTBRQU* request, const SVC_GUID* objectId, const uint8_t* bitmap)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_PUT_CALL call{};
  call.request = request;
  call.objectId = objectId;
  call.propertyId = DTB_PROPERTY_HIVES;
  call.length = DTB_HIVE_BITMAP_BYTES;
  call.data = bitmap;
  return DtbClsPutPersistentProperty(&call);
}

// A free space that cannot be told passes the check.
uint32_t LclCheckFreeSpace() {
  char directory[SVC_PATH_BYTES];
  uint32_t freeMiB = 0;
  if (SvcGetPathMap(PATH_MAP_DATABASE, sizeof directory, directory) != SVC_OK ||
      SvcGetDiskFreeSpace(PATH_MAP_NONE, directory, &freeMiB) != SVC_OK)
    return SVC_OK;
  uint32_t floor = kDefaultFloorMiB;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileDword(profile, kConfiguration, kFloorKey, kDefaultFloorMiB, &floor) != SVC_OK)
      floor = kDefaultFloorMiB;
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  return freeMiB < floor ? uint32_t{SVC_DISK_SPACE_LOW} : uint32_t{SVC_OK};
}

struct OpenPlan {
  SVC_GUID id;
  uint8_t bitmap[DTB_HIVE_BITMAP_BYTES];
};

// Steps 1 to 6 of an open, common to both kinds: free space, the id, the number, the rights,
// and the bitmap.
uint32_t PrepareOpen(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t hive,
                     uint32_t required, OpenPlan* plan) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = LclCheckFreeSpace();
  if (status != SVC_OK) return status;
  plan->id = *objectId;
  status = DtbClsNormalizeObjectId(request, &plan->id);
  if (status != SVC_OK) return status;
  if (hive > DTB_HIVE_LAST) return SVC_BAD_ARGUMENT;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  status = DtbClsReadPrimaryCheckRights(request, &plan->id, required, &primary, &rights);
  if (status != SVC_OK) return status;
  return ReadBitmap(request, &plan->id, plan->bitmap);
}

// Steps 8 and 9: the bit (a failed write of it does not undo the open) and the owner.
uint32_t FinishOpen(const _tagDTBRQU* request, OpenPlan* plan, uint32_t hive, uint32_t type,
                    SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint8_t bit = static_cast<uint8_t>(1u << (hive % 8));
  if ((plan->bitmap[hive / 8] & bit) == 0) {
    plan->bitmap[hive / 8] = static_cast<uint8_t>(plan->bitmap[hive / 8] | bit);
    const uint32_t status = WriteBitmap(request, &plan->id, plan->bitmap);
    if (status != SVC_OK) {
      Msg(DTB_TRACE, "Dtb: Unable to mark hive %u of %g (%e)", hive, &plan->id, status);
    }
  }
  if (request->connection == 0) return SVC_OK;
  return SvcSetOwner(type, handle, HANDLE_TYPE_CONNECTION, request->connection);
}

// The script's file name: the text up to its terminator, which must lie inside the property,
// and a plain name, not a path.
uint32_t ScriptName(const uint8_t* property, std::string* name) {
  const void* end = std::memchr(property, 0, DTB_SCRIPT_BYTES);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  *name = reinterpret_cast<const char*>(property);
  if (name->empty() || *name == "." || *name == "..") return SVC_BAD_ARGUMENT;
  if (name->find_first_of("/\\") != std::string::npos) return SVC_BAD_ARGUMENT;
  return SVC_OK;
}

uint32_t CloseOwnedHive(uint32_t, SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(SvcCloseFile(handle));
  return SVC_OK;
}

uint32_t CloseOwnedRecordHive(uint32_t, SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(SvcCloseRecordFile(handle));
  return SVC_OK;
}

}  // namespace

uint32_t DtbClsGetHiveFileName(const SVC_GUID* objectId, uint32_t hive, uint32_t size, char* name) {
  return ObjectHiveName(DTB_MSG_HIVE_NAME, objectId, hive, size, name);
}

uint32_t PrvGetRecordHiveFileName(const SVC_GUID* objectId, uint32_t hive, uint32_t size,
                                  char* name) {
  return ObjectHiveName(DTB_MSG_RECORD_HIVE_NAME, objectId, hive, size, name);
}

bool PrvIsReadOnlyOpen(uint32_t flags) {
  return (flags & SVC_OPEN_ACCESS_MASK) == SVC_OPEN_READ && (flags & kModifyingFlags) == 0;
}

uint32_t DtbClsOpenHive(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t hive,
                        uint32_t flags, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  const uint32_t required =
      PrvIsReadOnlyOpen(flags) ? uint32_t{DTB_HIVE_RIGHT_READ} : uint32_t{DTB_RIGHT_MODIFY};
  OpenPlan plan{};
  uint32_t status = PrepareOpen(request, objectId, hive, required, &plan);
  char name[DTB_HIVE_NAME_BYTES];
  if (status == SVC_OK) status = DtbClsGetHiveFileName(&plan.id, hive, sizeof name, name);
  if (status == SVC_OK) HiveRecords().insert(plan.id.data[3]);
  if (status == SVC_OK) status = SvcOpenFile(PATH_MAP_DATABASE, name, flags, handle);
  if (status != SVC_OK) return status;
  status = FinishOpen(request, &plan, hive, HANDLE_TYPE_FILE, *handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseFile(*handle));
    *handle = 0;
  }
  return status;
}

uint32_t PrvCheckHiveFreeSpace() {
  return LclCheckFreeSpace();
}

uint32_t DtbClsOpenRecordHive(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t hive,
                              uint32_t flags, uint32_t cacheKiB, uint32_t recordLength,
                              SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  OpenPlan plan{};
  uint32_t status = PrepareOpen(request, objectId, hive, DTB_RIGHT_MODIFY, &plan);
  char base[DTB_HIVE_NAME_BYTES];
  if (status == SVC_OK) status = PrvGetRecordHiveFileName(&plan.id, hive, sizeof base, base);
  if (status == SVC_OK) HiveRecords().insert(plan.id.data[3]);
  if (status == SVC_OK) {
    status =
        SvcOpenRecordFile(PATH_MAP_DATABASE, base, base, flags, cacheKiB, recordLength, handle);
  }
  if (status != SVC_OK) return status;
  status = FinishOpen(request, &plan, hive, HANDLE_TYPE_RECORD, *handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseRecordFile(*handle));
    *handle = 0;
  }
  return status;
}

uint32_t DtbClsCloseHive(const _tagDTBRQU*, SVC_HANDLE handle) {
  return SvcCloseFile(handle);
}

uint32_t DtbClsCloseRecordHive(const _tagDTBRQU*, SVC_HANDLE handle) {
  return SvcCloseRecordFile(handle);
}

uint32_t DtbClsReadHiveEx(const _tagDTBRQU*, SVC_HANDLE handle, uint32_t offset, uint32_t* length,
                          void* buffer) {
  return SvcReadFileEx(handle, offset, length, buffer);
}

uint32_t DtbClsReadHive(const _tagDTBRQU*, SVC_HANDLE handle, uint32_t offset, uint32_t length,
                        void* buffer) {
  return SvcReadFile(handle, offset, length, buffer);
}

uint32_t DtbClsWriteHive(const _tagDTBRQU* request, SVC_HANDLE handle, uint32_t offset,
                         uint32_t* length, const void* data) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  if (offset == DTB_HIVE_APPEND) {
    const uint32_t status = DtbClsGetHiveSize(request, handle, &offset);
    if (status != SVC_OK) return status;
  }
  // The size of a hive is a 32-bit number, and its highest value means the end.
  if (uint64_t{offset} + *length >= DTB_HIVE_APPEND) return SVC_BAD_ARGUMENT;
  return SvcWriteFileEx(handle, offset, length, data);
}

uint32_t DtbClsGetHiveSize(const _tagDTBRQU*, SVC_HANDLE handle, uint32_t* size) {
  return SvcGetFileLength(handle, size);
}

uint32_t LclOpenScript(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t flags,
                       SVC_HANDLE* handle) {
  if (request == nullptr || objectId == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  SVC_GUID id = *objectId;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status =
      PrvReadTargetCheckRights(request, &id, DTB_HIVE_RIGHT_READ, false, &primary, &rights);
  if (status != SVC_OK) return status;
  uint8_t property[DTB_SCRIPT_BYTES];
  status = DtbClsGetProperty(request, &id, DTB_PROPERTY_SCRIPT, sizeof property, 0, property);
  if (status != SVC_OK) return status;
  std::string name;
  status = ScriptName(property, &name);
  char path[SVC_PATH_BYTES];
  if (status == SVC_OK)
    status = SvcGetCheckedPathName(PATH_MAP_SCRIPTS, name.c_str(), sizeof path, path);
  if (status != SVC_OK) {
    Msg(DTB_TRACE, "Dtb: Script file of %g refused (%e)", &id, status);
    return SVC_BAD_ARGUMENT;
  }
  // The text runs with the rights of whoever runs or prints it: only a supervisor of the
  // object changes it.
  if (!PrvIsReadOnlyOpen(flags) && (rights & DTB_RIGHT_SUPERVISOR) == 0) {
    return DTB_STATUS_NO_RIGHTS;
  }
  status = SvcOpenFile(PATH_MAP_NONE, path, flags, handle);
  if (status != SVC_OK || request->connection == 0) return status;
  status = SvcSetOwner(HANDLE_TYPE_FILE, *handle, HANDLE_TYPE_CONNECTION, request->connection);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseFile(*handle));
    *handle = 0;
  }
  return status;
}

uint32_t PrvCloseConnectionHives(SVC_HANDLE connection) {
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(HANDLE_TYPE_FILE, HANDLE_TYPE_CONNECTION, connection, CloseOwnedHive));
  SUP_IGNORE_STATUS(SvcEnumHandlesEx(HANDLE_TYPE_RECORD, HANDLE_TYPE_CONNECTION, connection,
                                     CloseOwnedRecordHive));
  return SVC_OK;
}

void PrvCloseViewHives(DTBVIEW* view) {
  if (view->hive != 0) SUP_IGNORE_STATUS(SvcCloseFile(view->hive));
  if (view->recordHive != 0) SUP_IGNORE_STATUS(SvcCloseRecordFile(view->recordHive));
  view->hive = 0;
  view->recordHive = 0;
  view->redirectionFile = 0;
}

uint32_t PrvKillObjectHive(const _tagDTBRQU*, const SVC_GUID* objectId, uint32_t hive) {
  if (hive > DTB_HIVE_LAST) return SVC_BAD_ARGUMENT;
  char flat[DTB_HIVE_NAME_BYTES];
  char base[DTB_HIVE_NAME_BYTES];
  uint32_t status = DtbClsGetHiveFileName(objectId, hive, sizeof flat, flat);
  if (status == SVC_OK) status = PrvGetRecordHiveFileName(objectId, hive, sizeof base, base);
  if (status != SVC_OK) return status;
  status = DeleteIfPresent(flat);
  const uint32_t records = DeleteRecordHiveFiles(base);
  return status != SVC_OK ? status : records;
}

uint32_t PrvKillRecordHives(uint32_t record) {
  std::set<uint32_t>& records = HiveRecords();
  if (records.count(record) == 0) return SVC_OK;
  const HiveNameParser flat(DTB_MSG_HIVE_NAME);
  const HiveNameParser recordHives(DTB_MSG_RECORD_HIVE_NAME);
  uint32_t failure = SVC_OK;
  for (const std::string& entry : DatabaseFiles()) {
    uint32_t owner = 0;
    uint32_t hive = 0;
    if ((!flat.Parse(entry, false, &owner, &hive) &&
         !recordHives.Parse(entry, true, &owner, &hive)) ||
        owner != record)
      continue;
    const uint32_t status = DeleteIfPresent(entry);
    if (failure == SVC_OK) failure = status;
  }
  if (failure == SVC_OK) records.erase(record);
  return failure;
}

void PrvForgetHiveRecords() {
  delete static_cast<std::set<uint32_t>*>(DtbGlobals().hiveRecords);
  DtbGlobals().hiveRecords = nullptr;
}

uint32_t PrvKillAllObjectHives(const _tagDTBRQU*, const SVC_GUID* objectId) {
  uint32_t record = 0;
  const uint32_t status = RecordOf(objectId, &record);
  return status != SVC_OK ? status : PrvKillRecordHives(record);
}

// The bitmap property goes with its last bit, as the engine's bookkeeping: the caller's rights
// were checked for the hive itself.
uint32_t DtbClsRemoveHive(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t hive) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  if (hive > DTB_HIVE_LAST) return SVC_BAD_ARGUMENT;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  status = DtbClsReadPrimaryCheckRights(request, &id, DTB_RIGHT_MODIFY, &primary, &rights);
  if (status != SVC_OK) return status;
  uint8_t bitmap[DTB_HIVE_BITMAP_BYTES];
  if (ReadBitmap(request, &id, bitmap) != SVC_OK) return SVC_OK;
  status = PrvKillObjectHive(request, &id, hive);
  if (status != SVC_OK) return status;
  const uint8_t bit = static_cast<uint8_t>(1u << (hive % 8));
  if ((bitmap[hive / 8] & bit) == 0) return SVC_OK;
  bitmap[hive / 8] = static_cast<uint8_t>(bitmap[hive / 8] & ~bit);
  const bool empty = std::all_of(bitmap, bitmap + sizeof bitmap, [](uint8_t b) { return b == 0; });
  if (!empty) return WriteBitmap(request, &id, bitmap);
  return DtbClsDeleteProperty(request, &id, DTB_OPTION_UNCHECKED, DTB_PROPERTY_HIVES);
}

uint32_t DtbClsReplaceHive(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t source,
                           uint32_t target) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  const auto special = [](uint32_t hive) {
    return hive > DTB_HIVE_LAST || hive == DTB_HIVE_AUDIT || hive == DTB_HIVE_SCRIPT ||
           hive == DTB_HIVE_INSTRUCTIONS;
  };
  if (source == target || special(source) || special(target)) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  status = DtbClsReadPrimaryCheckRights(request, &id, DTB_RIGHT_MODIFY, &primary, &rights);
  if (status != SVC_OK) return status;
  char from[DTB_HIVE_NAME_BYTES];
  char to[DTB_HIVE_NAME_BYTES];
  status = DtbClsGetHiveFileName(&id, source, sizeof from, from);
  if (status == SVC_OK) status = DtbClsGetHiveFileName(&id, target, sizeof to, to);
  if (status != SVC_OK) return status;
  if (!Exists(from)) return SVC_NO_MORE;
  uint8_t bitmap[DTB_HIVE_BITMAP_BYTES] = {};
  if (ReadBitmap(request, &id, bitmap) != SVC_OK) std::memset(bitmap, 0, sizeof bitmap);
  HiveRecords().insert(id.data[3]);
  status = SvcRenameEntry(PATH_MAP_DATABASE, from, to);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dtb: Failed to move hive file %s over %s (%e)", from, to, status);
    return status;
  }
  bitmap[target / 8] = static_cast<uint8_t>(bitmap[target / 8] | 1u << (target % 8));
  bitmap[source / 8] = static_cast<uint8_t>(bitmap[source / 8] & ~(1u << (source % 8)));
  return WriteBitmap(request, &id, bitmap);
}
