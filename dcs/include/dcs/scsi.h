// The SCSI command library's device-independent pieces: fixed-format sense decoding into the
// device statuses, the SCSI status byte, the CDB length of an operation code, and the
// big-endian field helpers that SCSI drivers build commands and read replies with.
//
// Fixed-format sense (at least 14 bytes): 0 bit 7 valid; 2 bits 0-3 sense key, bit 7
// FILEMARK, bit 6 EOM, bit 5 ILI; 3..6 information (big-endian); 12 ASC; 13 ASCQ.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "dcs/iopb.h"
#include "sup/base.h"
#include "sup/variant.h"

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

// ---- The command path ----
// A SCSI device's command record is an I/O parameter block of code 0x3000022, reused for every
// command of the device and read by the controller driver:
//
//   0   4 code 0x3000022       4   4 time-out (ms)           8  24 access token (a variant)
//  32   4 CDB length          36  16 CDB                     52   4 direction (0, 1 out, 2 in)
//  56  64 sense data         120   1 SCSI status byte       121   4 retry allowed
// 128   4 data length; after execution the bytes transferred  132   8 data address (in-process)
enum : uint32_t {
  SCS_CMD_CODE = 0,
  SCS_CMD_TIMEOUT = 4,
  SCS_CMD_TOKEN = 8,
  SCS_CMD_CDB_LENGTH = 32,
  SCS_CMD_CDB = 36,
  SCS_CMD_DIRECTION = 52,
  SCS_CMD_SENSE = 56,
  SCS_CMD_STATUS = 120,
  SCS_CMD_RETRY = 121,
  SCS_CMD_LENGTH = 128,
  SCS_CMD_BUFFER = 132,
  SCS_CMD_RECORD_END = 140,
  SCS_CDB_BYTES = 16,
  SCS_DIR_NONE = 0,
  SCS_DIR_OUT = 1,
  SCS_DIR_IN = 2,
  // Time-out selectors of the set-up calls: the device's command, immediate, short move, long
  // move and long erase time-outs. Any other value counts as milliseconds.
  SCS_TIMEOUT_COMMAND = 0xFF000000,
  SCS_TIMEOUT_IMMEDIATE = 0xFF000001,
  SCS_TIMEOUT_SHORT_MOVE = 0xFF000002,
  SCS_TIMEOUT_LONG_MOVE = 0xFF000003,
  SCS_TIMEOUT_LONG_ERASE = 0xFF000004,
  // What the diagnostic snapshots keep: the record from its token on, and the first data.
  SCS_SNAPSHOT_RECORD_BYTES = 148,
  SCS_SNAPSHOT_DATA_BYTES = 32,
  SCS_SCRATCH_BYTES = 128,
  SCS_INQUIRY_BYTES = 128,
  SCS_OPTION_COUNT = 15,
  // Option indexes of the yes/no settings.
  SCS_OPT_DISABLE_RESERVE_RELEASE = 0,
  SCS_OPT_DISABLE_MODE_SENSE_SELECT10 = 1,
  SCS_OPT_DISABLE_READ_WRITE10 = 2,
  SCS_OPT_DISABLE_TAPE_ALERT = 3,
  SCS_OPT_DISABLE_IMMEDIATE_MOTION = 4,
  SCS_OPT_DISABLE_MAM = 6,
  SCS_OPT_DISABLE_MIC = 7,
  SCS_OPT_DISABLE_SEL_COMP = 13,
  SCS_OPT_DISABLE_SECURITY_PROTOCOL = 14,
  SCS_DEFAULT_RETRY_LIMIT = 5,
  SCS_SERIAL_BYTES = 64,
  SCS_BIND_NAME_BYTES = 256,
  // Commands between a SCSI device and its controller port: bind and unbind the address,
  // start and stop access to it.
  SCS_IOCMD_BIND_PORT = 0x3000007,
  SCS_IOCMD_UNBIND_PORT = 0x3000008,
  SCS_IOCMD_START_ACCESS = 0x4000000,
  SCS_IOCMD_STOP_ACCESS = 0x4000001,
  SCS_IOCMD_OBDR = 0x3000030,  // the IOPB's argument switches the recovery mode on or off
  SCS_ACCESS_SHARED = 0,       // held during the driver's start
  SCS_ACCESS_EXCLUSIVE = 1,    // a client asked for the device
  SCS_RETRY_WAIT_MS = 2000,
  SCS_MOTION_STEP_MS = 1000,
  // Statuses of the command path itself.
  SCS_ST_REENTRANT = 4472,
  // Mode page flags of the mode helpers.
  SCS_MODE_NO_BLOCK_DESCRIPTORS = 0x1,
  SCS_MODE_PAGE_FORMAT = 0x2,
  SCS_MODE_FORCE6 = 0x4,
  SCS_MODE_FORCE10 = 0x8,
};

