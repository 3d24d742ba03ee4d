// The command builders of the SCSI command library: each sets up the device's command record,
// fills its CDB fields (big-endian) and runs it.
#include <algorithm>
#include <cstring>

#include "dcs/scsi.h"
#include "scsx_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

// The operation codes of the commands. In SCSI the top three bits of a code name its group and
// with it the usual CDB length: 0x08 is in group 0 with 6 bytes, 0x28 in group 1 with 10, 0xA5 in
// group 5 with 12. That decides where a builder puts its length, for instance byte 4 in the 6-byte
// INQUIRY but bytes 7 and 8 in LOG SENSE. Some codes serve several builders: kLoadUnload loads,
// ejects and retensions, and kLocate also positions a changer's transport.
enum : uint8_t {
  kTestUnitReady = 0x00,
  kRewind = 0x01,
  kRequestSense = 0x03,
  kReadBlockLimits = 0x05,
  kInitializeElementStatus = 0x07,
  kRead6 = 0x08,
  kWrite6 = 0x0A,
  kSetCapacity = 0x0B,
  kWriteFilemarks = 0x10,
  kSpace = 0x11,
  kInquiry = 0x12,
  kModeSelect6 = 0x15,
  kReserve6 = 0x16,
  kRelease6 = 0x17,
  kErase = 0x19,
  kModeSense6 = 0x1A,
  kLoadUnload = 0x1B,
  kPreventAllow = 0x1E,
  kReadCapacity = 0x25,
  kRead10 = 0x28,
  kWrite10 = 0x2A,
  kLocate = 0x2B,
  kReadPosition = 0x34,
  kReportDensity = 0x44,
  kLogSelect = 0x4C,
  kLogSense = 0x4D,
  kModeSelect10 = 0x55,
  kModeSense10 = 0x5A,
  kReadAttribute = 0x8C,
  kWriteAttribute = 0x8D,
  kSecurityIn = 0xA2,
  kMoveMedium = 0xA5,
  kExchangeMedium = 0xA6,
  kSecurityOut = 0xB5,
  kReadElementStatus = 0xB8,
};

// The immediate bit where it is bit 0 of CDB byte 1, as in REWIND or LOCATE. ERASE has it in bit 1
// and passes 0x02 itself.
constexpr uint8_t kImmediate = 0x01;
// The longest parameter list, in bytes, that ModeSelect sends at first without the page format
// bit.
constexpr uint32_t kModeSelectShortList = 12;

uint8_t* Cdb(SCS_DEVICE* device) {
  return ScsCdb(device);
}

// Replaces the whole CDB byte with the low 8 bits of the value; nothing already in the byte is
// kept. Two flags that share a byte must therefore come in one call, or the later one must be ORed
// in.
void Byte(SCS_DEVICE* device, uint32_t at, uint32_t value) {
  Cdb(device)[at] = static_cast<uint8_t>(value);
}

// NoData, In and Out prepare the record for the three transfer directions. One of them has to come
// first in a builder, and a status other than zero means that the CDB must not be filled or run.
uint32_t NoData(SCS_DEVICE* device, uint32_t retry, uint8_t opcode, uint32_t timeout) {
  return ScsSetupNoDataCommand(device, retry, opcode, timeout);
}

uint32_t In(SCS_DEVICE* device, uint32_t retry, uint8_t opcode, uint32_t timeout, uint32_t length,
            void* buffer) {
  return ScsSetupDataInCommand(device, retry, opcode, timeout, length, buffer);
}

uint32_t Out(SCS_DEVICE* device, uint32_t retry, uint8_t opcode, uint32_t timeout, uint32_t length,
             const void* buffer) {
  return ScsSetupDataOutCommand(device, retry, opcode, timeout, length, buffer);
}

// Runs the prepared command; on success waits for the motion it started.
uint32_t RunAndWait(SCS_DEVICE* device) {
  const uint32_t status = ScsExecuteCommand(device);
  if (status != SVC_OK) return status;
  return ScsWaitMotionComplete(device);
}

