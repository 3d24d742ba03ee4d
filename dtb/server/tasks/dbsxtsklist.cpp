// Task lists: the tree walk that keeps the objects of the wanted classes below a start object,
// and the media, host, device, stream and group lists built on it, with the device list's
// exclusions, its withdrawal while device threads pin entries, and the list trace.
#include <cstring>

#include "dbsxfind_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklist_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kOpticalDrive = 0x252;
constexpr uint32_t kRemovableDrive = OBJ_PHY_REMOVABLE;
constexpr uint32_t kVirtualTapeDrive = 0x261;
// The two bits are 0x8000000 and 0x4000000. Wanted accepts either, so a machine whose flags are
// 0x4000000 alone still becomes a host entry.
constexpr uint32_t kHostFlagMask = 0xC000000;  // selected, or holding selected objects
constexpr uint32_t kDeviceFlagMask = DTB_OBJECT_FLAG_LIVE;
constexpr uint32_t kLoaderLinkHigh = 0x10001;
// This and the other Word constants index the 32-bit otherInfo array of a device record; they are
// not byte offsets.
constexpr uint32_t kLoaderLinkWord = 8;
constexpr uint32_t kDriveElementWord = 9;
constexpr uint32_t kLoaderIdWord = 12;
constexpr uint32_t kRemovableKindWord = 17;
// Bounds the climb through parent links, so a damaged chain that loops back on itself still ends.
constexpr uint32_t kMaxAncestors = 10;
constexpr uint32_t kWithdrawStepMs = 1000;
constexpr uint32_t kWithdrawReportSteps = 180;  // one report line every three minutes
// Byte offsets into the raw media label: the text field runs from 68 up to 324, which is 256
// bytes, and two 64-bit values follow at 324 and 332.
constexpr uint32_t kLabelTextAt = 68;
constexpr uint32_t kLabelValuesAt = 324;
constexpr uint32_t MSG_MEDIA_LIST = 0x1E0089;
constexpr uint32_t MSG_HOST_LIST = 0x1E008A;
constexpr uint32_t MSG_DEVICE_LIST = 0x1E008B;
constexpr char kMediaTag[] = "Dtb: Task media entry";
constexpr char kHostTag[] = "Dtb: Task host entry";
constexpr char kDeviceTag[] = "Dtb: Task device entry";

// The walk's state, handed to the enumeration's callback through its one variant.
struct Walk {
  const _tagDTBRQU* request;
  // Null unless the task is a backup job; Descends then omits its check of the id held in the
  // object.
  const SVC_GUID* backupJobId;
  bool descend;
  uint32_t classCount;
  // Borrowed from the caller's local array, so it must outlive the walk. A classCount of 0 makes
  // Wanted refuse every object.
  const uint32_t* classIds;
  // Zero in either mask means that test is not applied, not that nothing matches.
  uint32_t flagMask;
  uint32_t attributeMask;
  // Must already be set up by CreateList with an item size that fits the entry type, because the
  // walk fills only the common head.
  SVC_TAGGED_LIST* list;
  const char* memoryTag;
};

bool Wanted(const Walk& walk, const _tagDTBOBJECT& object) {
  bool known = false;
  for (uint32_t i = 0; i < walk.classCount && !known; ++i)
    known = walk.classIds[i] == object.classId;
  // Any bit of the mask will do: a machine of which only a volume is selected holds selected
  // objects without being selected itself, and is a host all the same.
  if (!known || (walk.flagMask != 0 && (object.flags & walk.flagMask) == 0)) return false;
  return walk.attributeMask == 0 || (object.attributes & walk.attributeMask) != 0;
}

