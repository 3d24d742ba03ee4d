// The system state of a Windows 6.1 machine through its shadow-copy agent manager, through both
// nodes: krlinsdr as the catalog server with its virtual library, and krwinsdr on the world
// scripts/lay-win2008r2-world lays out, running the data stream service with the file-system
// agent and krwinv60: the machine's hives and one user's (in the hive list and the profile
// list) and the registry's writer, whose component names the machine's hive files. krlinjob finds
// the registry below the machine's "System State", backs it up with its container, and restores it
// over a registry changed since, on a node just started: the restore stages the hives and has
// the world replace them at its restart, asking for it, and changes nothing live; the world's
// restart puts the machine hives back as they were backed up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using sysstate_world::Joined;

constexpr char kRegistry[] = "%Network%/win-node/System State/Registry";
constexpr char kJob[] = "Registry";

using Dump = win_nodes::RegistryDump;

class WindowsVamStateTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LayWin2008R2World());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }
};

TEST_F(WindowsVamStateTest, TheRegistryIsRestoredOverItsChangesAtTheWorldsRestart) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kRegistry}, &lines), 0) << Joined(lines);
  EXPECT_NE(Joined(lines).find("Backup job Registry selects 1 objects"), std::string::npos)
      << Joined(lines);
  // The registry, then its container with the components document; the machine is walked for
  // them and has no data of its own.
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 3 selected, 2 completed, 0 failed, 1 not attempted")
      << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);

  // The registry as it was backed up, then changed in a machine hive, a user's and a kept key.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  Dump backedUp;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&backedUp));
  ASSERT_NE(backedUp.find("HKU\\S-1-5-21-7-1001\tv"), backedUp.end());
  const std::string changes = std::string("HKLM\\SOFTWARE\tv\tchanged\n") +
                              "HKU\\S-1-5-21-7-1001\tv\tchanged\n" +
                              "HKLM\\SYSTEM\\ControlSet001\\Services\\Tcpip\tStart\tchanged\n";
  ASSERT_NO_FATAL_FAILURE(RunOnWorld(KR_WIN_REGTOOL, {"set"}, changes, &lines));
  Dump changed;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&changed));
  ASSERT_NE(changed, backedUp);
  // A node just started: no scan has reached its tree before the restore.
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 2 selected, 2 completed, 0 failed, 0 not attempted")
      << Joined(lines);
  // The one entry of the job's log asks for the restart that swaps the hives in.
  const std::vector<std::string> errors = win_nodes::JobLogErrors(lines);
  ASSERT_EQ(errors.size(), 1u) << Joined(lines);
  EXPECT_NE(errors[0].find("status 3254: Restart the machine"), std::string::npos) << errors[0];
  EXPECT_NE(Joined(lines).find("Alert: Restart the machine"), std::string::npos) << Joined(lines);

  // Nothing live changed: every value is still as it was changed, and each machine hive's
  // replacement waits beside it.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  Dump waiting;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&waiting));
  for (const char* entry : {"HKLM\\SOFTWARE\tv", "HKU\\S-1-5-21-7-1001\tv",
                            "HKLM\\SYSTEM\\ControlSet001\\Services\\Tcpip\tStart"}) {
    EXPECT_EQ(waiting.at(entry), changed.at(entry)) << entry;
  }
  for (const char* hive : {"SAM", "SOFTWARE", "SYSTEM", "DEFAULT"}) {
    EXPECT_TRUE(
        fs::exists(Volume("c") / "Windows" / "System32" / "CONFIG" / (std::string("old_") + hive)))
        << hive;
  }

  // The world's restart, the node stopped, swaps the machine hives in: the software hive's value
  // is the backed-up one again, without the reliability stamps the restore took out of it, the
  // restore's mark is set, and the hives the replacement set aside are gone.
  ASSERT_NO_FATAL_FAILURE(RunOnWorld(KR_WIN_REBOOT, {}, "", &lines));
  Dump restarted;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&restarted));
  EXPECT_EQ(restarted.at("HKLM\\SOFTWARE\tv"), backedUp.at("HKLM\\SOFTWARE\tv"));
  // The user's profile hive is the backed-up one too.
  EXPECT_EQ(restarted.at("HKU\\S-1-5-21-7-1001\tv"), backedUp.at("HKU\\S-1-5-21-7-1001\tv"));
  // The live services are merged into the restored ones without overwriting them: a value the
  // backup holds comes back as backed up.
  const std::string tcpip = "HKLM\\SYSTEM\\ControlSet001\\Services\\Tcpip\tStart";
  EXPECT_EQ(restarted.at(tcpip), backedUp.at(tcpip));
  // The start made the current control set's link again (a link, value type 6), to the set
  // Select names: its target ends in "ControlSet001" (the path before it in either case).
  const std::string link = "HKLM\\SYSTEM\\CurrentControlSet\tSymbolicLinkValue";
  const std::string set1 = "43006F006E00740072006F006C00530065007400300030003100";
  ASSERT_EQ(backedUp.count(link), 1u);
  ASSERT_EQ(restarted.count(link), 1u);
  EXPECT_TRUE(restarted.at(link).starts_with("6 ")) << restarted.at(link);
  EXPECT_TRUE(restarted.at(link).ends_with(set1)) << restarted.at(link);
  const std::string reliability = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Reliability";
  ASSERT_EQ(backedUp.count(reliability + "\tLastAliveStamp"), 1u);
  EXPECT_EQ(restarted.count(reliability), 1u);
  EXPECT_EQ(restarted.count(reliability + "\tLastAliveStamp"), 0u);
  EXPECT_EQ(restarted.count(reliability + "\tDirtyShutdown"), 0u);
  EXPECT_EQ(
      restarted.count(
          "HKLM\\SYSTEM\\ControlSet001\\Control\\BackupRestore\\SystemStateRestore\tLastRestoreId"),
      1u);
  for (const char* hive : {"SAM", "SOFTWARE", "SYSTEM", "DEFAULT"}) {
    EXPECT_FALSE(
        fs::exists(Volume("c") / "Windows" / "System32" / "CONFIG" / (std::string("old_") + hive)))
        << hive;
  }
}

}  // namespace
