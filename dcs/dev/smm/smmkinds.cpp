// The optical media kinds. Writes advance the current block and use up the write entry's free
// blocks; closing after writing finalises the medium so that the next session can be
// appended, and leaves a track refresh pending so the next open reads the disc again.
#include <algorithm>
#include <cstring>
#include <functional>

#include "smm_kinds.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

// This value marks a medium whose size is not known. SecureErase turns it into 0 blocks instead of
// passing 0xFFFFFFFF on as a length.
constexpr uint32_t kUnknownCapacity = 0xFFFFFFFF;

// The Open methods below ask this before they call Media::Open, so a bad mode is refused before
// the drive speed is set or the track table is loaded.
bool ModeKnown(uint32_t mode) {
  return mode >= SMM_OPEN_READ && mode <= SMM_OPEN_OVERWRITE;
}

// The track size of a track information answer, 0 when it is not there.
uint32_t TrackSize(const uint8_t* answer, uint32_t bytes) {
  // The size takes four bytes at offset 24, so 24 + 4 = 28 bytes must have arrived. With fewer,
  // the buffer may still hold bytes of an earlier answer there, which must not be taken for a
  // size.
  return bytes >= 28 ? SmmGet4(answer + 24) : 0;
}

// The default blocking type for the time of one call.
class BlockingFor {
 public:
  // Keep the object in a named local. An unnamed temporary would be destroyed at the end of its
  // own statement and put the old type back before the operation starts.
  BlockingFor(Media* media, uint32_t type)
      : media_(media), previous_(media->SetDefaultBlockingType(type)) {}
  ~BlockingFor() { SUP_IGNORE_STATUS(media_->SetDefaultBlockingType(previous_)); }
  // A copy would restore the previous type a second time, perhaps in the middle of another
  // operation.
  BlockingFor(const BlockingFor&) = delete;
  BlockingFor& operator=(const BlockingFor&) = delete;

 private:
  Media* media_;
  uint32_t previous_;
};

// A device action pushed for the time of one operation.
// The write record's transfer, and its reply: the block size the medium takes and the blocks
// written.
struct WriteCall {
  DCS_IOPB* iopb;
  DCS_IOPB_TRANSFER transfer{};
  // Take has to succeed before Reply is used: Reply puts the whole local transfer back into the
  // record, so without Take it would overwrite the caller's values with the initial ones.
  uint32_t Take() { return DcsClsGetIopbTransfer(iopb, &transfer); }
  void Reply() { SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb)); }
};

// A missing record counts as kind 0, the same as an argument of 0. For DVD-RW that selects
// QuickErase, and any other value selects SecureErase.
uint32_t EraseKind(const DCS_IOPB* iopb) {
  return iopb != nullptr ? DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) : 0;
}

}  // namespace

// ---- Writing into track entries ----

uint32_t Media::PositionForWrite() {
  _tagTRACK_INFO* entry = nullptr;
  uint32_t address = 0;
  // The entry and the address are found together and stored together. On failure both members keep
  // their former values, so they go on describing the same place.
  const uint32_t status = tracks_.AdjustPbaForWrite(&entry, &address);
  if (status != SVC_OK) return status;
  writeEntry_ = entry;
  // SetCurrentPBA returns the position it settled on, not a status, so there is no error here to
  // pass on.
  SUP_IGNORE_STATUS(SetCurrentPBA(address));
  return SVC_OK;
}