// The attribute commands are 16 bytes long, whatever their group says.
void SixteenByteCdb(SCS_DEVICE* device) {
  // Called after the set-up, which prepares the record, and before the command runs.
  bytes::PutU32(device->command.bytes + SCS_CMD_CDB_LENGTH, 16);
}

// The control must already stand in the top two bits of CDB byte 2, because the callers OR it in
// or store it unshifted; a plain 1 is refused where 0x40 is meant.
bool ValidPageControl(uint32_t pageControl) {
  return pageControl == 0x00 || pageControl == 0x40 || pageControl == 0x80 || pageControl == 0xC0;
}

// SPACE: long-move time-out replaced by the command one (no CDB bit), the count a 24-bit
// two's-complement number; the motion wait's status is dropped.
uint32_t Space(SCS_DEVICE* device, uint32_t retry, uint8_t code, int32_t count) {
  if (uint32_t status = NoData(device, retry, kSpace, SCS_TIMEOUT_LONG_MOVE)) return status;
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, 0));
  Byte(device, 1, code);
  // Masking turns a negative count into its 24-bit form: -1 becomes 0xFFFFFF and moves one item
  // back. Counts from -8388608 to 8388607 keep their meaning.
  SUP_IGNORE_STATUS(ScsPut3(static_cast<uint32_t>(count) & 0xFFFFFF, Cdb(device) + 2));
  const uint32_t status = ScsExecuteCommand(device);
  if (status == SVC_OK) SUP_IGNORE_STATUS(ScsWaitMotionComplete(device));
  return status;
}

// Shared by both MODE SELECT forms, which differ in the length limit and in where the length goes.
// A list of 12 bytes without the flag is sent without PF and, if the device calls it an illegal
// request, once more with PF; a list of 16 bytes has PF from the start and gets no second try.
uint32_t ModeSelect(SCS_DEVICE* device, uint8_t opcode, uint32_t flags, uint32_t timeout,
                    uint32_t length, void* buffer) {
  // The limited length is used for the transfer and for the CDB alike, so the two cannot disagree.
  const uint32_t limited =
      opcode == kModeSelect6 ? ScsByteLengthLimit(length, 254) : ScsWordLengthLimit(length, 65534);
  const bool pageFormat = length > kModeSelectShortList || (flags & SCS_MODE_PAGE_FORMAT) != 0;
  // The second try goes through the complete set-up again, since the record still holds the
  // outcome of the first.
  auto run = [&](bool pf) -> uint32_t {
    if (uint32_t status =
            Out(device, 1, opcode, timeout != 0 ? timeout : SCS_TIMEOUT_COMMAND, limited, buffer)) {
      return status;
    }
    if (pf) Byte(device, 1, 0x10);
    if (opcode == kModeSelect6) {
      Byte(device, 4, limited);
    } else {
      SUP_IGNORE_STATUS(ScsPut2(limited, Cdb(device) + 7));
    }
    return ScsExecuteCommand(device);
  };
  const uint32_t status = run(pageFormat);
  // Some devices want PF even for a short list: once more with it.
  if (status == SCS_ST_ILLEGAL_REQUEST && !pageFormat && length <= kModeSelectShortList) {
    return run(true);
  }
  return status;
}

// Shared by both MODE SENSE forms. The buffer is cleared over the full length asked for, even
// where the transfer is limited to less, so bytes the device does not send read as zero.
uint32_t ModeSense(SCS_DEVICE* device, uint8_t opcode, uint8_t page, uint32_t length,
                   uint32_t flags, void* buffer) {
  const uint32_t limited =
      opcode == kModeSense6 ? ScsByteLengthLimit(length, 254) : ScsWordLengthLimit(length, 65534);
  if (buffer != nullptr) std::memset(buffer, 0, length);
  if (uint32_t status = In(device, 1, opcode, SCS_TIMEOUT_COMMAND, limited, buffer)) {
    return status;
  }
  // Bit 3 of byte 1 asks the device to leave the block descriptors out, which moves the pages
  // forward in the reply.
  if ((flags & SCS_MODE_NO_BLOCK_DESCRIPTORS) != 0) Byte(device, 1, 0x08);
  // The page byte goes in whole, so a caller can put a page control in its top two bits.
  if (page != 0 || (flags & SCS_MODE_PAGE_FORMAT) != 0) Byte(device, 2, page);
  if (opcode == kModeSense6) {
    Byte(device, 4, limited);
  } else {
    // The 10-byte form has a two-byte length at 7 and 8.
    SUP_IGNORE_STATUS(ScsPut2(limited, Cdb(device) + 7));
  }
  return ScsExecuteCommand(device);
}

