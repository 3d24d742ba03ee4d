// The removable disk driver library's load and unload entries in the Windows build, where the
// driver also makes its volume a recovery boot medium.
#include <string>

#include "dcs/record.h"
#include "dcs/stream.h"
#include "dtb/image.h"
#include "rmd_int.h"
#include "rmdwboot.h"
#include "sup/instance.h"
#include "sup/status.h"

namespace {

const RMD_BOOT_CALLS kCalls = {
    DcsClsPushDeviceAction, DcsClsPopDeviceAction, DcsClsSignalBootCreationResult,
    DrAllocateLocalImage,   DrExtractImage,        DrReleaseLocalImage};

uint32_t MakeBootable(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK || facts.data == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  const RMD_STATE* state = PrvRmdStateOf(PrvRmdModule(), instance);
  if (state == nullptr) return SVC_NOT_RUNNING;
  auto* device = static_cast<_tagDCSDEV*>(facts.data);
  return PrvRmdPrepareMediaForDr(kCalls, device, device->catalogView, state->usable);
}

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  PrvRmdSetMakeBootable(MakeBootable);
  return DrvLoadModule(PrvRmdModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = DrvUnloadModule(PrvRmdModule());
  if (status == SVC_OK) PrvRmdSetMakeBootable(nullptr);
  return status;
}