// Shared write loop of MediaCDR and MediaDVDPR. Each pass finds the next writable entry, writes
// one run into it and reports the run through counted, so a request may spread over several
// entries. With cutByFactor each run is also fitted to the write factor. The caller's callback
// does the bookkeeping that its Finalize later depends on.
uint32_t Media::WriteIntoEntries(DCS_IOPB* iopb, bool cutByFactor,
                                 const std::function<void(uint32_t, bool)>& counted) {
  const BlockingFor blocking(this, MEDIA_BLOCKING_WRITE);
  uint32_t space = BlocksRemaining();
  if (space == 0) return SMM_ST_END_OF_MEDIUM;
  WriteCall call{iopb};
  uint32_t status = call.Take();
  if (status != SVC_OK) return status;
  const uint32_t blockSize = info_.blockSize;
  _tagSmmBlockIoControl control{};
  PrvSmm_InitBlockIoControl(&control, device_, SMM_WRITE_RETRIES, blockSize);
  // The request is measured in bytes because the caller's block size may differ from the medium's:
  // 8 blocks of 512 bytes are 4096 bytes, or 2 blocks of 2048. The product is formed in 64 bits so
  // that two large 32-bit factors cannot wrap.
  uint64_t bytes = uint64_t{call.transfer.blockSize} * call.transfer.blocks;
  // From here the record serves as the reply: the medium's block size, and a count that starts at
  // 0 and grows with each run.
  call.transfer.blockSize = blockSize;
  call.transfer.blocks = 0;
  const uint8_t* at = call.transfer.data;
  // A tail smaller than one medium block is not written. With 2048-byte blocks, 5000 bytes give 2
  // blocks, and the reply's count of 2 tells the caller that 904 bytes were left. The test for a
  // zero block size also keeps the division below valid.
  while (blockSize != 0 && bytes >= blockSize) {
    status = PositionForWrite();
    if (status != SVC_OK) break;
    // A run is held to the smallest of three limits: what the caller still has, what the medium
    // has free and what this entry has free. With 50 blocks wanted, 400 free on the medium and 30
    // in the entry, the run is 30, and the next pass looks for a place for the other 20.
    uint32_t count = static_cast<uint32_t>(
        std::min<uint64_t>({bytes / blockSize, space, writeEntry_->freeBlocks}));
    if (cutByFactor) count = writeFactor_.AdjustIoBlocks(count, nullptr);
    if (count == 0) {
      // No whole unit of the write factor is left: end instead of repeating empty writes.
      status = SMM_ST_BAD_ARGUMENT;
      break;
    }
    uint32_t done = count;
    const bool record = (writeEntry_->flags & TRACK_FLAG_RECORD) != 0;
    if (record) {
      // The record area keeps the driver's own record: the stream's blocks there must hold
      // nothing but the fill byte, or they would be dropped unseen.
      const uint64_t length = uint64_t{count} * blockSize;
      if (!std::all_of(at, at + length, [&](uint8_t b) { return b == info_.fillByte; })) {
        status = SMM_ST_BAD_ARGUMENT;
        break;
      }
      status = SVC_OK;
    } else {
      status = PrvSmm_WriteBlocks(&control, currentPba_, count, at);
      // A failed write may still have put some blocks on the medium. Taking the count from the
      // control block keeps the position and the free counts in step with the disc before the
      // error ends the loop.
      done = control.blocksDone;
    }
    call.transfer.blocks += done;
    currentPba_ += done;
    writeEntry_->freeBlocks -= done;
    space -= std::min(space, done);
    // The flag is true just for runs that went to the device without error. Record area runs are
    // counted but reported as not transferred, so they do not make a CD-R track count as open.
    counted(done, !record && status == SVC_OK);
    // Using up the last free block ends the call with the end of medium status even when the whole
    // request fitted, and it replaces the status of the write itself. The caller has to read the
    // block count to learn what was stored.
    if (space == 0) {
      status = SMM_ST_END_OF_MEDIUM;
      break;
    }
    bytes -= uint64_t{done} * blockSize;
    at += uint64_t{done} * blockSize;
    if (status != SVC_OK) break;
  }
  // The reply is sent on each way out of the loop, errors included, so a partly finished write
  // still reports its blocks.
  call.Reply();
  return status;
}

// ---- CD ----

uint32_t MediaCD::Init(_tagSmmDevice* device, const _tagMEDIA_FEATURES* features, uint8_t* buffer) {
  SUP_IGNORE_STATUS(Media::Init(device, features, buffer));
  const uint32_t status = PrvSmm_SelectMediaWriteMode(device, SMM_WRITE_TAO);
  if (status == SVC_OK) TrackRefreshIsNeeded();
  return status;
}

