// Device element handlers: a new drive gets a link in the devices container named after its
// host, zeroed statistics and the name it was added with; the device controller's read, write,
// cleaning, throughput and allocation reports keep its statistics and record words current.
// The statistics are the engine's bookkeeping, read and written with its own request, so a
// report needs only the right its code names. A registering drive finds its earlier object
// through that link, so a drive moved into its loader's drives folder keeps its object; its
// element state lives in its loader's inventory, or for a stand-alone drive in its own
// properties.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "dbsxaudit_int.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxdrive_int.h"
#include "dbsxfind_int.h"
#include "dbsxlink_int.h"
#include "dbsxmove_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxreg_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

// Byte offsets into the stored statistics record: times take 4 bytes and byte totals 8, so the
// write fields fill 0 to 15, the read fields 16 to 31 and the cleaning fields 32 to 47. Stored
// records have this layout, so moving an offset would misread them.
constexpr uint32_t STAT_WRITE_START = 0;
constexpr uint32_t STAT_WRITE_TIME = 4;
constexpr uint32_t STAT_WRITTEN = 8;
constexpr uint32_t STAT_READ_START = 16;
constexpr uint32_t STAT_READ_TIME = 20;
constexpr uint32_t STAT_READ = 24;
constexpr uint32_t STAT_CLEANED = 32;
constexpr uint32_t STAT_TIME_SINCE_CLEANING = 36;
constexpr uint32_t STAT_BYTES_SINCE_CLEANING = 40;

// The classes accepted as drives. A class missing here is refused with SVC_BAD_ARGUMENT by the
// device reports and by PrvGetDeviceInfo.
constexpr uint32_t kDriveClasses[] = {0x251, 0x252, 0x256, 0x261, 0x503};
constexpr uint32_t kActionWord = 18;
constexpr uint32_t kIndexWord = 9;
constexpr uint32_t kStopCommand = 0xFFF000;

constexpr uint32_t RIGHT_READ = DTB_RIGHT_BACKUP;
constexpr uint32_t RIGHT_WRITE = DTB_RIGHT_RESTORE;

constexpr uint32_t MSG_CLEANED = 0x1E000F;
constexpr uint32_t MSG_WRITE_BEGIN = 0x1E0010;
constexpr uint32_t MSG_WRITE_END = 0x1E0011;
constexpr uint32_t MSG_READ_BEGIN = 0x1E0012;
constexpr uint32_t MSG_READ_END = 0x1E0013;

// Null until PrvSetDeviceRegistry is called, so each user loads it once into a local and tests
// that copy. A second load could give another value.
constinit std::atomic<const DTB_DEVICE_REGISTRY*> g_registry{nullptr};

constexpr char kClassInfoTag[] = "Dtb: Device class info";
constexpr TRACE_MESSAGE kTraceClassInfo = 124;

using Statistics = std::array<uint8_t, DTB_DRIVE_STATISTICS_BYTES>;

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// Reads the whole record. Reports change it by reading, editing and writing it back, so the
// database lock must be held across both calls or one report could undo another's change.
uint32_t ReadStatistics(const SVC_GUID* id, Statistics* statistics)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(Engine(), id, DTB_DRIVE_STATISTICS, DTB_DRIVE_STATISTICS_BYTES, 0,
                           statistics->data());
}
uint32_t WriteStatistics(const SVC_GUID* id, const Statistics& statistics)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(Engine(), id, DTB_DRIVE_STATISTICS, DTB_DRIVE_STATISTICS_BYTES, 0,
                           statistics.data());
}

uint32_t Audit(const _tagDTBRQU* request, const SVC_GUID* id, uint32_t message)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The message goes in as an argument and not as the format, so a percent sign in its text is
  // printed as it stands.
  return DtbClsAudit(request, id, 1, "%s", SvcGetMessagePtr(message));
}

bool IsDriveClass(uint32_t classId) {
  return std::find(std::begin(kDriveClasses), std::end(kDriveClasses), classId) !=
         std::end(kDriveClasses);
}

// An id of all zeros stands for "no object" here, such as an element without a medium or a loader
// without a drives folder.
bool IsValid(const SVC_GUID& id) {
  return !DtbSameObjectId(id, SVC_GUID{});
}

// The drive must be of a device class and its registration live (ready when asked).
uint32_t CheckDevice(const DTB_CONTROL_CALL& call, bool ready) {
  // A call without a primary record counts as class 0, which is in no list, and so ends as
  // SVC_BAD_ARGUMENT before the registry is asked.
  const uint32_t classId = call.primary != nullptr ? call.primary->classId : 0;
  if (!IsDriveClass(classId)) return SVC_BAD_ARGUMENT;
  const DTB_DEVICE_REGISTRY* registry = g_registry.load();
  if (registry == nullptr) return SVC_NOT_FOUND;
  return registry->checkDevice(call.objectId, ready);
}

