// The write path of an object: WRITE_OBJECT hands each request buffer to the object as it
// stands (swapped against a free pool buffer), compressed data is inflated into a second
// buffer, attribute data rebuilds the attribute block, and the first data buffer completes the
// deferred open; the class driver consumes the queued buffers on the service thread.
#include <algorithm>
#include <cstring>

#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsxobj_int.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/compress.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTrace = ODS_TRACE_BUFFERS;

// Inflates a "DATC" buffer into a second free one; on success the first goes back to the free
// list and *out is the second. On failure both are back in the free list.
uint32_t Inflate(_tagODSOBJECT* object, _tagSYSIO* packed, _tagSYSIO** out) {
  // Copied out first, because the packed buffer is given back before the plain header is built
  // from these fields.
  const SYSDATA header = PrvGetHeader(packed);
  _tagSYSIO* second = nullptr;
  uint32_t status = PrvGetObjectWriteBuffer(object, &second);
  if (status != SVC_OK) {
    PrvFreeBuffer(object, packed);
    return status;
  }
  uint32_t produced = ODS_BUFFER_DATA_BYTES;
  status = SvcDecompressEx(object->compressHandle, object->compressWork, PrvBufferData(packed),
                           header.cmpSize, PrvBufferData(second), &produced);
  // The output must match the announced size exactly: with uncSize 4096, a result of 4000 bytes is
  // refused even though the decompression succeeded.
  if (status == SVC_OK && produced != header.uncSize) status = SVC_BAD_ARGUMENT;
  // Data that inflates past one buffer is the sender's error, so it is reported as a bad argument
  // and not as a size the caller could adjust.
  if (status == SVC_BUFFER_TOO_SMALL) status = SVC_BAD_ARGUMENT;
  PrvFreeBuffer(object, packed);
  if (status != SVC_OK) {
    PrvFreeBuffer(object, second);
    return status;
  }
  SYSDATA plain = header;
  plain.tag = SYSDATA_TAG_UNCOMPRESSED;
  plain.cmpSize = produced;
  PrvSetHeader(second, plain);
  *out = second;
  return SVC_OK;
}

// Attribute data goes straight into the block and its buffer back to the free list.
uint32_t AppendAttributes(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  const SYSDATA header = PrvGetHeader(buffer);
  uint32_t status = PrvAppendAttributeData(&object->attributes, header.offset, header.uncSize,
                                           PrvBufferData(buffer));
  PrvFreeBuffer(object, buffer);
  return status;
}

}  // namespace

// Append only: the offset must equal the length already stored. With 100 bytes in the block, only
// a piece at offset 100 is taken; a gap, a repeat or a total above ODS_ATTRIBUTE_BLOCK_MAX gives
// SVC_RAW_OFFSET. An empty piece must still name the right offset.
uint32_t PrvAppendAttributeData(SVC_ATTRIBUTE_BUFFER** block, uint64_t offset, uint32_t length,
                                const void* data) {
  uint32_t used = 0;
  uint32_t status = SvcGetRawAttributeBufferLength(*block, &used);
  if (status != SVC_OK) return status;
  if ((offset >> 32) != 0 || offset != used || offset + length > ODS_ATTRIBUTE_BLOCK_MAX) {
    return SVC_RAW_OFFSET;
  }
  if (length == 0) return SVC_OK;
  return SvcRawWriteToAttributeBuffer(block, used, length, data);
}

uint32_t PrvGetObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer) {
  *buffer = nullptr;
  for (;;) {
    PrvWait(&object->freeEvent);
    // Held for one pass of the loop only, so the lock is free again while this thread waits.
    OdsObjectLock hold(object);
    _tagSYSIO* taken = PrvListPop(&object->freeList);
    if (taken != nullptr) {
      Msg(kTrace, "Ods: Clt get write buffer");
      *buffer = taken;
      return SVC_OK;
    }
    // Looked at only when the list is empty: a free buffer is still handed out after the service
    // has completed.
    if (object->serviceState == ODS_SERVICE_COMPLETE) {
      uint32_t status = object->completion;
      // Signals again before leaving, so another thread waiting for a buffer also wakes and finds
      // the completion.
      PrvSignal(&object->freeEvent);
      return status;
    }
    Msg(TRACE_CRITICAL, "Ods: Clt spurious signal on get write buffer");
  }
}

