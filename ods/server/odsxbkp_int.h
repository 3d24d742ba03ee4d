// Backups: the backup streams, their queue and walk, the signals to the catalog and the calls
// of a backup (odsxstrm.cpp, odsxqueue.cpp, odsxwalk.cpp, odsxsig.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "dcs/device.h"
#include "dtb/alert.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "dtb/walk.h"
#include "ods/protocol.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/iobuf.h"
#include "sup/sysdata.h"

// ---- Backup streams and the backup queue (odsxstrm.cpp, odsxqueue.cpp, odsxsig.cpp) ----
//
// Lock order: a task's lock, then a stream's queue lock. The queue lock is never held across a
// device or catalog call or an event wait. Fields the signals copy from the stream are written
// either before the queue thread starts or after it has ended (device, stream numbers), or
// under the queue lock (the current root), or are atomics (rates, counters, key).
enum : uint32_t {
  ODS_QUEUE_ENTRIES = 256,
  ODS_STREAMS_LIVE = 51,
  ODS_ROOTS_MAX = 327680,  // the most roots one stream answer may name
  ODS_DEVICE_SLOT_MAX = 127,
  ODS_POLL_THRESHOLD_MAX = 307200,  // KiB
  ODS_THROTTLE_MS = 2500,
  ODS_SIGNAL_REPEAT_MS = 1000,
  ODS_QUEUE_WAIT_MS = 500,
  ODS_QUEUE_WAITS_PER_POLL = 20,
  ODS_STATUS_TOO_SMALL = 123,
  ODS_STATUS_NO_MORE = 64,
  ODS_STATUS_DEVICE_BUSY = 1043,
  ODS_STATUS_NOT_FOUND = 3020,
  ODS_STATUS_STREAMS_FAILED = 5111,
  ODS_RECORD_SBGN = 0x4E474253,
  ODS_RECORD_SEND = 0x444E4553,
  ODS_RECORD_OBGN = 0x4E47424F,
  ODS_RECORD_OEND = 0x444E454F,
  ODS_RECORD_MODE_AT = 56,  // the LTF_WRITE mode word in a buffer's packet
  ODS_SELECT_OBJECT = 0x4000000,
  ODS_SELECT_CHILDREN = 0x8000000,
  ODS_SELECT_SKIP = 0x10000000,
  ODS_SELECT_CONTAINER = 0x20,
  ODS_SELECT_COMMAND = 0x2000,
  ODS_WALK_SKIP = 0x4,
  ODS_CLOSE_COMPLETE = 0x100,
  ODS_QUEUE_STOPPED = 0,
  ODS_QUEUE_RUNNING = 1,
  ODS_QUEUE_STOPPING = 2,
  ODS_TRACE_BACKUP = 203,
  ODS_TRACE_QUEUE = 202,
  ODS_TRACE_WALK = 201,
  ODS_TRACE_CRITICAL = 1952,
  ODS_CLASS_MACHINE = 1027,
  ODS_CLASS_DISPLAY_ROOT = 1025,
  ODS_CLASS_WALK_DISPLAY_ROOT = 384,
  ODS_CLASS_MACHINE_SKIP_A = 1536,
  ODS_CLASS_MACHINE_SKIP_B = 1648,
};

// Task signal codes.
enum : uint32_t {
  ODS_SIG_STREAM_POLL = 16,
  ODS_SIG_ALLOCATE_STREAM = 17,
  ODS_SIG_RELEASE_STREAM = 18,
  ODS_SIG_ALLOCATE_DEVICE = 19,
  ODS_SIG_RELEASE_DEVICE = 20,
  ODS_SIG_INIT_DEVICE = 21,
  ODS_SIG_DEINIT_DEVICE = 22,
  ODS_SIG_SET_STREAM_ROOT = 23,
  ODS_SIG_SET_CURRENT_OBJECT = 24,
  ODS_SIG_OBJECT_FAIL = 25,
  ODS_SIG_OBJECT_COMPLETE = 26,
  ODS_SIG_STREAM_STOP = 27,
  ODS_SIG_TASK_FLAGS = 28,
  ODS_SIG_STREAM_CREATION_ERROR = 30,
};

struct ODS_QUEUE_ENTRY {
  ODS_QUEUE_ENTRY* next;
  ODS_QUEUE_ENTRY* previous;
  uint32_t done;
  uint32_t objectStatus;
  uint32_t deviceStatus;
  SVC_GUID mediaId;
  uint64_t beginPosition;
  uint64_t endPosition;
  uint32_t info[ODS_OBJECT_INFO_WORDS];
  uint64_t key;
  // The data bytes the entry's object sent to the device: its completion is reported later,
  // when the stream's own count already belongs to another object.
  uint64_t bytes;
  SVC_GUID objectId;
  _tagDTBPATH path;
  char displayPath[ODS_PATH_MAX_BYTES];
};

