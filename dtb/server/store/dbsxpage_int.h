// Page lists: the property pages a client shows for an object, built by the object's class and
// completed by the engine, and request GET_PAGE_INFO that returns them.
#pragma once

#include <cstdint>

#include "dbsxstore_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_PAGE_NEVER = 0x800000,  // a page id with this bit is never listed
  DTB_PAGE_FLAG = 0x1,        // the page flag of the call
  DTB_PAGE_ENGINE = 0x2,      // set on the pages the engine and some classes add
  DTB_PAGE_RIGHTS = 0x24010107,
  DTB_PAGE_AUDIT = 0x4101FF05,
  DTB_CLASS_NO_RIGHTS_PAGE = 0x20000,
};

// What a class's GetPages handler is handed (through a void*).
struct DTB_PAGES_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;  // the caller's on the object
  _tagDTBCLS* descriptor;
  uint32_t lockState;
  uint32_t pageFlag;
  const SVC_GUID* objectId;
  DTBPAGE* pages;
  const DTBOBJ_PRI* primary;
};

// Appends the page, or stores the value of a page already listed. The new count, the index of
// the updated page, or with no change the count (a full list) or the id (bit 0x800000).
uint32_t DtbClsAddPage(DTBPAGE* pages, uint32_t value, uint32_t pageId);
// Closes the gap the page leaves; the count when it is not listed.
uint32_t DtbClsRemovePage(DTBPAGE* pages, uint32_t pageId);
// The first entry of the old id takes the new id and value; 64 when there is none.
[[nodiscard]] uint32_t DtbClsReplacePage(DTBPAGE* pages, uint32_t oldId, uint32_t value,
                                         uint32_t newId);
// Moves or adds the page right after another; at the end when that one is not listed. A list
// of 31 or more pages takes no page after a listed one (less the moved page, it is as before).
void DtbClsAddPageAfterPage(DTBPAGE* pages, uint32_t afterId, uint32_t value, uint32_t pageId);

// The page list of the object (of a link's target) for the request's caller: 1001 when the
// caller does not see it, else the status of the read or the class's handler. The list is
// cleared first.
[[nodiscard]] uint32_t DtbClsGetPages(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                      DTBPAGE* pages) SUP_REQUIRES(PrvDatabaseLock());
// The root class adds no page. 0.
uint32_t PrvGetPages_OBJ_PUR_ROOT(void* call);

// Request GET_PAGE_INFO (18), offsets from the packet's start: 20 view handle (8), 28 object
// id (16). Reply: 20 the page list (260 bytes), length 280 whatever the status.
uint32_t PrvRpl_DTB_GET_PAGE_INFO(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