// The controller side of a device: called with 0x3000022 (execute, one data-pointer variant
// holding the record) and 0x3000023 (decode sense, the same variant). In the product it is the
// device's own driver instance; a null call means that instance by its handle.
typedef uint32_t (*SCS_DRIVER_CALL)(void* context, uint32_t command, SVC_VARIANT* arguments);

// A copy of one command for diagnostics.
struct SCS_SNAPSHOT {
  uint8_t record[SCS_SNAPSHOT_RECORD_BYTES];
  uint8_t data[SCS_SNAPSHOT_DATA_BYTES];
  uint32_t dataCount;
  uint32_t status;  // the failed command's status
};

struct _tagDCSDEV;
struct _tagSYSINS;

// The SCSI part of a device's record: identity, settings, counters, the command record and
// the snapshots. Counters are atomics: sense decoding runs on whichever thread issued the
// command, diagnostics read them from others.
struct SCS_DEVICE {
  char name[64];  // instance name, for the re-entrancy trace
  uint32_t classId;
  SVC_HANDLE instanceHandle;
  _tagSYSINS* instance;    // the driver's instance, for its class base handler
  SVC_HANDLE loader;       // the loader a drive belongs to, 0 for none
  _tagDCSDEV* dcsRecord;   // the drive's device-controller record, null for loaders
  SCS_DRIVER_CALL driver;  // null: the instance behind instanceHandle
  void* driverContext;
  uint32_t address[4];  // adapter, bus, device, lun
  char vendor[16];
  char product[32];
  char revision[8];
  uint32_t scsiLevel;   // inquiry byte 2
  uint32_t mediaFlags;  // SCS_MEDIA_*
  std::atomic<uint32_t> correctedErrors;
  std::atomic<uint32_t> errors;
  uint32_t timeoutCommand;
  uint32_t timeoutImmediate;
  uint32_t timeoutShortMove;
  uint32_t timeoutLongMove;
  uint32_t timeoutLongErase;
  uint32_t maxCommandRetry;
  uint32_t scsiTrace;  // 0 none, 1 failed commands, 2 all with dumps cut to 64 bytes, 3 all
  uint32_t options[SCS_OPTION_COUNT];
  uint32_t filemarksWritten;
  uint32_t setmarksWritten;
  std::atomic<uint32_t> inCommand;  // 1 while a command runs: set by compare-and-set
  SVC_VARIANT accessToken;
  uint32_t maximumTransferSize;  // from the controller when access starts
  char model[64];                // vendor, a blank and product; names a settings section
  char serial[SCS_SERIAL_BYTES];
  char bindName[SCS_BIND_NAME_BYTES];  // instance name of the controller port
  SVC_HANDLE controller;               // the bound controller, 0 when unbound
  _tagSYSINS* controllerPin;           // pinned while bound
  DCS_IOPB command;
  uint8_t scratch[SCS_SCRATCH_BYTES];
  uint8_t inquiry[SCS_INQUIRY_BYTES];
  // Written by the command's thread, rendered by the diagnostics' under this lock.
  std::mutex snapshotLock;
  SCS_SNAPSHOT lastCommand;
  SCS_SNAPSHOT lastFailure;
};

