// Network shares and server browsing of the Windows layer over the stand-in's share table and
// browser list: the level-2 record a share is published with, the removal, the search by kinds
// and its walk, and the calls without the network management functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/osdshare.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "system_modules.h"
#include "world_fixture.h"

namespace {

// The type field is a bit mask whose bits run opposite to the search kinds: kind 1 finds servers
// with type bit 2, kind 2 those with type bit 1. GAMMA carries both bits, so either kind finds it.
constexpr char kBrowser[] =
    "[server]\nname=ALPHA\ntype=2\n"
    "[server]\nname=BETA\ntype=1\n"
    "[server]\nname=GAMMA\ntype=3\n";

// A test opens a world described by text entries, binds the layer to it, makes its calls and, for
// shares, reads the table back from the world. TearDown then checks that no result buffer outlived
// the test.
class ShareTest : public WorldFixture {
 protected:
  void OpenBound(const std::map<std::string, std::string>& files,
                 const std::vector<std::string>& missingLibraries = {}) {
    std::map<std::string, std::string> all = files;
    // These assignments replace entries of the same key in the caller's map, so a test cannot pass
    // its own modules or identity. The world has to be open before the imports are bound, and the
    // bind returns 0 even with a library listed as missing.
    all["modules"] = Modules(missingLibraries, {});
    all["identity"] = "[machine]\nname=KRHOST\n";
    Open(all);
    ASSERT_EQ(oswin::BindSystemImports(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(W32SimNetBufferCount(), 0u) << "every result buffer freed";
    EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    WorldFixture::TearDown();
  }

  // Every name a search of the kinds finds, and the status that ended it.
  std::vector<std::string> Servers(uint32_t kind, uint32_t* last) {
    SVC_SERVER_SEARCH search{kind, nullptr, 0, 0, 0};
    std::vector<std::string> names;
    char name[64];
    uint32_t status = OsdFindFirstServer(&search, sizeof name, name);
    // The limit of 16 stops a walk that never ends. The status is then still SVC_OK, which fails
    // the caller's comparison with SVC_NOT_FOUND.
    while (status == SVC_OK && names.size() < 16) {
      names.emplace_back(name);
      status = OsdFindNextServer(&search, sizeof name, name);
    }
    *last = status;
    // The close must succeed after a failed first call too, as the access-denied case also comes
    // through here.
    EXPECT_EQ(OsdFindServerClose(&search), SVC_OK);
    EXPECT_EQ(search.buffer, nullptr);
    return names;
  }
};

TEST_F(ShareTest, AShareIsPublishedWithTheLevelTwoRecord) {
  OpenBound({});
  ASSERT_EQ(OsdAddShare("", "Backup", "C:\\Data"), SVC_OK);
  ASSERT_EQ(OsdAddShare("KRHOST", "Logs", "D:\\Logs"), SVC_OK) << "the local machine by name";
  EXPECT_EQ(Read("shares"),
            "[share]\nname=Backup\ntype=0\nremark=\npermissions=0\nmaxUses=4\ncurrentUses=0\n"
            "path=C:\\\\Data\npassword=\n"
            "[share]\nname=Logs\ntype=0\nremark=\npermissions=0\nmaxUses=4\ncurrentUses=0\n"
            "path=D:\\\\Logs\npassword=\n");
  const std::string before = Read("shares");
  // Share names are compared without regard to case, so backup collides with Backup although the
  // path differs.
  EXPECT_EQ(OsdAddShare("", "backup", "C:\\Other"), SvcExtMapOsError(NERR_DuplicateShare, 36));
  EXPECT_EQ(OsdAddShare("ELSEWHERE", "New", "C:\\New"), SvcExtMapOsError(ERROR_BAD_NETPATH, 36));
  EXPECT_EQ(Read("shares"), before) << "a refused add changes nothing";
}

TEST_F(ShareTest, ARemovedShareLeavesTheTable) {
  OpenBound({});
  ASSERT_EQ(OsdAddShare("", "Backup", "C:\\Data"), SVC_OK);
  ASSERT_EQ(OsdAddShare("", "Logs", "D:\\Logs"), SVC_OK);
  EXPECT_EQ(OsdRemoveShare("", "BACKUP"), SVC_OK);
  EXPECT_EQ(Read("shares").find("Backup"), std::string::npos);
  EXPECT_NE(Read("shares").find("name=Logs"), std::string::npos);
  EXPECT_EQ(OsdRemoveShare("", "Backup"), SvcExtMapOsError(NERR_NetNameNotFound, 36));
}

TEST_F(ShareTest, ASearchAsksForItsKindsAtOnceAndWalksToTheEnd) {
  OpenBound({{"browser", kBrowser}});
  struct Case {
    uint32_t kind;
    std::vector<std::string> names;
  } const cases[] = {
      {1, {"ALPHA", "GAMMA"}},
      {2, {"BETA", "GAMMA"}},
      {3, {"ALPHA", "BETA", "GAMMA"}},
  };
  for (const Case& c : cases) {
    // The cases share one world and the count runs on, so each case takes the difference.
    const uint64_t calls = W32SimCallCount("NetServerEnum");
    uint32_t last = 0;
    EXPECT_EQ(Servers(c.kind, &last), c.names) << c.kind;
    EXPECT_EQ(last, uint32_t{SVC_NOT_FOUND}) << "walking past the end";
    EXPECT_EQ(W32SimCallCount("NetServerEnum"), calls + 1) << "one question for both types";
  }
}

TEST_F(ShareTest, AnEmptyListOrAFailedQuestionKeepsNoBuffer) {
  OpenBound({{"browser", "[server]\nname=ONLY\ntype=1\n"}});
  uint32_t last = 0;
  // ONLY has type 1, which kind 2 asks for, so a search of kind 1 gets an empty list. The later
  // search of kind 2 would find it, so its empty result comes from the forced error.
  EXPECT_TRUE(Servers(1, &last).empty());
  EXPECT_EQ(last, uint32_t{SVC_NOT_FOUND});
  W32SimFailCalls("NetServerEnum", 1, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Servers(2, &last).empty());
  EXPECT_EQ(last, SvcExtMapOsError(ERROR_ACCESS_DENIED, SVC_NOT_FOUND));
}

TEST_F(ShareTest, ANameThatDoesNotFitStaysForALargerBuffer) {
  OpenBound({{"browser", "[server]\nname=LONGSERVERNAME\ntype=2\n"}});
  SVC_SERVER_SEARCH search{1, nullptr, 0, 0, 0};
  char small[8];
  // The name has 14 characters and needs 15 bytes with its terminator, so 8 are too few and 32 are
  // enough.
  EXPECT_EQ(OsdFindFirstServer(&search, sizeof small, small), uint32_t{SVC_WIN_BUFFER_TOO_SMALL});
  EXPECT_EQ(search.buffer, nullptr) << "a failed first call keeps nothing";
  ASSERT_EQ(OsdFindFirstServer(&search, sizeof small, small), uint32_t{SVC_WIN_BUFFER_TOO_SMALL});
  char large[32];
  search = SVC_SERVER_SEARCH{1, nullptr, 0, 0, 0};
  ASSERT_EQ(OsdFindFirstServer(&search, sizeof large, large), SVC_OK);
  EXPECT_STREQ(large, "LONGSERVERNAME");
  EXPECT_EQ(OsdFindServerClose(&search), SVC_OK);
}

TEST_F(ShareTest, WithoutTheNetworkFunctionsEveryCallIs105) {
  OpenBound({{"browser", kBrowser}}, {"netapi32.dll"});
  SVC_SERVER_SEARCH search{3, nullptr, 0, 0, 0};
  char name[64];
  EXPECT_EQ(OsdAddShare("", "Backup", "C:\\Data"), uint32_t{SVC_NOT_SUPPORTED});
  EXPECT_EQ(OsdRemoveShare("", "Backup"), uint32_t{SVC_NOT_SUPPORTED});
  EXPECT_EQ(OsdFindFirstServer(&search, sizeof name, name), uint32_t{SVC_NOT_SUPPORTED});
  // With the library present a close returns SVC_OK even after a failed search. Here it is refused
  // as well, so the Servers helper, which expects SVC_OK, cannot be used.
  EXPECT_EQ(OsdFindServerClose(&search), uint32_t{SVC_NOT_SUPPORTED});
  EXPECT_EQ(W32SimCallCount("NetShareAdd"), 0u);
}

}  // namespace
