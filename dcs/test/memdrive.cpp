// Test drives of the device controller (see memdrive.h): they set their record up at the start
// and serve the device commands an allocation sends with a fault switch per command.
#include "memdrive.h"

#include <atomic>
#include <iterator>

#include "dcs/driver.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"

namespace memdrive {
namespace {

constexpr uint32_t kCommands[] = {0x3000002, 0x3000003, 0x300000c, 0x302000b};

struct Switch {
  std::atomic<uint32_t> status;
  std::atomic<uint32_t> calls;
};

Switch g_switches[std::size(kCommands)];

Switch* SwitchOf(uint32_t command) {
  for (uint32_t at = 0; at < std::size(kCommands); ++at) {
    if (kCommands[at] == command) return &g_switches[at];
  }
  return nullptr;
}

uint32_t Start(_tagSYSINS* instance, uint32_t (*init)(_tagSYSINS*)) {
  if (init != nullptr) {
    uint32_t status = init(instance);
    if (status != SVC_OK) return status;
  }
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

uint32_t Command(_tagSYSINS* instance, uint32_t command, uint32_t (*init)(_tagSYSINS*)) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return Start(instance, init);
    case IOCMD_STOP:
      if (init != nullptr) SUP_IGNORE_STATUS(DcsClsDeinitRecord(instance));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      break;
  }
  Switch* found = SwitchOf(command);
  if (found == nullptr) return SVC_NOT_HANDLED;
  found->calls.fetch_add(1);
  return found->status.load();
}

uint32_t DriveEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  return Command(instance, command, DcsClsInitDeviceRecord);
}

uint32_t LoaderEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  return Command(instance, command, DcsClsInitLoaderRecord);
}

uint32_t ShortEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  return Command(instance, command, nullptr);
}

_tagSYSMOD g_modules[] = {
    {0, DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES, kDrive, MODULE_FLAG_REENTRANT,
     "Memory tape drive", "", "", DriveEntry, nullptr, nullptr, 0, nullptr, nullptr},
    {0, DCS_CLASS_VIR_LOADER, DCS_LOADER_INSTANCE_BYTES, kLoader, MODULE_FLAG_REENTRANT,
     "Memory loader", "", "", LoaderEntry, nullptr, nullptr, 0, nullptr, nullptr},
    {0, DCS_CLASS_PHY_TAPE, SVC_INSTANCE_RECORD_BYTES + 64, kShortDrive, MODULE_FLAG_REENTRANT,
     "Drive with a short record", "", "", ShortEntry, nullptr, nullptr, 0, nullptr, nullptr},
};

}  // namespace

// As the loader would after the load entry: the descriptor becomes findable by its name.
uint32_t RegisterInProcess(_tagSYSMOD* module) {
  uint32_t status = SvcRegisterModule(module);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle);
  return status;
}

uint32_t Register() {
  for (_tagSYSMOD& module : g_modules) {
    uint32_t status = RegisterInProcess(&module);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void Deregister() {
  for (_tagSYSMOD& module : g_modules) {
    if (module.moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(&module));
  }
}

void SetFault(uint32_t command, uint32_t status) {
  if (Switch* found = SwitchOf(command)) found->status.store(status);
}

void ClearFaults() {
  for (Switch& one : g_switches) {
    one.status.store(SVC_OK);
    one.calls.store(0);
  }
}

uint32_t Calls(uint32_t command) {
  Switch* found = SwitchOf(command);
  return found != nullptr ? found->calls.load() : 0;
}

}  // namespace memdrive
