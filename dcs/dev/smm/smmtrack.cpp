// The optical driver's blocking factors and track table: how transfers are cut into a
// medium's units, and how the device controller's one stream of blocks maps onto the
// recorded areas of a disc, skipping the gaps between tracks.
#include <algorithm>

#include "smm_int.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Both bounds are valid lengths; NormalLength replaces only what lies outside 4 to 256.
constexpr uint32_t kFewestLength = 4;
constexpr uint32_t kMostLength = 256;
constexpr const char* kChunkTag = "Smm: media track allocation";
// READ TRACK INFORMATION: what an answer must hold for the fields taken here.
constexpr uint32_t kTrackInfoFixed = 20;
constexpr uint32_t kTrackHighByte = 32;
constexpr uint32_t kSessionHighByte = 33;

// An outlying length is replaced, not clamped: 3 and 257 both become kDefaultLength, while 4 and
// 256 are kept.
uint32_t NormalLength(uint32_t length) {
  return length < kFewestLength || length > kMostLength ? BlockingFactor::kDefaultLength : length;
}

}  // namespace

// ---- Blocking factor ----

BlockingFactor::BlockingFactor(uint32_t length, uint32_t mode) {
  // A mode other than the three below keeps the state Init sets, and the length given with it is
  // ignored.
  Init();
  if (mode == MEDIA_BLOCKING_MODE_PREFERRED || mode == MEDIA_BLOCKING_MODE_FIXED ||
      mode == MEDIA_BLOCKING_MODE_SINGLE) {
    mode_ = mode;
    length_ = NormalLength(length);
  }
}

// Mode 0 means "keep the current mode". The temporary is built as PREFERRED only so that the
// constructor normalises the length; its mode is then overwritten. Because the result goes through
// BlockFactorMerge, SVC_OK does not promise a change: a weaker mode or a shorter length leaves the
// stricter value standing.
uint32_t BlockingFactor::Set(uint32_t length, uint32_t mode) {
  if (mode > MEDIA_BLOCKING_MODE_SINGLE) return SMM_ST_BAD_ARGUMENT;
  BlockingFactor other(length, MEDIA_BLOCKING_MODE_PREFERRED);
  other.mode_ = mode != 0 ? mode : mode_;
  BlockFactorMerge(other);
  return SVC_OK;
}

// Combines two demands so that the stricter one wins, with the mode values serving as a ranking.
// PREFERRED 32 merged with SINGLE 16 gives SINGLE 32: the higher mode and the longer length, each
// taken on its own.
void BlockingFactor::BlockFactorMerge(const BlockingFactor& other) {
  switch (mode_) {
    case MEDIA_BLOCKING_MODE_NONE:
      if (other.mode_ > MEDIA_BLOCKING_MODE_NONE) {
        mode_ = other.mode_;
        length_ = other.length_;
      }
      return;
    case MEDIA_BLOCKING_MODE_PREFERRED:
    case MEDIA_BLOCKING_MODE_FIXED:
      // A lower-ranked demand is dropped whole, even if its length is the larger one.
      if (other.mode_ < mode_) return;
      length_ = std::max(length_, other.length_);
      mode_ = other.mode_;
      return;
    case MEDIA_BLOCKING_MODE_SINGLE:
      if (other.mode_ == MEDIA_BLOCKING_MODE_SINGLE) length_ = std::max(length_, other.length_);
      return;
    default:
      mode_ = MEDIA_BLOCKING_MODE_FIXED;
      length_ = kDefaultLength;
      return;
  }
}

// Splits count into what one transfer may take and what is left over. With length 16 and count 40,
// NONE gives 40 and 0, PREFERRED and FIXED give 32 and 8, SINGLE gives 16 and 24.
uint32_t BlockingFactor::AdjustIoBlocks(uint32_t count, uint32_t* remainder) const {
  uint32_t usable = 0;
  uint32_t rest = 0;
  switch (mode_) {
    case MEDIA_BLOCKING_MODE_NONE:
      usable = count;
      break;
    case MEDIA_BLOCKING_MODE_PREFERRED:
    case MEDIA_BLOCKING_MODE_FIXED:
      if (count < length_) {
        // Less than one unit, say 10 blocks of 16: PREFERRED lets the short transfer through,
        // FIXED takes nothing and returns all 10 as remainder.
        usable = mode_ == MEDIA_BLOCKING_MODE_PREFERRED ? count : 0;
        rest = count - usable;
      } else {
        rest = count % length_;
        usable = count - rest;
      }
      break;
    case MEDIA_BLOCKING_MODE_SINGLE:
      usable = count >= length_ ? length_ : 0;
      rest = count - usable;
      break;
    default:
      break;
  }
  if (remainder != nullptr) *remainder = rest;
  return usable;
}

// ---- Track table ----

