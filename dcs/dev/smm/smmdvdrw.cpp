// The DVD+RW kind, its session record, the DVD structure list and the media factory.
#include <algorithm>
#include <cstring>
#include <new>

#include "smm_dvdrw.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

// The session record fills two blocks. Bytes 0-31 hold this text padded with zeros and bytes 32-63
// hold it mirrored. The entry count is at 64, its complement at 66, the session count at 68 and
// the version at 70, and the 16-byte entries start at 128. BuildRecord writes this layout;
// GetVersion, EntriesValid and ReadV01V02Media read it, so a change to one must be made in all of
// them.
constexpr char kSignature[] = "Smm: KB-DVDplusRW media status";
constexpr uint32_t kSignatureBytes = 32;
constexpr uint32_t kEntriesAt = 128;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kRecordRetries = 3;
// First block after the record area. A read that reaches it shows that the blocks before it are
// already on the medium.
constexpr uint32_t kPastRecord = SMM_RECORD_BLOCK + SMM_RECORD_BLOCKS;
constexpr uint32_t kFirstTrackBlocks = 12;
constexpr uint32_t kUnknownCapacity = 0xFFFFFFFF;
constexpr uint32_t kEraseBytes = 65536;
constexpr uint32_t kActionSecureErase = 7;
constexpr uint32_t kListFormat = 0xFF;
constexpr uint32_t kPhysicalFormat = 0;
// FORMAT UNIT carries the format type in bits 7-2 of byte 8, so type 0x26, the DVD+RW basic
// format, becomes 0x98 with the two low bits clear.
constexpr uint8_t kBasicFormatByte = 0x26 << 2;

