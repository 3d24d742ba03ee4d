// The optical driver's media base class and media identification. Reads walk the track
// table: gaps between tracks are skipped, the DVD+RW record area reads as zeros, and a read
// past the recorded data ends with the blocks before it counted.
#include <algorithm>
#include <cstring>

#include "smm_media.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kTrackAnswerBytes = 40;
// The length a drive returns leaves out the two bytes of the length field itself. So 26 stands for
// 28 bytes in the buffer, just enough for the four-byte track size at offset 24.
constexpr uint32_t kFewestTrackData = 26;
constexpr uint32_t kMostLayers = 255;
constexpr uint32_t kUnknownCapacity = 0xFFFFFFFF;

// The values are matched to the members by position, so a member added to or moved in
// _tagMEDIA_INFO needs the same change here. The barcode is copied apart because an array cannot
// be initialised from another array.
void TakeInfo(const _tagMEDIA_FEATURES& features, _tagMEDIA_INFO* info) {
  *info = _tagMEDIA_INFO{features.capacity,
                         features.packetSize,
                         features.blockSize,
                         features.fillByte,
                         features.mask,
                         features.sessions,
                         features.firstTrack,
                         features.lastTrack,
                         features.profileChanged,
                         features.discIdValid,
                         features.discId,
                         features.barcodeValid,
                         {}};
  std::memcpy(info->barcode, features.barcode, sizeof info->barcode);
}

// The entry mode a track's reserved, blank and packet bits give.
uint32_t TrackMode(uint8_t bits) {
  const bool reserved = (bits & 0x80) != 0;
  const bool blank = (bits & 0x40) != 0;
  const bool packet = (bits & 0x20) != 0;
  // The packet bit wins over the other two. So 0xA0 gives PACKET, 0xC0 RESERVED, 0x40 OPEN, and
  // 0x80, reserved but not blank, COMPLETE.
  if (packet) return TRACK_MODE_PACKET;
  if (blank) return reserved ? TRACK_MODE_RESERVED : TRACK_MODE_OPEN;
  return TRACK_MODE_COMPLETE;
}

// Rewritable, else recordable, else read-only.
SMM_MEDIA_TYPE Select(uint32_t mask, SMM_MEDIA_TYPE rewritable, SMM_MEDIA_TYPE recordable,
                      SMM_MEDIA_TYPE readOnly) {
  // Rewritable is tested first, so a mask with both bits set gives the rewritable kind.
  if ((mask & SMM_MASK_REWRITABLE) != 0) return rewritable;
  if ((mask & SMM_MASK_RECORDABLE) != 0) return recordable;
  return readOnly;
}

}  // namespace

// DVD is tested before CD and plus before minus, so a mask with several family bits takes the
// first match. A DVD with neither sign is treated as a read-only DVD-.
SMM_MEDIA_TYPE SmmClassifyMask(uint32_t mask) {
  if ((mask & SMM_MASK_DVD) != 0) {
    if ((mask & SMM_MASK_DVD_PLUS) != 0) {
      return Select(mask, SMM_MEDIA_DVDPRW, SMM_MEDIA_DVDPR, SMM_MEDIA_DVDP);
    }
    if ((mask & SMM_MASK_DVD_MINUS) != 0) {
      return Select(mask, SMM_MEDIA_DVDMRW, SMM_MEDIA_DVDMR, SMM_MEDIA_DVDM);
    }
    return SMM_MEDIA_DVDM;
  }
  if ((mask & SMM_MASK_CD) != 0) return Select(mask, SMM_MEDIA_CDRW, SMM_MEDIA_CDR, SMM_MEDIA_CD);
  return SMM_MEDIA_NONE;
}

