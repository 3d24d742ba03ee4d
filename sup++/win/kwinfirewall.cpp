// The program's firewall rule on Windows, through the firewall's COM interfaces: a rule of the
// advanced firewall on Vista and later, an authorised application of the current profile
// before; and the OS layer's calls that turn their errors into a logged line and a status.
#include <new>
#include <string>

#include "kwin_int.h"
#include "oswin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/win/kwincominstance.h"
#include "sup++/win/kwinutil.h"
#include "sup/format.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/osdshare.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace KB {
namespace KWinUtil {

namespace {

constexpr char kSourceFile[] = "kwinfirewall.cpp";
constexpr char kObjectName[] = "KWinComInstance";
constexpr uint32_t kMsgRuleDescription = 0x280958;
constexpr uint32_t kDescriptionBytes = 256;
// Vista is 6.0: every later version takes the advanced firewall's way.
constexpr uint32_t kLastVersionBeforeVista = 0x5FF;

// A COM text of its own, freed when it goes.
class ComText {
 public:
  explicit ComText(KString const& text) : m_text(SysAllocString(WideText(text).c_str())) {
    if (m_text == nullptr) throw std::bad_alloc();
  }
  ComText(ComText const&) = delete;
  ComText& operator=(ComText const&) = delete;
  ~ComText() { SysFreeString(m_text); }
  operator BSTR() const { return m_text; }  // NOLINT(google-explicit-constructor)

 private:
  BSTR m_text;
};

// A failing firewall call throws CRITICAL with its result.
void Check(HRESULT result, char const* function, unsigned int line) {
  if (result < 0) {
    RaiseWin(TRACE_CRITICAL, static_cast<unsigned int>(result), KErrorBase::COM_ERROR, kSourceFile,
             function, line);
  }
}

bool HasAdvancedFirewall() {
  return SvcGetOSVersion() > kLastVersionBeforeVista;
}

// The current profiles the rule is for: public only where no other profile is current.
LONG RuleProfiles(LONG current) {
  const LONG others = current & ~NET_FW_PROFILE2_PUBLIC;
  return (current & NET_FW_PROFILE2_PUBLIC) != 0 && others != 0 ? others : current;
}

KString RuleDescription(KString const& name, KString const& port) {
  char const* format = SvcGetMessagePtr(kMsgRuleDescription);
  char text[kDescriptionBytes] = {};
  (void)Txtsnprintf(text, sizeof text, format != nullptr ? format : "",
                    static_cast<char const*>(name), static_cast<char const*>(port));
  return KString(text);
}

// The authorised applications of the current profile, through manager, policy and profile.
void AuthorizedApplications(oswin::ComPtr<INetFwAuthorizedApplications>* applications,
                            char const* function) {
  KWinComInstance<INetFwMgr> manager(CLSID_NetFwMgr, IID_INetFwMgr, kObjectName);
  oswin::ComPtr<INetFwPolicy> policy;
  Check(manager->get_LocalPolicy(policy.Out()), function, __LINE__);
  oswin::ComPtr<INetFwProfile> profile;
  Check(policy->get_CurrentProfile(profile.Out()), function, __LINE__);
  Check(profile->get_AuthorizedApplications(applications->Out()), function, __LINE__);
}

void AddRule(KString const& program, KString const& name) {
  constexpr char kFunction[] = "KB::KWinUtil::AddApplicationFirewallRule";
  KWinComInstance<INetFwPolicy2> policy(CLSID_NetFwPolicy2, IID_INetFwPolicy2, kObjectName);
  KWinComInstance<INetFwRule> rule(CLSID_NetFwRule, IID_INetFwRule, kObjectName);
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  const KString port(std::to_string(identity->defaultPort).c_str());
  const KString group(identity->product);
  oswin::ComPtr<INetFwRules> rules;
  Check(policy->get_Rules(rules.Out()), kFunction, __LINE__);
  LONG current = 0;
  Check(policy->get_CurrentProfileTypes(&current), kFunction, __LINE__);
  Check(rule->put_Name(ComText(name)), kFunction, __LINE__);
  Check(rule->put_Description(ComText(RuleDescription(name, port))), kFunction, __LINE__);
  Check(rule->put_ApplicationName(ComText(program)), kFunction, __LINE__);
  Check(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP), kFunction, __LINE__);
  Check(rule->put_LocalPorts(ComText(port)), kFunction, __LINE__);
  Check(rule->put_Direction(NET_FW_RULE_DIR_IN), kFunction, __LINE__);
  Check(rule->put_Grouping(ComText(group)), kFunction, __LINE__);
  Check(rule->put_Profiles(RuleProfiles(current)), kFunction, __LINE__);
  Check(rule->put_Action(NET_FW_ACTION_ALLOW), kFunction, __LINE__);
  Check(rule->put_Enabled(VARIANT_TRUE), kFunction, __LINE__);
  Check(rules->Add(rule.Get()), kFunction, __LINE__);
}

void AddApplication(KString const& program, KString const& name) {
  constexpr char kFunction[] = "KB::KWinUtil::AddApplicationFirewallRule";
  KWinComInstance<INetFwAuthorizedApplication> application(
      CLSID_NetFwAuthorizedApplication, IID_INetFwAuthorizedApplication, kObjectName);
  oswin::ComPtr<INetFwAuthorizedApplications> applications;
  AuthorizedApplications(&applications, kFunction);
  Check(application->put_Name(ComText(name)), kFunction, __LINE__);
  Check(application->put_ProcessImageFileName(ComText(program)), kFunction, __LINE__);
  Check(applications->Add(application.Get()), kFunction, __LINE__);
}

}  // namespace

