// The diagnostic page of a SCSI device: its address and level, and what the last command and
// the last failed command of the device left in their snapshots.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dcs/scsi.h"
#include "sup/diag.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

// Registers the rows of a device's diagnostic page and formats the ones whose text is built when
// they are rendered. PrvScsSetupDiags walks a table of headings, address numbers and rendered
// items, and AddRendered registers each rendered item with Render as its callback. The code stored
// with such an item tells Render which field to format and from which snapshot, the last command
// or the last failure. Render casts the value it receives back to the device and takes
// snapshotLock, so the device must outlive the registered items.
enum : uint32_t {
  MSG_LAST_COMMAND = 0x200006,
  MSG_COMMAND_NAME = 0x200007,
  MSG_COMMAND_CDB = 0x200008,
  MSG_COMMAND_DATA = 0x200009,
  MSG_LAST_FAILURE = 0x20000A,
  MSG_STATUS_BYTE = 0x20000B,
  MSG_SENSE_CODES = 0x20000C,
  MSG_SENSE_BYTES = 0x20000D,
  MSG_STATUS = 0x20000E,
  MSG_DESCRIPTION = 0x20000F,
  MSG_DEVICE = 0x200010,
  MSG_LEVEL = 0x200011,
  MSG_TARGET = 0x200012,
  MSG_LUN = 0x200013,
  MSG_ADAPTER = 0x200014,
  MSG_BUS = 0x200015,
};

// What one rendered item shows of a snapshot.
enum : uint32_t {
  kName,
  kCdb,
  kData,
  kStatus,
  kDescription,
  kStatusByte,
  kSenseCodes,
  kSense,
  kLevel,
};

// The SCS_CMD_ offsets are rebased to the token because a snapshot's record begins there, not at
// the start of the command block.
constexpr uint32_t kCdbAt = SCS_CMD_CDB - SCS_CMD_TOKEN;
constexpr uint32_t kStatusAt = SCS_CMD_STATUS - SCS_CMD_TOKEN;
constexpr uint32_t kSenseAt = SCS_CMD_SENSE - SCS_CMD_TOKEN;

// Bytes as "%2.2lx" with single blanks, stopping before a byte that would not fit.
void Hex(const uint8_t* bytes, uint32_t count, uint32_t size, char* buffer) {
  if (size == 0) return;
  buffer[0] = '\0';
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t need = (i == 0 ? 2 : 3);
    // The extra 1 keeps room for the terminator. With size 6 the first byte needs 0+2+1 and the
    // second 2+3+1, so both fit; a third would need 5+3+1, and the text ends as two bytes.
    if (used + need + 1 > size) break;
    std::snprintf(buffer + used, size - used, i == 0 ? "%2.2lx" : " %2.2lx",
                  static_cast<unsigned long>(bytes[i]));
    used += need;
  }
}

