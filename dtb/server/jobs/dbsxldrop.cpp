// The loader-arm jobs: insert takes media from import/export elements into free storage
// elements, remove takes media from storage elements out to free import/export elements, and
// move follows the job's table of source and destination elements. Each runs on the target
// loader's element thread over the job's elements of that loader; every element ends complete
// or failed on its own. The task lock guards the element list only: catalog reads and device
// controller requests are made without it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbsxldrop_int.h"
#include "dbsxstor_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/walk.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  kTraceDtb = 100,
  kFirstStorage = 100,
  kFirstPort = 1300,
  kSlotCountWord = 9,       // a loader's storage element count (record offset 216)
  kPortCountWord = 10,      // its import/export element count (220)
  kAddressWord = 9,         // an element's address (216)
  kElementLoaderWord = 12,  // an element's loader id (words 12 to 15)
  kStateEmpty = 5,
  kStateFree = 6,
  kWrongKind = 1007,
  kNoFreeElement = 4416,
};

constexpr uint32_t kLoaderClasses[] = {0x250, 0x260};
constexpr uint32_t kStorageClasses[] = {0x253, 0x262};
constexpr uint32_t kPortClasses[] = {0x254, 0x263};
// The answers of a destination that refuses the medium: the next free one is tried.
constexpr uint32_t kRefusedDestination[] = {4418, 4467, 4468, 4469, 4470};

SVC_GUID LoaderOfElement(const _tagDTBOBJECT& object) {
  SVC_GUID loader{};
  std::memcpy(loader.data, &object.otherInfo[kElementLoaderWord], sizeof loader.data);
  return loader;
}

uint32_t ReadState(SVC_HANDLE view, const SVC_GUID& element, uint32_t* state) {
  uint8_t record[DTB_ELEMENT_STATUS_BYTES] = {};
  const uint32_t status =
      EntGetProperty(view, &element, DTB_ELEMENT_STATUS_PROPERTY, sizeof record, 0, record);
  if (status == SVC_OK) *state = bytes::GetU32(record);
  return status;
}

// Whether the element is still to do: not done, and of the target loader. Takes the task lock.
bool ToDo(DTBELJ_CTX* context, const DTBELJ_ELEMENT* loader, const DTBELJ_ELEMENT* element) {
  PrvTaskGuard lock(context->task);
  return (element->flags & DTB_ELEMENT_DONE) == 0 &&
         DtbSameObjectId(element->loader, PrvElementKey(*loader));
}

void Outcome(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, uint32_t status) {
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvSignalElementFailed(context, element, status));
  } else {
    SUP_IGNORE_STATUS(PrvSignalElementComplete(context, element));
  }
}

void TraceMove(uint32_t status, uint32_t source, uint32_t destination) {
  if (status != SVC_OK) {
    Msg(kTraceDtb, "Tsk: Unable to move element from slot %lu to %lu", source, destination);
  } else {
    Msg(kTraceDtb, "Tsk: Moved element from slot %lu to slot %lu", source, destination);
  }
}

uint32_t ReadLoaderCount(DTBELJ_CTX* context, const DTBELJ_ELEMENT* loader, uint32_t word,
                         uint32_t* count) {
  _tagDTBOBJECT object{};
  const uint32_t status =
      EntGetObject(context->task->clientView, &PrvElementKey(*loader), 0, &object);
  if (status == SVC_OK) *count = object.otherInfo[word];
  return status;
}

// Whether a selected element holds a medium, by its state.
uint32_t HoldsMedium(DTBELJ_CTX* context, const DTBELJ_ELEMENT& element, bool* holds) {
  uint32_t state = 0;
  const uint32_t status = ReadState(context->task->clientView, PrvElementKey(element), &state);
  *holds = status == SVC_OK && state != kStateEmpty;
  return status;
}