uint32_t PrvReleaseObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  PrvFreeBuffer(object, buffer);
  return SVC_OK;
}

// Takes the buffer over whatever the result: it ends up queued for the driver, back in the free
// list or released. The caller must not touch it afterwards, even on failure.
uint32_t PrvPutObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (PrvGetHeader(buffer).tag == SYSDATA_TAG_COMPRESSED) {
    // On success the variable now names the inflated buffer; on failure Inflate has already given
    // both back, so nothing is freed here.
    uint32_t status = Inflate(object, buffer, &buffer);
    if (status != SVC_OK) return status;
  }
  const SYSDATA header = PrvGetHeader(buffer);
  PrvTraceBuffer("Ods: Clt put write", header);
  // Logical stream 0 holds attributes. Returning here keeps them from triggering the deferred
  // open, so pieces sent ahead of the first data buffer are in the block when the object is
  // opened.
  if (header.logStrId == 0) return AppendAttributes(object, buffer);
  if (object->openState == ODS_OPEN_DEFERRED) {
    uint32_t status = PrvDeferredOpenObject(object);
    if (status != SVC_OK) {
      PrvFreeBuffer(object, buffer);
      return status;
    }
  }
  bool kept{};
  {
    OdsObjectLock hold(object);
    kept = PrvListPush(&object->inUseList, buffer);
    if (kept) PrvSignal(&object->inUseEvent);
  }
  if (!kept) {
    SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

uint32_t OdsClsWriteGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  for (;;) {
    PrvWait(&object->inUseEvent);
    OdsObjectLock hold(object);
    _tagSYSIO* taken = PrvListPop(&object->inUseList);
    if (taken != nullptr) {
      PrvTraceBuffer("Ods: Srv get write", PrvGetHeader(taken));
      *buffer = taken;
      return SVC_OK;
    }
    // Asked only once the queue is empty, so buffers already queued reach the driver before a stop
    // does.
    uint32_t stop = OdsClsCheckObjectFlags(object);
    if (stop != SVC_OK) {
      PrvSignal(&object->inUseEvent);
      return stop;
    }
    Msg(kTrace, "Ods: Srv spurious signal on get write buffer");
  }
}

uint32_t OdsClsWritePutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (object == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  // Refused before the buffer is touched: it does not enter the free list.
  if (object->openMode == ODS_OPEN_BACKUP || object->openMode == ODS_OPEN_VERIFY) {
    return SVC_BAD_ARGUMENT;
  }
  Msg(kTrace, "Ods: Srv put write buffer");
  PrvFreeBuffer(object, buffer);
  return SVC_OK;
}

uint32_t OdsClsWriteFlushData(_tagODSOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  _tagSYSIO* partial = object->partial;
  if (partial == nullptr) return SVC_OK;
  // The object forgets the buffer before it is freed, since another thread may take it from the
  // free list at once. Bytes not yet read from it are dropped.
  object->partial = nullptr;
  object->fillPosition = 0;
  object->roomLeft = 0;
  PrvFreeBuffer(object, partial);
  return SVC_OK;
}

// Reads across buffer borders and keeps the rest for the next call. For 10 bytes from buffers of 6
// and 8, it copies 6, frees the first, copies 4 and leaves fillPosition 4 and roomLeft 4. If a
// later buffer fails to come, the destination is already partly filled.
uint32_t OdsClsWriteGetData(_tagODSOBJECT* object, uint32_t length, void* destination) {
  if (object == nullptr || (length != 0 && destination == nullptr)) return SVC_BAD_ARGUMENT;
  auto* to = static_cast<uint8_t*>(destination);
  while (length != 0) {
    if (object->partial == nullptr) {
      _tagSYSIO* buffer = nullptr;
      uint32_t status = OdsClsWriteGetBuffer(object, &buffer);
      if (status != SVC_OK) return status;
      object->partial = buffer;
      object->fillPosition = 0;
      object->roomLeft = PrvGetHeader(buffer).uncSize;
    }
    const uint32_t step = std::min(object->roomLeft, length);
    std::memcpy(to, PrvBufferData(object->partial) + object->fillPosition, step);
    object->fillPosition += step;
    object->roomLeft -= step;
    to += step;
    length -= step;
    // Also disposes of a buffer with no data: the step is 0, it is freed here and the loop fetches
    // the next.
    if (object->roomLeft == 0) SUP_IGNORE_STATUS(OdsClsWriteFlushData(object));
  }
  return SVC_OK;
}