// Registers the device's diagnostic sections: its SCSI level and address, the last command
// and the last failed one (display name, CDB, data; the failure's status, its description,
// SCSI status byte, sense key/ASC/ASCQ and sense bytes).
SUP_STATUS PrvScsSetupDiags(SCS_DEVICE* device, _tagSYSINS* instance);

// Puts the defaults of a device's SCSI part: time-outs 60000, 30000, 600000, 1200000 and
// 14400000 ms, retry limit 5, no trace, the token a number 0.
SUP_EXPORT void ScsInitDevice(SCS_DEVICE* device, uint32_t classId, const char* name);

// Set-up of the device's command record: CDB byte 0, its length by the operation code, the
// time-out through the selectors, the token, direction, length and buffer, the retry flag.
SUP_STATUS ScsSetupNoDataCommand(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode,
                                 uint32_t timeout);
SUP_STATUS ScsSetupDataInCommand(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode,
                                 uint32_t timeout, uint32_t length, void* buffer);
SUP_STATUS ScsSetupDataOutCommand(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode,
                                  uint32_t timeout, uint32_t length, const void* buffer);
// ORs the bits into CDB byte 1 and takes the command time-out, unless immediate motion is
// disabled for the device.
SUP_STATUS ScsSetupImmediateMotion(SCS_DEVICE* device, uint32_t bits);
// The CDB of the device's command record, for the builders' fields.
inline uint8_t* ScsCdb(SCS_DEVICE* device) {
  return device->command.bytes + SCS_CMD_CDB;
}
// Runs the device's record (or another prepared one) with the retry loop: 4024 and 4043 are
// retried when the record allows it, each after a 2000 ms wait, at most the retry limit times.
SUP_STATUS ScsExecuteCommand(SCS_DEVICE* device);
SUP_STATUS ScsExecuteCommandEx(SCS_DEVICE* device, DCS_IOPB* record);
// Decode sense through the device's driver (0x3000023), and the generic decoding behind it:
// counts errors and passes media and inventory changes on.
SUP_STATUS ScsDecodeSense(SCS_DEVICE* device, DCS_IOPB* record);
SUP_STATUS PrvDecodeSense(SCS_DEVICE* device, DCS_IOPB* record);
// The bytes a record's command moved: the controller's count, never above the length asked.
SUP_EXPORT uint32_t ScsTransferred(const DCS_IOPB* record);

// The command trace of the device's level; returns `status`. The lines go through `emit`
// (null: the trace, under its lock, in class CRITICAL). Data sent by SECURITY PROTOCOL OUT is
// shown by its length only.
typedef void (*SCS_TRACE_EMIT)(void* context, const char* line);
SUP_EXPORT uint32_t ScsLogScsiCommand(SCS_DEVICE* device, const DCS_IOPB* record, uint32_t status);
SUP_EXPORT uint32_t ScsFormatCommandTrace(const SCS_DEVICE* device, const DCS_IOPB* record,
                                          uint32_t status, SCS_TRACE_EMIT emit, void* context);
// Display name of an operation code (catalog messages 0x200037 to 0x20006C).
SUP_EXPORT const char* ScsCommandName(uint8_t opcode);

// ---- Command builders ----
SUP_STATUS ScsTestUnitReady(SCS_DEVICE* device);
SUP_STATUS ScsTestUnitReadyEx(SCS_DEVICE* device, uint32_t retry);
SUP_STATUS ScsRewind(SCS_DEVICE* device);
SUP_STATUS ScsRequestSense(SCS_DEVICE* device);
SUP_STATUS ScsReadBlockLimits(SCS_DEVICE* device, uint32_t* minimum, uint32_t* maximum);
SUP_STATUS ScsInitializeElementStatus(SCS_DEVICE* device);
SUP_STATUS ScsReadBlock6(SCS_DEVICE* device, uint32_t position, uint32_t blocks, uint32_t blockSize,
                         void* buffer);
