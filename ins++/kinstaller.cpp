// The installer object: owns the script, the rule manager and the path manager, and runs the
// selected rules on a thread of its own.
#include "ins++/kinstaller.h"

#include "ins_int.h"
#include "sup/message.h"
#include "sup/status.h"

namespace KINS {

using detail::LogLine;
using detail::TRACE_INSTALL;

namespace {

uint32_t PrvInsLoadMessage() {
  return SvcLoadMessage(MsgBaseId, MsgBaseName);
}

void PrvInsUnloadMessage() {
  SUP_IGNORE_STATUS(SvcUnloadMessage(MsgBaseId));
}

}  // namespace

KInstaller::KInstaller(char const* name)
    : KB::KThread(name),
      m_rules(this, "KInstallRuleManager"),
      m_paths(this, "KInstallPathManager") {
  SvcEnableMessage(TRACE_INSTALL);
  uint32_t const status = PrvInsLoadMessage();
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "KInstaller");
}

KInstaller::~KInstaller() {
  // The run reaches the members: it ends, and so does a command it waits for, before any of
  // them goes.
  Stop(true);
  PrvInsUnloadMessage();
}

void KInstaller::LocateInstalledProduct() {
  m_paths.KInstallPathManagerBase::SetupInstallationPaths(nullptr);
}

void KInstaller::Initialize() {
  LocateInstalledProduct();
}

void KInstaller::SetInstallPath(KB::KString const& path) {
  m_paths.SetInstallPath(path);
}

void KInstaller::Load(KB::KString const& path) {
  LogLine(TRACE_INSTALL, typeid(*this), "Loading install script ", path);
  try {
    if (m_script.IsOpen()) m_script.Close();
    m_script.Open(path);
  } catch (KB::KError const& error) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), "Failed to open install script ", path, " ", error);
    throw;
  }
}

void KInstaller::SelectSection(KB::KString const& section) {
  m_rules.LoadSection(m_script, section);
}

void KInstaller::Start() {
  if (IsThreadActive()) return;
  m_errorReported = false;
  m_commandStop.Reset();
  KB::KThread::Start();
}

void KInstaller::Stop() {
  Stop(true);
  m_rules.Clear();
}

// The run is marked cancelled before the command is stopped, so that the rule whose command
// ends sees why.
void KInstaller::Stop(bool wait) {
  KB::KThread::Stop(false);
  m_commandStop.Signal();
  if (wait) KB::KThread::Stop(true);
}

bool KInstaller::IsComplete() {
  if (IsThreadActive()) return false;
  if (m_errorReported.exchange(true)) return true;
  CheckRunError();
  return true;
}

bool KInstaller::IsCancelled() const {
  return IsThreadTerminated();
}

unsigned int KInstaller::GetMaxCount() const {
  return m_rules.GetRuleCount();
}

unsigned int KInstaller::GetCompletedCount() const {
  return m_rules.GetCompletedCount();
}

KB::KString KInstaller::GetStatus() const {
  return m_rules.GetCurrentRuleStatus();
}

KB::KString KInstaller::ExpandMacros(KB::KString const& text) const {
  return m_paths.ExpandMacros(text);
}

KB::KString KInstaller::ExpandCommand(KB::KString const& text,
                                      std::vector<KB::KString>& arguments) const {
  return m_paths.ExpandCommand(text, arguments);
}

void KInstaller::Run() {
  try {
    m_rules.ExecuteRules();
  } catch (KB::KError const& error) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), "Installation failed with error ", error);
    throw;
  }
}

}  // namespace KINS