void AddApplicationFirewallRule(KString const& program, KString const& name) {
  if (HasAdvancedFirewall()) {
    AddRule(program, name);
  } else {
    AddApplication(program, name);
  }
}

void RemoveApplicationFirewallRule(KString const& text) {
  constexpr char kFunction[] = "KB::KWinUtil::RemoveApplicationFirewallRule";
  if (HasAdvancedFirewall()) {
    KWinComInstance<INetFwPolicy2> policy(CLSID_NetFwPolicy2, IID_INetFwPolicy2, kObjectName);
    oswin::ComPtr<INetFwRules> rules;
    Check(policy->get_Rules(rules.Out()), kFunction, __LINE__);
    Check(rules->Remove(ComText(text)), kFunction, __LINE__);
    return;
  }
  oswin::ComPtr<INetFwAuthorizedApplications> applications;
  AuthorizedApplications(&applications, kFunction);
  Check(applications->Remove(ComText(text)), kFunction, __LINE__);
}

}  // namespace KWinUtil
}  // namespace KB

namespace {

// The line the process-wide logger writes for a failed rule change, and the error's status.
uint32_t Logged(KB::KError const& error, char const* what, char const* text) {
  KB::KLog* logger = SvcGetGlobalLogger();
  if (logger != nullptr) {
    *logger << KB::TRACE_CRITICAL << what << text << "], Error : " << error << KB::KLogTypes::ENDL;
  } else {
    // Before the process-wide object exists, or after it went, the kernel's trace takes it.
    Msg(TRACE_CRITICAL, "%s%s], Error : %s", what, text,
        static_cast<char const*>(error.GetSummary()));
  }
  return error.GetCcode();
}

// Every failure as a status: nothing thrown leaves the OS layer's call.
template <typename Change>
uint32_t FirewallChange(char const* what, char const* text, Change change) {
  try {
    change();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return Logged(error, what, text);
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup: unexpected exception in %s%s]", what, text);
    return SVC_OS_ERROR;
  }
}

}  // namespace

uint32_t OsdCreateFirewallRule(const char* program, const char* name) {
  if (program == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  return FirewallChange("Failed to add firewall rule for application [", name, [&] {
    KB::KWinUtil::AddApplicationFirewallRule(KB::KString(program), KB::KString(name));
  });
}

uint32_t OsdDeleteFirewallRule(const char* program) {
  if (program == nullptr) return SVC_BAD_ARGUMENT;
  return FirewallChange("Failed to remove firewall rule for application [", program,
                        [&] { KB::KWinUtil::RemoveApplicationFirewallRule(KB::KString(program)); });
}
