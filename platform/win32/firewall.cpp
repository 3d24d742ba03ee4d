// The stand-in's Windows firewall: the advanced firewall's policy and rule objects and the
// older manager, policy, profile and authorised-application objects, over the world's
// "firewall" file. Every call that the Windows build makes passes the fault registry by its
// interface and method name ("INetFwRules::Add").
#include "w32sim/firewall.h"

#include <map>
#include <string>

#include "com_int.h"
#include "w32sim_int.h"

using namespace w32sim;

namespace {

// One file in the world holds the rules, the authorised applications and the policy's profile
// setting. The section name tells them apart, so a count or a removal always has to filter by it.
constexpr char kFirewallFile[] = "firewall";
constexpr char kRuleSection[] = "rule";
constexpr char kApplicationSection[] = "application";
// The answer of get_CurrentProfileTypes when the world's file gives no "profiles" value under
// "policy".
constexpr uint32_t kDefaultProfiles = NET_FW_PROFILE2_DOMAIN;

// Takes and releases the world lock itself, so it must be called before a method locks for its own
// work: the mutex is not recursive. A registered fault comes back as the HRESULT exactly as it was
// registered, without the wrapping FromError gives a Win32 error; zero means no fault and equals
// S_OK.
HRESULT Enter(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<HRESULT>(EnterCall(call));
}

// Wraps a Win32 error as a failure HRESULT of the Win32 facility, keeping its low 16 bits: error 5
// becomes 0x80070005. Success has to be mapped apart, since 0x80070000 would read as a failure.
HRESULT FromError(DWORD error) {
  return error == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000 | (error & 0xFFFF));
}

// The firewall's interfaces answer through their own methods, never through IDispatch.
template <typename Interface>
class Dispatch : public Object<Interface> {
 public:
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, DWORD, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, LPOLESTR*, UINT, DWORD, LONG*) override { return E_NOTIMPL; }
  HRESULT Invoke(LONG, const GUID&, DWORD, WORD, void*, VARIANT*, void*, UINT*) override {
    return E_NOTIMPL;
  }
};

// Named values of a rule or an application that is not yet added, by the world's key.
class Values {
 public:
  // The fault check comes first, so even a call with null text passes the registry. A call that
  // fails for either reason leaves the earlier value in place; a later successful put replaces it.
  HRESULT PutText(std::string_view call, const char* key, BSTR text) {
    if (const HRESULT fault = Enter(call); fault != S_OK) return fault;
    if (text == nullptr) return E_POINTER;
    values_[key] = Wtf8FromUtf16(text);
    return S_OK;
  }
  HRESULT PutNumber(std::string_view call, const char* key, LONG number) {
    if (const HRESULT fault = Enter(call); fault != S_OK) return fault;
    values_[key] = std::to_string(number);
    return S_OK;
  }
  // A key that was never put reads as an empty string with S_OK, so an object can be added with
  // some properties unset. The string is newly allocated and the caller frees it. If the stored
  // bytes do not convert to UTF-16, the result is E_FAIL and the caller's pointer is not written.
  HRESULT GetText(const char* key, BSTR* text) const {
    if (text == nullptr) return E_POINTER;
    std::u16string wide;
    const auto found = values_.find(key);
    if (found != values_.end() && !Utf16FromWtf8(found->second, &wide)) return E_FAIL;
    *text = SysAllocString(wide.c_str());
    return S_OK;
  }
  // An unset number reads as 0. The conversion relies on the key having been written by PutNumber,
  // whose text is always a decimal number; a key must therefore not be shared between a text and a
  // number property.
  HRESULT GetNumber(const char* key, LONG* number) const {
    if (number == nullptr) return E_POINTER;
    const auto found = values_.find(key);
    *number = found == values_.end() ? 0 : static_cast<LONG>(std::stol(found->second));
    return S_OK;
  }
  // The section the world keeps, keys in the order given.
  Section AsSection(const char* name, std::initializer_list<const char*> keys) const {
    Section section{name, {}};
    for (const char* key : keys) {
      const auto found = values_.find(key);
      section.entries.push_back({key, found == values_.end() ? std::string() : found->second});
    }
    return section;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Expects a Values member called values_ in the class. The fault name is joined from adjacent
// string literals, so INetFwRule with Name gives "INetFwRule::put_Name". Only the setter passes
// the fault registry; the getter goes straight to the stored value.
#define KR_TEXT(Interface, Name, key)                             \
  HRESULT get_##Name(BSTR* text) override {                       \
    return values_.GetText(key, text);                            \
  }                                                               \
  HRESULT put_##Name(BSTR text) override {                        \
    return values_.PutText(#Interface "::put_" #Name, key, text); \
  }
// The same pair for a LONG property, kept in the map as decimal text.
#define KR_NUMBER(Interface, Name, key)                               \
  HRESULT get_##Name(LONG* number) override {                         \
    return values_.GetNumber(key, number);                            \
  }                                                                   \
  HRESULT put_##Name(LONG number) override {                          \
    return values_.PutNumber(#Interface "::put_" #Name, key, number); \
  }

