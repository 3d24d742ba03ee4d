// Handlers of the abstract base of the hosts' file-system and application objects: a new
// catalog database object takes its class's name, and an object read back carries the mark
// that it is a host's object in the record's word for class handlers; its stored record tells
// whether it has execution options, and whether it is one of its host's stream objects.
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxdel_int.h"
#include "dbsxobj_int.h"
#include "dbsxpage_int.h"
#include "dbsxrec_int.h"
#include "dbsxroot_int.h"
#include "dbsxset_int.h"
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

// Whether the object is a member of its host's stream set.
uint32_t InStreamSet(const _tagDTBRQU* request, const SVC_GUID* objectId, bool* member)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID host{};
  uint32_t status = DtbClsGetHostObjectId(request, objectId, &host);
  if (status != SVC_OK) return status;
  _tagDTBPRP_SET set{};
  status = LclGetObjectSet(request, &host, DTB_PROPERTY_STREAM_SET, &set);
  if (status != SVC_OK) return status;
  *member = PrvGetObjectValueInSet(&set, objectId, nullptr) == SVC_OK;
  return SVC_OK;
}

// The storage options are the stored record's stream flag, kept in line with the host's stream
// set; a write from the machine's own set update (option 0x100) leaves the set alone. The set's
// value is a plain number: a stored set holds no addresses.
uint32_t PutStorageOptions(const DTB_PUT_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call.data == nullptr || call.length < 4) return SVC_BAD_ARGUMENT;
  const uint32_t wanted = bytes::GetU32(static_cast<const uint8_t*>(call.data)) != 0
                              ? uint32_t{DTB_OBJECT_FLAG_STREAM}
                              : 0u;
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(call.request, call.objectId, &primary);
  if (status != SVC_OK) return status;
  if ((primary.flags & DTB_OBJECT_FLAG_STREAM) == wanted) return SVC_OK;
  if ((call.options & DTB_PUT_AS_RECORD) == 0) {
    SVC_GUID host{};
    status = DtbClsGetHostObjectId(call.request, call.objectId, &host);
    if (status != SVC_OK) return status;
    if (wanted != 0) {
      SVC_VARIANT value{};
      value.type = SVC_VT_NUMBER;
      status = PrvAddObjectToBoundSet(call.request, &host, DTB_PROPERTY_STREAM_SET, call.objectId,
                                      &value);
    } else {
      status =
          PrvRemoveObjectFromBoundSet(call.request, &host, DTB_PROPERTY_STREAM_SET, call.objectId);
    }
    if (status != SVC_OK) return status;
  }
  primary.flags = (primary.flags & ~DTB_OBJECT_FLAG_STREAM) | wanted;
  return DtbClsWritePrimary(call.request, call.objectId, &primary);
}

}  // namespace

// The storage pages come before the base's: general, storage options, the agent's own page when
// the class names one, and execution options.
uint32_t PrvGetPages_OBJ_PUR_STORAGE(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  DTBPAGE* pages = call->pages;
  const uint32_t mode = call->pageFlag;
  SUP_IGNORE_STATUS(
      DtbClsAddPage(pages, (call->rights & DTB_RIGHT_MODIFY) != 0 ? 0u : uint32_t{DTB_PAGE_FLAG},
                    DTB_PAGE_STORAGE_GENERAL));
  SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_PROPERTY_STORAGE_OPTIONS));
  const uint32_t agentPage = call->primary->otherInfo[2];
  if (agentPage != 0) SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, agentPage));
  SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_PROPERTY_EXECUTION));
  return PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::GET_PAGES, call);
}

// The storage options are never stored: they are read from the host's stream set.
uint32_t PrvGetProperty_OBJ_PUR_STORAGE(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  if (call->propertyId != DTB_PROPERTY_STORAGE_OPTIONS)
    return PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::GET_PROPERTY, call);
  if (call->buffer == nullptr || call->length < DTB_STORAGE_OPTIONS_BYTES) return SVC_BAD_ARGUMENT;
  bool member = false;
  const uint32_t status = InStreamSet(call->request, call->objectId, &member);
  if (status != SVC_OK) return status;
  auto* d = static_cast<uint8_t*>(call->buffer);
  std::memset(d, 0, DTB_STORAGE_OPTIONS_BYTES);
  bytes::PutU32(d, member ? 1 : 0);
  return SVC_OK;
}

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
  if (call->propertyId == DTB_PROPERTY_STORAGE_OPTIONS) return PutStorageOptions(*call);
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
