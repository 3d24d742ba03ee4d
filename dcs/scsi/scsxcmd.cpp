// The command path of the SCSI command library: set-up of a device's command record, one
// attempt through the device's driver, the retry loop with its clearing TEST UNIT READY, the
// generic sense decoding and the diagnostic snapshots of the last and the last failed command.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/scsi.h"
#include "dcsxmed_int.h"
#include "scsx_int.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kSecurityProtocolOut = 0xB5;

uint32_t Get32(const DCS_IOPB* record, uint32_t offset) {
  return bytes::GetU32(record->bytes + offset);
}

void Put32(DCS_IOPB* record, uint32_t offset, uint32_t value) {
  bytes::PutU32(record->bytes + offset, value);
}

// Setup stores the address as 64 bits whatever the pointer size; this reverses it. A command
// without data yields a null pointer, which the snapshot code tests for.
uint8_t* BufferOf(const DCS_IOPB* record) {
  uint64_t address = bytes::GetU64(record->bytes + SCS_CMD_BUFFER);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// The SCS_TIMEOUT_ values are selectors that are replaced by the device's current setting; any
// other value is taken as the timeout itself. The lookup happens at set-up, so a changed setting
// affects the next command set up, not one already prepared.
uint32_t ResolveTimeout(const SCS_DEVICE* device, uint32_t timeout) {
  switch (timeout) {
    case SCS_TIMEOUT_COMMAND:
      return device->timeoutCommand;
    case SCS_TIMEOUT_IMMEDIATE:
      return device->timeoutImmediate;
    case SCS_TIMEOUT_SHORT_MOVE:
      return device->timeoutShortMove;
    case SCS_TIMEOUT_LONG_MOVE:
      return device->timeoutLongMove;
    case SCS_TIMEOUT_LONG_ERASE:
      return device->timeoutLongErase;
    default:
      return timeout;
  }
}

// Fills the record embedded in the device, so a device has one prepared command at a time and a
// new set-up overwrites the last. Only the opcode byte of the CDB is written here; callers add the
// rest through ScsCdb afterwards.
uint32_t Setup(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode, uint32_t timeout,
               uint32_t direction, uint32_t length, const void* buffer) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB* record = &device->command;
  if (uint32_t status = DcsClsSetupIopb(record, DCS_IOCMD_EXECUTE_SCSI)) return status;
  Put32(record, SCS_CMD_TIMEOUT, ResolveTimeout(device, timeout));
  // The token is copied at set-up, so access must be started before the command is prepared, not
  // just before it is executed.
  std::memcpy(record->bytes + SCS_CMD_TOKEN, &device->accessToken, sizeof(SVC_VARIANT));
  Put32(record, SCS_CMD_CDB_LENGTH, ScsCdbLength(opcode));
  record->bytes[SCS_CMD_CDB] = opcode;
  Put32(record, SCS_CMD_DIRECTION, direction);
  Put32(record, SCS_CMD_RETRY, retryAllowed);
  Put32(record, SCS_CMD_LENGTH, length);
  bytes::PutU64(record->bytes + SCS_CMD_BUFFER,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)));
  return SVC_OK;
}

uint32_t CallDriver(SCS_DEVICE* device, uint32_t command, DCS_IOPB* record) {
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = record;
  return PrvScsCallDriver(device, command, &argument);
}

// Data of a command may be kept for diagnostics unless it carries a drive's keys.
bool MayKeepData(const DCS_IOPB* record) {
  return record->bytes[SCS_CMD_CDB] != kSecurityProtocolOut;
}

