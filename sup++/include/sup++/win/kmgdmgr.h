// The process's access to the managed-code driver (the Windows build alone): it finds the
// driver's instance, detecting the module "mgd" once when there is none, keeps that instance
// stopping after the instances that asked for PowerShell, and asks it for new runners.
#pragma once

#include <atomic>

#include "sup++/kbase.h"

namespace KMgd {
class KPowerShell;
}

namespace KB {

class KB_EXPORT KMgdMgr : public KBase {
 public:
  explicit KMgdMgr(char const* name = "KMgdMgr");
  KMgdMgr(KMgdMgr const&) = delete;
  KMgdMgr& operator=(KMgdMgr const&) = delete;
  ~KMgdMgr() override;

  // A new runner of the managed-code instance for the caller's instance (its handle); the
  // caller owns it. MGD/40 without a managed-code instance, MGD/206 when the driver answers
  // with anything but a runner, CRITICAL/36 when the instance has no driver object.
  KMgd::KPowerShell* AllocatePowerShell(unsigned long long caller);

 private:
  unsigned long long GetInstance(unsigned long long caller);

  // Written once, with the same value by whichever thread finds the instance first; never
  // released by this object.
  std::atomic<unsigned long long> m_instance;
};

}  // namespace KB
