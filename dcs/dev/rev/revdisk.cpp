// The REV driver's tape model on the disk: layout, data header, positioning, the transfer
// limit, reads, writes and erases. Counts the drive reports back are kept within what was
// asked, and a cartridge whose capacity or header does not fit the layout is refused before
// anything is written to it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "rev_int.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kLowBlocks = 20;      // logical blocks 0 to 19
constexpr uint32_t kReserveBlocks = 30;  // L = N - 30
constexpr uint32_t kHeaderFromEnd = 9;   // the header at N - 9
constexpr uint8_t kFormatOpcode = 0x0C;

uint32_t Get4(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Put4(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

uint32_t HeaderBlock(const REV_DRIVE& drive) {
  return drive.lastBlock - kHeaderFromEnd;
}

// Blocks a failed transfer from `start` of `asked` blocks moved: the failing block of the
// sense's information field less the start, within 0 and the count; 0 without the field.
uint32_t BlocksDone(const REV_DRIVE& drive, uint32_t start, uint32_t asked) {
  uint32_t failing = 0;
  if (ScsGetSenseInformationCount(drive.scsi.command.bytes + SCS_CMD_SENSE, &failing) != SVC_OK) {
    return 0;
  }
  if (failing < start || failing - start > asked) return 0;
  return failing - start;
}

void Place(REV_DRIVE& drive, uint32_t position, bool moveEndOfData) {
  drive.position = position;
  drive.physical = RevPhysicalBlock(drive, position);
  if (moveEndOfData) drive.endOfData = position;
}

// The count a transfer of `count` blocks at the position may move; 0 fails it.
uint32_t Limit(const REV_DRIVE& drive, uint32_t count, bool writing, uint32_t* allowed) {
  const uint32_t at = drive.position;
  if (at >= drive.limit || count > drive.limit - at) {
    count = at < drive.limit ? drive.limit - at : 0;
  } else if (!writing && (at >= drive.endOfData || count > drive.endOfData - at)) {
    count = at < drive.endOfData ? drive.endOfData - at : 0;
  }
  // Cut to the end of data or not, a transfer never spans the two regions: they are not
  // adjacent on the disk.
  if (at < kLowBlocks && count > kLowBlocks - at) count = kLowBlocks - at;
  *allowed = count;
  if (count != 0) return SVC_OK;
  return writing ? uint32_t{SCS_ST_EARLY_WARNING} : uint32_t{SCS_ST_BLANK};
}

uint32_t ReadHeader(REV_DRIVE& drive) {
  if (drive.headerLoaded) return SVC_OK;
  const uint32_t status =
      ScsReadBlock10(&drive.scsi, HeaderBlock(drive), REV_HEADER_BLOCKS, REV_BLOCK, drive.header);
  if (status != SVC_OK) return status;
  uint32_t stored = RevHeaderEndOfData(drive.header, sizeof(drive.header));
  // An end of data beyond the cartridge is no header of this layout.
  if (stored > drive.limit) return SCS_ST_UNREADABLE;
  if (drive.forcedEndOfData != 0) {
    Msg(REV_TRACE, "Hdt: Setting forced EOD position to %lu",
        static_cast<unsigned long>(drive.forcedEndOfData));
    stored = drive.forcedEndOfData;
  }
  drive.endOfData = stored;
  drive.headerLoaded = true;
  Msg(REV_TRACE, "Marking data header as read");
  return SVC_OK;
}

uint32_t WriteHeader(REV_DRIVE& drive) {
  if (!drive.headerLoaded) return SVC_OK;
  Msg(REV_TRACE, "Hdt: Updating data header");
  Put4(drive.header, REV_MAGIC_FIRST);
  Put4(drive.header + 4, drive.endOfData);
  Put4(drive.header + 8, REV_MAGIC_SECOND);
  return ScsWriteBlock10(&drive.scsi, HeaderBlock(drive), REV_HEADER_BLOCKS, REV_BLOCK,
                         drive.header);
}

// An all-zero header, loaded and written: it reads back as empty.
uint32_t ClearHeader(REV_DRIVE& drive) {
  std::memset(drive.header, 0, sizeof(drive.header));
  drive.headerLoaded = true;
  drive.endOfData = 0;
  return ScsWriteBlock10(&drive.scsi, HeaderBlock(drive), REV_HEADER_BLOCKS, REV_BLOCK,
                         drive.header);
}

uint32_t Format(REV_DRIVE& drive) {
  if (uint32_t status = ScsSetupNoDataCommand(&drive.scsi, 0, kFormatOpcode, REV_FORMAT_MS)) {
    return status;
  }
  uint8_t* cdb = ScsCdb(&drive.scsi);
  cdb[1] = 0;
  cdb[2] = 0x40;
  cdb[3] = 0;
  cdb[4] = 0x80;
  cdb[5] = 0;
  if (uint32_t status = ScsExecuteCommand(&drive.scsi)) return status;
  for (uint32_t waited = 0; waited < REV_FORMAT_MS; waited += REV_FORMAT_POLL_MS) {
    const uint32_t status = ScsTestUnitReady(&drive.scsi);
    if (status != SCS_ST_NO_MEDIUM) return status;
    if (drive.delay != nullptr) drive.delay(REV_FORMAT_POLL_MS);
  }
  return SCS_ST_TIMEOUT;
}

}  // namespace

uint32_t RevHeaderEndOfData(const uint8_t* header, uint32_t length) {
  if (header == nullptr || length < 12) return 0;
  if (Get4(header) != REV_MAGIC_FIRST || Get4(header + 8) != REV_MAGIC_SECOND) return 0;
  return Get4(header + 4);
}

uint32_t RevPhysicalBlock(const REV_DRIVE& drive, uint32_t position) {
  // Logical 0 to 19 lie from N - 29 = L + 1 on.
  return position >= kLowBlocks ? position - kLowBlocks : drive.limit + 1 + position;
}

uint32_t RevOpen(REV_DRIVE& drive, uint32_t mode) {
  drive.headerLoaded = false;
  if (uint32_t status = ScsReadyDevice(&drive.scsi)) return status;
  uint32_t last = 0;
  uint32_t length = 0;
  if (uint32_t status = ScsReadCapacity(&drive.scsi, &last, &length)) return status;
  if (length != REV_BLOCK || last < REV_MINIMUM_LAST_BLOCK) return SCS_ST_UNREADABLE;
  drive.lastBlock = last;
  drive.limit = last - kReserveBlocks;
  drive.endOfData = 0;
  Place(drive, 0, false);
  if (uint32_t status = ReadHeader(drive)) return status;
  if ((mode & 0xFF) == REV_OPEN_APPEND) Place(drive, drive.endOfData, false);
  drive.openMode = mode;
  return SVC_OK;
}

uint32_t RevClose(REV_DRIVE& drive) {
  drive.openMode = 0;
  return WriteHeader(drive);
}

uint32_t RevWrite(REV_DRIVE& drive, const uint8_t* data, uint32_t* blocks) {
  if (data == nullptr || blocks == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t count = 0;
  const uint32_t limited = Limit(drive, *blocks, true, &count);
  *blocks = 0;
  if (limited != SVC_OK) return limited;
  const uint32_t start = drive.physical;
  const uint32_t status = ScsWriteBlock10(&drive.scsi, start, count, REV_BLOCK, data);
  const uint32_t written = status == SVC_OK ? count : BlocksDone(drive, start, count);
  Place(drive, drive.position + written, true);
  *blocks = written;
  return status;
}

uint32_t RevRead(REV_DRIVE& drive, uint8_t* data, uint32_t length, uint32_t* blocks) {
  if (data == nullptr || blocks == nullptr) return SVC_BAD_ARGUMENT;
  *blocks = 0;
  uint32_t count = 0;
  if (uint32_t limited = Limit(drive, length / REV_BLOCK, false, &count)) return limited;
  const uint32_t start = drive.physical;
  const uint32_t status = ScsReadBlock10(&drive.scsi, start, count, REV_BLOCK, data);
  const uint32_t read = status == SVC_OK ? count : BlocksDone(drive, start, count);
  Place(drive, drive.position + read, false);
  *blocks = read;
  return status;
}

uint32_t RevSetPosition(REV_DRIVE& drive, uint32_t position) {
  if (uint32_t status = ReadHeader(drive)) return status;
  if (position > drive.limit) return SCS_ST_EARLY_WARNING;
  if (position > drive.endOfData) return SCS_ST_BLANK;
  Place(drive, position, false);
  return SVC_OK;
}

uint32_t RevErase(REV_DRIVE& drive, bool longErase) {
  if (uint32_t status = ClearHeader(drive)) return status;
  Place(drive, 0, false);
  if (longErase) return Format(drive);
  const std::vector<uint8_t> zeros(REV_BLOCK, 0);
  for (uint32_t block = 0; block < kLowBlocks; ++block) {
    if (uint32_t status = ScsWriteBlock10(&drive.scsi, block, 1, REV_BLOCK, zeros.data())) {
      return status;
    }
  }
  return SVC_OK;
}

uint32_t RevLock(REV_DRIVE& drive, bool lock) {
  if (drive.disableLockUnlock) return SVC_OK;
  const uint32_t status = lock ? ScsLock(&drive.scsi) : ScsUnlock(&drive.scsi);
  if (status != SCS_ST_ILLEGAL_REQUEST) return status;
  drive.disableLockUnlock = true;
  return SVC_OK;
}

uint32_t RevLoadUnload(REV_DRIVE& drive, bool load) {
  if (uint32_t status = ScsUnlock(&drive.scsi)) return status;
  if (load) return SVC_OK;
  drive.headerLoaded = false;
  if (uint32_t status = ScsSetupNoDataCommand(&drive.scsi, 1, 0x1B, SCS_TIMEOUT_LONG_MOVE)) {
    return status;
  }
  ScsCdb(&drive.scsi)[4] = 0x02;
  SUP_IGNORE_STATUS(ScsSetupImmediateMotion(&drive.scsi, 0x01));
  return ScsExecuteCommand(&drive.scsi);
}
