// The version 7 formatter's commands over a drive: records and session markers through the
// stream, the error handler that decides what a failed transfer means, the media header and
// the boot image at the medium's start, the open's actions, and the password checks.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lf7mod.h"
#include "sup/iso.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kPlain = 1;  // media header and boot area pass the medium's encryption
constexpr uint32_t kMediaBlockBytes = LTF7_MEDIA_HEADER_BYTES + LTF7_KEY_RECORD_BYTES;
constexpr uint32_t kPassphraseResultBytes = DCS_MEDIA_ONE_TIME_TEXT_BYTES;
// What of an ISO area holds the media header and its encryption record.
constexpr uint32_t kSecretArea = uint32_t{LF7_ISO_SECTOR} + LTF7_KEY_RECORD_BYTES;
constexpr uint32_t kKeyRecordBytes = LTF7_KEY_RECORD_BYTES;

bool IsEndOfMedium(uint32_t status) {
  return status == DCS_STATUS_PHYSICAL_END || status == DCS_STATUS_LOGICAL_END;
}

// The device block advances the tape-format position; a jump back (a new medium) does not.
// A question of the device's block waits for the stream's frame in flight, so the position is
// brought up to date only where it is needed (a write stream's open, an end of medium or of
// data, a trace that names it), never per record: after each record it took the pump's
// overlap with the records away.
// A device block as a frame position, the form the records' positions take: the catalog
// orders the objects' ends against it, and a bare block number orders against none of them.
uint64_t FramePositionOf(uint64_t block) {
  return (block & UINT32_MAX) | uint64_t{DCS_POSITION_FRAME} << 56;
}

void SyncPosition(Lf7Drive& drive) {
  DCS_LTF_STATE& state = drive.State();
  uint64_t block = 0;
  if (drive.DeviceBlock(&block) != SVC_OK) return;
  if (block >= state.deviceBlock) state.ltfPosition += block - state.deviceBlock;
  state.deviceBlock = block;
}

// The drive's stream under the version 7 reader, with the error handler behind every failure.
class DriveStream : public LtfStream {
 public:
  explicit DriveStream(Lf7Drive& drive) : drive_(drive) {}

  uint32_t Read(uint32_t options, uint32_t* length, uint8_t* buffer) override {
    const uint32_t asked = *length;
    uint32_t status = drive_.Read(options, length, buffer);
    if (status == SVC_OK) return SVC_OK;
    status = Lf7ErrorHandler(drive_, status);
    // An absorbed failure that delivered nothing (a new medium) reads again from there.
    if (status == SVC_OK && *length == 0) {
      *length = asked;
      status = drive_.Read(options, length, buffer);
      if (status != SVC_OK) status = Lf7ErrorHandler(drive_, status);
    }
    return status;
  }

  uint32_t SkipBytes(uint32_t count) override {
    uint32_t status = drive_.SkipBytes(count);
    return status == SVC_OK ? SVC_OK : Lf7ErrorHandler(drive_, status);
  }

  uint32_t SkipToSegment() override {
    uint32_t status = drive_.SkipToSegment();
    return status == SVC_OK ? SVC_OK : Lf7ErrorHandler(drive_, status);
  }

  uint64_t Position() override { return Lf7TapeFormatPosition(drive_); }

 private:
  Lf7Drive& drive_;
};

uint32_t NoBootResult(Lf7Drive& drive) {
  return drive.IsTavor() && drive.DeviceClass() == DCS_CLASS_PHY_TAPE ? LF7_BOOT_RESULT_TAVOR_NONE
                                                                      : LF7_BOOT_RESULT_NONE;
}

bool HasBootKind(uint32_t kind) {
  return kind >= LF7_BOOT_ISO && kind <= LF7_BOOT_DRIVER;
}

LTF_MEDIA_INFO InfoOf(const DCSMED& media) {
  LTF_MEDIA_INFO info{};
  info.formatId = LTF7_FORMAT_ID;
  info.compression = media.compression;
  info.encryptionMode = media.encryptionMode;
  info.valueA = media.formatValue1;
  info.valueB = media.formatValue2;
  info.creationTime = media.formatTime;
  info.mediaGuid = media.mediaGuid;
  const size_t length = strnlen(media.name, sizeof media.name);
  std::memcpy(info.name, media.name, std::min<size_t>(length, LTF7_NAME_BYTES - 1));
  return info;
}

