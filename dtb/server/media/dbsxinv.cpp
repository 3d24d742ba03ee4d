// Library inventories: element pages kept as properties of the inventory object, one page
// buffered per inventory, validated as it is loaded and again before it is written.
#include <algorithm>
#include <cstring>
#include <string>

#include "dbsxelem_int.h"
#include "dbsxinv_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dtb/status.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"

static_assert(sizeof(DTB_INVENTORY) <= 2556, "an inventory item exceeds the list's item size");

namespace {

constexpr char kMemoryTag[] = "Dtb: Inventory";

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// Whether the id names an object whose primary record has one of the classes in [first, last].
bool IsObjectOfClass(const uint8_t* at, uint32_t first, uint32_t last) {
  const SVC_GUID id = DtbGetObjectId(at);
  if (DtbSameObjectId(id, SVC_GUID{})) return false;
  DTBOBJ_PRI primary{};
  if (DtbClsReadPrimary(Engine(), &id, &primary) != SVC_OK) return false;
  return primary.classId >= first && primary.classId <= last;
}

uint32_t LclInvLoadElementPage(DTB_INVENTORY* inventory, uint32_t element)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (element >= DTB_INV_ELEMENTS) return SVC_BAD_ARGUMENT;
  const uint32_t status =
      DtbClsGetProperty(Engine(), &inventory->objectId, DTB_INV_PAGE_PROPERTY + element,
                        DTB_INV_PAGE_BYTES, DTB_OPTION_UNCHECKED, inventory->page);
  if (status != SVC_OK) return status;
  PrvInvValidateElementState_All(inventory->page);
  inventory->current = element;
  return SVC_OK;
}

// A failed write keeps the page current, so the next load replaces the buffer.
uint32_t LclInvCommitElementPage(DTB_INVENTORY* inventory) SUP_REQUIRES(PrvDatabaseLock()) {
  if (inventory->current == DTB_INV_NO_PAGE) return DTB_STATUS_LOADER_NOT_READY;
  PrvInvValidateElementState_All(inventory->page);
  const uint32_t status =
      DtbClsPutProperty(Engine(), &inventory->objectId, DTB_INV_PAGE_PROPERTY + inventory->current,
                        DTB_INV_PAGE_BYTES, DTB_OPTION_UNCHECKED, inventory->page);
  if (status == SVC_OK) inventory->current = DTB_INV_NO_PAGE;
  return status;
}

void SetNumber(SVC_VARIANT* variant, uint32_t value) {
  variant->type = SVC_VT_NUMBER;
  variant->value.u32 = value;
}

void LclInferLoaderAction(DTB_INVENTORY* inventory, uint32_t element, const uint8_t* action) {
  const uint32_t word = bytes::GetU32(action);
  const uint32_t kind = word & 0x7;
  const uint32_t other = word >> 16;
  if (kind == DTB_INV_ACTION_MOVE_FROM || kind == DTB_INV_ACTION_MOVE_TO) {
    SetNumber(&inventory->action[0], 1);
    SetNumber(&inventory->action[1], kind == DTB_INV_ACTION_MOVE_FROM ? element : other);
    SetNumber(&inventory->action[2], kind == DTB_INV_ACTION_MOVE_FROM ? other : element);
    return;
  }
  SetNumber(&inventory->action[0], 0);
}

uint32_t GetPart(DTB_INVENTORY* inventory, uint32_t element, uint32_t at, uint32_t length,
                 void* out) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = LclInvLoadElementPage(inventory, element);
  if (status != SVC_OK) return status;
  std::memcpy(out, inventory->page + at, length);
  return SVC_OK;
}

uint32_t PutPart(DTB_INVENTORY* inventory, uint32_t element, uint32_t at, uint32_t length,
                 const void* in) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = LclInvLoadElementPage(inventory, element);
  if (status != SVC_OK) return status;
  std::memcpy(inventory->page + at, in, length);
  return LclInvCommitElementPage(inventory);
}

uint32_t StateOf(const uint8_t* page) {
  return bytes::GetU32(page + DTB_INV_STATUS_AT);
}