// Writes just the head shared by every entry type: the object id as tag, the class and a name cut
// to fit. The rest of the entry is filled by a second pass, which finds the object again through
// head.item.tag.
uint32_t AddObjectToList(const Walk& walk, const _tagDTBOBJECT& object) {
  void* item = nullptr;
  const uint32_t status =
      SvcAddTaggedItemToLockedListEx(walk.list, &object.objectId, walk.memoryTag, &item);
  if (status != SVC_OK) return status;
  auto* head = static_cast<DTBTSK_ITEM*>(item);
  head->classId = object.classId;
  PrvCopyTextCut(object.name, sizeof head->name, head->name);
  return SVC_OK;
}

// Decides whether the walk goes below an object. Machines and workgroups are entered even without
// the container flag, since drives and machines have to be reached through them.
bool Descends(const Walk& walk, const _tagDTBOBJECT& object) {
  if (walk.backupJobId != nullptr) {
    // In a backup job, an object whose reserved bytes hold the id of the running job is not
    // entered, even if it is a container. The object itself may still have been listed, as the
    // class test comes earlier.
    const SVC_GUID named = DtbGetObjectId(object.reserved);
    if (DtbSameObjectId(named, *walk.backupJobId)) return false;
  }
  return (object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0 || object.classId == CNT_DRV_MACHINE ||
         object.classId == CNT_WORKGROUP;
}

// Listing and descending are judged separately: a workgroup that is not a wanted class is traced
// as skipped, yet its children are still visited. A failure to add an entry is handed back to the
// enumeration in place of a walk decision.
uint32_t EnumCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  const Walk& walk = *static_cast<const Walk*>(data[0].value.pointer);
  if (Wanted(walk, *object)) {
    const uint32_t status = AddObjectToList(walk, *object);
    if (status != SVC_OK) return status;
    Msg(DTB_TRACE_TSKLIST, "Tsk: Object selected %s", object->name);
  } else {
    Msg(DTB_TRACE_TSKLIST, "Tsk: Object skipped %s", object->name);
  }
  // Without descend, each object reported is a leaf to the walk, so only its own class, flags and
  // attributes matter.
  if (!walk.descend) return DTB_STATUS_SKIP_SUBTREE;
  if (Descends(walk, *object)) return SVC_OK;
  Msg(DTB_TRACE_TSKLIST, "Tsk: Skipped enumeration of %s", object->name);
  return DTB_STATUS_SKIP_SUBTREE;
}

uint32_t BuildList(const Walk& walk, const SVC_GUID& start) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_VARIANT data[1] = {};
  data[0].type = SVC_VT_POINTER;
  // The variant holds a plain pointer, hence the const_cast; EnumCallback turns it back into a
  // const Walk and never writes through it.
  data[0].value.pointer = const_cast<Walk*>(&walk);
  // The enumeration takes a non-const id, so it gets a copy and the caller's selection stays as it
  // was.
  SVC_GUID root = start;
  return DtbClsEnumObject(walk.request, &root, DTB_ENUM_PRIVATE_CURSOR, EnumCallback, data);
}

const SVC_GUID* BackupJob(const DTBTASK* task) {
  return task->jobClass == CNT_JOB_BACKUP ? &task->runJobId : nullptr;
}

// Reads a four-byte property and decodes it with bytes::GetU32. On failure *value is left
// untouched, so a caller keeps whatever it held before.
uint32_t ReadWord(const _tagDTBRQU* request, const SVC_GUID& id, uint32_t property, uint32_t* value)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[4] = {};
  const uint32_t status = DtbClsGetProperty(request, &id, property, sizeof bytes, 0, bytes);
  if (status == SVC_OK) *value = bytes::GetU32(bytes);
  return status;
}

// ---- Media ----

