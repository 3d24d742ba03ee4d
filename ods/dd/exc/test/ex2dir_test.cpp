// The Exchange 2000/2003 agent's directory and cluster discovery on stand-in worlds: the
// circular-logging bit of each storage group, the recovery storage group never listed, a
// machine in no domain or without a directory, and the server name of a cluster's virtual
// server.
#include <gtest/gtest.h>

#include "ex2_world.h"
#include "ods/classdrv.h"
#include "sup/status.h"
#include "w32sim/ese.h"
#include "w32sim/world.h"

namespace {

using ex2_world::Ex2Test;
using ex2_world::StorageGroupEntry;
using ex2_world::WORLD_GROUP;
using ex2_world::WORLD_OPTIONS;

constexpr char kDomain[] = "DC=corp,DC=example,DC=local";

WORLD_GROUP Group(const std::u16string& name, const std::u16string& folder, uint32_t flags,
                  const std::u16string& database) {
  WORLD_GROUP group;
  group.name = name;
  group.logPath = folder;
  group.prefix = flags == W32SIM_ESE_RECOVERY ? u"R00" : u"E01";
  group.flags = flags;
  group.databases = {{database,
                      {0x0A0B0C0D, 0x0E0F, 0x1011, {1, 1, 2, 3, 5, 8, 13, 21}},
                      {folder + u"\\" + database + u".edb"}}};
  return group;
}

// Three storage groups: the first with circular logging on, the second off, and the recovery
// storage group. In a domain, the world's directory holds an entry of each (the recovery one
// with the restore attribute); a test's own entries come after them.
WORLD_OPTIONS DirectoryWorld(const std::string& domain) {
  WORLD_OPTIONS options;
  options.groups[0].flags = W32SIM_ESE_CIRCULAR;
  options.groups.push_back(Group(u"Second Storage Group", u"C:\\SG2", 0, u"db2"));
  options.groups.push_back(
      Group(u"Recovery Storage Group", u"C:\\RSG", W32SIM_ESE_RECOVERY, u"Mailbox Store (EXCH1)"));
  options.dnsDomain = domain;
  return options;
}

class Ex2DirectoryTest : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override { return DirectoryWorld("corp.example.local"); }
};

class Ex2NoDomainTest : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override { return DirectoryWorld(""); }
};

// A storage group of each name, in scan order, with its circular-logging bit.
std::vector<std::pair<std::string, uint32_t>> Groups(const std::vector<DTBOBJECT>& objects) {
  std::vector<std::pair<std::string, uint32_t>> groups;
  for (const DTBOBJECT& object : objects) {
    if (object.classId == 1603) groups.emplace_back(object.name, object.otherInfo[14]);
  }
  return groups;
}