uint32_t LowWord(const SVC_VARIANT& variant) {
  return variant.value.u32;
}
// Takes all 64 bits only for the two types that have them. Any other type is read as 32 bits, so
// nothing beyond its own value enters the byte totals.
uint64_t Number(const SVC_VARIANT& variant) {
  return variant.type == SVC_VT_UINT64 || variant.type == SVC_VT_HANDLE ? variant.value.u64
                                                                        : variant.value.u32;
}

// Checks the caller's right, stores the current time as the start of a read or write, and audits
// it once the record is written. `startAt` picks the read or the write start, so the two run side
// by side. A second begin replaces the first one's time.
uint32_t Begin(DTB_CONTROL_CALL* call, uint32_t right, uint32_t startAt, uint32_t message)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if ((call->rights & right) == 0) return DTB_STATUS_NO_RIGHTS;
  Statistics statistics{};
  uint32_t status = ReadStatistics(call->objectId, &statistics);
  if (status != SVC_OK) return status;
  bytes::PutU32(statistics.data() + startAt, SvcGetTimeEx());
  status = WriteStatistics(call->objectId, statistics);
  return status != SVC_OK ? status : Audit(call->request, call->objectId, message);
}

// An end without a stored begin adds nothing; every end clears the start, so a later end
// without a begin cannot count the time since an old one.
uint32_t End(DTB_CONTROL_CALL* call, uint32_t startAt, uint32_t timeAt, uint32_t bytesAt,
             uint32_t message) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = CheckDevice(*call, true);
  if (status != SVC_OK) return status;
  Statistics statistics{};
  status = ReadStatistics(call->objectId, &statistics);
  if (status != SVC_OK) return status;
  uint8_t* at = statistics.data();
  // Zero means that no begin is stored. That is why the start is set back to zero below instead of
  // being left at its old time.
  const uint32_t started = bytes::GetU32(at + startAt);
  const uint32_t now = SvcGetTimeEx();
  if (started != 0) {
    // If the clock was set back, the time counts as zero. A start of 1000 and an end at 990 would
    // otherwise wrap round to 4294967286 and spoil the totals for good.
    const uint32_t elapsed = now >= started ? now - started : 0;
    const uint64_t amount = Number(call->variants[0]);
    // Each end feeds two counters: the drive's total for this direction and the one since its last
    // cleaning, which reads and writes share. A write of 4096 bytes from 1000 to 1060 adds 4096
    // and 60 to both.
    bytes::PutU64(at + bytesAt, bytes::GetU64(at + bytesAt) + amount);
    bytes::PutU64(at + STAT_BYTES_SINCE_CLEANING,
                  bytes::GetU64(at + STAT_BYTES_SINCE_CLEANING) + amount);
    bytes::PutU32(at + timeAt, bytes::GetU32(at + timeAt) + elapsed);
    bytes::PutU32(at + STAT_TIME_SINCE_CLEANING,
                  bytes::GetU32(at + STAT_TIME_SINCE_CLEANING) + elapsed);
  }
  bytes::PutU32(at + startAt, 0);
  status = WriteStatistics(call->objectId, statistics);
  if (status != SVC_OK) return status;
  status = Audit(call->request, call->objectId, message);
  // A drive that has finished has no throughput. The word is cleared even if the audit failed, and
  // the caller still gets the audit's status.
  SUP_IGNORE_STATUS(DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_THROUGHPUT_WORD, 0));
  return status;
}

// Resets only the two counters that run since the last cleaning and notes the time; the totals
// read and written over the drive's life stay.
uint32_t Cleaned(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  Statistics statistics{};
  uint32_t status = ReadStatistics(call->objectId, &statistics);
  if (status != SVC_OK) return status;
  uint8_t* at = statistics.data();
  bytes::PutU32(at + STAT_CLEANED, SvcGetTimeEx());
  bytes::PutU32(at + STAT_TIME_SINCE_CLEANING, 0);
  bytes::PutU64(at + STAT_BYTES_SINCE_CLEANING, 0);
  status = WriteStatistics(call->objectId, statistics);
  return status != SVC_OK ? status : Audit(call->request, call->objectId, MSG_CLEANED);
}

// Changes one word of the object record and leaves the statistics alone. End sets the word back to
// zero.
uint32_t Throughput(DTB_CONTROL_CALL* call) {
  const uint32_t status = CheckDevice(*call, true);
  if (status != SVC_OK) return status;
  return DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_THROUGHPUT_WORD,
                                LowWord(call->variants[0]));
}

