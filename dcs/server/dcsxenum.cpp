// The media enumeration: a medium read record by record through the formatter, each header
// shown to a callback, the stream begins and ends and every completed object reported with the
// attribute block collected from its attribute records. The header seeks run on it.
//
// A medium is outside input. A stream or object record whose slot number lies beyond the 128
// slots is damage: it reaches no slot and no callback, is traced and counted, and the objects
// open at that point lose their attribute data, since a record of theirs may have been the
// damaged one. An attribute record that does not continue its object's block exactly, would
// take it past 16 MiB, or whose compressed data does not fill its stated size is damage of that
// object alone. Neither ends the enumeration.
#include <atomic>
#include <cstring>

#include "../ltf/ltfstream.h"
#include "dcs/mediaenum.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxltf_int.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/compress.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kContextTag[] = "Dcs: Enumeration context";
constexpr uint32_t kResyncReportEvery = 100;
constexpr uint32_t kPlainOptions = 1;

// The record's fields in its packet (dcs/protocol.h's data header).
enum : uint32_t {
  kAtOptions = 56,
  kAtTag = 60,
  kAtLogStrId = 64,
  kAtPhyStrId = 68,
  kAtCmpSize = 76,
  kAtUncSize = 80,
  kAtOffset = 84,
};

const DCS_ENUM_STREAM_CALLS kStreamCalls = {DcsClsGetPosition, DcsClsSetPosition, DcsClsSkipBytes,
                                            DcsClsSkipToBlock, DcsClsResume};
std::atomic<const DCS_ENUM_STREAM_CALLS*> g_stream{&kStreamCalls};

const DCS_ENUM_STREAM_CALLS& Stream() {
  return *g_stream.load();
}

struct Slot {
  uint32_t logStrId;  // 0: no stream
  uint64_t beginPosition;
  SVC_GUID beginMedia;
  SVC_ATTRIBUTE_BUFFER* attributes;
  bool open;     // an object began and has not ended
  bool damaged;  // its attribute data is not to be trusted
};

struct Context {
  _tagDCSDEV* device;
  DCS_ENUM_CALLBACK callback;
  void* user;
  uint32_t flags;
  Slot slots[DCS_ENUM_SLOTS];
  SVC_HANDLE decompressor;
  uint8_t* expanded;  // DCS_LTF_MAX_DATA bytes
  DCS_ENUM_DAMAGE damage;
  DCS_ENUM_DAMAGE* report;  // the caller's copy, kept up to date as the walk goes
};

uint8_t* PacketOf(_tagSYSIO* record) {
  return reinterpret_cast<uint8_t*>(record + 1);
}

const uint8_t* PacketOf(const _tagSYSIO* record) {
  return reinterpret_cast<const uint8_t*>(record + 1);
}

uint64_t Value(const DCS_POSITION& position) {
  return uint64_t{position.first} | uint64_t{position.second} << 32;
}

SVC_VARIANT Pointer(void* pointer) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = pointer;
  return variant;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

SVC_VARIANT Number64(uint64_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_UINT64;
  variant.value.u64 = value;
  return variant;
}

SVC_VARIANT Guid(const SVC_GUID& guid) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_GUID;
  variant.value.guid = guid;
  return variant;
}

bool IsStreamRecord(uint32_t tag) {
  return tag == LtfTag("SBGN") || tag == LtfTag("SEND") || tag == LtfTag("OBGN") ||
         tag == LtfTag("OEND") || tag == LtfTag("DATU") || tag == LtfTag("DATC");
}

bool IsSessionMarker(uint32_t tag) {
  return tag == LtfTag("BSES") || tag == LtfTag("CSES") || tag == LtfTag("ESES");
}

uint32_t AllocateContext(Context** out) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(Context), 0, kContextTag, &memory);
  if (status != SVC_OK) return status;
  auto* context = static_cast<Context*>(memory);
  std::memset(context, 0, sizeof(Context));
  status = SvcAllocateCompressionContext(&context->decompressor);
  void* expanded = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(DCS_LTF_MAX_DATA, 0, kContextTag, &expanded);
  context->expanded = static_cast<uint8_t*>(expanded);
  *out = context;
  return status;
}

void ReleaseContext(Context* context) {
  if (context == nullptr) return;
  for (Slot& slot : context->slots) SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(slot.attributes));
  if (context->decompressor != 0) {
    SUP_IGNORE_STATUS(SvcReleaseCompressionContext(context->decompressor));
  }
  if (context->expanded != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(context->expanded));
  SUP_IGNORE_STATUS(SvcReleaseMemory(context));
}