// Both directions share one CDB layout: the protocol in byte 1, the specific field in bytes 2 and
// 3, the length in bytes 6 to 9. The const_cast applies only to the inbound direction, whose one
// caller, ScsSecurityProtocolIn, was given a writable buffer.
uint32_t Security(SCS_DEVICE* device, uint8_t opcode, uint8_t protocol, uint32_t specific,
                  uint32_t length, const void* buffer) {
  const uint32_t status =
      opcode == kSecurityIn
          ? In(device, 1, opcode, SCS_TIMEOUT_COMMAND, length, const_cast<void*>(buffer))
          : Out(device, 1, opcode, SCS_TIMEOUT_COMMAND, length, buffer);
  if (status != SVC_OK) return status;
  Byte(device, 1, protocol);
  SUP_IGNORE_STATUS(ScsPut2(specific, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsPut4(length, Cdb(device) + 6));
  return ScsExecuteCommand(device);
}

}  // namespace

// One attempt each of the 6-byte transfers; their recovery is in scsxpage.cpp.
uint32_t PrvScsRead6(SCS_DEVICE* device, uint32_t fixed, uint32_t count, uint32_t bytes,
                     void* buffer) {
  if (uint32_t status = In(device, 0, kRead6, SCS_TIMEOUT_LONG_MOVE, bytes, buffer)) {
    return status;
  }
  // In fixed mode the count at bytes 2 to 4 is in blocks, in variable mode in bytes. The data
  // length comes separately in `bytes`, and the caller must keep the two in step.
  if (fixed != 0) Byte(device, 1, 0x01);
  SUP_IGNORE_STATUS(ScsPut3(count, Cdb(device) + 2));
  return ScsExecuteCommand(device);
}

uint32_t PrvScsWrite6(SCS_DEVICE* device, uint32_t count, uint32_t bytes, const void* buffer) {
  if (uint32_t status = Out(device, 0, kWrite6, SCS_TIMEOUT_LONG_MOVE, bytes, buffer)) {
    return status;
  }
  // Writes always use fixed blocks, so count is a number of blocks here: 4 blocks of 512 go with
  // bytes = 2048.
  Byte(device, 1, 0x01);
  SUP_IGNORE_STATUS(ScsPut3(count, Cdb(device) + 2));
  return ScsExecuteCommand(device);
}

uint32_t ScsTestUnitReady(SCS_DEVICE* device) {
  return ScsTestUnitReadyEx(device, 1);
}

uint32_t ScsTestUnitReadyEx(SCS_DEVICE* device, uint32_t retry) {
  if (uint32_t status = NoData(device, retry, kTestUnitReady, SCS_TIMEOUT_COMMAND)) return status;
  return ScsExecuteCommand(device);
}

uint32_t ScsRewind(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kRewind, SCS_TIMEOUT_LONG_MOVE)) return status;
  // Has to follow the set-up, whose long-move time-out it replaces by the command one: with the
  // immediate bit the device answers at once, and the real wait happens in RunAndWait.
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, kImmediate));
  return RunAndWait(device);
}

uint32_t ScsRequestSense(SCS_DEVICE* device) {
  // The reply goes straight into the record's sense field, where the sense data of a failed
  // command is also kept, so callers find it in one place.
  uint8_t* sense = device->command.bytes + SCS_CMD_SENSE;
  if (uint32_t status = In(device, 1, kRequestSense, SCS_TIMEOUT_COMMAND, SCS_SENSE_BYTES, sense)) {
    return status;
  }
  // The set-up points at the record's own sense field, which it has just cleared.
  Byte(device, 4, SCS_SENSE_BYTES);
  return ScsExecuteCommand(device);
}