// Serves both allocation and release. Each first clears the registry's use of the device; an
// allocation then stores the reported word and returns, and what follows is the release.
uint32_t Allocation(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = CheckDevice(*call, true);
  if (status != SVC_OK) return status;
  if (const DTB_DEVICE_REGISTRY* registry = g_registry.load())
    SUP_IGNORE_STATUS(registry->clearDeviceUse(call->objectId));
  if (call->code == DCS_DRIVE_ALLOCATED)
    return DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_ALLOCATION_WORD,
                                  LowWord(call->variants[0]));
  SUP_IGNORE_STATUS(DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_ALLOCATION_WORD, 0));
  // The stored action is what PrvGetObject_OBJ_PUR_ELEMENT_DEV shows for a stand-alone drive, so a
  // released drive must not keep its last one.
  const uint8_t action[DTB_DRIVE_ACTION_BYTES] = {};
  SUP_IGNORE_STATUS(DtbClsPutProperty(Engine(), call->objectId, DTB_DRIVE_ACTION,
                                      DTB_DRIVE_ACTION_BYTES, 0, action));
  return SVC_OK;
}

// Holds a drive's device info for the scope.
struct DeviceInfo {
  // Must start out empty, because the constructor passes it to PrvGetDeviceInfo to be filled.
  DTB_ELEMENT_INFO info{};
  uint32_t status;
  DeviceInfo(const SVC_GUID* driveId, bool ready)
      : status(PrvGetDeviceInfo(driveId, ready, &info)) {}
  ~DeviceInfo() {
    // Put back only after a successful get: on every failure PrvGetDeviceInfo has already let go
    // of what it pinned.
    if (status == SVC_OK) SUP_IGNORE_STATUS(PrvPutDeviceInfo(&info));
  }
  // A copy would put the same pins back twice, so copying is ruled out.
  DeviceInfo(const DeviceInfo&) = delete;
  DeviceInfo& operator=(const DeviceInfo&) = delete;
};

// A command that cannot be added is left out and the rest of the menu is still built.
void AddCommands(DTB_CONTEXT_CALL* call, std::initializer_list<uint32_t> commands) {
  for (uint32_t command : commands) SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
}

// The name a drive's link in the devices container carries: its host's name, a dot and the
// drive's name, cut to a whole character within 256 bytes.
uint32_t LinkName(const SVC_GUID& hostId, const char* name,
                  char (&linkName)[DTB_DRIVE_NAME_BYTES]) {
  // A host "srv1" and a drive "Tape0" give "srv1.Tape0". PrvAddObject_OBJ_PUR_ELEMENT_DEV builds
  // the name in the same way when it makes the link; if the two ever differed, or were cut at
  // different lengths, a returning drive would not find its object.
  char host[DTB_OBJECT_NAME_BYTES] = {};
  const uint32_t status = DtbClsGetObjectNameByObjectId(Engine(), &hostId, 0, sizeof host, host);
  if (status != SVC_OK) return status;
  Utf8ncpy(linkName, (std::string(host) + "." + name).c_str(), sizeof linkName);
  return SVC_OK;
}

// The drive's earlier object, through its link in the devices container: the entry takes the
// link's target when it is of the entry's class. A link to anything else is stale and goes.
uint32_t LclFindDeviceInControlFolder(const DTB_REGISTER_CALL& call, SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  char name[DTB_DRIVE_NAME_BYTES];
  uint32_t status = LinkName(call.entry->hostObjectId, call.name, name);
  if (status != SVC_OK) return status;
  SVC_GUID link{};
  // The option asks for the link itself, not for the drive it points to. The same option is needed
  // when the link is read next, since its target is wanted from the record.
  status =
      DtbClsFindObject(Engine(), &DtbWellKnownIds().devices, name, DTB_OPTION_LINK_ITSELF, &link);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT record{};
  DTBOBJ_PRI target{};
  const bool readable =
      DtbClsGetObject(Engine(), &link, DTB_OPTION_LINK_ITSELF, &record) == SVC_OK &&
      DtbClsReadPrimary(Engine(), &record.link, &target) == SVC_OK;
  // The class must match as well as the name, so a drive of another class that takes over the name
  // does not get the old drive's object.
  if (readable && target.classId == call.entry->classId) {
    *objectId = record.link;
    return SVC_OK;
  }
  // Once the stale link is gone the answer is still SVC_NOT_FOUND, so the caller goes on as if
  // there had been no link, and `objectId` stays untouched.
  status = DtbClsDeleteObject(Engine(), &link, DTB_OPTION_UNCHECKED);
  return status != SVC_OK ? status : uint32_t{SVC_NOT_FOUND};
}

// Instance 0 marks a stand-alone drive; LclStandAloneDevicePreRegistrationTasks clears the
// loader's other words to match.
bool InLoader(const DTB_REG_ENTRY& entry) {
  return entry.words[DTB_REG_WORD_LOADER_INSTANCE] != 0;
}