TEST_F(Ex2DirectoryTest, TheDirectoryGivesCircularLoggingAndHidesTheRecoveryStorageGroup) {
  uint32_t end = 0;
  const std::vector<DTBOBJECT> objects = Scan(1601, &end);
  EXPECT_EQ(end, 2u);
  EXPECT_EQ(Groups(objects), (std::vector<std::pair<std::string, uint32_t>>{
                                 {"Second Storage Group", 0}, {"First Storage Group", 1}}));
  EXPECT_EQ(Lines("EX2: Skipping Recovery Storage Group [Recovery Storage Group]", 208).size(), 1u);
  EXPECT_EQ(Lines("EX2: Recovery Storage Group [Recovery Storage Group] detected", 208).size(), 1u);
  EXPECT_EQ(
      Lines("EX2: Circular logging for Storage Group [First Storage Group] is enabled", 208).size(),
      1u);
  EXPECT_EQ(objects.back().classId, 1606u);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(Ex2NoDomainTest, AMachineInNoDomainKnowsNoCircularLoggingNorRecoveryGroup) {
  uint32_t end = 0;
  const std::vector<DTBOBJECT> objects = Scan(1601, &end);
  EXPECT_EQ(end, 2u);
  EXPECT_EQ(
      Groups(objects),
      (std::vector<std::pair<std::string, uint32_t>>{
          {"Recovery Storage Group", 0}, {"Second Storage Group", 0}, {"First Storage Group", 0}}));
  EXPECT_EQ(Lines("EX2: LDAP query returned with error [64]. Ok to ignore this.", 208).size(), 1u);
  EXPECT_EQ(Lines("EX2: Circular logging for Storage Group [First Storage Group] is disabled", 208)
                .size(),
            1u);
}

TEST_F(Ex2DirectoryTest, AFailedDirectoryCallLetsTheScanGoOn) {
  for (const char* call : {"ldap_initW", "ldap_connect", "ldap_bind_sW", "ldap_search_ext_sW"}) {
    SCOPED_TRACE(call);
    W32SimFailCalls(call, 1, 0x51);
    uint32_t end = 0;
    // The recovery storage group is not known without the directory.
    EXPECT_EQ(Groups(Scan(1601, &end)).size(), 3u);
    EXPECT_EQ(end, 2u);
    W32SimFailCalls(call, 0, 0);
  }
  EXPECT_EQ(Lines("EX2: LDAP query returned with error [192]. Ok to ignore this.", 208).size(), 4u);
}

// Entries of the test's own for the two storage groups, the first named in other letter case
// with circular logging on, the second with the restore attribute before its name.
class Ex2DirectoryEntriesTest : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    options.groups.push_back(Group(u"Second Storage Group", u"C:\\SG2", 0, u"db2"));
    options.directory = {
        StorageGroupEntry("first storage GROUP", kDomain,
                          {{"msExchESEParamCircularLog", "1"}, {"objectGUID", "g1"}}),
        {StorageGroupEntry("Second Storage Group", kDomain).dn,
         {{"objectClass", "msExchStorageGroup"},
          {"msExchRestore", "TRUE"},
          {"name", "Second Storage Group"}}},
    };
    options.dnsDomain = "corp.example.local";
    return options;
  }
};

TEST_F(Ex2DirectoryEntriesTest, NamesMatchInAnyCaseAndTheRestoreAttributeNamesItsOwnEntry) {
  uint32_t end = 0;
  const std::vector<DTBOBJECT> objects = Scan(1601, &end);
  // The test's entries come before the world's own (circular logging off): the first record of
  // a name in any case counts, and the restore attribute names its own entry's storage group.
  EXPECT_EQ(Groups(objects),
            (std::vector<std::pair<std::string, uint32_t>>{{"First Storage Group", 1}}));
  EXPECT_EQ(Lines("EX2: Recovery Storage Group [Second Storage Group] detected", 208).size(), 1u);
}

struct ClusterCase {
  const char* what;
  std::vector<std::string> nodes;  // the backup client's servers
  std::vector<ex2_world::WORLD_CLUSTER> clusters;
  const char* name;
};

class Ex2ClusterTest : public Ex2Test, public testing::WithParamInterface<ClusterCase> {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    options.nodes = GetParam().nodes;
    options.clusters = GetParam().clusters;
    return options;
  }
};

TEST_P(Ex2ClusterTest, TheServerIsTheVirtualServerOfTheLocalMachinesClusterElseTheNode) {
  std::u16string name;
  ASSERT_EQ(ex2::ServerName(&name), SVC_OK);
  EXPECT_EQ(ex2::Utf8(name), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ex2ClusterTest,
    testing::Values(ClusterCase{"the local cluster's server",
                                {"EXVS1", "EXCH1"},
                                {{u"CLUSTER1", {u"NODE2", u"exch1"}, {u"EXVS1"}}},
                                "EXVS1"},
                    ClusterCase{"another cluster's server",
                                {"EXVS2", "EXCH1"},
                                {{u"CLUSTER2", {u"OTHER1", u"OTHER2"}, {u"EXVS2"}}},
                                "EXCH1"},
                    ClusterCase{"the second of two",
                                {"EXVS2", "EXVS1", "EXCH1"},
                                {{u"CLUSTER2", {u"OTHER1"}, {u"EXVS2"}},
                                 {u"CLUSTER1", {u"EXCH1", u"NODE2"}, {u"EXVS1"}}},
                                "EXVS1"},
                    ClusterCase{"no cluster library", {"EXVS1", "EXCH1"}, {}, "EXCH1"}),
    [](const testing::TestParamInfo<ClusterCase>& info) {
      std::string name;
      for (const char* at = info.param.what; *at != '\0'; ++at) {
        if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
      }
      return name;
    });

}  // namespace
