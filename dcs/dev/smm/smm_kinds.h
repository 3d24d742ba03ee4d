// The optical media kinds: how each medium is opened for writing, how data is laid onto it,
// what closing it after writing does (a closed track and session on write-once media and
// DVD-RW), and how rewritable media are erased.
#pragma once

#include <cstdint>

#include "smm_media.h"

enum : uint32_t {
  SMM_OPEN_APPEND = 2,
  SMM_OPEN_OVERWRITE = 3,
  SMM_ST_BAD_OPEN_MODE = 3002,
  SMM_ST_BUFFER_TOO_SMALL = 4002,
  SMM_ST_HOLDS_DATA = 4053,   // a write-once medium that holds data
  SMM_ST_SHORT_FLUSH = 4411,  // a padding flush wrote less than its unit
  SMM_ACTION_QUICK_ERASE = 19,
  SMM_ACTION_GROW_SESSION = 20,
  SMM_WRITE_RETRIES = 3,
  SMM_IO_BUFFER_BYTES = 8192,
  SMM_FILL_DISABLED = 0xDA,
};

class MediaCD : public Media {
 public:
  explicit MediaCD(uint32_t tracks = 99) : Media(tracks) {}
  uint32_t Init(_tagSmmDevice* device, const _tagMEDIA_FEATURES* features,
                uint8_t* buffer) override;
  uint32_t SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                         uint32_t bytes) override;
  const char* GetDescription() override { return "CD"; }
};

class MediaCDR : public MediaCD {
 public:
  uint32_t Init(_tagSmmDevice* device, const _tagMEDIA_FEATURES* features,
                uint8_t* buffer) override;
  uint32_t Open(uint32_t mode, uint8_t* buffer) override;
  uint32_t Write(DCS_IOPB* iopb) override;
  uint32_t Erase(DCS_IOPB* iopb) override;
  uint32_t Close(uint8_t* buffer) override;
  uint32_t Deinit(uint8_t* buffer) override;
  const char* GetDescription() override { return "CD/R"; }
  uint32_t Finalize(uint8_t* buffer);

 protected:
  bool padPending_ = false;
  bool trackOpen_ = false;
  uint32_t blocksWritten_ = 0;
};

class MediaCDRW : public MediaCDR {
 public:
  uint32_t Open(uint32_t mode, uint8_t* buffer) override;
  uint32_t Erase(DCS_IOPB* iopb) override;
  const char* GetDescription() override { return "CD/RW"; }
};

class MediaDVDM : public Media {
 public:
  explicit MediaDVDM(uint32_t tracks = 199) : Media(tracks) {}
  uint32_t SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                         uint32_t bytes) override;
  const char* GetDescription() override { return "-DVD"; }
};

class MediaDVDMR : public MediaDVDM {
 public:
  explicit MediaDVDMR(bool writeOnce = true) : writeOnce_(writeOnce) {}
  ~MediaDVDMR() override;
  uint32_t Open(uint32_t mode, uint8_t* buffer) override;
  uint32_t Write(DCS_IOPB* iopb) override;
  uint32_t Erase(DCS_IOPB* iopb) override;
  uint32_t Close(uint8_t* buffer) override;
  uint32_t Deinit(uint8_t* buffer) override;
  const char* GetDescription() override { return "-DVD/R"; }
  uint32_t Finalize(uint8_t* buffer);

 protected:
  uint32_t PrepareForWrite(uint8_t* buffer);
  bool IsPadBufferNeeded() const;
  uint32_t PadBufferEnable(uint32_t target);
  void PadBufferDrop();
  uint32_t PadBufferFlush();
  uint32_t PadBufferWrite();
  uint32_t DirectWrite();
  void UpdateWriteControl(uint32_t blocks, uint32_t retries);

  // The write in progress: its control, the blocks still to take from the caller and those
  // taken, and the blocks that reached the medium in this call.
  _tagSmmBlockIoControl control_{};
  uint32_t left_ = 0;
  uint32_t taken_ = 0;
  uint32_t toMedium_ = 0;
  bool writeOnce_;
  bool written_ = false;
  // The padding buffer: whole units of the write blocking factor go to the medium.
  struct PadBuffer {
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
    uint32_t blocks = 0;
    uint32_t level = 0;
    uint32_t target = 0;
    uint8_t fill = SMM_FILL_DISABLED;
    bool enabled = false;
  } pad_;
};

class MediaDVDMRW : public MediaDVDMR {
 public:
  MediaDVDMRW() : MediaDVDMR(false) {}
  uint32_t Open(uint32_t mode, uint8_t* buffer) override;
  uint32_t Erase(DCS_IOPB* iopb) override;

  // FORMAT UNIT on a DVD-RW, between its device action and with session-at-once writing.
  uint32_t GrowSession();
  uint32_t QuickErase();
  uint32_t SecureErase();

 private:
  uint32_t FormatWith(uint32_t action, uint32_t blocks, uint8_t typeByte);
};

class MediaDVDP : public Media {
 public:
  explicit MediaDVDP(uint32_t tracks = 2) : Media(tracks) {}
  const char* GetDescription() override { return "+DVD"; }
  // One open entry over the whole capacity, for a blank medium.
  uint32_t SetUpBlankMedia(uint32_t session, uint32_t trackNumber);
};

class MediaDVDPR : public MediaDVDP {
 public:
  explicit MediaDVDPR(uint32_t tracks = 999) : MediaDVDP(tracks) {}
  uint32_t SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                         uint32_t bytes) override;
  uint32_t Open(uint32_t mode, uint8_t* buffer) override;
  uint32_t Write(DCS_IOPB* iopb) override;
  uint32_t Erase(DCS_IOPB* iopb) override;
  uint32_t Close(uint8_t* buffer) override;
  const char* GetDescription() override { return "+DVD/R"; }
  virtual uint32_t Finalize(uint8_t* buffer);

 protected:
  uint32_t blocksWritten_ = 0;
};
