// The recognition's and the upgrade's builtins as a script calls them, bound in a module of
// the test's own: their parameters, the text bound and the profile number of phase 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_script.h"
#include "osd_int.h"
#include "scr/hostcall.h"
#include "upg/upgrade.h"
#include "upg_fixture.h"

namespace {

namespace fs = std::filesystem;
using upg_fixture::WriteAll;

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t E = SCR_MEMBER_MODULE_ERROR;

// Registers the builtins in a module of its own so that scripts can call them by name. The
// upgrade's lock is made before the registration and released after the deregistration, so no
// script can reach a builtin without it.
class BuiltinsTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    HostScriptTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitUpgrade(), SVC_OK);
    ASSERT_EQ(SeRegisterModule(&module_, members_), SVC_OK);
    registered_ = true;
  }

  void TearDown() override {
    // TearDown runs even after a SetUp that failed, so only a module that was really registered is
    // removed.
    if (registered_) {
      EXPECT_EQ(SeDeregisterModule(&module_), SVC_OK);
    }
    // Most tests have no upgrade under way here and get 3, which is no failure.
    SUP_IGNORE_STATUS(PrvUpgradeEnd());
    PrvDeinitUpgrade();
    // Covers a test that stops between setting the root prefix and clearing it; the prefix would
    // otherwise stay for later tests in the process.
    SUP_IGNORE_STATUS(PrvSetOsRootPrefix(""));
    HostScriptTest::TearDown();
  }

 private:
  static uint32_t Session(_tagSCR_CONTEXT*, uint32_t, void*) { return SVC_OK; }
  _tagSCR_MODULE module_ = {{}, "upgt", Session, nullptr, 0};
  // SeArguments takes four types here, so the fifth parameter of insUpgradeGetParameters is put in
  // above them at bit 8. The empty eighth entry ends the table, which is registered without a
  // count.
  _tagSCR_MEMBER members_[8] = {
      SeModuleFunction("insGetUpgradeType", E, SeArguments(S, N), 2, 2, PrvIns_GetUpgradeType),
      SeModuleFunction("insUpgradeGetDefaultPath", E, SeArguments(S), 1, 1,
                       PrvIns_GetDefaultUpgradePath),
      SeModuleFunction("insUpgradeGetParameters", E, SeArguments(S, N, S, S) | S << 8, 5, 5,
                       PrvIns_GetUpgradeParameters),
      SeModuleFunction("insUpgradeBegin", E, SeArguments(S), 1, 1, PrvIns_UpgradeBegin),
      SeModuleFunction("insUpgradePhase1", E, 0, 0, 0, PrvIns_UpgradePhase1),
      SeModuleFunction("insUpgradePhase2", E, SeArguments(N, S), 2, 2, PrvIns_UpgradePhase2),
      SeModuleFunction("insUpgradeEnd", E, 0, 0, 0, PrvIns_UpgradeEnd),
      {},
  };
  bool registered_ = false;
};

// No upgrade is begun, so 3 shows that the handle was accepted and the phase itself answered. The
// neighbouring number, 0, an object without an open profile and a closed profile are all refused
// with 36.
TEST_F(BuiltinsTest, PhaseTwoTakesOnlyAProfileThisScriptHoldsOpen) {
  WriteAll(Work() / "new.ini", "[configuration]\n");
  const std::vector<std::string> kept =
      Run("object p(\"prof\") = new(); object q(\"prof\") = new(); number h;\n"
          "p.openProfile(0, " +
          Quoted(Work() / "new.ini") +
          "); h = p.handle();\n"
          "keep(insUpgradePhase2(h, \"/db\"));\n"
          "keep(insUpgradePhase2(h + 1, \"/db\"));\n"
          "keep(insUpgradePhase2(0, \"/db\"));\n"
          "keep(insUpgradePhase2(q.handle(), \"/db\"));\n"
          "p.closeProfile(); keep(insUpgradePhase2(h, \"/db\"));\n");
  // The profile's own number reaches the phase, which has no upgrade to work on.
  EXPECT_EQ(kept, (std::vector<std::string>{"3", "36", "36", "36", "36"}));
}