// The 450-byte media header and the 1024 bytes behind it (encryption record or zeros).
uint32_t BuildMediaBlock(Lf7Drive& drive, const DCSMED& media, uint8_t* block) {
  std::memset(block, 0, kMediaBlockBytes);
  if (strnlen(media.name, sizeof media.name) == sizeof media.name) return SVC_BAD_ARGUMENT;
  LTF7_MEDIA_HEADER header;
  uint32_t status =
      Lf7BuildMediaHeader(InfoOf(media), reinterpret_cast<const char*>(media.password),
                          sizeof media.password, LF7_BUILD_VERSION, &header);
  if (status == SVC_OK) status = Lf7PutMediaHeader(header, LTF7_MEDIA_HEADER_BYTES, block);
  OPENSSL_cleanse(&header, sizeof header);
  if (status != SVC_OK || media.encryptionMode == 0) return status;
  uint8_t image[LTF7_KEY_BYTES] = {};
  status = drive.CreateKeyImage(media, image);
  if (status == SVC_OK) {
    LTF7_KEY_RECORD record;
    Lf7BuildKeyRecord(image, LF7_BUILD_VERSION, &record);
    status = Lf7PutKeyRecord(record, LTF7_KEY_RECORD_BYTES, block + LTF7_MEDIA_HEADER_BYTES);
    OPENSSL_cleanse(&record, sizeof record);
  }
  OPENSSL_cleanse(image, sizeof image);
  return status;
}

// Whole logical blocks straight to the medium, in writes of at most the work buffer.
uint32_t DirectWriteAll(Lf7Drive& drive, uint32_t options, uint64_t length, const uint8_t* data) {
  uint64_t done = 0;
  while (done < length) {
    auto piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, LF7_WORK_BYTES));
    const uint32_t asked = piece;
    uint32_t status = drive.DirectWrite(options, &piece, data);
    if (status != SVC_OK) return status;
    if (piece == 0) return SVC_BAD_ARGUMENT;
    done += std::min(piece, asked);
  }
  return SVC_OK;
}

// The sector where a header written at device block `block` lies in 2048-byte units.
uint32_t IsoBase(uint64_t block, uint32_t blockSize) {
  return static_cast<uint32_t>(block * blockSize / LF7_ISO_SECTOR);
}

void PutMediaBlock(uint8_t* area, const uint8_t* mediaBlock) {
  std::memcpy(area, mediaBlock, LTF7_MEDIA_HEADER_BYTES);
  std::memcpy(area + LF7_ISO_SECTOR, mediaBlock + LTF7_MEDIA_HEADER_BYTES, LTF7_KEY_RECORD_BYTES);
}

// The ISO header without boot image, with the media header inside it.
uint32_t WriteDataIsoHeader(Lf7Drive& drive, const uint8_t* mediaBlock) {
  uint32_t saved = 0;
  uint32_t status = drive.GetLogicalBlockSize(&saved);
  uint64_t block = 0;
  if (status == SVC_OK) status = drive.DeviceBlock(&block);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> area(SVC_ISO_HEADER_BYTES, 0);
  uint32_t size = 0;
  SUP_IGNORE_STATUS(SvcGetISOHeader(area.data(), IsoBase(block, saved), 0,
                                    drive.Message(LF7_MESSAGE_DATA_LABEL), &size));
  PutMediaBlock(area.data(), mediaBlock);
  status = drive.SetLogicalBlockSize(LF7_ISO_SECTOR);
  if (status != SVC_OK) return status;
  status = DirectWriteAll(drive, kPlain, area.size(), area.data());
  const uint32_t restored = drive.SetLogicalBlockSize(saved);
  OPENSSL_cleanse(area.data(), kSecretArea);
  return status != SVC_OK ? status : restored;
}

