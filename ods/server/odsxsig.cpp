// Task signals of a backup to the catalog: the record each signal sends, filled from the task,
// the stream and the queue entry, and the answers the stream keeps.
#include <chrono>
#include <cstring>
#include <type_traits>

#include "dtb/client.h"
#include "dtb/records.h"
#include "odsxbkp_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

void PutU64Words(uint32_t* words, uint64_t value) {
  words[0] = static_cast<uint32_t>(value);
  words[1] = static_cast<uint32_t>(value >> 32);
}

// A word of the signal-specific area by its record offset (156 and on).
uint32_t* WordAt(DTBTSK_SIG* record, uint32_t offset) {
  return &record->words[(offset - 156) / 4];
}
uint32_t WordOf(const DTBTSK_SIG& record, uint32_t offset) {
  return record.words[(offset - 156) / 4];
}

enum : uint32_t {
  kBeginFrameAt = 156,
  kEndFrameAt = 164,
  kInfoAt = 172,  // words 1 to 4 of the object information; signal 16's answer
  kInfoValueAt = 188,
  kKeyAt = 196,
  kBytesAt = 204,
  kStatusAt = 212,
};

constexpr uint32_t kAnswerStepMs = 180000;  // a wait for a posted answer is reported so often

}  // namespace

void LclSetupTaskSignal(uint32_t code, const _tagODSTSK* task, DTBTSK_SIG* record) {
  std::memset(record, 0, sizeof *record);
  record->code = code;
  record->task = task->catalogTask;
  record->taskId = task->jobId;
}

// The record's field at 52 is the device's id and the one at 116 the stream's: the catalog
// record names them the other way round.
void LclSetupBackupSignal(uint32_t code, ODS_BACKUP_STREAM* stream, DTBTSK_SIG* record) {
  LclSetupTaskSignal(code, stream->task, record);
  record->signalObjectId = stream->nodeId;
  record->streamId = stream->deviceId;
  if (stream->queueLock != 0) SvcLockResourceOrDie(stream->queueLock);
  record->rootObjectId = stream->currentRoot;
  if (stream->queueLock != 0) SvcUnlockResourceOrDie(stream->queueLock);
  record->deviceId = stream->streamId;
  record->deviceStream = stream->deviceStream;
  const uint32_t rate = stream->rate.load();
  std::memcpy(record->specific136, &rate, sizeof rate);
  PutU64Words(WordAt(record, kKeyAt), stream->currentKey.load());
  PutU64Words(WordAt(record, kBytesAt), stream->currentBytes.load());
}

namespace {

bool Answered(uint32_t status) {
  return status == SVC_OK || status == ODS_STATUS_DEVICE_BUSY;
}

// The task flags of an answer (status 0 or 1043) become the task's.
void KeepTaskFlags(_tagODSTSK* task, const DTBTSK_SIG& record) {
  // A cancel is final: an answer the catalog gave before this node cancelled the task (its
  // release) must not take the cancel back, or streams paused by that answer wait forever.
  uint32_t seen = task->flags.load();
  while (!task->flags.compare_exchange_weak(seen, record.taskFlags | (seen & ODS_TASK_CANCELLED))) {
  }
  if ((record.taskFlags & ODS_TASK_CANCELLED) != 0 && task->wake != 0) {
    SUP_IGNORE_STATUS(SvcSignalEvent(task->wake));
  }
}

// Runs on the thread that read the answer, which holds the view connection's request lock.
void PostedAnswered(DTB_TASK_SIGNAL_ANSWER* answer, uint32_t status, const DTBTSK_SIG* record) {
  auto* posted = reinterpret_cast<ODS_POSTED_SIGNAL*>(answer);
  ODS_BACKUP_STREAM* stream = posted->stream;
  Msg(ODS_TRACE_BACKUP, "Ods: Answer to posted signal %lu, status %u",
      static_cast<unsigned long>(posted->code), status);
  if (record != nullptr && Answered(status)) {
    KeepTaskFlags(stream->task, *record);
    stream->sinceSignal.store(0);
    if (posted->code == ODS_SIG_STREAM_POLL && status == SVC_OK) {
      stream->activeStreams.store(WordOf(*record, kInfoAt));
    }
  }
  posted->status.store(status);
  posted->done.store(1);
  SUP_IGNORE_STATUS(SvcSignalEvent(posted->answered));
}
static_assert(std::is_standard_layout_v<ODS_POSTED_SIGNAL>);

}  // namespace