uint32_t ReadMediaLabel(const _tagDTBRQU* request, DTBTSK_MEDIA& media)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t label[DTB_MEDIA_LABEL_BYTES] = {};
  const uint32_t status = DtbClsGetProperty(request, &media.head.item.tag, DTB_PROPERTY_MEDIA_LABEL,
                                            sizeof label, 0, label);
  if (status != SVC_OK) return status;
  const char* text = reinterpret_cast<const char*>(label + kLabelTextAt);
  const uint32_t room = kLabelValuesAt - kLabelTextAt;
  // The field may fill all 256 bytes without a terminator, so the scan is bounded by its size. A
  // longer text is then cut to one byte less than media.text, and the memset below supplies the
  // closing zero.
  const size_t length = strnlen(text, room);
  std::memset(media.text, 0, sizeof media.text);
  std::memcpy(media.text, text, length < sizeof media.text ? length : sizeof media.text - 1);
  media.values[0] = bytes::GetU64(label + kLabelValuesAt);
  media.values[1] = bytes::GetU64(label + kLabelValuesAt + 8);
  return SVC_OK;
}

// ---- Hosts ----

uint32_t PopulateHostWorkgroup(const _tagDTBRQU* request, DTBTSK_HOST& host)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT machine{};
  uint32_t status = DtbClsGetObject(request, &host.head.item.tag, 0, &machine);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT parent{};
  status = DtbClsGetObject(request, &machine.parentObjectId, 0, &parent);
  // Two outcomes share this return: a parent that cannot be read gives its error, while a readable
  // parent that is not a workgroup gives SVC_OK and leaves the workgroup fields unset.
  if (status != SVC_OK || parent.classId != CNT_WORKGROUP) return status;
  PrvCopyTextCut(parent.name, sizeof host.workgroup, host.workgroup);
  return ReadWord(request, parent.objectId, DTB_PROPERTY_WORKGROUP_VALUE, &host.workgroupValue);
}

// Sets catalogNode to 1 when the host's node id equals that of the machine this code runs on,
// otherwise to 0. If either id cannot be read the field is not written.
uint32_t PopulateHostCatalog(const _tagDTBRQU* request, DTBTSK_HOST& host) {
  SVC_GUID node{};
  uint32_t status = DtbClsGetHostNodeGuidByObjectId(request, &host.head.item.tag, &node);
  if (status != SVC_OK) return status;
  SVC_GUID own{};
  status = SvcGetNodeGuid(&own);
  if (status != SVC_OK) return status;
  host.catalogNode = DtbSameObjectId(node, own) ? 1 : 0;
  return SVC_OK;
}

// ---- Devices ----

uint32_t DeviceClassBit(const _tagDTBOBJECT& device) {
  switch (device.classId) {
    case kTapeDrive:
      return DTB_DEVICE_TAPE;
    case kOpticalDrive:
      return DTB_DEVICE_OPTICAL;
    case kVirtualTapeDrive:
      return DTB_DEVICE_VIRTUAL_TAPE;
    case kRemovableDrive:
      // Both removable kinds share one class id, so word 17 of the record tells them apart. The
      // braces give both branches the same type.
      return device.otherInfo[kRemovableKindWord] == 0 ? uint32_t{DTB_DEVICE_REMOVABLE}
                                                       : uint32_t{DTB_DEVICE_REMOVABLE_KIND};
    default:
      return 0;
  }
}

// Turns request bits into class ids for the walk. It writes at most four entries, so classIds
// needs room for four; with none of these bits set it returns 0 and the walk lists nothing.
uint32_t WantedDeviceClasses(uint32_t flags, uint32_t* classIds) {
  uint32_t count = 0;
  if ((flags & DTB_DEVICE_TAPE) != 0) classIds[count++] = kTapeDrive;
  if ((flags & DTB_DEVICE_VIRTUAL_TAPE) != 0) classIds[count++] = kVirtualTapeDrive;
  if ((flags & DTB_DEVICE_OPTICAL) != 0) classIds[count++] = kOpticalDrive;
  // Either removable bit asks for the same class, so the walk may collect the kind that was not
  // wanted. ResolveDevice sorts that out later from the record.
  if ((flags & (DTB_DEVICE_REMOVABLE | DTB_DEVICE_REMOVABLE_KIND)) != 0)
    classIds[count++] = kRemovableDrive;
  return count;
}