// The object id of the loader whose instance the drive's registration names; 1615 while that
// loader has no entry.
uint32_t LoaderIdOf(const DTB_REG_ENTRY& drive, SVC_GUID* loaderId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE loader = 0;
  DTB_REG_ENTRY* loaderEntry = nullptr;
  // Both failures give the same status, whether the loader is not registered or its entry cannot
  // be held. The entry is held just long enough to copy the id.
  if (PrvRegFindLoaderOfDrive(&drive, &loader) != SVC_OK ||
      PrvRegGetPointerEx(nullptr, 0, loader, &loaderEntry) != SVC_OK)
    return DTB_STATUS_LOADER_NOT_READY;
  *loaderId = loaderEntry->objectId;
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &loaderEntry));
  return SVC_OK;
}

// The device controller names a drive's loader by its instance only: the catalog adds the
// loader's object id to the drive's class data, where the drive's object record shows it to
// those who find the drive's loader from the record (the element jobs).
void SetLoaderId(DTB_REG_ENTRY* entry, const SVC_GUID& loaderId) {
  // The id is kept as four consecutive words of the class data. Passing an empty id clears all
  // four.
  for (uint32_t word = 0; word < 4; ++word)
    entry->words[DTB_REG_WORD_LOADER_ID + word] = loaderId.data[word];
}

// Runs before the base class registers the drive, so a drive whose loader has no entry is turned
// away before its object is touched.
uint32_t LclLoaderDevicePreRegistrationTasks(const DTB_REGISTER_CALL& call)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID loaderId{};
  const uint32_t status = LoaderIdOf(*call.entry, &loaderId);
  if (status == SVC_OK) SetLoaderId(call.entry, loaderId);
  return status;
}

uint32_t LclStandAloneDevicePreRegistrationTasks(const DTB_REGISTER_CALL& call) {
  // The loader's instance, the index and the loader's id are cleared together, so the record of a
  // stand-alone drive points to no loader.
  call.entry->words[DTB_REG_WORD_LOADER_INSTANCE] = 0;
  call.entry->words[DTB_REG_WORD_DRIVE_INDEX] = 0;
  SetLoaderId(call.entry, SVC_GUID{});
  return SVC_OK;
}

// Waits until no handler holds the class info, then lets the entry go.
uint32_t LclReleaseClassInfo(DTB_REG_ENTRY* entry) {
  void* object = nullptr;
  // The caller's state of the database lock is passed on because the function is reached with and
  // without it. If this step fails, the entry keeps its handle and nothing has been released.
  uint32_t status =
      DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_DEVICE_CLASS_INFO, entry->deviceClassInfo,
                                          PrvHoldsDatabaseLock() ? 1 : 0, &object);
  if (status != SVC_OK) return status;
  auto* info = static_cast<DTB_DEVICE_CLASS_INFO*>(object);
  // The pointer to the registry entry lives in the handle's own memory, so it has to be put back
  // before the handle is released.
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &info->entry));
  status = SvcReleaseHandle(HANDLE_TYPE_DEVICE_CLASS_INFO, entry->deviceClassInfo);
  entry->deviceClassInfo = 0;
  return status;
}

// A new registration starts with no allocation and no throughput shown. The class info is seen to
// in either case, since a repeated registration may come without a live one.
uint32_t LclGenericDevicePostRegistrationTasks(const DTB_REGISTER_CALL& call) {
  if (call.isNew != 0) {
    const SVC_GUID& id = call.entry->objectId;
    uint32_t status = DtbClsUpdateObjectInfo(Engine(), &id, DTB_DRIVE_ALLOCATION_WORD, 0);
    if (status == SVC_OK)
      status = DtbClsUpdateObjectInfo(Engine(), &id, DTB_DRIVE_THROUGHPUT_WORD, 0);
    if (status != SVC_OK) return status;
  }
  return PrvAllocateDeviceClassInfo(call.entry);
}

// The drive's own class info for its device info; on a failure the record is cleared.
uint32_t PinClassInfo(SVC_HANDLE handle, DTB_ELEMENT_INFO* info) {
  const uint32_t status = PrvGetDeviceClassInfo(handle, &info->deviceClassInfo);
  if (status == SVC_OK) {
    // The handle is stored only with a valid pointer. In the other branch the pointer is null, so
    // PrvPutDeviceInfo skips the class info and lets go of the loader alone, which may be pinned
    // already.
    info->deviceClassInfoHandle = handle;
  } else {
    info->deviceClassInfo = nullptr;
    SUP_IGNORE_STATUS(PrvPutDeviceInfo(info));
  }
  return status;
}

// A drive that is already in the folder is left where it is, so registering again and again causes
// no move.
uint32_t MoveInto(const SVC_GUID& parent, const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(Engine(), &id, &primary);
  if (status != SVC_OK) return status;
  if (DtbSameObjectId(primary.parentObjectId, parent)) return SVC_OK;
  return DtbClsMoveObject(Engine(), &parent, &id, DTB_OPTION_UNCHECKED);
}

