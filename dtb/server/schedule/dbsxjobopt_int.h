// The options records of backup, restore and verify jobs, as the schedule reads them besides
// the jobs themselves (dbsxjob_int.h).
#pragma once

#include <cstdint>

enum : uint32_t {
  DTB_PROPERTY_BVR_OPTIONS = 0x10208,
  DTB_PROPERTY_VIRTUAL_BVR_OPTIONS = 0x40010208,
  DTB_BVR_OPTIONS_BYTES = 31,
  DTB_PROPERTY_DEVICE_OPTIONS = 0x1021D,
  DTB_DEVICE_OPTIONS_BYTES = 992,
};
