// The helpers around the command builders: the motion and ready waits, recovery of 6-byte
// transfers by repositioning, and the readers of mode pages, log pages and attributes. Every
// length a reply carries is checked against the bytes the device actually transferred.
#include <algorithm>
#include <cstring>

#include "dcs/scsi.h"
#include "scsx_int.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Runs the exchanges that take more than one command: polling a device until it is ready,
// repeating 6-byte transfers, and reading or changing pages. The page readers read once with an
// assumed size, read again if the header announces more, and hand the buffer to the caller, who
// returns it through the matching Put function. Replies are measured with ScsTransferred on the
// device's own command, so that check has to come before the next command. Flags and a device
// option, which ScsAutoDetectModeSenseSelect can set, choose between 6-byte and 10-byte mode
// commands.
constexpr uint32_t kDefaultPageBytes = 256;
constexpr uint32_t kReadyTries = 100;
constexpr uint32_t kLogHeader = 4;
constexpr uint32_t kLogParameterHeader = 4;
constexpr uint32_t kAttributeHeader = 4;
// Two bytes of identifier, one byte that is skipped here, and two bytes of value length.
constexpr uint32_t kAttributeItemHeader = 5;

// A transport failure or an aborted command says nothing about the data, so a repeat can succeed.
// Other statuses go straight back to the caller.
bool Retryable(uint32_t status) {
  return status == SCS_ST_TRANSPORT || status == SCS_ST_ABORTED;
}

// The 6-byte transfers' recovery: reposition to where the transfer started and try again.
template <typename Attempt>
uint32_t Recover(SCS_DEVICE* device, uint32_t position, Attempt attempt) {
  uint32_t retries = 0;
  uint32_t status = attempt();
  while (status != SVC_OK && Retryable(status)) {
    const uint32_t reposition = ScsSetPosition(device, position);
    // A unit attention from the repositioning does not stop the recovery. Other failures replace
    // the transfer's own status, since the position is then unknown.
    if (reposition != SVC_OK && reposition != SCS_ST_UNIT_ATTENTION) return reposition;
    // With maxCommandRetry at 2 there are up to three attempts. The test follows the
    // repositioning, so the device is back at the start position even when the retries run out.
    if (++retries > device->maxCommandRetry) break;
    status = attempt();
  }
  if (status == SVC_OK && retries > 0) {
    Msg(TRACE_CRITICAL, "Scs: Recovered with retry cdb: %2.2lx count: %lu",
        static_cast<unsigned long>(ScsCdb(device)[0]), static_cast<unsigned long>(retries));
    device->correctedErrors.fetch_add(1);
  }
  return status;
}

// On failure *buffer is left as it was, so a pointer that Release has cleared stays null and can
// be released again.
uint32_t Allocate(uint32_t size, const char* tag, uint8_t** buffer) {
  void* memory = nullptr;
  if (uint32_t status = SvcAllocateMemory(size, 0, tag, &memory)) return status;
  *buffer = static_cast<uint8_t*>(memory);
  return SVC_OK;
}

void Release(uint8_t** buffer) {
  if (*buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(*buffer));
  *buffer = nullptr;
}

// SCS_MODE_FORCE6 wins over SCS_MODE_FORCE10, and both win over the device option.
bool UseTenByteMode(const SCS_DEVICE* device, uint32_t flags) {
  if ((flags & SCS_MODE_FORCE6) != 0) return false;
  if ((flags & SCS_MODE_FORCE10) != 0) return true;
  return device->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] == 0;
}

// Both values count from the start of the mode data, header included.
struct ModeLayout {
  uint32_t total;  // bytes of mode data the header announces
  uint32_t page;   // where the page starts
};

// The header of mode data: 4035 when the bytes moved do not hold what it names.
uint32_t ReadModeHeader(bool ten, const uint8_t* data, uint32_t moved, ModeLayout* layout) {
  const uint32_t header = ten ? 8 : 4;
  if (moved < header) return SCS_ST_INCORRECT_LENGTH;
  uint32_t descriptors = 0;
  if (ten) {
    SUP_IGNORE_STATUS(ScsGet2(data, &layout->total));
    // The length field does not count itself: two bytes here, one in the short form. A short
    // header with 23 in byte 0 and 8 in byte 3 gives a total of 24 and a page at 12.
    layout->total += 2;
    SUP_IGNORE_STATUS(ScsGet2(data + 6, &descriptors));
  } else {
    layout->total = uint32_t{data[0]} + 1;
    descriptors = data[3];
  }
  layout->page = header + descriptors;
  // Equality passes because data without a page is legal for page 0; ScsGetModePage refuses it for
  // other pages.
  if (layout->page > layout->total) return SCS_ST_INCORRECT_LENGTH;
  return SVC_OK;
}

