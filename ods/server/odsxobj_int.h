// Objects: their handles, open and close, the object lock, the buffer lists and the service
// thread's start, the compressors, the attribute block of a restore and the read and write
// paths with the object requests (odsxobj.cpp, odsxattr.cpp, odsxread.cpp, odsxwrite.cpp).
#pragma once

#include <cstdint>

#include "dtb/path.h"
#include "ods/classdrv.h"
#include "odsxtask_int.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/pinned.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/threadsafety.h"

// ---- Objects ----
enum : uint32_t {
  ODS_POOL_BUFFERS = 5,
  // A buffer of the pool: 1 MiB of data and what stands before it (the I/O buffer's header as
  // a 64-bit build lays it out and the 92 packet bytes).
  ODS_POOL_CAPACITY = 0x100074,
  ODS_BUFFER_DATA_BYTES = SYSDATA_MAX_DATA,
  // The block compressor can write up to N + 34 bytes before it falls back to a stored block.
  ODS_COMPRESS_WORK_BYTES = 34,
  ODS_ATTRIBUTE_BLOCK_MAX = 16u * 1024 * 1024,
  ODS_DEFAULT_OBJECT_CAP = 256,
  ODS_OPEN_VALUE_44_DEFAULT = 15000,
  ODS_ATTRIBUTE_SIGNATURE = 0x57128712,
  // Attribute block tags.
  ODS_TAG_SIGNATURE = 1,
  ODS_TAG_PATH = 4,
  ODS_TAG_VERSION = 5,
  ODS_TAG_CLASS = 3,
  ODS_TAG_VALUE_20 = 20,
  ODS_TAG_VALUE_44 = 44,
  ODS_TAG_VALUE_45 = 45,
  // Stop flags.
  ODS_STOP_READ = 0x1,
  ODS_STOP_WRITE = 0x2,
  // Service thread states.
  ODS_THREAD_NONE = 0,
  ODS_THREAD_RUNNING = 1,
  // Service states.
  ODS_SERVICE_IDLE = 0,
  ODS_SERVICE_READING = 1,
  ODS_SERVICE_WRITING = 2,
  ODS_SERVICE_COMPLETE = 3,
  ODS_SERVICE_ACKNOWLEDGED = 4,
  // Open modes and states.
  ODS_MODE_NONE = 0,
  ODS_OPEN_CLOSED = 0,
  ODS_OPEN_OPEN = 1,
  ODS_OPEN_DEFERRED = 2,
  ODS_COMPRESS_ON = 1,
  ODS_BUILD_VERSION = 0x00050000,
  ODS_TRACE_BUFFERS = 200,
};
static_assert(uint32_t{ODS_TASK_SPARE_BUFFERS} == uint32_t{ODS_POOL_BUFFERS});

// The compressors of an object that compresses, made at its first buffer worth handing off:
// kernel threads that compress consecutive buffers at once while the producer fills the next.
// Each buffer is compressed on its own, so the bytes are those of a compress on the
// producer's thread. A job is numbered as the producer hands it in (its filled buffer and the
// second buffer the block goes into, both taken on the producer's thread); the buffer that
// goes on joins the in-use list only once every earlier job's has, the other one goes back to
// the free list. The object lock guards the jobs and the counts; each job holds its buffers
// until it is committed, so the object never has more buffers than its pool.
enum : uint32_t {
  ODS_COMPRESSORS_PER_OBJECT = 2,  // two jobs hold four of the five buffers, the fifth fills
  ODS_COMPRESS_HAND_OFF_BYTES = 64 * 1024,  // smaller buffers compress on the producer's thread
  ODS_WAIT_SLICE_MS = 1000,                 // a bounded wait looks again this often
  ODS_WAIT_REPORT_MS = 180000,              // and reports at this period
};

struct ODS_COMPRESS_JOB {
  _tagSYSIO* filled;  // the data, until compressed
  _tagSYSIO* second;  // room for its block, until compressed
  _tagSYSIO* result;  // the buffer that goes on, once compressed and until committed
};

