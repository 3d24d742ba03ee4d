// The installer kernel's public face: finds (or is told) where the product is installed,
// loads an install script, selects a section and runs its rules on a thread of its own while
// the caller polls progress, a status text and the end of the run, or stops it.
#pragma once

#include <atomic>
#include <vector>

#include "ins++/kinstallpathmanager.h"
#include "ins++/kinstallrulemanager.h"
#include "sup++/kprofile.h"
#include "sup++/kstring.h"
#include "sup++/kthread.h"
#include "sup++/kutil.h"

namespace KINS {

// The installer kernel's message group and catalog.
constexpr unsigned int MsgBaseId = 0x2C;
constexpr char MsgBaseName[] = "xxxins";

class KB_EXPORT KInstaller : public KB::KThread {
 public:
  explicit KInstaller(char const* name = "KInstaller");
  ~KInstaller() override;

  void LocateInstalledProduct();
  void Initialize();
  void SetInstallPath(KB::KString const& path);
  void Load(KB::KString const& path);
  void SelectSection(KB::KString const& section);
  void Start() override;
  // Requests the end of the run, waits for it, then clears the rule list.
  void Stop() override;
  // False while the run goes on; a failed or stopped run's error is thrown once.
  bool IsComplete();
  bool IsCancelled() const;
  unsigned int GetMaxCount() const;
  unsigned int GetCompletedCount() const;
  KB::KString GetStatus() const;
  KB::KString ExpandMacros(KB::KString const& text) const;
  KB::KString ExpandCommand(KB::KString const& text, std::vector<KB::KString>& arguments) const;
  // Signalled by a stop, so that a command the run waits for ends too.
  KB::KUtil::KCommandStop const& GetCommandStop() const { return m_commandStop; }

 protected:
  void Run() override;

 private:
  void Stop(bool wait) override;

  KB::KProfile m_script;
  KInstallRuleManager m_rules;
  KInstallPathManager m_paths;
  KB::KUtil::KCommandStop m_commandStop;
  // Set once IsComplete has thrown the last run's error; a new run clears it.
  std::atomic<bool> m_errorReported{false};
};

}  // namespace KINS
