// The stand-in's directory client over the world's "directory" file.
#include "w32sim/ldap.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "w32sim_int.h"

// Answers LDAP client calls from the entries of the world's directory file, without a network. A
// session from ldap_initW has to pass ldap_connect and then ldap_bind_sW before ldap_search_ext_sW
// will run. A search copies the entries, keeps those that fit the filter, base and scope, and
// hands out one result that owns them. The entry and attribute calls then walk that result until
// ldap_msgfree deletes it. Sessions and results share one handle set, which is checked before
// either is used.
struct W32LdapSession {
  bool connected = false;
  bool bound = false;
};

// A search result (entries set) or one of its entries (owner set).
struct W32LdapMessage {
  // Points back without owning. The handle set holds results but not their entries, so an entry is
  // checked through its owner.
  W32LdapMessage* owner = nullptr;
  std::vector<std::unique_ptr<W32LdapMessage>> entries;
  // Position in the owner's entries, from which ldap_next_entry finds the following one.
  size_t index = 0;
  std::u16string dn;
  std::vector<std::pair<std::u16string, std::vector<std::u16string>>> attributes;
};

// Index of the attribute to return next. It lives outside the entry, so several walks over one
// entry don't disturb each other.
struct W32LdapAttributeWalk {
  size_t next = 0;
};

namespace {

using namespace w32sim;

// Sessions and results handed out.
HandleSet gHandles;
// Each thread sees its own last error. Apart from ldap_initW, a call that succeeds leaves the old
// value in place, so it says something only after a failure.
thread_local ULONG tLastError = LDAP_SUCCESS;

constexpr std::string_view kDirectoryFile = "directory";

ULONG Fail(ULONG error) {
  tLastError = error;
  return error;
}

// The block comes from calloc, so the extra character is already the terminator and the caller's
// release must end in free, as in ldap_memfreeW and ldap_value_freeW.
WCHAR* Copy(const std::u16string& text) {
  auto* copy = static_cast<WCHAR*>(std::calloc(text.size() + 1, sizeof(WCHAR)));
  if (copy != nullptr) std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  return copy;
}

std::u16string Wide(std::string_view text) {
  std::u16string out;
  // Text that can't be converted becomes an empty string instead of an error.
  return Utf16FromWtf8(text, &out) ? out : std::u16string();
}

// A distinguished name's components, spaces around them dropped and letters folded.
std::vector<std::u16string> Components(std::u16string_view dn) {
  std::vector<std::u16string> parts;
  size_t at = 0;
  // The bound includes the size so that the last part is taken: for "a,b" the starts are 0 and 2,
  // and 4 ends the loop. An empty name gives one empty part.
  while (at <= dn.size()) {
    size_t end = dn.find(u',', at);
    if (end == std::u16string_view::npos) end = dn.size();
    std::u16string_view part = dn.substr(at, end - at);
    while (!part.empty() && part.front() == u' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == u' ') part.remove_suffix(1);
    parts.push_back(FoldCase(part));
    at = end + 1;
  }
  return parts;
}

bool Beneath(const std::u16string& dn, const std::u16string& base, ULONG scope) {
  const std::vector<std::u16string> entry = Components(dn);
  const std::vector<std::u16string> top = Components(base);
  // An empty base would split into one empty part that matches no ordinary suffix, so it is
  // handled apart: a subtree search takes every entry, the other scopes only names of at most one
  // part.
  if (base.empty()) return scope == LDAP_SCOPE_SUBTREE || entry.size() <= 1;
  if (entry.size() < top.size()) return false;
  for (size_t i = 0; i < top.size(); ++i) {
    // Compares from the right, where the base must sit. With entry "cn=a,ou=b,dc=x" and base
    // "dc=x", part 2 is held against part 0.
    if (entry[entry.size() - top.size() + i] != top[i]) return false;
  }
  // Number of parts the entry has below the base: 2 in that example, so only a subtree search
  // takes it. Depth 0 is the base itself and depth 1 its direct child.
  const size_t depth = entry.size() - top.size();
  return scope == LDAP_SCOPE_SUBTREE || (scope == LDAP_SCOPE_BASE ? depth == 0 : depth == 1);
}

using Attributes = std::vector<std::pair<std::u16string, std::vector<std::u16string>>>;

const std::vector<std::u16string>* Values(const Attributes& attributes, std::u16string_view name) {
  for (const auto& [key, values] : attributes) {
    if (FoldCase(key) == FoldCase(name)) return &values;
  }
  return nullptr;
}

// Matches a filter at `at`, moving past it; false in `valid` for one that is not a filter.
bool Match(std::u16string_view filter, size_t* at, const Attributes& attributes, bool* valid) {
  if (*at >= filter.size() || filter[*at] != u'(') {
    *valid = false;
    return false;
  }
  ++*at;
  if (*at < filter.size() && filter[*at] == u'&') {
    ++*at;
    bool all = true;
    bool any = false;
    while (*valid && *at < filter.size() && filter[*at] == u'(') {
      // Match is called before `all` is consulted, so the position moves past every subfilter even
      // after one has failed.
      all = Match(filter, at, attributes, valid) && all;
      any = true;
    }
    // An "&" needs at least one subfilter and its own closing parenthesis.
    if (!any || *at >= filter.size() || filter[*at] != u')') *valid = false;
    ++*at;
    return all;
  }
  const size_t close = filter.find(u')', *at);
  const size_t equals = filter.find(u'=', *at);
  if (close == std::u16string_view::npos || equals == std::u16string_view::npos || equals > close ||
      equals == *at) {
    *valid = false;
    return false;
  }
  const std::u16string_view name = filter.substr(*at, equals - *at);
  // For "(cn=bob)" the position is 1, equals is 3 and close is 7, giving the name "cn", the value
  // "bob" and a new position of 8, the filter's length.
  const std::u16string value = FoldCase(filter.substr(equals + 1, close - equals - 1));
  *at = close + 1;
  const std::vector<std::u16string>* values = Values(attributes, name);
  // A missing attribute fails even the "*" test below, which asks only for presence. A star within
  // a longer value is compared as a plain character.
  if (values == nullptr) return false;
  if (value == u"*") return true;
  for (const std::u16string& held : *values) {
    if (FoldCase(held) == value) return true;
  }
  return false;
}

}  // namespace

LDAP* ldap_initW(const WCHAR* host, ULONG port) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("ldap_initW")) {
      tLastError = error;
      return nullptr;
    }
  }
  if ((host != nullptr && *host != u'\0') || port != LDAP_PORT) {
    // The world has no other directory servers.
    tLastError = LDAP_SERVER_DOWN;
    return nullptr;
  }
  auto* session = new W32LdapSession;
  gHandles.Add(session);
  tLastError = LDAP_SUCCESS;
  return session;
}

