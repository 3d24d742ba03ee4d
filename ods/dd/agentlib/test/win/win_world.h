// The stand-in world the Windows build's agent tests run on, one per test program: the
// Windows the kernel starts on, and the volume T: over a folder of this machine.
#pragma once

#include <cstdint>
#include <string>

namespace win_world {

// The serial number of volume T: in the world's volume record.
constexpr uint32_t kVolumeSerial = 0x7A7A0001;

// The folder of this machine that holds the files of volume T:.
const std::string& VolumeFolder();

}  // namespace win_world