uint32_t Render(const void* value, uint32_t what, uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  // The const is cast away because taking snapshotLock changes the device's mutex.
  auto* device = static_cast<SCS_DEVICE*>(const_cast<void*>(value));
  // The level belongs to the device and not to a snapshot, so it is answered before the lock and
  // the snapshot choice.
  if (what == kLevel) {
    std::snprintf(buffer, size, "SCSI-%lu", static_cast<unsigned long>(device->scsiLevel));
    return SVC_OK;
  }
  // Bit 0x100 selects the failure snapshot and the low byte selects the field: 0x106 is
  // kSenseCodes of the last failure, 6 the same field of the last command.
  const bool failure = (what & 0x100) != 0;
  // The lock is held through the formatting because shot is a reference into the device, not a
  // copy.
  std::lock_guard<std::mutex> hold(device->snapshotLock);
  const SCS_SNAPSHOT& shot = failure ? device->lastFailure : device->lastCommand;
  switch (what & 0xFF) {
    case kName:
      std::snprintf(buffer, size, "%s", ScsCommandName(shot.record[kCdbAt]));
      break;
    case kCdb:
      Hex(shot.record + kCdbAt, SCS_CDB_BYTES, size, buffer);
      break;
    case kData:
      Hex(shot.data, shot.dataCount, size, buffer);
      break;
    case kStatus:
      std::snprintf(buffer, size, "%lu", static_cast<unsigned long>(shot.status));
      break;
    case kDescription:
      SvcGetErrorDescription(shot.status, size, buffer);
      break;
    case kStatusByte:
      Hex(shot.record + kStatusAt, 1, size, buffer);
      break;
    case kSenseCodes: {
      const uint8_t* sense = shot.record + kSenseAt;
      // Sense key, additional sense code and qualifier. Byte 2 also carries the stream flags, so
      // it is masked: 0x43 there prints as key 0x03.
      std::snprintf(buffer, size, "0x%2.2lx/0x%2.2lx/0x%2.2lx",
                    static_cast<unsigned long>(sense[2] & 0x0F),
                    static_cast<unsigned long>(sense[12]), static_cast<unsigned long>(sense[13]));
      break;
    }
    case kSense:
      Hex(shot.record + kSenseAt, SCS_SENSE_BYTES, size, buffer);
      break;
    default:
      return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

uint32_t AddRendered(_tagSYSINS* instance, SCS_DEVICE* device, uint32_t label, uint32_t what) {
  return SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(label), device, what, Render);
}

}  // namespace

uint32_t PrvScsSetupDiags(SCS_DEVICE* device, _tagSYSINS* instance) {
  if (device == nullptr || instance == nullptr) return SVC_BAD_ARGUMENT;
  // Must stay equal to the bit Render tests, and above the largest item code so the two can be
  // combined with an or.
  constexpr uint32_t kFailure = 0x100;
  // A row is a heading if section is set, a number if number is set, and otherwise a rendered item
  // that uses what.
  const struct {
    uint32_t section;  // 0: an item
    uint32_t label;
    uint32_t what;
    const uint32_t* number;
  } rows[] = {
      {MSG_DEVICE, 0, 0, nullptr},
      {0, MSG_LEVEL, kLevel, nullptr},
      {0, MSG_ADAPTER, 0, &device->address[0]},
      {0, MSG_BUS, 0, &device->address[1]},
      {0, MSG_TARGET, 0, &device->address[2]},
      {0, MSG_LUN, 0, &device->address[3]},
      {MSG_LAST_COMMAND, 0, 0, nullptr},
      {0, MSG_COMMAND_NAME, kName, nullptr},
      {0, MSG_COMMAND_CDB, kCdb, nullptr},
      {0, MSG_COMMAND_DATA, kData, nullptr},
      {MSG_LAST_FAILURE, 0, 0, nullptr},
      {0, MSG_DESCRIPTION, kFailure | kDescription, nullptr},
      {0, MSG_STATUS, kFailure | kStatus, nullptr},
      {0, MSG_COMMAND_NAME, kFailure | kName, nullptr},
      {0, MSG_COMMAND_CDB, kFailure | kCdb, nullptr},
      {0, MSG_COMMAND_DATA, kFailure | kData, nullptr},
      {0, MSG_STATUS_BYTE, kFailure | kStatusByte, nullptr},
      {0, MSG_SENSE_CODES, kFailure | kSenseCodes, nullptr},
      {0, MSG_SENSE_BYTES, kFailure | kSense, nullptr},
  };
  // Rows are added in table order, so a heading has to precede its items. The first add that fails
  // ends the walk with its status.
  for (const auto& row : rows) {
    uint32_t status = SVC_OK;
    if (row.section != 0) {
      status = SvcAddDiagnosticSection(instance, SvcGetMessagePtr(row.section));
    } else if (row.number != nullptr) {
      status = SvcAddDiagnosticDword(instance, SvcGetMessagePtr(row.label), row.number);
    } else {
      status = AddRendered(instance, device, row.label, row.what);
    }
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}