// Records the command before the driver sees it, so a command that never returns still shows in
// lastCommand. Only outgoing data is kept, since an input buffer holds nothing of this command
// yet.
void DiagPre(SCS_DEVICE* device, const DCS_IOPB* record) {
  std::lock_guard<std::mutex> hold(device->snapshotLock);
  SCS_SNAPSHOT& last = device->lastCommand;
  // The snapshot's record area begins at SCS_CMD_TOKEN, hence the subtraction to find the place of
  // the CDB in it.
  std::memcpy(last.record + (SCS_CMD_CDB - SCS_CMD_TOKEN), record->bytes + SCS_CMD_CDB,
              SCS_CDB_BYTES);
  std::memset(last.data, 0, sizeof last.data);
  last.dataCount = 0;
  const uint8_t* data = BufferOf(record);
  if (Get32(record, SCS_CMD_DIRECTION) == SCS_DIR_OUT && data != nullptr && MayKeepData(record)) {
    last.dataCount = std::min<uint32_t>(Get32(record, SCS_CMD_LENGTH), SCS_SNAPSHOT_DATA_BYTES);
    std::memcpy(last.data, data, last.dataCount);
  }
}

void DiagPost(SCS_DEVICE* device, const DCS_IOPB* record, uint32_t status) {
  std::lock_guard<std::mutex> hold(device->snapshotLock);
  // A failure is written to lastFailure, where later successes do not overwrite it; lastCommand
  // then keeps just what DiagPre put there.
  SCS_SNAPSHOT& into = status == SVC_OK ? device->lastCommand : device->lastFailure;
  std::memcpy(into.record, record->bytes + SCS_CMD_TOKEN, SCS_SNAPSHOT_RECORD_BYTES);
  std::memset(into.data, 0, sizeof into.data);
  into.dataCount = 0;
  const uint8_t* data = BufferOf(record);
  if (Get32(record, SCS_CMD_DIRECTION) != SCS_DIR_NONE && data != nullptr && MayKeepData(record)) {
    // By now the length field holds the bytes moved, so a short read of 96 bytes into a larger
    // buffer keeps at most those 96.
    into.dataCount = std::min<uint32_t>(ScsTransferred(record), SCS_SNAPSHOT_DATA_BYTES);
    std::memcpy(into.data, data, into.dataCount);
  }
  if (status != SVC_OK) into.status = status;
}

// Runs the command once: claim the device, snapshot, call the driver, turn the SCSI status and
// sense into a status, snapshot again, log. The status returned is the one ScsLogScsiCommand hands
// back.
uint32_t Attempt(SCS_DEVICE* device, DCS_IOPB* record) {
  uint32_t idle = 0;
  // The exchange from 0 to 1 lets one command through at a time. A second one fails at once
  // instead of waiting, and leaves the snapshots and the flag of the running command alone.
  if (!device->inCommand.compare_exchange_strong(idle, 1)) {
    Msg(TRACE_CRITICAL, "Scsi: Re-entrant command detected %s, %2.2lx", device->name,
        static_cast<unsigned long>(record->bytes[SCS_CMD_CDB]));
    return SCS_ST_REENTRANT;
  }
  DiagPre(device, record);
  // Example: with 512 asked, a reported 600 becomes 512 and a reported 96 stays 96. The snapshot
  // copy and callers of ScsTransferred rely on this bound to stay inside the buffer.
  const uint32_t asked = Get32(record, SCS_CMD_LENGTH);
  uint32_t status = CallDriver(device, DCS_IOCMD_EXECUTE_SCSI, record);
  // What the controller reports as moved never exceeds what was asked.
  Put32(record, SCS_CMD_LENGTH, std::min(asked, Get32(record, SCS_CMD_LENGTH)));
  // The status byte and sense are read only when the driver call succeeded; otherwise its own
  // status stands. Sense is decoded for CHECK CONDITION alone.
  if (status == SVC_OK) {
    const uint8_t statusByte = record->bytes[SCS_CMD_STATUS];
    const uint32_t sense =
        statusByte == SCS_STATUS_CHECK_CONDITION ? ScsDecodeSense(device, record) : SVC_OK;
    status = ScsStatusOfByte(statusByte, sense);
  }
  DiagPost(device, record, status);
  status = ScsLogScsiCommand(device, record, status);
  // Must be cleared before returning, since both the clearing TEST UNIT READY and a retry claim
  // the flag again.
  device->inCommand.store(0);
  return status;
}