struct ODS_ENTRY_LIST {
  ODS_QUEUE_ENTRY* first;
  ODS_QUEUE_ENTRY* last;
};

struct ODS_BACKUP_STREAM;

// A signal of the queue thread sent without waiting for its answer. Its answer is read when
// the view's connection is next used or settled, on whichever thread that is, and signals the
// event `answered` once it is kept; the queue thread takes it before the object's end record.
struct ODS_POSTED_SIGNAL {
  DTB_TASK_SIGNAL_ANSWER answer;  // first: the answer's callback finds the rest from it
  ODS_BACKUP_STREAM* stream;
  uint32_t code;
  bool owed;  // the sending thread's own
  std::atomic<uint32_t> status;
  std::atomic<uint32_t> done;  // set once the answer is kept
  SVC_HANDLE answered;         // signal event, one count per answer; slots may share one
};

// The data records of the object being written, sent to the device controller without
// waiting for their answers; the queue thread takes them all before the object's end record,
// so an "OEND" never follows a refused record. An answer is read on whichever thread uses the
// device's connection next: the fields it writes are atomics.
struct ODS_POSTED_WRITES {
  DCS_WRITE_ANSWER answer;  // first: the answer's callback finds the rest from it
  ODS_BACKUP_STREAM* stream;
  std::atomic<uint32_t> refused;  // the first refusal since the object's first record
};

// The begin record of the object being written, sent without waiting for its answer like the
// object's data records, and taken with theirs; the answer's medium and position go into the
// entry, read by the queue thread once the answers are taken.
struct ODS_POSTED_HEADER {
  DCS_HEADER_ANSWER answer;  // first: the answer's callback finds the rest from it
  ODS_BACKUP_STREAM* stream;
  ODS_QUEUE_ENTRY* entry;
};

// The walk's next child, asked for ahead of the child being processed (odsxwalk.cpp): one per
// container level being walked, on the walk thread's stack. Its answer is read on whichever
// thread uses the view's connection next; the fields it writes are atomics, the record is
// written before `done`.
struct ODS_NEXT_CHILD {
  DTB_NEXT_OBJECT_ANSWER answer;  // first: the answer's callback finds the rest from it
  SVC_HANDLE answered;            // the stream's event, one count per answer
  bool owed;                      // the walk thread's own
  std::atomic<uint32_t> status;
  std::atomic<uint32_t> done;
  DTBOBJECT record;
};

enum : uint32_t { ODS_POSTED_REPORTS = 8 };  // reports of the walk whose answers may be owed

struct ODS_BACKUP_STREAM {
  ODS_BACKUP_STREAM* next;  // the task's stream list, under the task lock
  ODS_BACKUP_STREAM* previous;
  _tagODSTSK* task;  // pinned for the stream's life
  SVC_HANDLE taskHandle;
  uint64_t cursor;
  uint32_t deviceAllocated;
  uint32_t deviceInitialised;
  uint32_t streamAllocated;
  std::atomic<uint32_t> orderEnforcement;
  // Under the queue lock.
  SVC_HANDLE queueLock;
  uint32_t queueResult;
  uint32_t queueState;
  uint32_t busy;
  ODS_ENTRY_LIST freeList;
  ODS_ENTRY_LIST queueList;
  uint32_t emptyCount;
  uint32_t noFreeCount;
  uint64_t failedCount;
  SVC_GUID currentRoot;
  // Counting events: free entries, queued entries plus stop requests; one count per object
  // written (the waits for objects), and the queue thread's end (its join).
  SVC_HANDLE freeEvent;
  SVC_HANDLE queueEvent;
  SVC_HANDLE progress;
  SVC_HANDLE queueEnded;
  uint32_t queueStarted;
  SVC_GUID streamId;
  SVC_GUID deviceId;
  uint32_t deviceStream;
  SVC_HANDLE device;
  SVC_GUID nodeId;
  SVC_HANDLE object;
  std::atomic<uint32_t> rate;
  std::atomic<uint32_t> previousRate;
  std::atomic<uint32_t> sinceSignal;  // KiB
  std::atomic<uint32_t> threshold;    // KiB
  std::atomic<uint64_t> bytesWritten;
  std::atomic<uint64_t> bytesRepresented;
  std::atomic<uint64_t> currentKey;
  std::atomic<uint64_t> currentBytes;
  uint32_t rootCount;
  SVC_GUID* roots;
  DTBOBJECT current;  // the walk's, on the stream thread
  _tagDTBPATH path;
  char displayPath[ODS_PATH_MAX_BYTES];
  uint32_t waitForLast;
  std::atomic<uint32_t> activeStreams;
  SVC_HANDLE macroContext;
  ODS_POSTED_SIGNAL currentObjectSignal;  // signal 24 of the object being written
  // The poll of the checks without force, sent without waiting; the check that claimed it
  // (under the queue lock) is its only user until it gives it back.
  ODS_POSTED_SIGNAL poll;
  uint32_t pollClaimed;  // under the queue lock
  // The walk's reports (25, 26) of entries taken back, sent in turn; the walk's own.
  ODS_POSTED_SIGNAL reports[ODS_POSTED_REPORTS];
  uint32_t nextReport;
  uint32_t reportRefused;  // the first refusal of a report, answered from then on
  ODS_POSTED_WRITES writes;
  ODS_POSTED_HEADER begin;
  // The end record of the object written last, sent without waiting: its answer is taken before
  // the next object's begin record goes, or before the queue thread waits or stops.
  ODS_POSTED_HEADER end;
  SVC_HANDLE nextAnswered;  // the event of the walk's next children asked for ahead
};

