// Status codes of the device controller service and its drivers, named once.
#pragma once

#include <cstdint>

enum : uint32_t {
  DCS_STATUS_ALREADY_ALLOCATED = 4000,  // drive allocated, instance stopping, loader busy
  DCS_STATUS_NOT_OPEN = 4006,
  DCS_STATUS_NO_FORMATTER = 4015,  // no loaded formatter serves the format version
  DCS_STATUS_END_OF_MEDIA = 4034,  // a write reached the maximum block position
  DCS_STATUS_NO_BOUND_DRIVE = 4071,
  DCS_STATUS_LOADER_NOT_READY = 4466,
};