uint32_t LclSignalDtbTask(_tagODSTSK* task, DTBTSK_SIG* record) {
  Msg(ODS_TRACE_BACKUP, "Ods: Signal %lu on task %lx", static_cast<unsigned long>(record->code),
      static_cast<unsigned long long>(task->catalogTask));
  const auto code = static_cast<unsigned long>(record->code);
  const auto start = std::chrono::steady_clock::now();
  const uint32_t status = PrvOdsBackupCalls().taskSignal(task->taskView, record);
  // How long the catalog took to answer: what the stream stood still for.
  Msg(ODS_TRACE_BACKUP, "Ods: Answer to signal %lu in %lu us, status %u", code,
      static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()),
      status);
  if (Answered(status)) KeepTaskFlags(task, *record);
  return status;
}

uint32_t LclSignalDtbStream(ODS_BACKUP_STREAM* stream, DTBTSK_SIG* record) {
  const uint32_t status = LclSignalDtbTask(stream->task, record);
  if (Answered(status)) stream->sinceSignal.store(0);
  return status;
}

namespace {

uint32_t Plain(uint32_t code, ODS_BACKUP_STREAM* stream) {
  DTBTSK_SIG record{};
  LclSetupBackupSignal(code, stream, &record);
  return LclSignalDtbStream(stream, &record);
}

uint32_t OfEntry(uint32_t code, ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                 DTBTSK_SIG* record) {
  LclSetupBackupSignal(code, stream, record);
  record->currentObjectId = entry->objectId;
  return SVC_OK;
}

}  // namespace

uint32_t PrvSig_BkpGetTaskFlags(ODS_BACKUP_STREAM* stream) {
  DTBTSK_SIG record{};
  LclSetupBackupSignal(ODS_SIG_STREAM_POLL, stream, &record);
  const uint32_t status = LclSignalDtbStream(stream, &record);
  if (status == SVC_OK) stream->activeStreams.store(*WordAt(&record, kInfoAt));
  return status;
}

uint32_t PrvSig_BkpAllocateStream(ODS_BACKUP_STREAM* stream) {
  DTBTSK_SIG record{};
  LclSetupBackupSignal(ODS_SIG_ALLOCATE_STREAM, stream, &record);
  const uint32_t status = LclSignalDtbStream(stream, &record);
  if (status == SVC_OK) stream->streamId = record.deviceId;
  return status;
}

uint32_t PrvSig_BkpReleaseStream(ODS_BACKUP_STREAM* stream) {
  const uint32_t status = Plain(ODS_SIG_RELEASE_STREAM, stream);
  stream->streamId = SVC_GUID{};
  return status;
}

// One answer: the device id at 52 when the catalog named a valid one, else the id is left
// invalid (status 0) and the caller asks again.
uint32_t PrvSig_BkpAllocateDevice(ODS_BACKUP_STREAM* stream) {
  DTBTSK_SIG record{};
  LclSetupBackupSignal(ODS_SIG_ALLOCATE_DEVICE, stream, &record);
  const uint32_t status = LclSignalDtbStream(stream, &record);
  if (status != SVC_OK) return status;
  stream->deviceId = EntCheckObjectId(&record.streamId) == SVC_OK ? record.streamId : SVC_GUID{};
  return SVC_OK;
}

uint32_t PrvSig_BkpReleaseDevice(ODS_BACKUP_STREAM* stream) {
  if (stream->device != 0) {
    SUP_IGNORE_STATUS(PrvOdsBackupCalls().disconnectDevice(stream->device));
    stream->device = 0;
  }
  return Plain(ODS_SIG_RELEASE_DEVICE, stream);
}

// One answer; the caller repeats on 1043. A slot the device controller cannot have is a failed
// init, so that the device is given back.
uint32_t PrvSig_BkpInitDevice(ODS_BACKUP_STREAM* stream) {
  DTBTSK_SIG record{};
  LclSetupBackupSignal(ODS_SIG_INIT_DEVICE, stream, &record);
  const uint32_t status = LclSignalDtbStream(stream, &record);
  if (status != SVC_OK) return status;
  if (record.deviceStream > ODS_DEVICE_SLOT_MAX) return SVC_BAD_ARGUMENT;
  stream->deviceStream = record.deviceStream;
  return PrvOdsBackupCalls().connectDevice(stream->task->taskView, &stream->deviceId,
                                           &stream->device);
}

uint32_t PrvSig_BkpDeinitDevice(ODS_BACKUP_STREAM* stream) {
  return Plain(ODS_SIG_DEINIT_DEVICE, stream);
}

