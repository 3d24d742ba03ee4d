// Control calls of the device controller's client: the generic CONTROL_OBJECT call and the
// thin calls that each fill the variants of one control code and read the answer back.
#include "dccx_int.h"

namespace {

// Variant type of a count of marks skipped, as skip marks answers it.
constexpr uint32_t kCountType = 15;

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// A null id still gives a variant of GUID type, holding the zero id. EntDcsOpenDevice relies on
// this when it has no medium to expect.
SVC_VARIANT Guid(const SVC_GUID* id) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_GUID;
  if (id != nullptr) variant.value.guid = *id;
  return variant;
}

// Runs the code with the variants set; the array is handed back as the reply left it.
uint32_t Control(SVC_HANDLE device, uint32_t code, SVC_VARIANT (&variants)[DCS_CONTROL_VARIANTS]) {
  // The reference to an array makes the compiler check the element count, which the public call
  // cannot do: it takes a bare pointer and walks all DCS_CONTROL_VARIANTS elements.
  return EntDcsControlDevice(device, code, variants);
}

// For codes that take no arguments and answer by status alone. The variants of the reply land in
// the local array and are dropped.
uint32_t Plain(SVC_HANDLE device, uint32_t code) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  return Control(device, code, variants);
}

uint32_t OneNumber(SVC_HANDLE device, uint32_t code, uint32_t value) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(value);
  return Control(device, code, variants);
}

// The order of the arguments is the order on the wire: moving a medium from element 3 to element 7
// sends 3 in variant 0 and 7 in variant 1.
uint32_t TwoNumbers(SVC_HANDLE device, uint32_t code, uint32_t first, uint32_t second) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(first);
  variants[1] = Number(second);
  return Control(device, code, variants);
}

// A call whose answer is the 32-bit value of one variant, written on success.
uint32_t AskNumber(SVC_HANDLE device, uint32_t code, uint32_t index, uint32_t* out) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  const uint32_t status = Control(device, code, variants);
  // On failure *out keeps the caller's earlier value, and a null `out` asks for the status only.
  // `index` is not checked and must be below DCS_CONTROL_VARIANTS; the callers in this file pass
  // 0.
  if (status == SVC_OK && out != nullptr) *out = variants[index].value.u32;
  return status;
}

// A tape-format position (64 bits) as the position pair: low word first.
void ToPosition(uint64_t value, DCS_POSITION* out) {
  if (out == nullptr) return;
  // For example 0x0000000500000010 becomes first = 0x10 and second = 5. The narrowing cast keeps
  // the low 32 bits and the shift brings down the high ones.
  out->first = static_cast<uint32_t>(value);
  out->second = static_cast<uint32_t>(value >> 32);
}

}  // namespace

// A failing status from the submit is kept over whatever is wrong with the reply. Only a status of
// SVC_OK is replaced: by the decoder's error for a whole reply that does not decode, or by
// SVC_BAD_ARGUMENT for one of the wrong length.
uint32_t PrvDcsReadControlReply(const DcsReply& reply, SVC_VARIANT* variants) {
  // Only a whole reply carries variants; one that kept the request's length (a device handle
  // the node does not know) or is cut short leaves an empty array.
  DCS_CONTROL_OBJECT_REPLY answer{};
  uint32_t status = reply.status;
  // The exact length also guards the pointer: DcsExchange reports length 0 when it has no packet,
  // so the decoder is not reached with a null one. A reply with an error status is decoded too, if
  // it is whole.
  if (reply.length == DCS_CONTROL_OBJECT_REPLY_BYTES) {
    const uint32_t decoded = DcsGetReply_CONTROL_OBJECT(reply.packet, reply.length, &answer);
    if (decoded != SVC_OK) {
      // Clears what the decoder may have filled in before it failed, so that no half-decoded
      // variant reaches the caller.
      answer = {};
      if (status == SVC_OK) status = decoded;
    }
  } else if (status == SVC_OK) {
    status = SVC_BAD_ARGUMENT;
  }
  // This runs on each path, so the caller's request values do not survive a bad reply and cannot
  // be mistaken for an answer.
  for (uint32_t i = 0; i < DCS_CONTROL_VARIANTS; ++i) variants[i] = answer.variants[i];
  return status;
}

