// Handlers of the abstract base of every object that is not a host's file-system object (jobs,
// media, users, drivers): such a name is one component of a catalog path, so a path separator
// in a new name becomes "-", and an object read back tells in the record's word for class
// handlers whether it is locked.
#include <cstring>
#include <string>

#include "dbsxclass_int.h"
#include "dbsxlock_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "sup/bytes.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kNameSeparator = '-';
constexpr uint32_t RESERVED_CLASS_WORD = 16;  // byte 48 of the object record

std::string OneComponent(const char* name) {
  std::string converted = name;
  SUP_IGNORE_STATUS(SvcConvertToDefinedPathSeperators(converted.data(), kNameSeparator));
  return converted;
}

}  // namespace

uint32_t PrvAddObject_OBJ_PUR_VIRTUAL(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  const std::string name = OneComponent(call->name);
  SUP_IGNORE_STATUS(SvcConvertToDefinedPathSeperators(call->object->name, kNameSeparator));
  DTB_ADD_CALL converted = *call;
  converted.name = name.c_str();
  return PrvCallBaseClass(OBJ_PUR_VIRTUAL, dtb_slot::ADD_OBJECT, &converted);
}

uint32_t PrvRenameObject_OBJ_PUR_VIRTUAL(void* block) {
  const auto* call = static_cast<const DTB_RENAME_CALL*>(block);
  const std::string name = OneComponent(call->name);
  DTB_RENAME_CALL converted = *call;
  converted.name = name.c_str();
  return PrvCallBaseClass(OBJ_PUR_VIRTUAL, dtb_slot::RENAME_OBJECT, &converted);
}

// A link and its target share one lock, so the target's is the one told. The base checked (or
// waived) the caller's read; the lock list is asked directly, which reads nothing again.
uint32_t PrvGetObject_OBJ_PUR_VIRTUAL(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_VIRTUAL, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  bytes::PutU32(call->output->reserved + RESERVED_CLASS_WORD,
                PrvIsObjectLocked(*call->targetId) ? 1 : 0);
  return SVC_OK;
}
