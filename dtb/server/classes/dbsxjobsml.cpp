// Handlers of the small classes beside the jobs: command objects of a user's menus and the
// shadow-copy agent objects found on a host.
#include <cstdio>
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxjob_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/tables.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

enum : uint32_t {
  kCommandInfo = 0x4001010F,
  // Two 32-bit words followed by a 16-byte id: 4 + 4 + 16.
  kCommandInfoBytes = 24,
  kGuardedIcon = 0xFF2006,
  kVamConfiguration = 0x1022E,
  kVamConfigurationBytes = 644,
  kVamNameBytes = 128,
  // The primary record types for which PrvGetPages_OBJ_VAM adds the configuration page.
  kVamConfigured = 30,
  kVamConfiguredToo = 31,
};

// Writes the id as four 32-bit words, 16 bytes in all; GetId reads the same form back.
void PutId(uint8_t* at, const SVC_GUID& id) {
  for (uint32_t i = 0; i < 4; ++i) PutU32(at + 4 * i, id.data[i]);
}
SVC_GUID GetId(const uint8_t* at) {
  return SVC_GUID{{GetU32(at), GetU32(at + 4), GetU32(at + 8), GetU32(at + 12)}};
}

// The reply holds otherInfo[0] at 0, otherInfo[1] at 4 and the target id, from otherInfo[4] to
// [7], at 8 to 23. A shorter buffer is refused before the object is read.
uint32_t GetCommandInfo(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < kCommandInfoBytes) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  const uint32_t status = DtbClsGetObject(call->request, call->objectId, 0, &object);
  if (status != SVC_OK) return status;
  auto* info = static_cast<uint8_t*>(call->buffer);
  PutU32(info, object.otherInfo[0]);
  PutU32(info + 4, object.otherInfo[1]);
  PutId(info + 8, SVC_GUID{{object.otherInfo[4], object.otherInfo[5], object.otherInfo[6],
                            object.otherInfo[7]}});
  return SVC_OK;
}

// Reads the object, changes six of its words and writes the whole record back, so that
// otherInfo[2] and [3] and the other fields keep their values.
uint32_t PutCommandInfo(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < kCommandInfoBytes) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(call->request, call->objectId, 0, &object);
  if (status != SVC_OK) return status;
  const auto* info = static_cast<const uint8_t*>(call->data);
  SVC_GUID target = GetId(info + 8);
  // With a zero second word the id sent by the caller is ignored, and the fixed object's id is
  // stored in its place.
  if (GetU32(info + 4) == 0) {
    status = DtbClsGetFixedObjectId(call->request, uint32_t{DTB_FIXED_ID_BASE}, &target);
    if (status != SVC_OK) return status;
  }
  for (uint32_t i = 0; i < 4; ++i) object.otherInfo[4 + i] = target.data[i];
  object.otherInfo[0] = GetU32(info);
  object.otherInfo[1] = GetU32(info + 4);
  return DtbClsUpdateObject(call->request, call->objectId, DTB_UPDATE_NO_RENAME, &object);
}

}  // namespace

uint32_t PrvGetPages_OBJ_COMMAND(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_COMMAND, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  // The base class's pages are already in the list here. Failing to add this one does not fail the
  // call.
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, kCommandInfo));
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_COMMAND(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  // Answered from the object's own record, so the base class is not asked for this property.
  if (call->propertyId == kCommandInfo) return GetCommandInfo(call);
  return PrvCallBaseClass(OBJ_COMMAND, dtb_slot::GET_PROPERTY, call);
}

uint32_t PrvPutProperty_OBJ_COMMAND(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (call->propertyId == kCommandInfo) return PutCommandInfo(call);
  return PrvCallBaseClass(OBJ_COMMAND, dtb_slot::PUT_PROPERTY, call);
}

// A command object stands for a command of the command table: an unknown one is not added, and
// the icon, accelerator and name come from the table where the object leaves them open.
uint32_t PrvAddObject_OBJ_COMMAND(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  _tagDTBOBJECT* object = call->object;
  const uint32_t commandId = object->otherInfo[0];
  // An object with command id 0 skips the table and goes to the base class as it came.
  if (commandId != 0) {
    const _tagDTBRENDER_COMMAND* command = nullptr;
    const uint32_t status = EntGetCommandIdInfo(commandId, &command);
    if (status != SVC_OK) return status;
    if (object->iconId == 0) object->iconId = commandId;
    object->acceleratorId = command->acceleratorId;
    const char* text = SvcGetMessagePtr(command->msgIdName);
    // A name given by the caller wins. If the table's message has no text either, the name stays
    // as it was.
    if ((call->name == nullptr || call->name[0] == '\0') && text != nullptr) {
      std::snprintf(object->name, sizeof object->name, "%s", text);
      // The call must point at the copied text, because the base handler gets its input through
      // this block.
      call->name = object->name;
    }
  }
  return PrvCallBaseClass(OBJ_COMMAND, dtb_slot::ADD_OBJECT, call);
}

// Command objects with the guarded icon are shown only to those who may change the catalog.
uint32_t PrvGetObject_OBJ_COMMAND(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_COMMAND, dtb_slot::GET_OBJECT, call);
  // The icon is known only once the base class has filled the output, so the check follows the
  // read.
  if (status != SVC_OK || call->output->iconId != kGuardedIcon) return status;
  DTBOBJ_PRI root{};
  uint32_t rights = 0;
  // The status of the rights check on the root object becomes the result of the whole call.
  return DtbClsReadPrimaryCheckRights(call->request, &DtbWellKnownIds().root, DTB_RIGHT_MODIFY,
                                      &root, &rights);
}

uint32_t PrvGetPages_OBJ_VAM(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_VAM, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  // Without a primary record the kind is 0, which matches neither type, so no page is added.
  const uint32_t kind = call->primary != nullptr ? call->primary->type : 0;
  if (kind == kVamConfigured || kind == kVamConfiguredToo)
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, kVamConfiguration));
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_VAM(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_VAM, dtb_slot::GET_PROPERTY, call);
  // The default record below is built only when the base class finds no stored one; any other
  // result is passed on.
  if (call->propertyId != kVamConfiguration || status != SVC_NOT_FOUND) return status;
  if (call->length < kVamConfigurationBytes) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  std::memset(record, 0, kVamConfigurationBytes);
  // Tells the caller that the record was made up here and not read from the catalog.
  call->defaulted = 1;
  // The name starts at offset 4 and may take 129 bytes, so it ends at offset 132 at the latest,
  // inside the 644-byte record. The lookup's status is the result.
  return DtbClsGetObjectNameByObjectId(call->request, call->objectId, 0, kVamNameBytes + 1,
                                       reinterpret_cast<char*>(record + 4));
}
