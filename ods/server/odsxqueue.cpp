// The backup queue of a stream: 256 entries that the walk fills and the queue service thread
// writes to the device controller as "OBGN", the object's buffers and "OEND"; completions are
// reported to the catalog when an entry is taken from the free list again.
#include <cstring>
#include <new>

#include "dtb/client.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/iobuf.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kQueueLockName[] = "Ods: Backup Queue Mutex";
constexpr char kQueueEventName[] = "Ods: Backup Queue In Use";
constexpr char kFreeEventName[] = "Ods: Backup Queue Free";
constexpr char kQueueEndedName[] = "Ods: Backup Queue Ended";
constexpr char kProgressName[] = "Ods: Backup Queue Progress";
constexpr char kAnsweredName[] = "Ods: Backup Signal Answered";
constexpr char kReportsName[] = "Ods: Backup Reports Answered";
constexpr char kPollName[] = "Ods: Backup Poll Answered";
constexpr char kNextName[] = "Ods: Backup Next Child Answered";
constexpr char kQueueThreadName[] = "Ods: Stream Service Queue";
constexpr uint32_t kJoinReportMs = 180000;
constexpr uint32_t kJoinStepMs = 1000;

void Lock(ODS_BACKUP_STREAM* stream) {
  SvcLockResourceOrDie(stream->queueLock);
}
void Unlock(ODS_BACKUP_STREAM* stream) {
  SvcUnlockResourceOrDie(stream->queueLock);
}

// ---- Lists ----

void PushTail(ODS_ENTRY_LIST* list, ODS_QUEUE_ENTRY* entry) {
  entry->next = nullptr;
  entry->previous = list->last;
  if (list->last != nullptr) {
    list->last->next = entry;
  } else {
    list->first = entry;
  }
  list->last = entry;
}

void PushHead(ODS_ENTRY_LIST* list, ODS_QUEUE_ENTRY* entry) {
  entry->previous = nullptr;
  entry->next = list->first;
  if (list->first != nullptr) {
    list->first->previous = entry;
  } else {
    list->last = entry;
  }
  list->first = entry;
}

void InsertBefore(ODS_ENTRY_LIST* list, ODS_QUEUE_ENTRY* at, ODS_QUEUE_ENTRY* entry) {
  if (at == list->first) {
    PushHead(list, entry);
    return;
  }
  entry->next = at;
  entry->previous = at->previous;
  at->previous->next = entry;
  at->previous = entry;
}

void Remove(ODS_ENTRY_LIST* list, ODS_QUEUE_ENTRY* entry) {
  if (entry->previous != nullptr) {
    entry->previous->next = entry->next;
  } else {
    list->first = entry->next;
  }
  if (entry->next != nullptr) {
    entry->next->previous = entry->previous;
  } else {
    list->last = entry->previous;
  }
  entry->next = nullptr;
  entry->previous = nullptr;
}

bool Ordered(const ODS_BACKUP_STREAM* stream) {
  return stream->orderEnforcement.load() != 0 || stream->task->enforceOrder.load() != 0;
}

// An unordered entry goes before the first queued key strictly below its own, so the queue is
// largest first and equal keys keep their submission order.
void Enqueue(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  if (!Ordered(stream)) {
    for (ODS_QUEUE_ENTRY* at = stream->queueList.first; at != nullptr; at = at->next) {
      if (at->key < entry->key) {
        InsertBefore(&stream->queueList, at, entry);
        return;
      }
    }
  }
  PushTail(&stream->queueList, entry);
}

void ReleaseHandle(SVC_HANDLE* handle, uint32_t (*release)(SVC_HANDLE)) {
  if (*handle != 0) SUP_IGNORE_STATUS(release(*handle));
  *handle = 0;
}

void FreeAll(ODS_ENTRY_LIST* list) {
  while (list->first != nullptr) {
    ODS_QUEUE_ENTRY* entry = list->first;
    Remove(list, entry);
    delete entry;
  }
}