uint32_t MediaCD::SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                                uint32_t bytes) {
  const uint32_t status = Media::SaveTrackInfo(entry, mode, answer, bytes);
  // The length is set outright here, while the DVD kinds keep the larger of the two values. An
  // answer under 28 bytes therefore gives a CD track the length 0.
  if (status == SVC_OK) entry->length = TrackSize(answer, bytes);
  return status;
}

uint32_t MediaCDR::Init(_tagSmmDevice* device, const _tagMEDIA_FEATURES* features,
                        uint8_t* buffer) {
  const uint32_t status = MediaCD::Init(device, features, buffer);
  padPending_ = false;
  trackOpen_ = false;
  blocksWritten_ = 0;
  return status;
}

uint32_t MediaCDR::Open(uint32_t mode, uint8_t* buffer) {
  if (!ModeKnown(mode)) return SMM_ST_BAD_OPEN_MODE;
  const uint32_t status = Media::Open(mode, buffer);
  if (status != SVC_OK) return status;
  // Appending needs a writable place at once, so a disc without one fails at open and not at the
  // first write. Overwriting goes the same way, but just on an empty disc, as nothing recorded
  // here can be replaced.
  if (mode == SMM_OPEN_APPEND) return PositionForWrite();
  if (mode == SMM_OPEN_OVERWRITE) return IsEmpty() ? PositionForWrite() : SMM_ST_HOLDS_DATA;
  return SVC_OK;
}

uint32_t MediaCDR::Write(DCS_IOPB* iopb) {
  return WriteIntoEntries(iopb, false, [this](uint32_t done, bool transferred) {
    blocksWritten_ += done;
    if (!transferred) return;
    trackOpen_ = true;
    // Data sent to the first track makes it a candidate for padding. Whether padding is really
    // needed is decided in Finalize, from the position reached.
    if (writeEntry_->trackNumber == info_.firstTrack) padPending_ = true;
  });
}

uint32_t MediaCDR::Finalize(uint8_t* buffer) {
  // This makes a second call harmless: after a successful Close the count is 0, so the Finalize in
  // Deinit returns without closing another track or session.
  if (blocksWritten_ == 0) return SVC_OK;
  // A first track shorter than the drive's packet setting is padded up to it.
  if (padPending_ && currentPba_ < device_->packetSizeSetting && writeEntry_ != nullptr) {
    padPending_ = false;
    if (info_.blockSize > SMM_IO_BUFFER_BYTES) return SMM_ST_BUFFER_TOO_SMALL;
    std::memset(buffer, static_cast<int>(info_.fillByte), info_.blockSize);
    _tagSmmBlockIoControl control{};
    PrvSmm_InitBlockIoControl(&control, device_, SMM_WRITE_RETRIES, info_.blockSize);
    while (currentPba_ < device_->packetSizeSetting && writeEntry_->freeBlocks != 0) {
      if (PrvSmm_WriteBlocks(&control, currentPba_, 1, buffer) != SVC_OK) break;
      ++currentPba_;
      --writeEntry_->freeBlocks;
    }
  }
  // The drive's cache is flushed before the track is closed, so that the written data is on the
  // disc by then. If the flush fails, trackOpen_ and blocksWritten_ stay set and a later call
  // starts again from here.
  uint32_t status = PrvSmm_FlushCache(device_);
  if (status != SVC_OK) return status;
  if (trackOpen_) {
    trackOpen_ = false;
    status = PrvSmm_CloseTrack(device_, writeEntry_ != nullptr ? writeEntry_->trackNumber : 0);
    // The refresh is asked for before the status is looked at, because even a failed close may
    // have changed what the disc reports about its tracks.
    TrackRefreshIsNeeded();
    if (status == SVC_OK) status = PrvSmm_CloseSession(device_);
    if (status != SVC_OK) return status;
  }
  blocksWritten_ = 0;
  return SVC_OK;
}

uint32_t MediaCDR::Close(uint8_t* buffer) {
  const uint32_t status = Finalize(buffer);
  return status != SVC_OK ? status : Media::Close(buffer);
}