uint32_t InitializeInventory(DTB_INVENTORY* inventory) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint8_t zero[DTB_INV_TAG_BYTES] = {};  // the larger of the two parts
  for (uint32_t element = 0; element < DTB_INV_ELEMENTS; ++element) {
    const uint32_t status =
        PutPart(inventory, element, DTB_INV_ACTION_AT, DTB_INV_ACTION_BYTES, zero);
    if (status != SVC_OK) return status;
  }
  for (uint32_t element = 0; element < DTB_INV_ELEMENTS; ++element) {
    const uint32_t status = PutPart(inventory, element, DTB_INV_TAG_AT, DTB_INV_TAG_BYTES, zero);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

// ---- Validation ----

void PrvInvValidateElementState_Tag(char* tag) {
  tag[DTB_INV_TAG_BYTES - 1] = '\0';
  SUP_IGNORE_STATUS(SvcTrim(tag));
  Utf8upr(tag);
  const size_t length = std::strlen(tag);
  std::memset(tag + length, 0, DTB_INV_TAG_BYTES - length);
}

void PrvInvValidateElementState_Reservation(uint8_t* reservation) {
  for (uint32_t i = 0; i < DTB_INV_RESERVED_JOBS; ++i) {
    uint8_t* at = reservation + 16 * i;
    if (!IsObjectOfClass(at, DTB_JOB_CLASS_FIRST, DTB_JOB_CLASS_LAST)) std::memset(at, 0, 16);
  }
}

void PrvInvValidateElementState_All(uint8_t* page) {
  uint8_t* medium = page + DTB_INV_MEDIUM_AT;
  // A vanished media object turns a state 7 or 8 into 3, which the second round then clears.
  for (int round = 0; round < 2; ++round) {
    const uint32_t state = StateOf(page);
    if (state == 0 || state == DTB_ELEMENT_STATE_EMPTY || state == 6) {
      bytes::PutU32(page + DTB_INV_REASON_AT, 0);
      std::memset(medium, 0, DTB_INV_MEDIUM_BYTES);
      std::memset(page + DTB_INV_TAG_AT, 0, DTB_INV_TAG_BYTES);
    } else if (state == 1 || state == 2) {
      std::memset(medium, 0, DTB_INV_MEDIUM_BYTES);
    } else if (state == DTB_ELEMENT_STATE_FOREIGN || state == 4) {
      std::memset(medium, 0, 16);
    } else if ((state == DTB_ELEMENT_STATE_MEDIA || state == DTB_ELEMENT_STATE_MEDIA_SEEN) &&
               !IsObjectOfClass(medium, CNT_MEDIA, OBJ_MEDIA)) {
      bytes::PutU32(page + DTB_INV_STATUS_AT, DTB_ELEMENT_STATE_FOREIGN);
      bytes::PutU32(page + DTB_INV_REASON_AT, DTB_STATUS_MEDIA_OBJECT_GONE);
      continue;
    }
    break;
  }
  PrvInvValidateElementState_Reservation(page + DTB_INV_RESERVATION_AT);
  PrvInvValidateElementState_Tag(reinterpret_cast<char*>(page + DTB_INV_TAG_AT));
}

// ---- Refresh ----

uint32_t PrvUpdateInventory(DTB_INVENTORY* inventory, uint32_t drives, uint32_t slots,
                            uint32_t ports) {
  if (inventory == nullptr) return DTB_STATUS_LOADER_NOT_READY;
  struct Range {
    uint32_t first, count, limit;
  };
  const Range ranges[] = {
      {0, drives, DTB_ELEMENT_FIRST_SLOT},
      {DTB_ELEMENT_FIRST_SLOT, slots, DTB_ELEMENT_FIRST_PORT - DTB_ELEMENT_FIRST_SLOT},
      {DTB_ELEMENT_FIRST_PORT, ports, uint32_t{DTB_INV_ELEMENTS} - DTB_ELEMENT_FIRST_PORT},
  };
  uint8_t stored[DTB_INV_PAGE_BYTES];
  for (const Range& range : ranges) {
    for (uint32_t i = 0; i < std::min(range.count, range.limit); ++i) {
      const uint32_t element = range.first + i;
      uint32_t status = LclInvLoadElementPage(inventory, element);
      if (status != SVC_OK) return status;
      status = DtbClsGetProperty(Engine(), &inventory->objectId, DTB_INV_PAGE_PROPERTY + element,
                                 sizeof stored, DTB_OPTION_UNCHECKED, stored);
      if (status != SVC_OK) return status;
      if (std::memcmp(stored, inventory->page, sizeof stored) == 0) continue;
      status = LclInvCommitElementPage(inventory);
      if (status != SVC_OK) return status;
    }
  }
  return SVC_OK;
}

// ---- Allocation ----

uint32_t PrvInvAllocateInventory(const SVC_GUID* hostId, const char* name,
                                 DTB_INVENTORY** inventory) {
  *inventory = nullptr;
  char fullName[DTB_MAX_NAME_BYTES] = {};
  if (hostId != nullptr) {
    char host[DTB_MAX_NAME_BYTES] = {};
    const uint32_t status = DtbClsGetObjectNameByObjectId(Engine(), hostId, 0, sizeof host, host);
    if (status != SVC_OK) return status;
    PrvCopyTextCut((std::string(host) + "." + name).c_str(), sizeof fullName, fullName);
  } else {
    PrvCopyTextCut(name, sizeof fullName, fullName);
  }
  SVC_GUID id{};
  uint32_t status = DtbClsAddSimpleObject(Engine(), &DtbWellKnownIds().inventory,
                                          DTB_OPTION_UNCHECKED, OBJ_INVENTORY, 0, fullName, &id);
  if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
  void* item = nullptr;
  status = SvcAddTaggedItemToListEx(&DtbGlobals().inventoryList, &id, kMemoryTag, &item);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<DTB_INVENTORY*>(item);
  if (entry->references == 0) {
    entry->objectId = id;
    entry->current = DTB_INV_NO_PAGE;
    for (SVC_VARIANT& variant : entry->action) SetNumber(&variant, 0);
    status = InitializeInventory(entry);
    if (status != SVC_OK) return status;
  }
  ++entry->references;
  *inventory = entry;
  return SVC_OK;
}

uint32_t PrvInvReleaseInventory(DTB_INVENTORY* inventory) {
  if (inventory->references > 0) --inventory->references;
  return SVC_OK;
}

// ---- Elements ----

uint32_t PrvInvGetElementAll(DTB_INVENTORY* inventory, uint32_t element, uint8_t* page) {
  const uint32_t status = GetPart(inventory, element, 0, DTB_INV_PAGE_BYTES, page);
  if (status == SVC_OK) bytes::PutU32(page + DTB_INV_MASK_AT, DTB_INV_PARTS_ALL);
  return status;
}

uint32_t PrvInvPutElementAll(DTB_INVENTORY* inventory, uint32_t element, const uint8_t* page) {
  uint32_t status = LclInvLoadElementPage(inventory, element);
  if (status != SVC_OK) return status;
  const uint32_t mask = bytes::GetU32(page + DTB_INV_MASK_AT);
  const uint32_t before = StateOf(inventory->page);
  struct Part {
    uint32_t bit, at, length;
  };
  static constexpr Part kParts[] = {
      {DTB_INV_PART_STATUS, DTB_INV_STATUS_AT, DTB_INV_STATUS_BYTES},
      {DTB_INV_PART_TAG, DTB_INV_TAG_AT, DTB_INV_TAG_BYTES},
      {DTB_INV_PART_MEDIUM, DTB_INV_MEDIUM_AT, DTB_INV_MEDIUM_BYTES},
      {DTB_INV_PART_ACTION, DTB_INV_ACTION_AT, DTB_INV_ACTION_BYTES},
  };
  for (const Part& part : kParts)
    if ((mask & part.bit) != 0) std::memcpy(inventory->page + part.at, page + part.at, part.length);
  const uint32_t after = StateOf(inventory->page);
  if ((mask & DTB_INV_PART_ACTION) != 0)
    LclInferLoaderAction(inventory, element, page + DTB_INV_ACTION_AT);
  status = LclInvCommitElementPage(inventory);
  if (status == SVC_OK && before != after) PrvClearElementChecksOfInventory(inventory, element);
  return status;
}

uint32_t PrvInvGetElementStatus(DTB_INVENTORY* inventory, uint32_t element, uint8_t* status) {
  return GetPart(inventory, element, DTB_INV_STATUS_AT, DTB_INV_STATUS_BYTES, status);
}

uint32_t PrvInvPutElementStatus(DTB_INVENTORY* inventory, uint32_t element, const uint8_t* status) {
  uint32_t result = LclInvLoadElementPage(inventory, element);
  if (result != SVC_OK) return result;
  const bool changed = StateOf(inventory->page) != bytes::GetU32(status);
  std::memcpy(inventory->page + DTB_INV_STATUS_AT, status, DTB_INV_STATUS_BYTES);
  result = LclInvCommitElementPage(inventory);
  if (result == SVC_OK && changed) PrvClearElementChecksOfInventory(inventory, element);
  return result;
}

uint32_t PrvInvGetElementForeignMedia(DTB_INVENTORY* inventory, uint32_t element, uint8_t* medium) {
  return GetPart(inventory, element, DTB_INV_MEDIUM_AT, DTB_INV_MEDIUM_BYTES, medium);
}

uint32_t PrvInvPutElementForeignMedia(DTB_INVENTORY* inventory, uint32_t element,
                                      const uint8_t* medium) {
  return PutPart(inventory, element, DTB_INV_MEDIUM_AT, DTB_INV_MEDIUM_BYTES, medium);
}

uint32_t PrvInvGetElementAction(DTB_INVENTORY* inventory, uint32_t element, uint8_t* action) {
  return GetPart(inventory, element, DTB_INV_ACTION_AT, DTB_INV_ACTION_BYTES, action);
}

uint32_t PrvInvPutElementAction(DTB_INVENTORY* inventory, uint32_t element, const uint8_t* action) {
  const uint32_t status =
      PutPart(inventory, element, DTB_INV_ACTION_AT, DTB_INV_ACTION_BYTES, action);
  if (status == SVC_OK) LclInferLoaderAction(inventory, element, action);
  return status;
}

uint32_t PrvInvGetElementTag(DTB_INVENTORY* inventory, uint32_t element, char* tag) {
  return GetPart(inventory, element, DTB_INV_TAG_AT, DTB_INV_TAG_BYTES, tag);
}

uint32_t PrvInvPutElementTag(DTB_INVENTORY* inventory, uint32_t element, const char* tag) {
  char copy[DTB_INV_TAG_BYTES] = {};
  std::memcpy(copy, tag, strnlen(tag, DTB_INV_TAG_BYTES - 1));
  return PutPart(inventory, element, DTB_INV_TAG_AT, DTB_INV_TAG_BYTES, copy);
}

uint32_t PrvInvGetElementReservation(DTB_INVENTORY* inventory, uint32_t element,
                                     uint8_t* reservation) {
  return GetPart(inventory, element, DTB_INV_RESERVATION_AT, DTB_INV_RESERVATION_BYTES,
                 reservation);
}

uint32_t PrvInvPutElementReservation(DTB_INVENTORY* inventory, uint32_t element,
                                     const uint8_t* reservation) {
  return PutPart(inventory, element, DTB_INV_RESERVATION_AT, DTB_INV_RESERVATION_BYTES,
                 reservation);
}

uint32_t PrvInvMoveElement(DTB_INVENTORY* inventory, uint32_t destination, uint32_t source) {
  if (destination >= DTB_INV_ELEMENTS) return SVC_BAD_ARGUMENT;
  uint8_t from[DTB_INV_PAGE_BYTES];
  uint32_t status = PrvInvGetElementAll(inventory, source, from);
  if (status != SVC_OK) return status;
  bytes::PutU32(from + DTB_INV_MASK_AT,
                DTB_INV_PART_STATUS | DTB_INV_PART_TAG | DTB_INV_PART_MEDIUM);
  status = PrvInvPutElementAll(inventory, destination, from);
  if (status != SVC_OK) return status;
  uint8_t empty[DTB_INV_PAGE_BYTES] = {};
  bytes::PutU32(empty + DTB_INV_MASK_AT,
                DTB_INV_PART_STATUS | DTB_INV_PART_TAG | DTB_INV_PART_MEDIUM);
  bytes::PutU32(empty + DTB_INV_STATUS_AT, DTB_ELEMENT_STATE_EMPTY);
  return PrvInvPutElementAll(inventory, source, empty);
}
