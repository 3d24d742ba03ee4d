// The stand-in world the Windows build's agent tests run on, one per test program: the
// Windows the kernel starts on, and the volume T: over a folder of this machine.
#pragma once

#include <cstdint>
#include <string>

namespace win_world {

// The serial number of volume T: in the world's volume record.
constexpr uint32_t kVolumeSerial = 0x7A7A0001;
// Its size and free bytes, and its two disk extents' bytes.
constexpr uint64_t kVolumeBytes = 4294967296;
constexpr uint64_t kVolumeFreeBytes = 1073741824;
constexpr uint64_t kVolumeExtentBytes = 1073741824 + 536870912;

// The folder of this machine that holds the files of volume T:.
const std::string& VolumeFolder();

}  // namespace win_world