uint32_t MediaCDR::Deinit(uint8_t* buffer) {
  const uint32_t status = Finalize(buffer);
  // Finalising has to come first: Media::Deinit clears device_, which the flush and close calls
  // need. If finalising fails, the device stays attached.
  return status != SVC_OK ? status : Media::Deinit(buffer);
}

uint32_t MediaCDR::Erase(DCS_IOPB*) {
  return IsEmpty() ? uint32_t{SVC_OK} : uint32_t{SMM_ST_READ_ONLY};
}

uint32_t MediaCDRW::Open(uint32_t mode, uint8_t* buffer) {
  if (!ModeKnown(mode)) return SMM_ST_BAD_OPEN_MODE;
  // Media::Open is called directly, not MediaCDR::Open, because that one refuses to overwrite a
  // disc that holds data, while this kind can blank it.
  uint32_t status = Media::Open(mode, buffer);
  if (status != SVC_OK) return status;
  if (mode == SMM_OPEN_READ) return SVC_OK;
  if (mode == SMM_OPEN_OVERWRITE && !IsEmpty()) {
    status = PrvSmm_Blank(device_, 1, 0);
    if (status != SVC_OK) return status;
    // Called for its side effect of clearing the flag. The table is loaded in the next step
    // anyway, and a flag left set would make the next open load it once more.
    SUP_IGNORE_STATUS(IsTrackRefreshNeeded());
    status = LoadTrackInfo(buffer);
    if (status != SVC_OK) return status;
  }
  return PositionForWrite();
}

uint32_t MediaCDRW::Erase(DCS_IOPB* iopb) {
  // Kind 0 passes 1, the value Open also uses before overwriting. Any other kind passes 0.
  const uint32_t status = PrvSmm_Blank(device_, EraseKind(iopb) != 0 ? 0 : 1, 0);
  TrackRefreshIsNeeded();
  return status;
}

// ---- DVD- ----

uint32_t MediaDVDM::SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                                  uint32_t bytes) {
  const uint32_t status = Media::SaveTrackInfo(entry, mode, answer, bytes);
  // The larger length wins, so a short answer, for which TrackSize gives 0, leaves the length
  // already stored in the entry untouched.
  if (status == SVC_OK) entry->length = std::max(entry->length, TrackSize(answer, bytes));
  return status;
}

MediaDVDMR::~MediaDVDMR() {
  PadBufferDrop();
}

uint32_t MediaDVDMR::Open(uint32_t mode, uint8_t* buffer) {
  if (!ModeKnown(mode)) return SMM_ST_BAD_OPEN_MODE;
  uint32_t status = Media::Open(mode, buffer);
  if (status != SVC_OK) return status;
  if (mode == SMM_OPEN_READ) return SVC_OK;
  if (mode == SMM_OPEN_OVERWRITE && !IsEmpty()) return SMM_ST_HOLDS_DATA;
  status = PrvSmm_SelectMediaWriteMode(device_, SMM_WRITE_PACKET);
  return status != SVC_OK ? status : PrepareForWrite(buffer);
}

// Last step of a write open for DVD-R and DVD-RW. The table must be fresh before a place is
// chosen, since a format just done by MediaDVDMRW::Open makes the old entries wrong. The pad is
// enabled last because the decision looks at writeEntry_ and the pad's target is the new position.
uint32_t MediaDVDMR::PrepareForWrite(uint8_t* buffer) {
  if (IsTrackRefreshNeeded()) {
    const uint32_t status = LoadTrackInfo(buffer);
    if (status != SVC_OK) return status;
  }
  _tagTRACK_INFO* entry = nullptr;
  uint32_t address = 0;
  uint32_t status = tracks_.AdjustPbaForWrite(&entry, &address);
  if (status != SVC_OK) return status;
  writeEntry_ = entry;
  SUP_IGNORE_STATUS(SetCurrentPBA(address));
  if (IsPadBufferNeeded()) status = PadBufferEnable(currentPba_);
  return status;
}

