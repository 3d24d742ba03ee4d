// Fuzzes what the device controller makes of a drive's read replies: a drive whose every
// physical read answers with the block count, block size, status and bytes the input gives is
// read through an open read stream (with or without return-marks mode) by plain stream reads
// and skips, or by the version 7 reader's header and data reads. Any reply gives a status,
// never a crash, a hang or a write beyond a buffer; a read never delivers more than asked.
//
// Input: byte 0 bit 0 the version 7 reader (else plain reads), bit 1 return-marks mode, bit 2
// a logical block size of 512 (else the default); then the replies, each a status selector
// byte, the block size (4 bytes, little-endian), the block count (2 bytes) and as many bytes
// of data as the reply claims and the space holds (zeros where the input ends). Once the
// replies are used up the drive answers end of data.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/stream.h"
#include "dcsxstrm_int.h"
#include "fuzz_dcs.h"
#include "ltf7rec.h"
#include "sup/bytes.h"

namespace {

using fuzz_dcs::Require;

constexpr size_t kInputLimit = 1 << 16;
constexpr uint32_t kFrames = 2;
constexpr char kModule[] = "dcsfuzzread";
// The statuses a reply can carry: served, marks, a short read, end of data, end of medium, a
// drive fault.
constexpr uint32_t kStatuses[] = {SVC_OK,
                                  SVC_OK,
                                  DCS_STATUS_FILEMARK,
                                  DCS_STATUS_SETMARK,
                                  4035,
                                  DCS_STATUS_END_OF_DATA,
                                  DCS_STATUS_PHYSICAL_END,
                                  4021};

char g_folder[] = "/tmp/krdcsreadXXXXXX";

// The replies of the current input; the pump reads on its own thread.
struct Script {
  std::mutex lock;
  const uint8_t* at = nullptr;
  const uint8_t* end = nullptr;
  uint32_t position = 0;  // the drive's block, moved by the blocks it claims

  uint8_t Byte() { return at < end ? *at++ : 0; }
  uint32_t Number(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= uint32_t{Byte()} << (8 * i);
    return value;
  }
};
Script g_script;

DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

// The next reply: the drive fills no more than the space it was given, whatever it claims.
uint32_t ScriptedRead(DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_script.lock);
  if (g_script.at >= g_script.end) {
    t.blocks = 0;
    SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&t, iopb));
    return DCS_STATUS_END_OF_DATA;
  }
  const uint32_t status = kStatuses[g_script.Byte() % std::size(kStatuses)];
  t.blockSize = g_script.Number(4);
  t.blocks = g_script.Number(2);
  const uint64_t claimed = uint64_t{t.blockSize} * t.blocks;
  const size_t fill = static_cast<size_t>(std::min<uint64_t>(claimed, t.space));
  if (t.data != nullptr && fill != 0) {
    const size_t given = std::min<size_t>(fill, static_cast<size_t>(g_script.end - g_script.at));
    std::memcpy(t.data, g_script.at, given);
    std::memset(t.data + given, 0, fill - given);
    g_script.at += given;
  }
  g_script.position += t.blocks;
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&t, iopb));
  return status;
}

uint32_t Position(DCS_IOPB* iopb, bool set) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_script.lock);
  if (set) {
    g_script.position = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT);
  } else {
    DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, g_script.position);
  }
  return SVC_OK;
}

uint32_t DriveEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START: {
      uint32_t status = DcsClsDeviceClassIoCommand(instance, command, arguments);
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      return status;
    }
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(DcsClsDeviceClassIoCommand(instance, command, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case DCS_IOCMD_PHY_OPEN:
    case DCS_IOCMD_PHY_CLOSE:
      return SVC_OK;
    case DCS_IOCMD_PHY_READ:
      return ScriptedRead(IopbOf(arguments));
    case DCS_IOCMD_GET_POSITION:
      return Position(IopbOf(arguments), false);
    case DCS_IOCMD_SET_POSITION:
      return Position(IopbOf(arguments), true);
    case DCS_IOCMD_PHY_WRITE:
    case DCS_IOCMD_SKIP_MARKS:
    case DCS_IOCMD_WRITE_MARKS:
      return SVC_NOT_HANDLED;
    default:
      return DcsClsDeviceClassIoCommand(instance, command, arguments);
  }
}

_tagSYSMOD g_module = {0,
                       DCS_CLASS_PHY_TAPE,
                       DCS_DEVICE_INSTANCE_BYTES,
                       kModule,
                       MODULE_FLAG_REENTRANT,
                       "Scripted read drive",
                       "",
                       "",
                       DriveEntry,
                       nullptr,
                       nullptr,
                       0,
                       nullptr,
                       nullptr};

_tagDCSDEV* g_device = nullptr;
std::vector<uint8_t>* g_frames = nullptr;
std::vector<DCS_FRAME>* g_descriptors = nullptr;