// The walk of the three jobs: each open element of the target loader whose class the job
// takes, after a look at the task's flags (a stop ends the walk with its status), ends with
// the visit's status as its outcome. The last element's status is the walk's.
template <typename Accept, typename Visit>
uint32_t WalkElements(DTBELJ_CTX* context, const DTBELJ_ELEMENT* loader, Accept accept,
                      Visit visit) {
  uint32_t status = SVC_OK;
  for (DTBELJ_ELEMENT* element = PrvFirstElement(context); element != nullptr;
       element = PrvNextElement(element)) {
    if (!accept(element->classId) || !ToDo(context, loader, element)) continue;
    const uint32_t stopped = DtbClsCheckTaskFlags(context->task);
    if (stopped != SVC_OK) return stopped;
    status = visit(*element);
    Outcome(context, element, status);
  }
  return status;
}

}  // namespace

uint32_t PrvTaskFindElementWithStatus(DTBELJ_CTX* context, const DTBELJ_ELEMENT* loader,
                                      uint32_t first, uint32_t count, uint32_t state1,
                                      uint32_t state2, uint32_t* address) {
  const SVC_HANDLE view = context->task->clientView;
  for (uint32_t at = first; at - first < count; ++at) {
    SVC_GUID element{};
    uint32_t status = EntGetElementObjectId(view, &PrvElementKey(*loader), at, &element);
    uint32_t state = 0;
    if (status == SVC_OK) status = ReadState(view, element, &state);
    if (status != SVC_OK) return status;
    if (state == state1 || state == state2) {
      *address = at;
      return SVC_OK;
    }
  }
  return SVC_NO_MORE;
}

namespace {

// The first empty or free element of `count` from `first` that no earlier move of this walk
// filled (the device controller's report of the new state may come later); 4416 when none.
uint32_t FindFree(DTBELJ_CTX* context, const DTBELJ_ELEMENT* loader, uint32_t first, uint32_t count,
                  const std::vector<uint32_t>* filled, uint32_t* address) {
  for (uint32_t from = first; from - first < count;) {
    const uint32_t status = PrvTaskFindElementWithStatus(
        context, loader, from, count - (from - first), kStateEmpty, kStateFree, address);
    if (status == SVC_NO_MORE) break;
    if (status != SVC_OK) return status;
    if (filled == nullptr || std::find(filled->begin(), filled->end(), *address) == filled->end())
      return SVC_OK;
    from = *address + 1;
  }
  Msg(kTraceDtb, "Tsk: Unable to find an element with status: %lu", uint32_t{kStateEmpty});
  return kNoFreeElement;
}

}  // namespace

uint32_t LclMoveElement(DTBELJ_CTX* context, uint32_t ports, const DTBELJ_ELEMENT* loader,
                        const DTBELJ_ELEMENT* element, std::vector<uint32_t>* filled) {
  if (ports == 0) return SVC_OK;
  // The count comes from the loader's record: a range past the last address must not wrap
  // into an empty one, which would report the medium moved.
  const uint64_t end = std::min(uint64_t{kFirstPort} + ports, uint64_t{1} << 32);
  uint64_t start = kFirstPort;
  uint32_t destination = 0;
  uint32_t status = SVC_OK;
  while (start < end) {
    status = FindFree(context, loader, static_cast<uint32_t>(start),
                      static_cast<uint32_t>(end - start), filled, &destination);
    if (status != SVC_OK) return status;
    status = EntDcsMoveMedia(loader->device, element->address, destination);
    if (!PrvIsOneOf(status, kRefusedDestination)) break;
    start = uint64_t{destination} + 1;
  }
  if (status == SVC_OK && filled != nullptr) filled->push_back(destination);
  TraceMove(status, element->address, destination);
  return status;
}

uint32_t PrvGetMoveTableDestination(const uint8_t* table, const SVC_GUID& source,
                                    SVC_GUID* destination) {
  for (uint32_t i = 0; i < DTB_MOVE_TABLE_ENTRIES; ++i) {
    if (!DtbSameObjectId(DtbGetObjectId(table + 16 * i), source)) continue;
    *destination = DtbGetObjectId(table + DTB_MOVE_DESTINATIONS_AT + 16 * i);
    return SVC_OK;
  }
  return SVC_NO_MORE;
}

