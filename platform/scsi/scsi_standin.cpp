/*
 * Answers SCSI commands in a device driver's place, from a list of prepared replies, and records
 * what it was sent. Attach makes Call the device's driver with the controller as context, so it
 * must come first and the controller must outlive that use. An executed command is copied into
 * sent_ and matched by opcode to a reply, whose status, sense and data go back through the
 * caller's record. No lock is taken, so calls must not overlap.
 */
#include "scsi_standin.h"

#include <algorithm>
#include <cstring>

#include "sup/bytes.h"
#include "sup/status.h"

namespace scsistandin {

void Controller::Attach(SCS_DEVICE* device) {
  device_ = device;
  device->driver = &Controller::Call;
  device->driverContext = this;
}

size_t Controller::CountOf(uint8_t opcode) const {
  return static_cast<size_t>(std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
    return !s.cdb.empty() && s.cdb[0] == opcode;
  }));
}

uint32_t Controller::Call(void* context, uint32_t command, SVC_VARIANT* arguments) {
  auto* self = static_cast<Controller*>(context);
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  // Handled before the pointer test, because what is given back is recorded whatever its type.
  if (command == SCS_IOCMD_STOP_ACCESS) {
    self->access.returned.push_back(arguments[0]);
    return self->access.stopStatus;
  }
  if (arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
  switch (command) {
    case SCS_IOCMD_START_ACCESS:
      return self->StartAccess(arguments);
    case DCS_IOCMD_EXECUTE_SCSI:
      return self->Execute(record);
    case DCS_IOCMD_DECODE_SENSE:
      return PrvDecodeSense(self->device_, record);
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t Controller::StartAccess(SVC_VARIANT* arguments) {
  const auto* address = static_cast<const uint32_t*>(arguments[0].value.pointer);
  access.address.assign(address, address + 4);
  // Address and mode are recorded even when the start is set to fail; arguments 3 and 4 are filled
  // only on success.
  access.modes.push_back(arguments[1].value.u32);
  if (access.startStatus != SVC_OK) return access.startStatus;
  arguments[3] = SVC_VARIANT{};
  arguments[3].type = SVC_VT_HANDLE;
  arguments[3].value.handle = access.token;
  arguments[4] = SVC_VARIANT{};
  arguments[4].type = SVC_VT_NUMBER;
  arguments[4].value.u32 = access.maximumTransfer;
  return SVC_OK;
}

// The first usable match in list order wins, and times 0 never runs out. With a reply of times 2
// before one of times 0, the third command gets the second reply.
const Reply* Controller::Take(uint8_t opcode) {
  for (Entry& entry : replies_) {
    const Reply& reply = entry.reply;
    if (reply.opcode != kAnyOpcode && reply.opcode != opcode) continue;
    if (reply.times != 0 && entry.used >= reply.times) continue;
    ++entry.used;
    return &reply;
  }
  return nullptr;
}

uint32_t Controller::Execute(DCS_IOPB* record) {
  uint8_t* bytes = record->bytes;
  Sent sent;
  const uint32_t cdbLength = std::min<uint32_t>(bytes::GetU32(bytes + SCS_CMD_CDB_LENGTH), 16);
  sent.cdb.assign(bytes + SCS_CMD_CDB, bytes + SCS_CMD_CDB + cdbLength);
  sent.direction = bytes::GetU32(bytes + SCS_CMD_DIRECTION);
  sent.length = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  sent.timeout = bytes::GetU32(bytes + SCS_CMD_TIMEOUT);
  sent.retry = bytes::GetU32(bytes + SCS_CMD_RETRY);
  auto* data =
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
  if (sent.direction == SCS_DIR_OUT && data != nullptr) {
    sent.dataOut.assign(data, data + sent.length);
  }
  // Recorded before the reply is chosen, so commands that fail in transport count too.
  sent_.push_back(sent);

  const Reply* reply = Take(bytes[SCS_CMD_CDB]);
  // Cleared first, so that no sense or status of an earlier command remains in a reused record.
  std::memset(bytes + SCS_CMD_SENSE, 0, SCS_SENSE_BYTES);
  bytes[SCS_CMD_STATUS] = 0;
  if (reply == nullptr) return SVC_OK;  // a device that accepts everything
  if (reply->transport != 0) return reply->transport;
  bytes[SCS_CMD_STATUS] = reply->statusByte;
  if (reply->statusByte == SCS_STATUS_CHECK_CONDITION) {
    uint8_t* sense = bytes + SCS_CMD_SENSE;
    // Fixed-format sense for a current error; 0x80 marks the information field as valid.
    sense[0] = static_cast<uint8_t>(0x70 | (reply->informationValid ? 0x80 : 0));
    sense[2] = static_cast<uint8_t>(reply->senseFlags | (reply->senseKey & 0x0F));
    SUP_IGNORE_STATUS(ScsPut4(reply->information, sense + 3));
    // Ten more bytes follow byte 7, 18 in all.
    sense[7] = 10;
    sense[12] = reply->asc;
    sense[13] = reply->ascq;
  }
  uint32_t copied = 0;
  if (sent.direction == SCS_DIR_IN && data != nullptr) {
    copied = std::min<uint32_t>(sent.length, static_cast<uint32_t>(reply->data.size()));
    if (copied != 0) std::memcpy(data, reply->data.data(), copied);
  }
  if (sent.direction == SCS_DIR_OUT) copied = sent.length;
  // A read of 512 bytes answered with 36 reports 36, unless the reply sets its own count.
  bytes::PutU32(bytes + SCS_CMD_LENGTH,
                reply->transferred == kAllData ? copied : reply->transferred);
  return SVC_OK;
}

}  // namespace scsistandin
