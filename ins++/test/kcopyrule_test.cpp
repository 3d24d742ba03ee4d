// Tests of the copy rules on their own, under a manager that records every status text and
// answers a stop when told: the argument text, the blocks and their progress texts, what a
// copy leaves on disk when it ends, fails or is stopped, and the fault sweep over the new
// file's write, flush and rename.
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "ins++/kinstallrule.h"
#include "ins++/kinstallrulemanager.h"
#include "ins_fixture.h"
#include "sup++/kutil.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;
using ins_fixture::CodeOf;
using ins_fixture::ReadAll;
using ins_fixture::WriteAll;

constexpr unsigned int kBadRule = 7000;

class RecordingManager : public KINS::KInstallRuleManagerBase {
 public:
  RecordingManager() : KINS::KInstallRuleManagerBase(nullptr, "KInstallRuleManager") {}
  void SetCurrentRuleStatus(KB::KString const& status) override {
    statuses.emplace_back(static_cast<char const*>(status));
  }
  // True from the n-th question on (0: never).
  bool IsCancelled() const override { return stopAt != 0 && ++asked >= stopAt; }

  std::vector<std::string> statuses;
  unsigned int stopAt = 0;
  mutable unsigned int asked = 0;
};

class TestCopyRule : public KINS::KCopyRule {
 public:
  TestCopyRule(KINS::KInstallRuleManagerBase* manager, std::string const& text)
      : KINS::KCopyRule(manager, 1, text.c_str(), "KCopyRule") {}
  using KINS::KCopyRule::ParseCopyRule;
};

class CopyRuleTest : public ins_fixture::InstallerKernelTest {
 protected:
  void SetUp() override {
    InstallerKernelTest::SetUp();
    if (HasFatalFailure()) return;
    managerObject_ = std::make_unique<RecordingManager>();
    source_ = work_.path() / "source";
    target_ = work_.path() / "target";
    fs::create_directories(source_);
    fs::create_directories(target_);
    // The entries the path manager sets: the source as the program's own directory (3) is the
    // kernel's, so the tests copy from doc (45) into config (42).
    KB::KUtil::SetPathMap(45, source_.c_str());
    KB::KUtil::SetPathMap(42, target_.c_str());
  }

  unsigned int Copy(std::string const& text) {
    TestCopyRule rule(managerObject_.get(), text);
    return CodeOf([&] { rule.Execute(); });
  }

  std::set<std::string> TargetEntries() const {
    std::set<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(target_)) {
      names.insert(fs::relative(entry.path(), target_).string());
    }
    return names;
  }

  void TearDown() override {
    managerObject_.reset();
    InstallerKernelTest::TearDown();
  }

  // Made once the kernel runs: every class-layer object needs it.
  std::unique_ptr<RecordingManager> managerObject_;
  fs::path source_;
  fs::path target_;
};

TEST_F(CopyRuleTest, BlocksAndTheirProgressTexts) {
  struct Case {
    char const* name;
    size_t size;
    std::vector<std::string> statuses;
  } const cases[] = {
      {"empty", 0, {"Copying file empty", "Copying file empty (100%)"}},
      {"one", 65536, {"Copying file one", "Copying file one (100%)", "Copying file one (100%)"}},
      {"two",
       65537,
       {"Copying file two", "Copying file two (100%)", "Copying file two (100%)",
        "Copying file two (100%)"}},
      {"abc",
       200000,
       {"Copying file abc", "Copying file abc (33%)", "Copying file abc (66%)",
        "Copying file abc (99%)", "Copying file abc (100%)", "Copying file abc (100%)"}},
  };
  for (auto const& c : cases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    WriteAll(source_ / c.name, content);
    managerObject_->statuses.clear();
    ASSERT_EQ(Copy(std::string(c.name) + ",doc,config"), 0u) << c.name;
    EXPECT_EQ(ReadAll(target_ / c.name), content) << c.name;
    EXPECT_EQ(managerObject_->statuses, c.statuses) << c.name;
  }
}

TEST_F(CopyRuleTest, ArgumentTexts) {
  WriteAll(source_ / "a", "a");
  WriteAll(source_ / "sub/b.so", "b");
  struct Case {
    char const* text;
    unsigned int code;
    char const* copied;  // the file that appears in the target, or null
  } const cases[] = {
      {"a,DOC,Config", 0, "a"},  // map names without case
      {"a,doc,config,ignored", 0, "a"},
      {"sub/b.so,doc,config", 0, "sub/b.so"},
      {"a, doc,config", kBadRule, nullptr},
      {"a,doc", kBadRule, nullptr},
      {"a,doc,", kBadRule, nullptr},
      {"a,nomap,config", kBadRule, nullptr},
      {",doc,config", kBadRule, nullptr},
      {"/etc/passwd,doc,config", kBadRule, nullptr},
      {"../a,doc,config", kBadRule, nullptr},
      {"sub/../../a,doc,config", kBadRule, nullptr},
      {"./a,doc,config", kBadRule, nullptr},
      // A broken UTF-8 sequence before the separator hides no ".." from the check.
      {"sub\xdc/../../a,doc,config", kBadRule, nullptr},
  };
  for (auto const& c : cases) {
    fs::remove_all(target_);
    fs::create_directories(target_);
    EXPECT_EQ(Copy(c.text), c.code) << c.text;
    std::set<std::string> expected;
    if (c.copied != nullptr) {
      for (fs::path p = c.copied; !p.empty(); p = p.parent_path()) expected.insert(p.string());
    }
    EXPECT_EQ(TargetEntries(), expected) << c.text;
  }
}

