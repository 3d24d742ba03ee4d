// The Exchange 2000/2003 agent's directory query (ex2_int.h): the storage groups' entries of the
// machine's domain, read with the service's own credentials, give each storage group's
// circular-logging setting and name the recovery storage group.
#include <string>
#include <vector>

#include "ex2_int.h"
#include "sup/lockguard.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/ldap.h"

namespace {

using namespace ex2;

constexpr char16_t kBase[] = u"CN=Microsoft Exchange,CN=Services,CN=Configuration";
constexpr char16_t kFilter[] = u"(objectclass=msExchStorageGroup)";
constexpr char16_t kName[] = u"name";
constexpr char16_t kGuid[] = u"objectGUID";
constexpr char16_t kCircular[] = u"msExchESEParamCircularLog";
constexpr char16_t kCreated[] = u"whenCreated";
constexpr char16_t kRestore[] = u"msExchRestore";
constexpr uint32_t kDomainUnits = 261;

std::u16string Cut(const std::u16string& text) {
  return text.substr(0, kNameUnits - 1);
}

// The search base of the machine's DNS domain: a DC part per label, first label first.
uint32_t SearchBase(std::u16string* base) {
  char16_t domain[kDomainUnits] = {};
  DWORD size = kDomainUnits;
  if (!GetComputerNameExW(ComputerNameDnsDomain, domain, &size)) return kStatusNotFound;
  domain[kDomainUnits - 1] = u'\0';
  std::u16string text(domain);
  *base = kBase;
  bool any = false;
  for (size_t at = 0; at <= text.size();) {
    const size_t dot = std::min(text.find(u'.', at), text.size());
    if (dot > at) {
      *base += u",DC=" + text.substr(at, dot - at);
      any = true;
    }
    at = dot + 1;
  }
  return any ? uint32_t{SVC_OK} : uint32_t{kStatusNotFound};
}

// One entry's attributes into its record; whether it carries the restore attribute.
bool ReadEntry(LDAP* session, LDAPMessage* entry, SG_DIRECTORY_RECORD* record) {
  bool recovery = false;
  BerElement* walk = nullptr;
  for (WCHAR* attribute = ldap_first_attributeW(session, entry, &walk); attribute != nullptr;
       attribute = ldap_next_attributeW(session, entry, walk)) {
    const std::u16string name(attribute);
    WCHAR** values = ldap_get_valuesW(session, entry, attribute);
    if (values != nullptr && ldap_count_valuesW(values) > 1) {
      Msg(kTrace, "EX2: Multiple values returned for Attribute [%s] from LDAP Server",
          Utf8(name).c_str());
    }
    const std::u16string value = values != nullptr && values[0] != nullptr ? values[0] : u"";
    if (SameNoCase(name, kName)) {
      record->name = Cut(value);
    } else if (SameNoCase(name, kRestore)) {
      recovery = true;
    } else if (SameNoCase(name, kCircular)) {
      record->circularLogging = value == u"1" ? 1 : 0;
    } else if (SameNoCase(name, kGuid)) {
      record->objectGuid = Cut(value);
    } else if (SameNoCase(name, kCreated)) {
      record->created = Cut(value);
    }
    if (values != nullptr) ldap_value_freeW(values);
    ldap_memfreeW(attribute);
  }
  if (walk != nullptr) ber_free(walk, 0);
  return recovery;
}

}  // namespace

namespace ex2 {

uint32_t QueryDirectory() {
  AGENT_STATE* state = State();
  if (state == nullptr) return kStatusBadArgument;
  std::u16string base;
  const uint32_t based = SearchBase(&base);
  if (based != SVC_OK) return based;
  LDAP* session = ldap_initW(nullptr, LDAP_PORT);
  if (session == nullptr) {
    Msg(kTrace, "EX2: LDAP_INIT failed with error [%d]", static_cast<int>(LdapGetLastError()));
    return kStatusLdap;
  }
  uint32_t status = SVC_OK;
  LDAPMessage* result = nullptr;
  const ULONG version = LDAP_VERSION3;
  if (const ULONG set = ldap_set_optionW(session, LDAP_OPT_PROTOCOL_VERSION, &version); set != 0) {
    Msg(kTrace, "EX2: Unable to Set options for LDAP connection, Error [%d]",
        static_cast<int>(set));
    status = kStatusLdap;
  } else if (const ULONG connected = ldap_connect(session, nullptr); connected != 0) {
    Msg(kTrace, "EX2: Unable to Connect to the LDAP server, Error [%d]",
        static_cast<int>(connected));
    status = kStatusLdap;
  } else if (const ULONG bound = ldap_bind_sW(session, nullptr, nullptr, LDAP_AUTH_NTLM);
             bound != 0) {
    Msg(kTrace, "EX2: Unable to bind to the LDAP server, Error [%d]", static_cast<int>(bound));
    status = kStatusLdap;
  } else {
    WCHAR* attributes[] = {const_cast<WCHAR*>(kName),     const_cast<WCHAR*>(kGuid),
                           const_cast<WCHAR*>(kCircular), const_cast<WCHAR*>(kCreated),
                           const_cast<WCHAR*>(kRestore),  nullptr};
    const ULONG searched = ldap_search_ext_sW(session, base.c_str(), LDAP_SCOPE_SUBTREE, kFilter,
                                              attributes, 0, nullptr, nullptr, nullptr, 0, &result);
    if (searched != 0) {
      Msg(kTrace, "EX2: LDAP search returned with Error [%d]", static_cast<int>(searched));
      status = kStatusLdap;
    }
  }
  if (status == SVC_OK) {
    const ULONG count = ldap_count_entries(session, result);
    if (count == 0) {
      Msg(kTrace, "EX2: No results were returned from the LDAP search.");
      status = kStatusNotFound;
    }
    std::vector<SG_DIRECTORY_RECORD> records(status == SVC_OK ? count : 0);
    std::u16string recovery;
    LDAPMessage* entry = nullptr;
    for (ULONG at = 0; status == SVC_OK && at < count; ++at) {
      entry = at == 0 ? ldap_first_entry(session, result) : ldap_next_entry(session, entry);
      if (entry == nullptr) {
        Msg(kTrace,
            "EX2: Error fetching the next LDAP Search entry. LDAP session will be terminated");
        status = kStatusNotFound;
        break;
      }
      // The entry's own name, whatever the order its attributes come in.
      if (ReadEntry(session, entry, &records[at])) {
        recovery = records[at].name;
        Msg(kTrace, "EX2: Recovery Storage Group [%s] detected", Utf8(recovery).c_str());
      }
    }
    if (status == SVC_OK) {
      SvcLockGuard hold(state->lockHandle, state->lock);
      if (hold.held()) {
        state->directory = std::move(records);
        state->recoveryGroup = recovery;
      } else {
        status = hold.status();
      }
    }
  }
  if (result != nullptr) ldap_msgfree(result);
  ldap_unbind(session);
  return status;
}

}  // namespace ex2