uint32_t PrvSig_BkpSetStreamRoot(ODS_BACKUP_STREAM* stream) {
  return Plain(ODS_SIG_SET_STREAM_ROOT, stream);
}

namespace {

// Sends the record without waiting in the slot, whose answer must have been taken.
uint32_t Post(ODS_BACKUP_STREAM* stream, ODS_POSTED_SIGNAL* posted, const DTBTSK_SIG* record) {
  posted->answer.answered = PostedAnswered;
  posted->stream = stream;
  posted->code = record->code;
  posted->status.store(SVC_OK);
  posted->done.store(0);
  Msg(ODS_TRACE_BACKUP, "Ods: Signal %lu posted on task %lx",
      static_cast<unsigned long>(record->code),
      static_cast<unsigned long long>(stream->task->catalogTask));
  const uint32_t status =
      PrvOdsBackupCalls().postSignal(stream->task->taskView, record, &posted->answer);
  posted->owed = status == SVC_OK;
  return status;
}

// The status of the slot's answer once it is read; 0 when none is owed. Every answer still owed
// on the connection is read; where the connection was replaced meanwhile, the release of the
// old one tells its owners, and that is waited for. Slots may share their event, so a count
// taken is no proof of this slot's answer: its own mark is.
uint32_t Settle(ODS_BACKUP_STREAM* stream, ODS_POSTED_SIGNAL* posted) {
  if (!posted->owed) return SVC_OK;
  posted->owed = false;
  if (posted->done.load() == 0) {
    SUP_IGNORE_STATUS(PrvOdsBackupCalls().settleSignals(stream->task->taskView));
  }
  uint32_t waited = 0;
  while (posted->done.load() == 0) {
    const uint32_t woken = SvcWaitForEventTimeout(posted->answered, kAnswerStepMs);
    if (woken == SVC_TIMEOUT) {
      waited += kAnswerStepMs;
      Msg(ODS_TRACE_CRITICAL, "Ods: Still waiting %u s for the answer to signal %lu on task %lx",
          waited / 1000, static_cast<unsigned long>(posted->code),
          static_cast<unsigned long long>(stream->task->catalogTask));
    } else if (woken != SVC_OK) {
      return woken;
    }
  }
  const uint32_t status = posted->status.load();
  if (status != SVC_OK) {
    Msg(ODS_TRACE_QUEUE, "OdsQue: Signal %lu refused by the catalog, status %u",
        static_cast<unsigned long>(posted->code), status);
  }
  return status;
}

// Claims the stream's poll slot: false while another check holds it, or once the queue that
// owns its event is gone.
bool ClaimPoll(ODS_BACKUP_STREAM* stream, bool* posting) {
  *posting = false;
  if (stream->queueLock == 0) return true;
  SvcLockResourceOrDie(stream->queueLock);
  const bool free = stream->pollClaimed == 0;
  if (free && stream->poll.answered != 0) {
    stream->pollClaimed = 1;
    *posting = true;
  }
  SvcUnlockResourceOrDie(stream->queueLock);
  return free;
}

void GiveBackPoll(ODS_BACKUP_STREAM* stream) {
  SvcLockResourceOrDie(stream->queueLock);
  stream->pollClaimed = 0;
  SvcUnlockResourceOrDie(stream->queueLock);
}

void SetupObjectFail(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry, uint32_t status,
                     DTBTSK_SIG* record) {
  SUP_IGNORE_STATUS(OfEntry(ODS_SIG_OBJECT_FAIL, stream, entry, record));
  *WordAt(record, kStatusAt) = status;
}

void SetupObjectComplete(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                         DTBTSK_SIG* record) {
  SUP_IGNORE_STATUS(OfEntry(ODS_SIG_OBJECT_COMPLETE, stream, entry, record));
  record->signalObjectId2 = entry->mediaId;
  PutU64Words(WordAt(record, kBeginFrameAt), entry->beginPosition);
  PutU64Words(WordAt(record, kEndFrameAt), entry->endPosition);
  for (uint32_t word = 0; word < 4; ++word) WordAt(record, kInfoAt)[word] = entry->info[1 + word];
  WordAt(record, kInfoValueAt)[0] = entry->info[5];
  WordAt(record, kInfoValueAt)[1] = entry->info[6];
  // The object's own bytes, not the stream's count of whatever object it writes now.
  PutU64Words(WordAt(record, kBytesAt), entry->bytes);
}

}  // namespace