// As the open of a read stream: buffer, events and lock, the free list, the physical open,
// the mode and the pump.
void OpenStream(uint32_t returnMarks) {
  _tagDCSDEV* d = g_device;
  d->frameCount = kFrames;
  std::fill(g_frames->begin(), g_frames->end(), uint8_t{0});
  std::fill(g_descriptors->begin(), g_descriptors->end(), DCS_FRAME{});
  d->buffer.data = g_frames->data();
  d->buffer.frames = g_descriptors->data();
  d->bufferBytes = uint64_t{kFrames} * DCS_FRAME_BYTES;
  d->bufferAllocated = 1;
  PrvStreamClear(d);
  Require(SvcAllocateSignalEvent("Dcs: Used Sig", &d->usedSignal) == SVC_OK);
  Require(SvcAllocateSignalEvent("Dcs: Free Sig", &d->freeSignal) == SVC_OK);
  Require(SvcAllocateResourceLock("Dcs: Svc Lock", &d->svcLock) == SVC_OK);
  Require(PrvStreamFillFreeList(d) == SVC_OK);
  Require(PrvPhyOpenDevice(d, 1) == SVC_OK);
  d->returnMarks = returnMarks;
  d->streamMode = DCS_STREAM_READ;
  Require(PrvAllocateServiceThread(d) == SVC_OK);
}

// As the close: the pump stopped and joined, the device closed, the rest released.
void CloseStream() {
  _tagDCSDEV* d = g_device;
  PrvReleaseServiceThread(d);
  SUP_IGNORE_STATUS(PrvPhyCloseDevice(d, 0));
  Require(SvcReleaseResourceLock(d->svcLock) == SVC_OK);
  Require(SvcReleaseSignalEvent(d->freeSignal) == SVC_OK);
  Require(SvcReleaseSignalEvent(d->usedSignal) == SVC_OK);
  d->svcLock = d->freeSignal = d->usedSignal = 0;
  d->streamMode = DCS_STREAM_NONE;
  d->bufferAllocated = 0;
  d->buffer = DCS_BUFFER{};
}

// The formatter's reads on the device's stream, as the module glue makes them.
class DeviceStream : public LtfStream {
 public:
  uint32_t Read(uint32_t options, uint32_t* length, uint8_t* buffer) override {
    const uint32_t asked = *length;
    uint32_t status = DcsClsReadEx(g_device, options, length, buffer);
    Require(*length <= asked);
    return status;
  }
  uint32_t SkipBytes(uint32_t count) override { return DcsClsSkipBytes(g_device, count); }
  uint32_t SkipToSegment() override { return DcsClsSkipToSegment(g_device); }
  uint64_t Position() override { return 0; }
};

// Plain reads of varied sizes and skips until a failure that is not a mark; bounded, as a
// reply of marks may repeat.
void PlainReads(std::vector<uint8_t>& area) {
  static constexpr uint32_t kSizes[] = {1, 4095, 4096, 70000, DCS_FRAME_BYTES + 3};
  for (uint32_t round = 0; round < 64; ++round) {
    const uint32_t asked =
        std::min<uint32_t>(kSizes[round % std::size(kSizes)], static_cast<uint32_t>(area.size()));
    uint32_t length = asked;
    uint32_t status = DcsClsReadEx(g_device, 1, &length, area.data());
    Require(length <= asked);
    if (round % 7 == 6 && status == SVC_OK) status = DcsClsSkipBytes(g_device, 5000);
    if (status != SVC_OK && status != DCS_STATUS_FILEMARK && status != DCS_STATUS_SETMARK) return;
  }
}

void LtfReads() {
  DeviceStream stream;
  std::vector<uint8_t> area(8192);
  LTF_BUFFER buffer{};
  buffer.options = 1;
  buffer.dataCapacity = static_cast<uint32_t>(area.size());
  buffer.data = area.data();
  uint32_t session = 0;
  for (int records = 0; records < 256; ++records) {
    if (Lf7ReadHeader(stream, &buffer, &session) != SVC_OK) return;
    uint32_t got = 0;
    const uint32_t status = Lf7ReadData(stream, &buffer, buffer.cmpSize, &got);
    Require(got <= buffer.dataCapacity);
    if (status != SVC_OK) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SUP_IGNORE_STATUS(
      fuzz_dcs::StartNode(g_folder, "dcsread_fuzz", "dcs.1=reader1,dcsfuzzread\n", &g_module));
  Require(Rel_DcsClsGetDEV(fuzz_dcs::Instance("reader1"), &g_device) == SVC_OK);
  g_frames = new std::vector<uint8_t>(size_t{kFrames} * DCS_FRAME_BYTES);
  g_descriptors = new std::vector<DCS_FRAME>(kFrames);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const uint8_t flags = data[0];
  {
    std::lock_guard<std::mutex> hold(g_script.lock);
    g_script.at = data + 1;
    g_script.end = data + size;
    g_script.position = 0;
  }
  Require(DcsClsSetLogicalBlockSize(g_device, (flags & 4) != 0 ? 512 : DCS_DEFAULT_LOGICAL_BLOCK) ==
          SVC_OK);
  OpenStream((flags >> 1) & 1);
  if ((flags & 1) != 0) {
    LtfReads();
  } else {
    // An exact-size area, so that a read beyond what was asked is caught.
    std::vector<uint8_t> area(DCS_FRAME_BYTES + 3);
    PlainReads(area);
  }
  CloseStream();
  return 0;
}
