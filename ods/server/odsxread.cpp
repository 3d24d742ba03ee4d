// The read path of an object: the class driver fills free buffers on the object's service
// thread and puts them (compressed into a second buffer when the object compresses), a
// consumer takes them in order; a remote consumer takes each one as the connection's I/O
// buffer in exchange for the connection's former buffer, so the reply leaves from the buffer
// the driver filled. A compressing object hands its full buffers to compressor threads of its
// own, so that two buffers compress while the driver fills the next; what they give joins
// the in-use list in the order the buffers were put. The pass is told complete, and a close
// gives the queue back, only once they hold nothing; they are joined with the object.
#include <algorithm>
#include <cstring>
#include <new>

#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/compress.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr TRACE_MESSAGE kTrace = ODS_TRACE_BUFFERS;
constexpr char kCompressorName[] = "Ods: Compressor";
constexpr char kCompressorEventName[] = "Ods: Compressor Event";

// What a producer may put into one buffer: with compression the block compressor's working
// room must fit behind it.
uint32_t Capacity(const _tagODSOBJECT* object) {
  if (object->compType == ODS_COMPRESS_ON) return ODS_BUFFER_DATA_BYTES - ODS_COMPRESS_WORK_BYTES;
  return ODS_BUFFER_DATA_BYTES;
}

void Enqueue(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  bytes::PutU64(PrvPacket(buffer) + ODS_PACKET_HEADER_BYTES, object->handle);
  bool kept{};
  {
    OdsObjectLock hold(object);
    PrvTraceBuffer("Ods: Srv put read", PrvGetHeader(buffer));
    kept = PrvListPush(&object->inUseList, buffer);
    if (kept) PrvSignal(&object->inUseEvent);
  }
  if (!kept) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
}

// Compresses the filled buffer's data into the second buffer; the buffer that goes on is
// returned, the other one is left in *spare.
_tagSYSIO* Pack(void* work, _tagSYSIO* filled, _tagSYSIO* second, _tagSYSIO** spare) {
  SYSDATA header = PrvGetHeader(filled);
  uint32_t block = 0;
  uint32_t status =
      SvcCompressEx(0, work, PrvBufferData(filled), header.uncSize, PrvBufferData(second), &block);
  if (status == SVC_OK && block < header.uncSize) {
    SYSDATA packed = header;
    packed.tag = SYSDATA_TAG_COMPRESSED;
    packed.cmpSize = block;
    PrvSetHeader(second, packed);
    *spare = filled;
    return second;
  }
  // Data that does not get shorter travels as it is, marked as tried.
  header.tag = 0;
  header.cmpSize = header.uncSize;
  PrvSetHeader(filled, header);
  *spare = second;
  return filled;
}

// Buffers that found no room in a list: never more than the jobs, given up with the lock
// released.
struct Dropped {
  _tagSYSIO* buffers[ODS_LIST_SLOTS + 1];
  uint32_t count = 0;
  void Add(_tagSYSIO* buffer) { buffers[count++] = buffer; }
  void Release() {
    for (uint32_t at = 0; at < count; ++at) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffers[at]));
  }
};

// Under the object lock: every compressed job from the oldest uncommitted one on goes to the
// in-use list, stopping at the first still being compressed; waiters for the drain are woken
// once nothing is left.
void Commit(_tagODSOBJECT* object, ODS_COMPRESSORS* compressors, Dropped* dropped) {
  while (compressors->committed != compressors->started) {
    ODS_COMPRESS_JOB& job = compressors->jobs[compressors->committed % ODS_LIST_SLOTS];
    if (job.result == nullptr) break;
    _tagSYSIO* buffer = job.result;
    job.result = nullptr;
    ++compressors->committed;
    PrvTraceBuffer("Ods: Srv put read", PrvGetHeader(buffer));
    if (PrvListPush(&object->inUseList, buffer)) {
      PrvSignal(&object->inUseEvent);
    } else {
      dropped->Add(buffer);
    }
  }
  if (compressors->committed != compressors->submitted) return;
  for (; compressors->drainWaiters != 0; --compressors->drainWaiters) {
    PrvSignal(&compressors->drainedEvent);
  }
}

