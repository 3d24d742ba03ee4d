// The tape driver's command set: block limits and block size, open and close, fixed-block
// reads and writes with block-size detection, marks, positioning, the write-protect test,
// compression and erase. Optional pages and commands a drive refuses (4030) are remembered
// and not sent again.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dcs/iopb.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "std_int.h"
#include "stdpage.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// The low byte of the mode picks read, append or overwrite; kCompressionOff is a separate flag
// above it. A mode of 0x80003 therefore opens for overwrite with compression off.
constexpr uint32_t kOpenModeMask = 0xFF;
constexpr uint32_t kOpenRead = 1;
constexpr uint32_t kOpenAppend = 2;
constexpr uint32_t kOpenOverwrite = 3;
constexpr uint32_t kCompressionOff = 0x80000;
constexpr uint32_t kMebibyte = 1u << 20;
constexpr uint32_t kEraseVerifyBlock = 4096;
constexpr uint32_t kMarkSetmark = 1;
constexpr uint32_t kMarkFilemark = 2;

constexpr uint8_t kDisconnectPage = 0x02;
constexpr uint8_t kCompressionPage = 0x0F;
constexpr uint8_t kDeviceConfigurationPage = 0x10;
// This is a log page code, read through ScsGetLogPage; the equal value of kDisconnectPage is a
// mode page code, so the two do not clash.
constexpr uint8_t kWriteErrorPage = 0x02;
constexpr uint32_t kLoaderSettleMs = 15000;
constexpr uint32_t kReadyStepMs = 1000;
constexpr uint32_t kCleaningRounds = 180;
constexpr uint32_t kNotReady = 4013;
constexpr uint8_t kReadErrorPage = 0x03;

bool Refused(uint32_t status) {
  return status == SCS_ST_ILLEGAL_REQUEST;
}

// The buffered mode field (bits 4-6 of the header's device-specific byte) to 1.
uint32_t SetBufferedMode(STD_DRIVE& drive) {
  return StdEditModePage(drive, 0, 0, [](uint8_t* header, uint8_t*, bool ten) {
    uint8_t& specific = header[ten ? 3 : 2];
    // The mask 0x8F keeps bit 7 and bits 0-3, and 0x10 puts 1 in the field: 0xA8 becomes 0x98.
    // StdEditModePage then clears bit 7 before the write, so 0x18 is sent.
    specific = static_cast<uint8_t>((specific & 0x8F) | 0x10);
    return true;
  });
}

// An optional page step: a refusal sets the switch and is no failure.
uint32_t Optional(bool* unsupported, uint32_t status) {
  // Any status other than a refusal passes through with the switch untouched, so a passing failure
  // does not turn the step off for later opens.
  if (!Refused(status)) return status;
  *unsupported = true;
  return SVC_OK;
}

// A drive without the compression page opens all the same.
uint32_t Compression(STD_DRIVE& drive, bool on) {
  const uint32_t status = StdSetCompression(drive, on);
  // Only a drive already marked as lacking compression answers SVC_NOT_SUPPORTED; the refusal that
  // first sets the mark comes back from StdSetCompression as SVC_OK.
  return status == SVC_NOT_SUPPORTED ? uint32_t{SVC_OK} : status;
}

