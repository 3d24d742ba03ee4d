// Tests of the profile class "prof" through compiled scripts on profiles in the test's tree:
// values with their defaults, numbers in hexadecimal, a second open, key walks, refused
// locations, and a save that fails at its rename, which the script is told of while the old
// file stays whole.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_script.h"
#include "sup/status.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInstallTo = 17;  // LC_INSTALL_TO

using host_script::ReadAll;

class ProfObjTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    HostScriptTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Work() / "to");
    std::ofstream(Work() / "to/a.ini") << "[s]\nname=first\ncount=12\nflag=yes\n[empty]\n";
    std::ofstream(Work() / "to/b.ini") << "[s]\n";
    std::ofstream(Work() / "secret.ini") << "[s]\nname=outside\n";
    ASSERT_EQ(SvcSetPathMap(kInstallTo, (Work() / "to").c_str()), SVC_OK);
  }

  std::vector<std::string> RunWithProfile(const std::string& body) {
    return Run("object p(\"prof\") = new();\n" + body);
  }
};

TEST_F(ProfObjTest, ValuesReadBackWithTheirDefaultsAndNumbersInHexadecimal) {
  const std::vector<std::string> kept = RunWithProfile(
      "string s = \"untouched\"; number n = 7;\n"
      "keep(p.handle()); p.openProfile(17, \"a.ini\"); st(); keep(p.handle() != 0);\n"
      "p.getProfileString(\"s\", \"name\", s); keep(s);"
      "p.getProfileString(\"s\", \"none\", s, \"fallback\"); keep(s);"
      "p.getProfileString(\"s\", \"none\", s); keep(s);\n"
      "p.putProfileNumber(\"s\", \"hex\", 255, 1); p.getProfileNumber(\"s\", \"hex\", n); keep(n);"
      "p.getProfileNumber(\"s\", \"none\", n, 9); keep(n); p.getProfileNumber(\"s\", \"none\", n);"
      "keep(n);\n"
      "p.getProfileYesNo(\"s\", \"flag\", n); keep(n); p.putProfileYesNo(\"s\", \"flag\", 0);"
      "p.getProfileYesNo(\"s\", \"flag\", n, 1); keep(n); p.getProfileYesNo(\"s\", \"no\", n, 1);"
      "keep(n);\n"
      "p.putProfileString(\"t\", \"k\", \"v\"); p.deleteKey(\"s\", \"count\"); st();"
      "p.closeProfile(); st(); keep(p.handle());");
  EXPECT_EQ(kept, (std::vector<std::string>{"0", "0", "1", "first", "fallback", "", "255", "9", "0",
                                            "1", "0", "1", "0", "0", "0"}));
  EXPECT_EQ(ReadAll(Work() / "to/a.ini"),
            "[s]\nhex=0xff\nname=first\nflag=No\n[empty]\n\n[t]\nk=v\n");
}

TEST_F(ProfObjTest, ASecondOpenSavesAndClosesTheFirstAndWalksEndWithTheirSection) {
  const std::vector<std::string> kept = RunWithProfile(
      "string k; string v;\n"
      "p.openProfile(17, \"a.ini\"); p.putProfileString(\"s\", \"added\", \"1\");\n"
      "p.openProfile(17, \"b.ini\"); st(); p.findFirst(\"s\", k, v); st();\n"
      "p.openProfile(17, \"a.ini\"); p.findFirst(\"s\", k, v); keep(k); keep(v);"
      "p.findNext(k, v); keep(k); p.findNext(k, v); p.findNext(k, v); keep(k); p.findNext(k, v);"
      "st(); p.findFirst(\"empty\", k, v); st(); p.deleteSection(\"empty\"); st();");
  // The key the first profile added leads its section.
  EXPECT_EQ(kept, (std::vector<std::string>{"0", std::to_string(SVC_NOT_FOUND), "added", "1",
                                            "name", "flag", std::to_string(SVC_NOT_FOUND),
                                            std::to_string(SVC_NOT_FOUND), "0"}));
  EXPECT_NE(ReadAll(Work() / "to/a.ini").find("added=1\n"), std::string::npos);
  EXPECT_EQ(ReadAll(Work() / "to/a.ini").find("[empty]"), std::string::npos)
      << "the object's end saved the last profile";
}

TEST_F(ProfObjTest, LocationsThatLeadOutsideAreRefused) {
  fs::create_symlink(Work(), Work() / "to/up");
  const std::string dotted = Quoted(Work().string() + "/to/../secret.ini");
  const std::vector<std::string> calls = {
      "p.openProfile(17, \"../secret.ini\")", "p.openProfile(17, \"up/secret.ini\")",
      "p.openProfile(6, \"/etc/passwd\")",    "p.openProfile(0, " + dotted + ")",
      "p.openProfile(0, \"a.ini\")",          "p.setProfileLocation(17, \"../secret.ini\")",
  };
  std::string body = "p.openProfile(17, \"b.ini\");\n";
  for (const std::string& call : calls) body += call + "; st(); keep(p.handle());\n";
  const std::vector<std::string> kept = RunWithProfile(body);
  ASSERT_EQ(kept.size(), 2 * calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(kept[2 * i], "36") << calls[i];
    EXPECT_EQ(kept[2 * i + 1], "0") << calls[i];
  }
  EXPECT_EQ(ReadAll(Work() / "secret.ini"), "[s]\nname=outside\n");
  EXPECT_EQ(RunWithProfile("p.openProfile(0, " + Quoted(Work() / "secret.ini") + "); st();"),
            std::vector<std::string>{"0"});
}

// The save fails at its rename: the script gets the status, the handle is gone all the same,
// and the file holds the old content whole.
TEST_F(ProfObjTest, ASaveThatFailsIsReportedAndLeavesTheOldFileWhole) {
  const std::string before = ReadAll(Work() / "to/a.ini");
  std::vector<std::string> kept;
  {
    syscall_faults::Guard faults;
    keep_->OnKeep([&](const std::string& value) {
      if (value == "arm") faults.FailNth(syscall_faults::Call::kRename, 1, EIO);
    });
    kept = RunWithProfile(
        "p.openProfile(17, \"a.ini\"); p.putProfileString(\"s\", \"name\", \"second\");"
        "keep(\"arm\"); p.closeProfile(); st(); keep(p.handle()); p.closeProfile(); st();");
    EXPECT_EQ(faults.Count(syscall_faults::Call::kRename), 1u);
  }
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_NE(kept[1], "0") << "the failed save is the close's status";
  EXPECT_EQ(kept[2], "0");
  EXPECT_EQ(kept[3], "0") << "a second close has nothing left to close";
  EXPECT_EQ(ReadAll(Work() / "to/a.ini"), before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(Work() / "to")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.ini", "b.ini"})) << "no temporary file is left";
}

}  // namespace