// A compressor: takes the oldest job not yet taken, compresses it with its own work area and
// commits what is in order; it ends at the stop once no job is left to take.
uint32_t CompressorThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 2 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* object = static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
  const uint32_t index = arguments[1].value.u32;
  ODS_COMPRESSORS* compressors{};
  {
    OdsObjectLock hold(object);
    compressors = object->compressors;
  }
  for (;;) {
    PrvWait(&compressors->jobEvent);
    ODS_COMPRESS_JOB* job = nullptr;
    _tagSYSIO* filled = nullptr;
    _tagSYSIO* second = nullptr;
    {
      OdsObjectLock hold(object);
      if (compressors->started == compressors->submitted) {
        if (compressors->stopping != 0) break;
        continue;
      }
      job = &compressors->jobs[compressors->started % ODS_LIST_SLOTS];
      ++compressors->started;
      filled = job->filled;
      second = job->second;
    }
    _tagSYSIO* spare = nullptr;
    _tagSYSIO* result = Pack(compressors->work[index], filled, second, &spare);
    bytes::PutU64(PrvPacket(result) + ODS_PACKET_HEADER_BYTES, object->handle);
    Dropped dropped;
    {
      OdsObjectLock hold(object);
      job->filled = nullptr;
      job->second = nullptr;
      job->result = result;
      if (PrvListPush(&object->freeList, spare)) {
        PrvSignal(&object->freeEvent);
      } else {
        dropped.Add(spare);
      }
      Commit(object, compressors, &dropped);
    }
    dropped.Release();
  }
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&compressors->thread[index]));
  return SVC_OK;
}

void FreeCompressors(ODS_COMPRESSORS* compressors) {
  for (uint32_t at = 0; at < ODS_COMPRESSORS_PER_OBJECT; ++at) {
    if (compressors->context[at] != 0) {
      SUP_IGNORE_STATUS(
          SvcReleaseCompressionContextEx(compressors->context[at], &compressors->work[at]));
    }
  }
  for (ODS_EVENT* event : {&compressors->jobEvent, &compressors->drainedEvent}) {
    if (event->handle != 0)
      SUP_IGNORE_STATUS(SvcReleaseSignalEventEx(event->handle, &event->pinned));
  }
  delete compressors;
}

// Signals the stop and joins the threads; what they held is committed by then.
void JoinCompressors(_tagODSOBJECT* object, ODS_COMPRESSORS* compressors) {
  {
    OdsObjectLock hold(object);
    compressors->stopping = 1;
  }
  for (uint32_t at = 0; at < compressors->threads; ++at) PrvSignal(&compressors->jobEvent);
  for (uint32_t at = 0; at < compressors->threads; ++at) {
    SUP_IGNORE_STATUS(SvcReleaseServiceThread(&compressors->thread[at]));
  }
  compressors->threads = 0;
}

// On the producer's thread, the first time a buffer is worth handing off: the object's
// compressors, or null when they cannot be made (its buffers then compress where they are).
ODS_COMPRESSORS* MakeCompressors(_tagODSOBJECT* object) {
  auto* compressors = new (std::nothrow) ODS_COMPRESSORS{};
  if (compressors == nullptr) return nullptr;
  uint32_t status = SVC_OK;
  for (ODS_EVENT* event : {&compressors->jobEvent, &compressors->drainedEvent}) {
    if (status == SVC_OK)
      status = SvcAllocateSignalEventEx(kCompressorEventName, &event->handle, &event->pinned);
  }
  for (uint32_t at = 0; status == SVC_OK && at < ODS_COMPRESSORS_PER_OBJECT; ++at) {
    status = SvcAllocateCompressionContextEx(&compressors->context[at], &compressors->work[at]);
  }
  if (status != SVC_OK) {
    FreeCompressors(compressors);
    return nullptr;
  }
  // The threads find the record through the object: it is there before the first starts. Of
  // two producers making them at once, the first one's stay.
  ODS_COMPRESSORS* made{};
  {
    OdsObjectLock hold(object);
    made = object->compressors;
    if (made == nullptr) object->compressors = compressors;
  }
  if (made != nullptr) {
    FreeCompressors(compressors);
    return made;
  }
  for (uint32_t at = 0; at < ODS_COMPRESSORS_PER_OBJECT; ++at) {
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = object;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = at;
    if (SvcAllocateServiceThread(CompressorThread, kCompressorName, SVC_STACK_SERVICE, 2, arguments,
                                 &compressors->thread[at]) != SVC_OK) {
      break;
    }
    ++compressors->threads;
  }
  if (compressors->threads != 0) return compressors;
  {
    OdsObjectLock hold(object);
    object->compressors = nullptr;
  }
  FreeCompressors(compressors);
  return nullptr;
}

