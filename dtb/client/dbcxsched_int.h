// Slot access on a schedule record, shared by the schedule operations and the schedule texts.
#pragma once

#include <algorithm>

#include "dtb/schedule.h"
#include "sup/datetime.h"
#include "sup/status.h"

namespace dbcx_sched {

// A record from the wire may claim more slots than its map holds. Settings come from a whole
// record or from a set enumeration's header copy; both name their fields alike.
template <class Settings>
uint32_t SlotsInMap(const Settings& settings) {
  return std::min<uint32_t>(settings.slotCount, DTB_QUEUE_MAX_SLOTS);
}

template <class Settings>
bool HasSlotGrid(const Settings& settings) {
  return settings.queueType == DTB_QUEUE_SELECTED || settings.queueType == DTB_QUEUE_REPEATEDLY;
}

// The slot of a time: the grid of `events`, the type and slot count of `settings`.
template <class Settings>
uint32_t OffsetOfTime(const _tagDTBPRP_QUEUE& events, const Settings& settings, uint32_t time,
                      uint32_t* slot) {
  if (!HasSlotGrid(settings) || time < events.startTime) return SVC_BAD_ARGUMENT;
  if (events.minutesPerSlot == 0) return SVC_BAD_ARGUMENT;
  // A slot length read from a record may pass 32 bits in seconds (and wrap to 0).
  const uint64_t found = (time - events.startTime) / (uint64_t{events.minutesPerSlot} * 60u);
  if (found >= SlotsInMap(settings)) return SVC_BAD_ARGUMENT;
  *slot = static_cast<uint32_t>(found);
  return SVC_OK;
}

inline uint32_t SlotValue(const _tagDTBPRP_QUEUE& record, uint32_t slot) {
  uint8_t pair = record.events[slot / 2];
  return (slot % 2 == 0) ? (pair & 0xFu) : (pair >> 4);
}

inline void PutSlotValue(_tagDTBPRP_QUEUE& record, uint32_t slot, uint32_t value) {
  uint8_t& pair = record.events[slot / 2];
  if (slot % 2 == 0) {
    pair = static_cast<uint8_t>((pair & 0xF0u) | (value & 0xFu));
  } else {
    pair = static_cast<uint8_t>((pair & 0x0Fu) | ((value & 0xFu) << 4));
  }
}

// Time values stay 64-bit until they are known to fit the 32-bit range.
inline uint64_t SlotTime(const _tagDTBPRP_QUEUE& grid, uint32_t slot) {
  return grid.startTime + static_cast<uint64_t>(slot) * grid.minutesPerSlot * 60u;
}

inline _tagSYSDATETIME LocalFields(uint64_t time) {
  _tagSYSDATETIME fields{};
  SUP_IGNORE_STATUS(SvcConvertToLocalTime(static_cast<uint32_t>(time), &fields));
  return fields;
}

}  // namespace dbcx_sched
