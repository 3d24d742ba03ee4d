// Internals of the SCSI tape driver "std": the drive's state behind the device record, and the
// operations the module's handler runs on it. The operations work on the drive's SCSI part
// and on the device record's block sizes, settings and medium; they are apart from the
// module's handler so that tests run them against a drive with no instance around it.
#pragma once

#include <cstdint>

#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/scsi.h"
#include "drvframe.h"
#include "sup/base.h"

struct _tagDCSDEV;

inline constexpr uint32_t STD_MESSAGE_GROUP = 74;
inline constexpr uint32_t STD_TRACE = 322;
inline constexpr uint32_t STD_NO_ALGORITHM = 0xFFFFFFFF;

enum : uint32_t {
  STD_ST_WORM_MEDIUM = 4053,       // overwrite of a write-once medium
  STD_ST_BUFFER_TOO_SMALL = 4305,  // not one block fits the buffer
  STD_ST_NO_KEY = 4451,            // no algorithm chosen or no encryption context
  STD_ST_NO_BLOCK_SIZE = 4452,     // a read before the drive's block size is set
  STD_ST_NO_DRIVE_ENCRYPTION = 6002,
  STD_ST_MEDIUM_NOT_ENCRYPTABLE = 6005,
  // Error counters of the drive, in the order the diagnostics show them.
  STD_COUNTER_READ = 0,
  STD_COUNTER_WRITE = 1,
  STD_COUNTER_READ_RECOVERED = 2,
  STD_COUNTER_WRITE_RECOVERED = 3,
  STD_ERASE_SHORT = 0,
  STD_ERASE_LONG = 1,
};

struct STD_DRIVE;
// Where the drive's next key comes from: `size` bytes into `key`; 4451 without a context.
typedef uint32_t (*STD_KEY_SOURCE)(STD_DRIVE* drive, uint32_t size, uint8_t* key);
// The cleaning check of the device controller for the drive (3: none).
typedef uint32_t (*STD_CLEANING_CHECK)(STD_DRIVE* drive);
// Shows a device action of the drive to its users (the device controller's action stack).
typedef void (*STD_ACTION_SHOW)(STD_DRIVE* drive, uint32_t action);

// One drive. The device controller serialises a drive's commands, so nothing here is shared
// between threads but the SCSI part's counters and snapshots, which guard themselves.
struct STD_DRIVE {
  SCS_DEVICE scsi;
  _tagDCSDEV* record = nullptr;
  STD_KEY_SOURCE nextKey = nullptr;
  STD_CLEANING_CHECK detectCleaning = nullptr;
  STD_ACTION_SHOW showAction = nullptr;            // null: nothing shown
  void (*delay)(uint32_t milliseconds) = nullptr;  // the ready wait's pauses; null: none
  uint8_t identification[256] = {};                // the device identification page

  uint32_t openMode = 0;  // 0 while closed
  bool blockSizeUnknown = false;
  bool blockLimitsKnown = false;
  uint32_t driveMinimum = 0;
  uint32_t driveMaximum = 0;
  uint32_t bootPosition = 20;
  uint32_t bootKind = 0;
  uint32_t counters[4] = {};
  uint32_t wormValue = 0;
  uint32_t densityCode = 0;  // primary density of the medium, for the capacity multiplier
  bool compressionOn = false;
  bool compressionEverOn = false;

  // Switches of the driver alone, set the first time the drive refuses the command or page.
  bool noShortErase = false;
  bool noDisconnectPage = false;
  bool noBufferedMode = false;
  bool noWriteErrorPage = false;
  bool noReadErrorPage = false;
  bool noLogExceptionsPage = false;

  // Drive encryption.
  uint32_t algorithmIndex = STD_NO_ALGORITHM;
  uint32_t keyBits = 0;
  uint32_t algorithmCode = 0;
  bool encryptionActive = false;
};