uint32_t ScsReadBlockLimits(SCS_DEVICE* device, uint32_t* minimum, uint32_t* maximum) {
  constexpr uint32_t kReply = 6;
  if (uint32_t status =
          In(device, 1, kReadBlockLimits, SCS_TIMEOUT_COMMAND, kReply, device->scratch)) {
    return status;
  }
  const uint32_t status = ScsExecuteCommand(device);
  if (status != SVC_OK) return status;
  // A short reply is refused before anything is decoded, because the rest of the scratch area
  // could still hold bytes of an earlier command.
  if (ScsTransferred(&device->command) < kReply) return SCS_ST_INCORRECT_LENGTH;
  // The reply has the maximum in bytes 1 to 3 and the minimum in bytes 4 and 5: 00 01 00 00 00 04
  // gives a maximum of 65536 and a minimum of 4. Either pointer may be null.
  if (minimum != nullptr) SUP_IGNORE_STATUS(ScsGet2(device->scratch + 4, minimum));
  if (maximum != nullptr) SUP_IGNORE_STATUS(ScsGet3(device->scratch + 1, maximum));
  return SVC_OK;
}

uint32_t ScsInitializeElementStatus(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kInitializeElementStatus, SCS_TIMEOUT_LONG_MOVE)) {
    return status;
  }
  return ScsExecuteCommand(device);
}

uint32_t ScsSetCapacity(SCS_DEVICE* device, uint32_t value) {
  if (uint32_t status = NoData(device, 0, kSetCapacity, SCS_TIMEOUT_LONG_MOVE)) return status;
  // The value is the two-byte proportion at 3 and 4, not a size in bytes.
  SUP_IGNORE_STATUS(ScsPut2(value, Cdb(device) + 3));
  return ScsExecuteCommand(device);
}

// Kind 1 writes setmarks and any other kind filemarks. The retry argument is 0, as in the
// single-attempt transfers: a repeat after a partly completed write could leave more marks than
// were asked for.
uint32_t ScsWriteMarks(SCS_DEVICE* device, uint32_t count, uint32_t kind) {
  if (uint32_t status = NoData(device, 0, kWriteFilemarks, SCS_TIMEOUT_SHORT_MOVE)) return status;
  if (kind == 1) Byte(device, 1, 0x02);
  SUP_IGNORE_STATUS(ScsPut3(count, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, kImmediate));
  const uint32_t status = RunAndWait(device);
  // The counters move only when both the command and the wait for its motion succeed, so a failed
  // call of 2 marks adds nothing, even if one reached the tape.
  if (status == SVC_OK) (kind == 1 ? device->setmarksWritten : device->filemarksWritten) += count;
  return status;
}

uint32_t ScsSkipToMark(SCS_DEVICE* device, int32_t count, uint32_t kind) {
  // Unlike ScsWriteMarks, this refuses kinds other than 1 and 2. Kind 1 becomes SPACE code 4 for
  // setmarks and kind 2 becomes code 1 for filemarks; a negative count moves backwards.
  if (kind != 1 && kind != 2) return SVC_BAD_ARGUMENT;
  return Space(device, 0, kind == 1 ? 4 : 1, count);
}

uint32_t ScsSkipToBlock(SCS_DEVICE* device, int32_t count) {
  return Space(device, 0, 0, count);
}

uint32_t ScsSpaceToEod(SCS_DEVICE* device) {
  // Code 3 goes to the end of the recorded data and needs no count. A repeat ends at the same
  // place, so this is the one SPACE that passes a retry of 1.
  return Space(device, 1, 3, 0);
}

