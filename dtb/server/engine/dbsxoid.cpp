// Catalog object ids on the server: record and serial numbers, the record checks, name
// parts, and fixed ids replaced by the objects they name.
#include <algorithm>
#include <cstring>

#include "dbsxoid_int.h"
#include "dbsxpin_int.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"

namespace {

// Takes the record and serial numbers out of catalog object ids, puts them in, and checks ids
// against stored records. Fixed ids go through DtbClsNormalizeObjectId, which splits a number n
// off word 3 and looks it up in the requesting connection's login or in the shared well-known ids.
// The packet handler runs that same path for a remote caller, with the view pinned and the
// database lock held. Two further jobs stand apart: cutting a long name into record parts, and
// making a handle not ready by waiting until it is no longer in use.
enum : uint32_t {
  FIXED_ROOT = 0,
  FIXED_HOME = 1,
  FIXED_NETWORK = 2,
  FIXED_SECURITY = 3,
  FIXED_TEMPLATES = 4,
  FIXED_USER = 5,
  FIXED_USER_HOME = 6,
  FIXED_GUI_PROFILE = 7,
  FIXED_CONSOLE_PROFILE = 8,
  FIXED_TASKS = 12,
  FIXED_PRINTERS = 14,
  FIXED_REPORTS = 15,
  FIXED_DATABASE = 16,
  FIXED_DEVICES = 17,
  FIXED_LOADERS = 18,
  FIXED_JOB_MEDIA = 19,
  FIXED_ACTION_MEDIA_1 = 20,
  FIXED_ACTION_MEDIA_2 = 21,
};

// With the 20-byte header the view handle is at 20, the id at 28, and the request ends at 44. The
// reply's id is at 20 to 35, over the view handle and the first half of the request's id, so both
// are read out before the reply is written.
constexpr uint32_t NORMALIZE_VIEW = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t NORMALIZE_ID = NORMALIZE_VIEW + 8;
constexpr uint32_t NORMALIZE_REQUEST_BYTES = NORMALIZE_ID + 16;
constexpr uint32_t NORMALIZE_REPLY_ID = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t NORMALIZE_REPLY_BYTES = NORMALIZE_REPLY_ID + 16;

constexpr uint32_t kPinReportMs = 180 * 1000;

// Set by the catalog's setup while no request runs; read under the database lock.
DTB_WELL_KNOWN_IDS g_wellKnown;

// Null means that no shared object stands for n, as for 9 or 13, and the caller then leaves the id
// alone.
const SVC_GUID* WellKnown(uint32_t n) {
  DTB_WELL_KNOWN_IDS& ids = g_wellKnown;
  switch (n) {
    case FIXED_ROOT:
      return &ids.root;
    case FIXED_HOME:
      return &ids.home;
    case FIXED_NETWORK:
      return &ids.network;
    case FIXED_SECURITY:
      return &ids.security;
    case FIXED_TEMPLATES:
      return &ids.templates;
    case FIXED_TASKS:
      return &ids.tasks;
    case FIXED_PRINTERS:
      return &ids.printers;
    case FIXED_REPORTS:
      return &ids.reports;
    case FIXED_DATABASE:
      return &ids.database;
    case FIXED_DEVICES:
      return &ids.devices;
    case FIXED_LOADERS:
      return &ids.loaders;
    default:
      return nullptr;
  }
}

// Two closed ranges, 5 to 8 and 19 to 21. Each number in them needs a case in LoginId, or its id
// comes out as zeros.
bool FromLogin(uint32_t n) {
  return (n >= FIXED_USER && n <= FIXED_CONSOLE_PROFILE) ||
         (n >= FIXED_JOB_MEDIA && n <= FIXED_ACTION_MEDIA_2);
}

// The user's own objects, as the login keeps them.
uint32_t LoginId(const _tagDTBRQU* request, uint32_t n, SVC_GUID* id) {
  *id = SVC_GUID{};
  if (request == nullptr || request->connection == 0) return SVC_OK;
  DTB_LOGIN login{};
  const uint32_t status = PrvGetConnectionLogin(request->connection, &login);
  // A connection without a login counts as success, so the caller gets the zero id set above and
  // not a failure.
  if (status == DTB_STATUS_NO_RIGHTS) return SVC_OK;
  if (status != SVC_OK) return status;
  switch (n) {
    case FIXED_USER:
      *id = login.user;
      break;
    case FIXED_USER_HOME:
      *id = login.userContainer;
      break;
    case FIXED_GUI_PROFILE:
      *id = login.guiProfile;
      break;
    case FIXED_CONSOLE_PROFILE:
      *id = login.consoleProfile;
      break;
    case FIXED_JOB_MEDIA:
      *id = login.jobMedia;
      break;
    case FIXED_ACTION_MEDIA_1:
      *id = login.actionMedia[0];
      break;
    case FIXED_ACTION_MEDIA_2:
      *id = login.actionMedia[1];
      break;
    default:
      break;
  }
  return SVC_OK;
}

}  // namespace

