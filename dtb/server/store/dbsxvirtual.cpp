// Handlers of the abstract base of every object that is not a host's file-system object (jobs,
// media, users, drivers): such a name is one component of a catalog path, so a path separator
// in a new name becomes "-"; a new object of a class that has a template in the templates
// container is made as a copy of it; and an object read back tells in the record's word for
// class handlers whether it is locked.
#include <cstring>
#include <string>

#include "dbsxclass_int.h"
#include "dbsxcopy_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxlock_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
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

// The object that holds the new object's name below its parent, as the plain add's key.
uint32_t FindNamesake(const DTB_ADD_CALL& call, SVC_GUID* existing) {
  _tagDTBOBJECT key = *call.object;
  key.parentObjectId = *call.parentId;
  return PrvFindObjectKey(key, existing);
}

// A template is looked for only where the object will be stored: a view's own records hold the
// object alone, and a new template beside the others is one of them, not a copy named after
// its source.
bool MayUseTemplate(const DTB_ADD_CALL& call) {
  if ((call.options & DTB_ADD_NO_TEMPLATE) != 0 || PrvIsVirtualView(call.request)) return false;
  const SVC_GUID& templates = DtbWellKnownIds().templates;
  return EntCheckObjectId(&templates) == SVC_OK && !DtbSameObjectId(*call.parentId, templates);
}

// The copy's own add renames on a clash, so a name already taken is answered first with 62
// and its holder, as the plain add answers it. A copy that fails leaves nothing behind.
uint32_t AddAsCopy(DTB_ADD_CALL& call, const SVC_GUID& templateId) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID existing{};
  if (FindNamesake(call, &existing) == SVC_OK) {
    *call.newId = existing;
    return SVC_ALREADY_PRESENT;
  }
  SVC_GUID created{};
  const uint32_t status =
      DtbClsCopyObject(call.request, call.parentId, &templateId, 0, call.name, &created);
  if (status == SVC_OK) {
    // A template of a class that is never copied gives no copy: the object is added plainly.
    if (EntCheckObjectId(&created) != SVC_OK)
      return PrvCallBaseClass(OBJ_PUR_VIRTUAL, dtb_slot::ADD_OBJECT, &call);
    *call.newId = created;
    return SVC_OK;
  }
  if (FindNamesake(call, &existing) == SVC_OK)
    SUP_IGNORE_STATUS(DtbClsDeleteObject(&DtbGlobals().globalRequest, &existing, 0));
  *call.newId = SVC_GUID{};
  return status;
}

}  // namespace

uint32_t PrvAddObject_OBJ_PUR_VIRTUAL(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  const std::string name = OneComponent(call->name);
  SUP_IGNORE_STATUS(SvcConvertToDefinedPathSeperators(call->object->name, kNameSeparator));
  DTB_ADD_CALL converted = *call;
  converted.name = name.c_str();
  if (!MayUseTemplate(converted))
    return PrvCallBaseClass(OBJ_PUR_VIRTUAL, dtb_slot::ADD_OBJECT, &converted);
  converted.options |= DTB_ADD_NO_TEMPLATE;
  SVC_GUID templateId{};
  if (DtbClsFindObjectTemplate(call->request, &DtbWellKnownIds().templates, call->object,
                               DTB_WALK_UNFILTERED, &templateId) != SVC_OK)
    return PrvCallBaseClass(OBJ_PUR_VIRTUAL, dtb_slot::ADD_OBJECT, &converted);
  return AddAsCopy(converted, templateId);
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