// Returns the index of the first match, or -1. If an id was selected twice, the flags of its first
// occurrence are the ones that count.
int FindSelection(const SVC_GUID& id, uint32_t count, const SVC_GUID* selected) {
  for (uint32_t i = 0; i < count; ++i) {
    if (DtbSameObjectId(id, selected[i])) return static_cast<int>(i);
  }
  return -1;
}

// The nearest selection at or above the device decides: its flags may exclude the device's
// class below it. The walk stops at the network container or an unreadable parent.
bool DeviceIsExcluded(const _tagDTBRQU* request, const _tagDTBOBJECT& device, uint32_t count,
                      const SVC_GUID* selected, const uint32_t* flags)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID network{};
  SUP_IGNORE_STATUS(DtbClsGetFixedObjectId(request, DTB_FIXED_NETWORK, &network));
  _tagDTBOBJECT at = device;
  // Step 0 tests the device itself, so with a limit of 10 the climb reaches at most its ninth
  // ancestor. If both a drive and its machine are selected, the drive's own flags decide and the
  // machine's are never looked at.
  for (uint32_t step = 0; step < kMaxAncestors; ++step) {
    const int found = FindSelection(at.objectId, count, selected);
    if (found >= 0)
      return ((DeviceClassBit(device) << DTB_DEVICE_EXCLUDE_SHIFT) & flags[found]) != 0;
    if (DtbSameObjectId(at.parentObjectId, network)) return false;
    _tagDTBOBJECT parent{};
    if (DtbClsGetObject(request, &at.parentObjectId, 0, &parent) != SVC_OK) return false;
    at = parent;
  }
  return false;
}

struct DeviceBuild {
  uint32_t count;
  const SVC_GUID* selected;
  // Runs parallel to selected, one flag word per id. Null means the default flags apply to all,
  // and the exclusion check is then left out.
  const uint32_t* perSelection;
  uint32_t removableWanted;  // the removable bits of all selections
};

void ResolveDevice(const DTBTASK* task, const _tagDTBRQU* request, const DeviceBuild& build,
                   DTBTSK_DEVICE& device) SUP_REQUIRES(PrvDatabaseLock()) {
  // Fills one entry and reports trouble only through its state: an entry to be dropped is marked
  // DTB_TSK_DEVICE_DEAD, and RemoveDeadDevices takes it off afterwards. One unreadable device
  // therefore does not fail the whole list.
  device.task = task->handle;
  _tagDTBOBJECT record{};
  if (DtbClsGetHostObjectId(request, &device.head.item.tag, &device.host) != SVC_OK ||
      DtbClsGetObject(request, &device.head.item.tag, 0, &record) != SVC_OK) {
    device.state |= DTB_TSK_DEVICE_DEAD;
    return;
  }
  if (build.perSelection != nullptr &&
      DeviceIsExcluded(request, record, build.count, build.selected, build.perSelection)) {
    device.state |= DTB_TSK_DEVICE_DEAD;
  }
  SVC_GUID loader{};
  // The loader's id lies across words 12 to 15 of the record. It is copied out as bytes, and the
  // loader fields are filled only if EntCheckObjectId accepts it.
  std::memcpy(loader.data, &record.otherInfo[kLoaderIdWord], sizeof loader.data);
  if (EntCheckObjectId(&loader) == SVC_OK) {
    // The fixed value goes into the upper half and word 8 into the lower: a word of 5 gives
    // 0x0001000100000005. The braces widen to 64 bits before the shift, which would otherwise be
    // undefined on a 32-bit value.
    device.loaderLink = uint64_t{kLoaderLinkHigh} << 32 | record.otherInfo[kLoaderLinkWord];
    device.loader = loader;
    device.driveElement = record.otherInfo[kDriveElementWord];
    device.state |= DTB_TSK_DEVICE_IN_LOADER;
  }
  // Drops a removable drive of a kind that no selection asked for. The test uses the union over
  // all selections, not the one that led to this device.
  if (record.classId == kRemovableDrive && (build.removableWanted & DeviceClassBit(record)) == 0)
    device.state |= DTB_TSK_DEVICE_DEAD;
}

