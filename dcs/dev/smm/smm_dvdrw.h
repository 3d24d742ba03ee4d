// The DVD+RW kind and its session record. A formatted DVD+RW is one rewritable area with no
// tracks of its own, so the driver keeps a table of its sessions in a record of two blocks at
// block 12 (blocks 12-13 lie in the ISO system area of every session's header, which holds
// only zeros); the structure list tells whether the medium is formatted and how many layers
// it has.
#pragma once

#include <cstdint>

#include "smm_kinds.h"

enum : uint32_t {
  SMM_ST_MISSING_ENTRY = 4012,
  SMM_ST_UNFORMATTED = 4018,
  SMM_ST_NOT_BOUND = 4036,
  SMM_ST_NO_RECORD = 4055,     // no valid session record
  SMM_ST_NO_STRUCTURE = 4409,  // the drive cannot give the structure
  SMM_RECORD_BLOCK = 12,
  SMM_RECORD_BLOCKS = 2,
  SMM_RECORD_VERSION = 2,
  SMM_OLD_MEDIA_VERSION = 0xFFFFFFFF,
};

// The session word of a track entry: the session in bits 0-15, the layer in bits 24-31.
uint32_t SmmEncodeSessionLayer(uint32_t session, uint32_t layer);
inline uint32_t SmmDecodeSession(uint32_t word) {
  return word & 0xFFFFFF;
}
inline uint32_t SmmDecodeLayer(uint32_t word) {
  return word >> 24;
}

class SessionInfo {
 public:
  explicit SessionInfo(uint32_t blockSize);
  uint32_t Bind(Media* media, uint32_t passed);
  // Reads the record into the medium's track table. A record whose signature is there but
  // whose counts, version or entries are wrong is damaged: the medium then reads as one
  // complete track and `Damaged` says so, so that nothing is appended over it.
  uint32_t Read(uint8_t* buffer);
  uint32_t Write(uint32_t sessions, uint32_t position, uint8_t* buffer);
  uint32_t AddSessionTracks(uint32_t session);
  uint32_t MarkAndFinishTrackTable();
  uint32_t GetMaxSession() const { return sessions_; }
  bool Damaged() const { return damaged_; }
  uint32_t MaxEntries() const { return maxEntries_; }

  // The record as the table describes it, into 2 blocks of the buffer.
  void BuildRecord(uint8_t* buffer) const;

 private:
  enum class Found { kVersion, kAbsent, kDamaged };
  uint32_t GetVersion(uint32_t block, uint32_t count, uint8_t* buffer, Found* found,
                      uint32_t* version);
  bool IsOldMedia(uint8_t* buffer);
  uint32_t ReadOldMedia();
  uint32_t ReadV01V02Media(const uint8_t* record);
  bool EntriesValid(const uint8_t* record) const;
  void CheckForReadPastOverlay(uint32_t block, uint32_t count);
  uint32_t ReadBlocks(uint32_t block, uint32_t count, uint8_t* buffer);

  uint32_t blockSize_;
  uint32_t maxEntries_;
  uint32_t sessions_ = 0;
  bool passed_ = false;
  bool damaged_ = false;
  Media* media_ = nullptr;
};

struct _tagDVD_FORMAT_STRUCT_ITEM {
  uint32_t format;
  uint32_t length;
  uint32_t writable;
};

// The DVD structures the drive can read.
class DvdFormatStruct {
 public:
  DvdFormatStruct() = default;
  ~DvdFormatStruct();
  DvdFormatStruct(const DvdFormatStruct&) = delete;
  DvdFormatStruct& operator=(const DvdFormatStruct&) = delete;

  uint32_t Init(_tagSmmDevice* device, uint8_t* buffer);
  uint32_t LoadData(_tagSmmDevice* device, uint32_t layer, uint32_t format, uint8_t* buffer);
  bool IsValid(uint32_t format) const { return Find(format) != nullptr; }
  const _tagDVD_FORMAT_STRUCT_ITEM* Find(uint32_t format) const;
  uint32_t Count() const { return count_; }

 private:
  static constexpr uint32_t kInline = 16;
  _tagDVD_FORMAT_STRUCT_ITEM* Items() { return grown_ != nullptr ? grown_ : inline_; }
  const _tagDVD_FORMAT_STRUCT_ITEM* Items() const { return grown_ != nullptr ? grown_ : inline_; }
  uint32_t count_ = 0;
  uint32_t capacity_ = kInline;
  _tagDVD_FORMAT_STRUCT_ITEM inline_[kInline] = {};
  _tagDVD_FORMAT_STRUCT_ITEM* grown_ = nullptr;
};

class MediaDVDPRW : public MediaDVDPR {
 public:
  MediaDVDPRW() : MediaDVDPR(1024) {}
  uint32_t LoadTrackInfo(uint8_t* buffer) override;
  uint32_t Open(uint32_t mode, uint8_t* buffer) override;
  uint32_t Erase(DCS_IOPB* iopb) override;
  uint32_t Finalize(uint8_t* buffer) override;
  const char* GetDescription() override { return "+DVD/RW"; }
  bool NeedsFormat() const { return needsFormat_; }

  uint32_t Format();
  uint32_t QuickErase();
  uint32_t SecureErase(uint8_t* buffer, uint32_t bytes);

 private:
  uint32_t OpenErase(uint8_t* buffer);

  DvdFormatStruct structures_;
  bool needsFormat_ = false;
  bool damaged_ = false;
};

// Creates the object of a medium's kind, or null for SMM_MEDIA_NONE or when memory is short;
// destroys one as its own kind.
Media* PrvFactory_NewMedia(uint32_t type);
void PrvFactory_DestroyMedia(Media* media);
