// The rules of an install-script section: the base every rule shares with its manager, and the
// rule kinds the keywords make (include a section, copy a file, run a command, control the
// product's service). A rule knows only its number and its text, already expanded; what it
// must remember between runs goes into its manager's rule states.
#pragma once

#include <utility>

#include "sup++/kbase.h"
#include "sup++/klogbase.h"
#include "sup++/kprofile.h"
#include "sup++/kstring.h"

namespace KINS {

class KInstallRuleManagerBase;

class KB_EXPORT KInstallRuleBase : public KB::KBase {
 public:
  KInstallRuleBase(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
                   char const* name);
  ~KInstallRuleBase() override;

  virtual void Execute() = 0;
  // Called once per initialization pass of the manager, under its lock; sets the flag.
  virtual void Initialize(KB::KProfile const& profile);
  // One line for the logs; never throws, also for a text the rule cannot read.
  virtual KB::KString Description() const = 0;
  // True when the rule counts toward the progress maximum and the completed count.
  virtual bool ShouldCount() const;

  bool operator<(KInstallRuleBase const& other) const;
  bool operator<(KInstallRuleBase const* other) const;

  unsigned int GetRuleNumber() const { return m_number; }
  KB::KString const& GetRuleText() const { return m_text; }

 protected:
  KInstallRuleManagerBase* m_manager;
  KB::KString m_text;
  unsigned int m_number;
  bool m_initialized;
};

KB_EXPORT KB::KLogBase& operator<<(KB::KLogBase& log, KInstallRuleBase const* rule);

class KB_EXPORT KInstallRule : public KInstallRuleBase {
 public:
  KInstallRule(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
               char const* name);
  ~KInstallRule() override;
};

// "includesection": the rules of the named section join the list, each at its own number.
class KB_EXPORT KIncludeSectionRule : public KInstallRule {
 public:
  KIncludeSectionRule(KInstallRuleManagerBase* manager, unsigned int number,
                      KB::KString const& text, char const* name);
  void Execute() override;
  void Initialize(KB::KProfile const& profile) override;
  KB::KString Description() const override;
  bool ShouldCount() const override;
};

// "copy": file part, source map name and destination map name, comma-separated. The new
// file is written beside the destination and renamed over it only when it is whole.
class KB_EXPORT KCopyRule : public KInstallRule {
 public:
  KCopyRule(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
            char const* name);
  void Execute() override;
  KB::KString Description() const override;

 protected:
  std::pair<KB::KString, KB::KString> ParseCopyRule() const;
  KB::KString GetPathMap(KB::KString const& name) const;
  void CopyFile(std::pair<KB::KString, KB::KString> const& paths);
  void UpdateStatus(KB::KString const& path, double percent);
};

// "copyifexists": a copy rule that does nothing when its source is missing.
class KB_EXPORT KCopyIfExistsRule : public KCopyRule {
 public:
  KCopyIfExistsRule(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
                    char const* name);
  void Execute() override;
  KB::KString Description() const override;
};

// "execute": one shell command, waited for. The installation macros in the text reach the
// shell as positional parameters, never as shell text.
class KB_EXPORT KExecRuleBase : public KInstallRule {
 public:
  KExecRuleBase(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
                char const* name);
  void Execute() override;
  KB::KString Description() const override;
};

class KB_EXPORT KExecRule : public KExecRuleBase {
 public:
  KExecRule(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
            char const* name);
  // Linux runs the command as the base does; Windows switches the file-system redirection of
  // a 32-bit process off around it and back on, also after a failure.
  void Execute() override;
};

// "service": "stop", "start" or "startIfStopped" of the product's service; a "stop" that
// stopped a running service is what makes a later "startIfStopped" start it again.
class KB_EXPORT KServiceRule : public KInstallRule {
 public:
  KServiceRule(KInstallRuleManagerBase* manager, unsigned int number, KB::KString const& text,
               char const* name);
  void Execute() override;
  KB::KString Description() const override;

  bool IsServiceRunning();
  void StartService();
  void StopService();
};

}  // namespace KINS
