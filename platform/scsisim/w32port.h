// Simulated targets behind the Windows stand-in's SCSI ports: each target at a port address,
// each pass-through command carried into it as a command record, as the Windows build's
// pass-through controller reaches hardware through the port driver.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "scsisim.h"
#include "w32sim/scsi.h"

namespace scsisim {

class W32Ports {
 public:
  W32Ports() = default;
  // Takes the handler back where it is this object's.
  ~W32Ports();
  W32Ports(const W32Ports&) = delete;
  W32Ports& operator=(const W32Ports&) = delete;

  // A target at the address, not owned; a target already there is replaced.
  void Add(DWORD port, DWORD path, DWORD target, DWORD lun, Target* device);
  // The address's device is gone: its commands fail as the port's do.
  void Remove(DWORD port, DWORD path, DWORD target, DWORD lun);
  // Makes these targets the stand-in's handler, and takes them back.
  void Attach();
  void Detach();

 private:
  using Key = std::tuple<DWORD, DWORD, DWORD, DWORD>;
  static DWORD Serve(W32SimScsiCommand* command, void* context);

  std::mutex lock_;  // serialises the commands and guards the table
  std::map<Key, Target*> targets_;
  bool attached_ = false;
};

}  // namespace scsisim
