// Element lists of element jobs: the job's selected elements of its categories, the elements a
// move job names in its move table, the drives (or loaders) the job needs but did not select,
// which entries get a device thread and which count as the job's selected objects.
#include <cstring>
#include <new>

#include "dbsxbkpsig_int.h"
#include "dbsxelem_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxfind_int.h"
#include "dbsxldr_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxsel_int.h"
#include "dbsxstor_int.h"
#include "dbsxtskdev_int.h"
#include "dbsxtsklist_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  // LclGetMoveElements also gives this for a move table id that names an object of another class,
  // and turns it into success at its end.
  STATUS_NOT_CATALOG_ID = 1004,
  STATUS_SKIP_SUBTREE = 1399,
  FIXED_NETWORK = DTB_FIXED_ID_BASE + 2,
};

constexpr SVC_GUID kNetworkId{{DTB_ID_KIND_OBJECT, 0, 0, FIXED_NETWORK}};

constexpr uint32_t kLoaders[] = {CNT_PHY_LOADER, CNT_VIR_LOADER};
// OBJ_DISK_DRIVER is not listed, so no category word selects it and LclGetNumSelectionsInLoader
// does not count it, although PrvIsDriveClass accepts it.
constexpr uint32_t kDrives[] = {OBJ_PHY_TAPE, OBJ_PHY_OPTICAL, OBJ_VIR_TAPE, OBJ_PHY_REMOVABLE};
constexpr uint32_t kStorage[] = {OBJ_PHY_SLOT, OBJ_VIR_SLOT, OBJ_PHY_PORT, OBJ_VIR_PORT};
constexpr uint32_t kPorts[] = {OBJ_PHY_PORT, OBJ_VIR_PORT};

// The classes a category word stands for, in category order.
struct ClassList {
  uint32_t ids[DTB_ELJ_CLASS_LIMIT];
  uint32_t count;
};

// The array's length is deduced from the reference. Classes beyond DTB_ELJ_CLASS_LIMIT are dropped
// without an error, so the limit must cover the largest mix of categories: 2 loader, 4 drive and 4
// storage classes make 10.
template <size_t N>
void Append(ClassList* list, const uint32_t (&classes)[N]) {
  for (uint32_t c : classes)
    if (list->count < DTB_ELJ_CLASS_LIMIT) list->ids[list->count++] = c;
}

ClassList LclGetElementClasses(uint32_t categories) {
  ClassList list{};
  if ((categories & DTB_ELJ_LOADERS) != 0) Append(&list, kLoaders);
  if ((categories & DTB_ELJ_DRIVES) != 0) Append(&list, kDrives);
  if ((categories & DTB_ELJ_STORAGE) != 0) {
    // Storage already holds both port classes, so the ports category is looked at only without it;
    // no class is listed twice. Drives with storage give 8 ids.
    Append(&list, kStorage);
  } else if ((categories & DTB_ELJ_PORTS) != 0) {
    Append(&list, kPorts);
  }
  return list;
}

bool InList(const ClassList& list, uint32_t classId) {
  for (uint32_t i = 0; i < list.count; ++i)
    if (list.ids[i] == classId) return true;
  return false;
}

bool LclIsElementInCategory(uint32_t categories, uint32_t classId) {
  return InList(LclGetElementClasses(categories), classId);
}

// The classes the selection walk looks at.
bool IsElementClass(uint32_t classId) {
  return (classId >= CNT_PHY_LOADER && classId <= OBJ_PHY_PORT) || classId == OBJ_PHY_REMOVABLE ||
         (classId >= CNT_VIR_LOADER && classId <= OBJ_VIR_PORT);
}

// Reads four 32-bit words at offset, offset + 4, + 8 and + 12. Nothing checks the range, so 16
// bytes of the record must follow the offset.
SVC_GUID IdAt(const _tagDTBOBJECT& object, uint32_t offset) {
  const auto* record = reinterpret_cast<const uint8_t*>(&object);
  SVC_GUID id{};
  for (uint32_t w = 0; w < 4; ++w) id.data[w] = bytes::GetU32(record + offset + 4 * w);
  return id;
}

uint32_t WordAt(const _tagDTBOBJECT& object, uint32_t offset) {
  return bytes::GetU32(reinterpret_cast<const uint8_t*>(&object) + offset);
}

// The next pointer is read after the visit: a visit may append entries, which are then visited
// too, but must not delete the one it was given.
template <typename Visit>
void ForEachElement(DTBELJ_CTX* context, Visit visit) {
  for (DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) visit(*at);
}

// Walks the links rather than the entries, so the head is unlinked like any other entry. An
// element that is not in the list changes nothing.
void Remove(DTBELJ_CTX* context, const DTBELJ_ELEMENT* element) {
  for (DTBELJ_ELEMENT** at = &context->elements; *at != nullptr; at = &(*at)->next) {
    if (*at != element) continue;
    *at = element->next;
    delete element;
    return;
  }
}