uint32_t RemoveDeadDevices(SVC_TAGGED_LIST* list) {
  return PrvForEachTaskItem<DTBTSK_DEVICE>(list, [&](DTBTSK_DEVICE& device) -> uint32_t {
    if ((device.state & DTB_TSK_DEVICE_DEAD) == 0) return SVC_OK;
    // The tag is copied first because the entry it lives in goes away with the removal. The
    // removal happens inside the iteration, so PrvForEachTaskItem has to tolerate the loss of the
    // current entry.
    const SVC_GUID tag = device.head.item.tag;
    return SvcRemoveTaggedItemFromLockedList(list, &tag);
  });
}

// A device thread that still pins an entry holds it up: the task lock is given up for each
// bounded wait, and a long wait is reported every three minutes.
void WithdrawDevice(DTBTASK* task, const DTBTSK_DEVICE& device) SUP_REQUIRES(task->pMutex) {
  for (uint32_t step = 1;; ++step) {
    uint32_t status = SVC_OK;
    {
      // The inner scope ends the unlocked stretch before status is examined, so the loop's
      // decision and the trace run under the task lock again. Holding it through the wait could
      // block the very thread that has to let go of the entry.
      PrvTaskUnlocked unlocked(task);
      void* object = nullptr;
      status = SvcSetHandleNotReadyTimeout(HANDLE_TYPE_TASK_DEVICE, device.head.item.handle,
                                           kWithdrawStepMs, &object);
    }
    // Only a timeout leads to another round; success and any other error both end the wait.
    if (status != SVC_TIMEOUT) return;
    // With waits of 1000 ms, steps 180, 360 and so on report, hence roughly every 180 seconds.
    if (step % kWithdrawReportSteps == 0)
      Msg(DTB_TRACE_TSKLIST, "Tsk: Still waiting for device %s to be released", device.head.name);
  }
}

// A handleType of 0 is passed for lists whose entries are not reached through handles; the device
// list passes its own type, which WithdrawDevice later relies on.
uint32_t CreateList(uint32_t handleType, uint32_t itemSize, SVC_TAGGED_LIST* list) {
  std::memset(list, 0, sizeof *list);
  return SvcInitializeTaggedListEx(0, handleType, itemSize, list);
}

// Entries are released before the list itself is taken down. Only the status of the second step
// reaches the caller.
uint32_t DeleteList(SVC_TAGGED_LIST* list) {
  SUP_IGNORE_STATUS(SvcReleaseTaggedLockedList(list));
  return SvcDeinitializeTaggedList(list);
}

}  // namespace

uint32_t PrvTSKInitMediaList(DTBTASK* task, const _tagDTBRQU* request, uint32_t descend,
                             uint32_t count, const SVC_GUID* selected, uint32_t attributeMask,
                             SVC_TAGGED_LIST* list) {
  Msg(DTB_TRACE_TSKLIST, "Tsk: Building media list");
  uint32_t status = CreateList(0, DTB_TSK_MEDIA_BYTES, list);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_TSK_STATE_MEDIA_LIST));
  const uint32_t classes[] = {OBJ_MEDIA};
  // The flag mask is 0, so media are chosen by class and attributes alone, whatever their object
  // flags.
  const Walk walk{request, BackupJob(task), descend != 0, 1,        classes,
                  0,       attributeMask,   list,         kMediaTag};
  // The walk and the label reads share one hold of the database lock, so the objects just listed
  // cannot change hands between the two passes.
  status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    for (uint32_t i = 0; i < count; ++i) {
      SVC_GUID id = selected[i];
      // An id that fails the check is passed over without error, so a selection with no usable id
      // gives an empty list and SVC_OK. A failed walk, by contrast, ends the build.
      if (EntCheckObjectId(&id) != SVC_OK) continue;
      const uint32_t walked = BuildList(walk, id);
      if (walked != SVC_OK) return walked;
    }
    return PrvForEachTaskItem<DTBTSK_MEDIA>(
        list, [&](DTBTSK_MEDIA& media)
                  SUP_REQUIRES(PrvDatabaseLock()) { return ReadMediaLabel(request, media); });
  });
  if (status != SVC_OK) {
    // After a failure the list has already been taken down, so the caller has nothing left to
    // deinitialize.
    SUP_IGNORE_STATUS(DeleteList(list));
    return status;
  }
  PrvTSKOutputList(SvcGetMessagePtr(MSG_MEDIA_LIST), list);
  return SVC_OK;
}