// Brings the drive to a known state and then positions it for the mode. The block limits come
// first because they clamp record.blockSize, which is sent to the drive further down. The first
// failing step ends the open, except for refusals of the optional pages.
uint32_t OpenSteps(STD_DRIVE& drive, uint32_t mode) {
  _tagDCSDEV& record = *drive.record;
  if (uint32_t status = StdReadBlockLimits(drive)) return status;
  // Forgets the size set earlier. If a later step fails before the block size is set, the zero
  // stays and StdRead answers STD_ST_NO_BLOCK_SIZE.
  record.logicalBlockSize = 0;
  drive.blockSizeUnknown = false;
  // Unlike the optional pages below, a refusal here fails the open.
  if (uint32_t status = ScsLogSelect(&drive.scsi, 1, 0x40, 0, nullptr)) return status;
  if (!drive.noDisconnectPage) {
    const uint32_t status =
        StdEditModePage(drive, kDisconnectPage, 12, [](uint8_t*, uint8_t* page, bool) {
          // Bytes 10 and 11 are the last ones touched, hence the minimum of 12 bytes asked of
          // StdEditModePage.
          page[10] = page[11] = 0;
          return true;
        });
    if (uint32_t failed = Optional(&drive.noDisconnectPage, status)) return failed;
  }
  if (drive.scsi.options[SCS_OPT_DISABLE_SEL_COMP] == 0) {
    const uint32_t status =
        StdEditModePage(drive, kDeviceConfigurationPage, 15, [](uint8_t*, uint8_t* page, bool) {
          page[14] = 1;
          return true;
        });
    // The switch for this page is an option value and not a bool, so a local flag takes the
    // refusal and is then carried over to the option.
    bool unsupported = false;
    if (uint32_t failed = Optional(&unsupported, status)) return failed;
    if (unsupported) drive.scsi.options[SCS_OPT_DISABLE_SEL_COMP] = 1;
  }
  drive.encryptionActive = false;
  if (uint32_t status = StdDisableEncryption(drive)) return status;
  drive.encryptionActive = false;
  // Forced, so that the drive is sent the size at each open whatever the record holds. Success
  // also fills logicalBlockSize, which reads depend on.
  if (uint32_t status = StdSetBlockSize(drive, record.blockSize, true)) return status;
  if (!drive.noBufferedMode) {
    if (uint32_t failed = Optional(&drive.noBufferedMode, SetBufferedMode(drive))) return failed;
  }
  // The mode bit is inverted: when it is set, compression is switched off. Read opens and unknown
  // modes return without touching compression at all.
  const bool compressionOn = (mode & kCompressionOff) == 0;
  uint32_t writeProtected = 0;
  switch (mode & kOpenModeMask) {
    case kOpenRead:
      return ScsRewind(&drive.scsi);
    case kOpenAppend:
      // Protection is tested before the tape is moved, so a protected medium is reported without
      // the time spent on spacing or rewinding.
      if (uint32_t status = StdCheckWriteProtect(drive, &writeProtected)) return status;
      if (writeProtected != 0) return SCS_ST_WRITE_PROTECTED;
      if (uint32_t status = ScsSpaceToEod(&drive.scsi)) return status;
      return Compression(drive, compressionOn);
    case kOpenOverwrite:
      if (uint32_t status = StdCheckWriteProtect(drive, &writeProtected)) return status;
      if (writeProtected != 0) {
        // Only an overwrite tells a write-once medium apart from ordinary protection; an append
        // reports SCS_ST_WRITE_PROTECTED for both.
        return (drive.scsi.mediaFlags & SCS_MEDIA_WRITE_ONCE) != 0
                   ? uint32_t{STD_ST_WORM_MEDIUM}
                   : uint32_t{SCS_ST_WRITE_PROTECTED};
      }
      if (uint32_t status = ScsRewind(&drive.scsi)) return status;
      return Compression(drive, compressionOn);
    default:
      return SVC_OK;
  }
}

// One block read at the position with the size, as a try of the detection.
uint32_t TryBlockSize(STD_DRIVE& drive, const DCS_IOPB_TRANSFER& transfer, uint32_t size) {
  if (size > transfer.space) return STD_ST_BUFFER_TOO_SMALL;
  // Each try goes back to the wanted block, since a failed read with another size may have moved
  // the tape.
  if (uint32_t status = ScsSetPosition(&drive.scsi, transfer.blockPosition)) return status;
  if (uint32_t status = StdSetBlockSize(drive, size, false)) return status;
  return ScsReadBlock6(&drive.scsi, transfer.blockPosition, 1, size, transfer.data);
}