// Adds (or finds) the object's entry; an element of a loader that is not initialised is left
// out, `entry` then null. Database lock held.
uint32_t LclAddObjectToList(DTBELJ_CTX* context, const _tagDTBOBJECT& object,
                            DTBELJ_ELEMENT** entry) SUP_REQUIRES(PrvDatabaseLock()) {
  *entry = nullptr;
  DTBELJ_ELEMENT* element = PrvAddElement(context, &object.objectId);
  if (element == nullptr) return SVC_NO_MEMORY;
  PrvSetElementFromObject(element, object);
  // Preset to done, and set back to done when the lookup fails: only a loader known to be in
  // another state keeps its elements out. A loader's own entry carries its own id here, so it is
  // checked as well.
  uint32_t state = DTB_LOADER_INIT_DONE;
  if (PrvGetLoaderInitState(&element->loader, &state, nullptr) != SVC_OK)
    state = DTB_LOADER_INIT_DONE;
  if (state != DTB_LOADER_INIT_DONE) {
    // The entry had to be linked and filled in before its loader was known, so it is taken out
    // again. The caller gets success with a null entry, and the enumeration goes on.
    Remove(context, element);
    return SVC_OK;
  }
  *entry = element;
  return SVC_OK;
}

// What one enumeration carries from object to object. An implied walk takes objects whether
// selected or not and marks them as not counted; an ordinary walk takes only selected ones.
struct Walk {
  DTBELJ_CTX* context;
  bool implied;
  ClassList classes;
  uint32_t limit;  // 0: none
  uint32_t count;
};

uint32_t LclEnumCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  Walk& walk = *static_cast<Walk*>(data[0].value.pointer);
  if (object->classId == CNT_ELEMENT_FOLDER) return SVC_OK;
  if (!IsElementClass(object->classId)) {
    // An object of another class is never listed itself, but while it is flagged as holding
    // selected objects the walk still goes on below it.
    if ((object->flags & DTB_OBJECT_HOLDS_SELECTED) != 0) return SVC_OK;
    Msg(DTB_TASK_TRACE, "Tsk: Object skipped %s", object->name);
    return STATUS_SKIP_SUBTREE;
  }
  // Success, not a skip: a loader whose class is not wanted may still hold wanted drives or slots.
  if (!InList(walk.classes, object->classId)) return SVC_OK;
  if (!walk.implied && (object->flags & DTB_OBJECT_SELECTED) == 0) return SVC_OK;
  // Reaching the limit does not end the enumeration; further matches are only traced. Objects that
  // are not live are passed over without using up the limit.
  if (walk.limit == 0 || walk.count < walk.limit) {
    if ((object->flags & DTB_OBJECT_FLAG_LIVE) == 0) return SVC_OK;
    DTBELJ_ELEMENT* entry = nullptr;
    const uint32_t status = LclAddObjectToList(walk.context, *object, &entry);
    if (status != SVC_OK) return status;
    ++walk.count;
    // Holds only until PrvMarkElementTargets, which sets the mark afresh for every entry from its
    // class and the job's target kind.
    if (walk.implied && entry != nullptr) entry->notCounted = 1;
  }
  Msg(DTB_TASK_TRACE, "Tsk: Object selected %s", object->name);
  return SVC_OK;
}

// Database lock held.
uint32_t RunWalk(DTBELJ_CTX* context, const SVC_GUID& from, bool implied, uint32_t categories,
                 uint32_t limit) SUP_REQUIRES(PrvDatabaseLock()) {
  Walk walk{context, implied, LclGetElementClasses(categories), limit, 0};
  SVC_VARIANT data[1] = {};
  data[0].type = SVC_VT_POINTER;
  // The walk lives on this stack frame, so the pointer is good only for the duration of the
  // enumeration call.
  data[0].value.pointer = &walk;
  return DtbClsEnumObject(&context->jobRequest, &from, 0, LclEnumCallback, data);
}

uint32_t LclGetSelectedElements(DTBELJ_CTX* context) {
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return RunWalk(context, kNetworkId, false, context->categories, 0);
  });
}