uint32_t PrvTSKInitHostList(DTBTASK* task, const _tagDTBRQU* request, uint32_t attributeMask,
                            SVC_TAGGED_LIST* list) {
  Msg(DTB_TRACE_TSKLIST, "Tsk: Building host list");
  uint32_t status = CreateList(0, DTB_TSK_HOST_BYTES, list);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_TSK_STATE_HOST_LIST));
  const uint32_t classes[] = {CNT_DRV_MACHINE};
  // The host walk takes no selection: it covers the whole network with descend on, and
  // kHostFlagMask picks out the machines that matter to the task.
  const Walk walk{request,       BackupJob(task), true, 1,       classes,
                  kHostFlagMask, attributeMask,   list, kHostTag};
  status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    SVC_GUID network{};
    uint32_t built = EntGetFixedObjectId(DTB_FIXED_NETWORK, &network);
    if (built == SVC_OK) built = BuildList(walk, network);
    if (built != SVC_OK) return built;
    return PrvForEachTaskItem<DTBTSK_HOST>(
        list, [&](DTBTSK_HOST& host) SUP_REQUIRES(PrvDatabaseLock()) {
          host.task = task->handle;
          uint32_t filled =
              ReadWord(request, host.head.item.tag, DTB_PROPERTY_HOST_FLAGS, &host.flags);
          // Each step runs only if the one before it succeeded, and the first error is what the
          // entry returns.
          if (filled == SVC_OK) filled = PopulateHostWorkgroup(request, host);
          if (filled == SVC_OK) filled = PopulateHostCatalog(request, host);
          host.state = DTB_TSK_HOST_BUILT;
          return filled;
        });
  });
  if (status != SVC_OK) return status;
  PrvTSKOutputList(SvcGetMessagePtr(MSG_HOST_LIST), list);
  return SVC_OK;
}

// Works in three passes: collect entries for each selection, resolve them against their records,
// then drop the dead ones and make the remaining handles ready. The first two run under the
// database lock.
uint32_t PrvTSKInitDeviceList(DTBTASK* task, const _tagDTBRQU* request, uint32_t descend,
                              uint32_t count, const SVC_GUID* selected, uint32_t defaultFlags,
                              const uint32_t* perSelection, uint32_t attributeMask,
                              SVC_TAGGED_LIST* list) {
  Msg(DTB_TRACE_TSKLIST, "Tsk: Building device list");
  uint32_t status = CreateList(HANDLE_TYPE_TASK_DEVICE, DTB_TSK_DEVICE_BYTES, list);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_TSK_STATE_DEVICE_LIST));
  DeviceBuild build{count, selected, perSelection, 0};
  status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    for (uint32_t i = 0; i < count; ++i) {
      SVC_GUID id = selected[i];
      if (EntCheckObjectId(&id) != SVC_OK) continue;
      const uint32_t flags = perSelection != nullptr ? perSelection[i] : defaultFlags;
      // Collected over all selections before any entry is resolved, because ResolveDevice needs
      // the complete union to judge a removable drive.
      build.removableWanted |= flags & (DTB_DEVICE_REMOVABLE | DTB_DEVICE_REMOVABLE_KIND);
      uint32_t classes[DTB_TSK_MAX_CLASSES] = {};
      const uint32_t wanted = WantedDeviceClasses(flags, classes);
      const Walk walk{request,         BackupJob(task), descend != 0, wanted,    classes,
                      kDeviceFlagMask, attributeMask,   list,         kDeviceTag};
      // One selection that cannot be walked leaves the devices of the others.
      SUP_IGNORE_STATUS(BuildList(walk, id));
    }
    return PrvForEachTaskItem<DTBTSK_DEVICE>(
        list, [&](DTBTSK_DEVICE& device) SUP_REQUIRES(PrvDatabaseLock()) {
          ResolveDevice(task, request, build, device);
          return uint32_t{SVC_OK};
        });
  });
  // Dead entries go before any handle is made ready, so no handle of a dropped device is ever
  // opened for use.
  if (status == SVC_OK) status = RemoveDeadDevices(list);
  if (status == SVC_OK)
    status = PrvForEachTaskItem<DTBTSK_DEVICE>(list, [](DTBTSK_DEVICE& device) {
      // Comes last, once the entry is completely filled; PrvTSKDeinitDeviceList undoes it through
      // WithdrawDevice.
      return SvcSetHandleReady(HANDLE_TYPE_TASK_DEVICE, device.head.item.handle);
    });
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DeleteList(list));
    return status;
  }
  PrvTSKOutputList(SvcGetMessagePtr(MSG_DEVICE_LIST), list);
  return SVC_OK;
}