// Hands the pair to the object's compressors; false when it stays with the caller (a small
// buffer with nothing queued before it, or no compressors).
bool HandOff(_tagODSOBJECT* object, _tagSYSIO* filled, _tagSYSIO* second) {
  const bool small = PrvGetHeader(filled).uncSize < ODS_COMPRESS_HAND_OFF_BYTES;
  ODS_COMPRESSORS* compressors{};
  bool idle{};
  {
    OdsObjectLock hold(object);
    compressors = object->compressors;
    idle = compressors == nullptr || compressors->committed == compressors->submitted;
  }
  if (small && idle) return false;
  if (compressors == nullptr) compressors = MakeCompressors(object);
  if (compressors == nullptr) return false;
  OdsObjectLock hold(object);
  const bool room = compressors->stopping == 0 &&
                    compressors->submitted - compressors->committed < ODS_LIST_SLOTS;
  if (room) {
    ODS_COMPRESS_JOB& job = compressors->jobs[compressors->submitted % ODS_LIST_SLOTS];
    job.filled = filled;
    job.second = second;
    job.result = nullptr;
    ++compressors->submitted;
    PrvSignal(&compressors->jobEvent);
  }
  return room;
}

// Compresses the filled buffer into a second one, here or on a compressor, and puts what goes
// on; the status of taking the second buffer, which fails the put as it did on this thread.
uint32_t Compress(_tagODSOBJECT* object, _tagSYSIO* filled) {
  SYSDATA header = PrvGetHeader(filled);
  header.compType = ODS_COMPRESS_ON;
  PrvSetHeader(filled, header);
  _tagSYSIO* second = nullptr;
  uint32_t status = OdsClsReadGetBuffer(object, &second);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, filled));
    return status;
  }
  if (HandOff(object, filled, second)) return SVC_OK;
  // Nothing of the object's is queued before this buffer, or it would wait for it here.
  {
    OdsObjectLock hold(object);
    PrvDrainCompressors(object);
  }
  _tagSYSIO* spare = nullptr;
  _tagSYSIO* outgoing = Pack(object->compressWork, filled, second, &spare);
  SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, spare));
  Enqueue(object, outgoing);
  return SVC_OK;
}

}  // namespace

uint32_t OdsClsReadGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  if (object->openMode == ODS_OPEN_RESTORE) return SVC_BAD_ARGUMENT;
  for (;;) {
    PrvWait(&object->freeEvent);
    uint32_t stop{};
    _tagSYSIO* taken{};
    {
      OdsObjectLock hold(object);
      stop = OdsClsCheckObjectFlags(object);
      if (stop != SVC_OK) {
        PrvSignal(&object->freeEvent);
        return stop;
      }
      taken = PrvListPop(&object->freeList);
      if (taken == nullptr) {
        Msg(TRACE_CRITICAL, "Ods: Srv spurious signal on get read buffer");
        continue;
      }
      Msg(kTrace, "Ods: Srv get read buffer");
      SYSDATA header{};
      header.uncSize = Capacity(object);
      PrvSetHeader(taken, header);
    }
    *buffer = taken;
    return SVC_OK;
  }
}

uint32_t OdsClsReadPutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  SYSDATA header = PrvGetHeader(buffer);
  if (header.uncSize > Capacity(object)) {
    SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, buffer));
    return SVC_BAD_ARGUMENT;
  }
  if (header.uncSize == 0) return OdsClsReadReleaseBuffer(object, buffer);
  if (object->compType == ODS_COMPRESS_ON) return Compress(object, buffer);
  header.tag = SYSDATA_TAG_UNCOMPRESSED;
  header.cmpSize = header.uncSize;
  PrvSetHeader(buffer, header);
  Enqueue(object, buffer);
  return SVC_OK;
}

void PrvDrainCompressors(_tagODSOBJECT* object) SUP_REQUIRES(object->lock) {
  ODS_COMPRESSORS* compressors = object->compressors;
  uint32_t waited = 0;
  while (compressors != nullptr && compressors->committed != compressors->submitted) {
    ++compressors->drainWaiters;
    {
      OdsObjectUnlocked drop(object);
      if (SvcWaitForEventTimeout(compressors->drainedEvent.handle, ODS_WAIT_SLICE_MS) ==
          SVC_TIMEOUT) {
        waited += ODS_WAIT_SLICE_MS;
        if (waited % ODS_WAIT_REPORT_MS == 0) {
          Msg(TRACE_CRITICAL, "Ods: Still waiting for the compressors of object %lx",
              static_cast<unsigned long long>(object->handle));
        }
      }
    }
  }
}