bool MediaDVDMR::IsPadBufferNeeded() const {
  const uint32_t mode = writeFactor_.GetMode();
  if (mode == MEDIA_BLOCKING_MODE_FIXED || mode == MEDIA_BLOCKING_MODE_SINGLE) return true;
  return writeEntry_ != nullptr &&
         (writeEntry_->mode == TRACK_MODE_RESERVED || writeEntry_->mode == TRACK_MODE_PACKET);
}

void MediaDVDMR::PadBufferDrop() {
  if (pad_.data != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(pad_.data));
  // Resetting the whole structure also clears the pointer and the enabled mark, so a second drop,
  // such as the destructor's after Deinit, releases nothing twice.
  pad_ = PadBuffer{};
}

uint32_t MediaDVDMR::PadBufferEnable(uint32_t target) {
  pad_.target = target;
  // A pad that is already enabled keeps its memory and moves to the new target.
  if (pad_.enabled) return SVC_OK;
  PadBufferDrop();
  pad_.target = target;
  uint32_t unit = writeFactor_.GetLength();
  // A unit outside 4 to 256 blocks is replaced by 16, and the write factor is set to match, so
  // that the factor and the pad agree. With 2048-byte blocks the pad then takes 16 * 2048 = 32768
  // bytes.
  if (unit < 4 || unit > 256) {
    SUP_IGNORE_STATUS(SetBlockingFactor(16, MEDIA_BLOCKING_MODE_FIXED, MEDIA_BLOCKING_WRITE));
    unit = 16;
  }
  void* memory = nullptr;
  const uint32_t bytes = unit * info_.blockSize;
  const uint32_t status = SvcAllocateMemory(bytes, 0, "Smm: MEDIADVDMR padding buffer", &memory);
  if (status != SVC_OK) return status;
  pad_.data = static_cast<uint8_t*>(memory);
  pad_.bytes = bytes;
  pad_.blocks = unit;
  pad_.fill = static_cast<uint8_t>(info_.fillByte);
  // The fill bytes are laid down in advance, so whatever part of a unit the data does not reach is
  // already padded when the unit is flushed.
  std::memset(pad_.data, pad_.fill, bytes);
  pad_.level = 0;
  pad_.enabled = true;
  return SVC_OK;
}

// Moves the caller's side of the write on: blocks taken, source pointer and logical position.
// Blocks waiting in the pad count here too, so currentPba_ can be ahead of pad_.target, where the
// next unit really goes.
void MediaDVDMR::UpdateWriteControl(uint32_t blocks, uint32_t retries) {
  taken_ += blocks;
  control_.position += uint64_t{blocks} * control_.blockSize;
  control_.retries += retries;
  currentPba_ += blocks;
}

uint32_t MediaDVDMR::PadBufferFlush() {
  if (pad_.level == 0) return SVC_OK;
  _tagSmmBlockIoControl control{};
  PrvSmm_InitBlockIoControl(&control, device_, control_.maxRetries, info_.blockSize);
  // The whole unit is written even when the pad is partly filled. With 4 of 16 blocks used, 12
  // blocks of fill follow the data.
  const uint32_t status = PrvSmm_WriteBlocks(&control, pad_.target, pad_.blocks, pad_.data);
  toMedium_ += control.blocksDone;
  if (control.blocksDone != 0) written_ = true;
  // After an incomplete write the level and the data are kept. A write that claims success but
  // moved too few blocks is turned into an error, so the caller does not go on as if the unit were
  // stored.
  if (control.blocksDone != pad_.blocks) return status != SVC_OK ? status : SMM_ST_SHORT_FLUSH;
  pad_.target += pad_.blocks;
  control_.retries += control.retries;
  std::memset(pad_.data, pad_.fill, pad_.bytes);
  pad_.level = 0;
  return SVC_OK;
}