// Chunks of the image from `offset`, each written as read; a short last chunk is read into a
// cleared buffer and written in whole sectors. `first` may change the first full chunk.
template <typename First>
uint32_t CopyImage(Lf7Drive& drive, std::vector<uint8_t>& work, uint64_t offset, uint64_t size,
                   First first) {
  uint64_t done = 0;
  while (done < size) {
    auto chunk = static_cast<uint32_t>(std::min<uint64_t>(size - done, LF7_WORK_BYTES));
    if (chunk < LF7_WORK_BYTES) std::fill(work.begin(), work.end(), 0);
    uint32_t status = drive.ReadImage(offset + done, chunk, work.data());
    if (status != SVC_OK) return status;
    if (done == 0) first(chunk);
    const uint64_t rounded =
        (uint64_t{chunk} + LF7_ISO_SECTOR - 1) / LF7_ISO_SECTOR * LF7_ISO_SECTOR;
    status = DirectWriteAll(drive, kPlain, rounded, work.data());
    if (status != SVC_OK) return status;
    done += chunk;
  }
  return SVC_OK;
}

uint32_t ImageToMedium(Lf7Drive& drive, const LF7_IMAGE_INFO& info, const uint8_t* mediaBlock,
                       uint64_t base, std::vector<uint8_t>& work) {
  DCS_LTF_STATE& state = drive.State();
  LTF7_HEADER boot;
  if (info.form == 0) {
    uint32_t status = Lf7BuildBootImageHeader(++state.headerSequence, info.rawSize, &boot);
    if (status != SVC_OK) return status;
    std::fill(work.begin(), work.end(), 0);
    uint32_t size = 0;
    SUP_IGNORE_STATUS(SvcGetISOHeader(work.data(), static_cast<uint32_t>(base), 1,
                                      drive.Message(LF7_MESSAGE_BOOT_LABEL), &size));
    SUP_IGNORE_STATUS(Lf7PutHeader(boot, LTF7_HEADER_BYTES, work.data() + LF7_BOOT_HEADER_AT));
    if (mediaBlock != nullptr) PutMediaBlock(work.data(), mediaBlock);
    status = DirectWriteAll(drive, kPlain, SVC_ISO_HEADER_BYTES, work.data());
    OPENSSL_cleanse(work.data(), kSecretArea);
    if (status != SVC_OK) return status;
    return CopyImage(drive, work, info.rawStart, info.rawSize, [](uint32_t) {});
  }
  uint32_t status = Lf7BuildBootImageHeader(++state.headerSequence, info.completeSize, &boot);
  if (status != SVC_OK) return status;
  return CopyImage(drive, work, 0, info.completeSize, [&](uint32_t chunk) {
    if (chunk != LF7_WORK_BYTES) return;
    std::memset(work.data(), 0, LF7_ISO_SECTOR);
    SUP_IGNORE_STATUS(Lf7PutHeader(boot, LTF7_HEADER_BYTES, work.data() + LF7_BOOT_HEADER_AT));
  });
}

const void* PointerAt(SVC_VARIANT* arguments, int index) {
  return arguments[index].type >= SVC_VT_PUINT32 ? arguments[index].value.pointer : nullptr;
}

uint32_t NumberAt(SVC_VARIANT* arguments, int index) {
  return arguments[index].value.u32;
}

}  // namespace