// A medium the drive held when its node went away was seen there last: status 7 becomes 8,
// and no action is pending any more.
uint32_t LclStandAloneDevicePostRegistrationTasks(const DTB_REGISTER_CALL& call)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID& id = call.entry->objectId;
  if (call.isNew != 0) {
    uint8_t page[DTB_INV_PAGE_BYTES];
    uint32_t status = DtbClsGetProperty(Engine(), &id, DTB_ELEMENT_STATE_PROPERTY, sizeof page,
                                        DTB_OPTION_UNCHECKED, page);
    if (status != SVC_OK) return status;
    // The mask tells the put which parts of the page to take. The action is always among them; the
    // status joins only if it was changed, so otherwise the stored status is not written back.
    uint32_t mask = DTB_INV_PART_ACTION;
    // Both must hold: a medium id is present and the status is 7. With an empty medium id a status
    // of 7 is left as it is.
    if (IsValid(DtbGetObjectId(page + DTB_INV_MEDIUM_AT)) &&
        bytes::GetU32(page + DTB_INV_STATUS_AT) == DTB_ELEMENT_STATE_MEDIA) {
      bytes::PutU32(page + DTB_INV_STATUS_AT, DTB_ELEMENT_STATE_MEDIA_SEEN);
      mask |= DTB_INV_PART_STATUS;
    }
    bytes::PutU32(page + DTB_INV_ACTION_AT, 0);
    bytes::PutU32(page + DTB_INV_MASK_AT, mask);
    status = DtbClsPutProperty(Engine(), &id, DTB_ELEMENT_STATE_PROPERTY, sizeof page,
                               DTB_OPTION_UNCHECKED, page);
    if (status != SVC_OK) return status;
  }
  // Runs for new and repeated registrations alike, so a drive that has left its loader's drives
  // folder comes back to its host's devices.
  SVC_GUID devices{};
  const uint32_t status =
      DtbClsGetDeviceContainerOnHost(Engine(), &call.entry->hostObjectId, &devices);
  if (status != SVC_OK) return status;
  return MoveInto(devices, id);
}

uint32_t LclLoaderDevicePostRegistrationTasks(const DTB_REGISTER_CALL& call)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID loaderId{};
  if (LoaderIdOf(*call.entry, &loaderId) != SVC_OK) return DTB_STATUS_LOADER_NOT_READY;
  SVC_GUID folder{};
  {
    // The folder's id is copied out and the pin ends with this block, so the loader's class info
    // is not held during the move.
    const PrvLoaderClassInfoPin info(loaderId);
    if (info.get() == nullptr) return DTB_STATUS_LOADER_NOT_READY;
    folder = info->drivesFolder;
  }
  SVC_GUID earlier{};
  // Searched again after the base class has registered the drive, so that a drive added just now
  // is found by its new link. With no link, or a loader without a folder, the drive stays where it
  // is and the registration still succeeds.
  if (LclFindDeviceInControlFolder(call, &earlier) != SVC_OK || !IsValid(folder)) return SVC_OK;
  return MoveInto(folder, earlier);
}

// The element codes on a drive: a drive in a loader serves them with its loader's inventory
// and its own element index (a library's move is reported on the drive that made it).
uint32_t ElementControl(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  // Asks for a ready device, so an element report for a drive that is not ready, or whose loader
  // is not, ends with that status.
  DeviceInfo device(call->objectId, true);
  if (device.status != SVC_OK) return device.status;
  return PrvControlObject_OBJ_PUR_ELEMENT(&device.info, call);
}

}  // namespace

// Stores the pointer only, so the registry must stay valid while it is set. Passing null makes
// later device lookups answer SVC_NOT_FOUND.
void PrvSetDeviceRegistry(const DTB_DEVICE_REGISTRY* registry) {
  g_registry.store(registry);
}

// Gathers what the element handlers need: the drive's id, its own class info and, for a drive in a
// loader, the loader's class info and the drive's index. On success the caller must give it back
// with PrvPutDeviceInfo; on failure nothing stays pinned.
uint32_t PrvGetDeviceInfo(const SVC_GUID* driveId, bool ready, DTB_ELEMENT_INFO* info) {
  *info = DTB_ELEMENT_INFO{};
  const DTB_DEVICE_REGISTRY* registry = g_registry.load();
  if (registry == nullptr || registry->deviceFacts == nullptr) return SVC_NOT_FOUND;
  DTB_DEVICE_FACTS facts{};
  uint32_t status = registry->deviceFacts(driveId, &facts);
  if (status != SVC_OK) return status;
  if (!IsDriveClass(facts.classId)) return SVC_BAD_ARGUMENT;
  if (ready && facts.ready == 0) return DTB_STATUS_DEVICE_NOT_READY;
  info->elementId = *driveId;
  if (facts.loaderInstance == 0) return PinClassInfo(facts.classInfo, info);
  // The drive names a loader that is not known. The caller gets success with the drive's id alone:
  // no class info is pinned and `inLoader` stays 0.
  if (facts.hasLoader == 0) return SVC_OK;
  if (ready && facts.loaderReady == 0) {
    *info = DTB_ELEMENT_INFO{};
    return DTB_STATUS_DEVICE_NOT_READY;
  }
  status = PrvGetLoaderClassInfo(&facts.loaderId, &info->classInfoHandle, &info->classInfo);
  // Without `ready` the lookup goes on with the loader's id and the drive's index but no class
  // info, so users of `classInfo` must allow for null. With `ready` the same failure ends the
  // call.
  if (status != SVC_OK) {
    info->classInfoHandle = 0;
    info->classInfo = nullptr;
    if (ready) {
      *info = DTB_ELEMENT_INFO{};
      return DTB_STATUS_LOADER_NOT_READY;
    }
  }
  info->inLoader = 1;
  info->loaderId = facts.loaderId;
  info->index = facts.driveIndex;
  return PinClassInfo(facts.classInfo, info);
}