TEST_F(BuiltinsTest, AFolderTextLongerThanAPathIsRefusedBeforeAnythingIsRead) {
  const std::vector<std::string> kept =
      Run("string s = \"/" + std::string(63, 'a') +
          "\"; number k = 9;\n"
          "s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s;\n"
          "keep(insGetUpgradeType(s, k)); keep(k); keep(insUpgradeBegin(s));\n"
          "string t = \"x\"; string u = \"y\"; string v = \"z\"; keep(insUpgradeGetParameters(s, "
          "k, t, u, v));\n"
          "keep(t); keep(insUpgradePhase2(0, s));\n"
          "s = \"/none\"; keep(insGetUpgradeType(s, k)); keep(k);\n");
  // The number stays 9 after both the refusal and the 64, since the builtin stores a kind only on
  // success.
  EXPECT_EQ(kept, (std::vector<std::string>{"36", "9", "36", "36", "x", "36", "64", "9"}));
}

TEST_F(BuiltinsTest, TheParametersOfAnInstallationComeBackToTheScript) {
  WriteAll(Work() / "kb" / "korrinserverbackup" / "config" / "krconfig.ini",
           "[international]\nlngId=fra\n");
  // The recognition needs these three names and reads none of their contents.
  WriteAll(Work() / "rk" / "reelkeep.ini", "[configuration]\n");
  WriteAll(Work() / "rk" / "rktapdev.ini", "");
  WriteAll(Work() / "rk" / "rkldrdev.ini", "");
  const std::vector<std::string> kept =
      Run("number k = 0; string f; string a; string l = \"given text\";\n"
          "keep(insUpgradeGetParameters(" +
          Quoted(Work() / "kb") +
          ", k, f, a, l));\n"
          "keep(k); keep(f); keep(a); keep(l);\n"
          "l = \"given text\";\n"
          "keep(insUpgradeGetParameters(" +
          Quoted(Work() / "rk") +
          ", k, f, a, l));\n"
          "keep(k); keep(f); keep(a); keep(l);\n"
          "keep(insGetUpgradeType(" +
          Quoted(Work() / "rk") +
          ", k)); keep(k);\n"
          "keep(insUpgradeEnd()); keep(insUpgradeEnd());\n");
  // The first folder gives kind 3 and the language of its profile. The second gives kind 1, an
  // empty application root and the language text as passed in. Two begins leave one upgrade, so
  // the first end gives 0 and the second 3.
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "0", "3", "krconfig.ini", (Work() / "kb" / "korrinserverbackup").string(),
                      "fra", "0", "1", "reelkeep.ini", "", "given text", "0", "1", "0", "3"}));
}

TEST_F(BuiltinsTest, TheDefaultPathIsWrittenOnlyWhenOneIsFound) {
  const fs::path root = Work() / "root";
  // The folder stays empty, so there is no service link to follow and the first search ends with
  // 64.
  fs::create_directories(root / "etc" / "init.d");
  const std::string body =
      "string s = \"untouched\"; keep(insUpgradeGetDefaultPath(s)); keep(s);\n";
  ASSERT_EQ(PrvSetOsRootPrefix(root.c_str()), SVC_OK);
  const std::vector<std::string> none = Run(body);
  WriteAll(root / "usr/local/Orvanix/vxcfg.ini", "");
  WriteAll(root / "usr/local/Orvanix/vxtapdev.ini", "");
  WriteAll(root / "usr/local/Orvanix/vxldrdev.ini", "");
  const std::vector<std::string> found = Run(body);
  // The prefix is cleared before the results are compared, so a failed expectation cannot leave it
  // set.
  ASSERT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
  EXPECT_EQ(none, (std::vector<std::string>{"64", "untouched"}));
  // The path comes back without the root prefix, though the files lie beneath it.
  EXPECT_EQ(found, (std::vector<std::string>{"0", "/usr/local/Orvanix"}));
}

}  // namespace