// ---- Command set and data transfer (stdtape.cpp) ----
// READ BLOCK LIMITS once until known, and the record's logical limits and block size from them.
uint32_t StdReadBlockLimits(STD_DRIVE& drive);
uint32_t StdSetBlockSize(STD_DRIVE& drive, uint32_t size, bool forced);
uint32_t StdOpen(STD_DRIVE& drive, uint32_t mode);
uint32_t StdClose(STD_DRIVE& drive);
// The transfer's block count becomes the blocks moved; read also sets the block size read.
uint32_t StdWrite(STD_DRIVE& drive, DCS_IOPB_TRANSFER& transfer);
uint32_t StdRead(STD_DRIVE& drive, DCS_IOPB_TRANSFER& transfer);
uint32_t StdWriteMarks(STD_DRIVE& drive, uint32_t kind, uint32_t count);
uint32_t StdSkipToMark(STD_DRIVE& drive, uint32_t kind, uint32_t count);
uint32_t StdGetPosition(STD_DRIVE& drive, uint32_t* position);
uint32_t StdSetPosition(STD_DRIVE& drive, uint32_t position);
uint32_t StdCheckWriteProtect(STD_DRIVE& drive, uint32_t* writeProtected);
uint32_t StdSetCompression(STD_DRIVE& drive, bool on);
uint32_t StdErase(STD_DRIVE& drive, uint32_t kind);
// Waits for the drive to become ready; `moved`: a loader just moved a cartridge in.
uint32_t StdReadyWait(STD_DRIVE& drive, bool moved);
// Blocks done by a command that moved `asked` blocks and failed: the count less the sense's
// information field, kept within 0 and the count; 0 when the field is not valid.
uint32_t StdBlocksDone(const SCS_DEVICE& scsi, uint32_t asked);

// ---- Media information, WORM media and tape alerts (stdmedia.cpp) ----
uint32_t StdMediaParameters(STD_DRIVE& drive, DCSMED* media);
uint32_t StdDetectWorm(STD_DRIVE& drive);
uint32_t StdSetMediaCapacity(STD_DRIVE& drive, uint32_t percentage);
// `entries`: the 64 alert entries of 12 bytes of the alert list.
uint32_t StdTapeAlerts(STD_DRIVE& drive, uint8_t* entries);
uint32_t StdGetMediaLabel(STD_DRIVE& drive, SVC_GUID* guid);
uint32_t StdSetMediaLabel(STD_DRIVE& drive, const SVC_GUID* guid);
// The media-type text of a density name (exact, case-insensitive); the name itself when the
// table has none.
void StdDensityText(const char* name, char* text, uint32_t capacity);
// Bytes per unit of the tape capacity log page for a primary density code.
uint64_t StdCapacityMultiplier(uint32_t densityCode);
// The severity of a tape alert flag (1 to 64); 0 for none.
uint32_t StdAlertSeverity(uint32_t flag);

// ---- Drive encryption (stdcrypt.cpp) ----
uint32_t StdDetectEncryption(STD_DRIVE& drive, bool readyWait);
// Modes 0 and 0 with key length 0; the active flag is cleared when the drive took it.
uint32_t StdDisableEncryption(STD_DRIVE& drive);
uint32_t StdPrepareWrite(STD_DRIVE& drive, uint32_t options);
// `perRead` gets the blocks one READ may fetch (0: no limit).
uint32_t StdPrepareRead(STD_DRIVE& drive, uint32_t* perRead);
// The driver's own sense codes; 3 when the sense is none of them.
uint32_t StdDecodeSense(const uint8_t* sense, uint32_t length);
// The capabilities page's choice: 0 with the descriptor taken, or the selection status.
uint32_t StdChooseAlgorithm(STD_DRIVE& drive, const uint8_t* page, uint32_t length, bool mounted);

// ---- The module (stdxdrv.cpp) ----
DRV_MODULE* PrvStdModule();
uint32_t PrvStdIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
