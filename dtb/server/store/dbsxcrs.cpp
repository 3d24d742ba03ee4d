// Encryption algorithm lists: the encryption driver objects' algorithm records, walked through
// a cursor with the software ones kept, one found by its id, and the data modes of the job
// option pages, with their requests.
#include <cstring>
#include <iterator>

#include "dbsxcrs_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "sup/bytes.h"
#include "sup/errtext.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// Every child, whatever the view's filter shows, as a client's walk.
constexpr uint32_t kWalkOptions = uint32_t{DTB_OPTION_CLIENT} | DTB_WALK_UNFILTERED;
// The driver object's own record, not its stored configuration.
constexpr uint32_t kRecordOptions = DTB_PUT_NO_CONFIGURATION;

// Request and reply bodies both start right after the header, so NEXT_OPERATION and NEXT_NAME
// share offset 20.
enum : uint32_t {
  NEXT_OPERATION = 20,
  NEXT_VIEW = 24,
  NEXT_CURSOR = 32,
  NEXT_REQUEST_BYTES = 40,
  NEXT_NAME = 20,
  NEXT_LEVEL = NEXT_NAME + DTB_CRS_DISPLAY_BYTES,
  NEXT_ALGORITHM = NEXT_LEVEL + 4,
  NEXT_REPLY_BYTES = NEXT_ALGORITHM + 4,
  INFO_ALGORITHM = 20,
  INFO_REQUEST_BYTES = 24,
  INFO_REPLY_BYTES = kHeader + DTB_CRS_INFO_BYTES,
  MODES_REPLY_BYTES = kHeader + DTB_CRS_MODE_CHOICE_BYTES,
  STEP_FIRST = 0,
  STEP_NEXT = 1,
};
// Pins the reply's layout: 20 bytes of header, 1,024 of name and two 4-byte numbers. A changed
// name size stops the build here and does not silently move the fields behind it.
static_assert(NEXT_REPLY_BYTES == 1052);

struct ModeRow {
  uint32_t mode;
  uint32_t message;
};
// The order of the rows is the order of the entries in the reply to request 46, so a row's place
// matters as much as its mode.
constexpr ModeRow kModes[DTB_CRS_MODES] = {
    {DTB_CRS_MODE_NONE, SvcMessageId(MSG_GROUP_SUPPORT, 0x02D7)},
    {DTB_CRS_MODE_SOFTWARE, SvcMessageId(MSG_GROUP_SUPPORT, 0x02D8)},
    {DTB_CRS_MODE_HARDWARE, SvcMessageId(MSG_GROUP_SUPPORT, 0x02D9)},
    {DTB_CRS_MODE_AUTOMATIC, SvcMessageId(MSG_GROUP_SUPPORT, 0x02DA)},
};

// One child of the crypto drivers container and its algorithm record; a child without one is
// passed over.
uint32_t Step(const _tagDTBRQU* request, SVC_HANDLE cursor, uint32_t step, DTB_CRS_INFO* info)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The step comes unchecked from the client in request 44; other values are turned away before
  // the cursor is used.
  if (step != STEP_FIRST && step != STEP_NEXT) return SVC_NOT_HANDLED;
  const SVC_GUID drivers = DtbWellKnownIds().cryptoDrivers;
  for (;;) {
    *info = DTB_CRS_INFO{};
    _tagDTBOBJECT child{};
    uint32_t status =
        step == STEP_FIRST
            ? DtbClsGetFirstChildObject(request, cursor, &drivers, kWalkOptions, &child)
            : DtbClsGetNextChildObject(request, cursor, kWalkOptions, &child);
    if (status != SVC_OK) return status;
    // From here on the loop must move forward. Left at STEP_FIRST, a first child without a record
    // would be fetched again and again.
    step = STEP_NEXT;
    uint8_t record[DTB_CRS_INFO_BYTES] = {};
    status = DtbClsGetProperty(request, &child.objectId, DTB_PROPERTY_CRS_INFO, sizeof record,
                               kRecordOptions, record);
    // Only a missing record skips the child; any other failure ends the walk and reaches the
    // caller.
    if (status == SVC_NOT_FOUND) continue;
    if (status != SVC_OK) return status;
    return DtbClsGet_DTBCRSINFO(record, sizeof record, info);
  }
}

// Steps until a record of the software kind turns up. If the first child has no record, the second
// is of another kind and the third is software, a single first call returns the third. On failure
// the record is blanked, so that one of another kind is not left in `info`.
uint32_t NextSoftware(const _tagDTBRQU* request, SVC_HANDLE cursor, uint32_t step,
                      DTB_CRS_INFO* info) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || info == nullptr) return SVC_BAD_ARGUMENT;
  if (cursor == 0 && request->view == DtbGlobals().globalDtbView) return SVC_BAD_ARGUMENT;
  uint32_t status = Step(request, cursor, step, info);
  // Whatever the caller's step was, the search goes on with STEP_NEXT, because the first child has
  // already been consumed.
  while (status == SVC_OK && info->kind != DTB_CRS_KIND_SOFTWARE)
    status = Step(request, cursor, STEP_NEXT, info);
  if (status != SVC_OK) *info = DTB_CRS_INFO{};
  return status;
}

}  // namespace