ULONG ldap_set_optionW(LDAP* session, int option, const void* value) {
  if (!gHandles.Has(session) || value == nullptr) return Fail(LDAP_PARAM_ERROR);
  if (option != LDAP_OPT_PROTOCOL_VERSION) return Fail(LDAP_NOT_SUPPORTED);
  // The version is checked but not stored, so setting it changes nothing in later calls.
  const ULONG version = *static_cast<const ULONG*>(value);
  return version == 2 || version == LDAP_VERSION3 ? LDAP_SUCCESS : Fail(LDAP_PARAM_ERROR);
}

ULONG ldap_connect(LDAP* session, LDAP_TIMEVAL*) {
  if (!gHandles.Has(session)) return Fail(LDAP_PARAM_ERROR);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("ldap_connect")) return Fail(error);
  // Connecting needs both a DNS domain for the machine and a directory file in the world.
  if (world.files["identity"].Value("machine", "dnsDomain").empty() ||
      world.files.count(std::string(kDirectoryFile)) == 0) {
    return Fail(LDAP_SERVER_DOWN);
  }
  session->connected = true;
  return LDAP_SUCCESS;
}

ULONG ldap_bind_sW(LDAP* session, const WCHAR* name, const WCHAR* credentials, ULONG method) {
  if (!gHandles.Has(session)) return Fail(LDAP_PARAM_ERROR);
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("ldap_bind_sW")) return Fail(error);
  }
  if (method != LDAP_AUTH_NTLM) return Fail(LDAP_NOT_SUPPORTED);
  // The stand-in knows no accounts of the domain: only the process's own is let in.
  if (name != nullptr || credentials != nullptr) return Fail(LDAP_INVALID_CREDENTIALS);
  // Binding before ldap_connect has succeeded is refused.
  if (!session->connected) return Fail(LDAP_SERVER_DOWN);
  session->bound = true;
  return LDAP_SUCCESS;
}

