// The base every rule shares with its manager, and the include-section rule.
#include "ins++/kinstallrule.h"
#include "ins++/kinstallrulemanager.h"
#include "ins_int.h"

namespace KINS {

KInstallRuleBase::KInstallRuleBase(KInstallRuleManagerBase* manager, unsigned int number,
                                   KB::KString const& text, char const* name)
    : KB::KBase(name, true),
      m_manager(manager),
      m_text(text),
      m_number(number),
      m_initialized(false) {}

KInstallRuleBase::~KInstallRuleBase() = default;

void KInstallRuleBase::Initialize(KB::KProfile const&) {
  m_initialized = true;
}

bool KInstallRuleBase::ShouldCount() const {
  return true;
}

bool KInstallRuleBase::operator<(KInstallRuleBase const& other) const {
  return m_number < other.m_number;
}

bool KInstallRuleBase::operator<(KInstallRuleBase const* other) const {
  return m_number < other->m_number;
}

KB::KLogBase& operator<<(KB::KLogBase& log, KInstallRuleBase const* rule) {
  return log << rule->Description();
}

KIncludeSectionRule::KIncludeSectionRule(KInstallRuleManagerBase* manager, unsigned int number,
                                         KB::KString const& text, char const* name)
    : KInstallRule(manager, number, text, name) {}

void KIncludeSectionRule::Execute() {}

void KIncludeSectionRule::Initialize(KB::KProfile const& profile) {
  if (m_initialized) return;
  // Set first, so that the passes the nested load starts pass this rule by.
  m_initialized = true;
  try {
    KB::KProfile copy(profile);
    m_manager->LoadSection(copy, m_text);
    KInstallRule::Initialize(profile);
  } catch (KB::KError const&) {
    m_initialized = false;
    throw;
  }
}

KB::KString KIncludeSectionRule::Description() const {
  return KB::KString("include section ") + m_text;
}

bool KIncludeSectionRule::ShouldCount() const {
  return false;
}

}  // namespace KINS
