// The data stream module's internal declarations: the records its parts share (task, object),
// the class-driver registry, the object buffers and the calls each part makes of the others.
//
// Lock order: a task's lock, then an object's lock. The object lock is never held while a
// class driver runs, while waiting on an event or while a buffer is handed to another party;
// the task lock never across a catalog request. Registry slots and class begin bits are
// atomics and take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/protocol.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/ticket.h"
#include "sup/variant.h"

struct _tagSYSINS;

// ---- Statuses and limits of the data stream ----
enum : uint32_t {
  ODS_STATUS_NO_RIGHTS = 1001,
  ODS_STATUS_BAD_CLASS = 3000,
  ODS_STATUS_END_OF_STREAM = 3003,
  ODS_STATUS_CLASS_TAKEN = 3033,
  ODS_STATUS_BUSY = 3161,
  ODS_CLASS_COUNT = 4096,
  ODS_DEFAULT_STREAMS = 16,
  ODS_JOB_CLASS_RESTORE = 833,
};

// ---- Task record (the tasks' part) ----
enum : uint32_t {
  ODS_TASK_FLAG_PAUSED = 0x1,
  ODS_TASK_FLAG_CANCELLED = 0x2,
  ODS_BEGIN_BACKUP = 0x1,
  ODS_BEGIN_RESTORE = 0x2,
  ODS_BEGIN_VERIFY = 0x4,
  ODS_BEGIN_SNAPSHOT = 0x8,
  ODS_BEGIN_RESTORE_SELECTION = 0x10,
  ODS_JOB_OPTIONS_BYTES = 31,
};

struct _tagODSTSK {
  SVC_HANDLE handle;
  SVC_HANDLE lockHandle;
  SVC_SEMAPHORE* lock;
  uint32_t released;
  uint32_t enforceOrder;
  uint32_t flags;
  uint32_t startTime;
  SVC_HANDLE catalogTask;
  SVC_HANDLE catalogView;
  SVC_HANDLE secondContext;
  SVC_HANDLE firstContext;
  SVC_HANDLE taskView;
  SVC_HANDLE jobLog;
  SVC_GUID jobId;
  uint32_t verify;
  uint32_t jobClassId;
  _tagDTBOBJECT job;
  uint8_t jobOptions[ODS_JOB_OPTIONS_BYTES];
  uint32_t catalogSetting;
  uint32_t runningStreams;
  _tagDTBTKT ticket;
  uint32_t restoreEndFlags;             // atomic
  uint32_t classBits[ODS_CLASS_COUNT];  // atomic, one word per class id
  SVC_VARIANT classData[ODS_CLASS_COUNT];
  uint32_t dummy;
};

// The flags word of the job options, which a deferred open adds to its object's flags.
inline uint32_t PrvJobOptionFlags(const _tagODSTSK* task) {
  return bytes::GetU32(task->jobOptions);
}

// ---- Class-driver registry and class commands ----
enum : uint32_t {
  IOCMD_ODS_SCAN_BEGIN = 0x6020000,
  IOCMD_ODS_SCAN_NEXT = 0x6000001,
  IOCMD_ODS_SCAN_END = 0x6000002,
  IOCMD_ODS_OBJECT_OPEN = 0x6020003,
  IOCMD_ODS_OBJECT_READ = 0x6020004,
  IOCMD_ODS_NEXT_STREAM = 0x6000005,
  IOCMD_ODS_OBJECT_WRITE = 0x6020006,
  IOCMD_ODS_OBJECT_CLOSE = 0x6000007,
  IOCMD_ODS_SERVICE_READ = 0x6000008,
  IOCMD_ODS_SERVICE_WRITE = 0x6000009,
  IOCMD_ODS_WALK_OBJECT = 0x600000a,
  IOCMD_ODS_BEGIN_BACKUP = 0x602000b,
  IOCMD_ODS_END_BACKUP = 0x600000c,
  IOCMD_ODS_BEGIN_SNAPSHOT = 0x602000d,
  IOCMD_ODS_END_SNAPSHOT = 0x600000e,
  IOCMD_ODS_BEGIN_RESTORE = 0x602000f,
  IOCMD_ODS_END_RESTORE = 0x6000010,
  IOCMD_ODS_BEGIN_VERIFY = 0x6020011,
  IOCMD_ODS_END_VERIFY = 0x6000012,
  IOCMD_ODS_ADD_FILTER = 0x6000013,
  IOCMD_ODS_REMOVE_FILTER = 0x6000014,
  IOCMD_ODS_RESTORE_SELECTION = 0x600001b,
  ODS_AGENT_INSTANCE_TYPE = 0x501,
};