ULONG ldap_search_ext_sW(LDAP* session, const WCHAR* base, ULONG scope, const WCHAR* filter,
                         WCHAR** attributes, ULONG attributesOnly, void**, void**, LDAP_TIMEVAL*,
                         ULONG sizeLimit, LDAPMessage** result) {
  // Cleared first, so the caller finds null after any failure below.
  if (result != nullptr) *result = nullptr;
  if (!gHandles.Has(session) || filter == nullptr || result == nullptr ||
      scope > LDAP_SCOPE_SUBTREE) {
    return Fail(LDAP_PARAM_ERROR);
  }
  if (!session->bound) return Fail(LDAP_OPERATIONS_ERROR);
  const std::u16string top = base == nullptr ? u"" : base;
  // Entries are copied under the world lock, so that matching and building the result can run
  // after it is released.
  std::vector<std::pair<std::u16string, Attributes>> entries;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall("ldap_search_ext_sW")) return Fail(error);
    for (const Section& section : world.files[std::string(kDirectoryFile)].sections) {
      if (section.name != "entry") continue;
      std::u16string dn;
      Attributes held;
      for (const Entry& entry : section.entries) {
        // The name is kept apart from the attributes, so a filter on "dn" finds nothing.
        if (entry.key == "dn") {
          dn = Wide(entry.value);
          continue;
        }
        const std::u16string key = Wide(entry.key);
        bool found = false;
        // Keys that differ only in case are one attribute with several values: "member" and then
        // "Member" give two values under "member", the first spelling.
        for (auto& [name, values] : held) {
          if (FoldCase(name) == FoldCase(key)) {
            values.push_back(Wide(entry.value));
            found = true;
          }
        }
        if (!found) held.push_back({key, {Wide(entry.value)}});
      }
      entries.emplace_back(std::move(dn), std::move(held));
    }
  }
  auto message = std::make_unique<W32LdapMessage>();
  const std::u16string_view text = filter;
  for (auto& [dn, held] : entries) {
    size_t at = 0;
    bool valid = true;
    const bool matches = Match(text, &at, held, &valid);
    // A filter must be used up to its last character; text after the closing parenthesis is an
    // error too.
    if (!valid || at != text.size()) return Fail(LDAP_FILTER_ERROR);
    if (!matches || !Beneath(dn, top, scope)) continue;
    // The limit counts entries already kept, and 0 means no limit.
    if (sizeLimit != 0 && message->entries.size() == sizeLimit) break;
    auto entry = std::make_unique<W32LdapMessage>();
    // The raw pointer stays good after release() below, which gives up ownership without moving
    // the message.
    entry->owner = message.get();
    entry->index = message->entries.size();
    entry->dn = dn;
    for (auto& [name, values] : held) {
      bool wanted = attributes == nullptr;
      for (WCHAR** asked = attributes; asked != nullptr && *asked != nullptr; ++asked) {
        wanted = wanted || FoldCase(*asked) == FoldCase(name);
      }
      if (!wanted) continue;
      // Only the names are returned. ldap_get_valuesW then answers LDAP_NO_SUCH_OBJECT for them.
      if (attributesOnly != 0) values.clear();
      entry->attributes.emplace_back(name, values);
    }
    message->entries.push_back(std::move(entry));
  }
  *result = message.release();
  gHandles.Add(*result);
  return LDAP_SUCCESS;
}