// Finds the block size by reading one block with one candidate after another: the record's size,
// 2048, then powers of two within the limits. On success the drive stays at the size found,
// logicalBlockSize holds it, and the block read is already in transfer.data. When no candidate
// works the answer is STD_ST_BUFFER_TOO_SMALL, whatever made the tries fail.
uint32_t DetectBlockSize(STD_DRIVE& drive, const DCS_IOPB_TRANSFER& transfer) {
  Msg(STD_TRACE, "Std: Get std block size");
  _tagDCSDEV& record = *drive.record;
  std::vector<uint32_t> tried;
  auto attempt = [&](uint32_t size) {
    // A size already tried is skipped, because each try costs a positioning and a read.
    if (size == 0 || std::find(tried.begin(), tried.end(), size) != tried.end()) return false;
    tried.push_back(size);
    return TryBlockSize(drive, transfer, size) == SVC_OK;
  };
  if (attempt(record.blockSize) || attempt(2048)) return SVC_OK;
  // The counter has 64 bits so that doubling past 2^31 ends the loop; in 32 bits it would wrap to
  // 0 and never exceed the bound. With limits of 512 and 4096 the new tries are 512, 1024 and
  // 4096, as 2048 has had its turn.
  for (uint64_t size = 1; size <= (uint64_t{1} << 31); size <<= 1) {
    if (size < record.minimumBlockSize || size > record.maximumBlockSize ||
        size > record.maximumTransferSize) {
      continue;
    }
    if (attempt(static_cast<uint32_t>(size))) return SVC_OK;
  }
  return STD_ST_BUFFER_TOO_SMALL;
}

// Adds the drive's error counts to the running totals. The open mode selects the page, and
// anything but a read open counts as writing. Failures are not reported, but a refusal stops
// further requests for that page.
void AddErrorCounters(STD_DRIVE& drive) {
  const bool reading = (drive.openMode & kOpenModeMask) == kOpenRead;
  bool& unsupported = reading ? drive.noReadErrorPage : drive.noWriteErrorPage;
  if (unsupported) return;
  uint32_t length = 0;
  uint8_t* page = nullptr;
  const uint32_t status = ScsGetLogPage(&drive.scsi, reading ? kReadErrorPage : kWriteErrorPage, 0,
                                        0x40, &length, &page);
  if (status != SVC_OK) {
    if (Refused(status)) unsupported = true;
    return;
  }
  const uint32_t errors = StdLogValue(page, length, 2);
  const uint32_t recovered = StdLogValue(page, length, 3);
  // The page is given back only after both values have been taken out of it.
  SUP_IGNORE_STATUS(ScsPutLogPage(&page));
  drive.counters[reading ? STD_COUNTER_READ : STD_COUNTER_WRITE] += errors;
  drive.counters[reading ? STD_COUNTER_READ_RECOVERED : STD_COUNTER_WRITE_RECOVERED] += recovered;
  drive.scsi.errors.fetch_add(errors);
  drive.scsi.correctedErrors.fetch_add(recovered);
}

// The short erase's check: nothing readable from the medium's start. End of data and marks
// count as a good read; any other failure is the erase's answer.
uint32_t VerifyErased(STD_DRIVE& drive, bool* erased) {
  // 1 MiB in blocks of 4096 bytes makes 256 blocks. The drive is left at 4096 afterwards, and
  // logicalBlockSize says so, so a later write with another size sets it anew.
  constexpr uint32_t kBlocks = kMebibyte / kEraseVerifyBlock;
  std::vector<uint8_t> buffer(kMebibyte);
  if (uint32_t status = StdSetBlockSize(drive, kEraseVerifyBlock, false)) return status;
  const uint32_t status = ScsReadBlock6(&drive.scsi, 0, kBlocks, kEraseVerifyBlock, buffer.data());
  // A mark met at once leaves a residue of 256, so 256 - 256 = 0 blocks were read and the medium
  // counts as erased. A mark after three blocks leaves 253, giving 3, and the erase did not take.
  const uint32_t read = status == SVC_OK ? kBlocks : StdBlocksDone(drive.scsi, kBlocks);
  if (status != SVC_OK && status != SCS_ST_FILEMARK && status != SCS_ST_SETMARK &&
      status != SCS_ST_BLANK) {
    return status;
  }
  *erased = read == 0;
  return SVC_OK;
}