SUP_STATUS OdsClsRegisterClass(const SVC_HANDLE* instance, uint32_t classId);
SUP_STATUS OdsClsDeregisterClass(const SVC_HANDLE* instance, uint32_t classId);
SUP_EXPORT SVC_HANDLE OdsClsGetClassDriverHandle(uint32_t classId);
[[nodiscard]] uint32_t PrvGetClassDriver(uint32_t classId, SVC_HANDLE* instance);
// Pins the class driver's instance; `pin` is null on failure.
SUP_STATUS OdsClsGetClassEx(void* owner, uint32_t ownerPart, uint32_t classId, _tagSYSINS** pin);
SUP_STATUS OdsClsPutClassEx(void* owner, uint32_t ownerPart, uint32_t classId, _tagSYSINS** pin);
// Begin bits may be null (no bit kept, every class is sent the command).
[[nodiscard]] uint32_t PrvSendBeginClassMessage(uint32_t command, _tagODSTSK* task, uint32_t* bits,
                                                uint32_t bit);
[[nodiscard]] uint32_t PrvSendEndClassMessage(uint32_t command, _tagODSTSK* task, uint32_t* bits,
                                              uint32_t bit);
SUP_STATUS OdsClsClassIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
SUP_STATUS OdsClsSetClassData(_tagODSTSK* task, uint32_t classId, uint64_t value);
SUP_STATUS OdsClsGetClassData(_tagODSTSK* task, uint32_t classId, uint64_t* value);
// Catalog reads through the task's view: the catalog client's status, 36 for a task without
// one. The finds walk the parent's children until the name (bytes of UTF-8) or the class
// matches: 64 at the end; the class find with cursor 0 uses a cursor of its own.
SUP_STATUS OdsClsGetObject(_tagODSTSK* task, const SVC_GUID* objectId, _tagDTBOBJECT* record);
SUP_STATUS OdsClsGetPath(_tagODSTSK* task, const SVC_GUID* objectId, uint32_t size,
                         _tagDTBPATH* path);
SUP_STATUS OdsClsGetFirstChildObject(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                     _tagDTBOBJECT* record);
SUP_STATUS OdsClsGetNextChildObject(_tagODSTSK* task, uint64_t cursor, _tagDTBOBJECT* record);
SUP_STATUS OdsClsFindObjectByName(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                  const char* name, _tagDTBOBJECT* record);
SUP_STATUS OdsClsFindObjectByClassIdEx(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                       uint32_t classId, uint32_t childFlags,
                                       _tagDTBOBJECT* record);
SUP_STATUS OdsClsFindObjectByClassId(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                     uint32_t classId, _tagDTBOBJECT* record);
// Empties the registry (module start and stop).
void PrvResetClassRegistry(void);

