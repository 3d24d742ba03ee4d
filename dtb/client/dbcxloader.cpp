// Questions about loaders and their elements, answered from the loader's control codes and the
// objects' records, and the element status written to a row of elements.
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/walk.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

enum : uint32_t {
  ACTION_ANSWERED = 1,  // variant 0 of a well-formed answer
  ACTION_NONE = 0,
  ACTION_MOVE = 1,
  MSG_ACTION_MOVE = 0x0362,
  MSG_ACTION_NONE = 0x0363,
  CLS_PHY_LOADER = 0x250,
  CLS_TAPE_DRIVE = 0x251,
  CLS_OPTICAL_DRIVE = 0x252,
  CLS_VIR_TAPE_DRIVE = 0x261,
  CLS_DISK_DRIVER = 0x503,
  IN_LOADER_INFO = 8,  // the drive's otherInfo word that names its loader's element
};

bool IsNumber(const SVC_VARIANT& variant) {
  return variant.type == SVC_VT_NUMBER;
}

bool IsLoader(uint32_t classId) {
  return classId == CLS_PHY_LOADER || classId == CNT_VIR_LOADER;
}

bool IsDrive(uint32_t classId) {
  switch (classId) {
    case CLS_TAPE_DRIVE:
    case CLS_OPTICAL_DRIVE:
    case CLS_VIR_TAPE_DRIVE:
    case OBJ_PHY_REMOVABLE:
    case CLS_DISK_DRIVER:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t EntGetElementObject(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                             _tagDTBOBJECT* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID elementId{};
  const uint32_t status = EntGetElementObjectId(view, loaderId, element, &elementId);
  if (status != SVC_OK) return status;
  return EntGetObject(view, &elementId, 0, record);
}

uint32_t EntGetLoaderActionString(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t size,
                                  char* text) {
  if (objectId == nullptr || (size != 0 && text == nullptr)) return SVC_BAD_ARGUMENT;
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  uint32_t status = EntControlObject(view, objectId, DTB_CTL_LOADER_ACTION, variants);
  if (status != SVC_OK) return status;
  if (!IsNumber(variants[0]) || variants[0].value.u32 != ACTION_ANSWERED || !IsNumber(variants[1]))
    return SVC_BAD_ARGUMENT;
  const uint32_t action = variants[1].value.u32;
  if (action == ACTION_NONE) {
    if (size != 0)
      Utf8ncpy(text, SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, MSG_ACTION_NONE)), size);
    return SVC_OK;
  }
  if (action != ACTION_MOVE) return SVC_OK;
  // A move whose elements are not numbers would name element 0, a drive, by mistake.
  if (!IsNumber(variants[2]) || !IsNumber(variants[3])) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT source{};
  _tagDTBOBJECT target{};
  status = EntGetElementObject(view, objectId, variants[2].value.u32, &source);
  if (status == SVC_OK)
    status = EntGetElementObject(view, objectId, variants[3].value.u32, &target);
  if (status != SVC_OK) return status;
  if (size != 0) {
    const char* format = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, MSG_ACTION_MOVE));
    Txtsnprintf(text, size, format, source.name, target.name);
  }
  return SVC_OK;
}

uint32_t EntDeviceInLoader(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* inLoader) {
  if (objectId == nullptr || inLoader == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT record{};
  const uint32_t status = EntGetObject(view, objectId, 0, &record);
  if (status != SVC_OK) return status;
  *inLoader =
      IsLoader(record.classId) || (IsDrive(record.classId) && record.otherInfo[IN_LOADER_INFO] != 0)
          ? 1
          : 0;
  return SVC_OK;
}

uint32_t EntPutElementStatusEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                               const uint8_t* status) {
  if (count == 0) return SVC_OK;
  if (objectIds == nullptr || status == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t put = EntPutProperty(view, &objectIds[i], DTB_ELEMENT_STATUS_PROPERTY,
                                        DTB_ELEMENT_STATUS_BYTES, 0, status);
    if (put != SVC_OK) return put;
  }
  return SVC_OK;
}

uint32_t EntPutElementStatus(SVC_HANDLE view, const SVC_GUID* objectId, const uint8_t* status) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return EntPutElementStatusEx(view, 1, objectId, status);
}
