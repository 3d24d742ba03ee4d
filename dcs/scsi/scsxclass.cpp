// The I/O handler SCSI drivers hand the commands they do not handle themselves to: the
// driver's start and stop, its settings, device access, the commands the controller port
// carries out and the device commands that are one SCSI command each.
#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/scsi.h"
#include "sup/instance.h"
#include "sup/status.h"

namespace {

// Routes by classId: tape, optical, removable and disk classes go to the device class handler, the
// two loader classes to the loader class handler. A classId outside these gets SVC_BAD_ARGUMENT,
// whatever the command is.
uint32_t ClassHandler(SCS_DEVICE* device, uint32_t command, SVC_VARIANT* arguments) {
  switch (device->classId) {
    case DCS_CLASS_PHY_TAPE:
    case DCS_CLASS_PHY_OPTICAL:
    case DCS_CLASS_PHY_REMOVABLE:
    case DCS_CLASS_VIR_TAPE:
    case DCS_CLASS_DISK:
      return DcsClsDeviceClassIoCommand(device->instance, command, arguments);
    case DCS_CLASS_PHY_LOADER:
    case DCS_CLASS_VIR_LOADER:
      return DcsClsLoaderClassIoCommand(device->instance, command, arguments);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

// Yields 0 when the first argument is absent or is not a handle; DriverStart and LoadSettings pass
// that 0 on as the profile.
SVC_HANDLE ProfileOf(const SVC_VARIANT* arguments) {
  return arguments != nullptr && arguments[0].type == SVC_VT_HANDLE ? arguments[0].value.handle : 0;
}

// The class stops first, while the port is still bound, because Forward needs controllerPin for
// any command the class still sends. Both results are dropped, so a stop reports SVC_OK even after
// a partly failed start.
uint32_t DriverStop(SCS_DEVICE* device, SVC_VARIANT* arguments) {
  SUP_IGNORE_STATUS(ClassHandler(device, IOCMD_STOP, arguments));
  SUP_IGNORE_STATUS(ScsUnbindPort(device));
  return SVC_OK;
}

// Brings the device up in the order bind, access, identify, class start. Each failure undoes just
// the steps that had succeeded, in reverse order.
uint32_t DriverStart(SCS_DEVICE* device, SVC_VARIANT* arguments) {
  const SVC_HANDLE profile = ProfileOf(arguments);
  // Identification already sends commands, so usable timeouts and a retry limit must stand before
  // LoadSettings runs. The same defaults appear in ScsInitDevice and kNumbers; keep the three in
  // step.
  device->timeoutImmediate = 30000;
  device->timeoutCommand = 60000;
  device->timeoutShortMove = 600000;
  device->timeoutLongMove = 1200000;
  device->timeoutLongErase = 14400000;
  device->maxCommandRetry = SCS_DEFAULT_RETRY_LIMIT;
  SUP_IGNORE_STATUS(ScsReadBindSettings(profile, device));
  uint32_t status = ScsBindPort(device);
  if (status != SVC_OK) return status;  // nothing bound, nothing to stop
  status = ScsStartDeviceAccess(device, SCS_ACCESS_SHARED);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(ScsUnbindPort(device));
    return status;
  }
  status = ScsIdentifyDevice(profile, device);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(ScsStopDeviceAccess(device));
    SUP_IGNORE_STATUS(ScsUnbindPort(device));
    return status;
  }
  status = ClassHandler(device, IOCMD_START, arguments);
  // Access is held only for identification and the class start, and is given back whether or not
  // the class started.
  SUP_IGNORE_STATUS(ScsStopDeviceAccess(device));
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DriverStop(device, arguments));
    return status;
  }
  return PrvScsSetupDiags(device, device->instance);
}

uint32_t LoadSettings(SCS_DEVICE* device, SVC_VARIANT* arguments) {
  // A class that fails to load its settings leaves the SCSI settings of the record unchanged.
  if (uint32_t status = ClassHandler(device, DCS_IOCMD_LOAD_SETTINGS, arguments)) return status;
  return ScsLoadSettings(ProfileOf(arguments), device);
}

// Works only between ScsBindPort and ScsUnbindPort; without a pinned controller the command is
// refused.
uint32_t Forward(SCS_DEVICE* device, uint32_t command, SVC_VARIANT* arguments) {
  if (device->controllerPin == nullptr) return SVC_BAD_ARGUMENT;
  return SvcCallDriver(device->controllerPin, command, arguments);
}

uint32_t ArgumentOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
      arguments[0].value.pointer == nullptr) {
    return 0;
  }
  return DcsIopbGet32(static_cast<const DCS_IOPB*>(arguments[0].value.pointer), DCS_IOPB_ARGUMENT);
}

}  // namespace

uint32_t ScsGenericClassIoCommand(SCS_DEVICE* device, uint32_t command, SVC_VARIANT* arguments) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  switch (command) {
    case IOCMD_AUTODETECT:
      return SVC_NOT_HANDLED;
    case IOCMD_START:
      return DriverStart(device, arguments);
    case IOCMD_STOP:
      return DriverStop(device, arguments);
    case DCS_IOCMD_LOAD_SETTINGS:
      return LoadSettings(device, arguments);
    case DCS_IOCMD_STOPPING:
      return SVC_OK;
    case DCS_IOCMD_START_ACCESS:
      // This takes exclusive access for the caller, where DriverStart takes shared.
      // ScsStartDeviceAccess itself issues SCS_IOCMD_START_ACCESS, which comes back through the
      // driver to the Forward case below.
      return ScsStartDeviceAccess(device, SCS_ACCESS_EXCLUSIVE);
    case DCS_IOCMD_STOP_ACCESS:
      return ScsStopDeviceAccess(device);
    case DCS_IOCMD_EXECUTE_SCSI:
    case SCS_IOCMD_START_ACCESS:
    case SCS_IOCMD_STOP_ACCESS:
      return Forward(device, command, arguments);
    case DCS_IOCMD_DECODE_SENSE:
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
      // ScsDecodeSense sends this command to the driver, so a driver can decode sense itself and
      // fall back to the generic decoding here.
      return PrvDecodeSense(device, static_cast<DCS_IOPB*>(arguments[0].value.pointer));
    case SCS_IOCMD_BIND_PORT:
      return ScsBindPort(device);
    case SCS_IOCMD_UNBIND_PORT:
      return ScsUnbindPort(device);
    case DCS_IOCMD_RESERVE_UNIT:
      return ScsReserveUnit(device);
    case DCS_IOCMD_RELEASE_UNIT:
      return ScsReleaseUnit(device);
    case DCS_IOCMD_PHY_LOAD:
      // Argument 0 ejects and any other value loads. ArgumentOf also gives 0 for a missing record,
      // so such a call ejects.
      return ArgumentOf(arguments) == 0 ? ScsEject(device, 0) : ScsLoadMedia(device);
    case DCS_IOCMD_PHY_READY:
      return ScsReadyDevice(device);
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
      return ScsTestUnitReady(device);
    case DCS_IOCMD_PREVENT_REMOVAL:
      return ScsLock(device);
    case DCS_IOCMD_ALLOW_REMOVAL:
      return ScsUnlock(device);
    case SCS_IOCMD_OBDR:
      return ScsObdrKick(device, ArgumentOf(arguments));
    default:
      return ClassHandler(device, command, arguments);
  }
}