// Sends whole units straight from the caller's memory and keeps the rest in the pad. With a target
// of 100, a unit of 16 and 20 blocks given, 16 go to address 100 and 4 wait: taken_ is 20,
// toMedium_ 16 and the target 116. The next 12 blocks fill the pad, which is flushed at 116.
uint32_t MediaDVDMR::PadBufferWrite() {
  const uint32_t blockSize = control_.blockSize;
  uint64_t bytes = uint64_t{left_} * blockSize;
  auto take = [&](uint64_t moved, uint32_t retries) {
    const uint32_t blocks = static_cast<uint32_t>(moved / blockSize);
    UpdateWriteControl(blocks, retries);
    left_ -= blocks;
    bytes -= moved;
  };
  // Waiting data comes before the new data on the disc, so the pad must be filled and flushed
  // before a unit may go out directly.
  if (pad_.level != 0) {
    const uint64_t copied = std::min<uint64_t>(pad_.bytes - pad_.level, bytes);
    std::memcpy(pad_.data + pad_.level, control_.position, copied);
    pad_.level += static_cast<uint32_t>(copied);
    // take moves control_.position, so it has to follow the copy that reads from there.
    take(copied, 0);
    if (pad_.level < pad_.bytes) return SVC_OK;
    const uint32_t status = PadBufferFlush();
    if (status != SVC_OK) return status;
    if (pad_.level != 0 || bytes == 0) return SVC_OK;
  }
  while (bytes >= pad_.bytes) {
    _tagSmmBlockIoControl unit{};
    PrvSmm_InitBlockIoControl(&unit, device_, control_.maxRetries, blockSize);
    const uint32_t status = PrvSmm_WriteBlocks(&unit, pad_.target, pad_.blocks, control_.position);
    toMedium_ += unit.blocksDone;
    take(uint64_t{unit.blocksDone} * blockSize, unit.retries);
    pad_.target += unit.blocksDone;
    if (status != SVC_OK) return status;
  }
  if (bytes != 0) {
    std::memcpy(pad_.data, control_.position, bytes);
    pad_.level = static_cast<uint32_t>(bytes);
    take(bytes - bytes % blockSize, 0);
  }
  return SVC_OK;
}

uint32_t MediaDVDMR::DirectWrite() {
  while (left_ != 0) {
    const uint32_t count = writeFactor_.AdjustIoBlocks(left_, nullptr);
    if (count == 0) return SMM_ST_BAD_ARGUMENT;  // no whole unit left: never an empty loop
    _tagSmmBlockIoControl transfer{};
    PrvSmm_InitBlockIoControl(&transfer, device_, control_.maxRetries, control_.blockSize);
    const uint32_t status = PrvSmm_WriteBlocks(&transfer, currentPba_, count, control_.position);
    toMedium_ += transfer.blocksDone;
    left_ -= transfer.blocksDone;
    UpdateWriteControl(transfer.blocksDone, transfer.retries);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t MediaDVDMR::Write(DCS_IOPB* iopb) {
  const BlockingFor blocking(this, MEDIA_BLOCKING_WRITE);
  if (writeEntry_ == nullptr || writeEntry_->freeBlocks == 0) return SMM_ST_END_OF_MEDIUM;
  WriteCall call{iopb};
  uint32_t status = call.Take();
  if (status != SVC_OK) return status;
  const uint32_t blockSize = info_.blockSize;
  if (blockSize == 0) return SMM_ST_BAD_ARGUMENT;
  PrvSmm_InitBlockIoControl(&control_, device_, SMM_WRITE_RETRIES, blockSize);
  control_.bufferStart = call.transfer.data;
  control_.position = call.transfer.data;
  // The request is converted to medium blocks and cut to the free blocks of the entry: 10 blocks
  // of 1024 bytes become 5 of 2048. The reply's count shows the caller where the cut fell.
  left_ = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{call.transfer.blocks} * call.transfer.blockSize / blockSize,
                         writeEntry_->freeBlocks));
  taken_ = 0;
  toMedium_ = 0;
  call.transfer.blockSize = blockSize;
  call.transfer.blocks = 0;
  const bool fixedTrack =
      writeEntry_->mode == TRACK_MODE_RESERVED || writeEntry_->mode == TRACK_MODE_PACKET;
  const bool padded =
      pad_.enabled && (fixedTrack || writeFactor_.GetMode() == MEDIA_BLOCKING_MODE_FIXED);
  status = padded ? PadBufferWrite() : DirectWrite();
  // The caller is told how many blocks were accepted, including those still in the pad, while the
  // entry's free count goes down by what reached the medium. The min keeps that unsigned count
  // from wrapping below 0.
  call.transfer.blocks += taken_;
  writeEntry_->freeBlocks -= std::min(toMedium_, writeEntry_->freeBlocks);
  if (toMedium_ != 0) written_ = true;
  call.Reply();
  return writeEntry_->freeBlocks != 0 ? status : uint32_t{SMM_ST_END_OF_MEDIUM};
}

