// Device and loader records: their set-up in a drive's or loader's instance data, the typed
// handle-to-record getters with pinning, the device lock and the searches for devices and
// tape-format formatters.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxrec_int.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sup/variant.h"

namespace {

constexpr char kDeviceLockName[] = "Dcs: Dev Lock";
constexpr char kReferenceEventName[] = "Dcs: Reference Sig";
constexpr char kAllocationTag[] = "Dcs: Allocation handle";
constexpr uint32_t kFormatterDescribe = 0x5000002;
constexpr uint32_t kReportEveryMs = 180000;

// Tells the shared getter code which classes to accept. kEither serves callers that need only the
// common part of a record, whichever of the two kinds it belongs to.
enum class Kind { kDrive, kLoader, kEither };

bool ClassFits(Kind kind, uint32_t classId) {
  switch (kind) {
    case Kind::kDrive:
      return PrvDcsIsDriveClass(classId);
    case Kind::kLoader:
      return PrvDcsIsLoaderClass(classId);
    case Kind::kEither:
      return PrvDcsIsDriveClass(classId) || PrvDcsIsLoaderClass(classId);
  }
  return false;
}

// Counts every class that is not a loader as a drive, so the callers test the class first and ask
// for the size afterwards.
uint32_t RecordBytes(uint32_t classId) {
  return PrvDcsIsLoaderClass(classId) ? sizeof(_tagDCSLDR) : sizeof(_tagDCSDEV);
}

uint32_t MagicOf(uint32_t classId) {
  return PrvDcsIsLoaderClass(classId) ? DCS_RECORD_MAGIC_LOADER : DCS_RECORD_MAGIC_DEVICE;
}

// Whether the instance is a loader or a pass-through controller the device controller
// created: a virtual library starts its drives itself, as their owner, and a controller the
// devices it finds.
bool IsOwnDeviceMaker(SVC_HANDLE handle, SVC_HANDLE controller) {
  DcsPinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return false;
  // Looks one level up and no further: with the controller at handle 7, a library at handle 12
  // whose owner is 7 passes, while a library owned by 9 fails even if 9 itself belongs to 7.
  SVC_INSTANCE_FACTS facts{};
  return SvcGetInstanceFacts(instance.get(), &facts) == SVC_OK && facts.owner == controller &&
         (PrvDcsIsLoaderClass(facts.type) || facts.type == DCS_CLASS_CONTROLLER);
}

// The record in a pinned instance's data, when the device controller (or one of its loaders or
// controllers) created the instance, its class fits and its data holds a whole record that the
// start set up; else null.
_tagDCSCOMMON* RecordOf(_tagSYSINS* instance, Kind kind) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  // Read once so that every test below compares with the same controller handle; while it is zero
  // no record is handed out.
  SVC_HANDLE owner = DcsGlobals().instanceHandle.load();
  if (owner == 0 || !ClassFits(kind, facts.type)) return nullptr;
  // A directly owned device passes without a second pin. Owner 0 is ruled out before
  // IsOwnDeviceMaker would try to pin it.
  if (facts.owner != owner && (facts.owner == 0 || !IsOwnDeviceMaker(facts.owner, owner))) {
    return nullptr;
  }
  // The size has to be proven before the magic is read, since the magic lies inside the data being
  // measured.
  if (facts.data == nullptr || facts.dataBytes < RecordBytes(facts.type)) return nullptr;
  auto* record = static_cast<_tagDCSCOMMON*>(facts.data);
  if (record->magic != MagicOf(facts.type)) return nullptr;
  return record;
}

// On success the instance stays pinned and the caller owes one Put. On failure no pin is left
// behind and *record is null, provided record itself was given.
uint32_t Get(SVC_HANDLE handle, Kind kind, _tagDCSCOMMON** record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  *record = nullptr;
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object);
  if (status != SVC_OK) return status;
  _tagDCSCOMMON* found = RecordOf(static_cast<_tagSYSINS*>(object), kind);
  if (found == nullptr) {
    // The caller gets no record and so has nothing to put back; the pin just taken must be
    // returned here or it would stay for good.
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object));
    return SVC_BAD_ARGUMENT;
  }
  *record = found;
  return SVC_OK;
}

// Takes the handle and instance from the record itself, which lives in the instance's data. The
// caller must not touch the record afterwards, as its pin no longer protects it.
uint32_t Put(_tagDCSCOMMON* record) {
  if (record == nullptr) return SVC_OK;
  void* object = record->instance;
  return SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, record->instanceHandle, &object);
}

