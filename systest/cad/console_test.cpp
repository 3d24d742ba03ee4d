// The console administrator as its user meets it: krlincad from the node's install tree in a
// tmux pane of 80 x 24 on a private server, HOME in the test's folder, beside the running node.
// Each screen is compared with its golden text, with times and the version masked.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using console_fixture::ConsoleTest;
using pane::Joined;

TEST_F(ConsoleTest, TheAdministratorLogsInFindsTheJobAndTheScreenFollowsTheTerminalsSize) {
  ASSERT_NO_FATAL_FAILURE(LogIn());

  // Each size is drawn again from the windows: the pane is cleared behind the program's back
  // before each resize, so what it shows after cannot be what was there before.
  const struct {
    int columns;
    int rows;
    const char* golden;
  } sizes[] = {
      {120, 40, "tree_wide.txt"},
      {60, 20, "tree_narrow.txt"},
      {80, 24, "tree.txt"},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.golden);
    ASSERT_TRUE(pane_->Clear());
    ASSERT_TRUE(pane_->WaitFor([](const std::vector<std::string>& lines) { return lines.empty(); }))
        << Screen();
    ASSERT_TRUE(pane_->Resize(size.columns, size.rows));
    EXPECT_TRUE(Shows(size.golden)) << Screen();
  }

  // The pattern's "?" stands for any character; the first match below the root is the job's
  // task, which the information area shows.
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_TRUE(ShowsText("Name pattern:")) << Screen();
  ASSERT_TRUE(Typed("D?ily"));
  ASSERT_TRUE(Keys({"F10"}));
  EXPECT_TRUE(Shows("found.txt")) << Screen();

  // 10,000 bytes pasted into the pattern keep the field's 256 characters: it shows their end,
  // and Home their start.
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_TRUE(ShowsText("Name pattern:")) << Screen();
  std::string pasted;
  for (int i = 0; i < 10000; ++i) pasted += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(pane_->Paste(pasted));
  EXPECT_TRUE(ShowsText("│ Name pattern:      " + pasted.substr(256 - 38, 38) + "  │")) << Screen();
  ASSERT_TRUE(Keys({"Home"}));
  EXPECT_TRUE(ShowsText("│ Name pattern:      " + pasted.substr(0, 38) + "  │")) << Screen();
  // Escape takes the field back to what it held, then leaves the form.
  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_TRUE(ShowsText("│ Name pattern:" + std::string(45, ' ') + " │")) << Screen();
  ASSERT_TRUE(Keys({"Escape"}));
  EXPECT_TRUE(Shows("found.txt")) << Screen();

  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

// The job's task found, run again from its commands and followed to its end; an alert a
// second process raises, answered from the list Ctrl+A opens; the run's instance of an object
// it backed up.
TEST_F(ConsoleTest, TheAdministratorRunsTheJobAnswersAnAlertAndSeesTheNewInstance) {
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_TRUE(ShowsText("Name pattern:")) << Screen();
  ASSERT_TRUE(Typed("D?ily"));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(Shows("found.txt")) << Screen();

  ASSERT_TRUE(Keys({"F2"}));
  ASSERT_TRUE(Shows("commands.txt")) << Screen();
  ASSERT_TRUE(Keys({"Down", "Down", "Down", "Down", "Enter"}));
  ASSERT_TRUE(Shows("run.txt")) << Screen();
  ASSERT_TRUE(Keys({"Enter"}));
  // The job's second log is the run's; the information area then shows the run ended as the
  // catalog has it.
  std::vector<node_fixture::Line> lines;
  ASSERT_NO_FATAL_FAILURE(WaitForLogs("Daily", 2, &lines));
  EXPECT_EQ(lines[4].value.substr(0, 8), "4/3/2/0/") << Describe(lines);
  EXPECT_TRUE(Shows("found.txt")) << Screen();

  // The raiser waits for its reply until the test closes its input.
  const std::unique_ptr<program_tree::InstallTree> client = ClientTree("krsyscatalog", port_);
  program_tree::Process raiser;
  ASSERT_TRUE(raiser.Start(client->Bin() / "krsyscatalog",
                           AsAdministrator({"detach", "find:home:Daily:300",
                                            "alert:@2:1234:1000005", "hold", "reply"})));
  ASSERT_EQ(raiser.WaitForLine("alert ").rfind("alert 0 ", 0), 0u)
      << testing::PrintToString(raiser.Seen());
  EXPECT_TRUE(Shows("alert_sign.txt")) << Screen();
  ASSERT_TRUE(Keys({"C-a"}));
  EXPECT_TRUE(Shows("alerts.txt")) << Screen();
  ASSERT_TRUE(Keys({"Enter"}));
  EXPECT_TRUE(Shows("alert.txt")) << Screen();
  ASSERT_TRUE(Keys({"Enter"}));
  EXPECT_TRUE(Shows("alerts_answered.txt")) << Screen();
  raiser.CloseInput();
  EXPECT_EQ(raiser.WaitForLine("reply "), "reply 0 1") << testing::PrintToString(raiser.Seen());
  EXPECT_EQ(raiser.WaitForExit(), 0);
  // The sign goes with the alert.
  ASSERT_TRUE(Keys({"Escape"}));
  EXPECT_TRUE(Shows("found.txt")) << Screen();

  // An object the run backed up again lists the run's instance after the first run's.
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_TRUE(ShowsText("Name pattern:")) << Screen();
  ASSERT_TRUE(Typed("Medium*Object 0"));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(Shows("object.txt")) << Screen();
  ASSERT_TRUE(Keys({"F2"}));
  ASSERT_TRUE(Shows("object_commands.txt")) << Screen();
  ASSERT_TRUE(Keys({"Enter"}));
  EXPECT_TRUE(Shows("instances.txt")) << Screen();
  ASSERT_TRUE(Keys({"Escape"}));
  EXPECT_TRUE(Shows("object.txt")) << Screen();

  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

// The node's machine, found below the network container, is shown running in the information
// area: the node has finished starting, and its catalog knows it.
TEST_F(ConsoleTest, TheNodesMachineIsShownRunning) {
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Name pattern:", console_fixture::Machine()));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(ShowsText("  └─" + console_fixture::Machine())) << Screen();
  EXPECT_TRUE(ShowsText("│ State: Running ")) << Screen();
  EXPECT_EQ(Screen().find("Starting"), std::string::npos) << Screen();
  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

}  // namespace
