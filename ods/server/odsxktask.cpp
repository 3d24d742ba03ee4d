// The class layer's task for agents and the host reports it sends to the catalog: the host's
// state and the totals and deltas of what its filters selected.
#include <cstring>

#include "dtb++/kentcontext.h"
#include "dtb/records.h"
#include "ods/kodstask.h"
#include "odsx_int.h"
#include "odsxtask_int.h"
#include "sup++/kcommandbuffer.h"
#include "sup++/kconnection.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

constexpr char kHandleTag[] = "Ods: Task handle";
constexpr unsigned int kNotCreatable = 105;

// The two records are plain byte blocks: only their sizes matter, since Submit sizes the buffer
// and the copy by sizeof(Record).
struct _tagSVC_DTB_TASK_HOST_SET_STATE {
  uint8_t bytes[ODS_HOST_STATE_BYTES];
};
struct _tagSVC_DTB_TASK_HOST_SET_FILTER_TOTALS {
  uint8_t bytes[ODS_HOST_FILTER_BYTES];
};

// Reads sizeof(Record) bytes of the packet without a length to check against, so the caller must
// first match the packet's length to the record.
template <typename Record>
void Submit(SVC_HANDLE view, uint32_t command, const uint8_t* packet) {
  DTB::KEntView bound(view, "KEntView");
  KB::KConnection connection(bound.GetConnection(), "KConnection");
  KB::KScopeCommand scope(connection, SVC_SERVICE_CATALOG, command, "KScopeCommand");
  KB::KCommandBuffer<Record> buffer(connection, "KCommandBuffer");
  buffer.Resize(sizeof(Record));
  // Only the part after the header is copied; whatever the caller's packet holds in its header
  // bytes is not passed on.
  std::memcpy(buffer->bytes + SVC_PACKET_HEADER_BYTES, packet + SVC_PACKET_HEADER_BYTES,
              sizeof(Record) - SVC_PACKET_HEADER_BYTES);
  scope.SubmitRequest();
}

}  // namespace

// The length alone picks the record, and the command is not checked against it. A KError raised
// while submitting ends here and becomes the returned status.
uint32_t PrvOdsHostReportRequest(SVC_HANDLE view, uint32_t command, const uint8_t* packet,
                                 uint32_t length) {
  try {
    if (length == ODS_HOST_STATE_BYTES) {
      Submit<_tagSVC_DTB_TASK_HOST_SET_STATE>(view, command, packet);
    } else if (length == ODS_HOST_FILTER_BYTES) {
      Submit<_tagSVC_DTB_TASK_HOST_SET_FILTER_TOTALS>(view, command, packet);
    } else {
      return SVC_BAD_ARGUMENT;
    }
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return SVC_OK;
}

uint32_t PrvOdsSendHostReport(SVC_HANDLE handle, uint32_t command, uint32_t length, uint32_t count,
                              uint64_t total) {
  if (length != ODS_HOST_STATE_BYTES && length != ODS_HOST_FILTER_BYTES) return SVC_BAD_ARGUMENT;
  // The pin is held through the request, so the task's view outlives it.
  OdsPinnedTask task(handle);
  if (task.status() != SVC_OK) return task.status();
  // Zeroed first, so the header and any field not written below go out as 0.
  uint8_t packet[ODS_HOST_FILTER_BYTES]{};
  bytes::PutU64(packet + ODS_HOST_REPORT_TASK_AT, task->catalogTask);
  // The byte order is changed on a copy, because the pinned task's own hostId must stay as it is
  // for its other users.
  SVC_GUID host = task->hostId;
  DtbClsByteOrder_ObjId(&host);
  std::memcpy(packet + ODS_HOST_REPORT_HOST_AT, &host, sizeof host);
  bytes::PutU32(packet + ODS_HOST_REPORT_COUNT_AT, count);
  // A state report carries no total, so the argument is ignored for that length.
  if (length == ODS_HOST_FILTER_BYTES) bytes::PutU64(packet + ODS_HOST_REPORT_TOTAL_AT, total);
  return PrvOdsCatalog().hostReport(task->taskView, command, packet, length);
}

KOdsTask::KOdsTask(char const* name)
    : KB::KHandle<_tagODSTSK>(ODS_HANDLE_TASK, kHandleTag, name), m_view(0), m_invalid(true) {}

// Handle 0 gives an invalid but usable object; a nonzero handle that cannot be pinned raises out
// of the constructor.
KOdsTask::KOdsTask(unsigned long long handle, char const* name) : KOdsTask(name) {
  if (handle != 0) SetHandleValue(handle);
}

KOdsTask::~KOdsTask() = default;

bool KOdsTask::IsTaskValid() const {
  return GetHandleValue() != 0 && !m_invalid;
}

_tagODSTSK* KOdsTask::CreateType() {
  KB_RAISE(KB::TRACE_CRITICAL, kNotCreatable, "CreateType");
}

// View and validity are reset before the pin, so a raise leaves the object invalid. Both are a
// snapshot: the pin ends with this call and later changes to the task are not seen.
void KOdsTask::SetHandleValue(SVC_HANDLE value) {
  KB::KHandle<_tagODSTSK>::SetHandleValue(value);
  m_view = 0;
  m_invalid = true;
  if (value == 0) return;
  OdsPinnedTask task(value);
  if (task.status() != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, task.status(), "SetHandleValue");
  m_view = task->taskView;
  m_invalid = task->dummy != 0 || task->catalogTask == 0;
}

// An invalid task, such as a dummy one, is skipped without an error. A valid one is pinned again
// for the send, so a task gone since SetHandleValue raises here.
void KOdsTask::SendReport(unsigned int command, unsigned int length, unsigned int count,
                          unsigned long long total) const {
  if (!IsTaskValid()) return;
  const uint32_t status = PrvOdsSendHostReport(GetHandleValue(), command, length, count, total);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "SendReport");
}

// The state travels in the count field: state 3 is sent as count 3.
void KOdsTask::SignalHostState(unsigned int state) {
  SendReport(ODS_HOST_SET_STATE, ODS_HOST_STATE_BYTES, state, 0);
}

KOdsBackupTask::KOdsBackupTask(char const* name) : KOdsTask(name) {}

KOdsBackupTask::KOdsBackupTask(unsigned long long handle, char const* name)
    : KOdsTask(handle, name) {}

KOdsBackupTask::~KOdsBackupTask() = default;

void KOdsBackupTask::SignalFilterTotals(unsigned int count, KB::KQword const& total) {
  SendReport(ODS_HOST_SET_FILTER_TOTALS, ODS_HOST_FILTER_BYTES, count, total.GetDword64());
}

// Same layout as the totals report; only the command tells the two apart.
void KOdsBackupTask::SignalFilterDelta(unsigned int count, KB::KQword const& total) {
  SendReport(ODS_HOST_SET_FILTER_DELTA, ODS_HOST_FILTER_BYTES, count, total.GetDword64());
}