void TraceDebug(const char* what, const char* name, SVC_HANDLE handle, const char* file,
                uint32_t line, bool afterPut) {
  // A null file marks the Rel_ variants, which thereby skip the reference count query as well as
  // the message.
  if (file == nullptr) return;
  uint32_t count = 0;
  SUP_IGNORE_STATUS(SvcGetHandleReferenceCount(HANDLE_TYPE_INSTANCE, handle, &count));
  // A put is traced while its pin still counts, so the pin is taken off by hand: 3 references read
  // here are reported as 2. A count of 0 stays 0 instead of wrapping round.
  if (afterPut && count > 0) --count;
  Msg(DCS_TRACE_DEBUG, "Dcs: %s %s at %s:%u, references %u", what, name != nullptr ? name : "",
      file, line, count);
}

// The cast from the common part to the full record holds only while `common` sits at the very
// start of _tagDCSDEV and _tagDCSLDR. Get leaves `common` null on failure, so the caller's pointer
// becomes null too.
template <typename Record>
uint32_t DebugGet(SVC_HANDLE handle, Kind kind, Record** record, const char* file, uint32_t line) {
  _tagDCSCOMMON* common = nullptr;
  uint32_t status = Get(handle, kind, &common);
  if (record != nullptr) *record = reinterpret_cast<Record*>(common);
  if (status == SVC_OK) TraceDebug("Get", common->name, handle, file, line, false);
  return status;
}

template <typename Record>
uint32_t DebugPut(Record** record, const char* file, uint32_t line) {
  if (record == nullptr || *record == nullptr) return SVC_OK;
  auto* common = reinterpret_cast<_tagDCSCOMMON*>(*record);
  // Traced before the put, because the name and handle are read from the record and the pin must
  // still hold it. The caller's pointer is then cleared even if the put fails, so a repeated call
  // does nothing and returns SVC_OK.
  TraceDebug("Put", common->name, common->instanceHandle, file, line, true);
  uint32_t status = Put(common);
  *record = nullptr;
  return status;
}

// Withdraws the allocation handle once no allocation reference pins it, reporting every
// 180 s while one does.
void ReleaseAllocationHandle(_tagDCSCOMMON* record) {
  if (record->allocationHandle == 0) return;
  void* object = nullptr;
  // Only a timeout repeats the wait; any other status, success or error, ends it. There is no
  // upper limit, so a reference that is not given back blocks the tear-down here.
  while (SvcSetHandleNotReadyTimeout(HANDLE_TYPE_DCS_ALLOC, record->allocationHandle,
                                     kReportEveryMs, &object) == SVC_TIMEOUT) {
    Msg(DCS_TRACE, "Dcs: %s waits for its allocation references", record->name);
  }
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DCS_ALLOC, record->allocationHandle));
  record->allocationHandle = 0;
}

// Gives back in the reverse order of AllocateRecordResources, so the lock and the event still
// exist during the wait for allocation references. The zero tests let it run on a half-built
// record, and a second run finds nothing to do.
void ReleaseRecordResources(_tagDCSCOMMON* record) {
  ReleaseAllocationHandle(record);
  if (record->referenceEvent != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(record->referenceEvent));
  record->referenceEvent = 0;
  if (record->deviceLock != 0) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(record->deviceLock, &record->deviceLockPin));
  }
  record->deviceLock = 0;
  record->deviceLockPin = nullptr;
}

// Each step runs only if the one before succeeded, and a failure at any point gives back what was
// already obtained. The caller therefore has nothing to clean up.
uint32_t AllocateRecordResources(_tagDCSCOMMON* record) {
  uint32_t status =
      SvcAllocateResourceLockEx(kDeviceLockName, &record->deviceLock, &record->deviceLockPin);
  if (status == SVC_OK)
    status = SvcAllocateSignalEvent(kReferenceEventName, &record->referenceEvent);
  if (status == SVC_OK) {
    // The allocation handle leads to the record itself, not to the instance, which is why the
    // record must outlive every reference taken through that handle.
    void* object = record;
    status = SvcAllocateHandle(HANDLE_TYPE_DCS_ALLOC, 0, kAllocationTag, &record->allocationHandle,
                               &object);
  }
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DCS_ALLOC, record->allocationHandle);
  if (status != SVC_OK) ReleaseRecordResources(record);
  return status;
}

