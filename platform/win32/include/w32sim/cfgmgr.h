// The configuration manager's calls the Windows build links directly: locating a device node
// of the world's "devices" file (system.h) and re-enumerating it. Both are logged and take their
// armed fault first.
#pragma once

#include "w32sim/system.h"

// The node whose instance id is `id`, or the root (the first device without a parent) for no id.
W32SIM_API CONFIGRET CM_Locate_DevNodeW(DEVINST* device, const WCHAR* id, ULONG flags);
// Succeeds for a node of the world; the world's devices are read afresh by every call anyway.
W32SIM_API CONFIGRET CM_Reenumerate_DevNode(DEVINST device, ULONG flags);