// A drive whose short erase fails or leaves data readable gets a filemark at the beginning
// instead, from then on.
uint32_t ShortErase(STD_DRIVE& drive) {
  if (uint32_t status = ScsRewind(&drive.scsi)) return status;
  if (!drive.noShortErase) {
    if (ScsErase(&drive.scsi, 0) == SVC_OK) {
      bool erased = false;
      if (uint32_t status = VerifyErased(drive, &erased)) return status;
      if (erased) return SVC_OK;
    }
    // Reached when the erase command failed or data was still readable. A failed check returns
    // earlier and leaves the switch alone.
    drive.noShortErase = true;
    // The check's read has moved the tape, and the filemark must go to the beginning.
    if (uint32_t status = ScsRewind(&drive.scsi)) return status;
  }
  return ScsWriteMarks(&drive.scsi, 1, 0);
}

}  // namespace

// Gives the number of blocks completed by a command that ended early, from the residue in its
// sense data: 32 asked with a residue of 5 gives 27. It reads the sense bytes of the last command,
// so it must be called before another command is sent. Without a usable residue the answer is 0.
uint32_t StdBlocksDone(const SCS_DEVICE& scsi, uint32_t asked) {
  uint32_t residue = 0;
  if (ScsGetSenseInformationCount(scsi.command.bytes + SCS_CMD_SENSE, &residue) != SVC_OK) {
    return 0;
  }
  // A residue beyond the count (or a negative one) says nothing usable.
  return residue <= asked ? asked - residue : 0;
}

uint32_t StdReadBlockLimits(STD_DRIVE& drive) {
  _tagDCSDEV& record = *drive.record;
  if (!drive.blockLimitsKnown) {
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    const uint32_t status = ScsReadBlockLimits(&drive.scsi, &minimum, &maximum);
    if (status == SVC_OK) {
      drive.blockLimitsKnown = true;
    } else {
      // Refused: the drive has no such command, so 512 it is, for good; otherwise ask again.
      drive.blockLimitsKnown = Refused(status);
      minimum = 512;
      maximum = Refused(status) ? 512 : kMebibyte;
    }
    // The minimum is never below 512 and the maximum never below the minimum, which std::clamp
    // below requires. A record block size of 0 thus becomes at least 512.
    drive.driveMinimum = std::max<uint32_t>(minimum, 512);
    drive.driveMaximum = std::max(maximum, drive.driveMinimum);
  }
  record.minimumBlockSize = drive.driveMinimum;
  record.maximumBlockSize = drive.driveMaximum;
  record.blockSize = std::clamp(record.blockSize, drive.driveMinimum, drive.driveMaximum);
  return SVC_OK;
}

// Sends the size only when it differs from the one the drive was last given, or when forced.
// logicalBlockSize changes only after the drive accepted the size, so a failure keeps the old
// value.
uint32_t StdSetBlockSize(STD_DRIVE& drive, uint32_t size, bool forced) {
  if (!forced && drive.record->logicalBlockSize == size) return SVC_OK;
  Msg(STD_TRACE, "Std: Set std block size to %ld", static_cast<long>(size));
  if (uint32_t status = ScsSetBlockSize(&drive.scsi, size)) return status;
  drive.record->logicalBlockSize = size;
  return SVC_OK;
}

uint32_t StdOpen(STD_DRIVE& drive, uint32_t mode) {
  Msg(STD_TRACE, "Std: Open std device (mode=%8.8lx)", static_cast<unsigned long>(mode));
  const uint32_t status = OpenSteps(drive, mode);
  // A failed open leaves openMode as it was.
  if (status == SVC_OK) drive.openMode = mode;
  return status;
}

uint32_t StdClose(STD_DRIVE& drive) {
  Msg(STD_TRACE, "Std: Close std device");
  // The counters must be taken before openMode is cleared, as it decides between the read and the
  // write page.
  AddErrorCounters(drive);
  SUP_IGNORE_STATUS(StdDisableEncryption(drive));
  drive.openMode = 0;
  return SVC_OK;
}