// The report of a finished entry that is in the caller's hands; done was cleared by the caller
// under the queue lock. A device failure is reported as the object's failure too, so that every
// object of a pass is reported once.
uint32_t Report(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry) {
  DTBTSK_SIG record{};
  LclSetupObjectReport(stream, entry, &record);
  return LclSignalDtbStream(stream, &record);
}

// Takes the done mark under the lock: true when the entry's completion is owed.
bool TakeDone(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  Lock(stream);
  const bool owed = entry->done != 0;
  entry->done = 0;
  Unlock(stream);
  return owed;
}

// The walk reports an entry it takes back without waiting for the catalog's answer. The slot
// the report goes to gives its earlier report's answer first: a refusal of that one, or of any
// report before, fails this call, the entry's own report still owed.
uint32_t PostCompleted(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  const uint32_t earlier = PrvSig_BkpSettleNextReport(stream);
  if (earlier != SVC_OK) return earlier;
  if (!TakeDone(stream, entry)) return SVC_OK;
  return PrvSig_BkpPostReport(stream, entry);
}

}  // namespace

// ---- Writing one object ----

// A buffer as the device controller takes it: mode 0 (a set bit 0 would bypass the medium's
// encryption), the stream's device slot, a tag it knows. Tag 0 is raw data the compressor gave
// up on.
uint32_t LclPrepareDataRecord(ODS_BACKUP_STREAM* stream, _tagSYSIO* buffer, SYSDATA* header) {
  *header = PrvGetHeader(buffer);
  if (header->tag == 0) header->tag = SYSDATA_TAG_UNCOMPRESSED;
  if (header->tag != SYSDATA_TAG_COMPRESSED && header->tag != SYSDATA_TAG_UNCOMPRESSED) {
    return SVC_BAD_ARGUMENT;
  }
  if (header->cmpSize > SYSDATA_MAX_DATA) return SVC_BAD_ARGUMENT;
  header->phyStrId = stream->deviceStream;
  PrvSetHeader(buffer, *header);
  bytes::PutU32(PrvPacket(buffer) + ODS_RECORD_MODE_AT, 0);
  return SVC_OK;
}

