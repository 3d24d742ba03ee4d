// The redirection list: what a user did to the virtual objects of a restore or verify job's
// view, kept in a record file so that the job can do it again and get the same objects; and a
// printer's settings for one operating-system class.
#include <cstring>

#include "dbsxmove_int.h"
#include "dbsxoid_int.h"
#include "dbsxredir_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr char kPrinterTag[] = "Dtb: Printer Settings";

// Each offset is the one before it plus that field's width, so 12 + 16 gives 28, 28 + 16 gives 44,
// and the name ends at 44 + 256 = 300. Changing one makes files already written read back wrongly.
constexpr uint32_t ENTRY_OPERATION = 0;
constexpr uint32_t ENTRY_COUNTER = 4;
constexpr uint32_t ENTRY_CLASS = 8;
constexpr uint32_t ENTRY_OBJECT = 12;
constexpr uint32_t ENTRY_SECOND = 28;
constexpr uint32_t ENTRY_NAME = 44;
static_assert(ENTRY_NAME + uint32_t{DTB_REDIRECT_NAME_BYTES} == DTB_REDIRECT_RECORD_BYTES);
// The records of the classes must fill the large property exactly, since DtbClsGetPrinterInfo
// finds a class by its position in that one block.
static_assert(uint32_t{DTB_PRINTER_CLASSES} * DTB_PRINTER_RECORD_BYTES ==
              uint32_t{DTB_PROPERTY_LARGE_PARTS} * DTB_PROPERTY_LARGE_PART_BYTES);

struct Entry {
  uint32_t operation;
  uint32_t counter;
  uint32_t classId;
  SVC_GUID objectId;
  SVC_GUID secondId;
  char name[DTB_REDIRECT_NAME_BYTES];
};

// The name is copied at its full width, including what follows its terminator, so entry.name has
// to be zeroed beyond the text. The target must have room for a whole record.
void PutEntry(const Entry& entry, uint8_t* at) {
  std::memset(at, 0, DTB_REDIRECT_RECORD_BYTES);
  bytes::PutU32(at + ENTRY_OPERATION, entry.operation);
  bytes::PutU32(at + ENTRY_COUNTER, entry.counter);
  bytes::PutU32(at + ENTRY_CLASS, entry.classId);
  DtbPutObjectId(at + ENTRY_OBJECT, entry.objectId);
  DtbPutObjectId(at + ENTRY_SECOND, entry.secondId);
  std::memcpy(at + ENTRY_NAME, entry.name, DTB_REDIRECT_NAME_BYTES);
}

// 22 for a name not terminated in its field.
uint32_t GetEntry(const uint8_t* at, Entry* entry) {
  // Checked before any field is copied, so a damaged record leaves the entry untouched and Replay
  // can hand the name on as a plain C string.
  if (std::memchr(at + ENTRY_NAME, 0, DTB_REDIRECT_NAME_BYTES) == nullptr) return SVC_DAMAGED;
  entry->operation = bytes::GetU32(at + ENTRY_OPERATION);
  entry->counter = bytes::GetU32(at + ENTRY_COUNTER);
  entry->classId = bytes::GetU32(at + ENTRY_CLASS);
  entry->objectId = DtbGetObjectId(at + ENTRY_OBJECT);
  entry->secondId = DtbGetObjectId(at + ENTRY_SECOND);
  std::memcpy(entry->name, at + ENTRY_NAME, DTB_REDIRECT_NAME_BYTES);
  return SVC_OK;
}

// Push, pop, save and load all ask this first and return SVC_OK when it is false, so callers need
// not know whether the view records.
bool Recording(const _tagDTBRQU* request) {
  return request != nullptr && request->pointer != nullptr && PrvIsVirtualView(request) &&
         request->pointer->redirectionFile != 0;
}

// A move is recorded with the new parent first and the object second. A unique rename that
// made room for it was recorded before it as a rename of its own, so no option is needed here.
uint32_t ReplayMove(const _tagDTBRQU* request, const Entry& entry) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsMoveObject(request, &entry.objectId, &entry.secondId, 0);
}

uint32_t Replay(const _tagDTBRQU* request, const Entry& entry) SUP_REQUIRES(PrvDatabaseLock()) {
  switch (entry.operation) {
    case DTB_REDIRECT_ADD: {
      SVC_GUID added{};
      return DtbClsAddSimpleObject(request, &entry.objectId, 0, entry.classId, 0, entry.name,
                                   &added);
    }
    case DTB_REDIRECT_RENAME:
      return DtbClsRenameObject(request, &entry.objectId, 0, 0, entry.name);
    case DTB_REDIRECT_MOVE:
      return ReplayMove(request, entry);
    // An unknown operation ends the replay instead of being skipped, because later entries may
    // name objects that an earlier one had to produce.
    default:
      return SVC_DAMAGED;
  }
}