void DropAttributes(Slot& slot) {
  if (slot.attributes != nullptr) SUP_IGNORE_STATUS(SvcClearAttributes(slot.attributes));
}

void DamageObject(Context& context, Slot& slot, uint32_t phyStrId, uint64_t position,
                  const char* why) {
  Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Object of stream slot %u at 0x%8.8x:%8.8x dropped: %s",
      phyStrId, static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32), why);
  if (!slot.damaged) ++context.damage.objects;
  slot.damaged = true;
  DropAttributes(slot);
  if (context.report != nullptr) *context.report = context.damage;
}

// A record no slot can hold: every open object may have lost a record to it.
void DamagedRecord(Context& context, uint32_t tag, uint32_t phyStrId, uint64_t position) {
  Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Record %8.8x of stream slot %u at 0x%8.8x:%8.8x passed over",
      tag, phyStrId, static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32));
  if (context.damage.records == 0) context.damage.firstPosition = position;
  ++context.damage.records;
  if (context.report != nullptr) *context.report = context.damage;
  for (uint32_t i = 0; i < DCS_ENUM_SLOTS; ++i) {
    Slot& slot = context.slots[i];
    if (slot.open && !slot.damaged) DamageObject(context, slot, i, position, "damaged record");
  }
}

// The attribute bytes of a record at its offset: only a block that grows without gaps or
// overlaps is collected.
uint32_t Collect(Context& context, Slot& slot, uint32_t phyStrId, uint64_t position,
                 uint64_t offset, uint32_t length, const uint8_t* data) {
  if (slot.damaged) return SVC_OK;
  const uint32_t used = slot.attributes != nullptr ? slot.attributes->usedLength : 0;
  if (offset != used) {
    DamageObject(context, slot, phyStrId, position, "attribute data not contiguous");
    return SVC_OK;
  }
  if (length > DCS_ENUM_ATTRIBUTE_LIMIT - used) {
    DamageObject(context, slot, phyStrId, position, "attribute data too long");
    return SVC_OK;
  }
  if (slot.attributes == nullptr) {
    const uint32_t status = SvcAllocateAttributeBuffer(&slot.attributes);
    if (status != SVC_OK) return status;
  }
  if (length == 0) return SVC_OK;
  return SvcRawWriteToAttributeBuffer(&slot.attributes, used, length, data);
}

uint32_t CollectCompressed(Context& context, Slot& slot, uint32_t phyStrId, uint64_t position,
                           uint64_t offset, uint32_t uncSize, uint32_t cmpSize,
                           const uint8_t* data) {
  if (slot.damaged) return SVC_OK;
  if (uncSize > DCS_LTF_MAX_DATA) {
    DamageObject(context, slot, phyStrId, position, "compressed attribute data too long");
    return SVC_OK;
  }
  uint32_t length = uncSize;
  const uint32_t status =
      SvcDecompress(context.decompressor, data, cmpSize, context.expanded, &length);
  if (status == SVC_NO_MEMORY) return status;
  if (status != SVC_OK || length != uncSize) {
    DamageObject(context, slot, phyStrId, position, "compressed attribute data damaged");
    return SVC_OK;
  }
  return Collect(context, slot, phyStrId, position, offset, length, context.expanded);
}

uint32_t ObjectEnd(Context& context, Slot& slot, uint32_t phyStrId, uint32_t objectStatus,
                   uint64_t value) {
  const bool report = !slot.damaged && objectStatus == 0 && slot.logStrId != 0 &&
                      slot.attributes != nullptr && slot.attributes->usedLength != 0;
  uint32_t status = SVC_OK;
  if (report) {
    SVC_VARIANT items[] = {Number(slot.logStrId), Number(phyStrId),
                           Guid(slot.beginMedia), Number64(slot.beginPosition),
                           Number64(value),       Pointer(slot.attributes)};
    status = context.callback(DCS_ENUM_EVENT_OBJECT, items, context.user);
  }
  // An end without a new begin must not report this object again.
  slot.open = false;
  slot.damaged = false;
  DropAttributes(slot);
  return status;
}

uint32_t StreamEvent(Context& context, uint32_t event, uint32_t logStrId, uint64_t position) {
  SVC_VARIANT items[] = {Number(logStrId), Number64(position)};
  return context.callback(event, items, context.user);
}