// A rule under construction, detached from the world. Rules::Add copies its values out through the
// getters, so a property put after the rule was added does not change the section already stored.
// Properties that answer E_NOTIMPL hold nothing and leave their arguments untouched.
class Rule final : public Dispatch<INetFwRule> {
 public:
  KR_TEXT(INetFwRule, Name, "name")
  KR_TEXT(INetFwRule, Description, "description")
  KR_TEXT(INetFwRule, ApplicationName, "application")
  HRESULT get_ServiceName(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_ServiceName(BSTR) override { return E_NOTIMPL; }
  KR_NUMBER(INetFwRule, Protocol, "protocol")
  KR_TEXT(INetFwRule, LocalPorts, "localPorts")
  HRESULT get_RemotePorts(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_RemotePorts(BSTR) override { return E_NOTIMPL; }
  HRESULT get_LocalAddresses(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_LocalAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT get_RemoteAddresses(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_RemoteAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT get_IcmpTypesAndCodes(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_IcmpTypesAndCodes(BSTR) override { return E_NOTIMPL; }
  KR_NUMBER(INetFwRule, Direction, "direction")
  HRESULT get_Interfaces(VARIANT*) override { return E_NOTIMPL; }
  HRESULT put_Interfaces(VARIANT) override { return E_NOTIMPL; }
  HRESULT get_InterfaceTypes(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_InterfaceTypes(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
    LONG number = 0;
    // Any nonzero number reads as VARIANT_TRUE, which is -1 and not 1. A rule whose enabled state
    // was never put reads as disabled.
    if (const HRESULT got = values_.GetNumber("enabled", &number); got != S_OK) return got;
    *enabled = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override {
    // The comparison reduces VARIANT_TRUE (-1) to 1 before it is stored. The fault name is spelled
    // out because KR_NUMBER serves only LONG properties.
    return values_.PutNumber("INetFwRule::put_Enabled", "enabled", enabled != VARIANT_FALSE);
  }
  KR_TEXT(INetFwRule, Grouping, "grouping")
  KR_NUMBER(INetFwRule, Profiles, "profiles")
  HRESULT get_EdgeTraversal(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_EdgeTraversal(VARIANT_BOOL) override { return E_NOTIMPL; }
  KR_NUMBER(INetFwRule, Action, "action")

 private:
  Values values_;
};

// The older interface's counterpart of Rule: a name and an image path, held here until
// Applications::Add copies them.
class Application final : public Dispatch<INetFwAuthorizedApplication> {
 public:
  KR_TEXT(INetFwAuthorizedApplication, Name, "name")
  KR_TEXT(INetFwAuthorizedApplication, ProcessImageFileName, "image")

 private:
  Values values_;
};

#undef KR_TEXT
#undef KR_NUMBER

// Adds a section to the world's firewall, or takes the first one whose key matches out of it;
// the file is saved before the change counts, and a failed save undoes it.
HRESULT AddSection(Section section) {
  // Held across the append, the save and the undo, so the last section is still the one appended
  // here when pop_back runs, and no other holder of the lock sees a section whose save failed.
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // Indexing creates an empty file when the world has none, so the first section can be added to a
  // world without a firewall. Names are not compared with those present: adding the same rule
  // twice stores two sections.
  TextFile& file = world.files[kFirewallFile];
  file.sections.push_back(std::move(section));
  const DWORD saved = SaveWorldFile(world, kFirewallFile);
  if (saved != ERROR_SUCCESS) file.sections.pop_back();
  return FromError(saved);
}

// Returns S_OK when nothing matches, and then writes no file. Only the first match goes, so of two
// rules with one name the second remains until another call.
HRESULT RemoveSection(const char* name, const char* key, BSTR value) {
  if (value == nullptr) return E_POINTER;
  // Both sides of the comparison pass through FoldBytes; the wanted value is folded once here,
  // before the lock is taken.
  const std::string wanted = FoldBytes(Wtf8FromUtf16(value));
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& file = world.files[kFirewallFile];
  for (auto at = file.sections.begin(); at != file.sections.end(); ++at) {
    if (at->name != name) continue;
    // A section matches when one of its entries has both the key and the folded value; a section
    // without the key is passed over.
    bool match = false;
    for (const Entry& entry : at->entries)
      match |= entry.key == key && FoldBytes(entry.value) == wanted;
    if (!match) continue;
    // The copy and the index are taken before the erase, which invalidates the iterator. With
    // sections A, B and C, removing B records index 1; if the save fails, B goes back between A
    // and C, so the order is unchanged too.
    const Section removed = *at;
    const auto index = at - file.sections.begin();
    file.sections.erase(at);
    const DWORD saved = SaveWorldFile(world, kFirewallFile);
    if (saved != ERROR_SUCCESS) file.sections.insert(file.sections.begin() + index, removed);
    return FromError(saved);
  }
  return S_OK;
}

// The values a rule or an application object holds, read through its own interface.
template <typename Interface>
HRESULT ReadText(Interface* object, HRESULT (Interface::*get)(BSTR*), std::string* text) {
  // Starts as null so that the free below is valid even if the getter fails without writing it;
  // SysFreeString accepts null.
  BSTR value = nullptr;
  const HRESULT got = (object->*get)(&value);
  // A null BSTR counts as an empty string, as is usual in COM. The output is written only on S_OK.
  if (got == S_OK) *text = Wtf8FromUtf16(value != nullptr ? value : u"");
  SysFreeString(value);
  return got;
}

// Counts the sections of one kind, since rules and applications share the file. It does not pass
// the fault registry.
HRESULT CountSections(const char* name, LONG* count) {
  if (count == nullptr) return E_POINTER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  *count = 0;
  for (const Section& section : CurrentWorld().files[kFirewallFile].sections) {
    *count += section.name == name;
  }
  return S_OK;
}

// Keeps no list of its own: each call works on the world's file, so separately obtained Rules
// objects see the same rules.
class Rules final : public Dispatch<INetFwRules> {
 public:
  HRESULT get_Count(LONG* count) override { return CountSections(kRuleSection, count); }
  HRESULT Add(INetFwRule* rule) override {
    // Here the null check precedes the fault registry, so a null rule does not count as a call to
    // it.
    if (rule == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("INetFwRules::Add"); fault != S_OK) return fault;
    Section section{kRuleSection, {}};
    // These names become the keys in the world's file, in this order, and Remove depends on "name"
    // being among them. The getters run without the world lock, which AddSection takes only at the
    // end.
    const std::pair<const char*, HRESULT (INetFwRule::*)(BSTR*)> texts[] = {
        {"name", &INetFwRule::get_Name},
        {"description", &INetFwRule::get_Description},
        {"application", &INetFwRule::get_ApplicationName},
        {"localPorts", &INetFwRule::get_LocalPorts},
        {"grouping", &INetFwRule::get_Grouping}};
    const std::pair<const char*, HRESULT (INetFwRule::*)(LONG*)> numbers[] = {
        {"protocol", &INetFwRule::get_Protocol},
        {"direction", &INetFwRule::get_Direction},
        {"profiles", &INetFwRule::get_Profiles},
        {"action", &INetFwRule::get_Action}};
    // The first getter that does not return S_OK ends the call with its result. As the section is
    // still local, the world never receives part of a rule.
    for (const auto& [key, get] : texts) {
      std::string text;
      if (const HRESULT got = ReadText(rule, get, &text); got != S_OK) return got;
      section.entries.push_back({key, text});
    }
    for (const auto& [key, get] : numbers) {
      LONG number = 0;
      if (const HRESULT got = (rule->*get)(&number); got != S_OK) return got;
      section.entries.push_back({key, std::to_string(number)});
    }
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (const HRESULT got = rule->get_Enabled(&enabled); got != S_OK) return got;
    // Written in the same 1 or 0 form that Rule keeps, whatever nonzero value the getter gave.
    section.entries.push_back({"enabled", enabled != VARIANT_FALSE ? "1" : "0"});
    return AddSection(std::move(section));
  }
  HRESULT Remove(BSTR name) override {
    if (const HRESULT fault = Enter("INetFwRules::Remove"); fault != S_OK) return fault;
    return RemoveSection(kRuleSection, "name", name);
  }
};

class Policy2 final : public Dispatch<INetFwPolicy2> {
 public:
  HRESULT get_CurrentProfileTypes(LONG* profiles) override {
    if (profiles == nullptr) return E_POINTER;
    // Calls EnterCall directly because the lock is already held here; Enter would lock the same
    // mutex again. Fault check and read thus happen under one lock.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD fault = EnterCall("INetFwPolicy2::get_CurrentProfileTypes")) {
      return static_cast<HRESULT>(fault);
    }
    uint32_t bits = kDefaultProfiles;
    const std::string text = CurrentWorld().files[kFirewallFile].Value("policy", "profiles");
    // An absent or empty value keeps the default; text that is not a number gives E_FAIL and
    // leaves the caller's variable unwritten.
    if (!text.empty() && !ParseNumber(text, &bits)) return E_FAIL;
    *profiles = static_cast<LONG>(bits);
    return S_OK;
  }
  HRESULT get_FirewallEnabled(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_FirewallEnabled(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_ExcludedInterfaces(LONG, VARIANT*) override { return E_NOTIMPL; }
  HRESULT put_ExcludedInterfaces(LONG, VARIANT) override { return E_NOTIMPL; }
  HRESULT get_BlockAllInboundTraffic(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_BlockAllInboundTraffic(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_NotificationsDisabled(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_NotificationsDisabled(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(LONG, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(LONG, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT get_Rules(INetFwRules** rules) override {
    if (rules == nullptr) return E_POINTER;
    *rules = nullptr;
    // The output was cleared first, so a caller that meets a fault finds null and not a stale
    // pointer.
    if (const HRESULT fault = Enter("INetFwPolicy2::get_Rules"); fault != S_OK) return fault;
    *rules = new Rules;
    return S_OK;
  }
};

// The same file and save path as Rules, but under "application" sections, so neither collection
// counts or removes the other's entries.
class Applications final : public Dispatch<INetFwAuthorizedApplications> {
 public:
  HRESULT get_Count(LONG* count) override { return CountSections(kApplicationSection, count); }
  HRESULT Add(INetFwAuthorizedApplication* application) override {
    if (application == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("INetFwAuthorizedApplications::Add"); fault != S_OK) {
      return fault;
    }
    std::string name;
    std::string image;
    if (const HRESULT got = ReadText(application, &INetFwAuthorizedApplication::get_Name, &name);
        got != S_OK) {
      return got;
    }
    if (const HRESULT got =
            ReadText(application, &INetFwAuthorizedApplication::get_ProcessImageFileName, &image);
        got != S_OK) {
      return got;
    }
    // Reached only when both values were read, so a failing getter adds nothing.
    return AddSection({kApplicationSection, {{"name", name}, {"image", image}}});
  }
  HRESULT Remove(BSTR image) override {
    if (const HRESULT fault = Enter("INetFwAuthorizedApplications::Remove"); fault != S_OK) {
      return fault;
    }
    // Applications are removed by image path, whereas rules are removed by name.
    return RemoveSection(kApplicationSection, "image", image);
  }
};

// One link in the chain from Manager through Policy and Profile to Applications. None of them
// holds state: each getter makes a new object, and each passes the registry under its own name, so
// a fault can be placed at any single step.
class Profile final : public Dispatch<INetFwProfile> {
 public:
  HRESULT get_Type(LONG*) override { return E_NOTIMPL; }
  HRESULT get_FirewallEnabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_FirewallEnabled(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_ExceptionsNotAllowed(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_ExceptionsNotAllowed(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_NotificationsDisabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_NotificationsDisabled(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT get_RemoteAdminSettings(void**) override { return E_NOTIMPL; }
  HRESULT get_IcmpSettings(void**) override { return E_NOTIMPL; }
  HRESULT get_GloballyOpenPorts(void**) override { return E_NOTIMPL; }
  HRESULT get_Services(void**) override { return E_NOTIMPL; }
  HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) override {
    if (applications == nullptr) return E_POINTER;
    *applications = nullptr;
    if (const HRESULT fault = Enter("INetFwProfile::get_AuthorizedApplications"); fault != S_OK) {
      return fault;
    }
    *applications = new Applications;
    return S_OK;
  }
};

class Policy final : public Dispatch<INetFwPolicy> {
 public:
  HRESULT get_CurrentProfile(INetFwProfile** profile) override {
    if (profile == nullptr) return E_POINTER;
    *profile = nullptr;
    if (const HRESULT fault = Enter("INetFwPolicy::get_CurrentProfile"); fault != S_OK) {
      return fault;
    }
    *profile = new Profile;
    return S_OK;
  }
};

class Manager final : public Dispatch<INetFwMgr> {
 public:
  HRESULT get_LocalPolicy(INetFwPolicy** policy) override {
    if (policy == nullptr) return E_POINTER;
    *policy = nullptr;
    if (const HRESULT fault = Enter("INetFwMgr::get_LocalPolicy"); fault != S_OK) return fault;
    *policy = new Policy;
    return S_OK;
  }
};

// The interface is compared before anything is created, so a mismatch allocates nothing and leaves
// the output unwritten. Only the exact interface named for the class is accepted. The cast to
// Interface comes before the conversion to void*, because the caller will turn the pointer back
// into that interface and the address must be that of its subobject.
template <typename Class, typename Interface>
HRESULT Make(const GUID& wanted, const GUID& interfaceId, void** object) {
  if (!SameGuid(interfaceId, wanted)) return E_NOINTERFACE;
  *object = static_cast<Interface*>(new Class);
  return S_OK;
}

}  // namespace

namespace w32sim {

// Only these four classes can be created by identifier; the collections, the older policy and the
// profile are reached through the methods of Policy2 and Manager. An unknown class gives
// REGDB_E_CLASSNOTREG, a known class with another interface E_NOINTERFACE.
HRESULT CreateFirewallObject(const GUID& classId, const GUID& interfaceId, void** object) {
  if (SameGuid(classId, CLSID_NetFwPolicy2)) {
    return Make<Policy2, INetFwPolicy2>(IID_INetFwPolicy2, interfaceId, object);
  }
  if (SameGuid(classId, CLSID_NetFwRule)) {
    return Make<Rule, INetFwRule>(IID_INetFwRule, interfaceId, object);
  }
  if (SameGuid(classId, CLSID_NetFwMgr)) {
    return Make<Manager, INetFwMgr>(IID_INetFwMgr, interfaceId, object);
  }
  if (SameGuid(classId, CLSID_NetFwAuthorizedApplication)) {
    return Make<Application, INetFwAuthorizedApplication>(IID_INetFwAuthorizedApplication,
                                                          interfaceId, object);
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace w32sim