// The move table's valid ids, read with the task's own catalog context. Only elements take
// part: the table is the client's, and a loader moves nothing else.
uint32_t LclGetMoveElements(DTBELJ_CTX* context) {
  DTBTASK* task = context->task;
  uint8_t table[DTB_MOVE_TABLE_BYTES] = {};
  uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetProperty(&task->request, &task->jobId, DTB_PROPERTY_MOVE_TABLE, sizeof table, 0,
                             table);
  });
  if (status != SVC_OK) return status;
  SVC_GUID ids[DTB_MOVE_TABLE_ENTRIES];
  const uint32_t count = PrvGetMoveTableIds(table, sizeof table, ids);
  for (uint32_t i = 0; i < count; ++i) {
    const SVC_GUID& id = ids[i];
    // The database lock is taken anew for each id rather than held over the whole table.
    status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      _tagDTBOBJECT object{};
      const uint32_t read = DtbClsGetObject(&task->request, &id, 0, &object);
      if (read != SVC_OK) return read;
      if (!IsElementClass(object.classId)) return uint32_t{STATUS_NOT_CATALOG_ID};
      DTBELJ_ELEMENT* entry = nullptr;
      return LclAddObjectToList(context, object, &entry);
    });
  }
  return status == STATUS_NOT_CATALOG_ID ? SVC_OK : status;
}

struct LoaderCounts {
  uint32_t drives;
  uint32_t storage;
};

LoaderCounts LclGetNumSelectionsInLoader(DTBELJ_CTX* context, const SVC_GUID& loader) {
  LoaderCounts counts{};
  ForEachElement(context, [&](DTBELJ_ELEMENT& element) {
    // Loader entries and drives standing alone have inLoader 0 and belong to no loader's count.
    if (element.inLoader == 0 || !DtbSameObjectId(element.loader, loader)) return;
    if (LclIsElementInCategory(DTB_ELJ_DRIVES, element.classId)) ++counts.drives;
    if (LclIsElementInCategory(DTB_ELJ_STORAGE, element.classId)) ++counts.storage;
  });
  return counts;
}

// Entries added on the way are visited too.
uint32_t LclGetImpliedElements(DTBELJ_CTX* context) {
  // Only these two kinds let storage be served by devices the job did not select; for the others
  // the selection stands as it is.
  if (context->targetKind != DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE &&
      context->targetKind != DTB_ELJ_TARGET_LOADERS_COUNT_STORAGE)
    return SVC_OK;
  for (DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) {
    const DTBELJ_ELEMENT& element = *at;
    if (element.inLoader == 0) continue;
    const SVC_GUID loader = element.loader;
    const LoaderCounts counts = LclGetNumSelectionsInLoader(context, loader);
    // A loader with a listed drive gets no more. With three slots selected and no drive, the first
    // slot finds 0 drives and 3 storage elements, so up to 3 drives are added; the second slot
    // then finds drives and is passed over. A storage entry counts itself, so its limit cannot be
    // 0, which would mean no limit.
    if (counts.drives != 0) continue;
    const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return RunWalk(context, loader, true, context->implied, counts.storage);
    });
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

// Decides for each entry whether it gets a device thread (target) and whether its outcome counts
// (notCounted). The two differ where a drive or loader works on behalf of slots. The task lock
// must be held, as the selected count is raised here.
uint32_t PrvMarkElementTargets(DTBELJ_CTX* context) {
  const uint32_t kind = context->targetKind;
  if (kind < DTB_ELJ_TARGET_DRIVES || kind > DTB_ELJ_TARGET_LOADERS) return SVC_BAD_ARGUMENT;
  uint32_t counted = 0;
  ForEachElement(context, [&](DTBELJ_ELEMENT& element) {
    const bool drive = PrvIsDriveClass(element.classId);
    const bool loader = PrvIsLoaderClass(element.classId);
    const bool storage = PrvIsStorageClass(element.classId);
    bool target = false;
    bool selected = false;
    switch (kind) {
      case DTB_ELJ_TARGET_DRIVES:
        target = selected = drive;
        break;
      // Drives do the work and the slots are counted; a drive outside a loader has no slots and
      // counts for itself. Three slots in a loader with two drives give 2 targets and 3 selected
      // objects.
      case DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE:
        target = drive;
        selected = storage || element.inLoader == 0;
        break;
      case DTB_ELJ_TARGET_LOADERS_COUNT_STORAGE:
        target = loader;
        selected = storage && element.inLoader != 0;
        break;
      default:
        target = selected = loader;
        break;
    }
    element.target = target ? 1 : 0;
    element.notCounted = selected ? 0 : 1;
    if (selected) ++counted;
  });
  return DtbClsAddLockedTaskSelected(context->task, counted, nullptr);
}

// Ids are unique in the list: a known id gives its existing entry, unchanged. New ones go to the
// tail with only the key set, so loops already under way reach them and list order stays the order
// of discovery. Null means no memory.
DTBELJ_ELEMENT* PrvAddElement(DTBELJ_CTX* context, const SVC_GUID* id) {
  DTBELJ_ELEMENT** tail = &context->elements;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if (DtbSameObjectId((*tail)->key, *id)) return *tail;
  auto* element = new (std::nothrow) DTBELJ_ELEMENT{};
  if (element == nullptr) return nullptr;
  element->key = *id;
  *tail = element;
  return element;
}

