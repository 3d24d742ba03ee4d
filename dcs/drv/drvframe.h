// The driver frame every device driver and formatter module of the device controller is built
// on: one descriptor per module, one I/O handler that answers the module's own codes and
// defers the rest to its base class, start and stop sequences in which every stop ends in
// load state 0, and a guard that lets no exception out of the handler.
#pragma once

#include <cstdint>

#include "dcs/iopb.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"
#include "sup/variant.h"

// The frame's own part of an instance's data: whether the instance holds the catalog, so that
// a stop after a failed start gives back nothing it does not hold.
constexpr uint32_t DRV_FRAME_BYTES = 8;

// What a module tells the frame about itself. A module keeps one, static, in its library and
// hands the kernel `descriptor` from its load entry. The frame reads it, never writes it,
// besides the kernel's module handle in `descriptor`.
struct DRV_MODULE {
  _tagSYSMOD descriptor;
  // Where the frame's part lies in the instance's data (behind the base class's record, for
  // device drivers the device record); the module's own part follows it. The descriptor's
  // instance data size covers all three.
  uint32_t frameOffset;
  uint32_t messageGroup;
  const char* catalog;  // message catalog of the module, loaded once per started instance
  uint32_t traceClass;  // the module's own trace class; 0 when it writes no lines of its own
  uint32_t probe;       // the answer to the autodetection probe (0: create an instance)
  // The base class the module defers its unhandled codes to (the device class for device
  // drivers); null for modules without one (formatters), which answer 3 themselves.
  SVC_IO_ENTRY base;
  // After a good base start: the module's own defaults and resources; a failure is undone by
  // the stop sequence. May be null.
  uint32_t (*start)(_tagSYSINS* instance);
  // At every stop, also after a failed start: gives back what the module holds. It may meet an
  // instance whose start never reached the module's part. May be null.
  void (*release)(_tagSYSINS* instance);
  // The module's own codes; every other code it passes to DrvDefer. Never called for the
  // probe, the start or the stop.
  SVC_IO_ENTRY serve;
};

// The load entries: register or withdraw the descriptor. Always 0: a module whose registration
// failed is found by no name, which the kernel reports when it is asked for.
uint32_t DrvLoadModule(DRV_MODULE* module);
uint32_t DrvUnloadModule(DRV_MODULE* module);

// The module's I/O handler calls this with its own descriptor: the probe without touching the
// instance, start and stop by the frame's sequences (36 for a start whose instance data has no
// room for the frame's part), every other code by `serve`. Out of memory gives 14; any other
// exception a CRITICAL line and 36. A stop ends in load state 0 also when it fails part-way.
uint32_t DrvIoCommand(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                      SVC_VARIANT* arguments);
// A code the module does not serve: its base class's answer, or 3 without one.
uint32_t DrvDefer(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                  SVC_VARIANT* arguments);

// The load of the settings for a driver whose writes take more than the device class's default
// transfer: `bytes` becomes the device's largest transfer before the base class loads the
// settings, whose "maximumTransferSize" still rules. Only the modules that call it need the
// device controller's exports.
inline uint32_t DrvLoadSettingsWithTransfer(const DRV_MODULE* module, _tagSYSINS* instance,
                                            uint32_t bytes, SVC_VARIANT* arguments) {
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_MAXIMUM_TRANSFER);
  if (status != SVC_OK) return status;
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, bytes);
  SVC_VARIANT transfer[1] = {};
  transfer[0].type = SVC_VT_POINTER;
  transfer[0].value.pointer = &iopb;
  status = DrvDefer(module, instance, DCS_IOCMD_MAXIMUM_TRANSFER, transfer);
  return status != SVC_OK ? status : DrvDefer(module, instance, DCS_IOCMD_LOAD_SETTINGS, arguments);
}

// The module's own part of an instance's data, behind the frame's; null when the instance's
// data is too small for `bytes` there.
void* DrvModuleData(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t bytes);