TrackTable::TrackTable(uint32_t wantedTracks)
    : capacity_(std::clamp(wantedTracks, kFewestTracks, kMostTracks)),
      perChunk_(std::max((capacity_ + kMostChunks - 1) / kMostChunks, kFewestPerChunk)) {
  // perChunk_ is rounded up so that kMostChunks chunks cover the whole capacity. It is computed
  // from capacity_, so capacity_ has to be declared before it in the class.
  Init();
}

TrackTable::~TrackTable() {
  while (chunks_ != 0) SUP_IGNORE_STATUS(SvcReleaseMemory(chunk_[--chunks_]));
}

// Empties the table but keeps its chunks, which AllocateTrack then reuses; only the destructor
// releases them. Entry pointers taken earlier will see their contents overwritten by new tracks.
void TrackTable::Init() {
  InitTrackInfo(&leadIn_);
  count_ = 0;
}

void TrackTable::InitTrackInfo(_tagTRACK_INFO* entry) {
  *entry = _tagTRACK_INFO{};
  entry->mode = TRACK_MODE_UNSET;
}

// Returns null when the table is full or memory runs out, leaving count_ as it was. Chunks are
// never moved, so an entry's address holds while the table grows. With 8 entries per chunk, the
// track added at count_ 17 lands in chunk 2, slot 1.
_tagTRACK_INFO* TrackTable::AllocateTrack() {
  if (count_ >= capacity_) return nullptr;
  const uint32_t chunk = count_ / perChunk_;
  if (chunk >= kMostChunks) return nullptr;
  // False after Init for chunks that already exist, so refilling the table allocates nothing until
  // it outgrows them.
  if (chunk >= chunks_) {
    void* memory = nullptr;
    if (SvcAllocateMemory(perChunk_ * static_cast<uint32_t>(sizeof(_tagTRACK_INFO)), 0, kChunkTag,
                          &memory) != SVC_OK) {
      return nullptr;
    }
    chunk_[chunks_++] = static_cast<_tagTRACK_INFO*>(memory);
  }
  _tagTRACK_INFO* entry = &chunk_[chunk][count_ % perChunk_];
  InitTrackInfo(entry);
  ++count_;
  return entry;
}

_tagTRACK_INFO* TrackTable::IndexTrack(uint32_t index) const {
  if (index >= count_) return nullptr;
  return &chunk_[index / perChunk_][index % perChunk_];
}

uint32_t TrackTable::GetNumberOfDataBlocks() const {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    const _tagTRACK_INFO* entry = IndexTrack(i);
    // Skips entries whose free count exceeds their length, where the unsigned subtraction would
    // wrap.
    if (entry->freeBlocks < entry->length) total += entry->length - entry->freeBlocks;
  }
  return total;
}

uint32_t TrackTable::GetNumberOfFreeDataBlocks() const {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count_; ++i) total += IndexTrack(i)->freeBlocks;
  return total;
}

// Fills an entry from the drive's answer but does not set its length or startLba. The caller must
// supply the length before SetUpLbaEntries can number the tracks.
uint32_t TrackTable::SaveScsiTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                                       uint32_t bytes) {
  if (answer == nullptr) return SMM_ST_NO_MEMORY;
  if (entry == nullptr || bytes < 2) return SMM_ST_BAD_ARGUMENT;
  // The answer's own length, within what the drive transferred.
  uint32_t declared = 0;
  SUP_IGNORE_STATUS(ScsGet2(answer, &declared));
  // The length field does not count its own two bytes. Declared 34 with 36 transferred gives 36;
  // with only 28 transferred it gives 28, and the high bytes at 32 and 33 are then not read.
  const uint32_t length = std::min(declared + 2, bytes);
  if (length < kTrackInfoFixed) return SMM_ST_BAD_ARGUMENT;
  entry->trackNumber = answer[2];
  if (length > kTrackHighByte) entry->trackNumber += uint32_t{answer[kTrackHighByte]} << 8;
  entry->session = answer[3];
  if (length > kSessionHighByte) entry->session += uint32_t{answer[kSessionHighByte]} << 8;
  entry->startPba = SmmGet4(answer + 8);
  entry->freeBlocks = SmmGet4(answer + 16);
  // A track with no free blocks is COMPLETE whatever mode the caller passed.
  entry->mode = entry->freeBlocks != 0 ? mode : TRACK_MODE_COMPLETE;
  return SVC_OK;
}

// Orders the tracks by startPba, which SetUpLbaEntries and the address searches rely on. Contents
// are swapped, not entries, so a pointer held from before may afterwards describe another track.
void TrackTable::Sort() {
  for (uint32_t i = 0; i + 1 < count_; ++i) {
    for (uint32_t j = i + 1; j < count_; ++j) {
      _tagTRACK_INFO* first = IndexTrack(i);
      _tagTRACK_INFO* later = IndexTrack(j);
      if (first->startPba > later->startPba) std::swap(*first, *later);
    }
  }
}

