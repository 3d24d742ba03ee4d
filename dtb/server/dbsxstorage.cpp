// Handlers of the abstract base of the hosts' file-system and application objects: a new
// catalog database object takes its class's name, and an object read back carries the mark
// that it is a host's object in the record's word for class handlers.
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t RESERVED_CLASS_WORD = 16;  // byte 48 of the object record

}  // namespace

uint32_t PrvAddObject_OBJ_PUR_STORAGE(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  if (call->object->classId != DTB_CLASS_DATABASE)
    return PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::ADD_OBJECT, call);
  const char* text = SvcGetMessagePtr(DTB_MSG_DATABASE_NAME);
  if (text == nullptr || text[0] == '\0') return DTB_STATUS_EMPTY_NAME;
  _tagDTBOBJECT& object = *call->object;
  std::memset(object.name, 0, sizeof object.name);
  std::strncpy(object.name, text, sizeof object.name - 1);
  DTB_ADD_CALL named = *call;
  named.name = object.name;
  return PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::ADD_OBJECT, &named);
}

// The base fills the whole record, so the mark goes in after it.
uint32_t PrvGetObject_OBJ_PUR_STORAGE(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  bytes::PutU32(call->output->reserved + RESERVED_CLASS_WORD, 1);
  return SVC_OK;
}