// Put and the traces later use these copies without asking the kernel again, so they must be in
// place before the record can be handed out.
void FillIdentity(const SVC_INSTANCE_FACTS& facts, _tagSYSINS* instance, _tagDCSCOMMON* record) {
  record->instance = instance;
  record->instanceHandle = facts.handle;
  record->classId = facts.type;
  record->instanceId = facts.guid;
  Utf8ncpy(record->name, facts.name, sizeof record->name);
}

}  // namespace

bool PrvDcsIsDriveClass(uint32_t classId) {
  switch (classId) {
    case DCS_CLASS_PHY_TAPE:
    case DCS_CLASS_VIR_TAPE:
    case DCS_CLASS_PHY_OPTICAL:
    case DCS_CLASS_DISK:
    case DCS_CLASS_PHY_REMOVABLE:
      return true;
    default:
      return false;
  }
}

// The lookup's failure is not reported, so the facts start zeroed. This id is separate from the
// record's instanceId, which FillIdentity copies from the guid field.
SVC_GUID PrvDcsObjectId(const _tagDCSCOMMON* record) {
  SVC_INSTANCE_FACTS facts{};
  SUP_IGNORE_STATUS(SvcGetInstanceFacts(record->instance, &facts));
  return facts.objectId;
}

bool PrvDcsIsLoaderClass(uint32_t classId) {
  return classId == DCS_CLASS_PHY_LOADER || classId == DCS_CLASS_VIR_LOADER;
}

// Builds the record in place over the instance's data, wiping what was there; run on a live
// record, it would lose that record's lock, event and allocation handle. The magic must agree with
// the class, or the data is left untouched.
uint32_t PrvDcsInitRecord(_tagSYSINS* instance, uint32_t magic) {
  SVC_INSTANCE_FACTS facts{};
  uint32_t status = SvcGetInstanceFacts(instance, &facts);
  if (status != SVC_OK) return status;
  // Any magic other than the loader's takes the drive path and must then meet a drive class.
  bool loader = magic == DCS_RECORD_MAGIC_LOADER;
  if ((loader && !PrvDcsIsLoaderClass(facts.type)) ||
      (!loader && !PrvDcsIsDriveClass(facts.type)) || facts.data == nullptr ||
      facts.dataBytes < RecordBytes(facts.type)) {
    return SVC_BAD_ARGUMENT;
  }
  _tagDCSCOMMON* record =
      loader ? &(new (facts.data) _tagDCSLDR{})->common : &(new (facts.data) _tagDCSDEV{})->common;
  FillIdentity(facts, instance, record);
  status = AllocateRecordResources(record);
  if (status != SVC_OK) return status;
  if (!loader) {
    auto* device = reinterpret_cast<_tagDCSDEV*>(record);
    device->movedByConnection = DCS_NO_CONNECTION;
    device->allocationRights = DCS_RIGHTS_WITHOUT_TICKET;
  }
  // Stored last because RecordOf accepts a record by its magic: a getter that sees it finds the
  // identity, the resources and the drive's starting values already filled in.
  record->magic = magic;
  return SVC_OK;
}

// Does nothing for an instance whose record was not set up or is already torn down. Until the
// magic has told the kind, only the common part is relied on, hence the smaller size test.
void PrvDcsDeinitRecord(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK || facts.data == nullptr ||
      facts.dataBytes < sizeof(_tagDCSCOMMON)) {
    return;
  }
  auto* record = static_cast<_tagDCSCOMMON*>(facts.data);
  if (record->magic != DCS_RECORD_MAGIC_DEVICE && record->magic != DCS_RECORD_MAGIC_LOADER) return;
  // An allocation still held ends with the device: its holders' connections are closed and
  // the tasks' own references waited for, so no allocation reference outlives the record.
  if (record->magic == DCS_RECORD_MAGIC_DEVICE) {
    auto* device = reinterpret_cast<_tagDCSDEV*>(record);
    // The guard ends with this block, so the device lock is given back before
    // ReleaseRecordResources releases the lock itself.
    DcsDeviceLock hold(&device->common);
    SUP_IGNORE_STATUS(DcsClsReleaseLockedDevice(device, DCS_NO_CONNECTION, 1));
  }
  if (record->magic == DCS_RECORD_MAGIC_LOADER) {
    SUP_IGNORE_STATUS(
        DcsClsReleaseLoader(reinterpret_cast<_tagDCSLDR*>(record), DCS_NO_CONNECTION));
  }
  // Getters refuse the record from here on; pins taken before keep it until they go.
  record->magic = 0;
  ReleaseRecordResources(record);
}