// Numbers the recorded blocks consecutively across tracks, so it must follow Sort. Tracks at PBA 0
// with 100 recorded blocks and at PBA 150 with 30 get startLba 0 and 100.
void TrackTable::SetUpLbaEntries() {
  uint32_t lba = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    _tagTRACK_INFO* entry = IndexTrack(i);
    entry->startLba = lba;
    if (entry->freeBlocks > entry->length) {
      Msg(SMM_TRACE,
          "Smm: !!length or free blocks invalid!! TrackNo: %2ld  SessionNo: %2ld  Length: %8ld "
          "FreeBlocks: %8ld",
          static_cast<long>(entry->trackNumber), static_cast<long>(entry->session),
          static_cast<long>(entry->length), static_cast<long>(entry->freeBlocks));
      // Either repair makes both values equal, so the track counts as empty and the subtraction
      // below cannot wrap.
      if (entry->length != 0) {
        entry->freeBlocks = entry->length;
      } else {
        entry->length = entry->freeBlocks;
      }
    }
    Msg(SMM_TRACE,
        "Smm: Flags %2x Mode: %2ld  TrackNo: %2ld  SessionNo: %2ld  StartPBA: %8ld  StartLBA: "
        "%8ld  Length: %8ld FreeBlocks: %8ld",
        entry->flags, static_cast<long>(entry->mode), static_cast<long>(entry->trackNumber),
        static_cast<long>(entry->session), static_cast<long>(entry->startPba),
        static_cast<long>(entry->startLba), static_cast<long>(entry->length),
        static_cast<long>(entry->freeBlocks));
    lba += entry->length - entry->freeBlocks;
  }
}

// Finds where a read at pba really starts. If the first track's data ends at 100 and the next
// track starts at 150, a read at 120 is moved to 150.
uint32_t TrackTable::AdjustPbaForRead(uint32_t pba, _tagTRACK_INFO** entry,
                                      uint32_t* address) const {
  *entry = nullptr;
  *address = 0;
  if (count_ == 0) return SMM_ST_NO_TRACKS;
  if (GetNumberOfDataBlocks() == 0) return SMM_ST_BLANK_MEDIUM;
  _tagTRACK_INFO* first = IndexTrack(0);
  _tagTRACK_INFO* last = IndexTrack(count_ - 1);
  if (pba < first->startPba) {
    *entry = first;
    return SMM_ST_BEGINNING;
  }
  if (pba >= TrackEndOfData(*last)) {
    *entry = last;
    *address = TrackEndOfData(*last);
    return SMM_ST_END_OF_DATA;
  }
  uint32_t at = count_ - 1;
  while (at > 0 && IndexTrack(at)->startPba > pba) --at;
  // Past a track's recorded part the read goes on in the next track.
  if (pba >= TrackEndOfData(*IndexTrack(at)) && at + 1 < count_) ++at;
  _tagTRACK_INFO* chosen = IndexTrack(at);
  // Takes effect when the step above crossed a gap, since pba then still lies before the chosen
  // track.
  pba = std::max(pba, chosen->startPba);
  *entry = chosen;
  if (pba < TrackEndOfData(*chosen)) {
    *address = pba;
    return SVC_OK;
  }
  *address = TrackEndOfData(*chosen);
  return SMM_ST_END_OF_DATA;
}

// Picks the first track in table order that has room and continues at the end of its recorded
// data. With every track full, *entry stays null.
uint32_t TrackTable::AdjustPbaForWrite(_tagTRACK_INFO** entry, uint32_t* address) const {
  *entry = nullptr;
  *address = 0;
  if (count_ == 0) return SMM_ST_NO_TRACKS;
  for (uint32_t i = 0; i < count_; ++i) {
    _tagTRACK_INFO* track = IndexTrack(i);
    if (track->freeBlocks == 0) continue;
    *entry = track;
    *address = TrackEndOfData(*track);
    return SVC_OK;
  }
  return SMM_ST_END_OF_MEDIUM;
}

// Turns a stream block into a disc address; SetUpLbaEntries must have run. With startLba 100 at
// startPba 150, block 110 becomes 160.
uint32_t TrackTable::SetPbaFromLba(uint32_t lba, uint32_t* pba) const {
  *pba = 0;
  if (count_ == 0) return SMM_ST_NO_TRACKS;
  if (GetNumberOfDataBlocks() == 0) return SMM_ST_BLANK_MEDIUM;
  const _tagTRACK_INFO* last = IndexTrack(count_ - 1);
  if (lba >= last->startLba + last->length - last->freeBlocks) {
    *pba = TrackEndOfData(*last);
    return SMM_ST_END_OF_DATA;
  }
  // Searching from the end matters for empty tracks, which share their startLba with the next
  // track: the later one, which holds the block, is found first.
  uint32_t at = count_ - 1;
  while (at > 0 && IndexTrack(at)->startLba > lba) --at;
  const _tagTRACK_INFO* track = IndexTrack(at);
  *pba = lba - track->startLba + track->startPba;
  return SVC_OK;
}