// `variants` must point to DCS_CONTROL_VARIANTS elements and serves as both request and answer.
// The reply reader overwrites it, while a call that ends before the submit, for instance on a
// refused pointer or a context that cannot be pinned, leaves it as it was.
SUP_STATUS EntDcsControlDevice(SVC_HANDLE device, uint32_t code, SVC_VARIANT* variants) {
  if (variants == nullptr) return SVC_BAD_ARGUMENT;
  // A data pointer means nothing on the device's node: only a null one may travel.
  for (uint32_t i = 0; i < DCS_CONTROL_VARIANTS; ++i)
    if (variants[i].type == SVC_VT_POINTER && variants[i].value.u64 != 0) return SVC_BAD_ARGUMENT;
  // Both lambdas capture by reference, which holds because the exchange runs them before it
  // returns. No control code sent here is treated as carrying a secret, so the command buffer is
  // not wiped.
  return DcsContextExchange(
      device, DCS_REQUEST_CONTROL_OBJECT, DCS_CONTROL_OBJECT_REQUEST_BYTES, DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        DCS_CONTROL_OBJECT_REQUEST request{};
        // `handle` is the controller's own device handle, taken from the pinned context. The outer
        // `device` is the client's context handle and means nothing to the node.
        request.device = handle;
        request.code = code;
        for (uint32_t i = 0; i < DCS_CONTROL_VARIANTS; ++i) request.variants[i] = variants[i];
        return DcsPutRequest_CONTROL_OBJECT(&request, DCS_CONTROL_OBJECT_REQUEST_BYTES, packet,
                                            length);
      },
      [&](const DcsReply& reply) -> uint32_t { return PrvDcsReadControlReply(reply, variants); });
}