uint32_t PrvFactory_IdentifyMedia(_tagSmmDevice* device, SMM_MEDIA_TYPE* type,
                                  _tagMEDIA_FEATURES* features, uint8_t* buffer) {
  *type = SMM_MEDIA_NONE;
  // The features are reset first, then filled by three queries, each run only if the one before
  // succeeded. The type stays SMM_MEDIA_NONE until all of them pass and the mask names a kind.
  PrvSmm_InitMediaFeatures(device, features);
  uint32_t status = PrvSmm_GetMediaFormat(device, features);
  if (status == SVC_OK) status = PrvSmm_GetMediaInfo(device, features);
  if (status == SVC_OK) status = PrvSmm_GetMediaFeatures(device, features, buffer);
  if (status != SVC_OK) return status;
  const SMM_MEDIA_TYPE kind = SmmClassifyMask(features->mask);
  if (kind == SMM_MEDIA_NONE) return SMM_ST_NOT_USABLE;
  *type = kind;
  return SVC_OK;
}

// ---- Media ----

Media::Media(uint32_t trackCapacity) : tracks_(trackCapacity) {}

uint32_t Media::Init(_tagSmmDevice* device, const _tagMEDIA_FEATURES* features, uint8_t*) {
  TakeInfo(*features, &info_);
  device_ = device;
  // A layer count outside 1 to 255 is ignored and the former value stays.
  if (features->layers >= 1 && features->layers <= kMostLayers) layers_ = features->layers;
  currentLayer_ = 0;
  currentPba_ = 0;
  readFactor_ = features->readFactor;
  writeFactor_ = features->writeFactor;
  formatFactor_ = features->formatFactor;
  tracks_.Init();
  // The table was just emptied, so the first Open must load it from the disc.
  trackRefresh_ = true;
  return SVC_OK;
}

uint32_t Media::SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                              uint32_t bytes) {
  const uint32_t status = tracks_.SaveScsiTrackInfo(entry, mode, answer, bytes);
  if (status != SVC_OK) return status;
  // The track's fixed packet size joins the factor its mode reads or writes with.
  const uint32_t packet = bytes >= 24 ? SmmGet4(answer + 20) : 0;
  if (packet >= 4) {
    switch (entry->mode) {
      case TRACK_MODE_COMPLETE:
        SUP_IGNORE_STATUS(
            SetBlockingFactor(packet, MEDIA_BLOCKING_MODE_PREFERRED, MEDIA_BLOCKING_READ));
        break;
      case TRACK_MODE_RESERVED:
      case TRACK_MODE_OPEN:
        SUP_IGNORE_STATUS(
            SetBlockingFactor(packet, MEDIA_BLOCKING_MODE_PREFERRED, MEDIA_BLOCKING_WRITE));
        break;
      // A packet track demands its exact size, so its factor is FIXED and not just PREFERRED.
      // MediaDVDMR sees that mode and turns on its padding buffer.
      case TRACK_MODE_PACKET:
        SUP_IGNORE_STATUS(
            SetBlockingFactor(packet, MEDIA_BLOCKING_MODE_FIXED, MEDIA_BLOCKING_WRITE));
        break;
      default:
        break;
    }
  }
  return SVC_OK;
}

