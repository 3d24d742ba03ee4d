// Device element handlers: a new drive gets a link in the devices container named after its
// host, zeroed statistics and the name it was added with; the device controller's read, write,
// cleaning, throughput and allocation reports keep its statistics and record words current.
// The statistics are the engine's bookkeeping, read and written with its own request, so a
// report needs only the right its code names.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "dbsxaudit_int.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxdrive_int.h"
#include "dbsxlink_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Turns the device controller's control codes into updates of one 48-byte statistics block per
// drive and of two object record words, and passes codes it does not know to the base class. The
// control handler gives Begin and End matching offsets, so one pair of functions serves both reads
// and writes: Begin stores a start time, and End turns it into elapsed seconds and adds the bytes
// moved. Each update reads the whole block, changes it in memory and writes it back without a lock
// of its own, so the caller's database lock is what keeps two reports from losing each other's
// changes.
constexpr uint32_t STAT_WRITE_START = 0;
constexpr uint32_t STAT_WRITE_TIME = 4;
constexpr uint32_t STAT_WRITTEN = 8;
constexpr uint32_t STAT_READ_START = 16;
constexpr uint32_t STAT_READ_TIME = 20;
constexpr uint32_t STAT_READ = 24;
constexpr uint32_t STAT_CLEANED = 32;
constexpr uint32_t STAT_TIME_SINCE_CLEANING = 36;
// Reads and writes both add to the two since-cleaning counters; only a cleaning report sets them
// back to zero.
constexpr uint32_t STAT_BYTES_SINCE_CLEANING = 40;

// Ends, throughput, allocation and release reports are refused for an object whose class is not in
// this list.
constexpr uint32_t kDriveClasses[] = {0x251, 0x252, 0x256, 0x261, 0x503};
constexpr uint32_t DTB_PAGE_STATUS = 0x41010001;

constexpr uint32_t RIGHT_READ = DTB_RIGHT_BACKUP;
constexpr uint32_t RIGHT_WRITE = DTB_RIGHT_RESTORE;

constexpr uint32_t MSG_CLEANED = 0x1E000F;
constexpr uint32_t MSG_WRITE_BEGIN = 0x1E0010;
constexpr uint32_t MSG_WRITE_END = 0x1E0011;
constexpr uint32_t MSG_READ_BEGIN = 0x1E0012;
constexpr uint32_t MSG_READ_END = 0x1E0013;

// Holds a borrowed pointer: the table must stay alive for as long as it is set here. While it is
// null, CheckDevice answers SVC_NOT_FOUND for every drive class.
constinit std::atomic<const DTB_DEVICE_REGISTRY*> g_registry{nullptr};

using Statistics = std::array<uint8_t, DTB_DRIVE_STATISTICS_BYTES>;

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

uint32_t ReadStatistics(const SVC_GUID* id, Statistics* statistics) {
  return DtbClsGetProperty(Engine(), id, DTB_DRIVE_STATISTICS, DTB_DRIVE_STATISTICS_BYTES, 0,
                           statistics->data());
}
uint32_t WriteStatistics(const SVC_GUID* id, const Statistics& statistics) {
  return DtbClsPutProperty(Engine(), id, DTB_DRIVE_STATISTICS, DTB_DRIVE_STATISTICS_BYTES, 0,
                           statistics.data());
}

// The message text goes in as an argument of "%s", so a percent sign in it is not read as a
// format.
uint32_t Audit(const _tagDTBRQU* request, const SVC_GUID* id, uint32_t message) {
  return DtbClsAudit(request, id, 1, "%s", SvcGetMessagePtr(message));
}

// The drive must be of a device class and its registration live (ready when asked).
uint32_t CheckDevice(const DTB_CONTROL_CALL& call, bool ready) {
  // A call without a primary object gets class 0, which is not in the list, and so ends as a bad
  // argument instead of a null dereference.
  const uint32_t classId = call.primary != nullptr ? call.primary->classId : 0;
  if (std::find(std::begin(kDriveClasses), std::end(kDriveClasses), classId) ==
      std::end(kDriveClasses))
    return SVC_BAD_ARGUMENT;
  const DTB_DEVICE_REGISTRY* registry = g_registry.load();
  if (registry == nullptr) return SVC_NOT_FOUND;
  return registry->checkDevice(call.objectId, ready);
}

// Takes the 32-bit member whatever the variant's type, so a larger 64-bit number is cut, not
// rejected.
uint32_t LowWord(const SVC_VARIANT& variant) {
  return variant.value.u32;
}
// Byte counts may come in either width. The type decides which member is read, because the upper
// half of a 32-bit variant need not be zero.
uint64_t Number(const SVC_VARIANT& variant) {
  return variant.type == SVC_VT_UINT64 || variant.type == SVC_VT_HANDLE ? variant.value.u64
                                                                        : variant.value.u32;
}