TEST_F(CopyRuleTest, DescriptionsNeverThrow) {
  TestCopyRule good(managerObject_.get(), "a,doc,config");
  TestCopyRule bad(managerObject_.get(), "a,nomap,config");
  KINS::KCopyIfExistsRule badIfExists(managerObject_.get(), 1, "a,nomap,config", "KCopyRule");
  EXPECT_EQ(std::string(good.Description()),
            "copy file " + (source_ / "a").string() + " to " + (target_ / "a").string());
  EXPECT_EQ(std::string(bad.Description()), "invalid copy file");
  EXPECT_EQ(std::string(badIfExists.Description()), "invalid copy if exists");
}

TEST_F(CopyRuleTest, CopyIfExistsTouchesNothingForAMissingSource) {
  KINS::KCopyIfExistsRule missing(managerObject_.get(), 1, "gone,doc,config", "KCopyRule");
  EXPECT_EQ(CodeOf([&] { missing.Execute(); }), 0u);
  EXPECT_TRUE(managerObject_->statuses.empty());
  EXPECT_TRUE(TargetEntries().empty());
  KINS::KCopyIfExistsRule unknown(managerObject_.get(), 1, "gone,nomap,config", "KCopyRule");
  EXPECT_EQ(CodeOf([&] { unknown.Execute(); }), kBadRule);
}

TEST_F(CopyRuleTest, PermissionsOfTheOldFileOrOfTheSource) {
  WriteAll(source_ / "tool", "#!/bin/sh\n");
  fs::permissions(source_ / "tool", fs::perms(0755));
  WriteAll(source_ / "data", "new");
  fs::permissions(source_ / "data", fs::perms(0644));
  WriteAll(target_ / "data", "old and longer");
  fs::permissions(target_ / "data", fs::perms(0750));
  ASSERT_EQ(Copy("tool,doc,config"), 0u);
  ASSERT_EQ(Copy("data,doc,config"), 0u);
  EXPECT_EQ(fs::status(target_ / "tool").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(target_ / "data").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(ReadAll(target_ / "data"), "new");
}

TEST_F(CopyRuleTest, AStopLeavesTheOldFileWholeAndNoTemporary) {
  std::string const content(5 * 65536 + 17, 'n');
  WriteAll(source_ / "big", content);
  WriteAll(target_ / "big", "the old file");
  managerObject_->stopAt = 3;  // before the third block
  EXPECT_EQ(Copy("big,doc,config"), 0u) << "a stop is no failure";
  EXPECT_EQ(ReadAll(target_ / "big"), "the old file");
  EXPECT_EQ(TargetEntries(), std::set<std::string>{"big"});
  EXPECT_EQ(managerObject_->statuses.back(), "Copying file big (100%)");
}

TEST_F(CopyRuleTest, AFileCopiedOntoItselfIsLeftAsItIs) {
  WriteAll(target_ / "self", "content");
  SvcEnableMessage(4);  // the installer's activity lines
  KB::KUtil::SetPathMap(45, target_.c_str());
  EXPECT_EQ(Copy("self,doc,config"), 0u);
  EXPECT_EQ(ReadAll(target_ / "self"), "content");
  EXPECT_TRUE(trace_.WaitFor("Source and destination are one file"));
}

// Twenty files copied over existing ones, with the n-th write, flush or rename failing: after
// every failure each destination is its old or its new content, whole, and no temporary is
// left.
TEST_F(CopyRuleTest, AFaultSweepLeavesEveryDestinationOldOrNewAndWhole) {
  constexpr int kFiles = 20;
  auto name = [](int i) { return "f" + std::to_string(i); };
  auto fresh = [](int i) { return std::string(70000 + i, static_cast<char>('a' + i)); };
  auto stale = [](int i) { return "old " + std::to_string(i); };
  // The activity lines' writes to the trace log would take faults meant for the copies.
  SUP_IGNORE_STATUS(SvcDisableMessage(4));
  for (osux::Call call : {osux::Call::kWrite, osux::Call::kSync, osux::Call::kRename}) {
    for (uint64_t nth = 1;; ++nth) {
      for (int i = 0; i < kFiles; ++i) {
        WriteAll(source_ / name(i), fresh(i));
        WriteAll(target_ / name(i), stale(i));
      }
      syscall_faults::Guard faults;
      faults.FailNth(call, nth, EIO);
      unsigned int failed = 0;
      for (int i = 0; i < kFiles && failed == 0; ++i) failed = Copy(name(i) + ",doc,config");
      bool const hit = faults.Count(call) >= nth;
      faults.Reset();
      std::set<std::string> expected;
      for (int i = 0; i < kFiles; ++i) {
        std::string const now = ReadAll(target_ / name(i));
        EXPECT_TRUE(now == fresh(i) || now == stale(i)) << name(i) << " after fault " << nth;
        expected.insert(name(i));
      }
      EXPECT_EQ(TargetEntries(), expected) << "no temporary after fault " << nth;
      if (!hit) {
        EXPECT_EQ(failed, 0u);
        break;
      }
      EXPECT_NE(failed, 0u) << "fault " << nth << " reported";
    }
  }
}

}  // namespace
