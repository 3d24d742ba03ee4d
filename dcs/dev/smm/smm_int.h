// Internals of the optical media driver "smm": the blocking factor that cuts every transfer
// into the units a medium takes, and the track table that lays one logical block space over
// the recorded areas of a disc.
#pragma once

#include <cstdint>

#include "dcs/scsi.h"
#include "sup/base.h"

inline constexpr uint32_t SMM_TRACE = 319;
inline constexpr uint32_t SMM_BUFFER_TRACE = 1952;
inline constexpr uint32_t SMM_MESSAGE_GROUP = 73;

struct _tagSYSINS;
struct DRV_MODULE;
DRV_MODULE* PrvSmmModule();
uint32_t PrvSmmIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);

enum : uint32_t {
  SMM_ST_NO_MEMORY = 14,
  SMM_ST_BAD_ARGUMENT = 36,
  SMM_ST_BEGINNING = SCS_ST_BEGINNING,          // before the first track
  SMM_ST_END_OF_MEDIUM = SCS_ST_EARLY_WARNING,  // no writable block left
  SMM_ST_NO_TRACKS = SCS_ST_MEDIUM_ERROR,       // the table holds no track
  SMM_ST_END_OF_DATA = SCS_ST_BLANK,            // at or past the last recorded block
  SMM_ST_BLANK_MEDIUM = 4056,                   // tracks, but nothing recorded
  SMM_ST_NOT_SUPPORTED = 4027,                  // the drive does not know the command
  SMM_ST_ILLEGAL_REQUEST = 4030,
};

// Big-endian fields of CDBs, answers and the session record, through the SCSI library.
inline uint32_t SmmGet2(const uint8_t* at) {
  uint32_t value = 0;
  SUP_IGNORE_STATUS(ScsGet2(at, &value));
  return value;
}
inline uint32_t SmmGet3(const uint8_t* at) {
  uint32_t value = 0;
  SUP_IGNORE_STATUS(ScsGet3(at, &value));
  return value;
}
inline uint32_t SmmGet4(const uint8_t* at) {
  uint32_t value = 0;
  SUP_IGNORE_STATUS(ScsGet4(at, &value));
  return value;
}
// A drive's answer that it does not support the command.
inline bool SmmNotSupported(uint32_t status) {
  return status == SMM_ST_NOT_SUPPORTED || status == SMM_ST_ILLEGAL_REQUEST;
}

enum _MEDIA_BLOCKING_MODE : uint32_t {
  MEDIA_BLOCKING_MODE_NONE = 1,       // any number of blocks
  MEDIA_BLOCKING_MODE_PREFERRED = 2,  // whole lengths when one is asked, else any number
  MEDIA_BLOCKING_MODE_FIXED = 3,      // whole lengths only
  MEDIA_BLOCKING_MODE_SINGLE = 4,     // exactly one length at a time
};

// In what units blocks go to or from a medium. Merging keeps the strictest mode and the
// largest packet, so the drive's features and every track's packet size can each add theirs.
class BlockingFactor {
 public:
  BlockingFactor() { Init(); }
  BlockingFactor(uint32_t length, uint32_t mode);
  BlockingFactor(const BlockingFactor& other) = default;
  // Merges, not a copy: a factor only ever gets stricter.
  BlockingFactor& operator=(const BlockingFactor& other) {
    BlockFactorMerge(other);
    return *this;
  }

  void Init() {
    mode_ = MEDIA_BLOCKING_MODE_NONE;
    length_ = kDefaultLength;
  }
  [[nodiscard]] uint32_t Set(uint32_t length, uint32_t mode);
  void BlockFactorMerge(const BlockingFactor& other);
  // The part of count blocks a transfer may move; the rest goes to remainder when asked.
  uint32_t AdjustIoBlocks(uint32_t count, uint32_t* remainder) const;
  uint32_t GetMode() const { return mode_; }
  uint32_t GetLength() const { return length_; }

  static constexpr uint32_t kDefaultLength = 16;

 private:
  uint32_t mode_;
  uint32_t length_;
};

enum : uint32_t {
  TRACK_FLAG_LEAD_IN = 0x1,
  TRACK_FLAG_SESSION = 0x2,  // an entry of a completed table
  TRACK_FLAG_RECORD = 0x8,   // the area of a DVD+RW session record
};

enum : uint32_t {
  TRACK_MODE_COMPLETE = 1,  // recorded, no free blocks
  TRACK_MODE_RESERVED = 2,  // a reserved blank track
  TRACK_MODE_PACKET = 5,    // a packet or incremental track
  TRACK_MODE_OPEN = 6,      // has free blocks
  TRACK_MODE_UNSET = 7,     // a new entry
};

// One track. Its recorded part is its first length - freeBlocks blocks.
struct _tagTRACK_INFO {
  uint32_t flags;
  uint32_t mode;
  uint32_t trackNumber;
  uint32_t session;  // the drive's session number, or a DVD+RW's encoded session and layer
  uint32_t startPba;
  uint32_t startLba;
  uint32_t length;
  uint32_t freeBlocks;
};

// The end of data of a track: the first block after its recorded part.
inline uint32_t TrackEndOfData(const _tagTRACK_INFO& track) {
  return track.startPba + track.length - track.freeBlocks;
}

// The driver's picture of a disc: one entry per track in physical order. Entries live in up
// to 16 chunks allocated as the table grows, so a table sized for many tracks costs little
// on a disc with few.
class TrackTable {
 public:
  explicit TrackTable(uint32_t wantedTracks);
  ~TrackTable();
  TrackTable(const TrackTable&) = delete;
  TrackTable& operator=(const TrackTable&) = delete;

  void Init();
  static void InitTrackInfo(_tagTRACK_INFO* entry);
  _tagTRACK_INFO* AllocateTrack();
  _tagTRACK_INFO* IndexTrack(uint32_t index) const;
  _tagTRACK_INFO* LeadInTrack() { return &leadIn_; }
  uint32_t GetNumberOfTracks() const { return count_; }
  uint32_t GetNumberOfDataBlocks() const;
  uint32_t GetNumberOfFreeDataBlocks() const;
  uint32_t Capacity() const { return capacity_; }
  uint32_t EntriesPerChunk() const { return perChunk_; }

  // Takes a READ TRACK INFORMATION answer of the given bytes into an entry.
  [[nodiscard]] uint32_t SaveScsiTrackInfo(_tagTRACK_INFO* entry, uint32_t mode,
                                           const uint8_t* answer, uint32_t bytes);
  void Sort();
  void SetUpLbaEntries();
  [[nodiscard]] uint32_t AdjustPbaForRead(uint32_t pba, _tagTRACK_INFO** entry,
                                          uint32_t* address) const;
  [[nodiscard]] uint32_t AdjustPbaForWrite(_tagTRACK_INFO** entry, uint32_t* address) const;
  [[nodiscard]] uint32_t SetPbaFromLba(uint32_t lba, uint32_t* pba) const;

  static constexpr uint32_t kMostChunks = 16;
  static constexpr uint32_t kFewestTracks = 2;
  static constexpr uint32_t kMostTracks = 2000;
  static constexpr uint32_t kFewestPerChunk = 32;

 private:
  uint32_t count_ = 0;
  uint32_t capacity_;
  uint32_t chunks_ = 0;
  uint32_t perChunk_;
  _tagTRACK_INFO leadIn_{};
  _tagTRACK_INFO* chunk_[kMostChunks] = {};
};
