// The platform's rule manager: the base sections, then [S.<platform>] and
// [S.<platform>.<architecture>] by the kernel's words ("lin" or "win", "x86" or "x86_64").
#include "ins++/kinstallrulemanager.h"

#include "sup++/kutil.h"

namespace KINS {

KInstallRuleManager::KInstallRuleManager(KInstaller* owner, char const* name)
    : KInstallRuleManagerBase(owner, name) {}

void KInstallRuleManager::LoadSection(KB::KProfile& profile, KB::KString const& section) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  LoadScope scope(*this, section);
  LoadBaseSections(profile, section);
  KB::KString const platform = section + "." + KB::KUtil::ExpandMacros("$os$");
  ReadSection(profile, platform);
  ReadSection(profile, platform + "." + KB::KUtil::ExpandMacros("$osproc$"));
  // A pass of their own, so that an include in a platform section is loaded too.
  InitializeRules(profile);
}

}  // namespace KINS