uint32_t StdWrite(STD_DRIVE& drive, DCS_IOPB_TRANSFER& transfer) {
  Msg(STD_TRACE, "Std: Write std %ld blocks of %ld", static_cast<long>(transfer.blocks),
      static_cast<long>(transfer.blockSize));
  const uint32_t asked = transfer.blocks;
  // Zeroed first, so that each early return reports no blocks written; the asked count is kept
  // aside for the command.
  transfer.blocks = 0;
  if (uint32_t status = StdPrepareWrite(drive, transfer.options)) return status;
  if (uint32_t status = StdSetBlockSize(drive, transfer.blockSize, false)) return status;
  if (asked != 0 && transfer.data == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status =
      ScsWriteBlock6(&drive.scsi, transfer.blockPosition, asked, transfer.blockSize, transfer.data);
  transfer.blocks = status == SVC_OK ? asked : StdBlocksDone(drive.scsi, asked);
  return status;
}

// Reads as many whole blocks as fit the space, using the drive's current block size and not the
// caller's. The caller's size matters only when a block of another length turns up: 0 lets the
// read detect the size and go on, anything else gets the error back. The blocks read and the size
// used are returned in the transfer.
uint32_t StdRead(STD_DRIVE& drive, DCS_IOPB_TRANSFER& transfer) {
  _tagDCSDEV& record = *drive.record;
  const uint32_t askedSize = transfer.blockSize;
  transfer.blocks = 0;
  if (record.logicalBlockSize == 0) return STD_ST_NO_BLOCK_SIZE;
  Msg(STD_TRACE, "Std: Read std %ld blocks of %ld at position %8.8lx", 0L,
      static_cast<long>(askedSize), static_cast<unsigned long>(transfer.blockPosition));
  uint32_t perRead = 0;
  if (uint32_t status = StdPrepareRead(drive, &perRead)) return status;
  if (transfer.data == nullptr && transfer.space != 0) return SVC_BAD_ARGUMENT;
  const uint32_t space = std::min(transfer.space, record.maximumTransferSize);
  uint32_t done = 0;
  for (;;) {
    if (drive.blockSizeUnknown) {
      // Detection works on a copy, so the capped space does not alter the caller's transfer.
      DCS_IOPB_TRANSFER trial = transfer;
      trial.space = space;
      if (uint32_t status = DetectBlockSize(drive, trial)) return status;
      drive.blockSizeUnknown = false;
      // The successful try has already put the first block at the start of the buffer, so the read
      // below goes on one block later in both the tape position and the buffer.
      done = 1;
    }
    const uint32_t size = record.logicalBlockSize;
    const uint32_t fit = size != 0 ? space / size : 0;
    if (fit == 0) {
      transfer.blocks = done;
      transfer.blockSize = size;
      return done != 0 ? uint32_t{SVC_OK} : uint32_t{STD_ST_BUFFER_TOO_SMALL};
    }
    // With 65536 bytes of space and blocks of 2048, 32 fit; after a trial read 31 remain, and a
    // perRead of 16 cuts that to 15.
    uint32_t count = fit - std::min(done, fit);
    // The blocks a trial read found count against the READ's limit: a block read past the
    // limit would not have had its encryption status looked at.
    if (perRead != 0) count = std::min(count, perRead - std::min(done, perRead));
    uint32_t status = SVC_OK;
    uint32_t read = 0;
    // A trial block may already use up the space or the limit. Then no command is sent and the one
    // block is returned as a success.
    if (count != 0) {
      status = ScsReadBlock6(&drive.scsi, transfer.blockPosition + done, count, size,
                             transfer.data + uint64_t{done} * size);
      read = status == SVC_OK ? count : StdBlocksDone(drive.scsi, count);
    }
    done += read;
    if (status == SCS_ST_INCORRECT_LENGTH) {
      // The flag outlives this call, so when the error is returned the next read starts with
      // detection. The loop repeats only with nothing read, and detection then sets done to 1 or
      // returns, so it cannot repeat a second time.
      drive.blockSizeUnknown = true;
      if (done == 0 && askedSize == 0) continue;
    }
    transfer.blocks = done;
    transfer.blockSize = size;
    return status;
  }
}

uint32_t StdWriteMarks(STD_DRIVE& drive, uint32_t kind, uint32_t count) {
  // Any kind other than a setmark writes filemarks, whereas StdSkipToMark rejects unknown kinds.
  return ScsWriteMarks(&drive.scsi, count, kind == kMarkSetmark ? 1 : 0);
}

uint32_t StdSkipToMark(STD_DRIVE& drive, uint32_t kind, uint32_t count) {
  if (kind != kMarkSetmark && kind != kMarkFilemark) return SVC_BAD_ARGUMENT;
  // The count is passed on as signed, so 0xFFFFFFFF arrives as -1.
  return ScsSkipToMark(&drive.scsi, static_cast<int32_t>(count), kind);
}

uint32_t StdGetPosition(STD_DRIVE& drive, uint32_t* position) {
  const uint32_t status = ScsGetPosition(&drive.scsi, position);
  Msg(STD_TRACE, "Std: Get std position of %ld", static_cast<long>(*position));
  // Standing at the beginning of the medium is a valid position and not an error.
  return status == SCS_ST_BEGINNING ? uint32_t{SVC_OK} : status;
}

uint32_t StdSetPosition(STD_DRIVE& drive, uint32_t position) {
  Msg(STD_TRACE, "Std: Set std position %ld", static_cast<long>(position));
  return ScsSetPosition(&drive.scsi, position);
}

uint32_t StdCheckWriteProtect(STD_DRIVE& drive, uint32_t* writeProtected) {
  const bool ten = drive.scsi.options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] == 0;
  uint8_t data[16] = {};
  const uint32_t status = ten ? ScsModeSense10(&drive.scsi, 0, 16, 0, data)
                              : ScsModeSense6(&drive.scsi, 0, 12, 0, data);
  if (status != SVC_OK) return status;
  // The flag is in byte 3 of the ten-byte command's header and byte 2 of the six-byte one's, so 4
  // or 3 bytes must have arrived. Otherwise the zeroed buffer would pass for an unprotected
  // medium.
  if (ScsTransferred(&drive.scsi.command) < (ten ? 4u : 3u)) return SCS_ST_INCORRECT_LENGTH;
  *writeProtected = (data[ten ? 3 : 2] & 0x80) != 0 ? 1 : 0;
  return SVC_OK;
}