uint32_t MediaDVDMR::Finalize(uint8_t*) {
  uint32_t status = SVC_OK;
  if (pad_.enabled) {
    // The pad is flushed before written_ is tested. A short write may have stayed wholly in the
    // pad with written_ still false, and this flush is then what sets it.
    status = PadBufferFlush();
    if (status != SVC_OK) return status;
  }
  if (!written_) return SVC_OK;
  status = PrvSmm_FlushCache(device_);
  if (status != SVC_OK) return status;
  if (writeOnce_) {
    status = PrvSmm_CloseTrack(device_, writeEntry_ != nullptr ? writeEntry_->trackNumber : 0);
    if (status != SVC_OK) return status;
    TrackRefreshIsNeeded();
  }
  status = PrvSmm_CloseSession(device_);
  if (status != SVC_OK) return status;
  // Cleared once the session is closed. If an earlier step fails, the mark stays set and the next
  // call runs the closing steps again.
  written_ = false;
  TrackRefreshIsNeeded();
  return PrvSmm_FlushCache(device_);
}

uint32_t MediaDVDMR::Close(uint8_t* buffer) {
  const uint32_t status = Finalize(buffer);
  return status != SVC_OK ? status : Media::Close(buffer);
}

uint32_t MediaDVDMR::Deinit(uint8_t* buffer) {
  PadBufferDrop();
  return Media::Deinit(buffer);
}

uint32_t MediaDVDMR::Erase(DCS_IOPB*) {
  return IsEmpty() ? uint32_t{SVC_OK} : uint32_t{SMM_ST_HOLDS_DATA};
}

uint32_t MediaDVDMRW::Open(uint32_t mode, uint8_t* buffer) {
  if (!ModeKnown(mode)) return SMM_ST_BAD_OPEN_MODE;
  uint32_t status = Media::Open(mode, buffer);
  // A blank disc is no obstacle here, since the format that follows makes it writable.
  // PrepareForWrite then loads the table that the blank status cut short.
  if (status != SVC_OK && status != SMM_ST_BLANK_MEDIUM) return status;
  if (mode == SMM_OPEN_READ) return SVC_OK;
  status = mode == SMM_OPEN_APPEND ? GrowSession() : QuickErase();
  return status != SVC_OK ? status : PrepareForWrite(buffer);
}

uint32_t MediaDVDMRW::FormatWith(uint32_t action, uint32_t blocks, uint8_t typeByte) {
  // The action lasts as long as this named local, so it covers the mode selection and the format
  // and ends on each return path.
  const SmmDeviceAction pushed(device_, action);
  uint32_t status = PrvSmm_SelectMediaWriteMode(device_, SMM_WRITE_SAO);
  if (status != SVC_OK) return status;
  _tagFORMAT_MM_DESCRIPTOR descriptor{};
  SmmSetFormatDescriptor(&descriptor, blocks, 0, 16);
  // The format type sits above the two low bits of this byte, hence the shifts in the callers:
  // 0x13 << 2 is 0x4C, and (0x10 << 2) | 0x01 is 0x41.
  descriptor.bytes[8] = typeByte;
  status = PrvSmm_FormatUnit(device_, &descriptor);
  if (status == SVC_OK) TrackRefreshIsNeeded();
  return status;
}

