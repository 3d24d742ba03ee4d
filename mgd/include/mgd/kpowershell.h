// The PowerShell runner the managed-code driver hands out (I/O command 0xC000000), built for
// one of the driver's instances, which lists its runners while they live. Its owner deletes
// it through the virtual destructor. Defined wholly here, so the support library can check a
// driver's answer against the class without linking the driver.
#pragma once

#include "sup++/kbase.h"

namespace KB {
class KInstance;
}

namespace KMgd {

class KPowerShell : public KB::KBase {
 public:
  // The I/O command whose answer (a data pointer, variant type 107) is a new runner.
  static constexpr unsigned int IOCMD_ALLOCATE_POWERSHELL = 0xC000000;

  explicit KPowerShell(KB::KInstance* instance)
      : KB::KBase("KMgd::KPowerShell", true), m_instance(instance) {}
  KPowerShell(KPowerShell const&) = delete;
  KPowerShell& operator=(KPowerShell const&) = delete;
  ~KPowerShell() override = default;

  KB::KInstance* GetInstance() const { return m_instance; }

 private:
  KB::KInstance* m_instance;
};

}  // namespace KMgd