struct ODS_COMPRESSORS {
  // Under the object lock. Jobs by number modulo the slots: committed <= started <= submitted,
  // and submitted - committed < ODS_LIST_SLOTS.
  ODS_COMPRESS_JOB jobs[ODS_LIST_SLOTS];
  uint64_t submitted;
  uint64_t started;
  uint64_t committed;
  uint32_t stopping;
  uint32_t drainWaiters;
  // Set before the threads start, cleared after they are joined.
  uint32_t threads;
  ODS_EVENT jobEvent;      // one count per job handed in, one per thread at the stop
  ODS_EVENT drainedEvent;  // one count per waiter when the last job handed in is committed
  SVC_HANDLE context[ODS_COMPRESSORS_PER_OBJECT];
  void* work[ODS_COMPRESSORS_PER_OBJECT];
  SVC_SERVICE_THREAD thread[ODS_COMPRESSORS_PER_OBJECT];
};

enum : uint32_t { ODS_OBJECT_INFO_WORDS = 10 };

[[nodiscard]] uint32_t PrvAllocateObjectHandle(SVC_HANDLE task, SVC_HANDLE* handle);
[[nodiscard]] uint32_t PrvAllocateObjectHandleFor(SVC_HANDLE connection, SVC_HANDLE task,
                                                  SVC_HANDLE* handle);
[[nodiscard]] uint32_t PrvOpenObject(SVC_HANDLE handle, const _tagDTBPATH* path, uint32_t mode,
                                     uint32_t flags, uint32_t compType, uint32_t argument);
[[nodiscard]] uint32_t PrvDeferredOpenObject(_tagODSOBJECT* object);
[[nodiscard]] uint32_t PrvCloseObject(SVC_HANDLE handle, uint32_t closeFlags);
[[nodiscard]] uint32_t PrvReleaseObjectHandle(SVC_HANDLE handle);
[[nodiscard]] uint32_t PrvGetObjectInfo(SVC_HANDLE handle, uint32_t* info);
// Releases every object the connection allocated (its clean-up when it ends).
[[nodiscard]] uint32_t PrvReleaseObjectsOfConnection(SVC_HANDLE connection);
// Ends every object made on the task, whichever connection allocated it; a task's release
// calls it before it waits for the task's pins.
uint32_t PrvReleaseObjectsOfTask(SVC_HANDLE task);
// Test point (sup/fault.h) of how many objects one connection may hold,
// ODS_DEFAULT_OBJECT_CAP.
constexpr char kOdsObjectCapPoint[] = "data stream object cap";
SUP_STATUS OdsClsCheckObjectFlags(_tagODSOBJECT* object);
// Pins an object for a request of the connection: 1001 for an object another connection
// allocated.
[[nodiscard]] uint32_t PrvGetObjectFor(SVC_HANDLE connection, SVC_HANDLE handle,
                                       _tagODSOBJECT** object);
[[nodiscard]] uint32_t PrvPutObject(SVC_HANDLE handle, _tagODSOBJECT** object);
// A pinned object record.
using OdsPinnedObject = PrvPinned<_tagODSOBJECT, HANDLE_TYPE_ODSOBJECT>;

// Object lock and lists (the object's part, for the buffer paths).
// A lock that cannot be taken or given back is a fatal fault. Code holds it through the guards
// below; the two calls stay for the guards and for the functions whose contract is to take or
// give it.
void PrvLockObject(_tagODSOBJECT* object) SUP_ACQUIRE(object->lock);
void PrvUnlockObject(_tagODSOBJECT* object) SUP_RELEASE(object->lock);

// Holds an object's lock for its scope.
class SUP_SCOPED_CAPABILITY OdsObjectLock {
 public:
  explicit OdsObjectLock(_tagODSOBJECT* object) SUP_ACQUIRE(object->lock) : object_(object) {
    PrvLockObject(object_);
  }
  ~OdsObjectLock() SUP_RELEASE() { PrvUnlockObject(object_); }
  OdsObjectLock(const OdsObjectLock&) = delete;
  OdsObjectLock& operator=(const OdsObjectLock&) = delete;

