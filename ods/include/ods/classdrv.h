// What a class driver (an agent) sees of the data stream service: the class commands it is
// sent, the registry it joins, the scan record it fills, the object record of every object
// command with its pool buffers, and the calls over objects and tasks it makes back into the
// service (libkrlinods.so). The object's lock is the service's: a driver never takes it.
#pragma once

#include <cstdint>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/protocol.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/threadsafety.h"
#include "sup/variant.h"

struct _tagODSTSK;
struct ODS_COMPRESSORS;

// The instance type of a class driver's module.
enum : uint32_t {
  ODS_AGENT_INSTANCE_TYPE = 0x501,
};

// ---- Class commands ----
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
};

// ---- Class-driver registry, class data and catalog reads through a task ----
SUP_STATUS OdsClsRegisterClass(const SVC_HANDLE* instance, uint32_t classId);
SUP_STATUS OdsClsDeregisterClass(const SVC_HANDLE* instance, uint32_t classId);
SUP_EXPORT SVC_HANDLE OdsClsGetClassDriverHandle(uint32_t classId);
// Pins the class driver's instance; `pin` is null on failure.
SUP_STATUS OdsClsGetClassEx(void* owner, uint32_t ownerPart, uint32_t classId, _tagSYSINS** pin);
SUP_STATUS OdsClsPutClassEx(void* owner, uint32_t ownerPart, uint32_t classId, _tagSYSINS** pin);
SUP_STATUS OdsClsClassIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
SUP_STATUS OdsClsSetClassData(_tagODSTSK* task, uint32_t classId, uint64_t value);
SUP_STATUS OdsClsGetClassData(_tagODSTSK* task, uint32_t classId, uint64_t* value);
// The task's handle, as the task's release event names it; 0 for a null task.
SUP_EXPORT SVC_HANDLE OdsClsGetTaskHandle(const _tagODSTSK* task);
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
// A class driver looks at its task between two pieces of work: 66 once it was cancelled.
extern "C" {
SUP_EXPORT uint32_t OdsClsCheckTaskCancel(_tagODSTSK* task, uint32_t poll);
SUP_EXPORT uint32_t OdsClsCheckTaskCancelByHandle(SVC_HANDLE handle, uint32_t poll);
// Whether a module's service request may use the data-stream object it names: 0 for an
// in-process caller, the connection that made the object, or one authenticated with the ticket
// of the object's task (for an object of no task, one holding the supervisor right on this
// node); 1001 for any other or for a handle that names no object.
SUP_EXPORT uint32_t OdsClsCheckObjectCaller(SVC_HANDLE object, SVC_HANDLE connection);
// The task's job options as its job's options property holds them (31 bytes; the job options
// word at 24): the first `size` bytes of them, the rest of `options` zeroed; 36 without a task
// or an output.
SUP_EXPORT uint32_t OdsClsGetJobOptions(const _tagODSTSK* task, uint32_t size, uint8_t* options);
// The task's job class (832 backup, 833 restore, 834 verify) and its catalog view, where the
// class drivers' own catalog calls for the job go; 36 without a task.
SUP_EXPORT uint32_t OdsClsGetTaskJob(const _tagODSTSK* task, uint32_t* jobClass, SVC_HANDLE* view);
// The task's catalog id (its job's), which the class drivers' alerts name; 36 without a task.
SUP_EXPORT uint32_t OdsClsGetTaskJobId(const _tagODSTSK* task, SVC_GUID* jobId);
// The task's name (its job's, UTF-8) with its terminator; 36 without a task or an output, or
// when `size` bytes cannot hold it whole.
SUP_EXPORT uint32_t OdsClsGetTaskName(const _tagODSTSK* task, uint32_t size, char* name);
// A line of the task's job log in its error section: the text and the status. 36 without a task
// or for a task that has no job log (a browse's, an object's own), so a driver still traces
// what it logs.
SUP_EXPORT uint32_t OdsClsLogStringError(const _tagODSTSK* task, uint32_t status, const char* text);
}

// The stream of a backup walk, the pointer variant of the walk command (0x600000a): its task
// and the object being walked; 36 for no stream.
struct ODS_BACKUP_STREAM;
SUP_EXPORT uint32_t OdsClsGetWalkObject(const ODS_BACKUP_STREAM* stream, _tagODSTSK** task,
                                        DTBOBJECT* current);

// ---- Scans and the class drivers' filter messages ----
// What a class driver sees of a scan record, the pointer variant of the scan commands: the
// object it fills, then scratch in which it keeps its position between the calls of one scan
// (cleared when a scan starts on a path).
enum : uint32_t { ODS_SCAN_SCRATCH_BYTES = 64 };
struct ODS_SCAN_HEAD {
  DTBOBJECT current;
  uint8_t scratch[ODS_SCAN_SCRATCH_BYTES];
};
extern "C" {
// The path whose children the scan lists; null for a null scan.
SUP_EXPORT const _tagDTBPATH* OdsClsGetScanPath(const void* scan);
// The task the scan runs for, a job's walk; null for a browse, which has none.
SUP_EXPORT _tagODSTSK* OdsClsGetScanTask(const void* scan);
}
extern "C" {
SUP_EXPORT uint32_t OdsClsAddFilterMessage(SVC_VARIANT* arguments);
SUP_EXPORT uint32_t OdsClsRemoveFilterMessage(SVC_VARIANT* arguments);
// A class driver filling a scanned object sets its configuration-page words (other-info 0 to
// 3): the low word of the driver's instance handle, then a, b and c. `scan` is the pointer
// variant of the scan command; a null one gives 36.
SUP_EXPORT uint32_t OdsClsUpdateConfigPageEx(void* scan, uint32_t a, uint32_t b, uint32_t c);
SUP_EXPORT uint32_t OdsClsUpdateConfigPage(void* scan, uint32_t b, uint32_t c);
}

// ---- The object record ----
enum : uint32_t {
  ODS_LIST_SLOTS = 8,  // a list never holds more than the object's buffers
  ODS_SYSDATA_AT = 60,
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
  uint32_t serviceState SUP_GUARDED_BY(lock);
  uint32_t completion SUP_GUARDED_BY(lock);
  ODS_EVENT freeEvent;
  ODS_BUFFER_LIST freeList SUP_GUARDED_BY(lock);
  ODS_EVENT inUseEvent;
  ODS_BUFFER_LIST inUseList SUP_GUARDED_BY(lock);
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
  // The bytes a class driver's streams read for the object's backup; the driver resets it when
  // the backup opens and guards it with a lock of its own.
  uint64_t sizeTotal;
  // Written under the lock by the producer that makes them; freed once the object's threads
  // are joined.
  ODS_COMPRESSORS* compressors;
};

// The most objects one connection may hold; 0 restores the default.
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

// ---- Buffers of a class driver's reads and writes ----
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

SUP_STATUS OdsClsWriteGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsWritePutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsWriteGetData(_tagODSOBJECT* object, uint32_t length, void* destination);
SUP_STATUS OdsClsWriteFlushData(_tagODSOBJECT* object);
SUP_STATUS OdsClsWriteStandardIOObject(_tagODSOBJECT* object);