uint32_t ScsInquiry(SCS_DEVICE* device, uint8_t page, uint32_t length, void* buffer) {
  if (buffer != nullptr) std::memset(buffer, 0, length);
  const uint32_t limited = ScsByteLengthLimit(length, 254);
  if (uint32_t status = In(device, 1, kInquiry, SCS_TIMEOUT_COMMAND, limited, buffer)) {
    return status;
  }
  // Byte 2 names a vital product data page only when bit 0 of byte 1 is set. Page 0 leaves both
  // clear and gives the standard inquiry data, so the list of supported pages, itself page 0,
  // cannot be requested here.
  if (page != 0) {
    Byte(device, 1, 0x01);
    Byte(device, 2, page);
  }
  Byte(device, 4, limited);
  return ScsExecuteCommand(device);
}

uint32_t ScsModeSelect6(SCS_DEVICE* device, uint32_t flags, uint32_t timeout, uint32_t length,
                        void* buffer) {
  return ModeSelect(device, kModeSelect6, flags, timeout, length, buffer);
}

uint32_t ScsModeSelect10(SCS_DEVICE* device, uint32_t flags, uint32_t timeout, uint32_t length,
                         void* buffer) {
  return ModeSelect(device, kModeSelect10, flags, timeout, length, buffer);
}

uint32_t ScsReserveUnit(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kReserve6, SCS_TIMEOUT_COMMAND)) return status;
  return ScsExecuteCommand(device);
}

uint32_t ScsReleaseUnit(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kRelease6, SCS_TIMEOUT_COMMAND)) return status;
  return ScsExecuteCommand(device);
}

uint32_t ScsErase(SCS_DEVICE* device, uint32_t longErase) {
  // The erase starts from the beginning of the tape. If the rewind fails its status is returned
  // and nothing is erased.
  if (uint32_t status = ScsRewind(device)) return status;
  if (uint32_t status = NoData(device, 1, kErase, SCS_TIMEOUT_LONG_ERASE)) return status;
  if (longErase != 0) Byte(device, 1, 0x01);
  // The long bit is bit 0 in ERASE, so the immediate bit is 0x02 here and not kImmediate, which
  // would ask for a long erase.
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, 0x02));
  return RunAndWait(device);
}

uint32_t ScsModeSense6(SCS_DEVICE* device, uint8_t page, uint32_t length, uint32_t flags,
                       void* buffer) {
  return ModeSense(device, kModeSense6, page, length, flags, buffer);
}

uint32_t ScsModeSense10(SCS_DEVICE* device, uint8_t page, uint32_t length, uint32_t flags,
                        void* buffer) {
  return ModeSense(device, kModeSense10, page, length, flags, buffer);
}

uint32_t ScsLoadMedia(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kLoadUnload, SCS_TIMEOUT_LONG_MOVE)) return status;
  Byte(device, 4, 0x01);
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, kImmediate));
  const uint32_t status = RunAndWait(device);
  // A newly loaded medium is commonly announced as a unit attention, so that status counts as a
  // successful load. Other failures go back unchanged.
  return status == SCS_ST_UNIT_ATTENTION ? SVC_OK : status;
}

uint32_t ScsEject(SCS_DEVICE* device, uint32_t bits) {
  if (uint32_t status = NoData(device, 1, kLoadUnload, SCS_TIMEOUT_LONG_MOVE)) return status;
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, kImmediate));
  // ORed in, since Byte would wipe the immediate bit that the set-up above has put into the same
  // byte.
  Cdb(device)[1] |= static_cast<uint8_t>(bits);
  const uint32_t status = RunAndWait(device);
  // After an eject the drive is expected to report that it has no medium, so that answer is the
  // success of this call.
  return status == SCS_ST_NO_MEDIUM ? SVC_OK : status;
}

uint32_t ScsRetension(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kLoadUnload, SCS_TIMEOUT_LONG_MOVE)) return status;
  // Load and retension bits together: the tape is wound through and left loaded.
  Byte(device, 4, 0x03);
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, kImmediate));
  return RunAndWait(device);
}

uint32_t ScsLock(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kPreventAllow, SCS_TIMEOUT_COMMAND)) return status;
  Byte(device, 4, 0x01);
  return ScsExecuteCommand(device);
}

