// Fuzzes the media enumeration with arbitrary records, as a damaged or hostile medium gives
// them: headers of any tag, slot number, offset and sizes, with data parts, unreadable headers
// and faults between them. Every walk ends with a status, never a crash, a hang or a write
// beyond a buffer; every object reported has an attribute block of at most 16 MiB whose check
// answers a status; a header seek finds only a header of its tag.
//
// Input: byte 0 the flags (bit 0 objects, bit 1 an encrypted medium, bit 2 a header seek
// instead, bits 3-4 the tag sought); then the records, each an answer byte (0-7 served,
// 8 unreadable, 9 a fault), a tag byte (an index into the known tags, others taken as they
// come), logStrId (1 byte), phyStrId (1 byte), offset (2 bytes), uncSize (3 bytes) and cmpSize
// (2 bytes), then as many data bytes as cmpSize claims and the input holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../dcs/ltf/ltfstream.h"
#include "dbcxclass_int.h"
#include "dcs/mediaenum.h"
#include "dcs/record.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

constexpr SVC_HANDLE kFormatter = 0x7700000003;
constexpr size_t kInputLimit = 1 << 16;
constexpr uint32_t kFrameKind = uint32_t{DCS_POSITION_FRAME} << 24;
constexpr uint32_t kTags[] = {
    LtfTag("SBGN"), LtfTag("SEND"), LtfTag("OBGN"), LtfTag("OEND"), LtfTag("DATU"),
    LtfTag("DATC"), LtfTag("BSES"), LtfTag("CSES"), LtfTag("ESES"), 0};

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Record {
  uint32_t answer;
  LTF_BUFFER header;
  std::vector<uint8_t> data;
};

struct Medium {
  std::vector<Record> records;
  size_t next = 0;
  uint32_t skipped = 0;
  uint64_t reads = 0;
};
Medium* g_medium = nullptr;

uint32_t Formatter(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments) {
  Require(formatter == kFormatter);
  auto* buffer = static_cast<LTF_BUFFER*>(arguments[1].value.pointer);
  Medium& m = *g_medium;
  // A medium that repeats itself is not a hang of the enumeration's making.
  Require(++m.reads < 1u << 20);
  if (code == 0x5000009) {
    if (m.next >= m.records.size()) return DCS_STATUS_END_OF_DATA;
    const Record& r = m.records[m.next++];
    m.skipped = 0;
    if (r.answer != SVC_OK) return r.answer;
    const uint32_t options = buffer->options;
    uint8_t* data = buffer->data;
    const uint32_t capacity = buffer->dataCapacity;
    *buffer = r.header;
    buffer->options = options;
    buffer->data = data;
    buffer->dataCapacity = capacity;
    return SVC_OK;
  }
  if (code == 0x500000a) {
    const Record& r = m.records[m.next - 1];
    Require(arguments[2].value.u32 == r.data.size());
    Require(r.data.size() <= buffer->dataCapacity);
    if (!r.data.empty()) std::memcpy(buffer->data, r.data.data(), r.data.size());
    return SVC_OK;
  }
  return SVC_NOT_HANDLED;
}

DCS_POSITION Here() {
  return DCS_POSITION{static_cast<uint32_t>(g_medium->next), kFrameKind | g_medium->skipped};
}

uint32_t FramePosition(_tagDCSDEV*, DCS_POSITION* position) {
  *position = Here();
  return SVC_OK;
}

uint32_t GetPosition(_tagDCSDEV*, uint32_t, DCS_POSITION* position) {
  *position = Here();
  return SVC_OK;
}

uint32_t SetPosition(_tagDCSDEV*, const DCS_POSITION* position) {
  Require(position->first <= g_medium->records.size());
  g_medium->next = position->first;
  return SVC_OK;
}

uint32_t SkipBytes(_tagDCSDEV*, uint32_t count) {
  g_medium->skipped = (g_medium->skipped + count) & 0xFFFFFF;
  return SVC_OK;
}

uint32_t SkipToBlock(_tagDCSDEV*) {
  return SVC_OK;
}

uint32_t Resume(_tagDCSDEV*) {
  return SVC_OK;
}

const DCS_LTF_CALLS kLtfCalls = {Formatter, FramePosition};
const DCS_ENUM_STREAM_CALLS kStreamCalls = {GetPosition, SetPosition, SkipBytes, SkipToBlock,
                                            Resume};