SUP_STATUS ScsWriteBlock6(SCS_DEVICE* device, uint32_t position, uint32_t blocks,
                          uint32_t blockSize, const void* buffer);
SUP_STATUS ScsReadVariable(SCS_DEVICE* device, uint32_t position, uint32_t* length, void* buffer);
SUP_STATUS ScsSetCapacity(SCS_DEVICE* device, uint32_t value);
SUP_STATUS ScsWriteMarks(SCS_DEVICE* device, uint32_t count, uint32_t kind);
SUP_STATUS ScsSkipToMark(SCS_DEVICE* device, int32_t count, uint32_t kind);
SUP_STATUS ScsSkipToBlock(SCS_DEVICE* device, int32_t count);
SUP_STATUS ScsSpaceToEod(SCS_DEVICE* device);
SUP_STATUS ScsInquiry(SCS_DEVICE* device, uint8_t page, uint32_t length, void* buffer);
SUP_STATUS ScsModeSelect6(SCS_DEVICE* device, uint32_t flags, uint32_t timeout, uint32_t length,
                          void* buffer);
SUP_STATUS ScsModeSelect10(SCS_DEVICE* device, uint32_t flags, uint32_t timeout, uint32_t length,
                           void* buffer);
SUP_STATUS ScsReserveUnit(SCS_DEVICE* device);
SUP_STATUS ScsReleaseUnit(SCS_DEVICE* device);
SUP_STATUS ScsErase(SCS_DEVICE* device, uint32_t longErase);
SUP_STATUS ScsModeSense6(SCS_DEVICE* device, uint8_t page, uint32_t length, uint32_t flags,
                         void* buffer);
SUP_STATUS ScsModeSense10(SCS_DEVICE* device, uint8_t page, uint32_t length, uint32_t flags,
                          void* buffer);
SUP_STATUS ScsLoadMedia(SCS_DEVICE* device);
SUP_STATUS ScsEject(SCS_DEVICE* device, uint32_t bits);
SUP_STATUS ScsRetension(SCS_DEVICE* device);
SUP_STATUS ScsLock(SCS_DEVICE* device);
SUP_STATUS ScsUnlock(SCS_DEVICE* device);
SUP_STATUS ScsReadCapacity(SCS_DEVICE* device, uint32_t* lastBlock, uint32_t* blockLength);
SUP_STATUS ScsReadBlock10(SCS_DEVICE* device, uint32_t block, uint32_t blocks, uint32_t blockSize,
                          void* buffer);
SUP_STATUS ScsWriteBlock10(SCS_DEVICE* device, uint32_t block, uint32_t blocks, uint32_t blockSize,
                           const void* buffer);
SUP_STATUS ScsSetPosition(SCS_DEVICE* device, uint32_t block);
SUP_STATUS ScsPositionToElement(SCS_DEVICE* device, uint32_t element);
SUP_STATUS ScsGetPosition(SCS_DEVICE* device, uint32_t* block);
SUP_STATUS ScsReportDensitySupport(SCS_DEVICE* device, uint32_t media, uint32_t length,
                                   void* buffer);
SUP_STATUS ScsLogSelect(SCS_DEVICE* device, uint32_t reset, uint32_t pageControl, uint32_t length,
                        void* buffer);
SUP_STATUS ScsLogSense(SCS_DEVICE* device, uint8_t page, uint32_t parameter, uint32_t pageControl,
                       uint32_t length, void* buffer);
SUP_STATUS ScsReadAttribute(SCS_DEVICE* device, uint8_t action, uint32_t element,
                            uint8_t elementType, uint8_t volume, uint8_t partition, uint32_t first,
                            uint32_t length, void* buffer);