// Loops until a fetch or the driver gives something other than SVC_OK, so it never returns SVC_OK
// itself; the end of the data also arrives as a status from the fetch.
uint32_t OdsClsWriteStandardIOObject(_tagODSOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    uint32_t status = OdsClsWriteGetBuffer(object, &buffer);
    if (status != SVC_OK) return status;
    const uint32_t answer = PrvCallObjectDriver(object, IOCMD_ODS_OBJECT_WRITE, buffer);
    // Given back before the answer is checked, so a failed write does not keep the buffer.
    SUP_IGNORE_STATUS(OdsClsWritePutBuffer(object, buffer));
    if (answer != SVC_OK) return answer;
  }
}

namespace {

// The reply is encoded whole, its filler zeroed: the buffer it goes out in last held a request
// or, from the pool, another object's data.
void PutWriteReply(uint8_t* reply, SVC_HANDLE object) {
  const ODS_HANDLE_BODY body{object};
  uint32_t length = ODS_WRITE_OBJECT_REPLY_BYTES;
  SUP_IGNORE_STATUS(OdsPutReply_WRITE_OBJECT(&body, ODS_WRITE_OBJECT_REPLY_BYTES, reply, &length));
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, length));
}

}  // namespace

uint32_t PrvRpl_ODS_WRITE_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  ODS_DATA_HEADER request{};
  uint32_t status = OdsGetRequest_WRITE_OBJECT(packet, length, &request);
  if (status != SVC_OK) {
    // No handle was decoded, so the reply names object 0.
    PutWriteReply(packet, 0);
    return status;
  }
  _tagODSOBJECT* object = nullptr;
  status = PrvGetObjectFor(connection, request.object, &object);
  if (status != SVC_OK) {
    PutWriteReply(packet, request.object);
    return status;
  }
  _tagSYSIO* spare = nullptr;
  if (object->writeFlag == 0 || object->openState == ODS_OPEN_CLOSED) {
    status = SVC_BAD_ARGUMENT;
  } else {
    // Waits here while the object has no free buffer, which delays the reply until the driver has
    // caught up.
    status = PrvGetObjectWriteBuffer(object, &spare);
  }
  _tagSYSIO* carried = nullptr;
  // From here the connection owns the spare and this function owns the request's buffer. If the
  // switch fails, carried stays null and the spare is freed below.
  if (status == SVC_OK) status = SvcSwitchConnectionIOBuffer(connection, spare, &carried);
  if (status == SVC_OK) {
    status = SvcResizeIOBuffer(ODS_POOL_CAPACITY, &carried);
    if (status != SVC_OK) {
      // The request's buffer cannot join the pool: the connection keeps it, nothing is taken.
      _tagSYSIO* back = nullptr;
      SUP_IGNORE_STATUS(SvcSwitchConnectionIOBuffer(connection, carried, &back));
      // Null steers the code below to the path that answers in the original packet and frees the
      // spare.
      carried = nullptr;
      status = SVC_NO_MEMORY;
    }
  }
  uint8_t* reply = packet;
  if (carried != nullptr) {
    // Chosen before the hand-over: packet lies in the carried buffer, which the service thread may
    // already be using, so the reply must go into the spare the connection now holds.
    reply = PrvPacket(spare);
    status = PrvPutObjectWriteBuffer(object, carried);
  } else if (spare != nullptr) {
    PrvFreeBuffer(object, spare);
  }
  PutWriteReply(reply, request.object);
  // Pairs with PrvGetObjectFor and comes last, after the final use of the object.
  SUP_IGNORE_STATUS(PrvPutObject(request.object, &object));
  return status;
}