// Compares the 30 characters of the text forwards from byte 0 and backwards from byte 63. The
// padding bytes 30-33 are not compared.
bool HasSignature(const uint8_t* record) {
  for (uint32_t i = 0; i < sizeof kSignature - 1; ++i) {
    if (record[i] != static_cast<uint8_t>(kSignature[i]) ||
        record[2 * kSignatureBytes - 1 - i] != static_cast<uint8_t>(kSignature[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Packs the layer into the top byte above the session: session 2 on layer 1 gives 0x01000002.
// Layers from 256 up are stored as 0xFF.
uint32_t SmmEncodeSessionLayer(uint32_t session, uint32_t layer) {
  const uint32_t low = session >= 0x1000000 ? 0xFFFFFF : (session & 0xFFFF);
  const uint32_t high = layer >= 256 ? 0xFF : layer;
  return low | (high << 24);
}

// ---- Session record ----

SessionInfo::SessionInfo(uint32_t blockSize)
    : blockSize_(blockSize), maxEntries_((2 * blockSize - kEntriesAt) / kEntryBytes) {}

// Must succeed before Read, AddSessionTracks or Write, which otherwise return SMM_ST_NOT_BOUND.
// The medium's own block size replaces the one given to the constructor.
uint32_t SessionInfo::Bind(Media* media, uint32_t passed) {
  if (media == nullptr || media->GetDriver() == nullptr || media->GetTrackTable() == nullptr) {
    return SMM_ST_BAD_ARGUMENT;
  }
  media_ = media;
  blockSize_ = media->GetInfo()->blockSize;
  // With 2048-byte blocks this gives (4096 - 128) / 16 = 248 entries. The comparison keeps the
  // unsigned subtraction from wrapping when two blocks are no larger than the header.
  maxEntries_ = blockSize_ * 2 > kEntriesAt ? (2 * blockSize_ - kEntriesAt) / kEntryBytes : 0;
  passed_ = passed != 0;
  return SVC_OK;
}

// Notes that a read got as far as the end of the record area. Write then leaves out its zero fill,
// since those blocks can already be read.
void SessionInfo::CheckForReadPastOverlay(uint32_t block, uint32_t count) {
  if (block + count >= kPastRecord) passed_ = true;
}

uint32_t SessionInfo::ReadBlocks(uint32_t block, uint32_t count, uint8_t* buffer) {
  _tagSmmBlockIoControl control{};
  PrvSmm_InitBlockIoControl(&control, media_->GetDriver(), kRecordRetries, blockSize_);
  const uint32_t status = PrvSmm_ReadBlocks(&control, block, count, buffer);
  // A failed read and a short one both come back as SMM_ST_BLANK_MEDIUM, so callers of this method
  // can't tell a drive error from unwritten blocks.
  return status == SVC_OK && control.blocksDone == count ? uint32_t{SVC_OK}
                                                         : uint32_t{SMM_ST_BLANK_MEDIUM};
}

// Checks one place for a record and reports through `found` how far the checks got: no signature,
// a signature with bad contents, or a usable record. `version` may be set for a damaged record
// too, so it counts only together with kVersion. On kVersion the buffer still holds the record for
// the caller to parse.
uint32_t SessionInfo::GetVersion(uint32_t block, uint32_t count, uint8_t* buffer, Found* found,
                                 uint32_t* version) {
  *found = Found::kAbsent;
  const uint32_t status = ReadBlocks(block, count, buffer);
  if (status != SVC_OK) return status;
  CheckForReadPastOverlay(block, count);
  if (!HasSignature(buffer)) return SMM_ST_NO_RECORD;
  // The signature is there: whatever else is wrong makes the record damaged, not absent.
  *found = Found::kDamaged;
  // The count and its complement must differ in every bit. A count of 3 is stored as 00 03 and FF
  // FC, and each byte pair gives 0xFF.
  if ((buffer[64] ^ buffer[66]) != 0xFF || (buffer[65] ^ buffer[67]) != 0xFF) {
    return SMM_ST_NO_RECORD;
  }
  *version = SmmGet2(buffer + 70);
  if (*version != 1 && *version != SMM_RECORD_VERSION) return SMM_ST_NO_RECORD;
  if (!EntriesValid(buffer)) return SMM_ST_NO_RECORD;
  *found = Found::kVersion;
  return SVC_OK;
}

// Runs before an entry reaches the track table, so ReadV01V02Media can take the count and the
// addresses without checking them again. The limit on the count also keeps the loop inside the two
// blocks that were read.
bool SessionInfo::EntriesValid(const uint8_t* record) const {
  const uint32_t count = SmmGet2(record + 64);
  if (count > maxEntries_) return false;
  const uint32_t capacity = media_->GetInfo()->capacity;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = record + kEntriesAt + i * kEntryBytes;
    // Start and length are added in 64 bits. In 32 bits a start of 0xFFFFFFF0 with a length of
    // 0x20 would wrap to 0x10 and pass the capacity test.
    const uint64_t start = SmmGet4(entry + 4);
    const uint64_t length = SmmGet4(entry + 8);
    const uint32_t free = SmmGet4(entry + 12);
    if (free > length) return false;
    if (capacity != kUnknownCapacity && start + length > capacity) return false;
  }
  return true;
}

// Looks for the older form in block 1: a first word that is not zero, followed by eight zero
// bytes. It overwrites the buffer, so Read calls it only when neither record place held a
// signature.
bool SessionInfo::IsOldMedia(uint8_t* buffer) {
  if (ReadBlocks(1, 1, buffer) != SVC_OK) return false;
  CheckForReadPastOverlay(1, 1);
  if (SmmGet4(buffer) == 0) return false;
  return std::all_of(buffer + 4, buffer + 12, [](uint8_t b) { return b == 0; });
}

// Describes the whole medium as one complete track with no free blocks, so that nothing on it is
// offered as writable space. Read also uses this for a damaged record.
uint32_t SessionInfo::ReadOldMedia() {
  TrackTable* table = media_->GetTrackTable();
  _tagTRACK_INFO* entry = table->AllocateTrack();
  if (entry == nullptr) return SMM_ST_NO_MEMORY;
  entry->mode = TRACK_MODE_COMPLETE;
  entry->length = media_->GetInfo()->capacity;
  entry->freeBlocks = 0;
  entry->trackNumber = table->GetNumberOfTracks();
  entry->session = SmmEncodeSessionLayer(sessions_, 0);
  entry->startPba = 0;
  entry->startLba = 0;
  return SVC_OK;
}

// Loads the table from a record that has passed GetVersion; both accepted versions share this
// layout. Entries already in the table are filled again by index, and new ones are allocated only
// when those run out.
uint32_t SessionInfo::ReadV01V02Media(const uint8_t* record) {
  TrackTable* table = media_->GetTrackTable();
  sessions_ = SmmGet2(record + 68);
  const uint32_t count = SmmGet2(record + 64);
  for (uint32_t i = 0; i < count; ++i) {
    _tagTRACK_INFO* entry = table->IndexTrack(i);
    if (entry == nullptr) entry = table->AllocateTrack();
    if (entry == nullptr) return SMM_ST_NO_MEMORY;
    const uint8_t* from = record + kEntriesAt + i * kEntryBytes;
    entry->freeBlocks = SmmGet4(from + 12);
    entry->length = SmmGet4(from + 8);
    entry->startPba = SmmGet4(from + 4);
    entry->session = SmmEncodeSessionLayer(SmmGet2(from + 2), from[0]);
    if (from[1] == 1) entry->flags |= TRACK_FLAG_RECORD;
    // Numbers follow the order in the record, because the table is sorted only later, in
    // MarkAndFinishTrackTable.
    entry->trackNumber = i + 1;
  }
  return SVC_OK;
}

// Tries the record at block 1 first and then the one at SMM_RECORD_BLOCK. If neither is usable, a
// damaged one makes the medium a single full track, and otherwise the old form is tried. What is
// left is reported as SMM_ST_BLANK_MEDIUM when the second place could not be read, or as
// SMM_ST_NO_RECORD.
uint32_t SessionInfo::Read(uint8_t* buffer) {
  if (media_ == nullptr) return SMM_ST_NOT_BOUND;
  damaged_ = false;
  Found found = Found::kAbsent;
  uint32_t version = 0;
  uint32_t status = GetVersion(1, SMM_RECORD_BLOCKS, buffer, &found, &version);
  bool damaged = found == Found::kDamaged;
  if (found != Found::kVersion) {
    status = GetVersion(SMM_RECORD_BLOCK, SMM_RECORD_BLOCKS, buffer, &found, &version);
    // The second GetVersion call resets `found`, so damage seen at the first place has to be
    // carried over here.
    damaged = damaged || found == Found::kDamaged;
  }
  if (found != Found::kVersion) {
    if (damaged) {
      // Kept apart from the status, because Read still succeeds with the stand-by single track.
      // The medium object copies this mark and refuses to append.
      damaged_ = true;
      version = SMM_OLD_MEDIA_VERSION;
    } else if (IsOldMedia(buffer)) {
      version = SMM_OLD_MEDIA_VERSION;
    } else {
      return status == SMM_ST_BLANK_MEDIUM ? status : uint32_t{SMM_ST_NO_RECORD};
    }
  }
  status = version == SMM_OLD_MEDIA_VERSION ? ReadOldMedia() : ReadV01V02Media(buffer);
  return status != SVC_OK ? status : MarkAndFinishTrackTable();
}

// Last step of each way of building the table. The mode is derived from the free blocks alone, so
// callers must have settled those first; the table is sorted before the logical addresses are set
// up.
uint32_t SessionInfo::MarkAndFinishTrackTable() {
  TrackTable* table = media_->GetTrackTable();
  for (uint32_t i = 0; i < table->GetNumberOfTracks(); ++i) {
    _tagTRACK_INFO* entry = table->IndexTrack(i);
    if (entry == nullptr) return SMM_ST_MISSING_ENTRY;
    entry->flags |= TRACK_FLAG_SESSION;
    entry->mode = entry->freeBlocks != 0 ? TRACK_MODE_OPEN : TRACK_MODE_COMPLETE;
  }
  table->Sort();
  table->SetUpLbaEntries();
  return SVC_OK;
}

// Carves the first track and the record area from the front of the last entry, for a formatted
// medium without a record. A blank entry at 0 with 1000 blocks gives track 1 the blocks 0-11 and
// shrinks to 988 blocks from 12, which is where the record area is then taken.
uint32_t SessionInfo::AddSessionTracks(uint32_t session) {
  if (media_ == nullptr) return SMM_ST_NOT_BOUND;
  TrackTable* table = media_->GetTrackTable();
  if (table->GetNumberOfTracks() == 0) return SMM_ST_MISSING_ENTRY;
  table->Sort();
  table->SetUpLbaEntries();
  _tagTRACK_INFO* last = table->IndexTrack(table->GetNumberOfTracks() - 1);
  // Too small a medium for the first track and the record area: nothing is carved out.
  if (last->length < kPastRecord) return SMM_ST_BAD_ARGUMENT;
  struct Carve {
    uint32_t blocks;
    uint32_t flags;
    uint32_t number;
  };
  for (const Carve& carve :
       {Carve{kFirstTrackBlocks, 0, 1}, Carve{SMM_RECORD_BLOCKS, TRACK_FLAG_RECORD, 2}}) {
    _tagTRACK_INFO* entry = table->AllocateTrack();  // entries never move: `last` stays
    if (entry == nullptr) return SMM_ST_NO_MEMORY;
    entry->length = carve.blocks;
    // A carved piece gets no more free blocks than the entry still has, so the subtraction below
    // can't wrap.
    entry->freeBlocks = std::min(carve.blocks, last->freeBlocks);
    entry->startPba = last->startPba;
    entry->flags |= carve.flags;
    entry->trackNumber = carve.number;
    last->length -= carve.blocks;
    last->freeBlocks -= entry->freeBlocks;
    last->startPba += carve.blocks;
  }
  // The shrunken entry comes after the two carved ones. Entries that have no number yet are
  // numbered from 4.
  last->trackNumber = 3;
  uint32_t next = 4;
  for (uint32_t i = 0; i < table->GetNumberOfTracks(); ++i) {
    _tagTRACK_INFO* entry = table->IndexTrack(i);
    entry->session = SmmEncodeSessionLayer(session, 0);
    if (entry->trackNumber == 0) entry->trackNumber = next++;
  }
  return MarkAndFinishTrackTable();
}

// Lays the track table out as a record of the current version, whatever version was read before.
// Write calls it after MarkAndFinishTrackTable, which has already failed on a missing entry, so
// the entries are used here without a null check. Entries beyond maxEntries_ are left out.
void SessionInfo::BuildRecord(uint8_t* buffer) const {
  std::memset(buffer, 0, 2 * blockSize_);
  std::memcpy(buffer, kSignature, sizeof kSignature - 1);
  // Mirrors all 32 bytes, padding included, into bytes 63 down to 32. The buffer must have been
  // cleared first, or the padding would hold old data.
  for (uint32_t i = 0; i < kSignatureBytes; ++i) buffer[2 * kSignatureBytes - 1 - i] = buffer[i];
  const TrackTable* table = media_->GetTrackTable();
  const uint32_t count = std::min(table->GetNumberOfTracks(), maxEntries_);
  SUP_IGNORE_STATUS(ScsPut2(count, buffer + 64));
  SUP_IGNORE_STATUS(ScsPut2(~count & 0xFFFF, buffer + 66));
  SUP_IGNORE_STATUS(ScsPut2(sessions_, buffer + 68));
  SUP_IGNORE_STATUS(ScsPut2(SMM_RECORD_VERSION, buffer + 70));
  for (uint32_t i = 0; i < count; ++i) {
    const _tagTRACK_INFO* entry = table->IndexTrack(i);
    uint8_t* to = buffer + kEntriesAt + i * kEntryBytes;
    to[0] = static_cast<uint8_t>(SmmDecodeLayer(entry->session));
    to[1] = (entry->flags & TRACK_FLAG_RECORD) != 0 ? 1 : 0;
    SUP_IGNORE_STATUS(ScsPut2(SmmDecodeSession(entry->session) & 0xFFFF, to + 2));
    SUP_IGNORE_STATUS(ScsPut4(entry->startPba, to + 4));
    SUP_IGNORE_STATUS(ScsPut4(entry->length, to + 8));
    SUP_IGNORE_STATUS(ScsPut4(entry->freeBlocks, to + 12));
  }
}

// Ends a session on the medium: fills the gap before the record area if needed, splits the unused
// rest off the last track, and then writes the record from the finished table. The buffer serves
// first as the zero block and then as the record, so it must hold both record blocks.
uint32_t SessionInfo::Write(uint32_t sessions, uint32_t position, uint8_t* buffer) {
  if (media_ == nullptr) return SMM_ST_NOT_BOUND;
  _tagSmmDevice* device = media_->GetDriver();
  _tagSmmBlockIoControl control{};
  PrvSmm_InitBlockIoControl(&control, device, kRecordRetries, blockSize_);
  sessions_ = std::max(sessions, 1u);
  TrackTable* table = media_->GetTrackTable();
  uint32_t status = SVC_OK;
  if (position < SMM_RECORD_BLOCK && !passed_) {
    // A session that ended before the record area: the blocks up to it are written with
    // zeros, so the next session's reads find them.
    std::memset(buffer, 0, blockSize_);
    uint32_t pba = 0;
    status = table->SetPbaFromLba(position, &pba);
    if (status != SVC_OK && status != SMM_ST_END_OF_DATA) return status;
    for (uint32_t i = position; i < SMM_RECORD_BLOCK; ++i, ++pba) {
      status = PrvSmm_WriteBlocks(&control, pba, 1, buffer);
      if (status != SVC_OK) return status;
      // A write may report success without having moved the block. Going on would leave a gap in
      // the fill.
      if (control.blocksDone != 1) return SMM_ST_SHORT_ANSWER;
    }
    // A second Write through this object does not fill the gap again.
    passed_ = true;
  }
  const uint32_t count = table->GetNumberOfTracks();
  _tagTRACK_INFO* last = count != 0 ? table->IndexTrack(count - 1) : nullptr;
  // Splits only a last track that is partly written; a full or wholly free one stays as it is. The
  // count test leaves room in the record for the extra entry.
  if (count < maxEntries_ && last != nullptr && last->freeBlocks != 0 &&
      last->freeBlocks < last->length) {
    _tagTRACK_INFO* rest = table->AllocateTrack();
    if (rest == nullptr) return SMM_ST_NO_MEMORY;
    last = table->IndexTrack(count - 1);
    rest->length = last->freeBlocks;
    rest->freeBlocks = last->freeBlocks;
    // Uses the old length and free count, so it must come before both are changed. A track at 100
    // with 1000 blocks, 400 of them free, gives a rest of 400 blocks at 100 + 1000 - 400 = 700,
    // and keeps 600 itself.
    rest->startPba = last->startPba + last->length - last->freeBlocks;
    last->length -= last->freeBlocks;
    last->freeBlocks = 0;
    // The split-off rest belongs to the session that follows, so the count goes up before the rest
    // is labelled.
    ++sessions_;
    rest->trackNumber = count + 1;
    rest->session = SmmEncodeSessionLayer(sessions_, media_->GetCurrentLayer());
  }
  status = MarkAndFinishTrackTable();
  if (status != SVC_OK) return status;
  BuildRecord(buffer);
  return PrvSmm_WriteBlocks(&control, SMM_RECORD_BLOCK, SMM_RECORD_BLOCKS, buffer);
}

// ---- Structure list ----

DvdFormatStruct::~DvdFormatStruct() {
  if (grown_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(grown_));
}

// The result points into the list and goes stale at the next Init, which refills or replaces that
// list.
const _tagDVD_FORMAT_STRUCT_ITEM* DvdFormatStruct::Find(uint32_t format) const {
  const _tagDVD_FORMAT_STRUCT_ITEM* items = Items();
  for (uint32_t i = 0; i < count_; ++i) {
    if (items[i].format == format) return &items[i];
  }
  return nullptr;
}

// Asks the drive which structures the medium offers and keeps the readable ones. The count is
// cleared first, so a failure leaves an empty list. SMM_ST_NO_STRUCTURE means the drive does not
// support the query; other errors pass through unchanged.
uint32_t DvdFormatStruct::Init(_tagSmmDevice* device, uint8_t* buffer) {
  count_ = 0;
  std::memset(buffer, 0, SMM_DVD_STRUCTURE_BYTES);
  uint32_t status = PrvSmm_ReadDvdStructure(device, kListFormat, 0, 0, buffer);
  if (SmmNotSupported(status)) return SMM_ST_NO_STRUCTURE;
  if (status != SVC_OK) return status;
  const uint32_t moved =
      std::min(ScsTransferred(&device->scsi.command), uint32_t{SMM_DVD_STRUCTURE_BYTES});
  // The length field counts two reserved bytes as well as the 4-byte descriptors, and the division
  // drops them: five descriptors give 22 / 4 = 5. The number is then limited to what was really
  // transferred, here (24 - 4) / 4 = 5.
  const uint32_t listed = SmmGet2(buffer) / 4;
  const uint32_t descriptors = std::min(listed, moved >= 4 ? (moved - 4) / 4 : 0);
  if (descriptors > capacity_) {
    void* memory = nullptr;
    const uint32_t bytes = descriptors * static_cast<uint32_t>(sizeof(_tagDVD_FORMAT_STRUCT_ITEM));
    status = SvcAllocateMemory(bytes, 0, "Smm: dvd structure list allocation", &memory);
    if (status != SVC_OK) return status;
    std::memset(memory, 0xFD, bytes);
    // The old list is released only once the new one has been allocated, so a failed allocation
    // leaves the list and its capacity matching.
    if (grown_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(grown_));
    grown_ = static_cast<_tagDVD_FORMAT_STRUCT_ITEM*>(memory);
    capacity_ = descriptors;
  }
  _tagDVD_FORMAT_STRUCT_ITEM* items = Items();
  for (uint32_t i = 0; i < descriptors; ++i) {
    const uint8_t* descriptor = buffer + 4 + i * 4;
    // Bit 0x40 marks a structure that can be read, and bit 0x80 below one that can be sent. The
    // entry for the list itself is left out.
    if ((descriptor[1] & 0x40) == 0 || descriptor[0] == kListFormat) continue;
    items[count_++] = _tagDVD_FORMAT_STRUCT_ITEM{descriptor[0], SmmGet2(descriptor + 2),
                                                 (descriptor[1] & 0x80) != 0 ? 1u : 0u};
  }
  return SVC_OK;
}

uint32_t DvdFormatStruct::LoadData(_tagSmmDevice* device, uint32_t layer, uint32_t format,
                                   uint8_t* buffer) {
  // Clears the answer's header even when the format is not listed, so the caller does not find an
  // old length there. The drive is not asked for unlisted formats, which means Init must have run
  // first.
  std::memset(buffer, 0, 4);
  if (!IsValid(format)) return SMM_ST_NO_STRUCTURE;
  std::memset(buffer, 0, SMM_DVD_STRUCTURE_BYTES);
  const uint32_t status = PrvSmm_ReadDvdStructure(device, format, 0, layer, buffer);
  return SmmNotSupported(status) ? uint32_t{SMM_ST_NO_STRUCTURE} : status;
}

// ---- DVD+RW ----

uint32_t MediaDVDPRW::LoadTrackInfo(uint8_t* buffer) {
  // Rebuilds the medium's state from the drive in a fixed order: capacity, structure list, layers,
  // then the session record. Each step depends on the one before, as the record checks need the
  // capacity and the blank entries need the layer count.
  SessionInfo record(2048);
  info_.sessions = 1;
  currentLayer_ = 0;
  damaged_ = false;
  tracks_.Init();
  _tagMEDIA_FEATURES features{};
  // Values already known are copied in before the query, because all three fields are copied back
  // from this structure afterwards.
  PrvSmm_InitMediaFeatures(device_, &features);
  features.capacity = info_.capacity;
  features.packetSize = info_.packetSize;
  features.blockSize = info_.blockSize;
  uint32_t status = PrvSmm_GetMediaFormat(device_, &features);
  if (status != SVC_OK) return status;
  info_.capacity = features.capacity;
  info_.packetSize = features.packetSize;
  info_.blockSize = features.blockSize;
  status = structures_.Init(device_, buffer);
  if (status == SMM_ST_NO_STRUCTURE) return SMM_ST_NOT_USABLE;
  if (status != SVC_OK) return status;
  auto blank = [&]() {
    // Without a physical format structure the medium counts as unformatted. No record is looked
    // for, and Open formats the medium before writing. This method sets the mark but does not
    // clear it.
    needsFormat_ = true;
    return SetUpBlankMedia(SmmEncodeSessionLayer(info_.sessions, currentLayer_), 1);
  };
  if (!structures_.IsValid(kPhysicalFormat)) return blank();
  status = structures_.LoadData(device_, currentLayer_, kPhysicalFormat, buffer);
  if (status == SMM_ST_NO_STRUCTURE) return blank();
  if (status != SVC_OK) return status;
  // Bits 6-5 of byte 6 hold the layer count less one, and bit 4 selects common layer addressing. A
  // byte of 0x31 gives 1 + 1 = 2 layers with common addressing.
  const uint32_t layers = ((buffer[6] >> 5) & 0x03) + 1;
  SUP_IGNORE_STATUS(SetNumberOfLayers(layers));
  SetCommonLayerAddressing((buffer[6] & 0x10) != 0);
  status = record.Bind(this, 0);
  if (status != SVC_OK) return status;
  status = record.Read(buffer);
  if (status == SVC_OK) {
    damaged_ = record.Damaged();
    info_.sessions = record.GetMaxSession() + 1;
    return SVC_OK;
  }
  // Only a missing record leads on to a new layout. An unreadable record area ends the load, so
  // that existing contents are not described as blank.
  if (status != SMM_ST_NO_RECORD) return status;
  // A formatted medium without a record: one blank entry per layer, then the first track and
  // the record area carved out of it.
  for (uint32_t layer = 0; layer < layers_; ++layer) {
    currentLayer_ = layer;
    status = SetUpBlankMedia(SmmEncodeSessionLayer(info_.sessions, layer), layer + 1);
    if (status != SVC_OK) return status;
  }
  currentLayer_ = 0;
  return record.AddSessionTracks(info_.sessions);
}

// Sends FORMAT UNIT for the known capacity, or with a block count of all ones when the capacity is
// 0. The descriptor is built with type 0 and byte 8 is then replaced, so the two steps must stay
// in this order. The track table is marked for loading again only on success.
uint32_t MediaDVDPRW::Format() {
  const uint32_t blocks = info_.capacity == 0 ? 0xFFFFFFFF : info_.capacity;
  _tagFORMAT_MM_DESCRIPTOR descriptor{};
  SmmSetFormatDescriptor(&descriptor, blocks, 0, 0);
  descriptor.bytes[8] = kBasicFormatByte;
  const uint32_t status = PrvSmm_FormatUnit(device_, &descriptor);
  if (status == SVC_OK) TrackRefreshIsNeeded();
  return status;
}

// Formatting is the whole of a quick erase; the blocks are not overwritten here. The action stays
// on the device record until `pushed` goes out of scope.
uint32_t MediaDVDPRW::QuickErase() {
  const SmmDeviceAction pushed(device_, SMM_ACTION_QUICK_ERASE);
  return Format();
}

// Formats first and then overwrites the capacity with the fill byte, in pieces as large as the
// buffer allows. With 65536 bytes and 2048-byte blocks a piece is 32 blocks, so 100 blocks are
// written as 32, 32, 32 and 4.
uint32_t MediaDVDPRW::SecureErase(uint8_t* buffer, uint32_t bytes) {
  const SmmDeviceAction pushed(device_, kActionSecureErase);
  uint32_t status = Format();
  if (status != SVC_OK) return status;
  const uint32_t blockSize = info_.blockSize;
  // Keeps the division below from dividing by zero, and makes each piece at least one block,
  // without which the loop would not advance.
  if (blockSize == 0 || bytes < blockSize) return SMM_ST_BAD_ARGUMENT;
  std::memset(buffer, static_cast<int>(info_.fillByte), bytes);
  const uint32_t perWrite = bytes / blockSize;
  const uint32_t capacity = info_.capacity != kUnknownCapacity ? info_.capacity : 0;
  _tagSmmBlockIoControl control{};
  PrvSmm_InitBlockIoControl(&control, device_, SMM_WRITE_RETRIES, blockSize);
  for (uint32_t at = 0; at < capacity;) {
    const uint32_t count = std::min(perWrite, capacity - at);
    status = PrvSmm_WriteBlocks(&control, at, count, buffer);
    // An error before the first block keeps its own status. An error after some blocks falls
    // through to the count test, which reports the short write.
    if (status != SVC_OK && control.blocksDone == 0) return status;
    // A medium that took fewer blocks than asked was not overwritten in full.
    if (control.blocksDone != count) return SMM_ST_SHORT_FLUSH;
    at += count;
  }
  // Blocks may still sit in the drive's cache, so the erase counts as done only after the flush.
  status = PrvSmm_FlushCache(device_);
  if (status == SVC_OK) TrackRefreshIsNeeded();
  return status;
}

// A request block with a nonzero argument selects the secure erase; a null request block or a zero
// argument selects the quick one. Both paths meet again below, so the buffer is released on
// failure too.
uint32_t MediaDVDPRW::Erase(DCS_IOPB* iopb) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(kEraseBytes, 0, "Smm: MEDIADVDPRW erase buffer", &memory);
  if (status != SVC_OK) return status;
  const bool secure = iopb != nullptr && DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) != 0;
  status = secure ? SecureErase(static_cast<uint8_t*>(memory), kEraseBytes) : QuickErase();
  if (status == SVC_OK) TrackRefreshIsNeeded();
  SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  return status;
}

// Erases and reloads the track table at once, so that Open positions on the new layout. The format
// mark is cleared before the reload because LoadTrackInfo only sets it; if it is set again, the
// format did not take and the open fails.
uint32_t MediaDVDPRW::OpenErase(uint8_t* buffer) {
  uint32_t status = QuickErase();
  if (status != SVC_OK) return status;
  needsFormat_ = false;
  if (IsTrackRefreshNeeded()) {
    status = LoadTrackInfo(buffer);
    if (status == SVC_OK && needsFormat_) return SMM_ST_UNFORMATTED;
  }
  return status;
}

// Append keeps what is on the medium and formats only an unformatted one. Overwrite erases unless
// the medium is already empty and formatted. The result of positioning is ignored in both modes,
// so a failure there does not fail the open.
uint32_t MediaDVDPRW::Open(uint32_t mode, uint8_t* buffer) {
  if (mode < SMM_OPEN_READ || mode > SMM_OPEN_OVERWRITE) return SMM_ST_BAD_OPEN_MODE;
  uint32_t status = Media::Open(mode, buffer);
  if (status != SVC_OK) return status;
  if (mode == SMM_OPEN_APPEND) {
    // A damaged record: what lies on the medium is not known, so nothing is appended.
    if (damaged_) return SMM_ST_NO_RECORD;
    if (needsFormat_) {
      status = OpenErase(buffer);
      if (status != SVC_OK) return status;
    }
    SUP_IGNORE_STATUS(PositionForWrite());
  } else if (mode == SMM_OPEN_OVERWRITE) {
    if (!IsEmpty() || needsFormat_) {
      status = OpenErase(buffer);
      if (status != SVC_OK) return status;
    }
    SUP_IGNORE_STATUS(PositionForWrite());
  }
  return SVC_OK;
}

// Writes the session record, flushes, closes the session and flushes again. The first flush puts
// the record on the medium before the close. With nothing written since the last finalize it
// returns at once, so it may be called repeatedly.
uint32_t MediaDVDPRW::Finalize(uint8_t* buffer) {
  if (blocksWritten_ == 0) return SVC_OK;
  SessionInfo record(2048);
  uint32_t status = record.Bind(this, 0);
  if (status == SVC_OK) status = record.Write(info_.sessions, currentPba_, buffer);
  if (status == SVC_OK) status = PrvSmm_FlushCache(device_);
  if (status != SVC_OK) return status;
  // Cleared once the record is flushed. A failure before this point lets a later call write the
  // record again, while a failed close is not repeated.
  blocksWritten_ = 0;
  status = PrvSmm_CloseSession(device_);
  if (status == SVC_OK) status = PrvSmm_FlushCache(device_);
  if (status == SVC_OK) TrackRefreshIsNeeded();
  return status;
}

// ---- Factory ----

Media* PrvFactory_NewMedia(uint32_t type) {
  // Returns null both for an unknown type and when memory runs out. The new object has no device
  // until its Init, and the caller owns it until PrvFactory_DestroyMedia.
  switch (type) {
    case SMM_MEDIA_CD:
      return new (std::nothrow) MediaCD();
    case SMM_MEDIA_CDRW:
      return new (std::nothrow) MediaCDRW();
    case SMM_MEDIA_CDR:
      return new (std::nothrow) MediaCDR();
    case SMM_MEDIA_DVDP:
      return new (std::nothrow) MediaDVDP();
    case SMM_MEDIA_DVDPRW:
      return new (std::nothrow) MediaDVDPRW();
    case SMM_MEDIA_DVDPR:
      return new (std::nothrow) MediaDVDPR();
    case SMM_MEDIA_DVDM:
      return new (std::nothrow) MediaDVDM();
    case SMM_MEDIA_DVDMR:
      return new (std::nothrow) MediaDVDMR();
    case SMM_MEDIA_DVDMRW:
      return new (std::nothrow) MediaDVDMRW();
    default:
      return nullptr;
  }
}

// Deletes through the virtual destructor of the base, so the buffers of the actual kind are
// released too. Null is accepted and does nothing.
void PrvFactory_DestroyMedia(Media* media) {
  delete media;
}
