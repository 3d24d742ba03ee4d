// Node links: adding a link with a slot in its target's link list, and the list's upkeep when
// a link or its target is deleted (layout in dbsxlink_int.h).
#include <cstring>

#include "dbsxdel_int.h"
#include "dbsxlink_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/status.h"

namespace {

struct LinkList {
  uint8_t bytes[DTB_LINK_LIST_BYTES];

  SVC_GUID Slot(uint32_t slot) const { return DtbGetObjectId(bytes + 16 * slot); }
  void SetSlot(uint32_t slot, const SVC_GUID& id) { DtbPutObjectId(bytes + 16 * slot, id); }
  bool Free(uint32_t slot) const {
    const SVC_GUID id = Slot(slot);
    return EntCheckObjectId(&id) != SVC_OK;
  }
};

uint32_t ReadList(const _tagDTBRQU* request, const SVC_GUID& target, LinkList* list)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(request, &target, DTB_PROPERTY_LINK_LIST, DTB_LINK_LIST_BYTES, 0,
                           list->bytes);
}

uint32_t WriteList(const _tagDTBRQU* request, const SVC_GUID& target, const LinkList& list)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(request, &target, DTB_PROPERTY_LINK_LIST, DTB_LINK_LIST_BYTES, 0,
                           list.bytes);
}

}  // namespace

uint32_t DtbClsAddLink(const _tagDTBRQU* request, const SVC_GUID* targetId,
                       const SVC_GUID* parentId, uint32_t classId, const char* name,
                       uint32_t options, SVC_GUID* linkId) {
  if (linkId == nullptr) return SVC_BAD_ARGUMENT;
  *linkId = SVC_GUID{};
  if (request == nullptr || targetId == nullptr || parentId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT target{};
  uint32_t status = DtbClsGetObject(request, targetId, 0, &target);
  if (status != SVC_OK) return status;
  // A link never points to a link: through one, the new link takes its target.
  SVC_GUID finalId = target.objectId;
  if ((target.flags & DTB_OBJECT_FLAG_LINK) != 0) {
    finalId = target.link;
    status = DtbClsGetObject(request, &finalId, 0, &target);
    if (status != SVC_OK) return status;
  }
  LinkList list{};
  status = ReadList(request, finalId, &list);
  if (status != SVC_OK) return status;
  uint32_t slot = 0;
  while (slot < DTB_LINK_SLOTS && !list.Free(slot)) ++slot;
  if (slot == DTB_LINK_SLOTS) return DTB_STATUS_SET_FULL;
  _tagDTBOBJECT link{};
  link.classId = classId != 0 ? classId : target.classId;
  link.flags = DTB_OBJECT_FLAG_LINK;
  link.link = finalId;
  const char* linkName = name != nullptr ? name : target.name;
  const size_t bytes = std::strlen(linkName);
  std::memcpy(link.name, linkName,
              bytes < DTB_OBJECT_NAME_BYTES ? bytes : DTB_OBJECT_NAME_BYTES - 1);
  SVC_GUID added{};
  status = DtbClsAddObject(request, parentId, options, &link, &added);
  if (status != SVC_OK) {
    *linkId = added;
    return status;
  }
  list.SetSlot(slot, added);
  status = WriteList(request, finalId, list);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsDeleteObject(request, &added, 0));
    return status;
  }
  *linkId = added;
  return SVC_OK;
}

// The list is the engine's bookkeeping: it is kept as the engine, whatever the deleting
// caller may do on the target. Slots are matched by record number, which one live object
// holds at a time.
uint32_t PrvDeleteLink(const _tagDTBRQU* request, const SVC_GUID* linkId) {
  if (request == nullptr || linkId == nullptr) return SVC_BAD_ARGUMENT;
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(request, linkId, &primary);
  if (status != SVC_OK) return status;
  if ((primary.flags & DTB_OBJECT_FLAG_LINK) == 0) return SVC_OK;
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  LinkList list{};
  status = ReadList(engine, primary.link, &list);
  if (status != SVC_OK) return status;
  for (uint32_t slot = 0; slot < DTB_LINK_SLOTS; ++slot) {
    if (!list.Free(slot) && list.Slot(slot).data[3] == linkId->data[3])
      list.SetSlot(slot, SVC_GUID{});
  }
  return WriteList(engine, primary.link, list);
}

uint32_t PrvDeleteLinks(const _tagDTBRQU*, const SVC_GUID* targetId) {
  if (targetId == nullptr) return SVC_BAD_ARGUMENT;
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  LinkList list{};
  const uint32_t status = ReadList(engine, *targetId, &list);
  if (status != SVC_OK) return status;
  for (uint32_t slot = 0; slot < DTB_LINK_SLOTS; ++slot) {
    if (list.Free(slot)) continue;
    const SVC_GUID link = list.Slot(slot);
    SUP_IGNORE_STATUS(DtbClsDeleteObject(engine, &link, 0));
  }
  return SVC_OK;
}