SUP_STATUS EntDcsAllocateStreamBuffer(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_ALLOCATE_STREAM_BUFFER);
}
SUP_STATUS EntDcsReleaseStreamBuffer(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_RELEASE_STREAM_BUFFER);
}
SUP_STATUS EntDcsOpenDeviceEx(SVC_HANDLE device, uint32_t mode, const SVC_GUID* expected,
                              uint32_t* opened) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(mode);
  variants[1] = Guid(expected);
  const uint32_t status = Control(device, DCS_CONTROL_OPEN, variants);
  // Variant 1 works in both directions: the expected id goes out in it, and the 32-bit answer is
  // read from the same place after success.
  if (status == SVC_OK && opened != nullptr) *opened = variants[1].value.u32;
  return status;
}
SUP_STATUS EntDcsOpenDevice(SVC_HANDLE device, uint32_t mode) {
  // With no expected id the zero GUID is sent, and the answer in variant 1 is dropped.
  return EntDcsOpenDeviceEx(device, mode, nullptr, nullptr);
}
SUP_STATUS EntDcsCloseDevice(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_CLOSE);
}
SUP_STATUS EntDcsLockMedia(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_LOCK_MEDIA);
}
SUP_STATUS EntDcsUnlockMedia(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_UNLOCK_MEDIA);
}
SUP_STATUS EntDcsMountMedia(SVC_HANDLE device, SVC_GUID* media) {
  // Clearing first means a failed mount leaves the caller with the zero id and not the id of an
  // earlier medium.
  if (media != nullptr) *media = SVC_GUID{};
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  const uint32_t status = Control(device, DCS_CONTROL_MOUNT, variants);
  // The id comes back in variant 1, unlike EntDcsIdentifyElement, which reads it from variant 0.
  if (status == SVC_OK && media != nullptr) *media = variants[1].value.guid;
  return status;
}
SUP_STATUS EntDcsDismountMedia(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_DISMOUNT);
}
SUP_STATUS EntDcsIdentifyElement(SVC_HANDLE device, uint32_t element, uint32_t option,
                                 SVC_GUID* media, uint32_t* value, uint32_t* elementStatus) {
  if (media != nullptr) *media = SVC_GUID{};
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  // The request uses variants 0 and 1 as numbers, and the answer reuses them: 0 for the medium's
  // id and 1 for the value, with the element's status added in 2.
  variants[0] = Number(element);
  variants[1] = Number(option);
  const uint32_t status = Control(device, DCS_CONTROL_IDENTIFY_ELEMENT, variants);
  // Handed back whatever the status: an empty array gives the invalid id and zeros.
  if (media != nullptr) *media = variants[0].value.guid;
  if (value != nullptr) *value = variants[1].value.u32;
  if (elementStatus != nullptr) *elementStatus = variants[2].value.u32;
  return status;
}
SUP_STATUS EntDcsEjectMedia(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_EJECT);
}
SUP_STATUS EntDcsEraseMedia(SVC_HANDLE device, uint32_t mode) {
  return OneNumber(device, DCS_CONTROL_ERASE, mode);
}
SUP_STATUS EntDcsRetensionMedia(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_RETENSION);
}
SUP_STATUS EntDcsMoveMedia(SVC_HANDLE device, uint32_t source, uint32_t destination) {
  return TwoNumbers(device, DCS_CONTROL_MOVE, source, destination);
}
SUP_STATUS EntDcsFlushWrite(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_FLUSH);
}
SUP_STATUS EntDcsWriteMarks(SVC_HANDLE device, uint32_t count, uint32_t kind) {
  return TwoNumbers(device, DCS_CONTROL_WRITE_MARKS, count, kind);
}
SUP_STATUS EntDcsDoesDeviceNeedCleaning(SVC_HANDLE device, uint32_t* needed) {
  // The answer is a number in *needed, separate from the status: SVC_OK says only that the
  // question was answered.
  return AskNumber(device, DCS_CONTROL_NEEDS_CLEANING, 0, needed);
}
SUP_STATUS EntDcsCleanDevice(SVC_HANDLE device, uint32_t option) {
  return OneNumber(device, DCS_CONTROL_CLEAN, option);
}
SUP_STATUS EntDcsGetPosition(SVC_HANDLE device, uint32_t kind, DCS_POSITION* position) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(kind);
  const uint32_t status = Control(device, DCS_CONTROL_GET_POSITION, variants);
  // The pair arrives as two 32-bit variants, not as one 64-bit value as in the Ltf calls below, so
  // ToPosition is not used. On failure *position is left alone.
  if (status == SVC_OK && position != nullptr)
    *position = DCS_POSITION{variants[0].value.u32, variants[1].value.u32};
  return status;
}
SUP_STATUS EntDcsSetPosition(SVC_HANDLE device, const DCS_POSITION* position) {
  // A null position is not refused but stands for {0, 0}.
  const DCS_POSITION at = position != nullptr ? *position : DCS_POSITION{0, 0};
  return TwoNumbers(device, DCS_CONTROL_SET_POSITION, at.first, at.second);
}
SUP_STATUS EntDcsSkipMarks(SVC_HANDLE device, uint32_t* count, uint32_t kind) {
  // The count is input as well as output, so unlike the optional outs of other calls it cannot be
  // null.
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  // The count travels under its own variant type, so Number() would mark it wrongly; the kind in
  // variant 1 is an ordinary number.
  variants[0].type = kCountType;
  variants[0].value.u32 = *count;
  variants[1] = Number(kind);
  const uint32_t status = Control(device, DCS_CONTROL_SKIP_MARKS, variants);
  *count = variants[0].value.u32;
  return status;
}
SUP_STATUS EntDcsSetReturnMarksMode(SVC_HANDLE device, uint32_t mode) {
  return OneNumber(device, DCS_CONTROL_SET_RETURN_MARKS, mode);
}
SUP_STATUS EntDcsInitializeLoader(SVC_HANDLE device, uint32_t option) {
  return OneNumber(device, DCS_CONTROL_INITIALIZE_LOADER, option);
}
SUP_STATUS EntDcsQueueEjectMedia(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_QUEUE_EJECT);
}
SUP_STATUS EntDcsGetMaxMinLogicalBlockSize(SVC_HANDLE device, uint32_t* largest,
                                           uint32_t* smallest) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  const uint32_t status = Control(device, DCS_CONTROL_BLOCK_SIZE_LIMITS, variants);
  // Variant 0 holds the largest size and variant 1 the smallest. Either out may be null, and
  // neither is written on failure.
  if (status == SVC_OK) {
    if (largest != nullptr) *largest = variants[0].value.u32;
    if (smallest != nullptr) *smallest = variants[1].value.u32;
  }
  return status;
}
SUP_STATUS EntDcsGetLogicalBlockSize(SVC_HANDLE device, uint32_t* size) {
  return AskNumber(device, DCS_CONTROL_GET_BLOCK_SIZE, 0, size);
}
SUP_STATUS EntDcsSetLogicalBlockSize(SVC_HANDLE device, uint32_t size) {
  return OneNumber(device, DCS_CONTROL_SET_BLOCK_SIZE, size);
}
// Sends the same two arguments as EntDcsOpenDeviceEx under another code. `expected` is only read,
// although it is not const, and the reply's variants are not handed back.
SUP_STATUS EntDcsPhyOpenDevice(SVC_HANDLE device, uint32_t mode, SVC_GUID* expected) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(mode);
  variants[1] = Guid(expected);
  return Control(device, DCS_CONTROL_PHY_OPEN, variants);
}
SUP_STATUS EntDcsPhyCloseDevice(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_PHY_CLOSE);
}
SUP_STATUS EntDcsGetSpanMode(SVC_HANDLE device, uint32_t* mode) {
  return AskNumber(device, DCS_CONTROL_SPAN_MODE, 0, mode);
}
SUP_STATUS EntDcsGetConnectedCount(SVC_HANDLE device, uint32_t* count) {
  return AskNumber(device, DCS_CONTROL_CONNECTED_COUNT, 0, count);
}
SUP_STATUS EntDcsSetLoaderInitState(SVC_HANDLE loader, uint32_t state, uint32_t status) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(state);
  // The second argument is typed as a status and not as a number, so it is set by hand instead of
  // going through TwoNumbers.
  variants[1].type = SVC_VT_STATUS;
  variants[1].value.u32 = status;
  return Control(loader, DCS_CONTROL_SET_LOADER_INIT_STATE, variants);
}
SUP_STATUS EntDcsPadToBlockPosition(SVC_HANDLE device, uint32_t block) {
  return OneNumber(device, DCS_CONTROL_PAD_TO_BLOCK, block);
}
SUP_STATUS EntDcsCheckMediaChanged(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_MEDIA_NOT_CHANGED);
}
// Turns the answer of EntDcsCheckMediaChanged round: DCS_STATUS_MEDIA_CHANGED becomes SVC_OK, and
// SVC_OK becomes DCS_STATUS_MEDIA_NOT_CHANGED. Other statuses, such as a failed connection, pass
// through unchanged, so they are not taken for either answer.
SUP_STATUS EntDcsCheckMediaNotChanged(SVC_HANDLE device) {
  const uint32_t status = EntDcsCheckMediaChanged(device);
  if (status == DCS_STATUS_MEDIA_CHANGED) return SVC_OK;
  if (status == SVC_OK) return DCS_STATUS_MEDIA_NOT_CHANGED;
  return status;
}
SUP_STATUS EntDcsSetCapacity(SVC_HANDLE device, uint32_t capacity) {
  return OneNumber(device, DCS_CONTROL_SET_CAPACITY, capacity);
}
SUP_STATUS EntDcsSetTaskInfo(SVC_HANDLE device, SVC_HANDLE task) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  // Variant 0 is a null pointer, the only pointer value EntDcsControlDevice lets through. The task
  // itself goes as a handle in variant 1.
  variants[0].type = SVC_VT_POINTER;
  variants[1].type = SVC_VT_HANDLE;
  variants[1].value.handle = task;
  return Control(device, DCS_CONTROL_SET_OWNER_TASK, variants);
}
SUP_STATUS EntDcsLtfSeekHeader(SVC_HANDLE device, uint32_t first, uint32_t second, uint32_t third,
                               DCS_POSITION* position) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(first);
  variants[1] = Number(second);
  variants[2] = Number(third);
  const uint32_t status = Control(device, DCS_CONTROL_LTF_SEEK_HEADER, variants);
  // The three inputs take variants 0 to 2, and the 64-bit position comes back in variant 3,
  // whereas the two continuation calls below find it in variant 0.
  if (status == SVC_OK) ToPosition(variants[3].value.u64, position);
  return status;
}
SUP_STATUS EntDcsLtfWriteContinuationHeader(SVC_HANDLE device, uint32_t sequence,
                                            DCS_POSITION* position) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[0] = Number(sequence);
  const uint32_t status = Control(device, DCS_CONTROL_LTF_WRITE_CONTINUATION, variants);
  // Variant 0 held the sequence number on the way out and now holds the position. It is read only
  // on success, so a sequence number is not returned as a position.
  if (status == SVC_OK) ToPosition(variants[0].value.u64, position);
  return status;
}
SUP_STATUS EntDcsLtfSeekContinuationHeader(SVC_HANDLE device, DCS_POSITION* position) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  const uint32_t status = Control(device, DCS_CONTROL_LTF_SEEK_CONTINUATION, variants);
  // ToPosition accepts a null `position`, so a caller that only wants the tape moved can leave it
  // out.
  if (status == SVC_OK) ToPosition(variants[0].value.u64, position);
  return status;
}
SUP_STATUS EntDcsLtfBeginSession(SVC_HANDLE device, uint32_t option) {
  return OneNumber(device, DCS_CONTROL_LTF_BEGIN_SESSION, option);
}
SUP_STATUS EntDcsLtfEndSession(SVC_HANDLE device) {
  return Plain(device, DCS_CONTROL_LTF_END_SESSION);
}
