// The null device "nll": a drive without hardware that answers every device command with
// success and throws data away, keeping only the first three blocks written after an open, so
// that the device controller can read back the headers it has just written.
//
// The block index and the header blocks live behind the device record in the instance's data
// and are guarded by the instance's "Nll: Header Lock"; commands reach one drive from the
// device controller's task threads and its stream at once.
#include <algorithm>
#include <cstring>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "nll_int.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

constexpr char kLockName[] = "Nll: Header Lock";
constexpr uint32_t kOpenAppend = 2;
constexpr uint32_t kOpenModeMask = 0xFF;

struct NLL_STATE {
  SVC_HANDLE lock;
  uint32_t blockIndex;  // the next header block to read or write; also the position reported
  uint8_t headers[NLL_HEADER_BLOCKS][NLL_HEADER_BLOCK_BYTES];
};

NLL_STATE* StateOf(_tagSYSINS* instance) {
  return static_cast<NLL_STATE*>(DrvModuleData(PrvNllModule(), instance, sizeof(NLL_STATE)));
}

DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

// The index grows with every block and never wraps back onto the header blocks.
uint32_t Advance(uint32_t index, uint32_t blocks) {
  return blocks > UINT32_MAX - index ? UINT32_MAX : index + blocks;
}

// Runs `work` on the state under its lock; 38 when the instance's start never made the state.
template <typename Work>
uint32_t Locked(_tagSYSINS* instance, Work work) {
  NLL_STATE* state = StateOf(instance);
  if (state == nullptr || state->lock == 0) return SVC_NOT_RUNNING;
  uint32_t status = SvcLockResource(state->lock);
  if (status != SVC_OK) return status;
  status = work(*state);
  SUP_IGNORE_STATUS(SvcUnlockResource(state->lock));
  return status;
}

// Each block fills a slot of its own from its own offset, with as much of it as the slot holds.
uint32_t Write(NLL_STATE& state, DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  const uint32_t index = state.blockIndex;
  const uint32_t kept = std::min<uint32_t>(t.blockSize, NLL_HEADER_BLOCK_BYTES);
  if (index < NLL_HEADER_BLOCKS && t.blocks != 0 && kept != 0) {
    if (t.data == nullptr) return SVC_BAD_ARGUMENT;
    for (uint32_t i = 0; i < t.blocks && index + i < NLL_HEADER_BLOCKS; ++i) {
      uint8_t* slot = state.headers[index + i];
      std::memcpy(slot, t.data + uint64_t{i} * t.blockSize, kept);
      std::memset(slot + kept, 0, NLL_HEADER_BLOCK_BYTES - kept);
    }
  }
  state.blockIndex = Advance(index, t.blocks);
  return SVC_OK;
}

// One block of at most a header block, the block size asked and the buffer's space.
uint32_t Read(NLL_STATE& state, DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  const uint32_t size = std::min({t.blockSize, t.space, uint32_t{NLL_HEADER_BLOCK_BYTES}});
  if (state.blockIndex < NLL_HEADER_BLOCKS && size != 0) {
    if (t.data == nullptr) return SVC_BAD_ARGUMENT;
    std::memcpy(t.data, state.headers[state.blockIndex], size);
  }
  state.blockIndex = Advance(state.blockIndex, 1);
  t.blockSize = size;
  t.blocks = 1;
  return DcsClsPutIopbTransfer(&t, iopb);
}

uint32_t GetPosition(NLL_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, state.blockIndex);
  return SVC_OK;
}

uint32_t SetPosition(NLL_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  state.blockIndex = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT);
  return SVC_OK;
}

uint32_t Open(NLL_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t mode = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) & kOpenModeMask;
  state.blockIndex = mode == kOpenAppend ? 1 : 0;
  return SVC_OK;
}

uint32_t MediaParameters(DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  auto* media = reinterpret_cast<DCSMED*>(
      static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + DCS_IOPB_ARGUMENT)));
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  media->physicalFormat = NLL_MEDIA_FAMILY;
  media->bootBlock = DCS_MEDIA_NO_BOOT_BLOCK;
  media->mediaType = NLL_BOOT_KIND_NONE;
  media->mediaKind = NLL_MEDIA_TYPE;
  return SVC_OK;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  switch (code) {
    case DCS_IOCMD_START_ACCESS:
    case DCS_IOCMD_STOP_ACCESS:
    case DCS_IOCMD_RELEASE_UNIT:
    case DCS_IOCMD_PREVENT_REMOVAL:
    case DCS_IOCMD_ALLOW_REMOVAL:
    case DCS_IOCMD_WRITE_PROTECTED:  // the answer word stays as the caller cleared it
    case DCS_IOCMD_PHY_LOAD:
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
    case DCS_IOCMD_PHY_READY:
    case DCS_IOCMD_PHY_CLOSE:
    case DCS_IOCMD_RESERVE_UNIT:
      return SVC_OK;
    case DCS_IOCMD_READ_MEDIA_PARAMETERS:
      return MediaParameters(iopb);
    case DCS_IOCMD_GET_POSITION:
      return Locked(instance, [&](NLL_STATE& state) { return GetPosition(state, iopb); });
    case DCS_IOCMD_SET_POSITION:
      return Locked(instance, [&](NLL_STATE& state) { return SetPosition(state, iopb); });
    case DCS_IOCMD_PHY_OPEN:
      return Locked(instance, [&](NLL_STATE& state) { return Open(state, iopb); });
    case DCS_IOCMD_PHY_READ:
      return Locked(instance, [&](NLL_STATE& state) { return Read(state, iopb); });
    case DCS_IOCMD_PHY_WRITE:
      return Locked(instance, [&](NLL_STATE& state) { return Write(state, iopb); });
    case DCS_IOCMD_RETENSION:
      return Locked(instance, [](NLL_STATE& state) {
        std::memset(state.headers, 0, NLL_CLEARED_BYTES);
        return uint32_t{SVC_OK};
      });
    case DCS_IOCMD_ERASE:
      return Locked(instance, [](NLL_STATE& state) {
        std::memset(state.headers, 0, sizeof state.headers);
        return uint32_t{SVC_OK};
      });
    default:
      return DrvDefer(PrvNllModule(), instance, code, arguments);
  }
}

uint32_t StartNull(_tagSYSINS* instance) {
  NLL_STATE* state = StateOf(instance);
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  const DCS_BLOCK_SIZES sizes = {NLL_BLOCK_SIZE, NLL_DEVICE_BLOCK_SIZE, NLL_MINIMUM_BLOCK_SIZE,
                                 NLL_MAXIMUM_BLOCK_SIZE};
  uint32_t status = DcsClsSetDeviceBlockSizes(instance, &sizes);
  if (status != SVC_OK) return status;
  return SvcAllocateResourceLock(kLockName, &state->lock);
}

// A medium header does not survive a restart of the instance.
void ReleaseNull(_tagSYSINS* instance) {
  NLL_STATE* state = StateOf(instance);
  if (state == nullptr) return;
  std::memset(state->headers, 0, NLL_CLEARED_BYTES);
  if (state->lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(state->lock));
  state->lock = 0;
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(NLL_STATE), "nll",
     MODULE_FLAG_REENTRANT, "$product$ Null Device Driver", "$copyright1$", "$copyright2$",
     PrvNllIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    NLL_MESSAGE_GROUP,
    "xxxnll",
    0,
    SVC_OK,
    DcsClsDeviceClassIoCommand,
    StartNull,
    ReleaseNull,
    Serve,
};

}  // namespace

DRV_MODULE* PrvNllModule() {
  return &g_module;
}

uint32_t PrvNllIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