// The catalog and device controller calls of a backup, and the clock of its timed repeats,
// behind one table: the client calls by default, the test's own in tests.
struct ODS_BACKUP_CALLS {
  uint32_t (*taskSignal)(SVC_HANDLE view, DTBTSK_SIG* record);
  // A signal sent without waiting for its answer, and the wait for the answers still owed on
  // the view's connection.
  uint32_t (*postSignal)(SVC_HANDLE view, const DTBTSK_SIG* record, DTB_TASK_SIGNAL_ANSWER* answer);
  uint32_t (*settleSignals)(SVC_HANDLE view);
  uint32_t (*nextStream)(SVC_HANDLE task, SVC_HANDLE view, const SVC_GUID* node, SVC_GUID* cursor,
                         uint32_t* waitForLast, uint32_t* capacity, SVC_GUID* roots);
  uint32_t (*allocateCursor)(SVC_HANDLE view, uint64_t* cursor);
  uint32_t (*releaseCursor)(SVC_HANDLE view, uint64_t cursor);
  uint32_t (*pushCursor)(SVC_HANDLE view, uint64_t cursor);
  uint32_t (*popCursor)(SVC_HANDLE view, uint64_t cursor);
  uint32_t (*getObject)(_tagODSTSK* task, const SVC_GUID* objectId, DTBOBJECT* record);
  uint32_t (*getPath)(_tagODSTSK* task, const SVC_GUID* objectId, uint32_t size, _tagDTBPATH* path);
  uint32_t (*firstChild)(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                         DTBOBJECT* record);
  uint32_t (*nextChild)(_tagODSTSK* task, uint64_t cursor, DTBOBJECT* record);
  // The next child asked for without waiting; its answer is read as a posted signal's is.
  uint32_t (*postNextChild)(_tagODSTSK* task, uint64_t cursor, DTB_NEXT_OBJECT_ANSWER* answer);
  uint32_t (*connectDevice)(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE* handle);
  uint32_t (*disconnectDevice)(SVC_HANDLE device);
  uint32_t (*writeHeader)(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                          uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                          SVC_GUID* media, uint64_t* position);
  // A data record sent without waiting for its answer, and the wait for the answers still owed
  // on the device's connection.
  uint32_t (*postBuffer)(SVC_HANDLE device, _tagSYSIO** buffer, DCS_WRITE_ANSWER* answer);
  uint32_t (*postHeader)(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                         uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                         DCS_HEADER_ANSWER* answer);
  uint32_t (*settleDevice)(SVC_HANDLE device);
  uint32_t (*flushWrite)(SVC_HANDLE device);
  // Waits up to the time, ending at once when the task is cancelled.
  void (*wait)(_tagODSTSK* task, uint32_t milliseconds);
  // The restore's reboot alerts and their job-log lines.
  uint32_t (*raiseAlert)(SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert);
  uint32_t (*logStringError)(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t status,
                             const char* text);
  uint32_t (*isDrMode)();
  // Milliseconds of the clock the timed repeats keep to (monotonic).
  uint64_t (*clockMs)();
};
const ODS_BACKUP_CALLS& PrvOdsBackupCalls();
// Null puts the client calls back.
void PrvOdsSetBackupCalls(const ODS_BACKUP_CALLS* calls);

// Starts the throttler thread of the task; the status of that start.
[[nodiscard]] uint32_t PrvTask_RunBackup(SVC_HANDLE task, uint32_t enforceOrder);
// Cancelled first by the caller: waits until the task's throttler and stream threads ended.
void PrvOdsJoinBackup(_tagODSTSK* task);