// Also fits a record that holds only part of the pins: a null class info pointer makes the first
// call do nothing.
uint32_t PrvPutDeviceInfo(DTB_ELEMENT_INFO* info) {
  SUP_IGNORE_STATUS(PrvPutDeviceClassInfo(info->deviceClassInfoHandle, &info->deviceClassInfo));
  return PrvPutLoaderInfo(info);
}

uint32_t PrvAllocateDeviceClassInfo(DTB_REG_ENTRY* entry) {
  DTB_DEVICE_CLASS_INFO* info = nullptr;
  // A handle that can still be pinned is kept, so a repeated registration does not get a second
  // class info. The pin was only a test and is put back at once; a zero or dead handle leads to a
  // new one.
  if (entry->deviceClassInfo != 0 && PrvGetDeviceClassInfo(entry->deviceClassInfo, &info) == SVC_OK)
    return PrvPutDeviceClassInfo(entry->deviceClassInfo, &info);
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_DEVICE_CLASS_INFO, sizeof(DTB_DEVICE_CLASS_INFO),
                                      kClassInfoTag, &handle, &object);
  if (status != SVC_OK) return status;
  entry->deviceClassInfo = handle;
  info = static_cast<DTB_DEVICE_CLASS_INFO*>(object);
  // The class info holds its registry entry from here until LclReleaseClassInfo puts it back.
  status = PrvRegGetPointerEx(nullptr, 0, entry->self, &info->entry);
  // Made ready only after the entry pointer is set, so whoever pins the handle as ready finds the
  // entry in it.
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DEVICE_CLASS_INFO, handle);
  if (status == SVC_OK) {
    info->handle = handle;
    return SVC_OK;
  }
  // Undoes the steps in reverse and clears the handle in the entry, so nothing later takes the
  // released handle for a live one.
  if (info->entry != nullptr) SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &info->entry));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DEVICE_CLASS_INFO, handle));
  entry->deviceClassInfo = 0;
  return status;
}

// Pins the class info; `info` is written only on success. The caller's file and line go into the
// trace, where each get can be matched with its put.
uint32_t PrvGetDeviceClassInfoEx(const char* file, uint32_t line, SVC_HANDLE handle,
                                 DTB_DEVICE_CLASS_INFO** info) {
  void* object = nullptr;
  const uint32_t status =
      SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DEVICE_CLASS_INFO, handle, &object);
  if (status != SVC_OK) return status;
  *info = static_cast<DTB_DEVICE_CLASS_INFO*>(object);
  Msg(kTraceClassInfo, "Dtb: Got device class handle %h %s:%lu", handle, file,
      static_cast<unsigned long>(line));
  return SVC_OK;
}

uint32_t PrvPutDeviceClassInfoEx(const char* file, uint32_t line, SVC_HANDLE handle,
                                 DTB_DEVICE_CLASS_INFO** info) {
  // A null pointer means nothing is held. Clean-up code can therefore call this without knowing
  // how far the get came.
  if (*info == nullptr) return SVC_OK;
  void* object = *info;
  const uint32_t status =
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DEVICE_CLASS_INFO, handle, &object);
  if (status != SVC_OK) {
    Msg(kTraceClassInfo, "Dtb: Put device class handle %h %s:%lu %e", handle, file,
        static_cast<unsigned long>(line), status);
  } else {
    Msg(kTraceClassInfo, "Dtb: Put device class handle %h %s:%lu", handle, file,
        static_cast<unsigned long>(line));
  }
  *info = nullptr;
  return status;
}