uint32_t Media::LoadTrackInfo(uint8_t* buffer) {
  // Old entries go first, since the loop below adds one entry for each usable track. On an early
  // return the table holds just what had been loaded so far.
  tracks_.Init();
  _tagMEDIA_FEATURES features{};
  PrvSmm_InitMediaFeatures(device_, &features);
  uint32_t status = PrvSmm_GetMediaInfo(device_, &features);
  if (status != SVC_OK) return status;
  // Only what writing or closing can change is taken over. Capacity, block size and fill byte keep
  // the values from Init.
  info_.sessions = features.sessions;
  info_.firstTrack = features.firstTrack;
  info_.lastTrack = features.lastTrack;
  info_.discIdValid = features.discIdValid;
  info_.discId = features.discId;
  info_.barcodeValid = features.barcodeValid;
  std::memcpy(info_.barcode, features.barcode, sizeof info_.barcode);
  uint32_t length = kTrackAnswerBytes;
  status = PrvSmm_GetTrackInfo(device_, 0, buffer, &length);
  if (status != SVC_OK) return status;
  if (length >= kFewestTrackData) {
    _tagTRACK_INFO* leadIn = tracks_.LeadInTrack();
    status = SaveTrackInfo(leadIn, TRACK_MODE_COMPLETE, buffer, length + 2);
    if (status != SVC_OK) return status;
    leadIn->flags |= TRACK_FLAG_LEAD_IN;
  }
  // With no session there are no tracks to ask for. The caller gets a status of its own, which
  // MediaDVDMRW::Open accepts and the other kinds pass on.
  if (info_.sessions == 0) return SMM_ST_BLANK_MEDIUM;
  bool damaged = false;
  for (uint32_t track = info_.firstTrack; track <= info_.lastTrack; ++track) {
    length = kTrackAnswerBytes;
    status = PrvSmm_GetTrackInfo(device_, track, buffer, &length);
    if (status != SVC_OK) return status;
    // Byte 5 may be looked at only if the answer reaches it. A damaged track is left out but
    // remembered, so a disc where nothing else is usable can be told apart from one without
    // tracks.
    if (length + 2 > 5 && (buffer[5] & 0x20) != 0) {
      damaged = true;
      continue;
    }
    // A short answer ends the list, and the tracks found before it stay usable.
    if (length < kFewestTrackData) break;
    _tagTRACK_INFO* entry = tracks_.AllocateTrack();
    if (entry == nullptr) return SMM_ST_NO_MEMORY;
    status = SaveTrackInfo(entry, TrackMode(buffer[6]), buffer, length + 2);
    if (status != SVC_OK) return status;
  }
  tracks_.Sort();
  tracks_.SetUpLbaEntries();
  if (tracks_.GetNumberOfTracks() == 0) {
    return damaged ? SMM_ST_DAMAGED_TRACKS : SMM_ST_NO_USABLE_TRACK;
  }
  return SVC_OK;
}

uint32_t Media::Open(uint32_t mode, uint8_t* buffer) {
  // The speed is chosen once for this object but set in the drive at each open.
  if (!speedChosen_) {
    PrvSmm_SpeedSelect(device_, SMM_SPEED_FASTEST, &speed_);
    speedChosen_ = true;
  }
  uint32_t status = PrvSmm_SpeedSetInDevice(device_, &speed_);
  if (status != SVC_OK) return status;
  if (IsTrackRefreshNeeded()) {
    status = LoadTrackInfo(buffer);
    if (status != SVC_OK) return status;
  }
  // Reading starts at the first track. For the write modes the position is left to the derived
  // classes, which look for a free place after this call.
  if (mode == SMM_OPEN_READ) SUP_IGNORE_STATUS(SetCurrentPBA(0));
  return SVC_OK;
}

// Returns the resulting position, not a status. Address 0 stands for the start of the first track,
// if there is one. Other addresses are cut to a known capacity: with 1000 blocks, 1500 becomes
// 1000.
uint32_t Media::SetCurrentPBA(uint32_t pba) {
  if (device_ == nullptr) return 0;
  if (pba == 0 && tracks_.GetNumberOfTracks() != 0) {
    pba = tracks_.IndexTrack(0)->startPba;
  } else if (info_.capacity != kUnknownCapacity) {
    pba = std::min(pba, info_.capacity);
  }
  currentPba_ = pba;
  return currentPba_;
}

uint32_t Media::GetPosition(DCS_IOPB* iopb) {
  _tagTRACK_INFO* entry = nullptr;
  uint32_t address = 0;
  const uint32_t status = tracks_.AdjustPbaForRead(currentPba_, &entry, &address);
  // Standing right after the last recorded block is still a valid position, so the end of data
  // status is accepted as long as an entry came with it.
  if ((status == SVC_OK || status == SMM_ST_END_OF_DATA) && entry != nullptr) {
    // For address 5200 in a track that starts at physical 5000 and logical 300, the answer is 200
    // + 300 = 500.
    DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, address - entry->startPba + entry->startLba);
    return SVC_OK;
  }
  DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, 0);
  return status;
}