// Signals (odsxsig.cpp).
void LclSetupTaskSignal(uint32_t code, const _tagODSTSK* task, DTBTSK_SIG* record);
void LclSetupBackupSignal(uint32_t code, ODS_BACKUP_STREAM* stream, DTBTSK_SIG* record);
[[nodiscard]] uint32_t LclSignalDtbTask(_tagODSTSK* task, DTBTSK_SIG* record);
[[nodiscard]] uint32_t LclSignalDtbStream(ODS_BACKUP_STREAM* stream, DTBTSK_SIG* record);
[[nodiscard]] uint32_t PrvSig_BkpGetTaskFlags(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpAllocateStream(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpReleaseStream(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpAllocateDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpReleaseDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpInitDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpDeinitDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpSetStreamRoot(ODS_BACKUP_STREAM* stream);
// Signal 24 sent without waiting; PrvSig_BkpSettleCurrentObject takes its answer. The status
// of the send.
[[nodiscard]] uint32_t PrvSig_BkpPostCurrentObject(ODS_BACKUP_STREAM* stream,
                                                   const ODS_QUEUE_ENTRY* entry);
// The status the catalog answered the posted signal 24 with, once it is read; 0 when none is
// owed.
[[nodiscard]] uint32_t PrvSig_BkpSettleCurrentObject(ODS_BACKUP_STREAM* stream);
// The report of a finished entry: 25 with the device's or else the object's failure, else 26.
void LclSetupObjectReport(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                          DTBTSK_SIG* record);
// The entry's report sent without waiting, in the next report slot, whose earlier answer
// PrvSig_BkpSettleNextReport must have taken. The status of the send.
[[nodiscard]] uint32_t PrvSig_BkpPostReport(ODS_BACKUP_STREAM* stream,
                                            const ODS_QUEUE_ENTRY* entry);
// The answer of the report the next slot holds: 0, or the first refusal of any report.
[[nodiscard]] uint32_t PrvSig_BkpSettleNextReport(ODS_BACKUP_STREAM* stream);
// Every report's answer still owed: the first refusal of any report, else 0.
[[nodiscard]] uint32_t PrvSig_BkpSettleReports(ODS_BACKUP_STREAM* stream);
// The poll of a check without force (signal 16), while the stream's queue is up.
enum class OdsPoll {
  kWait,         // no posted poll here: the caller polls and waits
  kSent,         // posted; the earlier poll's answer was 0
  kOutstanding,  // the earlier poll is unanswered, or another check holds it: nothing sent
  kRefused,      // the earlier poll's answer, a failure, is the status: nothing sent
};
[[nodiscard]] OdsPoll PrvSig_BkpPostPoll(ODS_BACKUP_STREAM* stream, uint32_t* status);
// The answer of the posted poll still owed: 0 when none is.
[[nodiscard]] uint32_t PrvSig_BkpSettlePoll(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpObjectFail(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                                            uint32_t status);
// The catalog's answer to the stream stop is its status: 0 asks for a new pass.
[[nodiscard]] uint32_t PrvSig_BkpStreamStop(ODS_BACKUP_STREAM* stream, uint32_t status);
[[nodiscard]] uint32_t PrvSig_GetTaskFlags(_tagODSTSK* task);
[[nodiscard]] uint32_t PrvSig_StreamCreationError(_tagODSTSK* task, const SVC_GUID* node,
                                                  uint32_t status);

// Queue (odsxqueue.cpp): the lists and events, then the thread; the allocation does both.
[[nodiscard]] uint32_t LclAllocateQueueEntries(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t LclStartQueueThread(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t LclAllocateQueue(ODS_BACKUP_STREAM* stream);
// Readies an object's read buffer as a data record of the stream: 36 for a tag the device side
// does not know or more than 1 MiB of data.
[[nodiscard]] uint32_t LclPrepareDataRecord(ODS_BACKUP_STREAM* stream, _tagSYSIO* buffer,
                                            SYSDATA* header);
void LclReleaseQueue(ODS_BACKUP_STREAM* stream);
// Device and stream steps of a stream thread (odsxstrm.cpp).
[[nodiscard]] uint32_t LclAllocateDevice(ODS_BACKUP_STREAM* stream);
void LclReleaseDevice(ODS_BACKUP_STREAM* stream);

extern "C" {
SUP_EXPORT uint32_t OdsClsBackupObject(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsSetOrderEnforcement(ODS_BACKUP_STREAM* stream, uint32_t on);
SUP_EXPORT uint32_t OdsClsSignalCompleted(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry);
SUP_EXPORT uint32_t OdsClsSignalPendingComplete(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsWaitForObjectToComplete(ODS_BACKUP_STREAM* stream,
                                                  const SVC_GUID* objectId);
SUP_EXPORT uint32_t OdsClsWaitForStreamObjects(ODS_BACKUP_STREAM* stream, uint32_t children);
SUP_EXPORT uint32_t OdsClsCheckTaskFlags(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsCheckTaskFlagsEx(ODS_BACKUP_STREAM* stream, uint32_t force);
SUP_EXPORT uint32_t OdsClsProcessBackupObject(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsStandardObjectWalker(ODS_BACKUP_STREAM* stream);
}
