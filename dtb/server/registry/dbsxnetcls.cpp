// The network container, workgroups, a machine's devices container and its menu, removable
// drives and the media action container. Each handler lets its base class go first and
// edits what that built; the engine prunes the menu again by rights, flags, lock and view.
#include <cstddef>

#include "dbsxclass_int.h"
#include "dbsxins_int.h"
#include "dbsxmenu_int.h"
#include "dbsxnetcls_int.h"
#include "dbsxpage_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  CMD_STOP = 0xFFF000,
  CMD_DRIVE_EJECT = 0xFF8404,
  CMD_DRIVE_IN_LOADER = 0xFF8408,
  CMD_DRIVE_CLEAN = 0xFF840E,
  PROPERTY_IMAGE_TIME = 0x20010113,
  OBJECT_FLAG_NO_BAND = 0x400,
  OBJECT_FLAG_HIDDEN = 0x100,
  IMAGE_FLAG_SHOWN = 0x1,
  REMOVABLE_INFO_NO_EJECT = 17,
  CLASS_SERVICE = 0x500,
  SERVICE_RECOVERY = 0x36070707,
  VIEW_KIND_INSTANCES = 7,
};

// The media action container reads the second flags word of the wire record.
static_assert(offsetof(_tagDTBOBJECT, imageFlags) == 80);

DTB_CONTEXT_CALL* Call(void* block) {
  return static_cast<DTB_CONTEXT_CALL*>(block);
}

void Add(DTB_CONTEXT_CALL* call, uint32_t command) {
  SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
}

void Remove(DTB_CONTEXT_CALL* call, uint32_t command) {
  SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, command));
}

uint32_t AddBandCommand(uint32_t classId, void* block) {
  const uint32_t status = PrvCallBaseClass(classId, dtb_slot::GET_CONTEXT_INFO, block);
  if (status == SVC_OK) Add(Call(block), DTB_COMMAND_BAND_OBJECT);
  return status;
}

bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  for (int word = 0; word < 4; ++word)
    if (a.data[word] != b.data[word]) return false;
  return true;
}

// A registered machine can be recovered while the recovery service its node registered is
// ready.
bool RecoveryReady(const DTB_REG_FACTS& machine) {
  DTB_REG_FACTS entry{};
  SVC_HANDLE after = 0;
  while (PrvRegNextFacts(after, &entry) == SVC_OK) {
    after = entry.entry;
    if (SameGuid(entry.node, machine.node) && entry.classId == CLASS_SERVICE &&
        entry.serviceId == SERVICE_RECOVERY)
      return (entry.flags & DTB_REG_FLAG_READY) != 0;
  }
  return false;
}

}  // namespace

uint32_t PrvGetContextInfo_CNT_NETWORK(void* block) {
  return AddBandCommand(CNT_NETWORK, block);
}

uint32_t PrvGetContextInfo_CNT_WORKGROUP(void* block) {
  return AddBandCommand(CNT_WORKGROUP, block);
}

uint32_t PrvGetPages_CNT_WORKGROUP(void* block) {
  const uint32_t status = PrvCallBaseClass(CNT_WORKGROUP, dtb_slot::GET_PAGES, block);
  if (status != SVC_OK) return status;
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_PAGE_WORKGROUP));
  return status;
}

// A device scan is offered only while the machine's registration says it is ready.
uint32_t PrvGetContextInfo_CNT_DEVICES(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(CNT_DEVICES, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  DTB_REG_FACTS machine{};
  if (call->primary != nullptr &&
      PrvRegFindFactsByObjectId(&call->primary->parentObjectId, &machine) == SVC_OK &&
      (call->rights & DTB_RIGHT_MODIFY) != 0 && (machine.flags & DTB_REG_FLAG_READY) != 0)
    Add(call, DTB_COMMAND_SCAN_DEVICES);
  return SVC_OK;
}

// In a view of media actions the container stays hidden until its record says it is shown.
uint32_t PrvGetObject_CNT_ACTION_MEDIA(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(CNT_ACTION_MEDIA, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  if (PrvContextViewKind(call->request) == DTB_VIEW_KIND_MEDIA_ACTIONS &&
      (call->output->imageFlags & IMAGE_FLAG_SHOWN) == 0)
    call->output->flags |= OBJECT_FLAG_HIDDEN;
  return SVC_OK;
}

// A machine is never stopped from the catalog, and is renamed only in a view of instances; a
// registered one offers its band while it is ready, an unregistered one recovery once it has
// an image.
uint32_t PrvGetContextInfo_CNT_DRV_MACHINE(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  uint32_t status = PrvCallBaseClass(CNT_DRV_MACHINE, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  uint32_t imageTime = 0;
  status = DtbClsGetProperty(call->request, call->objectId, PROPERTY_IMAGE_TIME, sizeof imageTime,
                             0, &imageTime);
  if (status != SVC_OK) return status;
  bool recoverable = false;
  DTB_REG_FACTS machine{};
  if (PrvRegFindFactsByObjectId(call->objectId, &machine) == SVC_OK) {
    recoverable = RecoveryReady(machine);
    if ((call->object->flags & OBJECT_FLAG_NO_BAND) == 0 &&
        (machine.flags & DTB_REG_FLAG_READY) != 0)
      Add(call, DTB_COMMAND_BAND_OBJECT);
  } else {
    recoverable = imageTime != 0;
  }
  if (call->primary != nullptr && DtbClsHasValidInstance(call->request, call->primary) == SVC_OK) {
    Add(call, DTB_COMMAND_BAND_INSTANCE_AGENT);
    Add(call, DTB_COMMAND_BAND_INSTANCES);
  }
  Remove(call, CMD_STOP);
  if (recoverable) Add(call, DTB_COMMAND_RECOVER);
  if (PrvContextViewKind(call->request) != VIEW_KIND_INSTANCES) Remove(call, DTB_COMMAND_RENAME);
  return SVC_OK;
}

// A removable drive is never in a loader and is not cleaned; some cannot eject.
uint32_t PrvGetContextInfo_OBJ_PHY_REMOVABLE(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  uint32_t status = PrvCallBaseClass(OBJ_PHY_REMOVABLE, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  DTBOBJ_PRI record{};
  status = DtbClsReadPrimary(&DtbGlobals().globalRequest, call->objectId, &record);
  if (status != SVC_OK) return status;
  if (record.otherInfo[REMOVABLE_INFO_NO_EJECT] == 1) Remove(call, CMD_DRIVE_EJECT);
  Remove(call, CMD_DRIVE_IN_LOADER);
  Remove(call, CMD_DRIVE_CLEAN);
  return SVC_OK;
}