// A drive in a loader offers cleaning (a tape drive); a stand-alone drive the media jobs,
// without retensioning on an optical drive. A virtual tape drive cannot be stopped, cleaned,
// retensioned or ejected.
uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(block);
  const uint32_t classId = call->primary != nullptr ? call->primary->classId : 0;
  {
    // If the drive is not ready its own commands are left out, but the base class still adds its
    // part. The inner block puts the device info back before the base class is called.
    DeviceInfo device(call->objectId, true);
    if (device.status == SVC_OK) {
      if (device.info.inLoader != 0) {
        if (classId == OBJ_PHY_TAPE) AddCommands(call, {DTB_COMMAND_MEDIA_CLEAN});
      } else {
        AddCommands(call, {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT,
                           DTB_COMMAND_MEDIA_FORMAT, DTB_COMMAND_MEDIA_ERASE});
        if (classId != OBJ_PHY_OPTICAL) AddCommands(call, {DTB_COMMAND_MEDIA_RETENSION});
        AddCommands(call, {DTB_COMMAND_MEDIA_EJECT, DTB_COMMAND_MEDIA_RESTORE_CATALOG});
      }
      const uint32_t index = call->primary != nullptr ? call->primary->otherInfo[kIndexWord] : 0;
      SUP_IGNORE_STATUS(PrvGetContextInfo_OBJ_PUR_ELEMENT(&device.info, index, call));
    }
  }
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  // Removal has to follow the base class, which may have added these commands too. A stand-alone
  // virtual tape drive, for example, gets retensioning and ejecting above and loses both here.
  if (classId == OBJ_VIR_TAPE) {
    for (uint32_t command :
         {kStopCommand, uint32_t{DTB_COMMAND_MEDIA_RETENSION}, uint32_t{DTB_COMMAND_MEDIA_EJECT}})
      SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, command));
  } else if (classId == OBJ_PHY_OPTICAL) {
    SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, DTB_COMMAND_MEDIA_RETENSION));
  }
  return SVC_OK;
}

// The status page is added ahead of the base class's pages, and a failure to add it does not cost
// the drive the others.
uint32_t PrvGetPages_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_PAGE_DEVICE_STATUS));
  return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::GET_PAGES, call);
}

// The link lets a drive that registers again under the same host and name find its object.
uint32_t PrvAddObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  // The base class has to come first: it creates the object, and the host lookup, the link and
  // both properties below need its new id.
  uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT host{};
  status = DtbClsGetHostObject(call->request, call->newId, &host);
  if (status != SVC_OK) return status;
  // The name given in the call wins over the one in the object record. The same choice goes into
  // the link and into the stored drive name.
  const char* name = call->name != nullptr ? call->name : call->object->name;
  const std::string joined = std::string(host.name) + "." + name;
  char linkName[DTB_DRIVE_NAME_BYTES];
  Utf8ncpy(linkName, joined.c_str(), sizeof linkName);
  SVC_GUID link{};
  status = DtbClsAddLink(Engine(), call->newId, &DtbWellKnownIds().devices, DTB_DRIVE_LINK_CLASS,
                         linkName, 0, &link);
  if (status != SVC_OK) return status;
  const Statistics statistics{};
  status = WriteStatistics(call->newId, statistics);
  if (status != SVC_OK) return status;
  // The property is written at its full fixed width, so the buffer is zeroed to keep stray bytes
  // behind the name out of the store.
  char deviceName[DTB_DRIVE_NAME_BYTES] = {};
  Utf8ncpy(deviceName, name, sizeof deviceName);
  return DtbClsPutProperty(Engine(), call->newId, DTB_DRIVE_NAME, DTB_DRIVE_NAME_BYTES, 0,
                           deviceName);
}

uint32_t PrvControlObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  switch (call->code) {
    case DCS_DRIVE_BEGIN_WRITE:
      return Begin(call, RIGHT_WRITE, STAT_WRITE_START, MSG_WRITE_BEGIN);
    case DCS_DRIVE_BEGIN_READ:
      return Begin(call, RIGHT_READ, STAT_READ_START, MSG_READ_BEGIN);
    case DCS_DRIVE_END_WRITE:
      return End(call, STAT_WRITE_START, STAT_WRITE_TIME, STAT_WRITTEN, MSG_WRITE_END);
    case DCS_DRIVE_END_READ:
      return End(call, STAT_READ_START, STAT_READ_TIME, STAT_READ, MSG_READ_END);
    case DCS_DRIVE_CLEANED:
      return Cleaned(call);
    case DCS_DRIVE_THROUGHPUT:
      return Throughput(call);
    case DCS_DRIVE_ALLOCATED:
    case DCS_DRIVE_RELEASED:
      return Allocation(call);
    // Element codes are served with the drive's device info. Whatever is not an element code
    // either goes to the base class.
    default:
      if (PrvIsElementControl(call->code)) return ElementControl(call);
      return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::CONTROL_OBJECT, call);
  }
}