// The stream and object records (flags DCS_ENUM_OBJECTS); the slot number was checked.
uint32_t Process(Context& context, const uint8_t* packet, uint64_t position) {
  const uint32_t tag = bytes::GetU32(packet + kAtTag);
  const uint32_t logStrId = bytes::GetU32(packet + kAtLogStrId);
  const uint32_t phyStrId = bytes::GetU32(packet + kAtPhyStrId);
  const uint32_t cmpSize = bytes::GetU32(packet + kAtCmpSize);
  const uint64_t offset = bytes::GetU64(packet + kAtOffset);
  const uint8_t* data = packet + DCS_LTF_DATA_AT;
  Slot& slot = context.slots[phyStrId];
  uint32_t status = SVC_OK;
  switch (tag) {
    case LtfTag("SBGN"):
      status = StreamEvent(context, DCS_ENUM_EVENT_STREAM_BEGIN, logStrId, position);
      if (status == SVC_OK) slot.logStrId = logStrId;
      return status;
    case LtfTag("SEND"):
      status = StreamEvent(context, DCS_ENUM_EVENT_STREAM_END, logStrId, position);
      if (status == SVC_OK) slot.logStrId = 0;
      return status;
    case LtfTag("OBGN"):
      DropAttributes(slot);
      slot.beginPosition = position;
      slot.beginMedia = context.device->media.mediaObjectId;
      slot.open = true;
      slot.damaged = false;
      return SVC_OK;
    case LtfTag("OEND"):
      return ObjectEnd(context, slot, phyStrId, logStrId, offset);
    case LtfTag("DATU"):
      if (logStrId != 0) return SVC_OK;
      return Collect(context, slot, phyStrId, position, offset, cmpSize, data);
    case LtfTag("DATC"):
      if (logStrId != 0) return SVC_OK;
      return CollectCompressed(context, slot, phyStrId, position, offset,
                               bytes::GetU32(packet + kAtUncSize), cmpSize, data);
    default:
      return SVC_OK;
  }
}

uint32_t HeaderEvent(Context& context, _tagSYSIO** record, DCS_POSITION* position) {
  uint32_t rate = 0;
  if (DcsClsGetDataRate(context.device, &rate) != SVC_OK) rate = 0;
  const uint32_t cmpSize = bytes::GetU32(PacketOf(*record) + kAtCmpSize);
  SVC_VARIANT items[] = {Pointer(position), Pointer(*record), Number(cmpSize), Number(rate)};
  const uint32_t status = context.callback(DCS_ENUM_EVENT_HEADER, items, context.user);
  // The callback may have handed the record's buffer on and left a replacement.
  if (items[1].value.pointer != nullptr) *record = static_cast<_tagSYSIO*>(items[1].value.pointer);
  return status;
}

// Records inside a session pass the medium's encryption, the markers themselves do not; on an
// encrypted medium each marker ends its logical block.
uint32_t AfterSessionMarker(Context& context, _tagSYSIO* record, uint32_t tag) {
  uint8_t* packet = PacketOf(record);
  uint32_t options = bytes::GetU32(packet + kAtOptions);
  options = tag == LtfTag("ESES") ? options | kPlainOptions : options & ~kPlainOptions;
  bytes::PutU32(packet + kAtOptions, options);
  if (context.device->media.encryptionMode == 0) return SVC_OK;
  return Stream().skipToBlock(context.device);
}

uint32_t Walk(Context& context, _tagSYSIO** record) {
  bool resync = false;
  uint32_t failures = 0;
  for (;;) {
    DCS_POSITION position{};
    uint32_t status = Stream().getPosition(context.device, DCS_POSITION_FRAME, &position);
    if (status != SVC_OK) return status;
    status = DcsClsLtfLockedRead(context.device, record);
    if (resync && status == LTF_STATUS_BAD_HEADER) {
      if (failures++ % kResyncReportEvery == 0) {
        status = context.callback(DCS_ENUM_EVENT_RESYNC, nullptr, context.user);
        if (status != SVC_OK) return status;
      }
      continue;
    }
    if (status != SVC_OK) return status;
    const uint8_t* packet = PacketOf(*record);
    const uint32_t tag = bytes::GetU32(packet + kAtTag);
    if (tag == 0) continue;
    resync = false;
    failures = 0;
    const uint64_t at = Value(position);
    const uint32_t phyStrId = bytes::GetU32(packet + kAtPhyStrId);
    if (IsStreamRecord(tag) && phyStrId >= DCS_ENUM_SLOTS) {
      DamagedRecord(context, tag, phyStrId, at);
      continue;
    }
    if ((context.flags & DCS_ENUM_OBJECTS) != 0 && IsStreamRecord(tag)) {
      status = Process(context, packet, at);
      if (status != SVC_OK) return status;
    }
    status = HeaderEvent(context, record, &position);
    if (status != SVC_OK) return status;
    if (tag == LtfTag("CSES")) resync = true;
    if (IsSessionMarker(tag)) {
      status = AfterSessionMarker(context, *record, tag);
      if (status != SVC_OK) return status;
    }
  }
}

