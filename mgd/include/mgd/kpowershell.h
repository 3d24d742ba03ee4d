// The PowerShell runner the managed-code driver hands out (I/O command 0xC000000), built for
// one of the driver's instances, which lists its runners while they live. Its owner deletes
// it through the virtual destructor. Defined wholly here, so the support library can check a
// driver's answer against the class without linking the driver.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kstring.h"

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
  // The trace class of the runner's own lines.
  void SetMessageMask(uint32_t mask) { m_messageMask = mask; }
  uint32_t GetMessageMask() const { return m_messageMask; }
  // The snap-in that each local runspace loads.
  void SetPsSnapIn(KB::KString const& name) { m_snapIn = name; }
  KB::KString const& GetPsSnapIn() const { return m_snapIn; }

 private:
  KB::KInstance* m_instance;
  uint32_t m_messageMask = 0;
  KB::KString m_snapIn;
};

}  // namespace KMgd
