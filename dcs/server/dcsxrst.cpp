// The restore and verify task: the catalog hands out one backup object at a time with its
// position; the task seeks there, reads the object's records and writes them to the host's
// data stream (restore), compares them with what the host reads from the live object (verify)
// or only reads them (media-only verify). Objects of up to 128 interleaved physical streams are
// open at once, one slot each. Every step is reported to the catalog's task by a signal.
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "../ltf/ltfstream.h"
#include "dcs/driver.h"
#include "dcs/mediaenum.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxalloc_int.h"
#include "dcsxltf_int.h"
#include "dcsxrec_int.h"
#include "dcsxsig_int.h"
#include "dcsxtask_int.h"
#include "dtb/context.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/status.h"
#include "dtb/view.h"
#include "ods/stream.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/secret.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/ticket.h"
#include "sup/trace.h"

namespace {

constexpr char kThreadName[] = "Dcs: Rst/Ver Task";
constexpr char kHostPurpose[] = "Dtb: Rst/Ver Control";
constexpr uint32_t kRecordBytes = 0x100074;
constexpr uint32_t kPauseMs = 1000;
constexpr uint64_t kFirstIntervalKb = 2048;
constexpr uint64_t kMostIntervalKb = 307200;
constexpr uint32_t kRestoreClass = 0x341;
constexpr uint32_t kOptionProperty = 0x10208;
constexpr uint32_t kOptionBytes = 31;
constexpr uint32_t kFlagPaused = 1;
constexpr uint32_t kFlagStop = 2;
constexpr uint32_t kItemNoHost = 0x10;
constexpr uint32_t kModeRestore = 3;
constexpr uint32_t kModeVerify = 2;
constexpr uint32_t kCommit = 1024;
constexpr uint32_t kNoMoreData = 3085;
constexpr uint32_t kConnectionLost = 51;
constexpr uint32_t kNoMoreItems = 2;
constexpr uint32_t kKindShift = 56;

uint32_t RealConnectView(SVC_HANDLE context, SVC_HANDLE runView, SVC_HANDLE* view) {
  return EntConnectView(context, runView, 0, nullptr, view);
}

uint32_t RealOption(SVC_HANDLE view, const SVC_GUID* job, uint32_t* value) {
  uint8_t bytes[kOptionBytes]{};
  uint32_t status = EntGetProperty(view, job, kOptionProperty, sizeof bytes, 0, bytes);
  *value = status == SVC_OK ? bytes::GetU32(bytes) : 0;
  return status;
}

uint32_t RealPath(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, _tagDTBPATH* path) {
  return EntGetPath(view, object, 0, size, path);
}

void RealReleaseCatalog(SVC_HANDLE context, SVC_HANDLE view) {
  if (view != 0) SUP_IGNORE_STATUS(EntDisconnectView(view));
  if (context != 0) SUP_IGNORE_STATUS(EntReleaseContext(context));
}

// A host is reached through a connection of its own that the ticket's dummy task has
// authenticated before any object is allocated on it.
uint32_t RealConnectHost(SVC_HANDLE view, const SVC_GUID* host, const _tagDTBTKT* ticket,
                         SVC_HANDLE* connection, SVC_HANDLE* dummyTask) {
  uint32_t status = EntAllocateObjectConnection(view, host, kHostPurpose, connection);
  if (status != SVC_OK) return status;
  status = EntOdsAllocateDummyTask(*connection, view, ticket, dummyTask);
  if (status == SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(EntReleaseObjectConnection(*connection));
  *connection = 0;
  return status;
}

void RealDisconnectHost(SVC_HANDLE connection, SVC_HANDLE dummyTask) {
  if (dummyTask != 0) SUP_IGNORE_STATUS(EntOdsReleaseDummyTask(connection, dummyTask));
  SUP_IGNORE_STATUS(EntReleaseObjectConnection(connection));
}

uint32_t RealSignal(SVC_HANDLE view, uint8_t* record) {
  return PrvSigSendTaskRecord(view, 0, record);
}

uint32_t RealMediaId(_tagDCSDEV* device, SVC_GUID* media) {
  DcsDeviceLock hold(&device->common);
  *media = device->lastMediaId;
  return SVC_OK;
}

const DCS_RSTVER_CALLS kRealCalls = {EntAllocateContext,
                                     EntAuthenticate,
                                     RealConnectView,
                                     RealOption,
                                     RealPath,
                                     RealReleaseCatalog,
                                     RealSignal,
                                     RealConnectHost,
                                     RealDisconnectHost,
                                     EntOdsAllocateObject,
                                     EntOdsOpenObject,
                                     EntOdsWriteBuffer,
                                     EntOdsGetReadBuffer,
                                     EntOdsPutReadBuffer,
                                     EntOdsCloseObject,
                                     EntOdsReleaseObject,
                                     DcsClsGetPosition,
                                     DcsClsSetPosition,
                                     DcsClsLtfReadAcrossMedia,
                                     RealMediaId};
std::atomic<const DCS_RSTVER_CALLS*> g_calls{&kRealCalls};

const DCS_RSTVER_CALLS& Calls() {
  return *g_calls.load();
}

struct Slot {
  SVC_GUID stream;
  DCS_SIG_ITEM item;
  uint32_t index;
  uint32_t streamAllocated;
  uint32_t skip;
  uint32_t open;
  SVC_HANDLE connection;
  SVC_HANDLE dummyTask;
  SVC_HANDLE object;
  uint64_t bytesDone;
};

struct RstVer {
  DCS_RSTVER_REQUEST request;
  _tagDCSDEV* device;
  DCS_TASK* task;
  uint32_t restore;
  uint32_t mediaOnly;
  uint32_t traceClass;
  SVC_HANDLE context;
  SVC_HANDLE view;
  uint32_t taskFlags;
  uint32_t dataRate;
  uint32_t rateBefore;
  uint64_t intervalKb;
  uint64_t readKb;
  uint32_t highest;
  uint32_t cursor;
  uint32_t openCount;
  uint32_t itemPending;
  uint32_t endState;
  uint32_t positionKind;
  DCS_SIG_ITEM item;
  SVC_GUID media;
  _tagSYSIO* record;
  uint64_t recordPosition;
  uint64_t damagedRecords;
  Slot slots[DCS_ENUM_SLOTS];
  _tagDTBPATH path[DCS_ATTR_PATH_BYTES / sizeof(_tagDTBPATH) + 1];
  uint32_t pathAhead;  // `path` is the pending item's, read before its object begins
};

const uint8_t* PacketOf(const _tagSYSIO* record) {
  return reinterpret_cast<const uint8_t*>(record + 1);
}

uint32_t Field(const _tagSYSIO* record, uint32_t at) {
  return bytes::GetU32(PacketOf(record) + at);
}

uint64_t Value(const DCS_POSITION& position) {
  return uint64_t{position.first} | uint64_t{position.second} << 32;
}

DCS_POSITION PositionOf(uint64_t value) {
  return DCS_POSITION{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The fields every signal carries, with the slot's object (or the item when null).
DCS_SIG_RESTORE Fields(const RstVer& rv, const Slot* slot, uint32_t status) {
  DCS_SIG_RESTORE fields{};
  fields.task = rv.request.task;
  fields.firstId = rv.request.job;
  fields.device = rv.request.drive;
  fields.thirdId = rv.request.media;
  const DCS_SIG_ITEM& item = slot != nullptr ? slot->item : rv.item;
  fields.host = item.host;
  fields.object = item.object;
  fields.itemValue = item.value64;
  if (slot != nullptr) {
    fields.stream = slot->stream;
    fields.slot = slot->index;
    fields.bytesDone = slot->bytesDone;
  }
  fields.dataRate = rv.dataRate;
  fields.status = status;
  return fields;
}

uint32_t Signal(RstVer& rv, uint32_t code, const Slot* slot, uint32_t status, uint8_t* answer) {
  uint8_t record[DCS_SIG_RECORD_BYTES];
  PrvSigPutRestore(code, Fields(rv, slot, status), record);
  PrvSigTraceTaskRecord(rv.traceClass, record);
  const auto start = std::chrono::steady_clock::now();
  const uint32_t sent = Calls().signal(rv.view, record);
  // How long the catalog took to answer: what the task stood still for.
  Msg(rv.traceClass, "Dcs: Answer to signal %x in %lu us, status %u", code,
      static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()),
      sent);
  if (sent != SVC_OK) return sent;
  rv.taskFlags = PrvSigGetTaskFlags(record);
  if (answer != nullptr) std::memcpy(answer, record, DCS_SIG_RECORD_BYTES);
  return SVC_OK;
}

// A verify's item may ask that its host not be contacted.
bool SkipsHost(const RstVer& rv, const DCS_SIG_ITEM& item) {
  return rv.restore == 0 && (item.flags & kItemNoHost) != 0;
}

bool HostWanted(const RstVer& rv, const Slot& slot) {
  return rv.mediaOnly == 0 && slot.skip == 0;
}

void DisconnectHost(Slot& slot) {
  if (slot.object != 0) SUP_IGNORE_STATUS(Calls().releaseObject(slot.connection, slot.object));
  slot.object = 0;
  if (slot.connection != 0) Calls().disconnectHost(slot.connection, slot.dummyTask);
  slot.connection = 0;
  slot.dummyTask = 0;
}

// The slot is open no more; the host's object commits only for status 0.
void CloseObject(RstVer& rv, Slot& slot, uint32_t status, uint32_t* result) {
  *result = SVC_OK;
  if (slot.open == 0) return;
  slot.open = 0;
  --rv.openCount;
  if (rv.highest == slot.index) {
    rv.highest = 0;
    for (uint32_t i = slot.index; i-- > 0;) {
      if (rv.slots[i].open == 0) continue;
      rv.highest = i;
      break;
    }
  }
  if (HostWanted(rv, slot) && slot.object != 0) {
    *result = Calls().closeObject(slot.connection, slot.object, status == SVC_OK ? kCommit : 0);
  }
}

// Closes abandoning and signals the failure; a signal error is the task's end.
uint32_t FailObject(RstVer& rv, Slot& slot, uint32_t status) {
  uint32_t closed = SVC_OK;
  CloseObject(rv, slot, status, &closed);
  return Signal(rv, DCS_SIG_RV_OBJECT_FAILED, &slot, status, nullptr);
}

uint32_t ReleaseStream(RstVer& rv, Slot& slot) {
  if (slot.streamAllocated == 0) return SVC_OK;
  slot.streamAllocated = 0;
  const uint32_t status = Signal(rv, DCS_SIG_RV_RELEASE_STREAM, &slot, SVC_OK, nullptr);
  slot.stream = SVC_GUID{};
  return status;
}

// The catalog path of the slot's object as it begins: the one read ahead for it, else read now.
uint32_t ItemPath(RstVer& rv, const Slot& slot) {
  if (std::exchange(rv.pathAhead, 0) != 0 && SameId(rv.item.object, slot.item.object))
    return SVC_OK;
  return Calls().getPath(rv.view, &slot.item.object, sizeof rv.path, rv.path);
}

// While a host finishes an object, the pending item's path is read, so that its open does not
// wait for the catalog behind the host. A failed read is not kept: the open reads again and
// fails as it would have.
void ReadPathAhead(RstVer& rv) {
  if (rv.itemPending == 0 || rv.pathAhead != 0 || rv.mediaOnly != 0) return;
  if (SkipsHost(rv, rv.item)) return;
  rv.pathAhead =
      Calls().getPath(rv.view, &rv.item.object, sizeof rv.path, rv.path) == SVC_OK ? 1 : 0;
}

uint32_t OpenOnHost(RstVer& rv, Slot& slot, uint32_t compType) {
  if (!HostWanted(rv, slot)) return SVC_OK;
  uint32_t status = SVC_OK;
  if (slot.connection == 0) {
    status = Calls().connectHost(rv.view, &slot.item.host, &rv.request.ticket, &slot.connection,
                                 &slot.dummyTask);
  }
  // Objects go only on the item's own host task, never the dummy task or task 0.
  if (status == SVC_OK && slot.item.hostTask == 0) status = DTB_STATUS_NO_RIGHTS;
  if (status == SVC_OK && slot.object == 0) {
    status = Calls().allocateObject(slot.connection, slot.item.hostTask, &slot.object);
  }
  if (status == SVC_OK) status = ItemPath(rv, slot);
  if (status == SVC_OK) {
    status = Calls().openObject(slot.connection, slot.object,
                                rv.restore != 0 ? kModeRestore : kModeVerify, 0,
                                rv.restore != 0 ? 0 : compType, slot.item.value, rv.path);
  }
  if (status != SVC_OK && (status == kConnectionLost || slot.object == 0)) DisconnectHost(slot);
  return status;
}

uint32_t BeginObject(RstVer& rv, uint32_t index) {
  Slot& slot = rv.slots[index];
  uint32_t status = SVC_OK;
  if (slot.open != 0) {
    status = FailObject(rv, slot, DCS_STATUS_OBJECT_REOPENED);
    if (status != SVC_OK) return status;
  }
  if (!SameId(slot.item.host, rv.item.host) || slot.item.hostTask != rv.item.hostTask) {
    DisconnectHost(slot);
    status = ReleaseStream(rv, slot);
    if (status != SVC_OK) return status;
  }
  slot.item = rv.item;
  slot.skip = SkipsHost(rv, rv.item) ? 1 : 0;
  uint8_t answer[DCS_SIG_RECORD_BYTES];
  uint32_t step = SVC_OK;
  if (slot.streamAllocated == 0) {
    step = Signal(rv, DCS_SIG_RV_ALLOCATE_STREAM, &slot, SVC_OK, answer);
    if (step == SVC_OK) {
      slot.stream = PrvSigGetStream(answer);
      slot.streamAllocated = 1;
    }
  }
  if (step == SVC_OK) step = Signal(rv, DCS_SIG_RV_SET_OBJECT, &slot, SVC_OK, nullptr);
  if (step == SVC_OK) step = OpenOnHost(rv, slot, Field(rv.record, DCS_REC_AT_COMP_TYPE));
  if (step != SVC_OK) return Signal(rv, DCS_SIG_RV_OBJECT_FAILED, &slot, step, nullptr);
  slot.open = 1;
  slot.bytesDone = 0;
  ++rv.openCount;
  if (index > rv.highest) rv.highest = index;
  return SVC_OK;
}

// Equal when both streams match and, for object data, the sizes and bytes do.
bool SameRecord(const _tagSYSIO* medium, const _tagSYSIO* host) {
  const uint32_t logStrId = Field(medium, DCS_REC_AT_LOG_STR_ID);
  if (logStrId != Field(host, DCS_REC_AT_LOG_STR_ID)) return false;
  if (logStrId == 0) return true;
  const uint32_t size = Field(medium, DCS_REC_AT_CMP_SIZE);
  if (size != Field(host, DCS_REC_AT_CMP_SIZE)) return false;
  if (size > medium->capacity - DCS_LTF_DATA_AT || size > host->capacity - DCS_LTF_DATA_AT)
    return false;
  return std::memcmp(PacketOf(medium) + DCS_LTF_DATA_AT, PacketOf(host) + DCS_LTF_DATA_AT, size) ==
         0;
}

uint32_t PutData(RstVer& rv, Slot& slot) {
  uint32_t status = SVC_OK;
  if (HostWanted(rv, slot)) {
    if (rv.restore != 0) {
      status = Calls().writeBuffer(slot.connection, slot.object, &rv.record);
    } else {
      _tagSYSIO* host = nullptr;
      status = Calls().getReadBuffer(slot.connection, slot.object, &host);
      if (status == SVC_OK) {
        if (!SameRecord(rv.record, host)) status = DCS_STATUS_VERIFY_MISMATCH;
        SUP_IGNORE_STATUS(Calls().putReadBuffer(slot.connection, slot.object, host));
      } else if (status == kNoMoreData) {
        status = DCS_STATUS_VERIFY_MISMATCH;  // the live object is shorter than the backup
      }
    }
  }
  if (status == SVC_OK) {
    slot.bytesDone += Field(rv.record, DCS_REC_AT_UNC_SIZE);
    return SVC_OK;
  }
  if (status == kConnectionLost) {
    const uint32_t failed = FailObject(rv, slot, status);
    DisconnectHost(slot);
    return failed;
  }
  return FailObject(rv, slot, status);
}

// The object's backup status travels in the end record; only 0 commits.
uint32_t EndObject(RstVer& rv, Slot& slot) {
  uint32_t status = Field(rv.record, DCS_REC_AT_LOG_STR_ID);
  if (status == SVC_OK && HostWanted(rv, slot) && rv.restore == 0) {
    _tagSYSIO* host = nullptr;
    status = Calls().getReadBuffer(slot.connection, slot.object, &host);
    if (status == SVC_OK) {
      SUP_IGNORE_STATUS(Calls().putReadBuffer(slot.connection, slot.object, host));
      status = DCS_STATUS_VERIFY_MISMATCH;
    } else if (status == kNoMoreData) {
      status = SVC_OK;
    }
  }
  if (HostWanted(rv, slot) && slot.object != 0) ReadPathAhead(rv);
  uint32_t closed = SVC_OK;
  CloseObject(rv, slot, status, &closed);
  if (status == SVC_OK) status = closed;
  if (status == kConnectionLost) DisconnectHost(slot);
  const uint32_t code = status == SVC_OK ? DCS_SIG_RV_OBJECT_COMPLETE : DCS_SIG_RV_OBJECT_FAILED;
  return Signal(rv, code, &slot, status, nullptr);
}

// A record of a stream beyond the 128 slots reaches no slot and no host: it is traced and
// counted, and every object open now is failed, since its data can no longer be trusted.
uint32_t DamagedRecord(RstVer& rv, uint32_t phyStrId) {
  ++rv.damagedRecords;
  Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Restore: Record of stream %u at 0x%8.8x:%8.8x passed over",
      phyStrId, static_cast<uint32_t>(rv.recordPosition),
      static_cast<uint32_t>(rv.recordPosition >> 32));
  for (Slot& slot : rv.slots) {
    if (slot.open == 0) continue;
    const uint32_t status = FailObject(rv, slot, DCS_STATUS_DAMAGED_MEDIA);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t Process(RstVer& rv) {
  const uint32_t tag = Field(rv.record, DCS_REC_AT_TAG);
  const uint32_t phyStrId = Field(rv.record, DCS_REC_AT_PHY_STR_ID);
  const bool streamRecord = tag == LtfTag("OBGN") || tag == LtfTag("OEND") ||
                            tag == LtfTag("DATU") || tag == LtfTag("DATC");
  if (!streamRecord) return SVC_OK;
  if (phyStrId >= DCS_ENUM_SLOTS) {
    const uint32_t status = DamagedRecord(rv, phyStrId);
    if (status == SVC_OK && tag == LtfTag("OBGN") && rv.itemPending != 0 &&
        rv.recordPosition == rv.item.position) {
      rv.itemPending = 0;
      return Signal(rv, DCS_SIG_RV_OBJECT_FAILED, nullptr, DCS_STATUS_DAMAGED_MEDIA, nullptr);
    }
    return status;
  }
  Slot& slot = rv.slots[phyStrId];
  if (tag == LtfTag("OBGN")) {
    if (rv.itemPending == 0 || rv.recordPosition != rv.item.position) return SVC_OK;
    rv.itemPending = 0;
    return BeginObject(rv, phyStrId);
  }
  if (slot.open == 0) return SVC_OK;
  return tag == LtfTag("OEND") ? EndObject(rv, slot) : PutData(rv, slot);
}

uint32_t ReadRecord(RstVer& rv) {
  DCS_POSITION position{};
  uint32_t status = Calls().getPosition(rv.device, rv.positionKind, &position);
  if (status == SVC_OK) status = Calls().read(rv.device, &rv.record);
  if (status != SVC_OK) {
    Msg(rv.traceClass, "Dcs: Restore: Failed to read at position 0x%8.8x:%8.8x (%u)",
        position.first, position.second, status);
    return status;
  }
  rv.recordPosition = Value(position);
  rv.dataRate = Field(rv.record, DCS_REC_AT_DATA_RATE);
  rv.readKb += Field(rv.record, DCS_REC_AT_CMP_SIZE) / 1024;
  return SVC_OK;
}

// The open slot the next flag check reports: round robin from the cursor.
const Slot* NextReported(RstVer& rv) {
  if (rv.openCount == 0) return nullptr;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (; rv.cursor <= rv.highest; ++rv.cursor) {
      if (rv.slots[rv.cursor].open == 0) continue;
      return &rv.slots[rv.cursor++];
    }
    rv.cursor = 0;
  }
  return nullptr;
}

uint32_t CheckFlags(RstVer& rv) {
  if ((rv.taskFlags & kFlagStop) != 0) return SVC_STOP_REQUESTED;
  uint32_t status = PrvDcsTaskCancelled(rv.task);
  if (status != SVC_OK) return status;
  if (rv.readKb >= rv.intervalKb) {
    status = Signal(rv, DCS_SIG_RV_GET_FLAGS, NextReported(rv), SVC_OK, nullptr);
    if (status != SVC_OK) return status;
    rv.readKb = 0;
    // Ten seconds' worth at the mean rate; never below the first interval, so a drive that
    // reports no rate does not make the task signal at every record.
    const uint64_t next = (uint64_t{rv.dataRate} + rv.rateBefore) / 2 * 10;
    rv.intervalKb = next > kMostIntervalKb    ? kMostIntervalKb
                    : next < kFirstIntervalKb ? kFirstIntervalKb
                                              : next;
    rv.rateBefore = rv.dataRate;
  }
  while ((rv.taskFlags & kFlagPaused) != 0) {
    if ((rv.taskFlags & kFlagStop) != 0) return SVC_STOP_REQUESTED;
    status = PrvDcsTaskPause(rv.task, kPauseMs);
    if (status == SVC_OK) status = Signal(rv, DCS_SIG_RV_GET_FLAGS, nullptr, SVC_OK, nullptr);
    if (status != SVC_OK) return status;
  }
  return (rv.taskFlags & kFlagStop) != 0 ? SVC_STOP_REQUESTED : SVC_OK;
}

uint32_t NextItem(RstVer& rv) {
  SVC_GUID media{};
  if (Calls().mediaId(rv.device, &media) == SVC_OK && !SameId(media, rv.media)) {
    rv.media = media;
    rv.endState = SVC_OK;
  }
  if (rv.endState != SVC_OK) return SVC_OK;
  uint8_t answer[DCS_SIG_RECORD_BYTES];
  const uint32_t status = Signal(rv, DCS_SIG_RV_NEXT_ITEM, nullptr, SVC_OK, answer);
  DCS_SIG_ITEM item{};
  if (status == SVC_OK) PrvSigGetItem(answer, &item);
  if (status != SVC_OK || SameId(item.object, SVC_GUID{})) {
    rv.endState = status != SVC_OK ? status : kNoMoreItems;
    Msg(rv.traceClass, "Rst: End of objects (%u)", rv.endState);
    return SVC_OK;
  }
  rv.item = item;
  rv.itemPending = 1;
  rv.pathAhead = 0;
  rv.positionKind = static_cast<uint32_t>(item.position >> kKindShift);
  Msg(rv.traceClass, "Rst: Next object at 0x%8.8x:%8.8x", static_cast<uint32_t>(item.position),
      static_cast<uint32_t>(item.position >> 32));
  return SVC_OK;
}

// The medium holds nothing more there: an append open cut it short, or damage ends what can
// be read. The objects this touches fail with the status and the task goes on with the next
// item; nothing past that point is ever taken for an object's data.
bool MediumLost(uint32_t status) {
  return status == DCS_STATUS_END_OF_DATA || status == DCS_STATUS_DAMAGED_MEDIA;
}

uint32_t LostItem(RstVer& rv, uint32_t status) {
  if (!MediumLost(status)) return status;
  rv.itemPending = 0;
  return Signal(rv, DCS_SIG_RV_OBJECT_FAILED, nullptr, status, nullptr);
}

uint32_t LostOpenObjects(RstVer& rv, uint32_t status) {
  if (!MediumLost(status)) return status;
  for (Slot& slot : rv.slots) {
    if (slot.open == 0) continue;
    const uint32_t failed = FailObject(rv, slot, status);
    if (failed != SVC_OK) return failed;
  }
  return SVC_OK;
}

// Positions at the pending item and reads its record, which must begin an object.
uint32_t SeekItem(RstVer& rv) {
  DCS_POSITION now{};
  uint32_t status = Calls().getPosition(rv.device, rv.positionKind, &now);
  if (status != SVC_OK) return status;
  if (Value(now) != rv.item.position) {
    const DCS_POSITION target = PositionOf(rv.item.position);
    status = Calls().setPosition(rv.device, &target);
    if (status != SVC_OK) return LostItem(rv, status);
  }
  status = ReadRecord(rv);
  if (status != SVC_OK) return LostItem(rv, status);
  if (Field(rv.record, DCS_REC_AT_TAG) == LtfTag("OBGN")) return Process(rv);
  rv.itemPending = 0;
  return Signal(rv, DCS_SIG_RV_OBJECT_FAILED, nullptr, DCS_STATUS_DAMAGED_MEDIA, nullptr);
}

// One pass of the task's loop; *done with the task's final status once it is over.
uint32_t Step(RstVer& rv, bool* done) {
  uint32_t status = CheckFlags(rv);
  if (status == SVC_OK && rv.itemPending == 0) status = NextItem(rv);
  if (status != SVC_OK) return status;
  if (rv.openCount == 0) {
    if (rv.itemPending != 0) return SeekItem(rv);
    if (rv.endState != SVC_OK) {
      *done = true;
      return rv.endState == kNoMoreItems ? SVC_OK : rv.endState;
    }
  }
  status = ReadRecord(rv);
  return status == SVC_OK ? Process(rv) : LostOpenObjects(rv, status);
}

uint32_t Body(DCS_TASK* task, void* context) {
  auto* rv = static_cast<RstVer*>(context);
  rv->task = task;
  uint32_t status = Signal(*rv, DCS_SIG_RV_GET_FLAGS, nullptr, SVC_OK, nullptr);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(Calls().mediaId(rv->device, &rv->media));
  rv->positionKind = DCS_POSITION_FRAME;
  bool done = false;
  while (status == SVC_OK && !done) status = Step(*rv, &done);
  return status;
}

void Destroy(RstVer* rv) {
  PrvWipeSecret(&rv->request.ticket, sizeof rv->request.ticket);
  if (rv->record != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(rv->record));
  delete rv;
}

void End(DCS_TASK*, void* context, uint32_t status) {
  auto* rv = static_cast<RstVer*>(context);
  for (Slot& slot : rv->slots) {
    if (slot.open != 0) SUP_IGNORE_STATUS(FailObject(*rv, slot, DCS_STATUS_OBJECT_REOPENED));
    DisconnectHost(slot);
    SUP_IGNORE_STATUS(ReleaseStream(*rv, slot));
  }
  SUP_IGNORE_STATUS(Signal(*rv, DCS_SIG_RV_DEVICE_END, nullptr, status, nullptr));
  Calls().releaseCatalog(rv->context, rv->view);
  Destroy(rv);
}

const DCS_TASK_KIND kKind = {kThreadName, Body, End};

bool IsRestoreDeviceClass(uint32_t classId) {
  switch (classId) {
    case 593:
    case 594:
    case 598:
    case 609:
    case 1283:
      return true;
    default:
      return false;
  }
}

}  // namespace

void PrvDcsSetRstVerCalls(const DCS_RSTVER_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kRealCalls);
}

uint32_t PrvTask_RunRstVer(_tagDCSDEV* device, const DCS_RSTVER_REQUEST* request) {
  if (device == nullptr || request == nullptr) return SVC_BAD_ARGUMENT;
  auto* rv = new (std::nothrow) RstVer{};
  if (rv == nullptr) return SVC_NO_MEMORY;
  rv->request = *request;
  rv->device = device;
  rv->restore = request->jobClass == kRestoreClass ? 1 : 0;
  rv->traceClass = rv->restore != 0 ? DCS_TRACE_RESTORE : DCS_TRACE_VERIFY;
  rv->intervalKb = kFirstIntervalKb;
  for (uint32_t i = 0; i < DCS_ENUM_SLOTS; ++i) rv->slots[i].index = i;
  // The ticket is proved before the thread starts: a refusal is the request's status.
  uint32_t status = Calls().allocateContext(&rv->context);
  if (status == SVC_OK) status = Calls().authenticate(rv->context, &rv->request.ticket);
  if (status == SVC_OK) status = Calls().connectView(rv->context, request->view, &rv->view);
  uint32_t option = 0;
  if (status == SVC_OK) status = Calls().getOption(rv->view, &request->job, &option);
  rv->mediaOnly = rv->restore == 0 && (option & 12) == 8 ? 1 : 0;
  if (status == SVC_OK) status = SvcAllocateIOBuffer(kRecordBytes, &rv->record);
  if (status == SVC_OK) status = PrvDcsStartTask(device, &kKind, rv);
  if (status == SVC_OK) return SVC_OK;
  Calls().releaseCatalog(rv->context, rv->view);
  Destroy(rv);
  return status;
}

uint32_t PrvRpl_DCS_RSTVER(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_RSTVER_REQUEST request{};
  uint32_t status = DcsGetRequest_RSTVER(packet, length, &request);
  DcsPinnedDevice pinned;
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK && !IsRestoreDeviceClass(device->common.classId)) {
    status = SVC_BAD_ARGUMENT;
  }
  if (status == SVC_OK) status = PrvTask_RunRstVer(device, &request);
  SUP_IGNORE_STATUS(pinned.reset());
  PrvWipeSecret(&request.ticket, sizeof request.ticket);
  // The reply is the status alone; a refused request keeps its length, as every slot does.
  if (status != SVC_OK) return status;
  return SvcResizeConnectionBufferAndSetCommandLength(connection, SVC_PACKET_HEADER_BYTES, &packet);
}