// Nothing of the answer is needed before the object's end but its status and task flags: the
// object's records go to the device while the catalog answers.
uint32_t PrvSig_BkpPostCurrentObject(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry) {
  DTBTSK_SIG record{};
  SUP_IGNORE_STATUS(OfEntry(ODS_SIG_SET_CURRENT_OBJECT, stream, entry, &record));
  return Post(stream, &stream->currentObjectSignal, &record);
}

uint32_t PrvSig_BkpSettleCurrentObject(ODS_BACKUP_STREAM* stream) {
  return Settle(stream, &stream->currentObjectSignal);
}

void LclSetupObjectReport(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                          DTBTSK_SIG* record) {
  if (entry->deviceStatus != SVC_OK) {
    SetupObjectFail(stream, entry, entry->deviceStatus, record);
  } else if (entry->objectStatus != SVC_OK) {
    SetupObjectFail(stream, entry, entry->objectStatus, record);
  } else {
    SetupObjectComplete(stream, entry, record);
  }
}

uint32_t PrvSig_BkpPostReport(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry) {
  DTBTSK_SIG record{};
  LclSetupObjectReport(stream, entry, &record);
  ODS_POSTED_SIGNAL* slot = &stream->reports[stream->nextReport];
  stream->nextReport = (stream->nextReport + 1) % ODS_POSTED_REPORTS;
  return Post(stream, slot, &record);
}

// A refusal is kept: a caller that passes over one answer (a container's post command waits
// without a status) cannot make the walk lose it.
uint32_t PrvSig_BkpSettleNextReport(ODS_BACKUP_STREAM* stream) {
  const uint32_t status = Settle(stream, &stream->reports[stream->nextReport]);
  if (stream->reportRefused == SVC_OK) stream->reportRefused = status;
  return stream->reportRefused;
}

uint32_t PrvSig_BkpSettleReports(ODS_BACKUP_STREAM* stream) {
  for (uint32_t turn = 0; turn < ODS_POSTED_REPORTS; ++turn) {
    SUP_IGNORE_STATUS(PrvSig_BkpSettleNextReport(stream));
    stream->nextReport = (stream->nextReport + 1) % ODS_POSTED_REPORTS;
  }
  return stream->reportRefused;
}

// A poll whose answer is still on its way stands for the checks meanwhile: at most one poll of
// the stream is owed, and no check waits for the catalog.
OdsPoll PrvSig_BkpPostPoll(ODS_BACKUP_STREAM* stream, uint32_t* status) {
  *status = SVC_OK;
  bool posting = false;
  if (!ClaimPoll(stream, &posting)) return OdsPoll::kOutstanding;
  if (!posting) return OdsPoll::kWait;
  ODS_POSTED_SIGNAL* slot = &stream->poll;
  OdsPoll result = OdsPoll::kOutstanding;
  if (!slot->owed || slot->done.load() != 0) {
    *status = Settle(stream, slot);
    if (*status != SVC_OK) {
      result = OdsPoll::kRefused;
    } else {
      DTBTSK_SIG record{};
      LclSetupBackupSignal(ODS_SIG_STREAM_POLL, stream, &record);
      *status = Post(stream, slot, &record);
      result = OdsPoll::kSent;
    }
  }
  GiveBackPoll(stream);
  return result;
}

uint32_t PrvSig_BkpSettlePoll(ODS_BACKUP_STREAM* stream) {
  return Settle(stream, &stream->poll);
}

uint32_t PrvSig_BkpObjectFail(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                              uint32_t status) {
  DTBTSK_SIG record{};
  SetupObjectFail(stream, entry, status, &record);
  return LclSignalDtbStream(stream, &record);
}

uint32_t PrvSig_BkpStreamStop(ODS_BACKUP_STREAM* stream, uint32_t status) {
  DTBTSK_SIG record{};
  LclSetupBackupSignal(ODS_SIG_STREAM_STOP, stream, &record);
  *WordAt(&record, kStatusAt) = status;
  return LclSignalDtbStream(stream, &record);
}

uint32_t PrvSig_GetTaskFlags(_tagODSTSK* task) {
  DTBTSK_SIG record{};
  LclSetupTaskSignal(ODS_SIG_TASK_FLAGS, task, &record);
  return LclSignalDtbTask(task, &record);
}

uint32_t PrvSig_StreamCreationError(_tagODSTSK* task, const SVC_GUID* node, uint32_t status) {
  DTBTSK_SIG record{};
  LclSetupTaskSignal(ODS_SIG_STREAM_CREATION_ERROR, task, &record);
  record.signalObjectId = *node;
  *WordAt(&record, kStatusAt) = status;
  return LclSignalDtbTask(task, &record);
}