// A transport failure or an aborted command may leave a condition pending on the device:
// a TEST UNIT READY without retry clears it; its own status does not count.
uint32_t AttemptAndClear(SCS_DEVICE* device, DCS_IOPB* record) {
  const uint32_t status = Attempt(device, record);
  // Leaving out TEST UNIT READY itself stops this from recursing without end on a device that
  // keeps failing.
  if ((status == SCS_ST_TRANSPORT || status == SCS_ST_ABORTED) &&
      record->bytes[SCS_CMD_CDB] != kTestUnitReady) {
    // The TEST UNIT READY is prepared in device->command, which may be the very record being
    // retried or one the caller has set up besides it. Both are saved and put back, so the retry
    // finds its CDB, buffer and flags, and the caller finds the sense of the failed command.
    const DCS_IOPB saved = *record;
    const DCS_IOPB own = device->command;
    SUP_IGNORE_STATUS(ScsTestUnitReadyEx(device, 0));
    device->command = own;
    *record = saved;
  }
  return status;
}

// Other failures, SCS_ST_REENTRANT among them, go straight back to the caller.
bool Retryable(uint32_t status) {
  return status == SCS_ST_TRANSPORT || status == SCS_ST_ABORTED;
}

}  // namespace

void PrvScsDelay(uint32_t milliseconds) {
  SUP_IGNORE_STATUS(SvcDelay(milliseconds));
}

// A driver routine set in the record is called directly; otherwise the call goes through the
// instance handle. Commands, sense decoding and access requests all take this path, so the driver
// sees them first.
uint32_t PrvScsCallDriver(SCS_DEVICE* device, uint32_t command, SVC_VARIANT* arguments) {
  if (device->driver != nullptr) return device->driver(device->driverContext, command, arguments);
  return SvcCallDriverByHandle(device->instanceHandle, command, arguments);
}

// Gives the record its defaults before a profile is read. A null name becomes an empty one, for
// which ForEachSection skips the name section; a long name is cut to fit.
void ScsInitDevice(SCS_DEVICE* device, uint32_t classId, const char* name) {
  device->classId = classId;
  std::snprintf(device->name, sizeof device->name, "%s", name != nullptr ? name : "");
  device->timeoutCommand = 60000;
  device->timeoutImmediate = 30000;
  device->timeoutShortMove = 600000;
  device->timeoutLongMove = 1200000;
  device->timeoutLongErase = 14400000;
  device->maxCommandRetry = SCS_DEFAULT_RETRY_LIMIT;
  device->scsiTrace = 0;
  device->accessToken = SVC_VARIANT{};
  // A number with value 0 stands for no access held, the same form ScsStopDeviceAccess leaves
  // behind.
  device->accessToken.type = SVC_VT_NUMBER;
  device->inCommand.store(0);
}

uint32_t ScsSetupNoDataCommand(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode,
                               uint32_t timeout) {
  return Setup(device, retryAllowed, opcode, timeout, SCS_DIR_NONE, 0, nullptr);
}

uint32_t ScsSetupDataInCommand(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode,
                               uint32_t timeout, uint32_t length, void* buffer) {
  return Setup(device, retryAllowed, opcode, timeout, SCS_DIR_IN, length, buffer);
}

uint32_t ScsSetupDataOutCommand(SCS_DEVICE* device, uint32_t retryAllowed, uint8_t opcode,
                                uint32_t timeout, uint32_t length, const void* buffer) {
  return Setup(device, retryAllowed, opcode, timeout, SCS_DIR_OUT, length, buffer);
}

// Call it after the set-up, which rewrites the record. The bits are ORed into CDB byte 1, and as
// the device then answers before the motion ends, the timeout drops to timeoutCommand, by default
// from 1200000 to 60000 for a long move. With the option set, the command keeps its long timeout
// and waits for the motion.
uint32_t ScsSetupImmediateMotion(SCS_DEVICE* device, uint32_t bits) {
  if (device->options[SCS_OPT_DISABLE_IMMEDIATE_MOTION] != 0) return SVC_OK;
  ScsCdb(device)[1] |= static_cast<uint8_t>(bits);
  Put32(&device->command, SCS_CMD_TIMEOUT, device->timeoutCommand);
  return SVC_OK;
}