// No walk is made here: the list simply starts out empty and without a handle type.
uint32_t PrvTSKInitStreamList(SVC_TAGGED_LIST* list) {
  return CreateList(0, DTB_TSK_STREAM_BYTES, list);
}

uint32_t PrvTSKInitGroupList(SVC_TAGGED_LIST* list) {
  return CreateList(0, DTB_TSK_GROUP_BYTES, list);
}

uint32_t PrvTSKDeinitMediaList(SVC_TAGGED_LIST* list) {
  // The encryption texts copied from a medium go before the memory does.
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_MEDIA>(list, [](DTBTSK_MEDIA& media) {
    // explicit_bzero is used because a plain memset just before the memory is released may be
    // optimized away.
    explicit_bzero(media.passphrase, sizeof media.passphrase);
    explicit_bzero(media.hint, sizeof media.hint);
    return uint32_t{SVC_OK};
  }));
  return DeleteList(list);
}
uint32_t PrvTSKDeinitHostList(SVC_TAGGED_LIST* list) {
  return DeleteList(list);
}

uint32_t PrvTSKDeinitGroupList(SVC_TAGGED_LIST* list) {
  // Each group entry owns a media list of its own. Those are taken down first, which also clears
  // their encryption texts, since they can no longer be reached once the group entries are
  // released.
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_GROUP>(
      list, [](DTBTSK_GROUP& group) { return PrvTSKDeinitMediaList(&group.media); }));
  return DeleteList(list);
}

// A plain loop: the analysis checks a lambda apart from the task lock its caller holds.
uint32_t PrvTSKDeinitDeviceList(DTBTASK* task, SVC_TAGGED_LIST* list) {
  // All entries are withdrawn before any is released, so the memory stays valid while a device
  // thread still pins one. The next pointer is read after the task lock was given up and retaken,
  // so entries must not leave this list meanwhile. The cast relies on the list item being the
  // first member of the entry.
  for (SVC_LIST_ITEM* at = list->list.first; at != nullptr; at = at->next)
    WithdrawDevice(task, *reinterpret_cast<DTBTSK_DEVICE*>(at));
  return DeleteList(list);
}

// Works for every list kind because it reads only the common head. A null title is traced as an
// empty string.
void PrvTSKOutputList(const char* title, SVC_TAGGED_LIST* list) {
  Msg(DTB_TRACE_TSKLIST, "Tsk: List %s", title != nullptr ? title : "");
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_ITEM>(list, [](DTBTSK_ITEM& item) {
    Msg(DTB_TRACE_TSKLIST, "Tsk: Item class %ld, name %s", static_cast<long>(item.classId),
        item.name);
    return uint32_t{SVC_OK};
  }));
}