uint32_t Listen(uint32_t event, SVC_VARIANT* items, void*) {
  if (event == DCS_ENUM_EVENT_HEADER) {
    const auto* record = static_cast<_tagSYSIO*>(items[1].value.pointer);
    Require(record != nullptr && items[2].value.u32 + DCS_LTF_DATA_AT <= record->capacity);
  } else if (event == DCS_ENUM_EVENT_OBJECT) {
    Require(items[1].value.u32 < DCS_ENUM_SLOTS);
    auto* block = static_cast<SVC_ATTRIBUTE_BUFFER*>(items[5].value.pointer);
    Require(block != nullptr && block->usedLength != 0 &&
            block->usedLength <= DCS_ENUM_ATTRIBUTE_LIMIT);
    DCS_OBJECT_ATTRIBUTES attributes{};
    const uint32_t status = PrvDcsReadObjectAttributes(block, &attributes);
    Require(status != SVC_OK || attributes.pathBytes <= DCS_ATTR_PATH_BYTES);
  }
  return SVC_OK;
}

struct Input {
  const uint8_t* at;
  const uint8_t* end;
  uint8_t Byte() { return at < end ? *at++ : 0; }
  uint32_t Number(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= uint32_t{Byte()} << (8 * i);
    return value;
  }
};

std::vector<Record> Parse(Input in) {
  std::vector<Record> records;
  while (in.at < in.end) {
    Record r{};
    const uint8_t answer = in.Byte() % 10;
    r.answer = answer < 8 ? SVC_OK : answer == 8 ? LTF_STATUS_BAD_HEADER : 4021;
    const uint8_t tag = in.Byte();
    r.header.tag = tag < std::size(kTags) ? kTags[tag] : uint32_t{tag} * 0x01010101u;
    r.header.logStrId = in.Byte();
    r.header.phyStrId = in.Byte();
    r.header.offset = in.Number(2);
    r.header.uncSize = in.Number(3);
    const uint32_t size = in.Number(2);
    const size_t given = std::min<size_t>(size, static_cast<size_t>(in.end - in.at));
    r.data.assign(in.at, in.at + given);
    in.at += given;
    r.header.cmpSize = static_cast<uint32_t>(r.data.size());
    records.push_back(std::move(r));
  }
  return records;
}

_tagDCSDEV* g_device = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitClientClasses() == SVC_OK);
  PrvDcsSetLtfCalls(&kLtfCalls);
  PrvDcsSetEnumStreamCalls(&kStreamCalls);
  g_device = new _tagDCSDEV();
  Require(SvcAllocateResourceLock("Dcs: Dev Lock", &g_device->common.deviceLock) == SVC_OK);
  g_device->formatter = kFormatter;
  g_device->streamMode = DCS_STREAM_READ;
  g_device->logicalBlockSize = 4096;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const uint8_t flags = data[0];
  Medium medium;
  medium.records = Parse(Input{data + 1, data + size});
  g_medium = &medium;
  g_device->media.encryptionMode = (flags >> 1) & 1;
  if ((flags & 4) != 0) {
    const uint32_t tag = kTags[(flags >> 3) & 3];
    DCS_POSITION found{};
    const uint32_t status = DcsClsLtfLockedSeekHeader(g_device, tag, 1, 1, &found);
    if (status == SVC_OK) {
      Require(found.first < medium.records.size());
      Require(medium.records[found.first].header.tag == tag);
      Require(medium.records[found.first].header.phyStrId < DCS_ENUM_SLOTS);
    }
  } else {
    _tagSYSIO* record = nullptr;
    Require(SvcAllocateIOBuffer(DCS_LTF_DATA_AT + 512, &record) == SVC_OK);
    std::memset(record + 1, 0, DCS_LTF_DATA_AT);
    DCS_ENUM_DAMAGE damage{};
    const uint32_t status =
        PrvDcsEnumMediaObjects(g_device, &record, Listen, flags & 1, nullptr, &damage);
    Require(status != DCS_STATUS_END_OF_DATA);
    Require(damage.records <= medium.records.size());
    Require(SvcReleaseIOBuffer(record) == SVC_OK);
  }
  g_medium = nullptr;
  return 0;
}
