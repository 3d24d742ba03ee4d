// Records of drives and loaders: the device's catalog object and instance, the classes, the
// set-up and tear-down of a record, the device lock, the device settings of a drive's start
// and what registration publishes of a drive (dcsxrec.cpp, dcsxset.cpp).
#pragma once

#include <cstdint>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/pinned.h"
#include "sup/status.h"
#include "sup/threadsafety.h"

// The device's object in the catalog as registration last set it (all zero before).
SVC_GUID PrvDcsObjectId(const _tagDCSCOMMON* record);
// The instance of the device with that catalog object: one the service made, or one that an
// instance it made made in turn (a virtual library's drives, a controller's devices); 64 when
// there is none, as for the all-zero id.
uint32_t PrvDcsFindDeviceInstance(const SVC_GUID& objectId, SVC_HANDLE* handle);

// Class of an instance class id: drive, loader or neither.
bool PrvDcsIsDriveClass(uint32_t classId);
bool PrvDcsIsLoaderClass(uint32_t classId);
// The settings section of the class ("class.tape" ...; "class.other" for any other class).
const char* PrvDcsClassSection(uint32_t classId);

// Sets up and tears down a record in its instance's data: identity from the kernel's record,
// the device lock, the reference event and the allocation handle. The drive's or loader's
// start calls the set-up before anything else, its stop the tear-down last.
[[nodiscard]] uint32_t PrvDcsInitRecord(_tagSYSINS* instance, uint32_t magic);
void PrvDcsDeinitRecord(_tagSYSINS* instance);

// Device lock; the owner word says which thread holds it. A device lock that cannot be taken
// or given back is a fatal fault. Code holds it through the guards below; the two calls stay
// for the guards and for the few functions whose contract is to take or give it.
void PrvDcsLockDevice(_tagDCSCOMMON* record) SUP_ACQUIRE(record->deviceLockPin);
void PrvDcsUnlockDevice(_tagDCSCOMMON* record) SUP_RELEASE(record->deviceLockPin);

// Holds a record's device lock for its scope.
class SUP_SCOPED_CAPABILITY DcsDeviceLock {
 public:
  explicit DcsDeviceLock(_tagDCSCOMMON* record) SUP_ACQUIRE(record->deviceLockPin)
      : record_(record) {
    PrvDcsLockDevice(record_);
  }
  ~DcsDeviceLock() SUP_RELEASE() { PrvDcsUnlockDevice(record_); }
  DcsDeviceLock(const DcsDeviceLock&) = delete;
  DcsDeviceLock& operator=(const DcsDeviceLock&) = delete;

 private:
  _tagDCSCOMMON* record_;
};

// Gives a held device lock up for its scope and takes it back at the scope's end, around what
// must not run under it (a kernel wait, a catalog call, a driver command): what the lock
// guards may have changed when the scope ends.
class SUP_SCOPED_CAPABILITY DcsDeviceUnlocked {
 public:
  explicit DcsDeviceUnlocked(_tagDCSCOMMON* record) SUP_RELEASE(record->deviceLockPin)
      : record_(record) {
    PrvDcsUnlockDevice(record_);
  }
  ~DcsDeviceUnlocked() SUP_RELEASE() { PrvDcsLockDevice(record_); }
  DcsDeviceUnlocked(const DcsDeviceUnlocked&) = delete;
  DcsDeviceUnlocked& operator=(const DcsDeviceUnlocked&) = delete;

 private:
  _tagDCSCOMMON* record_;
};

// For the calls made both by holders of the device lock and by others (signals, the stream's
// active time): the first takes the lock for its scope unless this thread holds it already,
// the second gives it up for its scope when this thread holds it and takes it back at the end.
// Which it is depends on the owner word at run time, which the lock analysis cannot follow.
bool PrvDcsHeldHere(const _tagDCSCOMMON* record);

class DcsDeviceLockUnlessHeld {
 public:
  explicit DcsDeviceLockUnlessHeld(_tagDCSCOMMON* record) SUP_NO_THREAD_SAFETY_ANALYSIS
      : record_(record),
        take_(!PrvDcsHeldHere(record)) {
    if (take_) PrvDcsLockDevice(record_);
  }
  ~DcsDeviceLockUnlessHeld() SUP_NO_THREAD_SAFETY_ANALYSIS {
    if (take_) PrvDcsUnlockDevice(record_);
  }
  DcsDeviceLockUnlessHeld(const DcsDeviceLockUnlessHeld&) = delete;
  DcsDeviceLockUnlessHeld& operator=(const DcsDeviceLockUnlessHeld&) = delete;