namespace {

// Runs on the thread that read the answer, which holds the device connection's request lock.
void WriteAnswered(DCS_WRITE_ANSWER* answer, uint32_t status, uint32_t rate) {
  auto* writes = reinterpret_cast<ODS_POSTED_WRITES*>(answer);
  if (status == SVC_OK) {
    writes->stream->rate.store(rate);
    return;
  }
  uint32_t none = SVC_OK;
  writes->refused.compare_exchange_strong(none, status);
}

// Runs on the thread that read the answer, which holds the device connection's request lock;
// the queue thread reads the entry's fields once it has taken the answers.
void BeginAnswered(DCS_HEADER_ANSWER* answer, uint32_t status, const SVC_GUID* media,
                   uint64_t position) {
  auto* begin = reinterpret_cast<ODS_POSTED_HEADER*>(answer);
  if (status != SVC_OK) {
    uint32_t none = SVC_OK;
    begin->stream->writes.refused.compare_exchange_strong(none, status);
    return;
  }
  ODS_QUEUE_ENTRY* entry = begin->entry;
  if (media != nullptr) entry->mediaId = *media;
  entry->beginPosition = position;
  Msg(ODS_TRACE_QUEUE, "OdsQue: Backing up object to media %s %16.16lx", entry->displayPath,
      static_cast<unsigned long long>(position));
}

// As BeginAnswered, for the end record: its position goes into the entry.
void EndAnswered(DCS_HEADER_ANSWER* answer, uint32_t status, const SVC_GUID*, uint64_t position) {
  auto* end = reinterpret_cast<ODS_POSTED_HEADER*>(answer);
  if (status != SVC_OK) {
    uint32_t none = SVC_OK;
    end->stream->writes.refused.compare_exchange_strong(none, status);
    return;
  }
  end->entry->endPosition = position;
}

// Every record of the object answered, its begin record's and its data records': the first
// refusal among them, else the settle's status.
uint32_t SettleWrites(ODS_BACKUP_STREAM* stream) {
  const uint32_t settled = PrvOdsBackupCalls().settleDevice(stream->device);
  const uint32_t refused = stream->writes.refused.exchange(SVC_OK);
  return refused != SVC_OK ? refused : settled;
}

// The buffers of the open object after its posted begin record, each sent and given back; the
// device controller writes one while the next ones arrive. The begin record's answer comes
// while the first buffer is read, and is taken before any data record goes, so that none
// follows a refused begin record. The data records' answers are taken when the connection's
// window is full and before the object ends; a refusal seen ends the object's writes. Fills
// the entry's statuses.
void WriteBuffers(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry, uint32_t* closeFlags) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagODSOBJECT* object = nullptr;
  uint32_t status = PrvGetObjectFor(0, stream->object, &object);
  const uint32_t begun = status == SVC_OK ? SVC_OK : SettleWrites(stream);
  if (status != SVC_OK) {
    entry->objectStatus = status;
    entry->deviceStatus = begun;
    return;
  }
  _tagSYSIO* buffer = nullptr;
  status = OdsClsClientGetObjectReadBuffer(object, &buffer);
  entry->deviceStatus = SettleWrites(stream);
  if (entry->deviceStatus != SVC_OK && status == SVC_OK) {
    SUP_IGNORE_STATUS(OdsClsClientPutObjectReadBuffer(object, buffer));
    status = entry->deviceStatus;
  }
  bool posted = false;
  while (status == SVC_OK) {
    const uint32_t flags = OdsClsCheckTaskFlags(stream);
    SYSDATA header{};
    if (flags != SVC_OK) {
      entry->deviceStatus = flags;
    } else if (LclPrepareDataRecord(stream, buffer, &header) != SVC_OK) {
      entry->objectStatus = SVC_BAD_ARGUMENT;
    }
    if (entry->deviceStatus != SVC_OK || entry->objectStatus != SVC_OK) {
      SUP_IGNORE_STATUS(OdsClsClientPutObjectReadBuffer(object, buffer));
      break;
    }
    stream->bytesWritten.fetch_add(header.cmpSize);
    stream->bytesRepresented.fetch_add(header.uncSize);
    stream->sinceSignal.fetch_add(header.cmpSize / 1024);
    uint32_t sent = calls.postBuffer(stream->device, &buffer, &stream->writes.answer);
    posted = posted || sent == SVC_OK;
    if (sent == SVC_OK) sent = stream->writes.refused.load();
    // The device controller may hand back another buffer than it took: the pool keeps its size.
    if (buffer != nullptr && SvcResizeIOBuffer(ODS_POOL_CAPACITY, &buffer) != SVC_OK &&
        sent == SVC_OK) {
      sent = SVC_NO_MEMORY;
    }
    if (buffer != nullptr) SUP_IGNORE_STATUS(OdsClsClientPutObjectReadBuffer(object, buffer));
    buffer = nullptr;
    if (sent != SVC_OK) {
      entry->deviceStatus = sent;
      break;
    }
    stream->currentBytes.fetch_add(header.cmpSize);
    entry->bytes += header.cmpSize;
    status = OdsClsClientGetObjectReadBuffer(object, &buffer);
  }
  if (posted) {
    const uint32_t settled = SettleWrites(stream);
    if (entry->deviceStatus == SVC_OK) entry->deviceStatus = settled;
  }
  if (entry->deviceStatus == SVC_OK && entry->objectStatus == SVC_OK) {
    if (status == ODS_STATUS_END_OF_OBJECT) {
      *closeFlags |= ODS_CLOSE_COMPLETE;
    } else {
      entry->objectStatus = status;
    }
  }
  SUP_IGNORE_STATUS(PrvPutObject(stream->object, &object));
}