uint32_t SenseMode(SCS_DEVICE* device, bool ten, uint8_t page, uint32_t length, uint32_t flags,
                   uint8_t* buffer) {
  return ten ? ScsModeSense10(device, page, length, flags, buffer)
             : ScsModeSense6(device, page, length, flags, buffer);
}

}  // namespace

// Polls until the device stops reporting busy or timeoutLongMove is used up. A timeout of 0
// returns SVC_OK without sending a command.
uint32_t ScsWaitMotionComplete(SCS_DEVICE* device) {
  uint32_t budget = device->timeoutLongMove;
  if (budget == 0) return SVC_OK;
  for (;;) {
    // The budget is charged before the test, so the last test is not followed by a useless delay:
    // two steps of budget give two tests and one delay. The min keeps an uneven remainder from
    // wrapping below zero.
    budget -= std::min<uint32_t>(budget, SCS_MOTION_STEP_MS);
    const uint32_t status = ScsTestUnitReady(device);
    if (status != SCS_ST_BUSY) return status;
    if (budget == 0) return SCS_ST_TIMEOUT;
    PrvScsDelay(SCS_MOTION_STEP_MS);
  }
}

uint32_t ScsReadyDeviceEx(SCS_DEVICE* device, uint32_t tries) {
  // This is the result when tries is 0. Otherwise the status of the last test is returned once the
  // rounds run out.
  uint32_t status = SCS_ST_TIMEOUT;
  for (uint32_t round = 0; round < tries; ++round) {
    status = ScsTestUnitReady(device);
    switch (status) {
      case SCS_ST_BUSY:
      case SCS_ST_BECOMING_READY:
        PrvScsDelay(SCS_MOTION_STEP_MS);
        break;
      // Reporting a unit attention clears it in the device, so the next test follows without a
      // delay.
      case SCS_ST_UNIT_ATTENTION:
        break;
      default:
        return status;
    }
  }
  return status;
}

uint32_t ScsReadyDevice(SCS_DEVICE* device) {
  return ScsReadyDeviceEx(device, kReadyTries);
}

uint32_t ScsReadBlock6(SCS_DEVICE* device, uint32_t position, uint32_t blocks, uint32_t blockSize,
                       void* buffer) {
  // The 1 goes with a count in blocks; ScsReadVariable passes 0 and a count in bytes. The position
  // must be where the transfer starts, because Recover moves back to it.
  return Recover(device, position,
                 [&] { return PrvScsRead6(device, 1, blocks, blocks * blockSize, buffer); });
}

uint32_t ScsWriteBlock6(SCS_DEVICE* device, uint32_t position, uint32_t blocks, uint32_t blockSize,
                        const void* buffer) {
  return Recover(device, position,
                 [&] { return PrvScsWrite6(device, blocks, blocks * blockSize, buffer); });
}

uint32_t ScsReadVariable(SCS_DEVICE* device, uint32_t position, uint32_t* length, void* buffer) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  return Recover(device, position, [&] {
    const uint32_t status = PrvScsRead6(device, 0, *length, *length, buffer);
    // A block of another size still returns SCS_ST_INCORRECT_LENGTH, but *length then holds the
    // bytes read: 1000 asked with a residue of 200 gives 800. Recover does not repeat this status,
    // so a changed length is not used for another attempt.
    if (status == SCS_ST_INCORRECT_LENGTH) {
      uint32_t residue = 0;
      // Without a valid residue the real size is unknown, so the length is reported as 0.
      if (ScsGetSenseInformationCount(device->command.bytes + SCS_CMD_SENSE, &residue) != SVC_OK) {
        *length = 0;
      } else {
        // A longer block than asked (a negative residue) leaves nothing usable.
        *length = residue <= *length ? *length - residue : 0;
      }
    }
    return status;
  });
}

