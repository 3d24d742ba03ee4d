// The read path of an object: the class driver fills free buffers on the object's service
// thread and puts them (compressed into a second buffer when the object compresses), a
// consumer takes them in order; a remote consumer takes each one as the connection's I/O
// buffer in exchange for the connection's former buffer, so the reply leaves from the buffer
// the driver filled.
#include <algorithm>

#include "odsx_int.h"
#include "sup/compress.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTrace = ODS_TRACE_BUFFERS;

// What a producer may put into one buffer: with compression the block compressor's working
// room must fit behind it.
uint32_t Capacity(const _tagODSOBJECT* object) {
  if (object->compType == ODS_COMPRESS_ON) return ODS_BUFFER_DATA_BYTES - ODS_COMPRESS_WORK_BYTES;
  return ODS_BUFFER_DATA_BYTES;
}

void Enqueue(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  bytes::PutU64(PrvPacket(buffer) + ODS_PACKET_HEADER_BYTES, object->handle);
  PrvLockObject(object);
  PrvTraceBuffer("Ods: Srv put read", PrvGetHeader(buffer));
  bool kept = PrvListPush(&object->inUseList, buffer);
  if (kept) PrvSignal(&object->inUseEvent);
  PrvUnlockObject(object);
  if (!kept) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
}

// Compresses the filled buffer into a second one; the one that goes on is handed back.
uint32_t Compress(_tagODSOBJECT* object, _tagSYSIO* filled, _tagSYSIO** out) {
  SYSDATA header = PrvGetHeader(filled);
  header.compType = ODS_COMPRESS_ON;
  PrvSetHeader(filled, header);
  _tagSYSIO* second = nullptr;
  uint32_t status = OdsClsReadGetBuffer(object, &second);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, filled));
    return status;
  }
  uint32_t block = 0;
  status = SvcCompressEx(object->compressHandle, object->compressWork, PrvBufferData(filled),
                         header.uncSize, PrvBufferData(second), &block);
  if (status == SVC_OK && block < header.uncSize) {
    SYSDATA packed = header;
    packed.tag = SYSDATA_TAG_COMPRESSED;
    packed.cmpSize = block;
    PrvSetHeader(second, packed);
    SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, filled));
    *out = second;
    return SVC_OK;
  }
  // Data that does not get shorter travels as it is, marked as tried.
  header.tag = 0;
  header.cmpSize = header.uncSize;
  PrvSetHeader(filled, header);
  SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, second));
  *out = filled;
  return SVC_OK;
}

}  // namespace

uint32_t OdsClsReadGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  if (object->openMode == ODS_OPEN_RESTORE) return SVC_BAD_ARGUMENT;
  for (;;) {
    PrvWait(&object->freeEvent);
    PrvLockObject(object);
    uint32_t stop = OdsClsCheckObjectFlags(object);
    if (stop != SVC_OK) {
      PrvSignal(&object->freeEvent);
      PrvUnlockObject(object);
      return stop;
    }
    _tagSYSIO* taken = PrvListPop(&object->freeList);
    if (taken == nullptr) {
      Msg(TRACE_CRITICAL, "Ods: Srv spurious signal on get read buffer");
      PrvUnlockObject(object);
      continue;
    }
    Msg(kTrace, "Ods: Srv get read buffer");
    SYSDATA header{};
    header.uncSize = Capacity(object);
    PrvSetHeader(taken, header);
    PrvUnlockObject(object);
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
  _tagSYSIO* outgoing = buffer;
  if (object->compType == ODS_COMPRESS_ON) {
    uint32_t status = Compress(object, buffer, &outgoing);
    if (status != SVC_OK) return status;
  } else {
    header.tag = SYSDATA_TAG_UNCOMPRESSED;
    header.cmpSize = header.uncSize;
    PrvSetHeader(buffer, header);
  }
  Enqueue(object, outgoing);
  return SVC_OK;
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
    PrvLockObject(object);
    _tagSYSIO* taken = PrvListPop(&object->inUseList);
    if (taken != nullptr) {
      PrvTraceBuffer("Ods: Clt get read", PrvGetHeader(taken));
      PrvUnlockObject(object);
      *buffer = taken;
      return SVC_OK;
    }
    if (object->serviceState != ODS_SERVICE_READING) {
      // The pass is over (or none runs): the end is told to every consumer that asks.
      uint32_t status = object->serviceState == ODS_SERVICE_COMPLETE ? object->completion
                                                                     : uint32_t{SVC_BAD_ARGUMENT};
      PrvSignal(&object->inUseEvent);
      PrvUnlockObject(object);
      return status;
    }
    Msg(kTrace, "Ods: Clt spurious signal on get read buffer");
    PrvUnlockObject(object);
  }
}

uint32_t OdsClsClientPutObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  PrvFreeBuffer(object, buffer);
  Msg(kTrace, "Ods: Clt put read buffer");
  return SVC_OK;
}

uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  ODS_HANDLE_BODY request{};
  uint32_t status = OdsGetRequest_READ_OBJECT(packet, length, &request);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, ODS_DATA_HEADER_BYTES));
  if (status != SVC_OK) return status;
  _tagODSOBJECT* object = nullptr;
  status = PrvGetObjectFor(connection, request.handle, &object);
  if (status != SVC_OK) return status;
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
    return status;
  }
  PrvFreeBuffer(object, former);
  uint8_t* reply = PrvPacket(filled);
  SYSDATA header = PrvGetHeader(filled);
  OdsClsByteOrder_SYSDATA(&header);
  bytes::PutU64(reply + ODS_PACKET_HEADER_BYTES, request.handle);
  std::memset(reply + 28, 0, 56 - 28);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, ODS_DATA_HEADER_BYTES + header.cmpSize));
  SUP_IGNORE_STATUS(PrvPutObject(request.handle, &object));
  return SVC_OK;
}