// The producers that made the record have ended (the service thread is joined), and the
// compressors never write the field: it is read and cleared without the lock.
void PrvStopCompressors(_tagODSOBJECT* object) {
  ODS_COMPRESSORS* compressors = object->compressors;
  if (compressors == nullptr) return;
  JoinCompressors(object, compressors);
  object->compressors = nullptr;
  FreeCompressors(compressors);
}

uint32_t OdsClsReadReleaseBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  Msg(kTrace, "Ods: Srv release read buffer");
  PrvFreeBuffer(object, buffer);
  return SVC_OK;
}

uint32_t OdsClsReadPutAttributes(_tagODSOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t offset = 0;
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    uint32_t status = OdsClsReadGetBuffer(object, &buffer);
    if (status != SVC_OK) return status;
    SYSDATA header = PrvGetHeader(buffer);
    const uint32_t room = header.uncSize;
    header.offset = offset;
    header.uncSize = 0;
    uint32_t copied = 0;
    status = SvcRawReadFromAttributeBuffer(object->attributes, offset, room, PrvBufferData(buffer),
                                           &copied);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, buffer));
      return status == SVC_NO_MORE ? uint32_t{SVC_OK} : status;
    }
    header.uncSize = copied;
    PrvSetHeader(buffer, header);
    offset += copied;
    status = OdsClsReadPutBuffer(object, buffer);
    if (status != SVC_OK) return status;
  }
}

uint32_t OdsClsReadFlushData(_tagODSOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  _tagSYSIO* partial = object->partial;
  if (partial == nullptr) return SVC_OK;
  object->partial = nullptr;
  object->fillPosition = 0;
  object->roomLeft = 0;
  object->dataOffset += PrvGetHeader(partial).uncSize;
  return OdsClsReadPutBuffer(object, partial);
}

uint32_t OdsClsReadPutData(_tagODSOBJECT* object, uint32_t compType, uint32_t length,
                           const void* data) {
  if (object == nullptr || (length != 0 && data == nullptr)) return SVC_BAD_ARGUMENT;
  if (object->partial != nullptr && PrvGetHeader(object->partial).compType != compType) {
    uint32_t status = OdsClsReadFlushData(object);
    if (status != SVC_OK) return status;
  }
  const auto* from = static_cast<const uint8_t*>(data);
  while (length != 0) {
    if (object->partial == nullptr) {
      _tagSYSIO* buffer = nullptr;
      uint32_t status = OdsClsReadGetBuffer(object, &buffer);
      if (status != SVC_OK) return status;
      SYSDATA header = PrvGetHeader(buffer);
      object->roomLeft = header.uncSize;
      object->fillPosition = 0;
      header.logStrId = 1;
      header.compType = compType;
      header.offset = object->dataOffset;
      header.uncSize = 0;
      PrvSetHeader(buffer, header);
      object->partial = buffer;
    }
    const uint32_t step = std::min(object->roomLeft, length);
    std::memcpy(PrvBufferData(object->partial) + object->fillPosition, from, step);
    SYSDATA header = PrvGetHeader(object->partial);
    header.uncSize += step;
    PrvSetHeader(object->partial, header);
    object->fillPosition += step;
    object->roomLeft -= step;
    from += step;
    length -= step;
    if (object->roomLeft == 0) {
      uint32_t status = OdsClsReadFlushData(object);
      if (status != SVC_OK) return status;
    }
  }
  return SVC_OK;
}

uint32_t OdsClsReadStandardIOObject(_tagODSOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  uint32_t stream = 0;
  for (;;) {
    if (object->driver == nullptr) return SVC_NOT_RUNNING;
    SVC_VARIANT next[2]{};
    next[0].type = SVC_VT_POINTER;
    next[0].value.pointer = object;
    next[1].type = SVC_VT_NUMBER;
    next[1].value.u32 = stream;
    status = SvcCallDriver(object->driver, IOCMD_ODS_NEXT_STREAM, next);
    if (status != SVC_OK) return status;
    stream = next[1].value.u32;
    uint64_t offset = 0;
    for (;;) {
      _tagSYSIO* buffer = nullptr;
      status = OdsClsReadGetBuffer(object, &buffer);
      if (status != SVC_OK) return status;
      SYSDATA header = PrvGetHeader(buffer);
      header.logStrId = stream;
      header.offset = offset;
      PrvSetHeader(buffer, header);
      const uint32_t answer = PrvCallObjectDriver(object, IOCMD_ODS_OBJECT_READ, buffer);
      const bool ends = answer == ODS_STATUS_END_OF_STREAM || answer == ODS_STATUS_END_OF_OBJECT;
      if (answer != SVC_OK && !ends) {
        SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, buffer));
        return answer;
      }
      // Data that came with the end of a stream or of the object is handed on first.
      offset += PrvGetHeader(buffer).uncSize;
      status = OdsClsReadPutBuffer(object, buffer);
      if (status != SVC_OK) return status;
      if (answer == ODS_STATUS_END_OF_OBJECT) return answer;
      if (answer == ODS_STATUS_END_OF_STREAM) break;
    }
  }
}