// ---- Objects ----
enum : uint32_t {
  ODS_POOL_BUFFERS = 5,
  ODS_LIST_SLOTS = 8,  // a list never holds more than the object's buffers
  // A buffer of the pool: 1 MiB of data and what stands before it (the I/O buffer's header as
  // a 64-bit build lays it out and the 92 packet bytes).
  ODS_POOL_CAPACITY = 0x100074,
  ODS_BUFFER_DATA_BYTES = SYSDATA_MAX_DATA,
  ODS_SYSDATA_AT = 60,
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

// A list of buffers: a small ring, first in first out, with a push to the front for a buffer
// that must be handed out next.
struct ODS_BUFFER_LIST {
  _tagSYSIO* slots[ODS_LIST_SLOTS];
  uint32_t first;
  uint32_t count;
};

struct ODS_EVENT {
  SVC_HANDLE handle;
  SVC_SEMAPHORE* pinned;
};

// The object record handed to class drivers as the pointer variant of every object command.
// The lock guards everything from the stop flags on that the service thread shares.
struct _tagODSOBJECT {
  SVC_HANDLE handle;
  SVC_ATTRIBUTE_BUFFER* attributes;
  SVC_HANDLE taskHandle;
  _tagODSTSK* task;
  SVC_HANDLE compressHandle;
  void* compressWork;
  SVC_HANDLE lockHandle;
  SVC_SEMAPHORE* lock;
  uint32_t stopFlags;
  uint32_t threadState;
  SVC_SERVICE_THREAD service;  // its wake-up event is the run event
  uint32_t serviceState;
  uint32_t completion;
  ODS_EVENT freeEvent;
  ODS_BUFFER_LIST freeList;
  ODS_EVENT inUseEvent;
  ODS_BUFFER_LIST inUseList;
  uint32_t fillPosition;
  uint32_t roomLeft;
  _tagSYSIO* partial;
  uint32_t classId;
  SVC_HANDLE driverHandle;
  _tagSYSINS* driver;
  uint32_t openMode;
  uint32_t objectFlags;
  uint32_t compType;
  uint32_t openState;
  uint32_t readFlag;
  uint32_t writeFlag;
  uint32_t value20;
  uint32_t restoreEndFlags;
  uint32_t value45;
  uint32_t value44;
  uint32_t openArgument;
  uint32_t counters[5];
  _tagDTBPATH path;
  // Beyond the drivers' contract: who may use the object, the waits of its opener and closer,
  // and whether its task is its own.
  SVC_HANDLE allocator;  // the connection that allocated it; 0 in-process
  ODS_EVENT stateEvent;  // signalled at every service state change of the service thread
  uint32_t privateTask;
  uint32_t deferredFailed;
  uint64_t dataOffset;  // where the next buffer of OdsClsReadPutData starts in its stream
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
// The most objects one connection may hold; 0 restores the default.
void PrvSetObjectCap(uint32_t cap);
SUP_STATUS OdsClsCheckObjectFlags(_tagODSOBJECT* object);
// Pins an object for a request of the connection: 1001 for an object another connection
// allocated.
[[nodiscard]] uint32_t PrvGetObjectFor(SVC_HANDLE connection, SVC_HANDLE handle,
                                       _tagODSOBJECT** object);
[[nodiscard]] uint32_t PrvPutObject(SVC_HANDLE handle, _tagODSOBJECT** object);

// Object lock and lists (the object's part, for the buffer paths).
void PrvLockObject(_tagODSOBJECT* object);
void PrvUnlockObject(_tagODSOBJECT* object);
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

// A pool buffer's packet, its header and data.
inline uint8_t* PrvPacket(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}
inline uint8_t* PrvBufferData(_tagSYSIO* buffer) {
  return PrvPacket(buffer) + ODS_DATA_HEADER_BYTES;
}
inline SYSDATA PrvGetHeader(_tagSYSIO* buffer) {
  const uint8_t* at = PrvPacket(buffer) + ODS_SYSDATA_AT;
  SYSDATA header{};
  header.tag = bytes::GetU32(at);
  header.logStrId = bytes::GetU32(at + 4);
  header.phyStrId = bytes::GetU32(at + 8);
  header.compType = bytes::GetU32(at + 12);
  header.cmpSize = bytes::GetU32(at + 16);
  header.uncSize = bytes::GetU32(at + 20);
  header.offset = bytes::GetU64(at + 24);
  return header;
}
inline void PrvSetHeader(_tagSYSIO* buffer, const SYSDATA& header) {
  uint8_t* at = PrvPacket(buffer) + ODS_SYSDATA_AT;
  bytes::PutU32(at, header.tag);
  bytes::PutU32(at + 4, header.logStrId);
  bytes::PutU32(at + 8, header.phyStrId);
  bytes::PutU32(at + 12, header.compType);
  bytes::PutU32(at + 16, header.cmpSize);
  bytes::PutU32(at + 20, header.uncSize);
  bytes::PutU64(at + 24, header.offset);
}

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
SUP_STATUS OdsClsReadGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsReadPutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsReadReleaseBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsReadPutAttributes(_tagODSOBJECT* object);
SUP_STATUS OdsClsReadPutData(_tagODSOBJECT* object, uint32_t compType, uint32_t length,
                             const void* data);
SUP_STATUS OdsClsReadFlushData(_tagODSOBJECT* object);
SUP_STATUS OdsClsReadStandardIOObject(_tagODSOBJECT* object);
SUP_STATUS OdsClsClientGetObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsClientPutObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);

// ---- Write path ----
[[nodiscard]] uint32_t PrvGetObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
[[nodiscard]] uint32_t PrvPutObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
[[nodiscard]] uint32_t PrvReleaseObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsWriteGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsWritePutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsWriteGetData(_tagODSOBJECT* object, uint32_t length, void* destination);
SUP_STATUS OdsClsWriteFlushData(_tagODSOBJECT* object);
SUP_STATUS OdsClsWriteStandardIOObject(_tagODSOBJECT* object);

// ---- Request handlers of the object slots ----
[[nodiscard]] uint32_t PrvRpl_ODS_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                         uint32_t length, uint8_t* packet);
[[nodiscard]] uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                              uint32_t length, uint8_t* packet);
[[nodiscard]] uint32_t PrvRpl_ODS_WRITE_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                               uint32_t length, uint8_t* packet);