uint32_t DcsClsInitDeviceRecord(_tagSYSINS* instance) {
  return PrvDcsInitRecord(instance, DCS_RECORD_MAGIC_DEVICE);
}

uint32_t DcsClsInitLoaderRecord(_tagSYSINS* instance) {
  return PrvDcsInitRecord(instance, DCS_RECORD_MAGIC_LOADER);
}

// Reports success in every case, since the tear-down has no result to pass on.
uint32_t DcsClsDeinitRecord(_tagSYSINS* instance) {
  PrvDcsDeinitRecord(instance);
  return SVC_OK;
}

void PrvDcsPublishPhysicalFormat(_tagDCSDEV* device) {
  // Kept in a local so the value sent and the value remembered are the same. It is remembered only
  // after a successful update: if a change from 3 to 5 fails to publish, 3 stays on record and the
  // next call tries again.
  const uint32_t format = device->media.physicalFormat;
  if (format == device->publishedPhysicalFormat) return;
  if (SvcUpdateRegistrationInfo(device->common.instance, DCS_REGISTRATION_PHYSICAL_FORMAT,
                                format) == SVC_OK) {
    device->publishedPhysicalFormat = format;
  }
}

// Has no result to return, so a failed lock ends the process; going on would let the caller work
// on the record unguarded.
void PrvDcsLockDevice(_tagDCSCOMMON* record) {
  if (SvcLockResourceEx(record->deviceLock, record->deviceLockPin) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dcs: Device lock of %s could not be taken", record->name);
    std::abort();
  }
  // Written only once the lock is held, so a thread finds its own id here only between its own
  // lock and unlock.
  record->deviceLockOwner.store(SvcGetCurrentThreadIdEx());
}

// Answers for the calling thread alone. Other threads may change the word at any moment, but none
// of them stores this thread's id, so the answer cannot be upset from outside.
bool PrvDcsHeldHere(const _tagDCSCOMMON* record) {
  return record->deviceLockOwner.load() == SvcGetCurrentThreadIdEx();
}

void PrvDcsUnlockDevice(_tagDCSCOMMON* record) {
  // Cleared while the lock is still held; done after the unlock, it could erase the id of the next
  // holder. The word keeps no depth, so an inner unlock would clear it for an outer holder as
  // well.
  record->deviceLockOwner.store(0);
  if (SvcUnlockResourceEx(record->deviceLock, record->deviceLockPin) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Dcs: Device lock of %s could not be given back", record->name);
    std::abort();
  }
}

uint32_t Rel_DcsClsGetDEV(SVC_HANDLE handle, _tagDCSDEV** record) {
  return DebugGet(handle, Kind::kDrive, record, nullptr, 0);
}

uint32_t Rel_DcsClsGetLDR(SVC_HANDLE handle, _tagDCSLDR** record) {
  return DebugGet(handle, Kind::kLoader, record, nullptr, 0);
}

// Accepts drives and loaders alike; the getters for one kind refuse the other with
// SVC_BAD_ARGUMENT.
uint32_t Rel_DcsClsGetDCS(SVC_HANDLE handle, _tagDCSCOMMON** record) {
  return DebugGet(handle, Kind::kEither, record, nullptr, 0);
}

uint32_t Rel_DcsClsGetLtf(SVC_HANDLE handle, _tagSYSINS** record) {
  return Dbg_DcsClsGetLtf(handle, record, nullptr, 0);
}

uint32_t Rel_DcsClsPutDEV(_tagDCSDEV** record) {
  return DebugPut(record, nullptr, 0);
}

uint32_t Rel_DcsClsPutLDR(_tagDCSLDR** record) {
  return DebugPut(record, nullptr, 0);
}

uint32_t Rel_DcsClsPutDCS(_tagDCSCOMMON** record) {
  return DebugPut(record, nullptr, 0);
}

uint32_t Rel_DcsClsPutLtf(_tagSYSINS** record) {
  return Dbg_DcsClsPutLtf(record, nullptr, 0);
}

uint32_t Dbg_DcsClsGetDEV(SVC_HANDLE handle, _tagDCSDEV** record, const char* file, uint32_t line) {
  return DebugGet(handle, Kind::kDrive, record, file, line);
}

uint32_t Dbg_DcsClsGetLDR(SVC_HANDLE handle, _tagDCSLDR** record, const char* file, uint32_t line) {
  return DebugGet(handle, Kind::kLoader, record, file, line);
}