// Sets or clears the top bit of byte 2 in the compression page. The first refusal marks the record
// and returns SVC_OK with compressionOn unchanged; later calls answer SVC_NOT_SUPPORTED without
// asking the drive.
uint32_t StdSetCompression(STD_DRIVE& drive, bool on) {
  if (drive.record->disableCompression != 0) return SVC_NOT_SUPPORTED;
  const uint32_t status =
      StdEditModePage(drive, kCompressionPage, 3, [on](uint8_t*, uint8_t* page, bool) {
        page[2] = static_cast<uint8_t>(on ? page[2] | 0x80 : page[2] & 0x7F);
        return true;
      });
  if (Refused(status)) {
    drive.record->disableCompression = 1;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  drive.compressionOn = on;
  // Stays set when compression is later switched off, unlike compressionOn.
  if (on) drive.compressionEverOn = true;
  return SVC_OK;
}

uint32_t StdErase(STD_DRIVE& drive, uint32_t kind) {
  Msg(STD_TRACE, "Std: Erase media");
  const bool longErase = kind == STD_ERASE_LONG;
  if (longErase && drive.record->disableEraseLong == 0) {
    const uint32_t status = ScsErase(&drive.scsi, 1);
    // Only a refusal leads on to the short path; any other failure of the long erase is returned
    // as it is, and the label is kept.
    if (!Refused(status)) {
      if (status == SVC_OK) SUP_IGNORE_STATUS(StdSetMediaLabel(drive, nullptr));
      return status;
    }
    drive.record->disableEraseLong = 1;
  }
  const uint32_t status = ShortErase(drive);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(StdSetMediaLabel(drive, nullptr));
  // A long erase that did not run has not destroyed the data, whatever the short path did.
  return longErase ? uint32_t{SCS_ST_ILLEGAL_REQUEST} : uint32_t{SVC_OK};
}

namespace {

void Pause(STD_DRIVE& drive, uint32_t milliseconds) {
  // Without a delay hook the waits return at once, and the loops are bounded by their round counts
  // alone.
  if (drive.delay != nullptr) drive.delay(milliseconds);
}

// While a cleaning cartridge works, the drive shows action 10 (shown, never stacked).
void ShowCleaning(STD_DRIVE& drive) {
  if (drive.showAction != nullptr) drive.showAction(&drive, DCS_ACTION_SHOWN_ONLY);
}

// Asks the hook, if there is one, whether a cleaning cartridge explains the state. No hook and
// SVC_NOT_HANDLED both mean there is nothing to report; any other answer ends the wait.
uint32_t CleaningCheck(STD_DRIVE& drive) {
  const uint32_t answer = drive.detectCleaning != nullptr ? drive.detectCleaning(&drive) : 0;
  return answer == SVC_NOT_HANDLED ? uint32_t{SVC_OK} : answer;
}

// Polls the drive until it answers with something other than a passing state. Cleaning has its own
// round count and does not use up the budget for becoming ready. The budget is at least 1, as a 0
// would wrap when decremented; a time-out of 600000 gives 600 rounds.
uint32_t WaitRounds(STD_DRIVE& drive, bool moved) {
  bool loadSent = false;
  uint32_t cleaningRounds = 0;
  // Becoming ready and unit attentions are waited for within the long-move time-out.
  uint32_t budget = std::max<uint32_t>(drive.scsi.timeoutLongMove / kReadyStepMs, 1);
  for (;;) {
    const uint32_t status = ScsTestUnitReady(&drive.scsi);
    switch (status) {
      case kNotReady:
      case SCS_ST_NO_MEDIUM: {
        // Without a preceding move an empty or unready drive is a plain answer. After a move a
        // cartridge should be there, so its absence is taken as cleaning unless the check says
        // otherwise.
        if (!moved) return status;
        const uint32_t answer = CleaningCheck(drive);
        return answer != SVC_OK ? answer : uint32_t{SCS_ST_CLEANING};
      }
      case SCS_ST_INIT_REQUIRED: {
        if (const uint32_t answer = CleaningCheck(drive)) return answer;
        // The load is sent once only; a drive that still wants initializing after it is treated as
        // cleaning.
        if (loadSent) return SCS_ST_CLEANING;
        loadSent = true;
        if (uint32_t loaded = ScsLoadMedia(&drive.scsi)) return loaded;
        break;
      }
      case SCS_ST_CLEANING:
        ShowCleaning(drive);
        // At one second a round this allows about three minutes. Once the record's flag is set,
        // here or earlier, the next cleaning answer ends the wait at once.
        if (++cleaningRounds >= kCleaningRounds || drive.record->disableEjectAfterClean != 0) {
          drive.record->disableEjectAfterClean = 1;
          return SCS_ST_CLEANING;
        }
        Pause(drive, kReadyStepMs);
        break;
      case SCS_ST_UNIT_ATTENTION:
      case SCS_ST_BECOMING_READY:
        if (--budget == 0) return SCS_ST_TIMEOUT;
        if (status == SCS_ST_BECOMING_READY && drive.record->disableEjectAfterClean != 0) {
          ShowCleaning(drive);
        }
        Pause(drive, kReadyStepMs);
        break;
      default:
        return status;
    }
  }
}

}  // namespace

// Waits for the drive to become ready. After a cartridge move it lets the loader settle for 15
// seconds before the first test, and once more if the wait ended in cleaning.
uint32_t StdReadyWait(STD_DRIVE& drive, bool moved) {
  Msg(STD_TRACE, "Std: Ready device");
  if (moved) Pause(drive, kLoaderSettleMs);
  const uint32_t status = WaitRounds(drive, moved);
  if (moved && status == SCS_ST_CLEANING) Pause(drive, kLoaderSettleMs);
  return status;
}