// A refused signal 24 fails the object with the catalog's status.
void SettleCurrentObject(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  const uint32_t answered = PrvSig_BkpSettleCurrentObject(stream);
  if (answered != SVC_OK && entry->objectStatus == SVC_OK) entry->objectStatus = answered;
}

// An entry's records all answered: its trace, the failed count and its done mark.
void FinishEntry(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  if (entry->objectStatus == SVC_OK && entry->deviceStatus == SVC_OK) {
    Msg(ODS_TRACE_QUEUE, "OdsQue: Completed %s %16.16lx", entry->displayPath,
        static_cast<unsigned long long>(entry->endPosition));
  } else {
    Lock(stream);
    const uint64_t failed = ++stream->failedCount;
    Unlock(stream);
    Msg(ODS_TRACE_QUEUE, "OdsQue: Failed %s %16.16lx %lu %lu", entry->displayPath,
        static_cast<unsigned long long>(entry->endPosition),
        static_cast<unsigned long>(entry->objectStatus),
        static_cast<unsigned long>(entry->deviceStatus));
    Msg(ODS_TRACE_QUEUE, "OdsQue: Total failed count is %lu",
        static_cast<unsigned long long>(failed));
  }
  Lock(stream);
  entry->done = 1;
  Unlock(stream);
}

// With the queue lock held: a finished entry goes back free for the walk to report.
void FreeEntry(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  PushHead(&stream->freeList, entry);
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->freeEvent));
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->progress));
}

// The answer of the entry's posted end record taken, a refusal failing the entry; the entry
// finished and freed. Its device status.
uint32_t EndObject(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  const uint32_t settled = SettleWrites(stream);
  if (settled != SVC_OK) entry->deviceStatus = settled;
  FinishEntry(stream, entry);
  Lock(stream);
  FreeEntry(stream, entry);
  Unlock(stream);
  return entry->deviceStatus;
}

// The object of the entry, from its open to its "OEND", which goes without waiting: the entry
// is left in `ending`, its answer owed. The end record owed of the object before is answered
// before this one's begin record goes; a refusal of it fails this object too, unwritten. The
// device status (0 when the device side held).
uint32_t LclBackupObject(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry,
                         ODS_QUEUE_ENTRY** ending) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagODSTSK* task = stream->task;
  entry->objectStatus = SVC_OK;
  entry->deviceStatus = SVC_OK;
  entry->bytes = 0;
  stream->currentKey.store(entry->key);
  stream->currentBytes.store(0);
  entry->objectStatus = PrvSig_BkpPostCurrentObject(stream, entry);
  const uint32_t objectFlags = PrvJobOptionFlags(task) | 1u;
  const uint32_t compType = PrvJobOptionCompression(task);
  bool opened = false;
  if (entry->objectStatus == SVC_OK) {
    entry->objectStatus =
        PrvOpenObject(stream->object, &entry->path, ODS_OPEN_BACKUP, objectFlags, compType, 0);
    opened = entry->objectStatus == SVC_OK;
  }
  if (*ending != nullptr) {
    entry->deviceStatus = EndObject(stream, *ending);
    *ending = nullptr;
  }
  uint32_t closeFlags = objectFlags;
  if (opened) {
    // The begin record's medium and position are needed only by the object's report: it goes
    // with the data records, and its answer is taken with theirs.
    stream->begin.entry = entry;
    if (entry->deviceStatus == SVC_OK) {
      entry->deviceStatus =
          calls.postHeader(stream->device, 0, ODS_RECORD_OBGN, 0, stream->deviceStream, compType,
                           nullptr, &stream->begin.answer);
    }
    if (entry->deviceStatus == SVC_OK) WriteBuffers(stream, entry, &closeFlags);
    const uint32_t closed = PrvCloseObject(stream->object, closeFlags);
    if (closed != SVC_OK && entry->objectStatus == SVC_OK) entry->objectStatus = closed;
    // The catalog's answer to the object's signal 24 is due before its end record, which then
    // carries a refusal as the object's failure.
    SettleCurrentObject(stream, entry);
    if (entry->deviceStatus == SVC_OK) {
      uint32_t info[ODS_OBJECT_INFO_WORDS]{};
      if (PrvGetObjectInfo(stream->object, info) == SVC_OK)
        std::memcpy(entry->info, info, sizeof info);
      const uint64_t value = uint64_t{entry->info[5]} | (uint64_t{entry->info[6]} << 32);
      stream->end.entry = entry;
      entry->deviceStatus =
          calls.postHeader(stream->device, 0, ODS_RECORD_OEND, entry->objectStatus,
                           stream->deviceStream, 0, &value, &stream->end.answer);
      if (entry->deviceStatus == SVC_OK) {
        *ending = entry;
        return SVC_OK;
      }
    }
  }
  SettleCurrentObject(stream, entry);
  FinishEntry(stream, entry);
  Lock(stream);
  FreeEntry(stream, entry);
  Unlock(stream);
  return entry->deviceStatus;
}