 private:
  _tagODSOBJECT* object_;
};

// Gives a held object lock up for its scope and takes it back at the scope's end, around what
// must not run under it (a class driver, a wait, a hand-off of a buffer): what the lock guards
// may have changed when the scope ends.
class SUP_SCOPED_CAPABILITY OdsObjectUnlocked {
 public:
  explicit OdsObjectUnlocked(_tagODSOBJECT* object) SUP_RELEASE(object->lock) : object_(object) {
    PrvUnlockObject(object_);
  }
  ~OdsObjectUnlocked() SUP_RELEASE() { PrvLockObject(object_); }
  OdsObjectUnlocked(const OdsObjectUnlocked&) = delete;
  OdsObjectUnlocked& operator=(const OdsObjectUnlocked&) = delete;

 private:
  _tagODSOBJECT* object_;
};
void PrvSignal(ODS_EVENT* event);
void PrvWait(ODS_EVENT* event);
[[nodiscard]] bool PrvListPush(ODS_BUFFER_LIST* list, _tagSYSIO* buffer);
[[nodiscard]] bool PrvListPushFront(ODS_BUFFER_LIST* list, _tagSYSIO* buffer);
_tagSYSIO* PrvListPop(ODS_BUFFER_LIST* list);
// Gives a buffer to the free list and signals it.
void PrvFreeBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
// Sends an object command to the object's pinned class driver: 38 when it has none.
[[nodiscard]] uint32_t PrvCallObjectDriver(_tagODSOBJECT* object, uint32_t command,
                                           _tagSYSIO* buffer);
// Hands a buffer back to the head of the in-use list, for the consumer to take next.
void PrvRequeueBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
// One trace line of a buffer's header after `what` (trace class 200).
void PrvTraceBuffer(const char* what, const SYSDATA& header);
// Starts the service thread's pass for the object's open (3161 while one is not acknowledged).
[[nodiscard]] uint32_t PrvSignalServiceStart(_tagODSOBJECT* object);

// The attribute block a restore writer sends: a piece of it appended at `offset`, which must
// be the block's end (74 otherwise, and for a block growing past 16 MiB); and the open values
// a deferred open takes from the whole block: tag 4 a well-formed path whose last component is
// of `classId` (3000 otherwise), tag 20 required, 44 and 45 defaulted. `values` gets open
// values 20, 44 and 45; the block is rewound.
[[nodiscard]] uint32_t PrvAppendAttributeData(SVC_ATTRIBUTE_BUFFER** block, uint64_t offset,
                                              uint32_t length, const void* data);
[[nodiscard]] uint32_t PrvReadDeferredOpenBlock(SVC_ATTRIBUTE_BUFFER* block, uint32_t classId,
                                                uint32_t values[3]);

// ---- Read path ----
// With the object lock held (held again on return): waits until every buffer handed to the
// object's compressors is on the in-use list or back in the free list.
void PrvDrainCompressors(_tagODSOBJECT* object) SUP_REQUIRES(object->lock);
// Once no producer is left: the compressors finish what they hold and are joined, then freed.
void PrvStopCompressors(_tagODSOBJECT* object);
// ---- Write path ----
[[nodiscard]] uint32_t PrvGetObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
[[nodiscard]] uint32_t PrvPutObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
[[nodiscard]] uint32_t PrvReleaseObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);

// ---- Request handlers of the object slots ----
[[nodiscard]] uint32_t PrvRpl_ODS_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                         uint32_t length, uint8_t* packet);
[[nodiscard]] uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                              uint32_t length, uint8_t* packet);
[[nodiscard]] uint32_t PrvRpl_ODS_WRITE_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                               uint32_t length, uint8_t* packet);
