// The rule manager's platform-independent part: the keyword table, the list ordered by rule
// number, the initialization pass, the run on the installer's thread, the progress count, the
// status text and the rules' shared states.
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ins++/kinstaller.h"
#include "ins++/kinstallrulemanager.h"
#include "ins_int.h"
#include "sup++/kutil.h"

namespace KINS {

using detail::LogLine;
using detail::TRACE_INS_EXC;
using detail::TRACE_INSTALL;

namespace {

// An include chain of more loads than this ends the selection: the scripts the product ships
// nest two or three deep, and a cycle would otherwise recurse until the stack is gone.
constexpr unsigned int kMaxLoadDepth = 16;
// Includes can multiply a section's rules at every level; a script that lists more than this
// is refused rather than loaded for ever (each nested load walks the whole list).
constexpr size_t kMaxRules = 10000;

template <typename Rule>
KInstallRule* Make(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
                   char const* name) {
  return new Rule(manager, number, text, name);
}

struct Keyword {
  char const* keyword;
  char const* objectName;
  KInstallRule* (*make)(KInstallRuleManagerBase*, unsigned int, KB::KString const&, char const*);
};

constexpr Keyword kKeywords[] = {
    {"copy", "KCopyRule", &Make<KCopyRule>},
    {"copyifexists", "KCopyRule", &Make<KCopyIfExistsRule>},
    {"includesection", "KIncludeSectionRule", &Make<KIncludeSectionRule>},
    {"execute", "KExecRule", &Make<KExecRule>},
    {"service", "KServiceRule", &Make<KServiceRule>},
};

unsigned int RuleNumber(KB::KString const& text) {
  try {
    return KB::KUtil::StringToNumber<unsigned int>(text, false);
  } catch (KB::KError const&) {
    return 1;
  }
}

}  // namespace

class KInstallRuleManagerBase::KInstallRuleManagerBasePrivate {
 public:
  std::list<std::unique_ptr<KInstallRule>> rules;
  std::map<std::string, KB::KVariant> states;
  // The chain of the load under way, outermost first, lower-cased, and the chain each rule
  // was read in, which an include's load extends.
  std::vector<KB::KString> chain;
  std::map<KInstallRuleBase const*, std::vector<KB::KString>> origins;
  // True while an initialization pass runs.
  bool initializing = false;
};

std::vector<KB::KString> KInstallRuleManagerBase::EnterLoad(KB::KString const& section) {
  auto& chain = m_private->chain;
  KB::KString const name = KB::KUtil::Lowerify(section);
  char const* refusal = nullptr;
  for (KB::KString const& open : chain) {
    if (open == name) refusal = "Section includes itself ";
  }
  if (refusal == nullptr && chain.size() >= kMaxLoadDepth) refusal = "Sections nest too deep at ";
  if (refusal != nullptr) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), refusal, section);
    KB_RAISE(KB::TRACE_CRITICAL, detail::kBadRule, "LoadSection");
  }
  std::vector<KB::KString> previous = chain;
  chain.push_back(name);
  return previous;
}

void KInstallRuleManagerBase::LeaveLoad(std::vector<KB::KString>&& previous) {
  m_private->chain = std::move(previous);
}

KInstallRuleManagerBase::KInstallRuleManagerBase(KInstaller* owner, char const* name)
    : KB::KBase(name, true),
      m_private(std::make_unique<KInstallRuleManagerBasePrivate>()),
      m_completed(0),
      m_owner(owner),
      m_lock("KCriticalSection") {}

KInstallRuleManagerBase::~KInstallRuleManagerBase() = default;

void KInstallRuleManagerBase::LoadSection(KB::KProfile& profile, KB::KString const& section) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  LoadScope scope(*this, section);
  LoadBaseSections(profile, section);
}

void KInstallRuleManagerBase::LoadBaseSections(KB::KProfile& profile, KB::KString const& section) {
  LogLine(TRACE_INSTALL, typeid(*this), "Processing section ", section);
  ReadSection(profile, section);
  ReadSection(profile, section + "." + KB::KUtil::ExpandMacros("$osproc$"));
  InitializeRules(profile);
}

void KInstallRuleManagerBase::ReadSection(KB::KProfile& profile, KB::KString const& section) {
  profile.BeginKeyEnum(section, nullptr);
  while (profile.EnumKey(nullptr, false)) {
    // Copies: AddRule may log and the profile's current line changes with the next key.
    KB::KString key = profile.m_currentKey;
    KB::KString value = profile.m_currentValue;
    // A command's text stays the script's own until it runs, where its installation macros
    // become arguments of the shell instead of shell text.
    bool const command =
        KB::KUtil::Lowerify(key.Left(key.Find(static_cast<unsigned char>(',')))) == "execute";
    AddRule(key, command ? value : ExpandMacros(value));
  }
}