// Unordered: one largest (the head), then three smallest (the tail).
ODS_QUEUE_ENTRY* Choose(ODS_BACKUP_STREAM* stream, uint32_t* counter) {
  if (Ordered(stream)) return stream->queueList.first;
  if (*counter == 0) {
    *counter = 1;
    return stream->queueList.first;
  }
  *counter = (*counter + 1) % 4;
  return stream->queueList.last;
}

uint32_t LclServiceQueueThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* stream = static_cast<ODS_BACKUP_STREAM*>(arguments[0].value.pointer);
  uint32_t counter = 0;
  uint32_t result = SVC_OK;
  ODS_QUEUE_ENTRY* ending = nullptr;  // its end record posted, the answer owed
  Lock(stream);
  for (;;) {
    // Nothing to write next: the end record owed is answered before the thread waits, so the
    // object is reported and the stream may end.
    if (ending != nullptr && stream->queueList.first == nullptr) {
      Unlock(stream);
      result = EndObject(stream, ending);
      ending = nullptr;
      Lock(stream);
      stream->busy = 0;
      if (result != SVC_OK) break;
    }
    if (stream->queueList.first == nullptr) ++stream->emptyCount;
    Unlock(stream);
    SUP_IGNORE_STATUS(SvcWaitForEvent(stream->queueEvent));
    Lock(stream);
    if (stream->queueState != ODS_QUEUE_RUNNING) break;
    ODS_QUEUE_ENTRY* entry = Choose(stream, &counter);
    if (entry == nullptr) continue;
    stream->busy = 1;
    Remove(&stream->queueList, entry);
    Unlock(stream);
    result = LclBackupObject(stream, entry, &ending);
    Lock(stream);
    if (ending == nullptr) stream->busy = 0;
    if (result != SVC_OK) break;
  }
  if (ending != nullptr) {
    Unlock(stream);
    const uint32_t ended = EndObject(stream, ending);
    Lock(stream);
    stream->busy = 0;
    if (result == SVC_OK) result = ended;
  }
  stream->queueResult = result;
  stream->queueState = ODS_QUEUE_STOPPED;
  Unlock(stream);
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->progress));
  // Nothing frees entries any more: a submitter waiting for one wakes and sees the stop.
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->freeEvent));
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->queueEnded));
  return SVC_OK;
}

// The status a submission or wait gets once the queue thread has stopped.
uint32_t StoppedResult(const ODS_BACKUP_STREAM* stream) {
  return stream->queueResult != SVC_OK ? stream->queueResult : uint32_t{ODS_STATUS_CANCELLED};
}

}  // namespace

// ---- Queue life ----

