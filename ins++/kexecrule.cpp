// The execute and service rules: one shell command, waited for; the product's service stopped
// around an upgrade and started again.
#include <vector>

#include "ins++/kinstallrule.h"
#include "ins++/kinstallrulemanager.h"
#include "ins_int.h"
#include "sup++/kutil.h"
#include "sup++/kvariant.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "sup/sysmgr.h"

namespace KINS {

using detail::LogLine;
using detail::TRACE_INSTALL;
using KB::KString;

namespace {

constexpr char kSourceFile[] = "ins++/kservicerule";
constexpr unsigned int kWaitForever = 0xFFFFFFFF;
constexpr unsigned int kStatusStarting = 0x2C0001;
constexpr unsigned int kStatusServiceControl = 0x2C0002;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kOsLinux = 8;

[[noreturn]] void RaiseService(unsigned int code, char const* function) {
  detail::RaiseFrom(kSourceFile, code, function);
}

KString ServiceName() {
  return KString(SvcGetOEMDataEx()->serviceName);
}

KString MessageText(unsigned int id) {
  char const* text = SvcGetMessagePtr(id);
  return KString(text != nullptr ? text : "");
}

}  // namespace

KExecRuleBase::KExecRuleBase(KInstallRuleManagerBase* manager, unsigned int number,
                             KString const& text, char const* name)
    : KInstallRule(manager, number, text, name) {}

void KExecRuleBase::Execute() {
  std::vector<KString> arguments;
  KString const command = m_manager->ExpandCommand(m_text, arguments);
  LogLine(TRACE_INSTALL, typeid(*this), "Executing command ", command);
  try {
    KB::KUtil::ExecuteShellCommand(command, kWaitForever, 0, nullptr, arguments,
                                   m_manager->GetCommandStop());
  } catch (KB::KError const& error) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), "Failed to execute command ", command, " ", error);
    // Ended by the installer's stop: the run's stop status, not the kill's.
    if (error.GetCcode() == SVC_COMMAND_KILLED && m_manager->IsCancelled()) {
      KB_RAISE(detail::TRACE_INS_EXC, detail::kStopped, "Execute");
    }
    throw;
  }
}

KString KExecRuleBase::Description() const {
  return KString("Execute command");
}

KExecRule::KExecRule(KInstallRuleManagerBase* manager, unsigned int number, KString const& text,
                     char const* name)
    : KExecRuleBase(manager, number, text, name) {}

KServiceRule::KServiceRule(KInstallRuleManagerBase* manager, unsigned int number,
                           KString const& text, char const* name)
    : KInstallRule(manager, number, text, name) {}

void KServiceRule::Execute() {
  if (m_text.Compare("stop", false) == 0) {
    if (!IsServiceRunning()) return;
    StopService();
    m_manager->SetRuleState(this, KB::KVariant(true));
    return;
  }
  if (m_text.Compare("startIfStopped", false) == 0) {
    // No "stop" stopped it (no state), or it cannot be started: it stays as it was.
    try {
      if (m_manager->GetRuleState(this) == true) StartService();
    } catch (KB::KError const&) {
    }
    return;
  }
  if (m_text.Compare("start", false) == 0) {
    StartService();
    return;
  }
  LogLine(KB::TRACE_CRITICAL, typeid(*this), "Unrecognized service control rule ", m_text);
  RaiseService(detail::kBadRule, "Execute");
}

KString KServiceRule::Description() const {
  return KString("service control ") + m_text;
}

bool KServiceRule::IsServiceRunning() {
  uint32_t state = kServiceStopped;
  SUP_IGNORE_STATUS(SvcGetServiceStatus(nullptr, ServiceName(), &state));
  return state == kServiceRunning;
}

void KServiceRule::StartService() {
  m_manager->SetCurrentRuleStatus(MessageText(kStatusServiceControl));
  KString const name = ServiceName();
  if (SvcGetOSType() == kOsLinux) {
    KString const root = m_manager->ExpandMacros("$root$");
    KString const path = m_manager->ExpandMacros(KB::KUtil::AppendPathSep(root) + "$prefix$linsdr");
    LogLine(TRACE_INSTALL, typeid(*this), "Starting service at path ", path);
  } else {
    LogLine(TRACE_INSTALL, typeid(*this), "Starting service ", name);
    m_manager->SetCurrentRuleStatus(MessageText(kStatusStarting));
  }
  // The kernel finds the service program through the service's link and takes a plain
  // service name only.
  uint32_t const status = SvcStartService(nullptr, name);
  if (status != SVC_OK) RaiseService(status, "StartService");
}

void KServiceRule::StopService() {
  KString const name = ServiceName();
  LogLine(TRACE_INSTALL, typeid(*this), "Stopping service ", name);
  m_manager->SetCurrentRuleStatus(MessageText(kStatusServiceControl));
  uint32_t const status = SvcStopService(nullptr, name);
  if (status != SVC_OK) RaiseService(status, "StopService");
}

}  // namespace KINS
