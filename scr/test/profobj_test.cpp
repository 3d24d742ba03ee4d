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

#include "fault_points.h"
#include "host_script.h"
#include "scrpath_int.h"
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

// The folder "d" beneath the location is swapped for a link to a folder outside: right after a
// path's check, or between an open and its save. The profile outside is never read, written
// or made.
class ProfObjSwapTest : public ProfObjTest {
 public:
  void Swap() const {
    if (fs::is_symlink(fs::symlink_status(Work() / "to/d"))) return;
    fs::rename(Work() / "to/d", Work() / "to/d.real");
    fs::create_symlink(Outside(), Work() / "to/d");
  }

 protected:
  void SetUp() override {
    ProfObjTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Work() / "to/d");
    fs::create_directories(Outside());
    std::ofstream(Work() / "to/d/p.ini") << "[s]\nname=inside\n";
    std::ofstream(Outside() / "p.ini") << "[s]\nname=outside\n";
  }
  fs::path Outside() const { return Work() / "outside"; }
  void ExpectNothingOutsideTouched() const {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Work() / "to/d"))) << "no swap was made";
    EXPECT_EQ(ReadAll(Outside() / "p.ini"), "[s]\nname=outside\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator{}), 1);
  }
};

uint64_t SwapAfterTheCheck(void* context, uint64_t, uint64_t, uint64_t value) {
  static_cast<const ProfObjSwapTest*>(context)->Swap();
  return value;
}

TEST_F(ProfObjSwapTest, AnOpenOrMoveAfterTheCheckFindsTheWayOutClosed) {
  struct Case {
    std::string body;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // Without a profile the get delivers its default, the empty text.
      {"string v; p.openProfile(17, \"d/p.ini\"); st(); keep(p.handle());"
       "p.getProfileString(\"s\", \"name\", v); keep(v);",
       {"36", "0", ""}},
      // Opened by its absolute path, the first profile passes no check that would swap first.
      {"p.openProfile(0, " + Quoted(Work() / "to/b.ini") +
           "); p.setProfileLocation(17, \"d/new.ini\"); st();"
           "p.putProfileString(\"s\", \"k\", \"v\"); p.closeProfile(); st();",
       {"36", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    if (fs::is_symlink(fs::symlink_status(Work() / "to/d"))) {
      fs::remove(Work() / "to/d");
      fs::rename(Work() / "to/d.real", Work() / "to/d");
    }
    fault_points::Guard points;
    points.Probe(kPrvScrPathCheckedPoint, &SwapAfterTheCheck, this);
    EXPECT_EQ(RunWithProfile(c.body), c.kept);
    ExpectNothingOutsideTouched();
  }
  EXPECT_EQ(ReadAll(Work() / "to/d.real/p.ini"), "[s]\nname=inside\n");
}

// Opened beneath the location, the profile is saved there, beside its file: a link swapped in
// before the close leads the save nowhere and the close reports it.
TEST_F(ProfObjSwapTest, ASaveAfterASwapIsRefusedAndTheFileOutsideStays) {
  keep_->OnKeep([&](const std::string& value) {
    if (value == "swap") Swap();
  });
  const std::vector<std::string> kept = RunWithProfile(
      "string v; p.openProfile(17, \"d/p.ini\"); st(); p.getProfileString(\"s\", \"name\", v);"
      "keep(v); p.putProfileString(\"s\", \"name\", \"changed\"); keep(\"swap\");"
      "p.closeProfile(); st(); keep(p.handle());");
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0], "0");
  EXPECT_EQ(kept[1], "inside");
  EXPECT_EQ(kept[3], std::to_string(SVC_PROFILE_UNWRITABLE)) << "the save failed";
  EXPECT_EQ(kept[4], "0");
  ExpectNothingOutsideTouched();
  EXPECT_EQ(ReadAll(Work() / "to/d.real/p.ini"), "[s]\nname=inside\n");
}

// A profile moved to a new file beneath the location is made there at its save, and one under
// a folder reached through a link that stays beneath is read and saved through it.
TEST_F(ProfObjTest, AProfileBeneathItsLocationIsMovedAndSavedThere) {
  fs::create_directories(Work() / "to/real");
  std::ofstream(Work() / "to/real/c.ini") << "[s]\nname=linked\n";
  fs::create_symlink("real", Work() / "to/near");
  const std::vector<std::string> kept = RunWithProfile(
      "string v; p.openProfile(17, \"near/c.ini\"); st(); p.getProfileString(\"s\", \"name\", v);"
      "keep(v); p.putProfileString(\"s\", \"added\", \"1\"); p.closeProfile(); st();"
      "p.openProfile(17, \"b.ini\"); p.setProfileLocation(17, \"real/moved.ini\"); st();"
      "p.putProfileString(\"m\", \"k\", \"v\"); p.closeProfile(); st();");
  EXPECT_EQ(kept, (std::vector<std::string>{"0", "linked", "0", "0", "0"}));
  EXPECT_EQ(ReadAll(Work() / "to/real/c.ini"), "[s]\nadded=1\nname=linked\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Work() / "to/near")));
  // A section put into an empty profile is set off by an empty line, as by path.
  EXPECT_EQ(ReadAll(Work() / "to/real/moved.ini"), "\n[m]\nk=v\n");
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
