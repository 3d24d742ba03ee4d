// The version 6 formatter module on the driver frame: its descriptor, the device's stream over
// the device controller's exports, and the reading controls of the open devices. The device
// controller sends a device's formatter commands under that device's tape-format lock, so a
// device's control is used by one command at a time; the table of controls is shared by all
// devices and has a lock of its own, held only to find, add or drop an entry.
#include <cstring>

#include "dcs/stream.h"
#include "lf6mod.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

constexpr char kLockName[] = "Lf6: Control Table Lock";

struct LF6_SLOT {
  _tagDCSDEV* device;
  Lf6Reader* reader;
};

// The instance's part behind the frame's word.
struct LF6_STATE {
  SVC_HANDLE lock;
  LF6_SLOT slots[LF6_DEVICES];
};

class DeviceStream : public LtfStream {
 public:
  explicit DeviceStream(_tagDCSDEV* device) : device_(device) {}
  uint32_t Read(uint32_t options, uint32_t* length, uint8_t* buffer) override {
    return DcsClsReadEx(device_, options, length, buffer);
  }
  uint32_t SkipBytes(uint32_t count) override { return DcsClsSkipBytes(device_, count); }
  uint32_t SkipToSegment() override { return DcsClsSkipToSegment(device_); }
  uint64_t Position() override {
    uint64_t block = 0;
    return DcsClsGetAbsolutePosition(device_, &block) == SVC_OK ? block : 0;
  }

 private:
  _tagDCSDEV* device_;
};

DRV_MODULE& Module();

LF6_STATE* StateOf(_tagSYSINS* instance) {
  return static_cast<LF6_STATE*>(DrvModuleData(&Module(), instance, sizeof(LF6_STATE)));
}

uint32_t Start(_tagSYSINS* instance) {
  LF6_STATE* state = StateOf(instance);
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(state, 0, sizeof *state);
  return SvcAllocateResourceLock(kLockName, &state->lock);
}

void Release(_tagSYSINS* instance) {
  LF6_STATE* state = StateOf(instance);
  if (state == nullptr) return;
  for (LF6_SLOT& slot : state->slots) {
    Lf6Reader::Release(slot.reader);
    slot = LF6_SLOT{};
  }
  if (state->lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(state->lock));
  state->lock = 0;
}

// The device's slot, made when `make`; null when the table is full or has none for it.
LF6_SLOT* SlotOf(LF6_STATE* state, _tagDCSDEV* device, bool make) {
  LF6_SLOT* found = nullptr;
  LF6_SLOT* free = nullptr;
  const SvcLockOrDie hold(state->lock);
  for (LF6_SLOT& slot : state->slots) {
    if (slot.device == device) found = &slot;
    if (slot.device == nullptr && free == nullptr) free = &slot;
  }
  if (found == nullptr && make && free != nullptr) {
    free->device = device;
    found = free;
  }
  return found;
}

void DropSlot(LF6_STATE* state, LF6_SLOT* slot) {
  const SvcLockOrDie hold(state->lock);
  if (slot->reader == nullptr) slot->device = nullptr;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  LF6_STATE* state = StateOf(instance);
  if (state == nullptr || arguments == nullptr) return SVC_BAD_ARGUMENT;
  if (code == LF6_IOCMD_GET_FORMAT_ID) {
    const LF6_DEVICE none = {nullptr, nullptr, nullptr};
    return Lf6Command(code, arguments, none);
  }
  if (arguments[0].type != SVC_VT_POINTER || arguments[0].value.pointer == nullptr)
    return SVC_BAD_ARGUMENT;
  auto* device = static_cast<_tagDCSDEV*>(arguments[0].value.pointer);
  // Only a reading open makes a control; any other open may find one to give back.
  const bool reading = code == LF6_IOCMD_OPEN && arguments[1].type == SVC_VT_NUMBER &&
                       (arguments[1].value.u32 & 0xFF) == 1;
  Lf6Reader* absent = nullptr;
  LF6_SLOT* slot = SlotOf(state, device, reading);
  if (reading && slot == nullptr) return SVC_NO_MEMORY;
  DeviceStream stream(device);
  const LF6_DEVICE target = {
      slot != nullptr ? &slot->reader : &absent, &stream,
      code == LF6_IOCMD_CHECK_PASSWORD ? DcsClsMediaRecord(device) : nullptr};
  const uint32_t status = Lf6Command(code, arguments, target);
  if (slot != nullptr) DropSlot(state, slot);
  return status;
}

DRV_MODULE g_module = {
    {0, LF6_MODULE_TYPE, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES + sizeof(LF6_STATE), "lf6", 0,
     "$product$ Logical Tape Formatter v6.x", "$copyright1$", "$copyright2$", PrvLf6IoCommand,
     nullptr, nullptr, 0, nullptr, nullptr},
    0,
    LF6_MESSAGE_GROUP,
    "xxx6xx",
    LTF_TRACE_LF6,
    SVC_OK,
    nullptr,
    Start,
    Release,
    Serve,
};

DRV_MODULE& Module() {
  return g_module;
}

}  // namespace

DRV_MODULE* PrvLf6Module() {
  return &g_module;
}

uint32_t PrvLf6IoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
