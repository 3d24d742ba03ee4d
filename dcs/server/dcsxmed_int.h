// Media of a drive: lock, mount and identification, the element actions, format, erase, load,
// eject and retension, and tape alerts with cleaning, capacity, compression and encryption
// parameters (dcsxmed.cpp, dcsxact.cpp, dcsxfmt.cpp, dcsxalrt.cpp).
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/record.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"

// ---- Media lock, mount and identification (dcsxmed.cpp) ----
[[nodiscard]] uint32_t DcsClsLockMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsUnlockMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsMountMediaEx(_tagDCSDEV* device, uint32_t useCatalog,
                                          SVC_GUID* mediaObject);
[[nodiscard]] uint32_t DcsClsMountMedia(_tagDCSDEV* device, SVC_GUID* mediaObject);
uint32_t DcsClsDismountMedia(_tagDCSDEV* device);
uint32_t DcsClsInvalidateMedia(_tagDCSDEV* device);
SUP_EXPORT uint32_t DcsClsMediaStatusChanged(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsCheckMediaChanged(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsIdentifyMedia(_tagDCSDEV* device, SVC_GUID* mediaObject);
[[nodiscard]] uint32_t DcsClsGetMediaParameters(_tagDCSDEV* device, DCSMED* record);
[[nodiscard]] uint32_t DcsClsCheckWriteProtect(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsTestUnitReady(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsReadyDevice(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvUpdatePhyMediaParam(_tagDCSDEV* device, uint32_t reset);
[[nodiscard]] uint32_t PrvUpdateLogMediaParam(_tagDCSDEV* device, uint32_t useCatalog);
[[nodiscard]] uint32_t DcsClsGetMediaGuid(_tagDCSDEV* device, uint32_t element, SVC_GUID* guid);
[[nodiscard]] uint32_t DcsClsSetMediaGuid(_tagDCSDEV* device, uint32_t element,
                                          const SVC_GUID* guid);
// `length` bytes of room in `text`, at most DCS_MEDIA_SERIAL_BYTES are used; always terminated.
[[nodiscard]] uint32_t DcsClsGetMediaSerialNumber(_tagDCSDEV* device, uint32_t element,
                                                  uint32_t length, char* text);
[[nodiscard]] uint32_t DcsClsBindPhyMediaId(_tagDCSDEV* device, const SVC_GUID* mediaObject);
// Statuses of media handling; the media status of DCSMED holds the last three.
enum : uint32_t {
  DCS_MEDIA_STATUS_CHANGED = 4007,
  DCS_MEDIA_STATUS_LOCKED = 4009,  // eject of a locked medium
  DCS_MEDIA_STATUS_NOT_LOCKED = 4010,
  DCS_MEDIA_STATUS_NO_MEDIA_ID = 4011,
  DCS_MEDIA_STATUS_NOT_RECOGNISED = 4014,
  DCS_MEDIA_STATUS_NOT_READY = 4038,
  DCS_MEDIA_STATUS_WRITE_PROTECTED = 4041,
  DCS_MEDIA_STATUS_UNKNOWN = 4054,       // not in the catalog
  DCS_MEDIA_STATUS_NO_FORMATTER = 4055,  // no formatter recognised it
  DCS_MEDIA_STATUS_UNREADABLE = 4056,    // nothing could be read
  DCS_MEDIA_STATUS_BLANK = 4450,         // a first read that found a blank medium
};
enum : uint32_t {
  DCS_MEDIA_SERIAL_BYTES = 64,
  DCS_CATALOG_DEVICE_ACTION = 0x30000,  // catalog control: element number, action
};
// Element actions: below element 100 the drive's own stack, from 100 shown on the element.
uint32_t DcsClsPushElementAction(_tagDCSDEV* device, uint32_t element, uint32_t action);
uint32_t DcsClsPopElementAction(_tagDCSDEV* device, uint32_t element);

// What mount and format read from the medium and how they open it: the stream's calls by
// default; tests put a medium of their own behind them.
struct DCS_MEDIA_IO_CALLS {
  uint32_t (*phyOpen)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*phyClose)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*getAbsolutePosition)(_tagDCSDEV* device, uint64_t* block);
  uint32_t (*setAbsolutePosition)(_tagDCSDEV* device, uint64_t block);
  uint32_t (*directRead)(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer);
};
const DCS_MEDIA_IO_CALLS& PrvDcsMediaIo();
// Null puts the stream's calls back.
void PrvDcsSetMediaIoCalls(const DCS_MEDIA_IO_CALLS* calls);

// The signals mount, identify, format and erase send: the signal calls by default; tests
// record them and answer for the catalog.
struct DCS_MEDIA_SIGNAL_CALLS {
  uint32_t (*deviceStatusInvalid)(_tagDCSDEV* device, uint32_t status);
  uint32_t (*deviceStatusObjectId)(_tagDCSDEV* device, uint32_t flag, const SVC_GUID* media);
  uint32_t (*checkOverwrite)(_tagDCSDEV* device);
  uint32_t (*format)(_tagDCSDEV* device);
};
const DCS_MEDIA_SIGNAL_CALLS& PrvDcsMediaSignals();
void PrvDcsSetMediaSignalCalls(const DCS_MEDIA_SIGNAL_CALLS* calls);

uint32_t PrvRpl_DCS_GET_MEDIA_PARAM(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
uint32_t PrvRpl_DCS_GET_ELEMENT_STATUS(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet);
uint32_t PrvRpl_DCS_IDENTIFY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DCS_BIND_PHY_MEDIA_ID(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet);

// ---- Format, erase, load, eject, retension (dcsxfmt.cpp) ----
[[nodiscard]] uint32_t DcsClsFormatMedia(_tagDCSDEV* device, uint32_t flags, const SVC_GUID* folder,
                                         DCSMED* record);
[[nodiscard]] uint32_t PrvReformatMedia(_tagDCSDEV* device, uint32_t flags);
[[nodiscard]] uint32_t DcsClsEraseMedia(_tagDCSDEV* device, uint32_t longErase);
[[nodiscard]] uint32_t DcsClsLoadMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsEjectMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsRetensionMedia(_tagDCSDEV* device);
enum : uint32_t {
  DCS_FORMAT_MOVE_KNOWN = 0x2,  // a known medium's object moves under the folder given
  DCS_FORMAT_DEFAULT = 255,
  DCS_FORMAT_DEFAULT_LOGICAL = 4,
  DCS_FORMAT_DEFAULT_PHYSICAL = 2,
};
uint32_t PrvRpl_DCS_FORMAT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);

// ---- Alerts, cleaning, capacity, compression and encryption parameters (dcsxalrt.cpp) ----
[[nodiscard]] uint32_t DcsClsCheckTapeAlerts(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsDoesDeviceNeedCleaning(_tagDCSDEV* device, uint32_t* flag);
[[nodiscard]] uint32_t DcsClsSetHardwareCompression(_tagDCSDEV* device, uint32_t on);
[[nodiscard]] uint32_t DcsClsSetCapacity(_tagDCSDEV* device, uint64_t capacity);
[[nodiscard]] uint32_t DcsClsCrsEstablishCrsParams(_tagDCSDEV* device, const DCSMED* record);
// The 64 entries of a driver's alert list (device command 0x3000028) into the record's table:
// each nonzero code replaces the entry of its index and is traced; code 0 leaves it.
void DcsClsUpdateAlerts(_tagDCSCOMMON* record, const DCS_TAPE_ALERT* list);
// Device command 0x300002a of the device base class, after a cleaning cycle: the drive's
// alerts read with 0x301000a (its failure returned) into the table; a cartridge used up (4093)
// answers 4307, a drive cleaned (4082) 4037, each alert cleared; else 0.
[[nodiscard]] uint32_t DcsClsDetectCleaning(_tagDCSDEV* device);
// Clears every entry with the code; 64 when none has it.
[[nodiscard]] uint32_t DcsClsClearTapeAlert(_tagDCSCOMMON* record, uint32_t code);
// 1 when an entry has the code, else 0.
uint32_t DcsClsDoesTapeAlertExist(_tagDCSCOMMON* record, uint32_t code);
// Modes 2 and 255 of the drive's media record asked of the drive (device command 0x3000033):
// its algorithm id and mode 2, or for 255 on a drive without, software (mode 1).
[[nodiscard]] uint32_t DcsClsCrsEstablishDataModeHwAlgId(_tagDCSDEV* device);
// The drive's hardware algorithm id into the record; 6002 when the drive has none.
[[nodiscard]] uint32_t DcsClsCrsGetHwCrsParams(_tagDCSDEV* device, DCSMED* record);
uint32_t PrvRpl_DCS_GET_TAPE_ALERTS(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
