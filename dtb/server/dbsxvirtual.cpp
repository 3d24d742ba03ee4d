// Handlers of the abstract base of every object that is not a host's file-system object (jobs,
// media, users, drivers): such a name is one component of a catalog path, so a path separator
// in a new name becomes "-".
#include <cstring>
#include <string>

#include "dbsxclass_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kNameSeparator = '-';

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