uint32_t Lf7ErrorHandler(Lf7Drive& drive, uint32_t status) {
  DCS_LTF_STATE& state = drive.State();
  // A restore or verify reads without a session of its own: its end of data is where an
  // object may go on on the next medium of a span, so the catalog hears of it all the same.
  // Other reads (a media copy's or an import's walk, a client's) end there: their tasks change
  // no media for reading, and a copy's catalog task refuses the signal.
  const bool readEnd = status == DCS_STATUS_END_OF_DATA && state.readAcrossMedia != 0;
  if (status == SVC_OK || (state.sessionOpen == 0 && !readEnd)) return status;
  if (state.errorGuard != 0) return state.errorGuard;
  SUP_IGNORE_STATUS(drive.Pause());
  state.errorGuard = status;
  uint32_t result = status;
  if (IsEndOfMedium(status)) {
    state.endOfMedia = 1;
    SyncPosition(drive);
    const uint64_t oldBlock = state.deviceBlock;
    // The catalog knows the ended medium by its object, not by the id in its header.
    const SVC_GUID oldMedia = drive.Media().mediaObjectId;
    state.currentMedia = oldMedia;
    const uint32_t answer = drive.SignalEndOfMedia();
    if (answer == DCS_STATUS_CONTINUE || answer == LF7_STATUS_STOP_SPAN) {
      // The tape-format position goes on from the old medium's end; the new medium's device
      // blocks count from where it stands, behind its headers. The frames the old medium did
      // not take go on there, and a write stream's positions count them, so that a record
      // written from now on is named where it lands on the new medium.
      uint64_t newBlock = 0;
      uint32_t update = state.direction == LF7_DIRECTION_WRITE
                            ? drive.CarryWritePosition(&newBlock)
                            : drive.DeviceBlock(&newBlock);
      if (update == SVC_OK) {
        state.deviceBlock = newBlock;
        // Without spanning the objects that end behind the old medium's end are taken back by
        // it; with spanning those that begin there move to the new medium.
        update = drive.SignalUpdatePosition(oldMedia, FramePositionOf(oldBlock),
                                            FramePositionOf(newBlock));
      }
      result = update != SVC_OK ? update : answer == DCS_STATUS_CONTINUE ? SVC_OK : answer;
    } else if (answer != SVC_OK) {
      result = answer;
    }
    state.endOfMedia = 0;
  } else if (status == DCS_STATUS_END_OF_DATA) {
    // As at an end of medium: the position is taken before the catalog may change the medium,
    // and the blocks read from there count from where the device then stands.
    SyncPosition(drive);
    const uint32_t answer = drive.SignalEndOfData();
    if (answer == DCS_STATUS_CONTINUE) {
      uint64_t newBlock = 0;
      if (drive.DeviceBlock(&newBlock) == SVC_OK) state.deviceBlock = newBlock;
      result = SVC_OK;
    } else if (answer != SVC_OK) {
      result = answer;
    }
  } else if (state.direction == LF7_DIRECTION_WRITE) {
    uint64_t block = 0;
    if (drive.DeviceBlock(&block) != SVC_OK) block = state.deviceBlock;
    const uint64_t back = block < LF7_DEVICE_ERROR_BACK ? 0 : block - LF7_DEVICE_ERROR_BACK;
    SUP_IGNORE_STATUS(drive.SignalDeviceError(FramePositionOf(back), status));
  }
  // An end of data the span does not go on from ends this read only: the latch lasts until
  // the stream opens again, and the reader still seeks to and reads what lies before it.
  if (!(readEnd && result == DCS_STATUS_END_OF_DATA)) {
    state.latchedStatus = result;
    state.latchedStatus2 = result;
  }
  state.errorGuard = 0;
  SUP_IGNORE_STATUS(drive.Resume());
  return result;
}

uint32_t Lf7ExactWrite(Lf7Drive& drive, uint32_t options, uint32_t length, const uint8_t* data,
                       uint32_t* written) {
  *written = 0;
  uint32_t done = 0;
  uint32_t idle = 0;
  while (done < length) {
    uint32_t piece = length - done;
    uint32_t status = drive.Write(options, &piece, data + done);
    piece = std::min(piece, length - done);
    done += piece;
    if (status != SVC_OK) {
      status = Lf7ErrorHandler(drive, status);
      if (status != SVC_OK) {
        *written = done;
        return status;
      }
    }
    // A stream that takes nothing twice without a failure would hold the command for ever.
    idle = piece == 0 ? idle + 1 : 0;
    if (idle > 1) {
      *written = done;
      return SVC_BAD_ARGUMENT;
    }
  }
  *written = done;
  const uint32_t status = drive.PadToSegment();
  return status == SVC_OK ? SVC_OK : Lf7ErrorHandler(drive, status);
}

uint64_t Lf7TapeFormatPosition(Lf7Drive& drive) {
  SyncPosition(drive);
  return drive.State().ltfPosition;
}