// Storage is always taken as being in a loader, a drive only when its loader id is valid. A class
// of none of the three groups leaves loader, inLoader and address untouched.
void PrvSetElementFromObject(DTBELJ_ELEMENT* element, const _tagDTBOBJECT& object) {
  element->classId = object.classId;
  if (PrvIsStorageClass(object.classId)) {
    element->loader = IdAt(object, DTB_OBJECT_LOADER_AT);
    element->inLoader = 1;
    element->address = WordAt(object, DTB_OBJECT_ADDRESS_AT);
  } else if (PrvIsDriveClass(object.classId)) {
    element->loader = IdAt(object, DTB_OBJECT_LOADER_AT);
    element->inLoader = EntCheckObjectId(&element->loader) == SVC_OK ? 1 : 0;
    element->address = WordAt(object, DTB_OBJECT_ADDRESS_AT);
  } else if (PrvIsLoaderClass(object.classId)) {
    element->loader = object.objectId;
    element->inLoader = 0;
    element->address = 0;
  }
  // Copies the full size of the entry's name, so the object's name field must be at least as
  // large; the last byte is then forced to end the string.
  std::memcpy(element->name, object.name, sizeof element->name);
  element->name[sizeof element->name - 1] = '\0';
}

// The caller's array needs room for DTB_MOVE_TABLE_ENTRIES ids. Invalid ids are left out and the
// valid ones packed together. A partial entry at the end is not read: with a length of 40, entries
// 0 and 1 fit (32 bytes) and entry 2 would need 48.
uint32_t PrvGetMoveTableIds(const uint8_t* table, uint32_t length, SVC_GUID* ids) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < DTB_MOVE_TABLE_ENTRIES && 16 * (i + 1) <= length; ++i) {
    SVC_GUID id{};
    for (uint32_t w = 0; w < 4; ++w) id.data[w] = bytes::GetU32(table + 16 * i + 4 * w);
    if (EntCheckObjectId(&id) == SVC_OK) ids[count++] = id;
  }
  return count;
}

// The smaller of targets and selected objects: four drives for two slots give 2 streams, since a
// further drive would have nothing to do. Reads the task's selected count, so it must follow
// PrvMarkElementTargets.
uint32_t PrvCountElementStreams(DTBELJ_CTX* context) {
  uint32_t targets = 0;
  ForEachElement(context, [&](DTBELJ_ELEMENT& element) {
    if (element.target != 0) ++targets;
  });
  const uint32_t selected = context->task->figures.selectedCount;
  return targets < selected ? targets : selected;
}

bool PrvIsDriveClass(uint32_t classId) {
  return PrvIsOneOf(classId, kDrives) || classId == OBJ_DISK_DRIVER;
}

bool PrvIsStorageClass(uint32_t classId) {
  return PrvIsOneOf(classId, kStorage);
}

bool PrvIsLoaderClass(uint32_t classId) {
  return PrvIsOneOf(classId, kLoaders);
}

DTBELJ_ELEMENT* PrvFindElement(DTBELJ_CTX* context, const SVC_GUID* id) {
  for (DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next)
    if (DtbSameObjectId(at->key, *id)) return at;
  return nullptr;
}

// Device threads hold pointers to entries, so the runner calls this only after the task's user
// count has fallen to 0. The list is left empty and may be deleted again.
void PrvDeleteElementList(DTBELJ_CTX* context) {
  while (context->elements != nullptr) {
    DTBELJ_ELEMENT* next = context->elements->next;
    delete context->elements;
    context->elements = next;
  }
}

// The order matters: implied devices depend on the storage found by both the selection and the
// move table, and marking needs the finished list. A failed step skips those after it. Called with
// the task lock held; the steps take the database lock themselves.
uint32_t PrvGetJobSelections(DTBELJ_CTX* context) {
  DTBTASK* task = context->task;
  uint32_t status = LclGetSelectedElements(context);
  if (status == SVC_OK && task->jobClass == DTB_JOB_MOVE) status = LclGetMoveElements(context);
  if (status == SVC_OK) status = LclGetImpliedElements(context);
  if (status == SVC_OK) status = PrvMarkElementTargets(context);
  ForEachElement(context, [&](DTBELJ_ELEMENT& element) {
    Msg(DTB_TASK_TRACE, "Tsk: Element class %ld, name %s", element.classId, element.name);
  });
  const uint32_t streams = PrvCountElementStreams(context);
  Msg(DTB_TASK_TRACE, "Tsk: Creating %d streams", streams);
  Msg(DTB_TASK_TRACE, "Tsk: Selected %d objects", task->figures.selectedCount);
  // Having no stream outranks the status. Targets are set only in the last step, so a failure in
  // an earlier one also ends as DTB_STATUS_NO_DEVICE; the job then starts no thread.
  return streams == 0 ? DTB_STATUS_NO_DEVICE : status;
}