uint32_t Dbg_DcsClsGetDCS(SVC_HANDLE handle, _tagDCSCOMMON** record, const char* file,
                          uint32_t line) {
  return DebugGet(handle, Kind::kEither, record, file, line);
}

// A formatter has no record here, so the pinned instance itself is returned. Unlike the record
// getters, it tests neither class nor owner: any instance handle that can be pinned succeeds.
uint32_t Dbg_DcsClsGetLtf(SVC_HANDLE handle, _tagSYSINS** record, const char* file, uint32_t line) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object);
  *record = static_cast<_tagSYSINS*>(object);
  if (status == SVC_OK && file != nullptr) {
    // The name is needed for the trace alone, so the facts are fetched only when a file was given.
    SVC_INSTANCE_FACTS facts{};
    SUP_IGNORE_STATUS(SvcGetInstanceFacts(*record, &facts));
    TraceDebug("Get", facts.name, handle, file, line, false);
  }
  return status;
}

uint32_t Dbg_DcsClsPutDEV(_tagDCSDEV** record, const char* file, uint32_t line) {
  return DebugPut(record, file, line);
}

uint32_t Dbg_DcsClsPutLDR(_tagDCSLDR** record, const char* file, uint32_t line) {
  return DebugPut(record, file, line);
}

uint32_t Dbg_DcsClsPutDCS(_tagDCSCOMMON** record, const char* file, uint32_t line) {
  return DebugPut(record, file, line);
}

// The instance pointer does not carry its handle, so the facts are fetched even without tracing:
// the put needs the handle from them, and they must be read while the pin holds.
uint32_t Dbg_DcsClsPutLtf(_tagSYSINS** record, const char* file, uint32_t line) {
  if (record == nullptr || *record == nullptr) return SVC_OK;
  SVC_INSTANCE_FACTS facts{};
  SUP_IGNORE_STATUS(SvcGetInstanceFacts(*record, &facts));
  TraceDebug("Put", facts.name, facts.handle, file, line, true);
  void* object = *record;
  uint32_t status = SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, facts.handle, &object);
  *record = nullptr;
  return status;
}

// Walks all instances and takes the first whose class and guid both match. The handle comes back
// unpinned, so the instance may be gone by the time the caller pins it. Without a match *handle is
// left as it was; a null handle turns the call into a mere test of existence.
uint32_t DcsClsFindDevice(const SVC_GUID* instanceId, uint32_t classId, SVC_HANDLE* handle) {
  if (instanceId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    DcsPinnedInstance instance(next);
    // An instance that cannot be pinned is passed over and does not end the search.
    if (instance.status() != SVC_OK) continue;
    SVC_INSTANCE_FACTS facts{};
    bool match = SvcGetInstanceFacts(instance.get(), &facts) == SVC_OK && facts.type == classId &&
                 std::memcmp(&facts.guid, instanceId, sizeof facts.guid) == 0;
    SUP_IGNORE_STATUS(instance.reset());
    if (!match) continue;
    if (handle != nullptr) *handle = next;
    return SVC_OK;
  }
  return SVC_NO_MORE;
}

// A formatter answers its description command with the format version in the first variant.
uint32_t DcsClsFindLtf(uint32_t formatVersion, SVC_HANDLE* handle) {
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    DcsPinnedInstance pinned(next);
    if (pinned.status() != SVC_OK) continue;
    _tagSYSINS* instance = pinned.get();
    SVC_INSTANCE_FACTS facts{};
    bool match = false;
    // The class is tested first so that the describe command goes to formatters and to no other
    // driver.
    if (SvcGetInstanceFacts(instance, &facts) == SVC_OK && facts.type == DCS_CLASS_FORMATTER) {
      SVC_VARIANT description[2]{};
      description[0].type = SVC_VT_NUMBER;
      // A formatter that fails the command counts as no match. Looking for version 5 among
      // formatters that answer 4, fail and answer 5, the search returns the third.
      match = SvcCallDriver(instance, kFormatterDescribe, description) == SVC_OK &&
              description[0].value.u32 == formatVersion;
    }
    // The pin covers the driver call and is dropped before the result is handed out, so here too
    // the caller gets an unpinned handle.
    SUP_IGNORE_STATUS(pinned.reset());
    if (!match) continue;
    if (handle != nullptr) *handle = next;
    return SVC_OK;
  }
  return DCS_STATUS_NO_FORMATTER;
}