// Before execution this is the length asked for, afterwards the bytes moved.
uint32_t ScsTransferred(const DCS_IOPB* record) {
  return Get32(record, SCS_CMD_LENGTH);
}

uint32_t ScsExecuteCommand(SCS_DEVICE* device) {
  return ScsExecuteCommandEx(device, &device->command);
}

uint32_t ScsExecuteCommandEx(SCS_DEVICE* device, DCS_IOPB* record) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  // The controller leaves the bytes moved in the length field; a retry asks for all again.
  const uint32_t asked = Get32(record, SCS_CMD_LENGTH);
  uint32_t retries = 0;
  uint32_t status = AttemptAndClear(device, record);
  // A retry needs the caller's consent in the record as well as a retryable status; a command set
  // up with retryAllowed 0 gets one attempt.
  while (status != SVC_OK && Get32(record, SCS_CMD_RETRY) != 0 && Retryable(status)) {
    PrvScsDelay(SCS_RETRY_WAIT_MS);
    // With maxCommandRetry 3 there are at most four attempts, the first and three retries; with 0
    // there is just the first. The last failing status is returned.
    if (++retries > device->maxCommandRetry) break;
    // Attempt caps the result at the length it finds here. Had 4096 of 65536 bytes moved before
    // the failure, a retry without this reset would ask for 4096 and report success on a short
    // transfer.
    Put32(record, SCS_CMD_LENGTH, asked);
    status = AttemptAndClear(device, record);
  }
  if (retries > 0 && status == SVC_OK) {
    Msg(TRACE_CRITICAL, "Scs: Recovered with retry cdb: %2.2lx count: %lu",
        static_cast<unsigned long>(record->bytes[SCS_CMD_CDB]),
        static_cast<unsigned long>(retries));
    // Counts one corrected error per recovered command, however many retries it took.
    device->correctedErrors.fetch_add(1);
  }
  return status;
}

uint32_t ScsDecodeSense(SCS_DEVICE* device, DCS_IOPB* record) {
  return CallDriver(device, DCS_IOCMD_DECODE_SENSE, record);
}

// The generic decoder at the end of the DCS_IOCMD_DECODE_SENSE path. ScsDecodeSenseData gives both
// a status and a set of effects; the effects are applied here whatever the status, and failures in
// passing them on do not change the result.
uint32_t PrvDecodeSense(SCS_DEVICE* device, DCS_IOPB* record) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t effects = 0;
  const uint32_t status =
      ScsDecodeSenseData(ScsDeviceKind(device->classId), device->mediaFlags,
                         record->bytes + SCS_CMD_SENSE, SCS_SENSE_BYTES, &effects);
  if ((effects & SCS_EFFECT_CORRECTED) != 0) device->correctedErrors.fetch_add(1);
  if ((effects & SCS_EFFECT_ERROR) != 0) device->errors.fetch_add(1);
  if (device->dcsRecord != nullptr) {
    if ((effects & SCS_EFFECT_MEDIA_INVALID) != 0) {
      SUP_IGNORE_STATUS(DcsClsInvalidateMedia(device->dcsRecord));
    }
    if ((effects & SCS_EFFECT_MEDIA_CHANGED) != 0) {
      SUP_IGNORE_STATUS(DcsClsMediaStatusChanged(device->dcsRecord));
    }
  }
  // Two inventories can go stale: the device's own when it is a loader, and that of the loader
  // recorded in device->loader. Each is reported only if its handle is set.
  if ((effects & SCS_EFFECT_OWN_INVENTORY) != 0 && device->instanceHandle != 0) {
    SUP_IGNORE_STATUS(DcsClsLoaderInventoryChanged(device->instanceHandle));
  }
  if ((effects & SCS_EFFECT_DRIVE_LOADER_INVENTORY) != 0 && device->loader != 0) {
    SUP_IGNORE_STATUS(DcsClsLoaderInventoryChanged(device->loader));
  }
  return status;
}
