// The simulated SCSI targets a Windows-build node's machine carries: the simulator's saved
// world (platform/scsisim/world.h) named by KR_SCSISIM_WORLD, each target behind the stand-in's
// SCSI ports at its address, as the hardware behind the world's devices; and the unplugging of
// one, a world call.
#pragma once

#include <memory>
#include <string>

#include "w32port.h"
#include "world.h"

namespace host_scsi {

class Targets {
 public:
  Targets() = default;
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;
  // Detaches the ports before the targets go.
  ~Targets();

  // Reads the named world and attaches its targets; no world named: none. Empty, or what
  // failed.
  std::string Open();
  // "unplug P.B.T.L INSTANCE": the target at the address leaves the ports and the device
  // instance (with those beneath it) the world's device tree. "unplug ERROR".
  std::string Unplug(const std::string& arguments);

 private:
  std::unique_ptr<scsisim::World> world_;
  scsisim::W32Ports ports_;
};

}  // namespace host_scsi
