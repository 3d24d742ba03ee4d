// The stand-in's directory client, the machine's DNS names and the cluster client, as the
// Exchange agent finds its storage groups and server through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "w32sim/clusapi.h"
#include "w32sim/exchange.h"
#include "w32sim/ldap.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// Checks the directory, computer name and cluster calls against a machine called EXSRV, whose
// domain each test chooses. Directory entries come either from a table handed to OpenMachine or
// from the storage groups added to the world. A search needs a session that is connected and then
// bound, and the result and the session are each released once afterwards. Where a test needs
// several machines it tears the world down and sets it up again.
constexpr WCHAR kBase[] =
    u"CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp,DC=example,DC=com";

class DirectoryTest : public WorldFixture {
 protected:
  // An empty domain makes a machine that belongs to none. An empty directory writes no table, so
  // the entries can then come only from what the test adds to the world.
  void OpenMachine(const std::string& domain, const std::string& directory = "") {
    fs::create_directories(directory_ + "/c/Windows/System32");
    std::map<std::string, std::string> files = {
        {"drives", "[drives]\nC=c\n"},
        {"identity", "[machine]\nname=EXSRV\ndnsDomain=" + domain + "\n"}};
    if (!directory.empty()) files["directory"] = directory;
    Open(files);
  }
  // Connected and bound.
  LDAP* Session() {
    // A null host asks for the domain's own server; a host given by name is refused, as a later
    // test shows.
    LDAP* session = ldap_initW(nullptr, LDAP_PORT);
    // Expectations are used because an assertion cannot leave a function that returns a value.
    EXPECT_NE(session, nullptr);
    const ULONG version = LDAP_VERSION3;
    EXPECT_EQ(ldap_set_optionW(session, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);
    EXPECT_EQ(ldap_connect(session, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_bind_sW(session, nullptr, nullptr, LDAP_AUTH_NTLM), LDAP_SUCCESS);
    return session;
  }
  // The names of the entries a search finds; "!" and the status where it fails.
  std::vector<std::u16string> Search(const std::u16string& base, ULONG scope,
                                     const std::u16string& filter) {
    // Each search has its own session, so no case can lean on the binding of the one before.
    LDAP* session = Session();
    LDAPMessage* result = nullptr;
    const ULONG status = ldap_search_ext_sW(session, base.c_str(), scope, filter.c_str(), nullptr,
                                            0, nullptr, nullptr, nullptr, 0, &result);
    std::vector<std::u16string> names;
    if (status != LDAP_SUCCESS) {
      const std::string number = std::to_string(status);
      // A status of 87 becomes "!87", which lets a failure stand in the same table as the names
      // found.
      names.push_back(u"!" + std::u16string(number.begin(), number.end()));
      EXPECT_EQ(result, nullptr);
    }
    // After a failed search the result is null and the loop does not run. The entries are part of
    // the result and are released with it, not one by one.
    for (LDAPMessage* entry = ldap_first_entry(session, result); entry != nullptr;
         entry = ldap_next_entry(session, entry)) {
      WCHAR** values = ldap_get_valuesW(session, entry, u"name");
      // The text is copied before the values are freed; an entry without a name shows as "?".
      names.push_back(values == nullptr ? u"?" : values[0]);
      ldap_value_freeW(values);
    }
    if (result != nullptr) {
      EXPECT_EQ(ldap_msgfree(result), LDAP_SUCCESS);
    }
    EXPECT_EQ(ldap_unbind(session), LDAP_SUCCESS);
    return names;
  }
};

TEST_F(DirectoryTest, TheComputerNamesFollowTheMachinesDomain) {
  struct Case {
    std::string domain;
    COMPUTER_NAME_FORMAT format;
    std::u16string expected;
  };
  const Case cases[] = {
      {"corp.example.com", ComputerNameNetBIOS, u"EXSRV"},
      {"corp.example.com", ComputerNameDnsDomain, u"corp.example.com"},
      {"corp.example.com", ComputerNameDnsFullyQualified, u"EXSRV.corp.example.com"},
      {"corp.example.com", ComputerNamePhysicalDnsDomain, u"corp.example.com"},
      {"", ComputerNameDnsDomain, u""},
      {"", ComputerNameDnsFullyQualified, u"EXSRV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.format));
    TearDown();
    SetUp();
    OpenMachine(c.domain);
    WCHAR buffer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameExW(c.format, buffer, &size));
    // On success the size is the length without the null, 5 for "EXSRV".
    EXPECT_EQ(std::u16string(buffer, size), c.expected);
    // Room for the characters but not for the null is too little. The call then reports what it
    // needs, null included: 6 for "EXSRV", and 1 for an empty domain.
    size = static_cast<DWORD>(c.expected.size());
    EXPECT_FALSE(GetComputerNameExW(c.format, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, c.expected.size() + 1);
  }
}

TEST_F(DirectoryTest, StorageGroupsAddedInADomainAreItsDirectoryObjects) {
  OpenMachine("corp.example.com");
  W32SIM_EXCHANGE server{};
  server.version = W32SIM_EXCHANGE_2003;
  server.running = TRUE;
  ASSERT_EQ(W32SimAddExchange(&server), ERROR_SUCCESS);
  ASSERT_EQ(W32SimAddEseInstance(u"First Storage Group", u"C:\\sg1", nullptr, W32SIM_ESE_CIRCULAR),
            ERROR_SUCCESS);
  ASSERT_EQ(
      W32SimAddEseInstance(u"Recovery Storage Group", u"C:\\rsg", u"R00", W32SIM_ESE_RECOVERY),
      ERROR_SUCCESS);
  LDAP* session = Session();
  // The call takes pointers to writable text, so the attribute names are arrays and not literals.
  WCHAR name[] = u"name";
  WCHAR circular[] = u"msExchESEParamCircularLog";
  WCHAR restore[] = u"msExchRestore";
  // A null ends the list of wanted attributes.
  WCHAR* attributes[] = {name, circular, restore, nullptr};
  LDAPMessage* result = nullptr;
  ASSERT_EQ(
      ldap_search_ext_sW(session, kBase, LDAP_SCOPE_SUBTREE, u"(objectclass=msExchStorageGroup)",
                         attributes, 0, nullptr, nullptr, nullptr, 0, &result),
      LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_entries(session, result), 2u);
  struct Seen {
    std::vector<std::u16string> attributes;
    std::u16string circular;
  };
  std::vector<Seen> seen;
  for (LDAPMessage* entry = ldap_first_entry(session, result); entry != nullptr;
       entry = ldap_next_entry(session, entry)) {
    Seen one;
    BerElement* walk = nullptr;
    // The first call creates the cursor that the following ones move along. Each name is freed on
    // its own, and the cursor once the walk is over.
    for (WCHAR* attribute = ldap_first_attributeW(session, entry, &walk); attribute != nullptr;
         attribute = ldap_next_attributeW(session, entry, walk)) {
      one.attributes.emplace_back(attribute);
      ldap_memfreeW(attribute);
    }
    ber_free(walk, 0);
    // Asked for in capitals to show that attribute names are matched without regard to case.
    WCHAR** values = ldap_get_valuesW(session, entry, u"MSEXCHESEPARAMCIRCULARLOG");
    ASSERT_EQ(ldap_count_valuesW(values), 1u);
    one.circular = values[0];
    ldap_value_freeW(values);
    seen.push_back(one);
  }
  ASSERT_EQ(seen.size(), 2u);
  // Although three attributes were asked for, the ordinary group has no msExchRestore; only the
  // recovery group carries it.
  EXPECT_EQ(seen[0].attributes, (std::vector<std::u16string>{u"name", circular}));
  EXPECT_EQ(seen[0].circular, u"1");
  EXPECT_EQ(seen[1].attributes, (std::vector<std::u16string>{u"name", circular, restore}));
  EXPECT_EQ(seen[1].circular, u"0");
  EXPECT_EQ(ldap_msgfree(result), LDAP_SUCCESS);
  // A result already freed is recognised and refused.
  EXPECT_EQ(ldap_msgfree(result), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_unbind(session), LDAP_SUCCESS);
}

TEST_F(DirectoryTest, SearchesMatchTheirBaseScopeAndFilter) {
  // B's name is written with spaces after its commas and lies one level deeper, under Inner. C has
  // no kind, which keeps it out of the presence search below.
  OpenMachine("corp.example.com",
              "[entry]\ndn=CN=A,CN=Groups,DC=corp,DC=example,DC=com\nobjectClass=group\nname=A\n"
              "kind=blue\n"
              "[entry]\ndn=CN=B, CN=Inner, CN=Groups, DC=corp, DC=example, DC=com\n"
              "objectClass=group\nname=B\nkind=red\n"
              "[entry]\ndn=CN=C,CN=Other,DC=corp,DC=example,DC=com\nobjectClass=user\nname=C\n");
  struct Case {
    std::u16string base;
    ULONG scope;
    std::u16string filter;
    std::vector<std::u16string> expected;
  };
  const std::u16string groups = u"cn=groups,dc=CORP,dc=example,dc=com";
  // The one-level search drops B because Inner stands between it and the base. A base that does
  // not exist gives an empty success, not an error. The last three filters lack brackets, lack a
  // term or have a bracket too many, and fail with 87, LDAP_FILTER_ERROR.
  const Case cases[] = {
      {groups, LDAP_SCOPE_SUBTREE, u"(objectClass=GROUP)", {u"A", u"B"}},
      {groups, LDAP_SCOPE_ONELEVEL, u"(objectClass=group)", {u"A"}},
      {u"CN=A,CN=Groups,DC=corp,DC=example,DC=com", LDAP_SCOPE_BASE, u"(name=*)", {u"A"}},
      {u"DC=corp,DC=example,DC=com", LDAP_SCOPE_SUBTREE, u"(kind=*)", {u"A", u"B"}},
      {u"DC=corp,DC=example,DC=com",
       LDAP_SCOPE_SUBTREE,
       u"(&(objectClass=group)(kind=red))",
       {u"B"}},
      {u"DC=corp,DC=example,DC=com", LDAP_SCOPE_SUBTREE, u"(missing=*)", {}},
      {u"DC=other,DC=com", LDAP_SCOPE_SUBTREE, u"(name=*)", {}},
      {groups, LDAP_SCOPE_SUBTREE, u"name=A", {u"!87"}},
      {groups, LDAP_SCOPE_SUBTREE, u"(&)", {u"!87"}},
      {groups, LDAP_SCOPE_SUBTREE, u"(name=A))", {u"!87"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter.begin(), c.filter.end()));
    EXPECT_EQ(Search(c.base, c.scope, c.filter), c.expected);
  }
}

TEST_F(DirectoryTest, TheDirectoryIsReachedOnlyInADomainAndOnlyWithTheProcesssAccount) {
  OpenMachine("", "[entry]\ndn=CN=A\nname=A\n");
  // A session can be had even without a domain; it is connecting and binding that fail.
  LDAP* session = ldap_initW(nullptr, LDAP_PORT);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(ldap_connect(session, nullptr), LDAP_SERVER_DOWN);
  EXPECT_EQ(ldap_bind_sW(session, nullptr, nullptr, LDAP_AUTH_NTLM), LDAP_SERVER_DOWN);
  EXPECT_EQ(ldap_unbind(session), LDAP_SUCCESS);
  EXPECT_EQ(ldap_initW(u"dc1", LDAP_PORT), nullptr);
  // A refused ldap_initW returns no session to ask, so the reason comes from LdapGetLastError.
  EXPECT_EQ(LdapGetLastError(), LDAP_SERVER_DOWN);

  // The second half needs a machine inside a domain, hence a new world.
  TearDown();
  SetUp();
  OpenMachine("corp.example.com", "[entry]\ndn=CN=A\nname=A\n");
  session = ldap_initW(nullptr, LDAP_PORT);
  ASSERT_NE(session, nullptr);
  const ULONG version = 4;
  EXPECT_EQ(ldap_set_optionW(session, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_PARAM_ERROR);
  ASSERT_EQ(ldap_connect(session, nullptr), LDAP_SUCCESS);
  LDAPMessage* result = nullptr;
  // Connected but not yet bound, the session may not search.
  EXPECT_EQ(ldap_search_ext_sW(session, u"", LDAP_SCOPE_SUBTREE, u"(name=*)", nullptr, 0, nullptr,
                               nullptr, nullptr, 0, &result),
            LDAP_OPERATIONS_ERROR);
  // Neither given credentials nor another method is accepted, and neither refusal spoils the
  // session: the bind that follows succeeds.
  EXPECT_EQ(ldap_bind_sW(session, u"user", u"secret", LDAP_AUTH_NTLM), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(ldap_bind_sW(session, nullptr, nullptr, 0x80), LDAP_NOT_SUPPORTED);
  ASSERT_EQ(ldap_bind_sW(session, nullptr, nullptr, LDAP_AUTH_NTLM), LDAP_SUCCESS);
  // An empty base with subtree scope covers the whole directory, here its one entry.
  ASSERT_EQ(ldap_search_ext_sW(session, u"", LDAP_SCOPE_SUBTREE, u"(name=*)", nullptr, 0, nullptr,
                               nullptr, nullptr, 0, &result),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(session, result), 1u);
  EXPECT_EQ(ldap_msgfree(result), LDAP_SUCCESS);
  EXPECT_EQ(ldap_unbind(session), LDAP_SUCCESS);
  EXPECT_EQ(ldap_unbind(session), LDAP_PARAM_ERROR);
}

TEST_F(DirectoryTest, TheClusterClientLoadsWhereTheWorldHasAClusterAndListsItsNodes) {
  OpenMachine("corp.example.com");
  // The cluster library cannot be loaded until the world has a cluster.
  EXPECT_EQ(LoadLibraryW(u"clusapi.dll"), nullptr);
  // Both lists end in a double null, the second being the one the literal adds itself.
  ASSERT_EQ(W32SimAddCluster(u"EXCLUS", u"NODEA\0EXSRV\0", u"EXVS1\0EXVS2\0"), ERROR_SUCCESS);
  const HMODULE library = LoadLibraryW(u"clusapi.dll");
  ASSERT_NE(library, nullptr);
  const auto open = reinterpret_cast<HCLUSTER (*)(LPCWSTR)>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "OpenCluster")));
  const auto list = reinterpret_cast<DWORD (*)(HCLUSENUM, DWORD, DWORD*, LPWSTR, DWORD*)>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "ClusterEnum")));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(list, nullptr);
  // The cluster opens by one of its virtual servers in other letter case, by its own name, and by
  // null for the local one.
  for (LPCWSTR name : {u"exvs2", u"EXCLUS", static_cast<LPCWSTR>(nullptr)}) {
    const HCLUSTER cluster = open(name);
    ASSERT_NE(cluster, nullptr);
    const HCLUSENUM enumeration = ClusterOpenEnum(cluster, CLUSTER_ENUM_NODE);
    ASSERT_NE(enumeration, nullptr);
    std::vector<std::u16string> nodes;
    DWORD status = ERROR_SUCCESS;
    for (DWORD index = 0;; ++index) {
      WCHAR node[64];
      // Goes in as the buffer's room and comes back as the name's length without its null, so it
      // is set again for each node.
      DWORD units = 64;
      DWORD type = 0;
      status = list(enumeration, index, &type, node, &units);
      if (status != ERROR_SUCCESS) break;
      EXPECT_EQ(type, CLUSTER_ENUM_NODE);
      nodes.emplace_back(node, units);
    }
    EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(nodes, (std::vector<std::u16string>{u"NODEA", u"EXSRV"}));
    // "NODEA" fits in 5 units only without its null. The length reported is still 5, unlike
    // GetComputerNameExW, which counts the null when it asks for more.
    WCHAR small[5];
    DWORD units = 5;
    DWORD type = 0;
    EXPECT_EQ(list(enumeration, 0, &type, small, &units), ERROR_MORE_DATA);
    EXPECT_EQ(units, 5u);
    EXPECT_EQ(ClusterCloseEnum(enumeration), ERROR_SUCCESS);
    EXPECT_TRUE(CloseCluster(cluster));
  }
  EXPECT_EQ(open(u"EXVS3"), nullptr);
  // 1722 is RPC_S_SERVER_UNAVAILABLE, the answer for a name that belongs neither to the cluster
  // nor to its virtual servers.
  EXPECT_EQ(GetLastError(), 1722u);
  EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace
