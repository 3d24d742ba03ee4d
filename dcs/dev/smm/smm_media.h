// The optical driver's media objects: the base class of the media kinds, which holds what
// they share and reads, positions and loads the track table, and media identification, which
// classes the medium in the drive as one of the kinds.
#pragma once

#include <cstdint>
#include <functional>

#include "dcs/iopb.h"
#include "smm_mmc.h"

enum SMM_MEDIA_TYPE : uint32_t {
  SMM_MEDIA_CD = 0,
  SMM_MEDIA_CDRW = 1,
  SMM_MEDIA_CDR = 2,
  SMM_MEDIA_DVDP = 3,
  SMM_MEDIA_DVDPRW = 4,
  SMM_MEDIA_DVDPR = 5,
  SMM_MEDIA_DVDM = 6,
  SMM_MEDIA_DVDMR = 7,
  SMM_MEDIA_DVDMRW = 8,
  SMM_MEDIA_NONE = 9,
};

enum _MEDIA_BLOCKING_TYPE : uint32_t {
  MEDIA_BLOCKING_DEFAULT = 0,
  MEDIA_BLOCKING_READ = 1,
  MEDIA_BLOCKING_WRITE = 2,
  MEDIA_BLOCKING_FORMAT = 3,
};

enum : uint32_t {
  SMM_OPEN_READ = 1,
  SMM_ST_NOT_USABLE = 4014,       // neither CD nor DVD
  SMM_ST_READ_ONLY = 4041,        // write or erase on a read-only kind
  SMM_ST_DAMAGED_TRACKS = 4050,   // sessions, but the only tracks are damaged
  SMM_ST_NO_USABLE_TRACK = 4302,  // sessions, but no track
  SMM_NO_FACTOR = 0xFFFFFFFF,
  SMM_READ_RETRIES = 5,
};

// What a media object keeps of the features (their first fourteen fields).
struct _tagMEDIA_INFO {
  uint32_t capacity;
  uint32_t packetSize;
  uint32_t blockSize;
  uint32_t fillByte;
  uint32_t mask;
  uint32_t sessions;
  uint32_t firstTrack;
  uint32_t lastTrack;
  uint32_t profileChanged;
  uint32_t discIdValid;
  uint32_t discId;
  uint32_t barcodeValid;
  uint8_t barcode[8];
};

class Media {
 public:
  explicit Media(uint32_t trackCapacity);
  virtual ~Media() = default;
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // The kinds' operations; the base reads and positions and refuses to write or erase.
  virtual uint32_t Init(_tagSmmDevice* device, const _tagMEDIA_FEATURES* features, uint8_t* buffer);
  virtual uint32_t LoadTrackInfo(uint8_t* buffer);
  virtual uint32_t SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                                 uint32_t bytes);
  virtual uint32_t Open(uint32_t mode, uint8_t* buffer);
  virtual uint32_t GetPosition(DCS_IOPB* iopb);
  virtual uint32_t SetPosition(DCS_IOPB* iopb);
  virtual uint32_t BlocksRemaining();
  virtual bool IsEmpty();
  virtual uint32_t Read(DCS_IOPB* iopb);
  virtual uint32_t Write(DCS_IOPB* iopb);
  virtual uint32_t Erase(DCS_IOPB* iopb);
  virtual uint32_t Close(uint8_t* buffer);
  virtual uint32_t Deinit(uint8_t* buffer);
  virtual const char* GetDescription();
  virtual uint32_t SetBlockingFactor(uint32_t length, uint32_t mode, uint32_t type);

  _tagSmmDevice* GetDriver() const { return device_; }
  TrackTable* GetTrackTable() { return device_ != nullptr ? &tracks_ : nullptr; }
  const _tagMEDIA_INFO* GetInfo() const { return device_ != nullptr ? &info_ : nullptr; }
  uint32_t GetCurrentPBA() const { return currentPba_; }
  uint32_t SetCurrentPBA(uint32_t pba);
  uint32_t SetDefaultBlockingType(uint32_t type);
  uint32_t AdjustForBlocking(uint32_t count, uint32_t* remainder, uint32_t type);
  BlockingFactor* GetSelectedBlockingFactor(uint32_t type);
  uint32_t GetBlockingFactor(uint32_t type);
  uint32_t GetBlockingMode(uint32_t type);
  uint32_t SetNumberOfLayers(uint32_t layers);
  uint32_t GetNumberOfLayers() const { return layers_; }
  uint32_t SetCurrentLayer(uint32_t layer);
  uint32_t GetCurrentLayer() const { return currentLayer_; }
  void SetCommonLayerAddressing(bool common) { commonLayerAddressing_ = common; }
  // Returns whether the track table must be loaded again, and clears the mark.
  bool IsTrackRefreshNeeded();
  void TrackRefreshIsNeeded() { trackRefresh_ = true; }

 protected:
  // The current PBA at the next writable block; its entry becomes the write entry.
  uint32_t PositionForWrite();
  // Writes the record's blocks into the entries with free blocks, in order, within the space
  // left; `cutByFactor` cuts each transfer to whole units of the write factor. `counted` hears
  // of the blocks each transfer did and whether it reached the medium.
  uint32_t WriteIntoEntries(DCS_IOPB* iopb, bool cutByFactor,
                            const std::function<void(uint32_t, bool)>& counted);

  _tagTRACK_INFO* writeEntry_ = nullptr;
  uint32_t currentPba_ = 0xFFFFFFFF;
  uint32_t layers_ = 1;
  uint32_t currentLayer_ = 0;
  bool commonLayerAddressing_ = false;
  uint32_t defaultBlocking_ = MEDIA_BLOCKING_WRITE;
  BlockingFactor readFactor_;
  BlockingFactor writeFactor_;
  BlockingFactor formatFactor_;
  uint32_t maxReadRetries_ = SMM_READ_RETRIES;
  bool speedChosen_ = false;
  _tagMEDIA_SPEED_PAIR speed_{};
  bool trackRefresh_ = true;
  _tagSmmDevice* device_ = nullptr;
  TrackTable tracks_;
  _tagMEDIA_INFO info_{};
};

// Reads the drive's view of its medium and classes it; the type is SMM_MEDIA_NONE whenever
// the status is not 0.
[[nodiscard]] uint32_t PrvFactory_IdentifyMedia(_tagSmmDevice* device, SMM_MEDIA_TYPE* type,
                                                _tagMEDIA_FEATURES* features, uint8_t* buffer);
// The kind a medium mask classes as, or SMM_MEDIA_NONE.
SMM_MEDIA_TYPE SmmClassifyMask(uint32_t mask);