// The right is tested on the call's own mask before anything is read. A second begin without an
// end overwrites the first start, so the time is then counted from the later one. The start is
// stored before the audit, so a failed audit returns its status with the start already in place.
uint32_t Begin(DTB_CONTROL_CALL* call, uint32_t right, uint32_t startAt, uint32_t message) {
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
             uint32_t message) {
  uint32_t status = CheckDevice(*call, true);
  if (status != SVC_OK) return status;
  Statistics statistics{};
  status = ReadStatistics(call->objectId, &statistics);
  if (status != SVC_OK) return status;
  uint8_t* at = statistics.data();
  const uint32_t started = bytes::GetU32(at + startAt);
  const uint32_t now = SvcGetTimeEx();
  // With a start of 1000, a time now of 1060 and 5000 bytes, the direction's totals and the
  // since-cleaning counters each grow by 60 seconds and 5000 bytes. If the clock has gone back to
  // 990, the elapsed time counts as 0 instead of wrapping to a huge unsigned value, and the bytes
  // are still added.
  if (started != 0) {
    const uint32_t elapsed = now >= started ? now - started : 0;
    const uint64_t amount = Number(call->variants[0]);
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
  // The transfer is over, so the drive's current throughput drops to 0. This runs even when the
  // audit failed, and its own failure is ignored; the caller gets the audit's status.
  SUP_IGNORE_STATUS(DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_THROUGHPUT_WORD, 0));
  return status;
}

// Stores the cleaning time and restarts both since-cleaning counters. The read and write totals,
// and a start that is still open, are kept because the block is read first.
uint32_t Cleaned(DTB_CONTROL_CALL* call) {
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

uint32_t Throughput(DTB_CONTROL_CALL* call) {
  const uint32_t status = CheckDevice(*call, true);
  if (status != SVC_OK) return status;
  return DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_THROUGHPUT_WORD,
                                LowWord(call->variants[0]));
}

// Serves both allocation and release. Either one first clears the registration's device-use word,
// and a failure there does not stop the report.
uint32_t Allocation(DTB_CONTROL_CALL* call) {
  uint32_t status = CheckDevice(*call, true);
  if (status != SVC_OK) return status;
  // The pointer is loaded again, apart from the load in CheckDevice, so it is tested for null
  // again before use.
  if (const DTB_DEVICE_REGISTRY* registry = g_registry.load())
    SUP_IGNORE_STATUS(registry->clearDeviceUse(call->objectId));
  if (call->code == DCS_DRIVE_ALLOCATED)
    return DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_ALLOCATION_WORD,
                                  LowWord(call->variants[0]));
  // A release clears the allocation word and overwrites the whole action property with zeros. Both
  // are best effort: once the device check has passed, a release answers SVC_OK.
  SUP_IGNORE_STATUS(DtbClsUpdateObjectInfo(Engine(), call->objectId, DTB_DRIVE_ALLOCATION_WORD, 0));
  const uint8_t action[DTB_DRIVE_ACTION_BYTES] = {};
  SUP_IGNORE_STATUS(DtbClsPutProperty(Engine(), call->objectId, DTB_DRIVE_ACTION,
                                      DTB_DRIVE_ACTION_BYTES, 0, action));
  return SVC_OK;
}

}  // namespace

void PrvSetDeviceRegistry(const DTB_DEVICE_REGISTRY* registry) {
  g_registry.store(registry);
}

uint32_t PrvGetPages_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  // The status page is added ahead of the base class's pages; if that fails, the base class still
  // adds its own.
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_PAGE_STATUS));
  return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::GET_PAGES, call);
}

// The link lets a drive that registers again under the same host and name find its object.
uint32_t PrvAddObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  // The base class goes first because the host lookup, the link and both properties need the new
  // object's id.
  uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT host{};
  status = DtbClsGetHostObject(call->request, call->newId, &host);
  if (status != SVC_OK) return status;
  // The name given with the call wins; without one, the name in the object record is used.
  const char* name = call->name != nullptr ? call->name : call->object->name;
  // Host "NODE1" and drive "TAPE0" give the link name "NODE1.TAPE0", so drives of the same name on
  // different hosts get different links. The copy below is bounded by the buffer, so a long joined
  // name is cut.
  const std::string joined = std::string(host.name) + "." + name;
  char linkName[DTB_DRIVE_NAME_BYTES];
  Utf8ncpy(linkName, joined.c_str(), sizeof linkName);
  SVC_GUID link{};
  status = DtbClsAddLink(Engine(), call->newId, &DtbWellKnownIds().devices, DTB_DRIVE_LINK_CLASS,
                         linkName, 0, &link);
  if (status != SVC_OK) return status;
  // Begin, End and Cleaned all read this property first and stop if that fails, so the block is
  // stored with the drive.
  const Statistics statistics{};
  status = WriteStatistics(call->newId, statistics);
  if (status != SVC_OK) return status;
  // Zeroed first because all 256 bytes are stored, including those behind the end of the name.
  char deviceName[DTB_DRIVE_NAME_BYTES] = {};
  Utf8ncpy(deviceName, name, sizeof deviceName);
  return DtbClsPutProperty(Engine(), call->newId, DTB_DRIVE_NAME, DTB_DRIVE_NAME_BYTES, 0,
                           deviceName);
}

uint32_t PrvControlObject_OBJ_PUR_ELEMENT_DEV(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  // The start offset passed for a begin code must be the one passed for its end code; otherwise
  // the end finds no start and counts nothing.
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
    default:
      return PrvCallBaseClass(OBJ_PUR_ELEMENT_DEV, dtb_slot::CONTROL_OBJECT, call);
  }
}
