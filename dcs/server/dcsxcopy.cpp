// The media copy task: the source medium is read record by record from a given position and
// every record is written to a target drive through that drive's device controller, so the
// target may sit on any node. Each completed object gets a catalog instance where its copy
// lies, in a media session per backup session, and is reported to the catalog's copy task.
#include <cstring>
#include <new>

#include "../ltf/ltfstream.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/protocol.h"
#include "dcs/stream.h"
#include "dcsxalloc_int.h"
#include "dcsxicr.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kThreadName[] = "Dcs: Copy Task";
constexpr uint32_t kPlainOptions = 1;

// The record's fields in its packet.
enum : uint32_t {
  kAtOptions = 56,
  kAtOffset = 84,
};

struct Placed {
  SVC_GUID media;  // the target's medium and position of the stream's current object
  uint64_t position;
};

struct Copy {
  DCS_ICR_HEAD head;
  DCS_POSITION start;
  SVC_GUID targetDrive;
  SVC_HANDLE target;
  uint64_t session;  // 0: none open
  uint32_t sessionTime;
  _tagSYSIO* record;    // the walk's current record
  uint32_t endWritten;  // the current "OEND" went to the target with its object's event
  Placed placed[DCS_ENUM_SLOTS];
};

const DCS_ICR_CALLS& Calls() {
  return PrvDcsIcrCalls();
}

const uint8_t* PacketOf(const _tagSYSIO* record) {
  return reinterpret_cast<const uint8_t*>(record + 1);
}

uint32_t Field(const _tagSYSIO* record, uint32_t at) {
  return bytes::GetU32(PacketOf(record) + at);
}

// A stream number past the slots is damage; it never indexes the table.
uint32_t DamagedStream(uint32_t phyStrId) {
  Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Copy: Record of stream %u passed over", phyStrId);
  return DCS_STATUS_DAMAGED_MEDIA;
}

uint32_t WriteRecord(Copy& copy, _tagSYSIO** record) {
  const uint32_t tag = Field(*record, DCS_REC_AT_TAG);
  const SVC_HANDLE target = copy.target;
  if (tag == LtfTag("OBGN")) {
    const uint32_t phyStrId = Field(*record, DCS_REC_AT_PHY_STR_ID);
    if (phyStrId >= DCS_ENUM_SLOTS) return DamagedStream(phyStrId);
    const uint64_t offset = bytes::GetU64(PacketOf(*record) + kAtOffset);
    Placed& placed = copy.placed[phyStrId];
    return Calls().writeHeader(
        target, Field(*record, kAtOptions), tag, Field(*record, DCS_REC_AT_LOG_STR_ID), phyStrId,
        Field(*record, DCS_REC_AT_COMP_TYPE), &offset, &placed.media, &placed.position);
  }
  if (tag == LtfTag("BSES")) return Calls().beginSession(target, DCS_COPY_SESSION_BEGIN);
  if (tag == LtfTag("ESES")) {
    const uint32_t status = Calls().endSession(target);
    return status == SVC_OK ? Calls().flush(target) : status;
  }
  // The target writes continuation headers of its own where it spans media.
  if (tag == LtfTag("CSES") || tag == 0) return SVC_OK;
  uint32_t rate = 0;
  return Calls().writeBuffer(target, record, &rate);
}

// A new backup session on the source opens a media session of its own on the target.
uint32_t EnsureSession(Copy& copy, uint32_t logStrId, const Placed& placed) {
  if (copy.session != 0 && copy.sessionTime == logStrId) return SVC_OK;
  if (copy.session != 0) {
    const uint32_t closed = Calls().closeSession(copy.head.view, copy.session);
    copy.session = 0;
    if (closed != SVC_OK) return closed;
  }
  uint64_t session = 0;
  uint32_t status = Calls().openSession(copy.head.view, &placed.media, logStrId, &session);
  if (status != SVC_OK) return status;
  copy.session = session;
  copy.sessionTime = logStrId;
  return Calls().copySetSession(copy.head.view, copy.head.taskHandle, session, &copy.targetDrive);
}

uint32_t ObjectCopied(Copy& copy, SVC_VARIANT* items) {
  const uint32_t logStrId = items[0].value.u32;
  const uint32_t phyStrId = items[1].value.u32;
  if (phyStrId >= DCS_ENUM_SLOTS) return DamagedStream(phyStrId);
  const uint64_t offset = items[4].value.u64;
  auto* attributes = static_cast<SVC_ATTRIBUTE_BUFFER*>(items[5].value.pointer);
  // The object's end record is the walk's current one; it reaches the target before the
  // instance is added, so that an object the target refused gets none.
  uint32_t status = WriteRecord(copy, &copy.record);
  if (status != SVC_OK) return status;
  copy.endWritten = 1;
  const Placed placed = copy.placed[phyStrId];
  status = EnsureSession(copy, logStrId, placed);
  DCS_ICR_INSTANCE instance{};
  if (status == SVC_OK) {
    status = PrvImpCpyAddInstance(&copy.head, DCS_TRACE_COPY, copy.session, logStrId, phyStrId,
                                  &placed.media, placed.position, offset, attributes, &instance);
  }
  if (status != SVC_OK) return status;
  DCS_SIG_ICR fields{};
  fields.object = instance.objectId;
  fields.offset = instance.offset;
  fields.media = instance.media;
  fields.targetDevice = copy.targetDrive;
  fields.phyStrId = instance.phyStrId;
  fields.targetPosition = instance.position;
  fields.sessionTime = instance.sessionTime;
  fields.tag45 = instance.tag45;
  fields.tag44 = instance.tag44;
  fields.tag7 = instance.tag7;
  fields.instanceId = instance.instanceId;
  return PrvIcrSignal(&copy.head, DCS_SIG_ICR_COPIED, fields);
}