uint32_t LclAllocateQueueEntries(ODS_BACKUP_STREAM* stream) {
  uint32_t status = SvcAllocateResourceLock(kQueueLockName, &stream->queueLock);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kQueueEventName, &stream->queueEvent);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kFreeEventName, &stream->freeEvent);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kQueueEndedName, &stream->queueEnded);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kProgressName, &stream->progress);
  if (status == SVC_OK) {
    status = SvcAllocateSignalEvent(kAnsweredName, &stream->currentObjectSignal.answered);
  }
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kReportsName, &stream->reports[0].answered);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kPollName, &stream->poll.answered);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kNextName, &stream->nextAnswered);
  for (ODS_POSTED_SIGNAL& report : stream->reports) report.answered = stream->reports[0].answered;
  for (uint32_t made = 0; status == SVC_OK && made < ODS_QUEUE_ENTRIES; ++made) {
    auto* entry = new (std::nothrow) ODS_QUEUE_ENTRY();
    if (entry == nullptr) {
      status = SVC_NO_MEMORY;
      break;
    }
    PushTail(&stream->freeList, entry);
    status = SvcSignalEvent(stream->freeEvent);
  }
  if (status != SVC_OK) {
    LclReleaseQueue(stream);
    return status;
  }
  // Entries may be queued from here on; the thread that writes them may start later. A pass
  // begins with no report owed or refused.
  stream->queueState = ODS_QUEUE_RUNNING;
  stream->queueResult = SVC_OK;
  stream->nextReport = 0;
  stream->reportRefused = SVC_OK;
  stream->writes.answer.answered = WriteAnswered;
  stream->writes.stream = stream;
  stream->writes.refused.store(SVC_OK);
  stream->begin.answer.answered = BeginAnswered;
  stream->begin.stream = stream;
  stream->end.answer.answered = EndAnswered;
  stream->end.stream = stream;
  return SVC_OK;
}

uint32_t LclStartQueueThread(ODS_BACKUP_STREAM* stream) {
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = stream;
  const uint32_t status =
      SvcAllocateThread(LclServiceQueueThread, kQueueThreadName, SVC_STACK_SERVICE, 1, &argument);
  if (status != SVC_OK) {
    Lock(stream);
    stream->queueState = ODS_QUEUE_STOPPED;
    Unlock(stream);
    return status;
  }
  stream->queueStarted = 1;
  return SVC_OK;
}

uint32_t LclAllocateQueue(ODS_BACKUP_STREAM* stream) {
  uint32_t status = LclAllocateQueueEntries(stream);
  if (status != SVC_OK) return status;
  status = LclStartQueueThread(stream);
  if (status != SVC_OK) LclReleaseQueue(stream);
  return status;
}

void LclReleaseQueue(ODS_BACKUP_STREAM* stream) {
  if (stream->queueLock != 0 && stream->queueStarted != 0) {
    Lock(stream);
    if (stream->queueState != ODS_QUEUE_STOPPED) {
      stream->queueState = ODS_QUEUE_STOPPING;
      SUP_IGNORE_STATUS(SvcSignalEvent(stream->queueEvent));
    }
    Unlock(stream);
    // The thread signals its end last of all; the wait is reported while it lasts.
    uint32_t waited = 0;
    while (SvcWaitForEventTimeout(stream->queueEnded, kJoinStepMs) == SVC_TIMEOUT) {
      waited += kJoinStepMs;
      if (waited % kJoinReportMs == 0) {
        Msg(ODS_TRACE_CRITICAL, "OdsBkp: Still waiting for the queue thread to stop");
      }
    }
    stream->queueStarted = 0;
  }
  if (stream->queueLock != 0) {
    // The walk's reports and the last poll still on their way are answered before the stream
    // goes; the pass is over, so a refused poll stops nothing more.
    SUP_IGNORE_STATUS(PrvSig_BkpSettleReports(stream));
    SUP_IGNORE_STATUS(PrvSig_BkpSettlePoll(stream));
    while (stream->freeList.first != nullptr) {
      ODS_QUEUE_ENTRY* entry = stream->freeList.first;
      Remove(&stream->freeList, entry);
      SUP_IGNORE_STATUS(OdsClsSignalCompleted(stream, entry));
      delete entry;
    }
    // Entries never written are reported failed with the queue's result.
    const uint32_t result = StoppedResult(stream);
    while (stream->queueList.first != nullptr) {
      ODS_QUEUE_ENTRY* entry = stream->queueList.first;
      Remove(&stream->queueList, entry);
      SUP_IGNORE_STATUS(PrvSig_BkpObjectFail(stream, entry, result));
      delete entry;
    }
  }
  FreeAll(&stream->freeList);
  FreeAll(&stream->queueList);
  ReleaseHandle(&stream->queueLock, SvcReleaseResourceLock);
  ReleaseHandle(&stream->queueEvent, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->freeEvent, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->queueEnded, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->progress, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->currentObjectSignal.answered, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->reports[0].answered, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->poll.answered, SvcReleaseSignalEvent);
  ReleaseHandle(&stream->nextAnswered, SvcReleaseSignalEvent);
  for (ODS_POSTED_SIGNAL& report : stream->reports) report.answered = 0;
  stream->queueState = ODS_QUEUE_STOPPED;
}

