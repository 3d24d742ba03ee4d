// A loader's part in its node's registration passes: before the driver class registers the
// entry the loader finds the object it had before, afterwards it gets its class info and
// elements; it loses them when its entry goes, and at a pass's end it is initialised (or,
// left out of the pass, loses its class info).
#include "dbsxclass_int.h"
#include "dbsxelem_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxreg_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

DTB_LOADER_REGISTRATION RegistrationOf(const DTB_REG_ENTRY& entry) {
  DTB_LOADER_REGISTRATION loader{};
  loader.objectId = entry.objectId;
  loader.parentId = entry.hostObjectId;
  loader.node = entry.node;
  loader.classId = entry.classId;
  loader.instanceId = static_cast<uint32_t>(entry.instance);
  for (uint32_t i = 0; i < DTB_REG_WORDS; ++i) loader.words[i] = entry.words[i];
  Utf8ncpy(loader.description, entry.description, sizeof loader.description);
  return loader;
}

}  // namespace

uint32_t PrvRegisterObject_CNT_PUR_ELEMENT_LDR(void* raw) {
  auto* call = static_cast<DTB_REGISTER_CALL*>(raw);
  DTB_REG_ENTRY* entry = call->entry;
  if (EntCheckObjectId(&entry->objectId) != SVC_OK) {
    DTB_LOADER_REGISTRATION loader = RegistrationOf(*entry);
    Utf8ncpy(loader.description, call->name, sizeof loader.description);
    SVC_GUID earlier{};
    if (PrvFindRegisteredLoader(&loader, &earlier) == SVC_OK) entry->objectId = earlier;
  }
  const uint32_t status = PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::REGISTER_OBJECT, raw);
  if (status != SVC_OK) return status;
  const DTB_LOADER_REGISTRATION loader = RegistrationOf(*entry);
  return PrvRegisterLoader(&loader, entry->flags & DTB_REG_RUN_STATE, &entry->flags);
}

uint32_t PrvDeregisterObject_CNT_PUR_ELEMENT_LDR(void* raw) {
  auto* call = static_cast<DTB_REG_PASS_CALL*>(raw);
  SUP_IGNORE_STATUS(PrvDeregisterLoader(&call->entry->objectId));
  return PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::DEREGISTER_OBJECT, raw);
}

uint32_t PrvEndRegistration_CNT_PUR_ELEMENT_LDR(void* raw) {
  auto* call = static_cast<DTB_REG_PASS_CALL*>(raw);
  // No class above the loader's acts at a pass's end: its "not handled" stops nothing.
  const uint32_t status = PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::END_REGISTRATION, raw);
  if (status != SVC_OK && status != SVC_NOT_HANDLED) return status;
  return PrvEndLoaderRegistration(&call->entry->objectId, call->entry->flags);
}
