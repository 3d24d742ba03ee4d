// Driver control: a stop, start, re-registration or unload of a registered driver instance,
// sent to the support service of the driver's node.
#include "dbsxdrvctl_int.h"
#include "dbsxobj_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

constexpr char kPurpose[] = "Dtb: Driver Control";

// Stopping or unloading a node's driver changes that node, so it takes the modify right on the
// node's machine, whatever the caller may do to the driver's own object.
uint32_t CheckMachineRights(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID hostId{};
  uint32_t status = DtbClsGetHostObjectId(request, objectId, &hostId);
  if (status != SVC_OK) return status;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  return DtbClsReadPrimaryCheckRights(request, &hostId, DTB_RIGHT_MODIFY, &primary, &rights);
}

}  // namespace

uint32_t LclControlDriver(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t code) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = CheckMachineRights(request, objectId);
  if (status != SVC_OK) return status;
  DTB_REG_FACTS driver{};
  status = PrvRegFindFactsByObjectId(objectId, &driver);
  if (status != SVC_OK) return status;
  SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_HANDLE;
  variants[0].value.handle = driver.instance;
  SVC_HANDLE connection = 0;
  status = DtbClsAllocateObjectConnection(request, objectId, kPurpose, &connection);
  if (status != SVC_OK) return status;
  status = PrvCallNodeUnlocked([&] { return SvcControl(connection, code, variants); });
  SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(connection));
  return status;
}

uint32_t LclStopDriver(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return LclControlDriver(request, objectId, DTB_DRIVER_STOP);
}

uint32_t LclStartDriver(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return LclControlDriver(request, objectId, DTB_DRIVER_START);
}

uint32_t LclReregisterDriver(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return LclControlDriver(request, objectId, DTB_DRIVER_REREGISTER);
}

uint32_t LclUnloadDriver(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return LclControlDriver(request, objectId, DTB_DRIVER_UNLOAD);
}