void KInstallRuleManagerBase::InitializeRules(KB::KProfile const& profile) {
  // One pass at a time: the load an include starts from inside the pass only reads its
  // sections, and the running pass takes their rules in. A pass of its own per nested load
  // would nest through every sibling include and could run the stack out.
  auto& data = *m_private;
  if (data.initializing) return;
  struct Pass {
    KInstallRuleManagerBasePrivate& data;
    ~Pass() { data.initializing = false; }
  } pass{data};
  data.initializing = true;
  // Rules an include puts behind the current one are visited in the same sweep, those it
  // puts before it in the next; includes act once, so the sweeps end.
  size_t visited = 0;
  do {
    visited = data.rules.size();
    for (auto rule = data.rules.begin(); rule != data.rules.end(); ++rule) {
      // While a rule initializes, the chain is the one it was read in.
      std::vector<KB::KString> saved = data.chain;
      data.chain = data.origins[rule->get()];
      try {
        (*rule)->Initialize(profile);
      } catch (...) {
        data.chain = std::move(saved);
        throw;
      }
      data.chain = std::move(saved);
    }
  } while (data.rules.size() != visited);
}

void KInstallRuleManagerBase::AddRule(KB::KString const& key, KB::KString const& value) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  unsigned int comma = key.Find(static_cast<unsigned char>(','));
  KB::KString keyword =
      KB::KUtil::Lowerify(comma == KB::KString::NOT_FOUND ? key : key.Left(comma));
  unsigned int number = comma == KB::KString::NOT_FOUND ? 1 : RuleNumber(key.Mid(comma + 1));
  for (Keyword const& entry : kKeywords) {
    if (keyword != entry.keyword) continue;
    AddRule(entry.make(this, number, value, entry.objectName));
    return;
  }
  LogLine(KB::TRACE_CRITICAL, typeid(*this), "Unknown rule ", keyword, " ", value);
  KB_RAISE(KB::TRACE_CRITICAL, detail::kBadRule, "AddRule");
}

void KInstallRuleManagerBase::AddRule(KInstallRule* rule) {
  std::unique_ptr<KInstallRule> owned(rule);
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto& rules = m_private->rules;
  if (rules.size() >= kMaxRules) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), "Too many rules at ",
            static_cast<KInstallRuleBase const*>(rule));
    KB_RAISE(KB::TRACE_CRITICAL, detail::kBadRule, "AddRule");
  }
  auto at = rules.begin();
  while (at != rules.end() && **at < *rule) ++at;
  LogLine(TRACE_INSTALL, typeid(*this), "Adding rule ", static_cast<KInstallRuleBase const*>(rule));
  m_private->origins[rule] = m_private->chain;
  rules.insert(at, std::move(owned));
}

void KInstallRuleManagerBase::ExecuteRules() {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto& rules = m_private->rules;
  for (auto& rule : rules) {
    LogLine(TRACE_INSTALL, typeid(*this), "Executing rule ",
            static_cast<KInstallRuleBase const*>(rule.get()));
    if (IsCancelled()) KB_RAISE(TRACE_INS_EXC, detail::kStopped, "ExecuteRules");
    // Unlocked, so that the caller's thread reads progress and the rule publishes its status;
    // an error leaves with the lock already given back.
    hold.Unlock();
    rule->Execute();
    hold.Lock();
    if (rule->ShouldCount()) ++m_completed;
  }
  if (IsCancelled()) KB_RAISE(TRACE_INS_EXC, detail::kStopped, "ExecuteRules");
}

void KInstallRuleManagerBase::SetCurrentRuleStatus(KB::KString const& status) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_status = status;
}

KB::KString KInstallRuleManagerBase::GetCurrentRuleStatus() const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_status;
}

void KInstallRuleManagerBase::Clear() {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_private->rules.clear();
  m_private->origins.clear();
  m_completed = 0;
}

unsigned int KInstallRuleManagerBase::GetCompletedCount() const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_completed;
}

KB::KString KInstallRuleManagerBase::ExpandMacros(KB::KString const& text) const {
  return m_owner->ExpandMacros(text);
}

KB::KString KInstallRuleManagerBase::ExpandCommand(KB::KString const& text,
                                                   std::vector<KB::KString>& arguments) const {
  return m_owner->ExpandCommand(text, arguments);
}

unsigned int KInstallRuleManagerBase::GetRuleCount() const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  unsigned int count = 0;
  for (auto const& rule : m_private->rules) count += rule->ShouldCount() ? 1 : 0;
  return count;
}

void KInstallRuleManagerBase::SetRuleState(KInstallRuleBase const* rule,
                                           KB::KVariant const& value) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto [entry, added] = m_private->states.emplace(typeid(*rule).name(), value);
  if (!added) entry->second = value;
}

KB::KVariant const& KInstallRuleManagerBase::GetRuleState(KInstallRuleBase const* rule) const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto entry = m_private->states.find(typeid(*rule).name());
  if (entry == m_private->states.end()) {
    KB_RAISE(TRACE_INS_EXC, detail::kNoRuleState, "GetRuleState");
  }
  return entry->second;
}

bool KInstallRuleManagerBase::IsCancelled() const {
  return m_owner->IsCancelled();
}

KB::KUtil::KCommandStop const& KInstallRuleManagerBase::GetCommandStop() const {
  return m_owner->GetCommandStop();
}

}  // namespace KINS
