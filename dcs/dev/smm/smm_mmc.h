// The optical driver's MMC command layer: one routine per command the driver sends, the
// parsers of what the drive answers (features, profiles, disc, track and format information,
// write speeds), and the block transfer loops with their retry rules. Everything goes
// through the device controller's SCSI library; the layer keeps no state of its own beyond the
// device record's fields below.
#pragma once

#include <atomic>
#include <cstdint>

#include "dcs/scsi.h"
#include "smm_int.h"

// Media mask bits, built from profiles and features, for the drive and for its medium.
enum : uint32_t {
  SMM_MASK_READ = 0x0001,
  SMM_MASK_RANDOM = 0x0002,
  SMM_MASK_RECORDABLE = 0x0004,
  SMM_MASK_REWRITABLE = 0x0008,
  SMM_MASK_CD = 0x0080,
  SMM_MASK_DUAL_LAYER = 0x0100,
  SMM_MASK_DVD_PLUS = 0x0200,
  SMM_MASK_DVD_MINUS = 0x0400,
  SMM_MASK_SEQUENTIAL = 0x0800,
  SMM_MASK_RESTRICTED_OVERWRITE = 0x1000,
  SMM_MASK_DVD = 0x8000,
  SMM_MASK_UNIDENTIFIED = SMM_MASK_CD | SMM_MASK_READ,  // a CD reader until told otherwise
};

enum : uint32_t {
  SMM_ST_NO_IO_BUFFER = 4001,
  SMM_ST_NO_MEDIUM = 4013,
  SMM_ST_NO_KNOWN_PROFILE = 4023,
  SMM_ST_SHORT_ANSWER = 4024,
  SMM_ST_NO_TRANSFER = 1040,
  SMM_ACTION_CLOSE_TRACK = 21,
  SMM_ACTION_CLOSE_SESSION = 22,
  SMM_MEDIA_TYPES = 9,   // CD kinds 0-2, DVD kinds 3-8
  SMM_MOST_SPEEDS = 60,  // entries of the speed table, descriptors asked of the drive
  SMM_SPEED_FASTEST = 0xFFFFFFFF,
  SMM_CONFIG_BYTES = 8192,
  SMM_DVD_STRUCTURE_BYTES = 2052,
  SMM_MODE_PAGE5_BYTES = 60,
  SMM_DEFAULT_SYNCH_BUFFER = 256,
  SMM_DEFAULT_PACKET_SIZE = 64,
};

// Write modes of page 5.
enum : uint32_t { SMM_WRITE_TAO = 1, SMM_WRITE_SAO = 2, SMM_WRITE_PACKET = 3 };

// What media identification collects of the medium in the drive.
struct _tagMEDIA_FEATURES {
  uint32_t capacity;  // formatted size in blocks, 0xFFFFFFFF while unknown
  uint32_t packetSize;
  uint32_t blockSize;
  uint32_t fillByte;
  uint32_t mask;
  uint32_t sessions;
  uint32_t firstTrack;
  uint32_t lastTrack;  // of the last session
  uint32_t profileChanged;
  uint32_t discIdValid;
  uint32_t discId;
  uint32_t barcodeValid;
  uint8_t barcode[8];
  BlockingFactor readFactor;
  BlockingFactor writeFactor;
  BlockingFactor formatFactor;
  uint32_t layers;
};

struct _tagMEDIA_SPEED {
  uint32_t writeSetting;  // tenths of the 1x rate
  uint32_t writeRate;     // kilobytes per second
  uint32_t readSetting;
  uint32_t readRate;
  uint32_t rdd;
};
using _tagMEDIA_SPEED_PAIR = _tagMEDIA_SPEED;

// The 12-byte FORMAT UNIT parameter list.
struct _tagFORMAT_MM_DESCRIPTOR {
  uint8_t bytes[12];
};
// Length 8, the block count, the type in bits 7-2 of byte 8 and its parameter.
void SmmSetFormatDescriptor(_tagFORMAT_MM_DESCRIPTOR* descriptor, uint32_t blocks, uint32_t type,
                            uint32_t parameter);

class Media;
struct _tagDCSDEV;

// The driver's device record: the SCSI part, the module's own state and the fields the
// command layer reads and writes.
struct _tagSmmDevice {
  SCS_DEVICE scsi;
  _tagDCSDEV* record;  // the device controller's record of the drive
  bool started;        // between device start and stop
  bool loadUnsupported;
  bool lockUnsupported;
  bool locked;
  Media* media;             // the open medium's object; null while none is open
  uint32_t capabilityMask;  // the drive's: every profile it lists
  uint32_t logicalBlockSize;
  BlockingFactor readFactor;
  BlockingFactor writeFactor;
  BlockingFactor formatFactor;
  uint32_t synchBuffer;
  uint32_t packetSizeSetting;  // blocks a CD-R's first track is padded to ("packetSize")
  uint32_t lastProfile;        // the complement of the profile last seen
  uint32_t mediaEventPolling;
  bool noGetConfiguration;  // unsupported marks, never cleared
  bool noGetPerformance;
  bool noSynchronizeCache;
  uint32_t speedCount;
  _tagMEDIA_SPEED speeds[SMM_MOST_SPEEDS];
  uint32_t oneXRate[SMM_MEDIA_TYPES];
  // The driver's I/O buffer, taken by one routine at a time.
  uint8_t* ioBuffer;
  uint32_t ioBufferBytes;
  std::atomic<bool> ioBufferInUse;
  // The open media object's features; null while none is open.
  _tagMEDIA_FEATURES* openMedia;
};

