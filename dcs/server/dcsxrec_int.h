// Records of drives and loaders: the device's catalog object and instance, the classes, the
// set-up and tear-down of a record, the device lock, the device settings of a drive's start
// and what registration publishes of a drive (dcsxrec.cpp, dcsxset.cpp).
#pragma once

#include <cstdint>

#include "dcs/record.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"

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

// Device lock; the owner word says which thread holds it.
void PrvDcsLockDevice(_tagDCSCOMMON* record);
void PrvDcsUnlockDevice(_tagDCSCOMMON* record);

// Reads the device settings of a drive's start from the profile; `driverTransfer` is the
// driver's own maximum transfer size in bytes.
void PrvDcsReadDeviceSettings(SVC_HANDLE profile, _tagDCSDEV* device, uint32_t driverTransfer);
// "limit1BlockTransfers" default for a kernel release text.
uint32_t PrvDcsLimitOneBlockDefault(const char* release);

// Registration word 10 of a drive is the physical format its driver last reported in the
// media record; published again only when it changed. Device lock held.
void PrvDcsPublishPhysicalFormat(_tagDCSDEV* device);
enum : uint32_t { DCS_REGISTRATION_PHYSICAL_FORMAT = 10 };
