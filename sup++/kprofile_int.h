// The class layer's profile calls, which it hands to the kernel when the library loads.
#pragma once

#include "profile_int.h"

const PRV_PROFILE_CALLS* PrvClassLayerProfileCalls();