// What the header seek's callback keeps.
struct Seek {
  _tagDCSDEV* device;
  uint32_t tag;
  uint64_t limitMiB;
  uint64_t bytes;
  bool found;
  DCS_POSITION position;
};

uint32_t SeekCallback(uint32_t event, SVC_VARIANT* items, void* user) {
  if (event != DCS_ENUM_EVENT_HEADER) return SVC_OK;
  Seek& seek = *static_cast<Seek*>(user);
  const auto* record = static_cast<_tagSYSIO*>(items[1].value.pointer);
  seek.bytes += items[2].value.u32;
  if (bytes::GetU32(PacketOf(record) + kAtTag) == seek.tag) {
    const DCS_POSITION position = *static_cast<const DCS_POSITION*>(items[0].value.pointer);
    const uint32_t status = Stream().setPosition(seek.device, &position);
    if (status != SVC_OK) return status;
    seek.found = true;
    seek.position = position;
    return DCS_ENUM_STOP;
  }
  if ((seek.bytes >> 20) > seek.limitMiB) return LTF_STATUS_BAD_HEADER;
  return SVC_OK;
}

}  // namespace

void PrvDcsSetEnumStreamCalls(const DCS_ENUM_STREAM_CALLS* calls) {
  g_stream.store(calls != nullptr ? calls : &kStreamCalls);
}

uint32_t PrvDcsEnumMediaObjects(_tagDCSDEV* device, _tagSYSIO** record, DCS_ENUM_CALLBACK callback,
                                uint32_t flags, void* user, DCS_ENUM_DAMAGE* damage) {
  if (damage != nullptr) *damage = DCS_ENUM_DAMAGE{};
  if (device == nullptr || record == nullptr || *record == nullptr || callback == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  Context* context = nullptr;
  uint32_t status = AllocateContext(&context);
  if (status == SVC_OK) {
    context->device = device;
    context->callback = callback;
    context->user = user;
    context->flags = flags;
    context->report = damage;
    status = Walk(*context, record);
    if (damage != nullptr) *damage = context->damage;
  }
  ReleaseContext(context);
  return status == DCS_STATUS_END_OF_DATA ? uint32_t{SVC_OK} : status;
}

uint32_t DcsClsEnumMediaObjects(_tagDCSDEV* device, _tagSYSIO** record, DCS_ENUM_CALLBACK callback,
                                uint32_t flags, void* context) {
  return PrvDcsEnumMediaObjects(device, record, callback, flags, context, nullptr);
}

uint32_t DcsClsLtfLockedSeekHeader(_tagDCSDEV* device, uint32_t tag, uint32_t limit,
                                   uint32_t options, DCS_POSITION* position) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  _tagSYSIO* record = nullptr;
  uint32_t status = SvcAllocateIOBuffer(DCS_LTF_DATA_AT + DCS_LTF_MAX_DATA, &record);
  if (status != SVC_OK) return status;
  std::memset(PacketOf(record), 0, DCS_LTF_DATA_AT);
  bytes::PutU32(PacketOf(record) + kAtOptions, options);
  Seek seek{device, tag, limit, 0, false, {}};
  status = Stream().resume(device);
  if (status == SVC_OK)
    status = PrvDcsEnumMediaObjects(device, &record, SeekCallback, 0, &seek, nullptr);
  SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record));
  if (seek.found) {
    if (position != nullptr) *position = seek.position;
    return SVC_OK;
  }
  return status == SVC_OK ? uint32_t{DCS_STATUS_END_OF_DATA} : status;
}

uint32_t DcsClsLtfSeekContinuationHeader(_tagDCSDEV* device, DCS_POSITION* position) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_POSITION found{};
  uint32_t status =
      DcsClsLtfLockedSeekHeader(device, LtfTag("CSES"), DCS_LTF_SEEK_ANY, kPlainOptions, &found);
  if (status == SVC_OK) status = Stream().skipBytes(device, device->logicalBlockSize);
  DCS_POSITION behind{};
  if (status == SVC_OK) status = Stream().getPosition(device, DCS_POSITION_FRAME, &behind);
  if (status == SVC_OK && position != nullptr) *position = behind;
  return status;
}