uint32_t OdsClsClientGetObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  for (;;) {
    PrvWait(&object->inUseEvent);
    OdsObjectLock hold(object);
    _tagSYSIO* taken = PrvListPop(&object->inUseList);
    if (taken != nullptr) {
      PrvTraceBuffer("Ods: Clt get read", PrvGetHeader(taken));
      *buffer = taken;
      return SVC_OK;
    }
    if (object->serviceState != ODS_SERVICE_READING) {
      // The pass is over (or none runs): the end is told to every consumer that asks.
      uint32_t status = object->serviceState == ODS_SERVICE_COMPLETE ? object->completion
                                                                     : uint32_t{SVC_BAD_ARGUMENT};
      PrvSignal(&object->inUseEvent);
      return status;
    }
    Msg(kTrace, "Ods: Clt spurious signal on get read buffer");
  }
}

uint32_t OdsClsClientPutObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  PrvFreeBuffer(object, buffer);
  Msg(kTrace, "Ods: Clt put read buffer");
  return SVC_OK;
}

namespace {

// The reply is encoded whole, its filler zeroed: the buffer it goes out in last carried a
// request or, from the pool, another object's data. A failure carries no buffer header.
uint32_t PutReadReply(uint8_t* reply, SVC_HANDLE object, const SYSDATA& header, uint32_t capacity) {
  const ODS_DATA_HEADER body{object, header};
  uint32_t length = ODS_DATA_HEADER_BYTES;
  const uint32_t status = OdsPutReply_READ_OBJECT(&body, capacity, reply, &length);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, length));
  return status;
}

uint32_t FailRead(uint8_t* packet, SVC_HANDLE object, uint32_t status) {
  SUP_IGNORE_STATUS(PutReadReply(packet, object, SYSDATA{}, ODS_DATA_HEADER_BYTES));
  return status;
}

}  // namespace

uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  ODS_HANDLE_BODY request{};
  uint32_t status = OdsGetRequest_READ_OBJECT(packet, length, &request);
  if (status != SVC_OK) return FailRead(packet, 0, status);
  _tagODSOBJECT* object = nullptr;
  status = PrvGetObjectFor(connection, request.handle, &object);
  if (status != SVC_OK) return FailRead(packet, request.handle, status);
  _tagSYSIO* filled = nullptr;
  if (object->readFlag == 0 || object->openMode == ODS_OPEN_RESTORE) {
    status = SVC_BAD_ARGUMENT;
  } else {
    status = OdsClsClientGetObjectReadBuffer(object, &filled);
  }
  _tagSYSIO* former = nullptr;
  if (status == SVC_OK) status = SvcSwitchConnectionIOBuffer(connection, filled, &former);
  if (status == SVC_OK) {
    status = SvcResizeIOBuffer(ODS_POOL_CAPACITY, &former);
    if (status != SVC_OK) {
      // The former buffer cannot join the pool: it stays the connection's, and the filled
      // buffer is the next one a reader gets.
      _tagSYSIO* back = nullptr;
      SUP_IGNORE_STATUS(SvcSwitchConnectionIOBuffer(connection, former, &back));
      former = nullptr;
      status = SVC_NO_MEMORY;
    }
  }
  if (status != SVC_OK) {
    if (filled != nullptr) PrvRequeueBuffer(object, filled);
    SUP_IGNORE_STATUS(PrvPutObject(request.handle, &object));
    return FailRead(packet, request.handle, status);
  }
  PrvFreeBuffer(object, former);
  status = PutReadReply(PrvPacket(filled), request.handle, PrvGetHeader(filled), ODS_POOL_CAPACITY);
  SUP_IGNORE_STATUS(PrvPutObject(request.handle, &object));
  return status;
}
