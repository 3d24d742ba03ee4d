// What the pass-through controllers share about their slot tables: the slot of a calling
// driver instance, reservations, the wait for a slot's running commands, and the stop of the
// reserved slots' instances when the controller goes. A controller type has `lock`, `idle` and
// `slots` (slot 0 never used); a slot type has `number`, `inUse`, `loaded`, `reserved`,
// `instance` and `running`, all guarded by the controller's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "sup/instance.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

enum : uint32_t {
  CTL_INQUIRY_BYTES = 128,  // the inquiry data a slot keeps from identification
  CTL_ST_NO_CALLER_SLOT = 4021,
  CTL_ST_IDENTIFY = 4024,  // identification ended with a status other than GOOD
  CTL_ST_RESERVED = 4025,
  CTL_ST_NOT_RESERVED = 4026,
  CTL_BUSY_REPORT_MS = 180000,
};

// The loaded slot whose instance is the caller's (lock held); null when none.
template <class Slot, size_t N>
Slot* CtlSlotOfCaller(Slot (&slots)[N], const SVC_VARIANT* argument) {
  if (argument->type != SVC_VT_HANDLE || argument->value.handle == 0) return nullptr;
  for (size_t n = 1; n < N; ++n) {
    Slot& slot = slots[n];
    if (slot.inUse != 0 && slot.loaded != 0 && slot.instance == argument->value.handle) {
      return &slot;
    }
  }
  return nullptr;
}

// The slot a slot number names (1 up to the table's end); null for any other variant.
template <class Slot, size_t N>
Slot* CtlSlotOfNumber(Slot (&slots)[N], const SVC_VARIANT& number) {
  if (number.type != SVC_VT_NUMBER || number.value.u32 < 1 || number.value.u32 >= N) {
    return nullptr;
  }
  return &slots[number.value.u32];
}

// Reserve (0x3000007) or release (0x3000008) of the caller's slot, its instance in [1].
template <class Controller>
uint32_t CtlReserve(Controller* controller, SVC_VARIANT* arguments, bool reserve) {
  std::lock_guard<std::mutex> hold(controller->lock);
  auto* slot = CtlSlotOfCaller(controller->slots, &arguments[1]);
  if (slot == nullptr) return CTL_ST_NO_CALLER_SLOT;
  if (reserve && slot->reserved != 0) return CTL_ST_RESERVED;
  if (!reserve && slot->reserved == 0) return CTL_ST_NOT_RESERVED;
  slot->reserved = reserve ? 1 : 0;
  return SVC_OK;
}

// Waits on the controller's `idle` until `ready()` holds; a wait past 180 s is reported and
// goes on, for what it waits on is a command that ends by its own time-out.
template <class Controller, class Slot, class Ready>
void CtlWaitReported(Controller* controller, std::unique_lock<std::mutex>& hold, const Slot* slot,
                     Ready ready) {
  while (!ready()) {
    if (!controller->idle.wait_for(hold, std::chrono::milliseconds(CTL_BUSY_REPORT_MS), ready)) {
      Msg(TRACE_CRITICAL, "Ioc: Waiting for a command on device %lu",
          static_cast<unsigned long>(slot->number));
    }
  }
}

// A command on the slot's device ends before the device goes; a long one is reported, not cut.
template <class Controller, class Slot>
void CtlWaitForCommands(Controller* controller, std::unique_lock<std::mutex>& hold,
                        const Slot* slot) {
  CtlWaitReported(controller, hold, slot, [slot] { return slot->running == 0; });
}

// The controller's stop: the instances of reserved slots are stopped and released with the
// table unlocked (their stop calls back into the controller), then `close(hold, slot)` closes
// each slot's device with the lock held.
template <class Controller, class Close>
void CtlReleaseSlots(Controller* controller, Close close) {
  for (auto& slot : controller->slots) {
    SVC_HANDLE owned = 0;
    {
      std::lock_guard<std::mutex> hold(controller->lock);
      if (slot.inUse != 0 && slot.reserved != 0 && slot.loaded != 0) owned = slot.instance;
    }
    if (owned != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(owned));
    std::unique_lock<std::mutex> hold(controller->lock);
    close(hold, &slot);
    if (owned != 0) {
      slot.instance = 0;
      slot.loaded = 0;
      slot.reserved = 0;
    }
  }
}