uint32_t Media::SetPosition(DCS_IOPB* iopb) {
  uint32_t pba = 0;
  const uint32_t status = tracks_.SetPbaFromLba(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT), &pba);
  // A failed lookup leaves the position where it was.
  if (status == SVC_OK) currentPba_ = pba;
  return status;
}

uint32_t Media::BlocksRemaining() {
  if (device_ == nullptr) return 0;
  const uint32_t free = tracks_.GetNumberOfFreeDataBlocks();
  return info_.capacity != kUnknownCapacity ? std::min(free, info_.capacity) : free;
}

bool Media::IsEmpty() {
  return tracks_.GetNumberOfDataBlocks() == 0;
}

uint32_t Media::Read(DCS_IOPB* iopb) {
  if (IsEmpty()) return SMM_ST_BLANK_MEDIUM;
  DCS_IOPB_TRANSFER transfer{};
  uint32_t status = DcsClsGetIopbTransfer(iopb, &transfer);
  if (status != SVC_OK) return status;
  // The old type is put back after the loop. There is no return between here and there, and one
  // added later would leave the default at READ.
  const uint32_t previous = SetDefaultBlockingType(MEDIA_BLOCKING_READ);
  _tagSmmBlockIoControl control{};
  PrvSmm_InitBlockIoControl(&control, device_, maxReadRetries_, info_.blockSize);
  const uint32_t blockSize = info_.blockSize;
  transfer.blockSize = blockSize;
  transfer.blocks = 0;
  uint32_t wanted = transfer.space;
  uint8_t* at = transfer.data;
  uint32_t address = currentPba_;
  status = SVC_OK;
  while (blockSize != 0 && wanted >= blockSize) {
    _tagTRACK_INFO* entry = nullptr;
    uint32_t found = 0;
    status = tracks_.AdjustPbaForRead(address, &entry, &found);
    if (status == SMM_ST_BEGINNING) {
      // Before the first track: go on at its start.
      status = SVC_OK;
      found = entry->startPba;
    }
    if (status != SVC_OK) break;
    address = found;
    // The entry's length can go beyond its recorded part, so the read is limited by the end of
    // data.
    const uint32_t end = TrackEndOfData(*entry);
    if (entry->freeBlocks >= entry->length || address >= end) {
      // Nothing recorded here: the read goes on where the next track may begin.
      address = entry->startPba + entry->length;
      continue;
    }
    // A run stops at the end of the track's data: with 100 blocks wanted and 40 left, 40 are read
    // and the loop goes on behind them.
    uint32_t count = std::min(wanted / blockSize, end - address);
    count = AdjustForBlocking(count, nullptr, MEDIA_BLOCKING_READ);
    if (count == 0) break;
    uint32_t done = count;
    if ((entry->flags & TRACK_FLAG_RECORD) != 0) {
      std::memset(at, 0, uint64_t{count} * blockSize);
    } else {
      status = PrvSmm_ReadBlocks(&control, address, count, at);
      done = control.blocksDone;
    }
    transfer.blocks += done;
    address += done;
    // The position moves with the blocks delivered, not with gaps skipped, so a read that ends in
    // a gap leaves it behind the last block returned.
    currentPba_ = address;
    wanted -= done * blockSize;
    at += uint64_t{done} * blockSize;
    if (status != SVC_OK) break;
  }
  SUP_IGNORE_STATUS(SetDefaultBlockingType(previous));
  // The reply goes out even when the loop ended with an error, so the blocks read before it are
  // not lost to the caller.
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
  return status;
}