uint32_t CopyCallback(uint32_t event, SVC_VARIANT* items, void* context) {
  Copy& copy = *static_cast<Copy*>(context);
  uint32_t status = PrvCheckICRFlags(&copy.head);
  if (status != SVC_OK) return status;
  switch (event) {
    case DCS_ENUM_EVENT_HEADER: {
      if (copy.endWritten != 0) {
        copy.endWritten = 0;
        return SVC_OK;
      }
      auto* record = static_cast<_tagSYSIO*>(items[1].value.pointer);
      status = WriteRecord(copy, &record);
      items[1].value.pointer = record;
      return status;
    }
    case DCS_ENUM_EVENT_OBJECT:
      return ObjectCopied(copy, items);
    default:
      return SVC_OK;
  }
}

uint32_t Body(DCS_TASK* task, void* context) {
  Copy& copy = *static_cast<Copy*>(context);
  copy.head.task = task;
  _tagDCSDEV* device = copy.head.device;
  uint32_t status = Calls().setPosition(device, &copy.start);
  DCS_ENUM_DAMAGE damage{};
  if (status == SVC_OK) {
    status =
        Calls().enumerate(device, &copy.record, CopyCallback, DCS_ENUM_OBJECTS, &copy, &damage);
  }
  // Records the walk passed over never reached the target: the copy is not whole.
  if (status == SVC_OK && damage.records != 0) {
    Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Copy: %lu damaged record(s), the first at 0x%8.8x:%8.8x",
        static_cast<unsigned long>(damage.records), static_cast<uint32_t>(damage.firstPosition),
        static_cast<uint32_t>(damage.firstPosition >> 32));
    status = DCS_STATUS_DAMAGED_MEDIA;
  }
  if (status != SVC_OK) return status;
  DCS_POSITION end{};
  status = Calls().getPosition(device, DCS_POSITION_FRAME, &end);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[1]{};
  arguments[0].type = SVC_VT_UINT64;
  arguments[0].value.u64 = uint64_t{end.first} | uint64_t{end.second} << 32;
  status = Calls().command(device, DCS_IOCMD_COPY_MEDIA, arguments);
  // Drivers without media of their own to copy do not serve the command.
  return status == SVC_NOT_HANDLED ? uint32_t{SVC_OK} : status;
}

void Cleanup(Copy* copy, uint32_t status) {
  DCS_SIG_ICR fields{};
  fields.status = status;
  SUP_IGNORE_STATUS(PrvIcrSignal(&copy->head, DCS_SIG_ICR_SOURCE_END, fields));
  if (copy->session != 0) SUP_IGNORE_STATUS(Calls().closeSession(copy->head.view, copy->session));
  if (copy->record != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(copy->record));
  if (copy->target != 0) SUP_IGNORE_STATUS(Calls().disconnectTarget(copy->target));
  Msg(DCS_TRACE_COPY, "Dcs: Copy ended (%u)", status);
  delete copy;
}

void End(DCS_TASK*, void* context, uint32_t status) {
  Cleanup(static_cast<Copy*>(context), status);
}

const DCS_TASK_KIND kKind = {kThreadName, Body, End};

}  // namespace

uint32_t DcsClsCopyMedia(_tagDCSDEV* device, SVC_HANDLE task, const SVC_GUID* job,
                         const DCS_POSITION* start, const SVC_GUID* target, uint32_t, uint32_t) {
  if (device == nullptr || job == nullptr || start == nullptr || target == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* copy = new (std::nothrow) Copy{};
  if (copy == nullptr) return SVC_NO_MEMORY;
  copy->head.device = device;
  copy->head.view = device->catalogView;
  copy->head.taskHandle = task;
  copy->head.job = *job;
  copy->start = *start;
  copy->targetDrive = *target;
  uint32_t status = Calls().connectTarget(copy->head.view, target, &copy->target);
  if (status != SVC_OK) copy->target = 0;
  if (status == SVC_OK) status = SvcAllocateIOBuffer(DCS_ICR_RECORD_BYTES, &copy->record);
  if (status == SVC_OK) {
    std::memset(copy->record + 1, 0, DCS_LTF_DATA_AT);
    bytes::PutU32(reinterpret_cast<uint8_t*>(copy->record + 1) + kAtOptions, kPlainOptions);
    status = PrvDcsStartTask(device, &kKind, copy);
  }
  if (status == SVC_OK) return SVC_OK;
  Cleanup(copy, status);
  return status;
}

uint32_t PrvRpl_DCS_COPY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_COPY_REQUEST request{};
  uint32_t status = DcsGetRequest_COPY(packet, length, &request);
  DcsPinnedDevice pinned;
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) {
    status = DcsClsCopyMedia(device, request.task, &request.job, &request.start,
                             &request.destination, request.flags, 0);
  }
  SUP_IGNORE_STATUS(pinned.reset());
  if (status != SVC_OK) return status;
  return SvcResizeConnectionBufferAndSetCommandLength(connection, SVC_PACKET_HEADER_BYTES, &packet);
}