uint32_t DtbCrsGetFirstSoftwareAlgorithm(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                         DTB_CRS_INFO* info) {
  return NextSoftware(request, cursor, STEP_FIRST, info);
}

uint32_t DtbCrsGetNextSoftwareAlgorithm(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                        DTB_CRS_INFO* info) {
  return NextSoftware(request, cursor, STEP_NEXT, info);
}

// Walks with the engine's own request and a cursor allocated for this call, so a walk the caller
// has under way keeps its place. Only software records are compared: an id offered solely by
// another kind ends with the walk's final status.
uint32_t DtbCrsGetCrsInfo(uint32_t algorithmId, DTB_CRS_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_HANDLE cursor = 0;
  uint32_t status = DtbClsAllocateCursor(engine->connection, &cursor);
  if (status != SVC_OK) return status;
  status = DtbCrsGetFirstSoftwareAlgorithm(engine, cursor, info);
  while (status == SVC_OK && info->algorithmId != algorithmId)
    status = DtbCrsGetNextSoftwareAlgorithm(engine, cursor, info);
  // Reached by a match, the end of the walk and a failure alike, so the cursor does not outlive
  // the call. The walk's status is the one reported.
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
  if (status != SVC_OK) *info = DTB_CRS_INFO{};
  return status;
}

// ---- Request 44, GET_NEXT_CRS ----

uint32_t PrvRpl_DTB_GET_NEXT_CRS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  // A packet too short for its fields is answered with the bare header, and none of the fields is
  // read.
  if (length < NEXT_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  // The fields are taken out before the connection buffer is resized; afterwards only `reply` is
  // used, as the buffer may have moved.
  const uint32_t step = bytes::GetU32(packet + NEXT_OPERATION);
  const SVC_HANDLE view = bytes::GetU64(packet + NEXT_VIEW);
  const SVC_HANDLE cursor = bytes::GetU64(packet + NEXT_CURSOR);
  DTB_CRS_INFO info{};
  const uint32_t status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return NextSoftware(request, cursor, step, &info);
      });
  uint8_t* reply = nullptr;
  // Without a buffer there is no reply to fill, so this failure replaces the walk's status.
  const uint32_t grown = SvcResizeConnectionBuffer(connection, NEXT_REPLY_BYTES, &reply);
  if (grown != SVC_OK) return grown;
  // Clears what the buffer held before, so a failed step sends zeros for the name, level and id.
  // The header in front is left alone.
  std::memset(reply + kHeader, 0, NEXT_REPLY_BYTES - kHeader);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(EntCrsGetDisplayName(&info, DTB_CRS_DISPLAY_BYTES,
                                           reinterpret_cast<char*>(reply + NEXT_NAME)));
    bytes::PutU32(reply + NEXT_LEVEL, info.level);
    bytes::PutU32(reply + NEXT_ALGORITHM, info.algorithmId);
  }
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, NEXT_REPLY_BYTES));
  return status;
}

// ---- Request 45, GET_CRS_INFO ----

uint32_t PrvRpl_DTB_GET_CRS_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  if (length < INFO_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t algorithmId = bytes::GetU32(packet + INFO_ALGORITHM);
  DTB_CRS_INFO info{};
  uint32_t status = SVC_OK;
  {
    // This request names no view, so it takes the lock itself and does not go through
    // PrvServeRequest. The block ends before the reply is built, which keeps the lock to the
    // lookup alone.
    const PrvDatabaseGuard lock;
    status = lock.held() ? DtbCrsGetCrsInfo(algorithmId, &info) : lock.status();
  }
  uint8_t* reply = nullptr;
  const uint32_t grown = SvcResizeConnectionBuffer(connection, INFO_REPLY_BYTES, &reply);
  if (grown != SVC_OK) return grown;
  // `info` is still blank after a failed lookup or a lock not held, so the reply then carries an
  // empty record beside the status.
  SUP_IGNORE_STATUS(DtbClsPut_DTBCRSINFO(&info, DTB_CRS_INFO_BYTES, reply + kHeader));
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, INFO_REPLY_BYTES));
  return status;
}

// ---- Request 46, GET_CRS_DM_BOX_INFO ----

uint32_t PrvRpl_DTB_GET_CRS_DM_BOX_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t*) {
  // The answer comes from the table and the message texts alone, so neither the lock nor a field
  // of the request is needed.
  DTB_CRS_MODE_CHOICE choice{};
  for (uint32_t i = 0; i < DTB_CRS_MODES; ++i) {
    DTB_CRS_MODE_ENTRY& entry = choice.entries[i];
    entry.available = 1;
    entry.dataMode = kModes[i].mode;
    Utf8ncpy(entry.name, SvcGetMessagePtr(kModes[i].message), sizeof entry.name);
  }
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, MODES_REPLY_BYTES, &reply);
  if (status != SVC_OK) return status;
  status = DtbClsPut_DTBCRSMODES(&choice, DTB_CRS_MODE_CHOICE_BYTES, reply + kHeader);
  // Works on the entries already placed in the reply, so it has to follow the copy.
  SUP_IGNORE_STATUS(SvcByteOrder_UI_COMBO_BOX_ENTRIES(DTB_CRS_MODES, reply + kHeader));
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, MODES_REPLY_BYTES));
  return status;
}
