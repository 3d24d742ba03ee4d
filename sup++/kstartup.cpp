// The class layer's rows of the kernel start-up, its globals and the profile manager, and the
// profile calls it serves, handed to the kernel when the library loads.
#include "kprofile_int.h"
#include "layers_int.h"
#include "sup++/kglobalapi.h"
#include "sup/profile.h"

namespace {

__attribute__((constructor)) void RegisterClassLayerRows() {
  PrvRegisterStartupRow(PRV_ROW_CLASS_GLOBALS, SvcInitializeGlobal, SvcDeinitializeGlobal);
  PrvRegisterStartupRow(PRV_ROW_PROFILE_MANAGER, PrvInitProfileManager, PrvDeinitProfileManager);
  PrvSetProfileCalls(PrvClassLayerProfileCalls());
}

}  // namespace
