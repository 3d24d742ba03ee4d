// Page lists of catalog objects: the list edits the class handlers use, the engine's own pages
// (rights and audit), and request GET_PAGE_INFO.
#include <cstring>

#include "dbsxlock_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxrights_int.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kNotListed = DTB_PAGES;

uint32_t Find(const DTBPAGE& pages, uint32_t pageId) {
  for (uint32_t i = 0; i < pages.count && i < DTB_PAGES; ++i) {
    if (pages.ids[i] == pageId) return i;
  }
  return kNotListed;
}

// Whether the caller's own connection holds the object's lock; a lock that cannot be asked
// counts as not held, so the pages stay read-only.
uint32_t LockStateOfCaller(const _tagDTBRQU* request, const SVC_GUID& id)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t locked = 0;
  if (DtbClsGetObjectLockByConn(request, &id, &locked, 0, nullptr, 0, nullptr) != SVC_OK) return 0;
  return locked;
}

// The rights page needs the audit right on the object and on the Security container, and a
// class that does not keep its rights page to itself.
bool OffersRightsPage(const _tagDTBRQU* request, const _tagDTBCLS& descriptor, uint32_t rights)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (DtbGlobals().domainSecuritySettings.load() == 0) return false;
  if (descriptor.classId == OBJ_USER || descriptor.classId == OBJ_GROUP) return false;
  if ((rights & DTB_RIGHT_AUDIT) == 0 || (descriptor.flags & DTB_CLASS_NO_RIGHTS_PAGE) != 0)
    return false;
  uint32_t securityRights = 0;
  if (DtbClsGetRights(request, nullptr, &DtbWellKnownIds().security, &securityRights) != SVC_OK)
    return false;
  return (securityRights & DTB_RIGHT_AUDIT) != 0;
}

}  // namespace

uint32_t DtbClsAddPage(DTBPAGE* pages, uint32_t value, uint32_t pageId) {
  if (pages->count >= DTB_PAGES) return pages->count;
  if ((pageId & DTB_PAGE_NEVER) != 0) return pageId;
  const uint32_t at = Find(*pages, pageId);
  if (at != kNotListed) {
    pages->modes[at] = value;
    return at;
  }
  pages->ids[pages->count] = pageId;
  pages->modes[pages->count] = value;
  return ++pages->count;
}

uint32_t DtbClsRemovePage(DTBPAGE* pages, uint32_t pageId) {
  const uint32_t at = Find(*pages, pageId);
  if (at == kNotListed) return pages->count;
  const uint32_t later = pages->count - at - 1;
  std::memmove(&pages->ids[at], &pages->ids[at + 1], later * sizeof pages->ids[0]);
  std::memmove(&pages->modes[at], &pages->modes[at + 1], later * sizeof pages->modes[0]);
  --pages->count;
  pages->ids[pages->count] = 0;
  pages->modes[pages->count] = 0;
  return pages->count;
}

uint32_t DtbClsReplacePage(DTBPAGE* pages, uint32_t oldId, uint32_t value, uint32_t newId) {
  const uint32_t at = Find(*pages, oldId);
  if (at == kNotListed) return SVC_NOT_FOUND;
  pages->ids[at] = newId;
  pages->modes[at] = value;
  return SVC_OK;
}

void DtbClsAddPageAfterPage(DTBPAGE* pages, uint32_t afterId, uint32_t value, uint32_t pageId) {
  SUP_IGNORE_STATUS(DtbClsRemovePage(pages, pageId));
  const uint32_t after = Find(*pages, afterId);
  if (after == kNotListed) {
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, value, pageId));
    return;
  }
  if (pages->count >= DTB_PAGES - 1 || (pageId & DTB_PAGE_NEVER) != 0) return;
  const uint32_t at = after + 1;
  const uint32_t later = pages->count - at;
  std::memmove(&pages->ids[at + 1], &pages->ids[at], later * sizeof pages->ids[0]);
  std::memmove(&pages->modes[at + 1], &pages->modes[at], later * sizeof pages->modes[0]);
  pages->ids[at] = pageId;
  pages->modes[at] = value;
  ++pages->count;
}

uint32_t PrvGetPages_OBJ_PUR_ROOT(void*) {
  return SVC_OK;
}

uint32_t DtbClsGetPages(const _tagDTBRQU* request, const SVC_GUID* objectId, DTBPAGE* pages) {
  if (request == nullptr || objectId == nullptr || pages == nullptr) return SVC_BAD_ARGUMENT;
  *pages = DTBPAGE{};
  SVC_GUID id = *objectId;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status =
      PrvReadTargetCheckRights(request, &id, DTB_RIGHT_VISIBLE, true, &primary, &rights);
  if (status != SVC_OK) return status;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  const uint32_t lockState = LockStateOfCaller(request, id);
  const uint32_t pageFlag =
      (rights & DTB_RIGHT_MODIFY) != 0 && lockState != 0 ? 0u : uint32_t{DTB_PAGE_FLAG};
  DTB_PAGES_CALL call{request, 0, rights, descriptor, lockState, pageFlag, &id, pages, &primary};
  const DTB_CLASS_OPERATION handler =
      descriptor->GetPages != nullptr ? descriptor->GetPages : PrvGetPages_OBJ_PUR_ROOT;
  status = handler(&call);
  if (status != SVC_OK) return status;
  if (OffersRightsPage(request, *descriptor, rights))
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, DTB_PAGE_ENGINE, DTB_PAGE_RIGHTS));
  if ((primary.flags & DTB_OBJECT_FLAG_AUDITED) != 0 && (rights & DTB_RIGHT_AUDIT) != 0)
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, DTB_PAGE_ENGINE, DTB_PAGE_AUDIT));
  return SVC_OK;
}

uint32_t PrvRpl_DTB_GET_PAGE_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  return PrvServeObjectRecord<DTBPAGE>(connection, length, packet, DTB_PAGE_BYTES, DtbClsGetPages,
                                       DtbClsPut_DTBPAGE);
}
