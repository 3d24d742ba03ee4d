// Tests of the domain list: which address texts are accepted, that an address is listed once,
// the walk's order and its end, and a walk stopped by the callback.
#include "sup/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domain_int.h"
#include "kernel_stop.h"
#include "osux_fixture.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

struct Walk {
  std::vector<std::string> seen;
  size_t stopAt = 0;  // answer `answer` for this address (1-based); 0: never
  uint32_t answer = SVC_OK;

  static uint32_t Callback(const char* address, void* data) {
    auto* self = static_cast<Walk*>(data);
    self->seen.push_back(address);
    return self->seen.size() == self->stopAt ? self->answer : SVC_OK;
  }
};

class DomainListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.path() / "config");
    WriteProfile("[debug]\ndebugOutput=\n");
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (tree_ / "config").c_str()), SVC_OK);
    const char* arguments[] = {program_.c_str()};
    ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES, 1, arguments), SVC_OK);
  }

  void TearDown() override { kernel_stop::StopKernelFully(); }

  void WriteProfile(const std::string& text) {
    std::ofstream(tree_.path() / "config" / "krconfig.ini") << text;
  }

  std::string Profile() const {
    std::ifstream in(tree_.path() / "config" / "krconfig.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> Listed() {
    Walk walk;
    EXPECT_EQ(SvcEnumDomains(&Walk::Callback, &walk), SVC_OK);
    return walk.seen;
  }

  osux_fixture::TempDir tree_;
  std::string program_ = tree_ / "lin/x86_64/domain_test";
};

TEST(DomainAddressCheck, AcceptsHostNamesAddressesAndPortsOnly) {
  const struct {
    const char* text;
    uint32_t status;
  } cases[] = {
      {"catalog.example-site_1", SVC_OK},
      {"10.0.0.7", SVC_OK},
      {"catalog:3817", SVC_OK},
      {"[::1]", SVC_BAD_PATH},
      {"host;other", SVC_BAD_PATH},
      {"two words", SVC_BAD_PATH},
      {"tab\there", SVC_BAD_PATH},
      {"host/path", SVC_BAD_PATH},
      {"$node$", SVC_BAD_PATH},
      {"k\xC3\xB6ln", SVC_BAD_PATH},  // not plain ASCII
      {"a=b", SVC_BAD_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LclCheckNameAddress(c.text), c.status);
  }
}

TEST_F(DomainListTest, AddsOnlyAcceptableAddresses) {
  const std::string longest(255, 'a');
  const struct {
    std::string text;
    uint32_t status;
  } cases[] = {
      {"catalog:3817", SVC_OK}, {"[catalog]", SVC_BAD_PATH}, {"catalog;rm", SVC_BAD_PATH},
      {"", SVC_BAD_ARGUMENT},   {longest, SVC_OK},           {longest + "a", SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(SvcAddDomainAddress(c.text.c_str()), c.status);
  }
  std::vector<std::string> listed = Listed();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{longest, "catalog:3817"}));
  EXPECT_EQ(SvcAddDomainAddress(nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(DomainListTest, AnAddressAddedAgainIsListedOnceAndReachesTheFile) {
  ASSERT_EQ(SvcAddDomainAddress("alpha"), SVC_OK);
  ASSERT_EQ(SvcAddDomainAddress("beta:3900"), SVC_OK);
  ASSERT_EQ(SvcAddDomainAddress("alpha"), SVC_OK);
  std::vector<std::string> listed = Listed();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "beta:3900"}));
  std::string profile = Profile();
  EXPECT_NE(profile.find("[domainList]"), std::string::npos) << profile;
  EXPECT_EQ(profile.find("alpha"), profile.rfind("alpha")) << profile;
}

TEST_F(DomainListTest, WalksInProfileOrder) {
  WriteProfile("[domainList]\nzeta=\nalpha=\nmid:3817=\n[other]\nkey=\n");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"zeta", "alpha", "mid:3817"}));
}

TEST_F(DomainListTest, AnEmptyOrMissingSectionCallsNothing) {
  for (const char* profile : {"[debug]\ndebugOutput=\n", "[domainList]\n[other]\nkey=\n"}) {
    SCOPED_TRACE(profile);
    WriteProfile(profile);
    Walk walk;
    EXPECT_EQ(SvcEnumDomains(&Walk::Callback, &walk), SVC_OK);
    EXPECT_TRUE(walk.seen.empty());
  }
}

TEST_F(DomainListTest, ACallbackAnswerStopsTheWalkAndIsReturned) {
  WriteProfile("[domainList]\none=\ntwo=\nthree=\n");
  Walk walk;
  walk.stopAt = 2;
  walk.answer = 5;
  EXPECT_EQ(SvcEnumDomains(&Walk::Callback, &walk), 5u);
  EXPECT_EQ(walk.seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(SvcEnumDomains(nullptr, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(DomainListTest, AMissingProfileIsTheWalksStatus) {
  fs::remove(tree_.path() / "config" / "krconfig.ini");
  Walk walk;
  EXPECT_NE(SvcEnumDomains(&Walk::Callback, &walk), SVC_OK);
  EXPECT_TRUE(walk.seen.empty());
}

}  // namespace