uint32_t Media::Write(DCS_IOPB*) {
  Msg(SMM_TRACE, "Smm: Attempted write to read-only media");
  return SMM_ST_READ_ONLY;
}

uint32_t Media::Erase(DCS_IOPB*) {
  Msg(SMM_TRACE, "Smm: Attempted erase of read-only media");
  return SMM_ST_READ_ONLY;
}

uint32_t Media::Close(uint8_t*) {
  return SVC_OK;
}

uint32_t Media::Deinit(uint8_t*) {
  device_ = nullptr;
  return SVC_OK;
}

const char* Media::GetDescription() {
  return "*******";
}

uint32_t Media::SetBlockingFactor(uint32_t length, uint32_t mode, uint32_t type) {
  BlockingFactor* factor = GetSelectedBlockingFactor(type);
  return factor != nullptr ? factor->Set(length, mode) : SMM_NO_FACTOR;
}

// Returns the former type, not a status, so that Read and BlockingFor can put it back afterwards.
// A type outside the range from READ to FORMAT changes nothing.
uint32_t Media::SetDefaultBlockingType(uint32_t type) {
  const uint32_t previous = defaultBlocking_;
  if (type >= MEDIA_BLOCKING_READ && type <= MEDIA_BLOCKING_FORMAT) defaultBlocking_ = type;
  return previous;
}

BlockingFactor* Media::GetSelectedBlockingFactor(uint32_t type) {
  if (type > MEDIA_BLOCKING_FORMAT) {
    // A caller's mistake: said loudly, and no factor is touched.
    Msg(TRACE_CRITICAL, "Smm: Assertion failed: blockingIoType <= MEDIA_BLOCKING_FORMAT");
    return nullptr;
  }
  // Resolved at each call, so the same default request can mean the read factor during Read and
  // the write factor while a BlockingFor is alive.
  if (type == MEDIA_BLOCKING_DEFAULT) type = defaultBlocking_;
  switch (type) {
    case MEDIA_BLOCKING_READ:
      return &readFactor_;
    case MEDIA_BLOCKING_WRITE:
      return &writeFactor_;
    case MEDIA_BLOCKING_FORMAT:
      return &formatFactor_;
    default:
      return nullptr;
  }
}

uint32_t Media::AdjustForBlocking(uint32_t count, uint32_t* remainder, uint32_t type) {
  const BlockingFactor* factor = GetSelectedBlockingFactor(type);
  // Without a factor the count passes through whole and the remainder is 0, as with single blocks.
  // The getters below answer 1 in the same case.
  if (factor == nullptr) {
    if (remainder != nullptr) *remainder = 0;
    return count;
  }
  return factor->AdjustIoBlocks(count, remainder);
}

uint32_t Media::GetBlockingFactor(uint32_t type) {
  const BlockingFactor* factor = GetSelectedBlockingFactor(type);
  return factor != nullptr ? factor->GetLength() : 1;
}

uint32_t Media::GetBlockingMode(uint32_t type) {
  const BlockingFactor* factor = GetSelectedBlockingFactor(type);
  return factor != nullptr ? factor->GetMode() : 1;
}

uint32_t Media::SetNumberOfLayers(uint32_t layers) {
  if (layers < 1 || layers > kMostLayers) return SMM_ST_BAD_ARGUMENT;
  layers_ = layers;
  return SVC_OK;
}

// Returns the layer in force, so a caller sees a refusal by comparing: with 2 layers, asking for
// layer 2 leaves the current one, as they count from 0.
uint32_t Media::SetCurrentLayer(uint32_t layer) {
  if (layer < layers_) currentLayer_ = layer;
  return currentLayer_;
}

// Asking also clears the flag, so one request leads to one reload. A caller that gets true must
// load the table itself, because the next call answers false until a refresh is requested again.
bool Media::IsTrackRefreshNeeded() {
  const bool needed = trackRefresh_;
  trackRefresh_ = false;
  return needed;
}