uint32_t Lf7WriteHeader(Lf7Drive& drive, const LTF_BUFFER& buffer, uint64_t* position) {
  DCS_LTF_STATE& state = drive.State();
  if (state.latchedStatus != SVC_OK) return state.latchedStatus;
  DCS_POSITION frame{};
  uint32_t status = drive.FramePosition(&frame);
  if (status != SVC_OK) return status;
  LTF7_HEADER header;
  Lf7BuildObjectHeader(buffer, ++state.headerSequence, &header);
  uint8_t bytes[LTF7_HEADER_BYTES];
  status = Lf7PutHeader(header, sizeof bytes, bytes);
  if (status != SVC_OK) return status;
  Msg(LTF_TRACE_LF7, "Lf7: Wrote header: %8.8lx, at position: %lu %lu",
      static_cast<unsigned long>(buffer.tag), static_cast<unsigned long>(frame.first),
      static_cast<unsigned long>(frame.second));
  uint32_t written = 0;
  status = Lf7ExactWrite(drive, buffer.options, sizeof bytes, bytes, &written);
  if (status == SVC_OK && position != nullptr) {
    *position = uint64_t{frame.first} | uint64_t{frame.second} << 32;
  }
  return status;
}

uint32_t Lf7WriteData(Lf7Drive& drive, const LTF_BUFFER& buffer, uint32_t length,
                      uint32_t* written) {
  *written = 0;
  DCS_LTF_STATE& state = drive.State();
  if (state.latchedStatus != SVC_OK) return state.latchedStatus;
  if (!LtfDataFits(buffer, length)) return SVC_BAD_ARGUMENT;
  return Lf7ExactWrite(drive, buffer.options, length, buffer.data, written);
}

uint32_t Lf7ReadNextHeader(Lf7Drive& drive, LTF_BUFFER* buffer) {
  DCS_LTF_STATE& state = drive.State();
  if (state.latchedStatus != SVC_OK) return state.latchedStatus;
  DriveStream stream(drive);
  return Lf7ReadHeader(stream, buffer, &state.sessionNumber);
}

uint32_t Lf7ReadRecordData(Lf7Drive& drive, LTF_BUFFER* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  DCS_LTF_STATE& state = drive.State();
  if (state.latchedStatus != SVC_OK) return state.latchedStatus;
  DriveStream stream(drive);
  return Lf7ReadData(stream, buffer, length, got);
}

uint32_t Lf7WriteContinuation(Lf7Drive& drive, uint32_t stream) {
  LTF7_HEADER header;
  Lf7BuildContinuation(++drive.State().headerSequence, &header);
  uint8_t bytes[LTF7_HEADER_BYTES];
  uint32_t status = Lf7PutHeader(header, sizeof bytes, bytes);
  uint32_t length = sizeof bytes;
  if (status == SVC_OK) status = drive.DirectWrite(stream, &length, bytes);
  return status;
}

uint32_t Lf7Flush(Lf7Drive& drive) {
  DCS_LTF_STATE& state = drive.State();
  if (state.latchedStatus != SVC_OK) return state.latchedStatus;
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < LF7_FLUSH_ATTEMPTS; ++attempt) {
    status = drive.Flush();
    if (status == SVC_OK) return SVC_OK;
    status = Lf7ErrorHandler(drive, status);
    if (status != SVC_OK) return status;
  }
  return DCS_STATUS_NO_STREAM;
}

