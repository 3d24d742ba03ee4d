// The stand-in world the Windows build's agent tests run on, one per test program: the
// Windows the kernel starts on, and the volume T: over a folder of this machine.
#pragma once

#include <string>

namespace win_world {

// The folder of this machine that holds the files of volume T:.
const std::string& VolumeFolder();

}  // namespace win_world