uint32_t ReplayEntries(const _tagDTBRQU* request, SVC_HANDLE file, uint32_t count)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[DTB_REDIRECT_RECORD_BYTES];
  // Entries start at 1 because record 0 is the header: a count of 3 reads records 1, 2 and 3, and
  // a count of 0 reads nothing.
  for (uint32_t i = 1; i <= count; ++i) {
    uint32_t status = SvcReadRecord(file, i, bytes);
    if (status != SVC_OK) return status;
    Entry entry{};
    status = GetEntry(bytes, &entry);
    if (status != SVC_OK) return status;
    request->pointer->virtualRecordCounter = entry.counter;
    status = Replay(request, entry);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

uint32_t DtbClsPushRedirectionEntry(const _tagDTBRQU* request, uint32_t operation,
                                    const SVC_GUID* objectId, const SVC_GUID* secondId,
                                    uint32_t classId, const char* name) {
  if (!Recording(request)) return SVC_OK;
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  DTBVIEW& view = *request->pointer;
  // A missing second id is stored as zeros, and the name starts out as zeros, which supply the
  // terminator after the copy below.
  Entry entry{operation,
              view.virtualRecordCounter,
              classId,
              *objectId,
              secondId != nullptr ? *secondId : SVC_GUID{},
              {}};
  if (name != nullptr) {
    // A cut name would replay as another object's name.
    const size_t bytes = std::strlen(name);
    // The longest name that fits has 255 bytes, leaving one zero behind it; 256 bytes would fill
    // the field and GetEntry would refuse the record.
    if (bytes >= DTB_REDIRECT_NAME_BYTES) return SVC_BAD_ARGUMENT;
    std::memcpy(entry.name, name, bytes);
  }
  uint8_t record[DTB_REDIRECT_RECORD_BYTES];
  PutEntry(entry, record);
  // With 4 entries the new one goes to record 5. The count rises only after the write succeeds, so
  // after a failed write, or after a pop, the next push reuses the same record.
  const uint32_t status = SvcWriteRecord(view.redirectionFile, view.redirectionCount + 1, record);
  if (status == SVC_OK) ++view.redirectionCount;
  return status;
}

uint32_t DtbClsPopRedirectionEntry(const _tagDTBRQU* request) {
  if (!Recording(request)) return SVC_OK;
  // The test keeps an unsigned count of 0 from wrapping round to 4294967295.
  if (request->pointer->redirectionCount > 0) --request->pointer->redirectionCount;
  return SVC_OK;
}

// Push and pop change only the count in the view, and loading goes by the count in the header, so
// entries pushed since the last save are not replayed.
uint32_t DtbClsSaveRedirectionList(const _tagDTBRQU* request) {
  if (!Recording(request)) return SVC_OK;
  uint8_t header[DTB_REDIRECT_RECORD_BYTES] = {};
  bytes::PutU32(header, request->pointer->redirectionCount);
  return SvcWriteRecord(request->pointer->redirectionFile, 0, header);
}

uint32_t DtbClsLoadRedirectionList(const _tagDTBRQU* request) {
  if (!Recording(request)) return SVC_OK;
  DTBVIEW& view = *request->pointer;
  const SVC_HANDLE file = view.redirectionFile;
  uint8_t header[DTB_REDIRECT_RECORD_BYTES];
  if (SvcReadRecord(file, 0, header) != SVC_OK) return SVC_OK;
  const uint32_t count = bytes::GetU32(header);
  // Detached while it replays, so that the replayed changes are not recorded again.
  view.redirectionFile = 0;
  // The handle is passed separately because the view's own is 0 by now.
  const uint32_t status = ReplayEntries(request, file, count);
  view.redirectionFile = file;
  view.redirectionCount = count;
  return status;
}

uint32_t DtbClsGetPrinterInfo(const _tagDTBRQU* request, const SVC_GUID* printerId, int32_t osType,
                              uint8_t* record) {
  if (request == nullptr || printerId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t osClass = SvcGetOSClassEx(osType);
  // The class is used as an index into the settings, so it is checked here, before there is any
  // memory to release.
  if (osClass >= DTB_PRINTER_CLASSES) return SVC_BAD_ARGUMENT;
  void* settings = nullptr;
  uint32_t status = DtbClsGetPropertyWithAlloc(request, printerId, DTB_PROPERTY_LARGE,
                                               DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES, 0,
                                               kPrinterTag, &settings);
  if (status != SVC_OK) return status;
  const uint8_t* chosen = static_cast<uint8_t*>(settings) + osClass * DTB_PRINTER_RECORD_BYTES;
  // A zero first number marks a class without settings; the caller's record then stays as it was.
  // Both branches go on to the release, which must follow the copy because `chosen` points into
  // that block.
  if (bytes::GetU32(chosen) == 0) {
    status = SVC_NO_PRINTER;
  } else {
    std::memcpy(record, chosen, DTB_PRINTER_RECORD_BYTES);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(settings));
  return status;
}