uint32_t Lf7WriteBootImage(Lf7Drive& drive, uint32_t kind, const uint8_t* mediaBlock,
                           bool refuseComplete, LF7_BOOT_OUTCOME* outcome) {
  *outcome = LF7_BOOT_OUTCOME{};
  if (kind != LF7_BOOT_ISO && kind != LF7_BOOT_VEXOR && kind != LF7_BOOT_KIND4) {
    outcome->result = SVC_NOT_SUPPORTED;
    return SVC_NOT_SUPPORTED;
  }
  const bool vexor = kind == LF7_BOOT_VEXOR && drive.IsTavor();
  const DCS_LTF_STATE& state = drive.State();
  SUP_IGNORE_STATUS(drive.PushAction(LF7_DEVICE_ACTION_BOOT));
  const bool compressionOff =
      state.hardwareCompression != 0 && drive.SetHardwareCompression(0) == SVC_OK;
  uint64_t position = 0;
  uint32_t saved = 0;
  uint32_t status = drive.DeviceBlock(&position);
  if (status == SVC_OK) status = drive.GetLogicalBlockSize(&saved);
  const uint32_t bootBlock = drive.Media().bootBlock;
  const bool placed = bootBlock != DCS_MEDIA_NO_BOOT_BLOCK;
  bool imageOpen = false;
  bool blockSizeSet = false;
  std::vector<uint8_t> work;
  do {
    if (status != SVC_OK) break;
    if (placed && position > bootBlock) {
      outcome->result = vexor ? LF7_BOOT_RESULT_TAVOR_PASSED : LF7_BOOT_RESULT_PASSED;
      status = outcome->result;
      break;
    }
    LF7_IMAGE_INFO info{};
    status = drive.OpenImage(kind, &info);
    if (status != SVC_OK) {
      outcome->result = vexor ? LF7_BOOT_RESULT_TAVOR_NO_IMAGE : LF7_BOOT_RESULT_NO_IMAGE;
      outcome->detail = status;
      break;
    }
    imageOpen = true;
    if (info.form > 1 || (info.form == 1 && refuseComplete)) {
      status = SVC_BAD_ARGUMENT;
      break;
    }
    work.assign(LF7_WORK_BYTES, 0);
    if (placed && position < bootBlock) {
      outcome->started = true;
      status = DirectWriteAll(drive, kPlain, (bootBlock - position) * uint64_t{saved}, work.data());
      if (status != SVC_OK) break;
    }
    status = drive.SetLogicalBlockSize(LF7_ISO_SECTOR);
    if (status != SVC_OK) break;
    blockSizeSet = true;
    outcome->started = true;
    status =
        ImageToMedium(drive, info, mediaBlock, IsoBase(placed ? bootBlock : position, saved), work);
  } while (false);
  if (imageOpen) drive.CloseImage();
  if (blockSizeSet) {
    const uint32_t restored = drive.SetLogicalBlockSize(saved);
    if (status == SVC_OK) status = restored;
  }
  if (compressionOff) SUP_IGNORE_STATUS(drive.SetHardwareCompression(1));
  SUP_IGNORE_STATUS(drive.PopAction());
  if (status != SVC_OK && outcome->result == SVC_OK) outcome->result = status;
  return status;
}

uint32_t Lf7Open(Lf7Drive& drive, uint32_t openMode, uint32_t* result) {
  const uint32_t mode = openMode & LF7_OPEN_MODE_MASK;
  const uint32_t kind = drive.Media().mediaType;
  *result = SVC_OK;
  if (mode == LF7_OPEN_READ) {
    *result = HasBootKind(kind) ? LF7_BOOT_RESULT_LATER : NoBootResult(drive);
    SUP_IGNORE_STATUS(drive.SignalBootResult(*result, 0));
    return SVC_OK;
  }
  if (mode != LF7_OPEN_APPEND && mode != LF7_OPEN_OVERWRITE) return SVC_BAD_ARGUMENT;
  // The records' blocks count from where the write begins, not from an earlier stream's end.
  SyncPosition(drive);
  uint32_t code = HasBootKind(kind) ? LF7_BOOT_RESULT_LATER : NoBootResult(drive);
  uint32_t detail = 0;
  bool signal = true;
  if ((openMode & LF7_OPEN_CREATE_BOOT) != 0) {
    if (kind == LF7_BOOT_DRIVER) {
      code = drive.MakeBootable();
      signal = false;
    } else if (kind == LF7_BOOT_OTHER) {
      code = SVC_NOT_SUPPORTED;
    } else if (HasBootKind(kind)) {
      LF7_BOOT_OUTCOME outcome;
      const uint32_t status = Lf7WriteBootImage(drive, kind, nullptr, false, &outcome);
      code = outcome.result != SVC_OK ? outcome.result : status;
      detail = outcome.detail;
    }
  }
  // The zeros lie outside any session, which a reader passes plain. They go in large pieces:
  // each write is a pass through the stream's options and frame checks.
  static const uint8_t zeros[LF7_ZERO_PIECE] = {};
  uint32_t done = 0;
  uint32_t status = SVC_OK;
  while (done < LF7_ZERO_BYTES) {
    const uint32_t asked = std::min<uint32_t>(LF7_ZERO_PIECE, LF7_ZERO_BYTES - done);
    uint32_t piece = asked;
    status = drive.Write(kPlain, &piece, zeros);
    if (status != SVC_OK) break;
    if (piece == 0) {
      status = SVC_BAD_ARGUMENT;
      break;
    }
    done += std::min(piece, asked);
  }
  if (done >= LF7_ZERO_BYTES) drive.State().headerSequence = 0;
  if (signal) SUP_IGNORE_STATUS(drive.SignalBootResult(code, detail));
  *result = code;
  return status;
}

