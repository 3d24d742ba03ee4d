// The rule manager of an installer: reads a section of an install script with its variants
// into one list ordered by rule number, lets the rules initialize themselves (which is how
// include rules pull in further sections), and runs the list on the installer's thread while
// it keeps the progress count, the status text and the rules' shared states.
//
// One recursive lock guards everything; it is held for a whole section load, nested include
// loads included, and released while each rule executes, so that the caller's thread reads
// progress meanwhile.
#pragma once

#include <memory>
#include <vector>

#include "ins++/kinstallrule.h"
#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kprofile.h"
#include "sup++/kstring.h"
#include "sup++/kutil.h"
#include "sup++/kvariant.h"

namespace KINS {

class KInstaller;

class KB_EXPORT KInstallRuleManagerBase : public KB::KBase {
 public:
  KInstallRuleManagerBase(KInstaller* owner, char const* name);
  ~KInstallRuleManagerBase() override;
  KInstallRuleManagerBase(KInstallRuleManagerBase const&) = delete;
  KInstallRuleManagerBase& operator=(KInstallRuleManagerBase const&) = delete;

  // [S], [S.<architecture>], then an initialization pass over the whole list. An include
  // chain deeper than 16 loads, or one that reaches a section it is loading, throws 7000.
  virtual void LoadSection(KB::KProfile& profile, KB::KString const& section);
  // A rule of the keyword before the key's first ",", numbered by the rest; 7000 for an
  // unknown keyword.
  virtual void AddRule(KB::KString const& key, KB::KString const& value);
  // Every rule in list order on the calling thread; 66 (INS_EXC) once a stop is requested.
  virtual void ExecuteRules();
  virtual void SetCurrentRuleStatus(KB::KString const& status);
  virtual KB::KString GetCurrentRuleStatus() const;
  // Deletes every rule and sets the completed count to 0; status and states stay.
  virtual void Clear();
  virtual unsigned int GetCompletedCount() const;
  virtual KB::KString ExpandMacros(KB::KString const& text) const;
  // The owner's command form of the expansion (KInstaller::ExpandCommand).
  KB::KString ExpandCommand(KB::KString const& text, std::vector<KB::KString>& arguments) const;
  virtual unsigned int GetRuleCount() const;
  // One value per rule class, shared by every rule of that class.
  virtual void SetRuleState(KInstallRuleBase const* rule, KB::KVariant const& value);
  // 64 (INS_EXC) when the class has no value yet.
  virtual KB::KVariant const& GetRuleState(KInstallRuleBase const* rule) const;
  virtual bool IsCancelled() const;
  // The owner's stop of the command a rule waits for.
  KB::KUtil::KCommandStop const& GetCommandStop() const;

 protected:
  virtual void AddRule(KInstallRule* rule);
  // [S] and [S.<architecture>] and the initialization pass, with the lock and the load held.
  void LoadBaseSections(KB::KProfile& profile, KB::KString const& section);
  // The rules of one section, as read: value expanded, then AddRule.
  void ReadSection(KB::KProfile& profile, KB::KString const& section);
  // Every rule of the list, those added behind the current one during the pass included.
  void InitializeRules(KB::KProfile const& profile);
  // A section load extends the chain of sections through which the rule that asked for it
  // came to be (none for the installer's own selection): a section already on that chain is
  // a cycle of includes, and a chain longer than 16 is refused too. LeaveLoad puts back the
  // chain EnterLoad replaced.
  std::vector<KB::KString> EnterLoad(KB::KString const& section);
  void LeaveLoad(std::vector<KB::KString>&& previous);
  // Holds a section load for its duration.
  class LoadScope {
   public:
    LoadScope(KInstallRuleManagerBase& manager, KB::KString const& section)
        : m_manager(manager), m_previous(manager.EnterLoad(section)) {}
    ~LoadScope() { m_manager.LeaveLoad(std::move(m_previous)); }
    LoadScope(LoadScope const&) = delete;
    LoadScope& operator=(LoadScope const&) = delete;

   private:
    KInstallRuleManagerBase& m_manager;
    std::vector<KB::KString> m_previous;
  };

  class KInstallRuleManagerBasePrivate;
  std::unique_ptr<KInstallRuleManagerBasePrivate> m_private;
  KB::KString m_status;
  unsigned int m_completed;
  KInstaller* m_owner;
  KB::KCriticalSection m_lock;
};

class KB_EXPORT KInstallRuleManager : public KInstallRuleManagerBase {
 public:
  KInstallRuleManager(KInstaller* owner, char const* name);
  // The base sections, then this platform's: [S.lin] and [S.lin.<architecture>] (Windows:
  // [S.win] ...), and an initialization pass over them too, so that an include there works.
  void LoadSection(KB::KProfile& profile, KB::KString const& section) override;
};

}  // namespace KINS
