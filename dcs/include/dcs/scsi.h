// The SCSI command library's device-independent pieces: fixed-format sense decoding into the
// device statuses, the SCSI status byte, the CDB length of an operation code, and the
// big-endian field helpers that SCSI drivers build commands and read replies with.
//
// Fixed-format sense (at least 14 bytes): 0 bit 7 valid; 2 bits 0-3 sense key, bit 7
// FILEMARK, bit 6 EOM, bit 5 ILI; 3..6 information (big-endian); 12 ASC; 13 ASCQ.
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  SCS_SENSE_MIN_BYTES = 14,
  SCS_SENSE_BYTES = 64,
  // SCSI status bytes.
  SCS_STATUS_GOOD = 0x00,
  SCS_STATUS_CHECK_CONDITION = 0x02,
  SCS_STATUS_BUSY = 0x08,
  SCS_STATUS_RESERVATION_CONFLICT = 0x18,
  // How the sense of a device is read: by its class.
  SCS_KIND_OTHER = 0,
  SCS_KIND_TAPE = 1,    // tape, optical, removable, virtual tape and disk drivers
  SCS_KIND_LOADER = 2,  // physical and virtual loaders
  // Media flags word of a tape driver.
  SCS_MEDIA_WRITE_ONCE = 0x1,
  // What a decoded sense asks of the owning parts besides its status.
  SCS_EFFECT_CORRECTED = 0x1,                // count a corrected error
  SCS_EFFECT_ERROR = 0x2,                    // count an error
  SCS_EFFECT_MEDIA_INVALID = 0x4,            // the loaded medium is no longer known
  SCS_EFFECT_MEDIA_CHANGED = 0x8,            // the medium status changed
  SCS_EFFECT_OWN_INVENTORY = 0x10,           // a loader's own inventory changed
  SCS_EFFECT_DRIVE_LOADER_INVENTORY = 0x20,  // the inventory of the drive's loader changed
};

// Device statuses the decoding produces.
enum : uint32_t {
  SCS_ST_BUSY = 4000,
  SCS_ST_FILEMARK = 4004,
  SCS_ST_SETMARK = 4005,
  SCS_ST_CARTRIDGE_FAULT = 4012,
  SCS_ST_UNREADABLE = 4014,
  SCS_ST_SOURCE_EMPTY = 4019,
  SCS_ST_DESTINATION_FULL = 4020,
  SCS_ST_TRANSPORT = 4024,
  SCS_ST_TIMEOUT = 4027,
  SCS_ST_BECOMING_READY = 4029,
  SCS_ST_ILLEGAL_REQUEST = 4030,
  SCS_ST_UNIT_ATTENTION = 4031,
  SCS_ST_BEGINNING = 4032,
  SCS_ST_END_OF_MEDIUM = 4033,
  SCS_ST_EARLY_WARNING = 4034,
  SCS_ST_INCORRECT_LENGTH = 4035,
  SCS_ST_INIT_REQUIRED = 4036,
  SCS_ST_CLEANING = 4037,
  SCS_ST_NO_MEDIUM = 4038,
  SCS_ST_MEDIUM_ERROR = 4039,
  SCS_ST_HARDWARE_ERROR = 4040,
  SCS_ST_WRITE_PROTECTED = 4041,
  SCS_ST_BLANK = 4042,
  SCS_ST_ABORTED = 4043,
  SCS_ST_VENDOR = 4044,
  SCS_ST_COPY_ABORTED = 4045,
  SCS_ST_RESERVED_KEY = 4046,
  SCS_ST_UNEXPECTED_STATUS = 4049,
  SCS_ST_LOADER_VENDOR = 4418,
  SCS_ST_WORM_INTEGRITY = 4420,
  SCS_ST_WORM_OVERWRITE = 4421,
};

// The kind of a device class id.
SUP_EXPORT uint32_t ScsDeviceKind(uint32_t classId);
// The status of fixed-format sense for a device of the kind with its media flags; `effects`
// (may be null) gets the SCS_EFFECT_* bits the caller passes on to the owning parts. 36 for
// sense shorter than 14 bytes (nothing decoded, no effects).
SUP_STATUS ScsDecodeSenseData(uint32_t kind, uint32_t mediaFlags, const uint8_t* sense,
                              uint32_t length, uint32_t* effects);
// The status of a command by its SCSI status byte; CHECK CONDITION gives `senseStatus`.
SUP_EXPORT uint32_t ScsStatusOfByte(uint8_t statusByte, uint32_t senseStatus);
// 36 when the valid bit is clear, else the information field.
SUP_STATUS ScsGetSenseInformationCount(const uint8_t* sense, uint32_t* count);
// The CDB length an operation code's group gives: 6, 10 or 12.
SUP_EXPORT uint32_t ScsCdbLength(uint8_t opcode);

// Big-endian fields, most significant byte first; all answer 0.
SUP_STATUS ScsPut2(uint32_t value, uint8_t* destination);
SUP_STATUS ScsPut3(uint32_t value, uint8_t* destination);
SUP_STATUS ScsPut4(uint32_t value, uint8_t* destination);
SUP_STATUS ScsPut16(const uint32_t* words, uint8_t* destination);
SUP_STATUS ScsGet2(const uint8_t* source, uint32_t* value);
SUP_STATUS ScsGet3(const uint8_t* source, uint32_t* value);
SUP_STATUS ScsGet4(const uint8_t* source, uint32_t* value);
SUP_STATUS ScsGet8(const uint8_t* source, uint32_t* words);
SUP_STATUS ScsGet32(const uint8_t* source, uint32_t* words);
// The smallest of a, b and 255 (65535).
SUP_EXPORT uint32_t ScsByteLengthLimit(uint32_t a, uint32_t b);
SUP_EXPORT uint32_t ScsWordLengthLimit(uint32_t a, uint32_t b);
