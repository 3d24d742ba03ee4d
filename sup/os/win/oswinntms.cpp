// Windows layer: the Removable Storage service's objects, listed in a container and read one
// by one, through its functions linked directly.
#include <cstring>

#include "oswin_int.h"
#include "sup/memory.h"
#include "sup/osdwin.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"

namespace {

constexpr DWORD kFirstIds = 128;
constexpr char kIdsTag[] = "Sup: NTMS Objects";
// A list that keeps outgrowing its buffer (objects added as fast as it is read) is given up.
constexpr int kMostGrowths = 3;

// The ids of the container's objects of the type into tracked memory (freed by the caller).
uint32_t ListIds(HANDLE session, const GUID* container, DWORD type, GUID** ids, DWORD* count) {
  void* block = nullptr;
  DWORD room = kFirstIds;
  if (SvcAllocateMemory(room * sizeof(GUID), 0, kIdsTag, &block) != SVC_OK) return SVC_NO_MEMORY;
  for (int growths = 0;; ++growths) {
    DWORD asked = room;
    const DWORD error =
        EnumerateNtmsObject(session, container, static_cast<GUID*>(block), &asked, type, 0);
    if (error == ERROR_SUCCESS) {
      *ids = static_cast<GUID*>(block);
      *count = asked < room ? asked : room;
      return SVC_OK;
    }
    if (error != ERROR_INSUFFICIENT_BUFFER || growths == kMostGrowths) break;
    // The count it reported, or one more than before where it reported none larger.
    room = asked > room ? asked : room + 1;
    if (SvcResizeMemory(room * sizeof(GUID), 0, kIdsTag, &block) != SVC_OK) {
      SUP_IGNORE_STATUS(SvcReleaseMemory(block));
      return SVC_NO_MEMORY;
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return SVC_BAD_ARGUMENT;
}

}  // namespace

uint32_t SvcExtNtmGetObjectInfo(void* session, const SVC_GUID* object, uint32_t type,
                                void* information) {
  if (object == nullptr || information == nullptr) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<NTMS_OBJECTINFORMATIONW*>(information);
  record->dwSize = sizeof(NTMS_OBJECTINFORMATIONW);
  record->dwType = type;
  GUID id{};
  std::memcpy(&id, object, sizeof id);
  return GetNtmsObjectInformationW(session, &id, record) == ERROR_SUCCESS
             ? static_cast<uint32_t>(SVC_OK)
             : static_cast<uint32_t>(SVC_BAD_ARGUMENT);
}

uint32_t SvcExtNtmEnumObjects(void* session, const SVC_GUID* container, uint32_t type,
                              SVC_NTM_CALLBACK callback, uint32_t skipUnusable, void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  GUID held{};
  if (container != nullptr) std::memcpy(&held, container, sizeof held);
  GUID* ids = nullptr;
  DWORD count = 0;
  if (const uint32_t status =
          ListIds(session, container != nullptr ? &held : nullptr, type, &ids, &count)) {
    return status;
  }
  uint32_t status = count == 0 ? static_cast<uint32_t>(SVC_NOT_FOUND) : SVC_OK;
  NTMS_OBJECTINFORMATIONW record{};
  for (DWORD i = 0; i < count && status == SVC_OK; ++i) {
    SVC_GUID id;
    std::memcpy(&id, &ids[i], sizeof id);
    if (SvcExtNtmGetObjectInfo(session, &id, type, &record) != SVC_OK) continue;
    if (skipUnusable != 0 && (record.dwOperationalState == NTMS_NEEDS_SERVICE ||
                              record.dwOperationalState == NTMS_NOT_PRESENT)) {
      continue;
    }
    status = callback(&record, user);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(ids));
  return status;
}
