// The removable disk driver's preparation of its volume as a recovery boot medium in the
// Windows build: the volume checked (removable, partitioned), the machine's recovery image
// extracted onto it, the boot disk's boot code copied into its sector 0 and its partition
// marked active. The device controller's and the image client's calls come through a table, so
// that the steps run over the stand-in's disks without a device controller.
#pragma once

#include <cstdint>
#include <string>

#include "sup/base.h"

struct _tagDCSDEV;

struct RMD_BOOT_CALLS {
  uint32_t (*pushAction)(_tagDCSDEV* device, uint32_t action);
  uint32_t (*popAction)(_tagDCSDEV* device);
  uint32_t (*signalResult)(_tagDCSDEV* device, uint32_t result, uint32_t detail);
  uint32_t (*allocateImage)(SVC_HANDLE view, uint32_t flags, uint32_t kind, uint8_t* header,
                            SVC_HANDLE* image);
  uint32_t (*extractImage)(SVC_HANDLE image, uint32_t option, const char* path);
  uint32_t (*releaseImage)(SVC_HANDLE image);
};

// What the preparation reports to the device controller (result, detail).
inline constexpr uint32_t RMD_BOOT_ACTION = 18;
inline constexpr uint32_t RMD_BOOT_IMAGE_KIND = 5;
inline constexpr uint32_t RMD_BOOT_NOT_PREPARED = 4461;
inline constexpr uint32_t RMD_BOOT_NOT_REMOVABLE = 5033;
inline constexpr uint32_t RMD_BOOT_SUPERFLOPPY = 5034;
inline constexpr uint32_t RMD_BOOT_NO_IMAGE = 5012;
inline constexpr uint32_t RMD_BOOT_NOT_BOOTABLE = 5013;

// Prepares the volume of `usablePath` for the drive `device`, whose catalog view opens the
// image. Every outcome is signalled; a path that cannot become a boot medium (not removable, a
// superfloppy) returns 0, a failure its status. The device action shown meanwhile is taken
// back on every path.
uint32_t PrvRmdPrepareMediaForDr(const RMD_BOOT_CALLS& calls, _tagDCSDEV* device, SVC_HANDLE view,
                                 const std::string& usablePath);
