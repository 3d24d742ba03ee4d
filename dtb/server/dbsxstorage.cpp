// Handlers of the abstract base of the hosts' file-system and application objects: a new
// catalog database object takes its class's name, and an object read back carries the mark
// that it is a host's object in the record's word for class handlers; its stored record tells
// whether it has execution options.
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxdel_int.h"
#include "dbsxrec_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t RESERVED_CLASS_WORD = 16;  // byte 48 of the object record
// Execution options: three texts at these offsets; the stored record's flag says any is set.
constexpr uint32_t kExecutionTexts[] = {0, 255, 510};
constexpr uint32_t DTB_OBJECT_FLAG_EXECUTION = 0x2000;

bool AnyExecutionText(const DTB_PUT_CALL& call) {
  const auto* data = static_cast<const uint8_t*>(call.data);
  for (uint32_t offset : kExecutionTexts) {
    if (data != nullptr && offset < call.length && data[offset] != 0) return true;
  }
  return false;
}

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

// Options with a text are stored and flagged; options without one are deleted (its status does
// not count: there may be none) and the flag cleared. The put's rights were checked already.
uint32_t PrvPutProperty_OBJ_PUR_STORAGE(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (call->propertyId != DTB_PROPERTY_EXECUTION)
    return PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::PUT_PROPERTY, call);
  const bool any = AnyExecutionText(*call);
  if (any) {
    const uint32_t status = PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::PUT_PROPERTY, call);
    if (status != SVC_OK) return status;
  } else {
    SUP_IGNORE_STATUS(DtbClsDeleteProperty(call->request, call->objectId, DTB_OPTION_UNCHECKED,
                                           DTB_PROPERTY_EXECUTION));
  }
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(call->request, call->objectId, &primary);
  if (status != SVC_OK) return status;
  primary.flags =
      any ? primary.flags | DTB_OBJECT_FLAG_EXECUTION : primary.flags & ~DTB_OBJECT_FLAG_EXECUTION;
  return DtbClsWritePrimary(call->request, call->objectId, &primary);
}
