// The Windows execute rule: a 32-bit installer on 64-bit Windows (6.0 and later) switches the
// file-system redirection off around its command, so the command sees the real system
// directories; the redirection comes back on however the command ends.
#include "ins++/kinstallrule.h"
#include "kglobal.h"
#include "sup++/kglobalapi.h"
#include "sup/sysmgr.h"

namespace KINS {

namespace {

constexpr uint32_t kFirstRedirectingVersion = 0x600;

// Off for its life where this process is redirected; back with the old value it was given.
// Only a switch that happened is undone.
class RedirectionOff {
 public:
  RedirectionOff() : m_global(SvcGetGlobal()) {
    if (m_global == nullptr || SvcGetOSVersion() < kFirstRedirectingVersion ||
        m_global->IsNativeProcess()) {
      return;
    }
    m_switched = m_global->GetV6Api().Wow64DisableWow64FsRedirection(&m_old) != FALSE;
  }
  ~RedirectionOff() {
    if (m_switched) SUP_IGNORE_STATUS(m_global->GetV6Api().Wow64RevertWow64FsRedirection(m_old));
  }
  RedirectionOff(RedirectionOff const&) = delete;
  RedirectionOff& operator=(RedirectionOff const&) = delete;

 private:
  KB::KGlobal* m_global;
  LPVOID m_old = nullptr;
  bool m_switched = false;
};

}  // namespace

void KExecRule::Execute() {
  RedirectionOff const redirection;
  KExecRuleBase::Execute();
}

}  // namespace KINS