// On entry *length is the size to try first, 0 meaning 256; on success it is the size of the mode
// data, and the caller owns *buffer until ScsPutModePage. On failure *buffer is null and *length
// unchanged. For page 0 *pageStart is not written.
uint32_t ScsGetModePage(SCS_DEVICE* device, uint8_t page, uint32_t flags, uint32_t* length,
                        uint8_t** buffer, uint8_t** pageStart) {
  if (device == nullptr || length == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  uint32_t size = *length != 0 ? *length : kDefaultPageBytes;
  uint8_t* data = nullptr;
  if (uint32_t status = Allocate(size, "Dcs: Mode page", &data)) return status;
  const bool ten = UseTenByteMode(device, flags);
  ModeLayout layout{};
  uint32_t status = SenseMode(device, ten, page, size, flags, data);
  if (status == SVC_OK) {
    status = ReadModeHeader(ten, data, ScsTransferred(&device->command), &layout);
  }
  // A total of 300 against a buffer of 256 leads to a new buffer of 300 and a second read. There
  // is no third: data that has grown again fails the next check.
  if (status == SVC_OK && layout.total > size) {
    Release(&data);
    size = layout.total;
    status = Allocate(size, "Dcs: Mode page", &data);
    if (status == SVC_OK) status = SenseMode(device, ten, page, size, flags, data);
    if (status == SVC_OK) {
      status = ReadModeHeader(ten, data, ScsTransferred(&device->command), &layout);
    }
  }
  // The header may announce more than was moved even if the buffer was large enough; the caller
  // must not get bytes the device did not send.
  if (status == SVC_OK && layout.total > ScsTransferred(&device->command)) {
    status = SCS_ST_INCORRECT_LENGTH;
  }
  if (status == SVC_OK && page != 0 && layout.page >= layout.total) {
    status = SCS_ST_INCORRECT_LENGTH;
  }
  if (status != SVC_OK) {
    Release(&data);
    return status;
  }
  *length = layout.total;
  *buffer = data;
  if (pageStart != nullptr && page != 0) *pageStart = data + layout.page;
  return SVC_OK;
}

// A null argument or a buffer already given back is accepted, because Release clears the caller's
// pointer.
uint32_t ScsPutModePage(uint8_t** buffer) {
  if (buffer != nullptr) Release(buffer);
  return SVC_OK;
}

// Takes *length and hands over *buffer on the same terms as ScsGetModePage; the buffer goes back
// through ScsPutLogPage.
uint32_t ScsGetLogPage(SCS_DEVICE* device, uint8_t page, uint32_t parameter, uint32_t pageControl,
                       uint32_t* length, uint8_t** buffer) {
  if (device == nullptr || length == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  uint32_t size = *length != 0 ? *length : kDefaultPageBytes;
  uint8_t* data = nullptr;
  if (uint32_t status = Allocate(size, "Dcs: Log page", &data)) return status;
  uint32_t pageBytes = 0;
  // Captures by reference, so the second call uses the enlarged size and the new buffer.
  auto read = [&]() -> uint32_t {
    if (uint32_t status = ScsLogSense(device, page, parameter, pageControl, size, data)) {
      return status;
    }
    if (ScsTransferred(&device->command) < kLogHeader) return SCS_ST_INCORRECT_LENGTH;
    SUP_IGNORE_STATUS(ScsGet2(data + 2, &pageBytes));
    // The page length leaves out the four header bytes: an announced 508 means 512 in all.
    pageBytes += kLogHeader;
    return SVC_OK;
  };
  uint32_t status = read();
  if (status == SVC_OK && pageBytes > size) {
    Release(&data);
    size = pageBytes;
    status = Allocate(size, "Dcs: Log page", &data);
    if (status == SVC_OK) status = read();
  }
  if (status == SVC_OK && pageBytes > ScsTransferred(&device->command)) {
    status = SCS_ST_INCORRECT_LENGTH;
  }
  if (status != SVC_OK) {
    Release(&data);
    return status;
  }
  *length = pageBytes;
  *buffer = data;
  return SVC_OK;
}

uint32_t ScsPutLogPage(uint8_t** buffer) {
  if (buffer != nullptr) Release(buffer);
  return SVC_OK;
}

// Finds a parameter by its code and returns a pointer into the page, not a copy, so the page must
// be kept while it is used. A null parameter just tests for presence.
uint32_t ScsGetLogPageParam(const uint8_t* page, uint32_t length, uint32_t code,
                            const uint8_t** parameter) {
  if (page == nullptr || length < kLogHeader) return SVC_NO_MORE;
  uint32_t pageBytes = 0;
  SUP_IGNORE_STATUS(ScsGet2(page + 2, &pageBytes));
  // The walk ends at the smaller of the caller's length and the page's own, so bytes after the
  // page are not taken for parameters.
  const uint32_t end = std::min(length, pageBytes + kLogHeader);
  uint32_t at = kLogHeader;
  while (at < end) {
    if (end - at < kLogParameterHeader) return SVC_NO_MORE;
    // Byte 3 counts the value without its header: a length of 4 moves the walk on by 8.
    const uint32_t bytes = kLogParameterHeader + page[at + 3];
    if (bytes > end - at) return SVC_NO_MORE;
    uint32_t found = 0;
    SUP_IGNORE_STATUS(ScsGet2(page + at, &found));
    if (found == code) {
      if (parameter != nullptr) *parameter = page + at;
      return SVC_OK;
    }
    at += bytes;
  }
  return SVC_NO_MORE;
}

// Data too short for the list header is SCS_ST_INCORRECT_LENGTH, while a missing attribute or a
// truncated item is SVC_NO_MORE. The result points into data.
uint32_t ScsGetServiceActionAtt(const uint8_t* data, uint32_t length, uint32_t attribute,
                                const uint8_t** found) {
  if (data == nullptr || length < kAttributeHeader) return SCS_ST_INCORRECT_LENGTH;
  uint32_t at = kAttributeHeader;
  while (at < length) {
    if (length - at < kAttributeItemHeader) return SVC_NO_MORE;
    uint32_t id = 0;
    uint32_t bytes = 0;
    SUP_IGNORE_STATUS(ScsGet2(data + at, &id));
    SUP_IGNORE_STATUS(ScsGet2(data + at + 3, &bytes));
    // The check above guarantees that five bytes remain, so this subtraction cannot wrap. An item
    // with 8 value bytes takes 13.
    if (bytes > length - at - kAttributeItemHeader) return SVC_NO_MORE;
    if (id == attribute) {
      if (found != nullptr) *found = data + at;
      return SVC_OK;
    }
    at += kAttributeItemHeader + bytes;
  }
  return SVC_NO_MORE;
}

// Changes the caller's buffer before sending it. The flags must lead to the same command size as
// the sense that filled the buffer, since the two header layouts differ.
uint32_t ScsModeSelect(SCS_DEVICE* device, uint32_t flags, uint32_t timeout, uint32_t length,
                       uint8_t* buffer) {
  if (device == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  if (UseTenByteMode(device, flags)) {
    if (length < 3) return SVC_BAD_ARGUMENT;
    // The mode data length and the medium type are filled in by a sense but go back as zero in a
    // select. In the short form they take bytes 0 and 1.
    buffer[0] = buffer[1] = buffer[2] = 0;
    return ScsModeSelect10(device, flags, timeout, length, buffer);
  }
  if (length < 2) return SVC_BAD_ARGUMENT;
  buffer[0] = buffer[1] = 0;
  return ScsModeSelect6(device, flags, timeout, length, buffer);
}

namespace {

// Header plus one 8-byte block descriptor: 4+8 and 8+8.
constexpr uint32_t kBlockPage6 = 12;
constexpr uint32_t kBlockPage10 = 16;

// Mode data of page 0 with one block descriptor; the block length's offset in it.
uint32_t ReadBlockPage(SCS_DEVICE* device, bool ten, uint8_t* data, uint32_t* lengthAt) {
  const uint32_t size = ten ? kBlockPage10 : kBlockPage6;
  const uint32_t status =
      ten ? ScsModeSense10(device, 0, size, 0, data) : ScsModeSense6(device, 0, size, 0, data);
  if (status != SVC_OK) return status;
  // The block length is the last three bytes of the descriptor, offset 5 within it, which gives
  // 4+5 or 8+5. A reply without the full descriptor is refused before that offset is used.
  if (ScsTransferred(&device->command) < size) return SCS_ST_INCORRECT_LENGTH;
  *lengthAt = ten ? 13 : 9;
  return SVC_OK;
}

}  // namespace

// Reads the current header and descriptor and changes just the block length, so the density and
// other settings go back as the device reported them.
uint32_t ScsSetBlockSize(SCS_DEVICE* device, uint32_t size) {
  const bool ten = UseTenByteMode(device, 0);
  uint8_t data[kBlockPage10] = {};
  uint32_t at = 0;
  if (uint32_t status = ReadBlockPage(device, ten, data, &at)) return status;
  data[0] = data[1] = 0;
  if (ten) {
    data[2] = 0;
  } else {
    // In the short header byte 2 is the device-specific parameter. Its top bit reports write
    // protection and is cleared for the select; the other bits keep their settings.
    data[2] &= 0x7F;
  }
  SUP_IGNORE_STATUS(ScsPut3(size, data + at));
  return ten ? ScsModeSelect10(device, 0, device->timeoutCommand, kBlockPage10, data)
             : ScsModeSelect6(device, 0, device->timeoutCommand, kBlockPage6, data);
}

uint32_t ScsGetBlockSize(SCS_DEVICE* device, uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t data[kBlockPage10] = {};
  uint32_t at = 0;
  if (uint32_t status = ReadBlockPage(device, UseTenByteMode(device, 0), data, &at)) {
    return status;
  }
  return ScsGet3(data + at, size);
}

uint32_t ScsAutoDetectModeSenseSelect(SCS_DEVICE* device) {
  if (device->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] != 0) return SVC_OK;
  uint8_t data[kBlockPage10] = {};
  uint32_t status = ScsModeSense10(device, 0, kBlockPage10, 0, data);
  // These two statuses suggest that the device does not take the 10-byte command. Other failures
  // say nothing about that and leave the option alone.
  if (status != SCS_ST_ILLEGAL_REQUEST && status != SCS_ST_TRANSPORT) return SVC_OK;
  status = ScsModeSense6(device, 0, kBlockPage6, 0, data);
  // The option is set only after the 6-byte form has fared better; if both are refused, the device
  // keeps its setting and the caller gets the status.
  if (status == SCS_ST_ILLEGAL_REQUEST || status == SCS_ST_TRANSPORT) return status;
  device->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] = 1;
  return SVC_OK;
}

uint32_t ScsObdrKick(SCS_DEVICE* device, uint32_t enable) {
  constexpr uint8_t kObdrPage = 0x3E;
  constexpr uint32_t kReadFlags = SCS_MODE_NO_BLOCK_DESCRIPTORS | SCS_MODE_FORCE6;
  constexpr uint32_t kWriteFlags = SCS_MODE_PAGE_FORMAT | SCS_MODE_FORCE6;
  const uint32_t level = device->scsiTrace;
  // Tracing is raised to at least 2 for this exchange. The function has a single exit, so the old
  // level is restored on failure too.
  if (device->scsiTrace < 2) device->scsiTrace = 2;
  // Works off pending unit attentions before the mode commands. The result is ignored because a
  // device that is still not ready shows up in the sense below.
  SUP_IGNORE_STATUS(ScsReadyDeviceEx(device, 5));
  uint32_t length = kDefaultPageBytes;
  uint8_t* buffer = nullptr;
  uint8_t* page = nullptr;
  uint32_t status = ScsGetModePage(device, kObdrPage, kReadFlags, &length, &buffer, &page);
  if (status == SVC_OK) {
    // Byte 2 of the page must lie inside the mode data before it is written.
    if (page + 2 < buffer + length) {
      page[2] = enable != 0 ? 1 : 0;
      // The whole mode data goes back with one byte changed. Both directions force the 6-byte
      // form, so the header layout matches.
      status = ScsModeSelect(device, kWriteFlags, device->timeoutCommand, length, buffer);
    } else {
      status = SCS_ST_INCORRECT_LENGTH;
    }
    SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
  } else if (status == SCS_ST_ILLEGAL_REQUEST) {
    status = SVC_NOT_SUPPORTED;
  }
  device->scsiTrace = level;
  return status;
}
