// The pieces media import, media copy and catalog restore share: their signals to the catalog
// task, the check of that task's pause and stop flags, and the adding of one object's
// instance from the attribute block the medium holds for it.
#include "dcsxicr.h"

#include <atomic>
#include <cstring>

#include "dcs/devclass.h"
#include "dcs/device.h"
#include "dcs/stream.h"
#include "dcsxrec_int.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kDisplayBytes = 1024;

uint32_t RealSignal(SVC_HANDLE view, uint8_t* record) {
  return PrvSigSendTaskRecord(view, 0, record);
}

// Adapts EntAddDtbPath to the table's signature: its third argument is fixed to null, and the id
// of the path's object comes back through objectId.
uint32_t RealAddPath(SVC_HANDLE view, const _tagDTBPATH* path, SVC_GUID* objectId) {
  return EntAddDtbPath(view, path, nullptr, objectId);
}

// The entries are matched by position, so their order must follow the member order of
// DCS_ICR_CALLS.
const DCS_ICR_CALLS kRealCalls = {RealSignal,
                                  RealAddPath,
                                  EntAddInstance,
                                  EntOpenMediaSession,
                                  EntCloseMediaSession,
                                  EntCopySetSession,
                                  EntDcsConnectDevice,
                                  EntDcsDisconnectDevice,
                                  EntDcsLtfBeginSession,
                                  EntDcsLtfEndSession,
                                  EntDcsFlushWrite,
                                  EntDcsLtfWriteHeader,
                                  EntDcsLtfWriteBuffer,
                                  PrvDcsEnumMediaObjects,
                                  DcsClsSetPosition,
                                  DcsClsGetPosition,
                                  DcsClsExecuteEx};
std::atomic<const DCS_ICR_CALLS*> g_calls{&kRealCalls};

// A rate that cannot be read becomes 0, so a signal is still sent without it.
uint32_t DataRate(_tagDCSDEV* device) {
  uint32_t rate = 0;
  return DcsClsGetDataRate(device, &rate) == SVC_OK ? rate : 0;
}

// The location tells the two failing steps of PrvImpCpyAddInstance apart: 1 is adding the path, 2
// is adding the instance.
void TraceFailedAdd(long location, uint32_t status, const SVC_GUID& object, const char* path) {
  Msg(DCS_TRACE_MEDIA_DAMAGE,
      "Dcs: Failed to add instance, location:%ld, ccode:%ld, id:%g, path:%s", location,
      static_cast<long>(status), &object, path);
}

}  // namespace

// Null restores the real calls. Only the pointer is kept, so a table passed in must outlive its
// use.
void PrvDcsSetIcrCalls(const DCS_ICR_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kRealCalls);
}

const DCS_ICR_CALLS& PrvDcsIcrCalls() {
  return *g_calls.load();
}

// The caller's fields arrive by value, and task, device and data rate are overwritten from the
// head. The record carries the answer back as well: the task flags are read from it after a
// successful send, while a failed one leaves the earlier flags standing.
uint32_t PrvIcrSignal(DCS_ICR_HEAD* head, uint32_t code, DCS_SIG_ICR fields) {
  fields.task = head->taskHandle;
  fields.device = PrvDcsObjectId(&head->device->common);
  fields.dataRate = DataRate(head->device);
  uint8_t record[DCS_SIG_RECORD_BYTES];
  PrvSigPutIcr(code, fields, record);
  PrvSigTraceTaskRecord(DCS_SIG_TRACE_ICR, record);
  const uint32_t status = PrvDcsIcrCalls().signal(head->view, record);
  if (status == SVC_OK) head->taskFlags = PrvSigGetTaskFlags(record);
  return status;
}

// Cancellation is tested on each call, but the catalog is asked only once the counter passes
// DCS_ICR_CHECK_EVERY. With a limit of 10 and a counter at 0, calls 1 to 10 use the flags already
// held and call 11 signals.
uint32_t PrvCheckICRFlags(DCS_ICR_HEAD* head) {
  uint32_t status = head->task != nullptr ? PrvDcsTaskCancelled(head->task) : uint32_t{SVC_OK};
  if (status != SVC_OK) return status;
  if (++head->calls > DCS_ICR_CHECK_EVERY) {
    // Reset before the signal, so that after a failed one the full interval passes again.
    head->calls = 0;
    status = PrvIcrSignal(head, DCS_SIG_ICR_GET_FLAGS, DCS_SIG_ICR{});
    if (status != SVC_OK) return status;
  }
  for (;;) {
    // Stop is tested before pause, so a paused task can still be ended.
    if ((head->taskFlags & DCS_ICR_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
    if ((head->taskFlags & DCS_ICR_FLAG_PAUSED) == 0) return SVC_OK;
    status = PrvDcsTaskPause(head->task, DCS_ICR_PAUSE_MS);
    // The flags change only through PrvIcrSignal, so each round of the pause asks again regardless
    // of the counter; without this the loop would never see the task resumed.
    if (status == SVC_OK) status = PrvIcrSignal(head, DCS_SIG_ICR_GET_FLAGS, DCS_SIG_ICR{});
    if (status != SVC_OK) return status;
  }
}

uint32_t PrvImpCpyAddInstance(DCS_ICR_HEAD* head, uint32_t traceClass, uint64_t session,
                              uint32_t sessionTime, uint32_t phyStrId, const SVC_GUID* media,
                              uint64_t position, uint64_t offset, SVC_ATTRIBUTE_BUFFER* attributes,
                              DCS_ICR_INSTANCE* out) {
  *out = DCS_ICR_INSTANCE{};
  DCS_OBJECT_ATTRIBUTES read{};
  uint32_t status = PrvDcsReadObjectAttributes(attributes, &read);
  if (status != SVC_OK) return status;
  const auto* path = reinterpret_cast<const _tagDTBPATH*>(read.path);
  char display[kDisplayBytes] = {};
  // The display text serves the traces alone: a path that cannot be converted is traced as empty
  // and still added.
  if (EntConvertToDisplayPath(path, 0, sizeof display, display) != SVC_OK) display[0] = '\0';
  Msg(traceClass, "Icr: %s-%lu-%lu-%s", head->device->media.name,
      static_cast<unsigned long>(sessionTime), static_cast<unsigned long>(phyStrId), display);
  // Taken once, so both catalog calls below use the same table even if another is set meanwhile.
  const DCS_ICR_CALLS& calls = PrvDcsIcrCalls();
  status = calls.addPath(head->view, path, &out->objectId);
  if (status != SVC_OK) {
    TraceFailedAdd(1, status, out->objectId, display);
    return status;
  }
  _tagDTBINSTANCE record{};
  // The instance record needs the object id, so the path has to be added first.
  record.objectId = out->objectId;
  record.firstVersion = read.value45;
  record.secondVersion = read.value44;
  record.mediumObjectId = *media;
  record.location = position;
  record.dataSize = offset;
  record.writerWord1 = phyStrId;
  record.writerWord2 = read.structureLast;
  record.backupTime = sessionTime;
  status = calls.addInstance(head->view, session, &out->objectId, &record, &out->instanceId);
  if (status != SVC_OK) {
    TraceFailedAdd(2, status, out->objectId, display);
    return status;
  }
  // The remaining results are filled in only after the catalog has taken the instance. After a
  // failure there, objectId may already be set while these are still zero, so callers must go by
  // the status.
  out->tag45 = read.value45;
  out->tag44 = read.value44;
  out->media = *media;
  out->position = position;
  out->offset = offset;
  out->phyStrId = phyStrId;
  out->tag7 = read.structureLast;
  out->sessionTime = sessionTime;
  return SVC_OK;
}
