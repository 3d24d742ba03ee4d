// Device access of the pass-through controller: open and close of a slot's SCSI generic node,
// reserve and release, and the SCSI command record carried over SG_IO and back. The device
// reference a driver instance gets at open is its slot number.
#include <algorithm>
#include <cstring>

#include "dcs/iopb.h"
#include "sgc_int.h"
#include "sup/bytes.h"
#include "sup/osdsg.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint8_t kInquiry = 0x12;

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// The record's command as the seam takes it; false for a record no device may see.
bool RequestOf(const DCS_IOPB* record, OSD_SG_REQUEST* request) {
  const uint8_t* bytes = record->bytes;
  *request = OSD_SG_REQUEST{};
  request->cdbLength = bytes::GetU32(bytes + SCS_CMD_CDB_LENGTH);
  if (request->cdbLength == 0 || request->cdbLength > SCS_CDB_BYTES) return false;
  std::memcpy(request->cdb, bytes + SCS_CMD_CDB, request->cdbLength);
  request->timeout = bytes::GetU32(bytes + SCS_CMD_TIMEOUT);
  switch (bytes::GetU32(bytes + SCS_CMD_DIRECTION)) {
    case SCS_DIR_OUT:
      request->direction = OSD_SG_DIR_OUT;
      break;
    case SCS_DIR_IN:
      request->direction = OSD_SG_DIR_IN;
      break;
    default:
      request->direction = OSD_SG_DIR_NONE;
      return true;
  }
  request->length = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  request->data =
      reinterpret_cast<void*>(static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
  return request->length == 0 || request->data != nullptr;
}

// Status and sense into the record, and what moved: asked less the residue (both clamped by
// the seam).
void ReplyInto(const OSD_SG_REQUEST& request, DCS_IOPB* record) {
  uint8_t* bytes = record->bytes;
  bytes[SCS_CMD_STATUS] = request.status;
  std::memset(bytes + SCS_CMD_SENSE, 0, SCS_SENSE_BYTES);
  if (request.status == SCS_STATUS_CHECK_CONDITION) {
    std::memcpy(bytes + SCS_CMD_SENSE, request.sense,
                std::min<uint32_t>(request.senseLength, SCS_SENSE_BYTES));
  }
  bytes::PutU32(bytes + SCS_CMD_LENGTH, request.length - std::min(request.residue, request.length));
}

// The slot's command on its node with the table unlocked; `hold` is locked again on return.
uint32_t Run(SGC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold, SGC_SLOT* slot,
             DCS_IOPB* record) {
  OSD_SG_REQUEST request;
  if (slot->handle < 0 || !RequestOf(record, &request)) return SVC_BAD_ARGUMENT;
  const int handle = slot->handle;
  ++slot->running;
  hold.unlock();
  const uint32_t status = SvcExtSgExecute(handle, &request);
  hold.lock();
  --slot->running;
  controller->idle.notify_all();
  if (status != SVC_OK) {
    const TRACE_MESSAGE traceClass =
        request.cdb[0] == kInquiry ? uint32_t{SGC_TRACE_IOC} : uint32_t{TRACE_CRITICAL};
    Msg(traceClass, "Ioc: I/O Control Failed to %ld.%ld.%ld.%ld cmd: %2.2lx (%ld)",
        static_cast<long>(slot->address[0]), static_cast<long>(slot->address[1]),
        static_cast<long>(slot->address[2]), static_cast<long>(slot->address[3]),
        static_cast<unsigned long>(request.cdb[0]), static_cast<long>(status));
    bytes::PutU32(record->bytes + SCS_CMD_LENGTH, 0);
    return status;
  }
  ReplyInto(request, record);
  return SVC_OK;
}

}  // namespace

uint32_t PrvSgcTransferLimit(uint32_t told, uint32_t maxAllowed) {
  if (told == 0) return SGC_DEFAULT_MAX_TRANSFER;
  if (told < SGC_MIN_TRANSFER) return SGC_MIN_TRANSFER;
  return std::min(told, maxAllowed);
}

uint32_t PrvSgcOpenNode(SGC_SLOT* slot, uint32_t maxAllowed) {
  if (slot->handle >= 0) return SVC_OK;
  int handle = -1;
  uint32_t told = 0;
  const uint32_t status = SvcExtSgOpen(slot->node, &handle, &told);
  if (status != SVC_OK) {
    Msg(SGC_TRACE_IOC, "Ioc: Failed to open device handle at path /dev/sg%lu last error %lu",
        static_cast<unsigned long>(slot->node), static_cast<unsigned long>(status));
    return status;
  }
  slot->handle = handle;
  slot->maxTransfer = PrvSgcTransferLimit(told, maxAllowed);
  Msg(SGC_TRACE_IOC, "Ioc: Max transfer size set for device /dev/sg%lu to %lu",
      static_cast<unsigned long>(slot->node), static_cast<unsigned long>(slot->maxTransfer));
  return SVC_OK;
}

void PrvSgcCloseNode(SGC_CONTROLLER* controller, std::unique_lock<std::mutex>& hold,
                     SGC_SLOT* slot) {
  CtlWaitForCommands(controller, hold, slot);
  if (slot->handle >= 0) SUP_IGNORE_STATUS(SvcExtSgClose(slot->handle));
  slot->handle = -1;
}

uint32_t PrvSgcPass(SGC_CONTROLLER* controller, SGC_SLOT* slot, DCS_IOPB* record) {
  std::unique_lock<std::mutex> hold(controller->lock);
  return Run(controller, hold, slot, record);
}

uint32_t PrvSgcOpen(SGC_CONTROLLER* controller, SVC_VARIANT* arguments) {
  std::lock_guard<std::mutex> hold(controller->lock);
  SGC_SLOT* slot = CtlSlotOfCaller(controller->slots, &arguments[2]);
  if (slot == nullptr) return SGC_ST_NO_CALLER_SLOT;
  if (PrvSgcOpenNode(slot, controller->maxAllowedTransfer) != SVC_OK) return SGC_ST_OPEN_FAILED;
  arguments[3] = Number(slot->number);
  arguments[4] = Number(slot->maxTransfer);
  return SVC_OK;
}

uint32_t PrvSgcClose(SGC_CONTROLLER* controller, SVC_VARIANT* arguments) {
  SGC_SLOT* slot = CtlSlotOfNumber(controller->slots, arguments[0]);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  std::unique_lock<std::mutex> hold(controller->lock);
  PrvSgcCloseNode(controller, hold, slot);
  return SVC_OK;
}

uint32_t PrvSgcExecute(SGC_CONTROLLER* controller, SVC_VARIANT* arguments) {
  if (arguments[0].type != SVC_VT_POINTER || arguments[0].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
  SVC_VARIANT token;
  std::memcpy(&token, record->bytes + SCS_CMD_TOKEN, sizeof token);
  SGC_SLOT* slot = CtlSlotOfNumber(controller->slots, token);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  std::unique_lock<std::mutex> hold(controller->lock);
  if (slot->inUse == 0 || slot->reserved == 0) return SVC_BAD_ARGUMENT;
  return Run(controller, hold, slot, record);
}