uint32_t MediaDVDMRW::GrowSession() {
  return FormatWith(SMM_ACTION_GROW_SESSION, 0, 0x13 << 2);
}

uint32_t MediaDVDMRW::QuickErase() {
  return FormatWith(SMM_ACTION_QUICK_ERASE, 0, 0x15 << 2);
}

// Format type 0x10 with the byte's low bit set: the whole capacity is written over.
uint32_t MediaDVDMRW::SecureErase() {
  const uint32_t blocks = info_.capacity != kUnknownCapacity ? info_.capacity : 0;
  return FormatWith(SMM_ACTION_QUICK_ERASE, blocks, (0x10 << 2) | 0x01);
}

uint32_t MediaDVDMRW::Erase(DCS_IOPB* iopb) {
  return EraseKind(iopb) != 0 ? SecureErase() : QuickErase();
}

// ---- DVD+ ----

uint32_t MediaDVDP::SetUpBlankMedia(uint32_t session, uint32_t trackNumber) {
  // Describes a blank disc as a single open track from address 0 whose whole capacity is free, so
  // the usual search for a write position has an entry to find.
  _tagTRACK_INFO* entry = tracks_.AllocateTrack();
  if (entry == nullptr) return SMM_ST_NO_MEMORY;
  entry->mode = TRACK_MODE_OPEN;
  entry->session = session;
  entry->trackNumber = trackNumber;
  entry->length = info_.capacity;
  entry->freeBlocks = info_.capacity;
  entry->startPba = 0;
  entry->startLba = 0;
  return SVC_OK;
}

uint32_t MediaDVDPR::SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                                   uint32_t bytes) {
  const uint32_t status = Media::SaveTrackInfo(entry, mode, answer, bytes);
  if (status == SVC_OK) entry->length = std::max(entry->length, TrackSize(answer, bytes));
  return status;
}

uint32_t MediaDVDPR::Open(uint32_t mode, uint8_t* buffer) {
  if (!ModeKnown(mode)) return SMM_ST_BAD_OPEN_MODE;
  const uint32_t status = Media::Open(mode, buffer);
  if (status != SVC_OK) return status;
  if (mode == SMM_OPEN_OVERWRITE && !IsEmpty()) return SMM_ST_HOLDS_DATA;
  // A disc without a writable place still opens. The write loop looks for a position again on each
  // pass, so the failure shows up there.
  if (mode != SMM_OPEN_READ) SUP_IGNORE_STATUS(PositionForWrite());
  return SVC_OK;
}

uint32_t MediaDVDPR::Write(DCS_IOPB* iopb) {
  return WriteIntoEntries(iopb, true, [this](uint32_t done, bool) { blocksWritten_ += done; });
}

uint32_t MediaDVDPR::Finalize(uint8_t*) {
  if (blocksWritten_ == 0) return SVC_OK;
  uint32_t status = PrvSmm_FlushCache(device_);
  if (status != SVC_OK) return status;
  blocksWritten_ = 0;
  // The order matters: data out of the cache, then the track, then the session around it, with a
  // flush after each close so that the next step starts from what is on the disc.
  status = PrvSmm_CloseTrack(device_, writeEntry_ != nullptr ? writeEntry_->trackNumber : 0);
  if (status == SVC_OK) status = PrvSmm_FlushCache(device_);
  if (status != SVC_OK) return status;
  TrackRefreshIsNeeded();
  status = PrvSmm_CloseSession(device_);
  if (status == SVC_OK) status = PrvSmm_FlushCache(device_);
  if (status == SVC_OK) TrackRefreshIsNeeded();
  return status;
}

uint32_t MediaDVDPR::Close(uint8_t* buffer) {
  const uint32_t status = Finalize(buffer);
  return status != SVC_OK ? status : Media::Close(buffer);
}

uint32_t MediaDVDPR::Erase(DCS_IOPB*) {
  return IsEmpty() ? uint32_t{SVC_OK} : uint32_t{SMM_ST_HOLDS_DATA};
}
