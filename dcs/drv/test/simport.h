// A stand-in controller port module ("simport") for simulated SCSI targets: each instance
// "Port <n>" carries the commands of the device bound to it to the n-th target, in this
// process, as the pass-through controller carries them to a device node.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/scsi.h"
#include "scsisim.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"

namespace simport {

// The targets behind the ports, by port number (the number that ends the port's name).
inline std::vector<scsisim::Target*> g_targets;

inline scsisim::Target* TargetOf(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK || facts.name == nullptr) return nullptr;
  const std::string name = facts.name;
  const size_t blank = name.rfind(' ');
  if (blank == std::string::npos) return nullptr;
  const size_t port = std::strtoul(name.c_str() + blank + 1, nullptr, 10);
  return port < g_targets.size() ? g_targets[port] : nullptr;
}

// A controller port with one device, the simulated target.
inline uint32_t PortIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START:
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
      return SVC_OK;
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return SVC_OK;
    case SCS_IOCMD_BIND_PORT:
    case SCS_IOCMD_UNBIND_PORT:
    case SCS_IOCMD_STOP_ACCESS:
      return SVC_OK;
    case SCS_IOCMD_START_ACCESS:
      arguments[3] = SVC_VARIANT{};
      arguments[3].type = SVC_VT_HANDLE;
      arguments[3].value.handle = 1;
      arguments[4] = SVC_VARIANT{};
      arguments[4].type = SVC_VT_NUMBER;
      arguments[4].value.u32 = 1u << 20;
      return SVC_OK;
    case DCS_IOCMD_EXECUTE_SCSI: {
      scsisim::Target* target = TargetOf(instance);
      if (target == nullptr) return SVC_NOT_FOUND;
      return target->Execute(static_cast<DCS_IOPB*>(arguments[0].value.pointer));
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

inline _tagSYSMOD g_port = {0,
                            DCS_CLASS_CONTROLLER,
                            0,
                            "simport",
                            MODULE_FLAG_REENTRANT,
                            "Port",
                            "",
                            "",
                            PortIoCommand,
                            nullptr,
                            nullptr,
                            0,
                            nullptr,
                            nullptr};

}  // namespace simport