SUP_STATUS ScsWriteAttribute(SCS_DEVICE* device, uint32_t element, uint8_t elementType,
                             uint8_t volume, uint8_t partition, uint32_t length,
                             const void* buffer);
SUP_STATUS ScsSecurityProtocolIn(SCS_DEVICE* device, uint8_t protocol, uint32_t specific,
                                 uint32_t length, void* buffer);
SUP_STATUS ScsSecurityProtocolOut(SCS_DEVICE* device, uint8_t protocol, uint32_t specific,
                                  uint32_t length, const void* buffer);
SUP_STATUS ScsMove(SCS_DEVICE* device, uint32_t transport, uint32_t source, uint32_t destination);
SUP_STATUS ScsExchange(SCS_DEVICE* device, uint32_t source, uint32_t first, uint32_t second);
SUP_STATUS ScsReadElementStatus(SCS_DEVICE* device, uint32_t type, uint32_t volumeTags,
                                uint32_t start, uint32_t count, uint32_t length, void* buffer);
SUP_STATUS ScsReadDeviceIdentifier(SCS_DEVICE* device, uint32_t start, uint32_t count,
                                   uint32_t length, void* buffer);

// ---- Waits and page helpers ----
// Motion: TEST UNIT READY each second while it answers 4000, within the long-move time-out
// (4027 when it runs out). Ready: up to `tries` rounds (100 for the plain form).
SUP_STATUS ScsWaitMotionComplete(SCS_DEVICE* device);
SUP_STATUS ScsReadyDeviceEx(SCS_DEVICE* device, uint32_t tries);
SUP_STATUS ScsReadyDevice(SCS_DEVICE* device);
// A mode page in a buffer the library allocates (the caller gives it back with
// ScsPutModePage); `length` in: the first read's size (0: 256), out: the page data's total.
// 4035 for a reply too short for its header or whose lengths run past the bytes transferred;
// the buffer is released on every failure.
SUP_STATUS ScsGetModePage(SCS_DEVICE* device, uint8_t page, uint32_t flags, uint32_t* length,
                          uint8_t** buffer, uint8_t** pageStart);
SUP_EXPORT uint32_t ScsPutModePage(uint8_t** buffer);
// Mode parameters written with the width the flags and the device choose.
SUP_STATUS ScsModeSelect(SCS_DEVICE* device, uint32_t flags, uint32_t timeout, uint32_t length,
                         uint8_t* buffer);
// The block length of the mode parameter block descriptor.
SUP_STATUS ScsSetBlockSize(SCS_DEVICE* device, uint32_t size);
SUP_STATUS ScsGetBlockSize(SCS_DEVICE* device, uint32_t* size);
// Decides once whether the device takes 10-byte mode commands.
SUP_STATUS ScsAutoDetectModeSenseSelect(SCS_DEVICE* device);
// Switches a drive's one-button disaster recovery mode (vendor page 0x3E, byte 2); 105 when
// the page is refused.
SUP_STATUS ScsObdrKick(SCS_DEVICE* device, uint32_t enable);
SUP_STATUS ScsGetLogPage(SCS_DEVICE* device, uint8_t page, uint32_t parameter, uint32_t pageControl,
                         uint32_t* length, uint8_t** buffer);
SUP_EXPORT uint32_t ScsPutLogPage(uint8_t** buffer);
// The first parameter of the code within the page's bytes: 0 with `parameter` at its header,
// 2 when none or when one runs past the data.
SUP_STATUS ScsGetLogPageParam(const uint8_t* page, uint32_t length, uint32_t code,
                              const uint8_t** parameter);
// The first attribute of the identifier in READ ATTRIBUTE data: 4035 below the 4-byte header,
// 2 when none or when one runs past the data.
SUP_STATUS ScsGetServiceActionAtt(const uint8_t* data, uint32_t length, uint32_t attribute,
                                  const uint8_t** found);