// The same command as ScsLock, with byte 4 left at the zero of the fresh set-up, which allows
// removal again.
uint32_t ScsUnlock(SCS_DEVICE* device) {
  if (uint32_t status = NoData(device, 1, kPreventAllow, SCS_TIMEOUT_COMMAND)) return status;
  return ScsExecuteCommand(device);
}

uint32_t ScsReadCapacity(SCS_DEVICE* device, uint32_t* lastBlock, uint32_t* blockLength) {
  constexpr uint32_t kReply = 8;
  if (uint32_t status =
          In(device, 1, kReadCapacity, SCS_TIMEOUT_COMMAND, kReply, device->scratch)) {
    return status;
  }
  const uint32_t status = ScsExecuteCommand(device);
  if (status != SVC_OK) return status;
  if (ScsTransferred(&device->command) < kReply) return SCS_ST_INCORRECT_LENGTH;
  // The device returns the address of its last block, not the number of blocks: a medium of 1000
  // blocks gives 999.
  if (lastBlock != nullptr) SUP_IGNORE_STATUS(ScsGet4(device->scratch, lastBlock));
  if (blockLength != nullptr) SUP_IGNORE_STATUS(ScsGet4(device->scratch + 4, blockLength));
  return SVC_OK;
}

// Here block is an absolute address in CDB bytes 2 to 5, and the number of blocks goes into bytes
// 7 and 8. The data length is worked out from blockSize, which must match the block size the
// device uses.
uint32_t ScsReadBlock10(SCS_DEVICE* device, uint32_t block, uint32_t blocks, uint32_t blockSize,
                        void* buffer) {
  if (uint32_t status = In(device, 1, kRead10, SCS_TIMEOUT_LONG_MOVE, blocks * blockSize, buffer)) {
    return status;
  }
  SUP_IGNORE_STATUS(ScsPut4(block, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsPut2(blocks, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}

uint32_t ScsWriteBlock10(SCS_DEVICE* device, uint32_t block, uint32_t blocks, uint32_t blockSize,
                         const void* buffer) {
  if (uint32_t status =
          Out(device, 1, kWrite10, SCS_TIMEOUT_LONG_MOVE, blocks * blockSize, buffer)) {
    return status;
  }
  SUP_IGNORE_STATUS(ScsPut4(block, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsPut2(blocks, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}

uint32_t ScsSetPosition(SCS_DEVICE* device, uint32_t block) {
  if (uint32_t status = NoData(device, 1, kLocate, SCS_TIMEOUT_LONG_MOVE)) return status;
  // The tape form of this code has the block address at bytes 3 to 6, one byte later than READ and
  // WRITE have theirs.
  SUP_IGNORE_STATUS(ScsPut4(block, Cdb(device) + 3));
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(device, kImmediate));
  return RunAndWait(device);
}

// Uses the same code as ScsSetPosition but the changer's layout, with the destination element at
// bytes 4 and 5. The transport address before it stays zero, and there is no motion wait.
uint32_t ScsPositionToElement(SCS_DEVICE* device, uint32_t element) {
  if (uint32_t status = NoData(device, 1, kLocate, SCS_TIMEOUT_LONG_MOVE)) return status;
  SUP_IGNORE_STATUS(ScsPut2(element, Cdb(device) + 4));
  return ScsExecuteCommand(device);
}

uint32_t ScsGetPosition(SCS_DEVICE* device, uint32_t* block) {
  if (uint32_t status =
          In(device, 1, kReadPosition, SCS_TIMEOUT_COMMAND, SCS_SCRATCH_BYTES, device->scratch)) {
    return status;
  }
  const uint32_t status = ScsExecuteCommand(device);
  // The amount received is looked at before the status: with no data the command's status goes
  // back and *block is untouched, and with 1 to 7 bytes the reply is too short to decode.
  const uint32_t moved = ScsTransferred(&device->command);
  if (moved == 0) return status;
  if (moved < 8) return SCS_ST_INCORRECT_LENGTH;
  // Bit 2 of the first byte says that the position is unknown, in which case the address field
  // means nothing and is not handed out.
  if ((device->scratch[0] & 0x04) != 0) return SVC_NOT_HANDLED;
  if (block != nullptr) SUP_IGNORE_STATUS(ScsGet4(device->scratch + 4, block));
  // A reply of full size is decoded even when the command reported a status, so the caller can get
  // both the block and that status.
  return status;
}

uint32_t ScsReportDensitySupport(SCS_DEVICE* device, uint32_t media, uint32_t length,
                                 void* buffer) {
  if (uint32_t status = In(device, 1, kReportDensity, SCS_TIMEOUT_COMMAND, length, buffer)) {
    return status;
  }
  // The bit limits the report to the medium now in the drive; without it the device lists all
  // densities it supports.
  if (media != 0) Byte(device, 1, 0x01);
  SUP_IGNORE_STATUS(ScsPut2(length, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}

uint32_t ScsLogSelect(SCS_DEVICE* device, uint32_t reset, uint32_t pageControl, uint32_t length,
                      void* buffer) {
  if (!ValidPageControl(pageControl)) return SVC_BAD_ARGUMENT;
  if (uint32_t status = Out(device, 1, kLogSelect, SCS_TIMEOUT_COMMAND, length, buffer)) {
    return status;
  }
  if (reset != 0) Byte(device, 1, 0x02);
  // The page control is stored as it is, which works only because ValidPageControl let nothing but
  // the top two bits through.
  Byte(device, 2, pageControl);
  SUP_IGNORE_STATUS(ScsPut2(length, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}

uint32_t ScsLogSense(SCS_DEVICE* device, uint8_t page, uint32_t parameter, uint32_t pageControl,
                     uint32_t length, void* buffer) {
  if (!ValidPageControl(pageControl)) return SVC_BAD_ARGUMENT;
  const uint32_t limited = std::min<uint32_t>(length, 65534);
  if (uint32_t status = In(device, 1, kLogSense, SCS_TIMEOUT_COMMAND, limited, buffer)) {
    return status;
  }
  // The page keeps its low six bits and the control fills the two above: page 0x2E with control
  // 0x40 gives 0x6E.
  Byte(device, 2, (page & 0x3F) | pageControl);
  SUP_IGNORE_STATUS(ScsPut2(parameter, Cdb(device) + 5));
  SUP_IGNORE_STATUS(ScsPut2(limited, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}

// The buffer is cleared before the command runs, so a short reply is followed by zeros and not by
// old contents. The caller must provide the full length.
uint32_t ScsReadAttribute(SCS_DEVICE* device, uint8_t action, uint32_t element, uint8_t elementType,
                          uint8_t volume, uint8_t partition, uint32_t first, uint32_t length,
                          void* buffer) {
  if (buffer != nullptr) std::memset(buffer, 0, length);
  if (uint32_t status = In(device, 0, kReadAttribute, SCS_TIMEOUT_COMMAND, length, buffer)) {
    return status;
  }
  SixteenByteCdb(device);
  Byte(device, 1, action);
  SUP_IGNORE_STATUS(ScsPut2(element, Cdb(device) + 2));
  Byte(device, 4, elementType);
  Byte(device, 5, volume);
  Byte(device, 7, partition);
  // Attributes are returned from this identifier upwards; the four-byte length follows at 10 to
  // 13.
  SUP_IGNORE_STATUS(ScsPut2(first, Cdb(device) + 8));
  SUP_IGNORE_STATUS(ScsPut4(length, Cdb(device) + 10));
  return ScsExecuteCommand(device);
}

// The layout matches ScsReadAttribute except that there is no service action and no first
// identifier, as the parameter data itself names the attributes.
uint32_t ScsWriteAttribute(SCS_DEVICE* device, uint32_t element, uint8_t elementType,
                           uint8_t volume, uint8_t partition, uint32_t length, const void* buffer) {
  if (uint32_t status = Out(device, 1, kWriteAttribute, SCS_TIMEOUT_COMMAND, length, buffer)) {
    return status;
  }
  SixteenByteCdb(device);
  SUP_IGNORE_STATUS(ScsPut2(element, Cdb(device) + 2));
  Byte(device, 4, elementType);
  Byte(device, 5, volume);
  Byte(device, 7, partition);
  SUP_IGNORE_STATUS(ScsPut4(length, Cdb(device) + 10));
  return ScsExecuteCommand(device);
}

uint32_t ScsSecurityProtocolIn(SCS_DEVICE* device, uint8_t protocol, uint32_t specific,
                               uint32_t length, void* buffer) {
  return Security(device, kSecurityIn, protocol, specific, length, buffer);
}

uint32_t ScsSecurityProtocolOut(SCS_DEVICE* device, uint8_t protocol, uint32_t specific,
                                uint32_t length, const void* buffer) {
  return Security(device, kSecurityOut, protocol, specific, length, buffer);
}

// Moves one medium from source to destination with the given transport element. It returns when
// the command ends, without a motion wait, which is why it keeps the long-move time-out.
uint32_t ScsMove(SCS_DEVICE* device, uint32_t transport, uint32_t source, uint32_t destination) {
  if (uint32_t status = NoData(device, 0, kMoveMedium, SCS_TIMEOUT_LONG_MOVE)) return status;
  SUP_IGNORE_STATUS(ScsPut2(transport, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsPut2(source, Cdb(device) + 4));
  SUP_IGNORE_STATUS(ScsPut2(destination, Cdb(device) + 6));
  return ScsExecuteCommand(device);
}

uint32_t ScsExchange(SCS_DEVICE* device, uint32_t source, uint32_t first, uint32_t second) {
  if (uint32_t status = NoData(device, 0, kExchangeMedium, SCS_TIMEOUT_LONG_MOVE)) return status;
  // The medium at source goes to first, and the one found there goes to second. Bytes 2 and 3, the
  // transport address, stay zero.
  SUP_IGNORE_STATUS(ScsPut2(source, Cdb(device) + 4));
  SUP_IGNORE_STATUS(ScsPut2(first, Cdb(device) + 6));
  SUP_IGNORE_STATUS(ScsPut2(second, Cdb(device) + 8));
  return ScsExecuteCommand(device);
}

uint32_t ScsReadElementStatus(SCS_DEVICE* device, uint32_t type, uint32_t volumeTags,
                              uint32_t start, uint32_t count, uint32_t length, void* buffer) {
  if (uint32_t status = In(device, 1, kReadElementStatus, SCS_TIMEOUT_LONG_MOVE, length, buffer)) {
    return status;
  }
  // The low four bits select the element type and bit 4 asks for volume tags: type 4 with tags
  // gives 0x14. Higher bits of type are dropped so that they cannot reach the tag bit.
  Byte(device, 1, (type & 0x0F) | (volumeTags != 0 ? 0x10 : 0));
  SUP_IGNORE_STATUS(ScsPut2(start, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsPut2(count, Cdb(device) + 4));
  // The length field has only three bytes, at 7 to 9, after the two-byte start and count.
  SUP_IGNORE_STATUS(ScsPut3(length, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}

uint32_t ScsReadDeviceIdentifier(SCS_DEVICE* device, uint32_t start, uint32_t count,
                                 uint32_t length, void* buffer) {
  if (uint32_t status = In(device, 1, kReadElementStatus, SCS_TIMEOUT_LONG_MOVE, length, buffer)) {
    return status;
  }
  // Fixed to element type 4, the data transfer elements, which are the changer's drives; volume
  // tags are not requested.
  Byte(device, 1, 0x04);
  SUP_IGNORE_STATUS(ScsPut2(start, Cdb(device) + 2));
  SUP_IGNORE_STATUS(ScsPut2(count, Cdb(device) + 4));
  // This bit asks for the device identifiers, which sets this call apart from ScsReadElementStatus
  // under the same operation code.
  Byte(device, 6, 0x01);
  SUP_IGNORE_STATUS(ScsPut3(length, Cdb(device) + 7));
  return ScsExecuteCommand(device);
}