uint32_t Lf7WriteMediaHeader(Lf7Drive& drive, const DCSMED& media, uint32_t flags) {
  uint8_t block[kMediaBlockBytes];
  uint32_t status = BuildMediaBlock(drive, media, block);
  if (status == SVC_OK) {
    if (media.mediaType != LF7_BOOT_ISO) {
      // Each record is a direct write of its own: the key record (or its zeros) begins the
      // second block, where the identification looks for it and a reader passing the media
      // header's blocks meets it as a record.
      status = DirectWriteAll(drive, kPlain, LTF7_MEDIA_HEADER_BYTES, block);
      if (status == SVC_OK) {
        status =
            DirectWriteAll(drive, kPlain, LTF7_KEY_RECORD_BYTES, block + LTF7_MEDIA_HEADER_BYTES);
      }
    } else if ((flags & LF7_WRITE_BOOT_IMAGE) == 0) {
      status = WriteDataIsoHeader(drive, block);
    } else {
      LF7_BOOT_OUTCOME outcome;
      status = Lf7WriteBootImage(drive, LF7_BOOT_ISO, block, true, &outcome);
      if (outcome.result != SVC_OK && status != SVC_BAD_ARGUMENT) {
        SUP_IGNORE_STATUS(drive.SignalBootResult(outcome.result, outcome.detail));
      }
      // Nothing of the image reached the medium: the medium gets its header all the same.
      if (status != SVC_OK && status != SVC_BAD_ARGUMENT && !outcome.started) {
        status = WriteDataIsoHeader(drive, block);
      }
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  return status;
}

uint32_t Lf7DecodeHeader(Lf7Drive& drive, const uint8_t* header, const uint8_t* second,
                         DCSMED* media) {
  if (header == nullptr || media == nullptr) return SVC_BAD_ARGUMENT;
  LTF_MEDIA_INFO info;
  uint32_t status = Lf7DecodeMediaHeader(header, LTF7_MEDIA_HEADER_BYTES, second,
                                         second != nullptr ? kKeyRecordBytes : 0, &info);
  if (status != SVC_OK) return status;
  if (strnlen(info.name, LTF7_NAME_BYTES) >= sizeof media->name) {
    OPENSSL_cleanse(&info, sizeof info);
    return LTF_STATUS_NOT_RECOGNISED;
  }
  // The key record is taken before the second block is cleared: after a short first read the
  // device controller hands it over from that very block.
  uint8_t key[LTF7_KEY_RECORD_BYTES] = {};
  if (info.hasKey != 0) std::memcpy(key, second, sizeof key);
  LtfPutMediaInfo(info, LTF7_NAME_BYTES, LTF7_PASSWORD_BYTES, media);
  std::memset(media->secondBlock, 0, sizeof media->secondBlock);
  if (info.hasKey != 0) {
    std::memcpy(media->secondBlock, key, sizeof key);
    LTF7_KEY_RECORD record;
    // Without the encryption services the medium is still recognised; its algorithm stays
    // unknown (0), so an open for its data is refused as not offered.
    if (Lf7GetKeyRecord(key, sizeof key, &record) == SVC_OK) {
      SUP_IGNORE_STATUS(drive.DecodeKeyImage(record.key, media));
    }
    OPENSSL_cleanse(&record, sizeof record);
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(&info, sizeof info);
  return SVC_OK;
}

uint32_t Lf7CheckMediaPassword(Lf7Drive& drive, const char* candidate) {
  const DCSMED& media = drive.Media();
  char field[LTF7_PASSWORD_BYTES + 1] = {};
  std::memcpy(field, media.password, LTF7_PASSWORD_BYTES);
  const uint32_t status =
      Lf7CheckPassword(field, media.headerRevision, candidate != nullptr ? candidate : "");
  OPENSSL_cleanse(field, sizeof field);
  return status;
}

uint32_t Lf7CheckPassphrase(Lf7Drive& drive, const char* passphrase, uint32_t length,
                            uint32_t resultSize, char* result) {
  const DCSMED& media = drive.Media();
  if (media.encryptionMode == 0) return SVC_OK;
  LTF7_KEY_RECORD record;
  if (Lf7GetKeyRecord(media.secondBlock, sizeof media.secondBlock, &record) != SVC_OK) {
    return LTF_STATUS_NOT_RECOGNISED;
  }
  char given[LF7_PASSPHRASE_BYTES + 1] = {};
  if (passphrase != nullptr) {
    std::memcpy(given, passphrase,
                strnlen(passphrase, std::min<uint32_t>(length, LF7_PASSPHRASE_BYTES)));
  }
  const uint32_t status = drive.ValidatePassphrase(record.key, given, resultSize, result);
  OPENSSL_cleanse(given, sizeof given);
  OPENSSL_cleanse(&record, sizeof record);
  return status;
}

uint32_t Lf7Command(Lf7Drive& drive, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case LF7_IOCMD_DECODE_MEDIA_HEADER:
      return Lf7DecodeHeader(drive, static_cast<const uint8_t*>(PointerAt(arguments, 2)),
                             static_cast<const uint8_t*>(PointerAt(arguments, 3)),
                             static_cast<DCSMED*>(const_cast<void*>(PointerAt(arguments, 4))));
    case LF7_IOCMD_WRITE_MEDIA_HEADER: {
      const auto* media = static_cast<const DCSMED*>(PointerAt(arguments, 1));
      if (media == nullptr) return SVC_BAD_ARGUMENT;
      return Lf7WriteMediaHeader(drive, *media, NumberAt(arguments, 2));
    }
    case LF7_IOCMD_OPEN: {
      uint32_t result = 0;
      const uint32_t status = Lf7Open(drive, NumberAt(arguments, 1), &result);
      arguments[2].type = SVC_VT_STATUS;
      arguments[2].value.u32 = result;
      return status;
    }
    case LF7_IOCMD_CLOSE:
      return SVC_OK;
    case LF7_IOCMD_FLUSH:
      return Lf7Flush(drive);
    case LF7_IOCMD_WRITE_HEADER: {
      const auto* buffer = static_cast<const LTF_BUFFER*>(PointerAt(arguments, 1));
      if (buffer == nullptr) return SVC_BAD_ARGUMENT;
      uint64_t position = 0;
      const uint32_t status = Lf7WriteHeader(drive, *buffer, &position);
      arguments[2].type = SVC_VT_UINT64;
      arguments[2].value.u64 = position;
      return status;
    }
    case LF7_IOCMD_WRITE_DATA:
    case LF7_IOCMD_READ_DATA: {
      auto* buffer = static_cast<LTF_BUFFER*>(const_cast<void*>(PointerAt(arguments, 1)));
      if (buffer == nullptr) return SVC_BAD_ARGUMENT;
      uint32_t done = 0;
      const uint32_t status = code == LF7_IOCMD_WRITE_DATA
                                  ? Lf7WriteData(drive, *buffer, NumberAt(arguments, 2), &done)
                                  : Lf7ReadRecordData(drive, buffer, NumberAt(arguments, 2), &done);
      arguments[3].type = SVC_VT_NUMBER;
      arguments[3].value.u32 = done;
      return status;
    }
    case LF7_IOCMD_READ_HEADER: {
      auto* buffer = static_cast<LTF_BUFFER*>(const_cast<void*>(PointerAt(arguments, 1)));
      if (buffer == nullptr) return SVC_BAD_ARGUMENT;
      return Lf7ReadNextHeader(drive, buffer);
    }
    case LF7_IOCMD_WRITE_CONTINUATION:
      return Lf7WriteContinuation(drive, NumberAt(arguments, 1));
    case LF7_IOCMD_CHECK_PASSWORD:
      return Lf7CheckMediaPassword(drive, static_cast<const char*>(PointerAt(arguments, 1)));
    case LF7_IOCMD_CHECK_PASSPHRASE: {
      char* result = static_cast<char*>(const_cast<void*>(PointerAt(arguments, 3)));
      return Lf7CheckPassphrase(drive, static_cast<const char*>(PointerAt(arguments, 1)),
                                NumberAt(arguments, 2),
                                result != nullptr ? kPassphraseResultBytes : 0, result);
    }
    default:
      return SVC_NOT_HANDLED;
  }
}