// ---- Device names ----
// Inquiry text is cleaned as it is appended: leading blanks skipped, characters 32 to 127
// kept, a run of blanks kept as one, stopping at a zero byte or the field's end; then the
// whole destination is trimmed. Every destination comes with its capacity and is cut to it.
// The display name: vendor (inquiry 8-15), product (16-31), then "(Serial Number <serial>)"
// or the address as "(a.b.c.d)".
SUP_STATUS ScsBuildDeviceNameEx(char* name, uint32_t capacity, const uint32_t* address,
                                const uint8_t* inquiry, const char* serial);
// The same with the unit serial number page (`pageLength` bytes of it); an invalid page counts
// as no serial.
SUP_STATUS ScsBuildDeviceName(char* name, uint32_t capacity, const uint32_t* address,
                              const uint8_t* inquiry, const uint8_t* serialPage,
                              uint32_t pageLength);
// 1 when the page's length byte lies from 3 to 24, the page holds that many bytes and their
// cleaned text is not empty (the text then goes to `serial`); else 0, `serial` untouched.
SUP_EXPORT uint32_t ScsIsSerialNumberValid(const uint8_t* serialPage, uint32_t pageLength,
                                           char* serial, uint32_t capacity);
// Blanks the "\" and "/" of the vendor and product fields (inquiry 8-31).
SUP_STATUS ScsPrepareInquiryData(uint8_t* inquiry);
// `length` bytes of `source` trimmed of blanks and tabs at both ends, copied (replace nonzero)
// or appended to the destination.
SUP_STATUS ScsGetString(char* destination, uint32_t capacity, const uint8_t* source,
                        uint32_t length, uint32_t replace);
// ---- The device base class ----
// A yes/no option by its index, looked up in the sections "root", "class.scsi", the class
// section, the model section and the instance's; the last holding the key wins, and a key
// found nowhere keeps the option's current value. 36 for an index past the options.
SUP_STATUS ScsGetValue(SVC_HANDLE profile, SCS_DEVICE* device, const char* key, uint32_t index);
// The SCSI settings through the same sections: trace level, the five time-outs, the retry
// limit and the yes/no options. They replace the values in the record.
SUP_STATUS ScsLoadSettings(SVC_HANDLE profile, SCS_DEVICE* device);
// The controller address and port name from the section with the empty name, then the
// instance's: `bind`, `adapter`, `bus`, `device`, `lun` (defaults: the current values).
SUP_STATUS ScsReadBindSettings(SVC_HANDLE profile, SCS_DEVICE* device);
// Finds the controller instance by the bind name, pins it and binds the address there; a
// refusal releases the pin and leaves the device unbound with the controller's status.
SUP_STATUS ScsBindPort(SCS_DEVICE* device);
// Unbinds from a bound controller and releases the pin; 0 also when never bound.
SUP_EXPORT uint32_t ScsUnbindPort(SCS_DEVICE* device);
// Access through the device's driver: start keeps the controller's token and maximum transfer
// size; stop hands the token back and clears it whatever the controller answers.
SUP_STATUS ScsStartDeviceAccess(SCS_DEVICE* device, uint32_t mode);
SUP_STATUS ScsStopDeviceAccess(SCS_DEVICE* device);
// Identity at start: TEST UNIT READY (its status ignored), a 128-byte INQUIRY, then vendor,
// product, revision, model and SCSI level from it and `serial` from the section with the empty
// name.
SUP_STATUS ScsIdentifyDevice(SVC_HANDLE profile, SCS_DEVICE* device);
// The I/O handler of a SCSI driver for the commands it leaves to the base class: start
// (bind, identify, the class base handler's start, diagnostics), stop, settings, device
// access, the commands forwarded to the controller port and a few device commands answered
// with SCSI commands; everything else goes to the class base handler (36 for a class with
// none).
SUP_STATUS ScsGenericClassIoCommand(SCS_DEVICE* device, uint32_t command, SVC_VARIANT* arguments);