// ---- Exported to agents ----

uint32_t OdsClsSetOrderEnforcement(ODS_BACKUP_STREAM* stream, uint32_t on) {
  if (stream != nullptr) stream->orderEnforcement.store(on != 0 ? 1 : 0);
  return SVC_OK;
}

uint32_t OdsClsSignalCompleted(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry) {
  if (stream == nullptr || entry == nullptr) return SVC_BAD_ARGUMENT;
  if (!TakeDone(stream, entry)) return SVC_OK;
  return Report(stream, entry);
}

uint32_t OdsClsSignalPendingComplete(ODS_BACKUP_STREAM* stream) {
  if (stream == nullptr || stream->queueLock == 0) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(SvcWaitForEvent(stream->freeEvent));
  Lock(stream);
  ODS_QUEUE_ENTRY* entry = stream->freeList.first;
  if (entry != nullptr) Remove(&stream->freeList, entry);
  Unlock(stream);
  uint32_t status = SVC_OK;
  if (entry != nullptr) {
    status = OdsClsSignalCompleted(stream, entry);
    Lock(stream);
    PushTail(&stream->freeList, entry);
    Unlock(stream);
  }
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->freeEvent));
  return status;
}

uint32_t OdsClsBackupObject(ODS_BACKUP_STREAM* stream) {
  if (stream == nullptr || stream->queueLock == 0) return SVC_BAD_ARGUMENT;
  if ((stream->current.flags & ODS_SELECT_SKIP) != 0) return SVC_OK;
  ODS_QUEUE_ENTRY* entry = nullptr;
  for (;;) {
    Lock(stream);
    if (stream->queueState != ODS_QUEUE_RUNNING) {
      const uint32_t result = StoppedResult(stream);
      Unlock(stream);
      return result;
    }
    if (stream->freeList.first == nullptr) ++stream->noFreeCount;
    Unlock(stream);
    SUP_IGNORE_STATUS(SvcWaitForEvent(stream->freeEvent));
    Lock(stream);
    if (stream->queueState != ODS_QUEUE_RUNNING) {
      const uint32_t result = StoppedResult(stream);
      Unlock(stream);
      // Pass the wake on to the next waiter.
      SUP_IGNORE_STATUS(SvcSignalEvent(stream->freeEvent));
      return result;
    }
    entry = stream->freeList.first;
    if (entry != nullptr) Remove(&stream->freeList, entry);
    Unlock(stream);
    if (entry != nullptr) break;
  }
  const uint32_t reported = PostCompleted(stream, entry);
  if (reported != SVC_OK) {
    // The entry goes back free, unwritten; a report of it still owed goes out with the
    // queue's release.
    Lock(stream);
    PushHead(&stream->freeList, entry);
    Unlock(stream);
    SUP_IGNORE_STATUS(SvcSignalEvent(stream->freeEvent));
    return reported;
  }
  const DTBOBJECT& object = stream->current;
  entry->done = 0;
  entry->objectStatus = SVC_OK;
  entry->deviceStatus = SVC_OK;
  entry->mediaId = SVC_GUID{};
  entry->beginPosition = 0;
  entry->endPosition = 0;
  entry->objectId = object.objectId;
  entry->key = uint64_t{object.dataSizeLow} | (uint64_t{object.dataSizeHigh} << 32);
  SUP_IGNORE_STATUS(EntCopyPath(&entry->path, &stream->path, sizeof entry->path));
  entry->displayPath[0] = '\0';
  if (stream->task->displayPaths != 0) {
    SUP_IGNORE_STATUS(
        EntConvertToDisplayPath(&entry->path, 0, sizeof entry->displayPath, entry->displayPath));
  }
  std::memset(entry->info, 0, sizeof entry->info);
  entry->info[4] = object.modifyTime;
  entry->info[5] = object.dataSizeLow;
  entry->info[6] = object.dataSizeHigh;
  entry->info[7] = object.attributes;
  Msg(ODS_TRACE_BACKUP, "OdsBkp: Submitting object to backup queue %s", entry->displayPath);
  Lock(stream);
  Enqueue(stream, entry);
  Unlock(stream);
  SUP_IGNORE_STATUS(SvcSignalEvent(stream->queueEvent));
  return SVC_OK;
}

