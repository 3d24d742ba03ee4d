// A simulated target as a device's controller side: the device call that hands its commands
// and their sense decoding to the target. Apart from the target's own part, so that a program
// that carries commands into targets another way needs no sense decoder of the command library.
#include "scsisim.h"
#include "sup/status.h"

namespace scsisim {

namespace {

constexpr uint32_t kMaximumTransfer = 1u << 20;

}  // namespace

void Target::Attach(SCS_DEVICE* device) {
  device_ = device;
  device->driver = &Target::Call;
  device->driverContext = this;
}

uint32_t Target::Call(void* context, uint32_t command, SVC_VARIANT* arguments) {
  auto* self = static_cast<Target*>(context);
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  switch (command) {
    case SCS_IOCMD_START_ACCESS:
      arguments[3] = SVC_VARIANT{};
      arguments[3].type = SVC_VT_HANDLE;
      arguments[3].value.handle = reinterpret_cast<uintptr_t>(self);
      arguments[4] = SVC_VARIANT{};
      arguments[4].type = SVC_VT_NUMBER;
      arguments[4].value.u32 = kMaximumTransfer;
      return SVC_OK;
    case SCS_IOCMD_STOP_ACCESS:
      return SVC_OK;
    case DCS_IOCMD_EXECUTE_SCSI:
    case DCS_IOCMD_DECODE_SENSE:
      break;
    default:
      return SVC_NOT_HANDLED;
  }
  if (arguments[0].type != SVC_VT_POINTER || arguments[0].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
  if (command == DCS_IOCMD_DECODE_SENSE) return PrvDecodeSense(self->device_, record);
  return self->Execute(record);
}

}  // namespace scsisim