// A device action pushed on the drive's device record for the time of one operation.
class SmmDeviceAction {
 public:
  SmmDeviceAction(_tagSmmDevice* device, uint32_t action);
  ~SmmDeviceAction();
  SmmDeviceAction(const SmmDeviceAction&) = delete;
  SmmDeviceAction& operator=(const SmmDeviceAction&) = delete;

 private:
  _tagDCSDEV* record_;
};

// Defaults of a device record around an initialised SCSI part (no I/O buffer, no medium).
void SmmInitDevice(_tagSmmDevice* device);

// One block transfer.
struct _tagSmmBlockIoControl {
  _tagSmmDevice* device;
  uint32_t maxRetries;
  uint32_t retries;
  uint32_t blockSize;
  uint32_t blocksAsked;
  uint32_t blocksDone;
  uint8_t* bufferStart;
  uint8_t* position;
};

// The feature list of a GET CONFIGURATION answer.
struct SMM_FEATURE_WALK {
  const uint8_t* next;
  uint32_t remaining;
  uint32_t currentProfile;
};
// False when the answer holds no usable list.
bool LclSetUpFeatureList(const uint8_t* answer, uint32_t bytes, SMM_FEATURE_WALK* walk);
// The next descriptor and its length, or null.
const uint8_t* LclGetNextFeatureInList(SMM_FEATURE_WALK* walk, uint32_t* length);
uint32_t LclMmFeatureLength(const uint8_t* descriptor);
// The mask of one MMC profile; 0 for profiles not known.
uint32_t LclSetDeviceProfile(uint32_t profile);
uint32_t LclQualifyLogicalBlockSize(uint32_t current, uint32_t reported);
bool LclIsLogicalBlockSizeValid(uint32_t size);

[[nodiscard]] uint32_t LclGetDeviceFeatures(_tagSmmDevice* device);

// What the drive's media events say of the medium.
enum : uint32_t {
  MEDIA_EVENT_BUSY = 0x02,
  MEDIA_EVENT_NO_MEDIUM = 0x04,
  MEDIA_EVENT_FEATURES_CHANGED = 0x08,
  MEDIA_EVENT_NEW_MEDIUM = 0x10,
};
// GET EVENT STATUS NOTIFICATION for the operational and media classes. A drive without media
// events, or an answer too short to tell, reads as a new medium, which is identified again.
[[nodiscard]] uint32_t LclCheckMediaEvent(_tagSmmDevice* device, uint32_t* events);
void PrvSmm_InitMediaFeatures(const _tagSmmDevice* device, _tagMEDIA_FEATURES* features);
// Reads into `buffer` (8192 bytes) when one is given, else takes the driver's I/O buffer.
[[nodiscard]] uint32_t PrvSmm_GetMediaFeatures(_tagSmmDevice* device, _tagMEDIA_FEATURES* features,
                                               uint8_t* buffer = nullptr);
[[nodiscard]] uint32_t PrvSmm_GetMediaInfo(_tagSmmDevice* device, _tagMEDIA_FEATURES* features);
[[nodiscard]] uint32_t PrvSmm_GetMediaFormat(_tagSmmDevice* device, _tagMEDIA_FEATURES* features);
[[nodiscard]] uint32_t PrvSmm_GetTrackInfo(_tagSmmDevice* device, uint32_t track, uint8_t* buffer,
                                           uint32_t* length);
[[nodiscard]] uint32_t PrvSmm_ReadDvdStructure(_tagSmmDevice* device, uint32_t format,
                                               uint32_t address, uint32_t layer, uint8_t* buffer);
[[nodiscard]] uint32_t PrvSmm_SelectMediaWriteMode(_tagSmmDevice* device, uint32_t choice);
[[nodiscard]] uint32_t PrvSmm_Blank(_tagSmmDevice* device, uint32_t type, uint32_t address);
[[nodiscard]] uint32_t PrvSmm_FormatUnit(_tagSmmDevice* device,
                                         const _tagFORMAT_MM_DESCRIPTOR* descriptor);
[[nodiscard]] uint32_t PrvSmm_CloseTrack(_tagSmmDevice* device, uint32_t track);
[[nodiscard]] uint32_t PrvSmm_CloseSession(_tagSmmDevice* device);
[[nodiscard]] uint32_t PrvSmm_FlushCache(_tagSmmDevice* device);
[[nodiscard]] uint32_t PrvSmm_GetDeviceSpeeds(_tagSmmDevice* device, uint8_t* buffer,
                                              uint32_t oneXRate);
uint32_t PrvSmm_SpeedCalculateSetting(uint32_t rate, uint32_t oneXRate);
void PrvSmm_SpeedPrepareTable(_tagSmmDevice* device);
void PrvSmm_SpeedSelect(const _tagSmmDevice* device, uint32_t wanted, _tagMEDIA_SPEED_PAIR* pair);
[[nodiscard]] uint32_t PrvSmm_SpeedSetInDevice(_tagSmmDevice* device,
                                               const _tagMEDIA_SPEED_PAIR* pair);
void PrvSmm_InitBlockIoControl(_tagSmmBlockIoControl* control, _tagSmmDevice* device,
                               uint32_t maxRetries, uint32_t blockSize);
[[nodiscard]] uint32_t PrvSmm_ReadBlocks(_tagSmmBlockIoControl* control, uint32_t address,
                                         uint32_t count, uint8_t* buffer);
[[nodiscard]] uint32_t PrvSmm_WriteBlocks(_tagSmmBlockIoControl* control, uint32_t address,
                                          uint32_t count, const uint8_t* buffer);