ULONG ldap_count_entries(LDAP* session, LDAPMessage* result) {
  if (!gHandles.Has(session) || !gHandles.Has(result)) {
    Fail(LDAP_PARAM_ERROR);
    // All bits set marks failure, since 0 is a valid count for a search that found nothing.
    return static_cast<ULONG>(-1);
  }
  return static_cast<ULONG>(result->entries.size());
}

LDAPMessage* ldap_first_entry(LDAP* session, LDAPMessage* result) {
  if (!gHandles.Has(session) || !gHandles.Has(result) || result->entries.empty()) return nullptr;
  return result->entries.front().get();
}

LDAPMessage* ldap_next_entry(LDAP* session, LDAPMessage* entry) {
  // The owner is read from the entry itself, so the entry must belong to a result that has not
  // been freed.
  if (!gHandles.Has(session) || entry == nullptr || !gHandles.Has(entry->owner)) return nullptr;
  const size_t next = entry->index + 1;
  return next < entry->owner->entries.size() ? entry->owner->entries[next].get() : nullptr;
}

WCHAR* ldap_first_attributeW(LDAP* session, LDAPMessage* entry, BerElement** walk) {
  if (walk == nullptr) return nullptr;
  *walk = nullptr;
  if (!gHandles.Has(session) || entry == nullptr || !gHandles.Has(entry->owner)) return nullptr;
  *walk = new W32LdapAttributeWalk;
  // The walk is handed out even when the entry has no attributes and null is returned, so the
  // caller still has to pass it to ber_free.
  return ldap_next_attributeW(session, entry, *walk);
}

WCHAR* ldap_next_attributeW(LDAP* session, LDAPMessage* entry, BerElement* walk) {
  if (!gHandles.Has(session) || entry == nullptr || walk == nullptr ||
      !gHandles.Has(entry->owner)) {
    return nullptr;
  }
  if (walk->next >= entry->attributes.size()) return nullptr;
  // The name is a fresh copy that the caller releases with ldap_memfreeW.
  return Copy(entry->attributes[walk->next++].first);
}

void ldap_memfreeW(WCHAR* block) {
  std::free(block);
}

void ber_free(BerElement* walk, int) {
  delete walk;
}

WCHAR** ldap_get_valuesW(LDAP* session, LDAPMessage* entry, const WCHAR* attribute) {
  if (!gHandles.Has(session) || entry == nullptr || attribute == nullptr ||
      !gHandles.Has(entry->owner)) {
    Fail(LDAP_PARAM_ERROR);
    return nullptr;
  }
  const std::vector<std::u16string>* values = Values(entry->attributes, attribute);
  if (values == nullptr || values->empty()) {
    Fail(LDAP_NO_SUCH_OBJECT);
    return nullptr;
  }
  // The extra slot stays null and ends the list for ldap_count_valuesW and ldap_value_freeW.
  auto** list = static_cast<WCHAR**>(std::calloc(values->size() + 1, sizeof(WCHAR*)));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values->size(); ++i) list[i] = Copy((*values)[i]);
  return list;
}

ULONG ldap_count_valuesW(WCHAR** values) {
  ULONG count = 0;
  while (values != nullptr && values[count] != nullptr) ++count;
  return count;
}

ULONG ldap_value_freeW(WCHAR** values) {
  // The strings go first, because the list that leads to them is freed next. A null list is
  // accepted.
  for (WCHAR** value = values; value != nullptr && *value != nullptr; ++value) std::free(*value);
  std::free(values);
  return LDAP_SUCCESS;
}

ULONG ldap_msgfree(LDAPMessage* result) {
  // Removing the handle before deleting makes a second free fail here, and also turns away a
  // single entry, which is not in the set. Deleting the result destroys its entries with it.
  if (!gHandles.Remove(result)) return Fail(LDAP_PARAM_ERROR);
  delete result;
  return LDAP_SUCCESS;
}

ULONG ldap_unbind(LDAP* session) {
  if (!gHandles.Remove(session)) return Fail(LDAP_PARAM_ERROR);
  delete session;
  return LDAP_SUCCESS;
}

ULONG LdapGetLastError(void) {
  return tLastError;
}