uint32_t PrvGetMoveDestinationAddress(const _tagDTBOBJECT& destination, const SVC_GUID& loader,
                                      uint32_t* address) {
  // The arm reaches only its own library: an address of another would name a wrong element.
  if (!DtbSameObjectId(LoaderOfElement(destination), loader)) return SVC_BAD_ARGUMENT;
  *address = destination.otherInfo[kAddressWord];
  return SVC_OK;
}

uint32_t LclGetDestinationElementId(DTBELJ_CTX* context, const DTBELJ_ELEMENT* element,
                                    const uint8_t* table, uint32_t* address) {
  const SVC_HANDLE view = context->task->clientView;
  SVC_GUID id{};
  uint32_t status = EntGetElementObjectId(view, &element->loader, element->address, &id);
  if (status != SVC_OK) return status;
  SVC_GUID destination{};
  status = PrvGetMoveTableDestination(table, id, &destination);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT object{};
  status = EntGetObject(view, &destination, 0, &object);
  if (status != SVC_OK) return status;
  return PrvGetMoveDestinationAddress(object, element->loader, address);
}

uint32_t PrvPerformLoaderInsert(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader) {
  uint32_t slots = 0;
  const uint32_t status = ReadLoaderCount(context, loader, kSlotCountWord, &slots);
  if (status != SVC_OK) return status;
  const auto notLoader = [](uint32_t classId) { return !PrvIsOneOf(classId, kLoaderClasses); };
  std::vector<uint32_t> filled;
  return WalkElements(context, loader, notLoader, [&](const DTBELJ_ELEMENT& element) {
    if (!PrvIsOneOf(element.classId, kPortClasses)) return uint32_t{kWrongKind};
    bool holds = false;
    uint32_t result = HoldsMedium(context, element, &holds);
    if (result != SVC_OK || !holds) return result;
    uint32_t destination = 0;
    result = FindFree(context, loader, kFirstStorage, slots, &filled, &destination);
    if (result != SVC_OK) return result;
    result = EntDcsMoveMedia(loader->device, element.address, destination);
    if (result == SVC_OK) filled.push_back(destination);
    TraceMove(result, element.address, destination);
    return result;
  });
}

uint32_t PrvPerformLoaderRemove(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader) {
  uint32_t ports = 0;
  const uint32_t status = ReadLoaderCount(context, loader, kPortCountWord, &ports);
  if (status != SVC_OK) return status;
  const auto storage = [](uint32_t classId) { return PrvIsOneOf(classId, kStorageClasses); };
  std::vector<uint32_t> filled;
  return WalkElements(context, loader, storage, [&](const DTBELJ_ELEMENT& element) {
    bool holds = false;
    const uint32_t result = HoldsMedium(context, element, &holds);
    if (result != SVC_OK || !holds) return result;
    return LclMoveElement(context, ports, loader, &element, &filled);
  });
}

uint32_t PrvPerformLoaderMove(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader) {
  uint8_t table[DTB_MOVE_TABLE_BYTES] = {};
  const uint32_t status = EntGetProperty(context->task->clientView, &context->task->jobId,
                                         DTB_PROPERTY_MOVE_TABLE, sizeof table, 0, table);
  if (status != SVC_OK) return status;
  const auto movable = [](uint32_t classId) {
    return PrvIsOneOf(classId, kStorageClasses) || PrvIsOneOf(classId, kPortClasses);
  };
  return WalkElements(context, loader, movable, [&](const DTBELJ_ELEMENT& element) {
    uint32_t destination = 0;
    uint32_t result = LclGetDestinationElementId(context, &element, table, &destination);
    if (result != SVC_OK) return result;
    result = EntDcsMoveMedia(loader->device, element.address, destination);
    if (result != SVC_OK) {
      TraceMove(result, element.address, destination);
    } else {
      Msg(kTraceDtb, "Tsk: Moved element from slot %lu to slot %lu in library %lu", element.address,
          destination,
          uint64_t{PrvElementKey(*loader).data[0]} | uint64_t{PrvElementKey(*loader).data[1]}
                                                         << 32);
    }
    return result;
  });
}