// The action code shows the drive at work; its throughput counts only while it reads or
// writes (action 1 or 2). Without a live registration neither is shown.
uint32_t PrvGetObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT* object = call->output;
  // Reports success on purpose: an object whose drive is not registered must still be readable,
  // just with no action or throughput.
  const auto clear = [object] {
    object->otherInfo[DTB_DRIVE_THROUGHPUT_WORD] = 0;
    object->otherInfo[kActionWord] = 0;
    return uint32_t{SVC_OK};
  };
  DeviceInfo device(call->targetId, true);
  if (device.status != SVC_OK) return clear();
  // A loader drive takes its state from the loader's inventory at the index in its record. A drive
  // without the loader's class info falls back to its own stored action.
  if (device.info.inLoader != 0 && device.info.classInfo != nullptr) {
    if (PrvGetObject_OBJ_PUR_ELEMENT(&device.info, object->otherInfo[kIndexWord], call) != SVC_OK)
      return clear();
  } else {
    uint8_t action[DTB_DRIVE_ACTION_BYTES] = {};
    if (DtbClsGetProperty(Engine(), call->targetId, DTB_DRIVE_ACTION, sizeof action,
                          DTB_OPTION_UNCHECKED, action) != SVC_OK)
      return clear();
    object->otherInfo[kActionWord] = bytes::GetU32(action);
  }
  // Both words come from the stored record, where the allocation and throughput reports put them.
  // Without that record the output keeps what the base class filled in.
  if (call->target != nullptr) {
    object->otherInfo[DTB_DRIVE_ALLOCATION_WORD] =
        call->target->otherInfo[DTB_DRIVE_ALLOCATION_WORD];
    object->otherInfo[DTB_DRIVE_THROUGHPUT_WORD] =
        call->target->otherInfo[DTB_DRIVE_THROUGHPUT_WORD];
  }
  const uint32_t action = object->otherInfo[kActionWord];
  // A stored throughput of 500 is shown as 500 with action 2, but as 0 with action 3 or with none.
  if (action != 1 && action != 2) object->otherInfo[DTB_DRIVE_THROUGHPUT_WORD] = 0;
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  if (!PrvIsElementProperty(call->propertyId))
    return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::GET_PROPERTY, call);
  // Asks for the device without requiring it to be ready, so element properties can be read while
  // the drive or its loader is not. For a stand-alone drive the index is 0.
  DeviceInfo device(call->objectId, false);
  if (device.status != SVC_OK) return device.status;
  return PrvGetProperty_OBJ_PUR_ELEMENT(&device.info, device.info.index, call);
}

uint32_t PrvPutProperty_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (!PrvIsElementProperty(call->propertyId))
    return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::PUT_PROPERTY, call);
  // Not requiring readiness matters for writes too: the element state can be corrected before the
  // drive is ready.
  DeviceInfo device(call->objectId, false);
  if (device.status != SVC_OK) return device.status;
  return PrvPutProperty_OBJ_PUR_ELEMENT(&device.info, device.info.index, call);
}

uint32_t PrvRegisterObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_REGISTER_CALL*>(block);
  DTB_REG_ENTRY* entry = call->entry;
  SVC_GUID earlier{};
  // The earlier id must be in the entry before the base class registers it, so that the drive is
  // joined to its old object. If none is found the entry keeps the id it came with.
  if (LclFindDeviceInControlFolder(*call, &earlier) == SVC_OK) entry->objectId = earlier;
  // Decided once, so the steps before and after the base class take the same branch even though
  // the first of them writes to the words it is read from.
  const bool inLoader = InLoader(*entry);
  uint32_t status = inLoader ? LclLoaderDevicePreRegistrationTasks(*call)
                             : LclStandAloneDevicePreRegistrationTasks(*call);
  if (status != SVC_OK) return status;
  status = PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::REGISTER_OBJECT, call);
  if (status != SVC_OK) return status;
  // Comes before the last step for both kinds of drive, so the class info exists by the time the
  // element state is changed or the drive is moved.
  status = LclGenericDevicePostRegistrationTasks(*call);
  if (status != SVC_OK) return status;
  return inLoader ? LclLoaderDevicePostRegistrationTasks(*call)
                  : LclStandAloneDevicePostRegistrationTasks(*call);
}

uint32_t PrvDeregisterObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  DTB_REG_ENTRY* entry = static_cast<DTB_REG_PASS_CALL*>(block)->entry;
  DTB_DEVICE_CLASS_INFO* info = nullptr;
  if (entry->deviceClassInfo != 0 &&
      PrvGetDeviceClassInfo(entry->deviceClassInfo, &info) == SVC_OK) {
    // The pin only showed that the handle is still live. It must be put back before the release,
    // which waits until nobody holds the class info and would otherwise wait for this very pin.
    SUP_IGNORE_STATUS(PrvPutDeviceClassInfo(entry->deviceClassInfo, &info));
    SUP_IGNORE_STATUS(LclReleaseClassInfo(entry));
  }
  // Runs whether or not the class info could be released, so the base class always gets to finish
  // the deregistration.
  return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::DEREGISTER_OBJECT, block);
}