DTB_WELL_KNOWN_IDS& DtbWellKnownIds() {
  return g_wellKnown;
}

// A refused id still sets the record number to DTB_NO_RECORD, so no old value is left in the
// caller's variable. The pointer may be null when just the kind of the id matters.
uint32_t DtbClsGetRecordId(const SVC_GUID* objectId, uint32_t* record) {
  if (objectId == nullptr || objectId->data[0] != DTB_ID_KIND_OBJECT) {
    if (record != nullptr) *record = DTB_NO_RECORD;
    return DTB_STATUS_BAD_OBJECT;
  }
  if (record != nullptr) *record = objectId->data[3];
  return SVC_OK;
}

uint32_t DtbClsCheckPrimaryRecord(const SVC_GUID* objectId, const DTBOBJ_PRI& record) {
  if (objectId == nullptr || objectId->data[0] != DTB_ID_KIND_OBJECT ||
      record.kind != DTB_KIND_PRIMARY)
    return DTB_STATUS_BAD_OBJECT;
  // The serial tells apart objects that share a record number: an id with record 7 and serial 3 is
  // refused when record 7 holds serial 4.
  if (objectId->data[2] != DTB_ANY_SERIAL && objectId->data[2] != record.serialNumber)
    return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t DtbClsCheckNameRecord(const DTBOBJ_NAM& record) {
  if (record.kind != DTB_KIND_NAME) return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t DtbClsCheckInstanceRecord(const DTBOBJ_INS& record) {
  if (record.kind != DTB_KIND_INSTANCE_OVERFLOW) return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t PrvSplitName(const char* name, DTBOBJ_PRI* primary, uint32_t capacity, DTBOBJ_NAM* records,
                      uint32_t* count) {
  if (name == nullptr || primary == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  const size_t bytes = std::strlen(name);
  // The rest is what the primary's 55 bytes leave over, and the division rounds up: a name of 600
  // bytes leaves 545, which need (545 + 482) / 483 = 2 name records, so the count is 3.
  const size_t rest = bytes - std::min<size_t>(bytes, DTB_PRIMARY_NAME_BYTES);
  const size_t parts = (rest + DTB_NAME_PART_BYTES - 1) / DTB_NAME_PART_BYTES;
  // Checked before the first write, so a refused name leaves the primary and the name records as
  // they were.
  if (parts > capacity || (parts != 0 && records == nullptr)) return SVC_BAD_ARGUMENT;
  const size_t first = bytes - rest;
  // The cleared field supplies the terminator, which the copy below does not bring along.
  std::memset(primary->name, 0, sizeof primary->name);
  std::memcpy(primary->name, name, first);
  for (size_t i = 0; i < parts; ++i) {
    DTBOBJ_NAM& record = records[i];
    // For the 600-byte name the two parts start at 55 and 538 and take 483 and 62 bytes.
    const size_t at = first + i * DTB_NAME_PART_BYTES;
    const size_t take = std::min<size_t>(bytes - at, DTB_NAME_PART_BYTES);
    record.kind = DTB_KIND_NAME;
    record.sequence = static_cast<uint32_t>(i + 1);
    std::memset(record.name, 0, sizeof record.name);
    std::memcpy(record.name, name + at, take);
  }
  *count = bytes == 0 ? 0 : static_cast<uint32_t>(parts + 1);
  return SVC_OK;
}

uint32_t DtbClsSetRecordId(uint32_t record, uint32_t serial, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID catalog{};
  // The status is dropped: the id is built, and success returned, whatever this call reports.
  SUP_IGNORE_STATUS(SvcGetCatalogId(&catalog));
  *objectId = SVC_GUID{{DTB_ID_KIND_OBJECT, catalog.data[1], serial, record}};
  return SVC_OK;
}

uint32_t DtbClsSetSerialNumber(uint32_t serial, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  objectId->data[2] = serial;
  return SVC_OK;
}

uint32_t DtbClsGetSerialNumber(const SVC_GUID* objectId, uint32_t* serial) {
  if (objectId == nullptr || serial == nullptr) return SVC_BAD_ARGUMENT;
  *serial = objectId->data[2];
  return SVC_OK;
}

uint32_t DtbClsNormalizeObjectId(const _tagDTBRQU* request, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_GUID& id = *objectId;
  if (id.data[0] != DTB_ID_KIND_OBJECT || id.data[1] != 0 || id.data[2] != 0 ||
      id.data[3] < DTB_FIXED_ID_BASE)
    return SVC_OK;
  // 0xFFFF0010 gives n = 16, the database object. The number is taken out first because `id`
  // refers to the caller's own id, which LoginId clears before its lookup.
  const uint32_t n = id.data[3] - DTB_FIXED_ID_BASE;
  if (FromLogin(n)) return LoginId(request, n, objectId);
  if (const SVC_GUID* known = WellKnown(n)) *objectId = *known;
  return SVC_OK;
}

uint32_t DtbClsGetFixedObjectId(const _tagDTBRQU* request, uint32_t word, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  *objectId = SVC_GUID{{DTB_ID_KIND_OBJECT, 0, 0, word}};
  return DtbClsNormalizeObjectId(request, objectId);
}

uint32_t PrvRpl_DTB_NORMALIZE_OBJECTID(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet) {
  // A short request gets a bare header: the reply must not claim bytes that never arrived.
  if (length < NORMALIZE_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SVC_PACKET_HEADER_BYTES));
    return SVC_BAD_ARGUMENT;
  }
  // Set before the checks that follow, so a refusal after this point also answers with the full 36
  // bytes.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, NORMALIZE_REPLY_BYTES));
  const SVC_HANDLE view = bytes::GetU64(packet + NORMALIZE_VIEW);
  SVC_GUID id = DtbGetObjectId(packet + NORMALIZE_ID);
  uint32_t status = SVC_OK;
  {
    // The pin comes before the lock, and the scope's end undoes them in reverse: the lock goes
    // first, then the pin.
    const PrvBoundRequest request(connection, view);
    if (request.get() == nullptr) return request.status();
    const PrvDatabaseGuard lock;
    status = lock.held() ? DtbClsNormalizeObjectId(request.get(), &id) : lock.status();
  }
  if (status == SVC_OK) DtbPutObjectId(packet + NORMALIZE_REPLY_ID, id);
  return status;
}

// The first try keeps the lock; only a handle still in use sends the caller into the wait.
// The analysis cannot follow the dispatch flag, which says whether the caller holds the lock.
uint32_t DtbClsSetHandleNotReadyWithDispatch(uint32_t type, SVC_HANDLE handle, uint32_t dispatch,
                                             void** object) SUP_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t status = SvcSetHandleNotReadyEx(type, handle, object);
  if (status != SVC_STILL_PINNED) return status;
  const auto waitUnpinned = [&] {
    const auto period = static_cast<uint32_t>(PrvProbeAt(kDtbPinReportPoint, 0, 0, kPinReportMs));
    uint64_t waitedMs = 0;
    // There is no upper limit to the wait. A timeout adds to the total, writes a trace line and
    // starts the next wait; any other status ends the loop. With a period of 180000 ms the lines
    // report 180 s, 360 s and so on.
    for (;;) {
      status = SvcSetHandleNotReadyTimeout(type, handle, period, object);
      if (status != SVC_TIMEOUT) return status;
      waitedMs += period;
      Msg(DTB_TRACE, "Dtb: Handle %lx is still in use after %lu s",
          static_cast<unsigned long long>(handle),
          static_cast<unsigned long long>(waitedMs / 1000));
    }
  };
  if (dispatch == 0) return waitUnpinned();
  // The lock is given up for the wait, since whoever still uses the handle may need it to finish;
  // waiting with it held could then never end.
  PrvDatabaseUnlocked unlocked;
  status = waitUnpinned();
  // A failed relock outranks the result of the wait, because the caller counts on holding the lock
  // again when this returns.
  const uint32_t relock = unlocked.Relock();
  return relock != SVC_OK ? relock : status;
}