uint32_t OdsClsWaitForObjectToComplete(ODS_BACKUP_STREAM* stream, const SVC_GUID* objectId) {
  if (stream == nullptr || objectId == nullptr || stream->queueLock == 0) return SVC_BAD_ARGUMENT;
  for (;;) {
    Lock(stream);
    bool pending = stream->busy != 0;
    if (!pending) {
      for (ODS_QUEUE_ENTRY* at = stream->freeList.first; at != nullptr; at = at->next) {
        if (at->done != 0 && SvcCompareGuid(&at->objectId, objectId) == 0) {
          const uint32_t status = at->deviceStatus != SVC_OK ? at->deviceStatus : at->objectStatus;
          Unlock(stream);
          return status;
        }
      }
      for (ODS_QUEUE_ENTRY* at = stream->queueList.first; at != nullptr; at = at->next) {
        if (SvcCompareGuid(&at->objectId, objectId) == 0) pending = true;
      }
      // Entries never written stay queued once the thread has stopped.
      if (stream->queueState == ODS_QUEUE_STOPPED) pending = false;
    }
    Unlock(stream);
    if (!pending) break;
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(stream->progress, ODS_QUEUE_WAIT_MS));
  }
  Msg(ODS_TRACE_CRITICAL, "OdsBkp: Object wait failed with not found error for object");
  return ODS_STATUS_NOT_FOUND;
}

// Both forms wait until the queue list is empty and no object is being written.
uint32_t OdsClsWaitForStreamObjects(ODS_BACKUP_STREAM* stream, uint32_t) {
  if (stream == nullptr || stream->queueLock == 0) return SVC_BAD_ARGUMENT;
  uint32_t waits = 0;
  for (;;) {
    Lock(stream);
    if (stream->queueState == ODS_QUEUE_STOPPED) {
      const uint32_t result = stream->queueResult;
      Unlock(stream);
      return result;
    }
    const bool pending = stream->queueList.first != nullptr || stream->busy != 0;
    Unlock(stream);
    // Every object written: the walk's reports are answered, a refusal among them the result.
    if (!pending) return PrvSig_BkpSettleReports(stream);
    // Every object written wakes the wait early; the poll comes after 20 quiet steps.
    if (SvcWaitForEventTimeout(stream->progress, ODS_QUEUE_WAIT_MS) == SVC_OK) continue;
    if (++waits % ODS_QUEUE_WAITS_PER_POLL == 0) {
      SUP_IGNORE_STATUS(OdsClsCheckTaskFlagsEx(stream, 1));
      SUP_IGNORE_STATUS(OdsClsSignalPendingComplete(stream));
    }
  }
}