 private:
  _tagDCSCOMMON* record_;
  bool take_;
};

class DcsDeviceUnlockedIfHeld {
 public:
  explicit DcsDeviceUnlockedIfHeld(_tagDCSCOMMON* record) SUP_NO_THREAD_SAFETY_ANALYSIS
      : record_(record),
        held_(PrvDcsHeldHere(record)) {
    if (held_) PrvDcsUnlockDevice(record_);
  }
  ~DcsDeviceUnlockedIfHeld() SUP_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) PrvDcsLockDevice(record_);
  }
  DcsDeviceUnlockedIfHeld(const DcsDeviceUnlockedIfHeld&) = delete;
  DcsDeviceUnlockedIfHeld& operator=(const DcsDeviceUnlockedIfHeld&) = delete;

 private:
  _tagDCSCOMMON* record_;
  bool held_;
};

// A pinned instance of the kernel, for the looks at instances the parts make.
using DcsPinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

// Pins a drive's or loader's record for the life of a scope through the record getters
// (Rel_DcsClsGetDEV and its kin, which refuse a handle whose record is of another kind or not
// set up), as the kernel's PrvPinned pins a handle's object: status() keeps a failure, get() is
// null then; reset() puts the record back at once and gives the put's status; every other path
// out of the scope puts it back exactly once.
template <typename Record>
class DcsPinnedRecord {
 public:
  DcsPinnedRecord() = default;
  explicit DcsPinnedRecord(SVC_HANDLE handle) : status_(Get(handle, &record_)) {
    if (status_ != SVC_OK) record_ = nullptr;
  }
  DcsPinnedRecord(DcsPinnedRecord&& other) noexcept
      : record_(other.record_), status_(other.status_) {
    other.record_ = nullptr;
  }
  DcsPinnedRecord& operator=(DcsPinnedRecord&& other) noexcept {
    if (this != &other) {
      SUP_IGNORE_STATUS(reset());
      record_ = other.record_;
      status_ = other.status_;
      other.record_ = nullptr;
    }
    return *this;
  }
  DcsPinnedRecord(const DcsPinnedRecord&) = delete;
  DcsPinnedRecord& operator=(const DcsPinnedRecord&) = delete;
  ~DcsPinnedRecord() { SUP_IGNORE_STATUS(reset()); }

  [[nodiscard]] uint32_t reset() { return record_ != nullptr ? Put(&record_) : uint32_t{SVC_OK}; }
  uint32_t status() const { return status_; }
  Record* get() const { return record_; }
  Record* operator->() const { return record_; }

 private:
  static uint32_t Get(SVC_HANDLE handle, _tagDCSDEV** record) {
    return Rel_DcsClsGetDEV(handle, record);
  }
  static uint32_t Get(SVC_HANDLE handle, _tagDCSLDR** record) {
    return Rel_DcsClsGetLDR(handle, record);
  }
  static uint32_t Get(SVC_HANDLE handle, _tagDCSCOMMON** record) {
    return Rel_DcsClsGetDCS(handle, record);
  }
  static uint32_t Put(_tagDCSDEV** record) { return Rel_DcsClsPutDEV(record); }
  static uint32_t Put(_tagDCSLDR** record) { return Rel_DcsClsPutLDR(record); }
  static uint32_t Put(_tagDCSCOMMON** record) { return Rel_DcsClsPutDCS(record); }

  Record* record_ = nullptr;
  uint32_t status_ = SVC_OK;
};
using DcsPinnedDevice = DcsPinnedRecord<_tagDCSDEV>;
using DcsPinnedLoader = DcsPinnedRecord<_tagDCSLDR>;
using DcsPinnedCommon = DcsPinnedRecord<_tagDCSCOMMON>;

// Reads the device settings of a drive's start from the profile; `driverTransfer` is the
// driver's own maximum transfer size in bytes.
void PrvDcsReadDeviceSettings(SVC_HANDLE profile, _tagDCSDEV* device, uint32_t driverTransfer);
// "limit1BlockTransfers" default for a kernel release text.
uint32_t PrvDcsLimitOneBlockDefault(const char* release);

// Registration word 10 of a drive is the physical format its driver last reported in the
// media record; published again only when it changed. Device lock held.
void PrvDcsPublishPhysicalFormat(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin);
enum : uint32_t { DCS_REGISTRATION_PHYSICAL_FORMAT = 10 };
