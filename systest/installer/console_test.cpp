// The console installer in a real terminal: krlincin runs a script's screens in a tmux pane on
// a private server. A resize while its status window is up behind a waiting prompt, and Ctrl+L
// while the prompt waits, draw the screens again and the prompt waits on; what the script printed
// meanwhile never shows on the screens, and the terminal's modes are as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "pane.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;
using pane::Joined;

constexpr char kScript[] = R"(number main() {
  loadMessage(0x2B, "xxxkit");
  insInitUI();
  echonl("printed under the screens");
  insOpenStatus(0xE0011, 0, "", 0, 0, 0, 0, 0, 0, 0);
  insUpdateStatus(0xE0012, "copying the programs");
  error answer;
  answer = insPrompt("Go on", "<p>Shall the installation go on?</p>", 0);
  insCloseStatus(0);
  insDeinitUI();
  echonl("after the screens $1", answer);
  return 0;
}
)";

constexpr char kPrompt[] = "Shall the installation go on?";

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    tree_ = std::make_unique<program_tree::InstallTree>(port, std::vector<std::string>{"krlincin"});
    for (const char* catalog : {"krcuiins.msg", "krcuiwin.msg", "krxxxkit.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    tree_->Bin() / "resource" / catalog);
    }
    fs::create_directories(tree_->Path() / "scripts");
    std::ofstream(tree_->Path() / "scripts" / "install.scr") << kScript;
    const fs::path folder = tree_->Path();
    // The pane stays after its shell, so what the program left on the terminal can be read.
    std::ofstream(folder / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                        << "set -g status off\n"
                                        << "set -g remain-on-exit on\n";
    std::ofstream(folder / "run.sh") << "stty -g > before\n"
                                     << "KR_SERVICE_ROOT='" << tree_->Root().string() << "' '"
                                     << (tree_->Bin() / "krlincin").string() << "'\n"
                                     << "echo $? > status\n"
                                     << "stty -g > after\n"
                                     << "tmux wait-for -S ended\n";
    pane_ = std::make_unique<pane::Pane>(folder, "krcin" + std::to_string(getpid()));
    ASSERT_TRUE(pane_->Start(folder / "tmux.conf", 80, 24, "sh run.sh"));
  }
  void TearDown() override {
    if (pane_ != nullptr && pane_->Started()) {
      EXPECT_TRUE(pane_->Stop());
    }
  }

  bool Shows(const std::vector<std::string>& texts) {
    return pane_->WaitFor([&](const std::vector<std::string>& pane) {
      const std::string joined = Joined(pane);
      for (const std::string& text : texts) {
        if (joined.find(text) == std::string::npos) return false;
      }
      return true;
    });
  }
  std::string Read(const char* name) { return pane::ReadFile(tree_->Path() / name); }

  std::unique_ptr<program_tree::InstallTree> tree_;
  std::unique_ptr<pane::Pane> pane_;
};

TEST_F(ConsoleTest, ResizeAndCtrlLRedrawTheWaitingScreenAndOutputFollowsTheScreens) {
  ASSERT_TRUE(Shows({kPrompt, "Installation for Linux"})) << Joined(pane_->Shown());
  // Printed under curses it would be on the screens now.
  EXPECT_EQ(Joined(pane_->Shown()).find("printed under"), std::string::npos)
      << Joined(pane_->Shown());

  // Each redraw comes from the windows: the pane is cleared behind the program's back first.
  const struct {
    const char* name;
    int columns;  // 0: no resize, Ctrl+L instead
    int rows;
  } redraws[] = {{"wider", 100, 30}, {"Ctrl+L", 0, 0}, {"back to 80 x 24", 80, 24}};
  for (const auto& redraw : redraws) {
    SCOPED_TRACE(redraw.name);
    ASSERT_TRUE(pane_->Clear());
    ASSERT_TRUE(pane_->WaitFor([](const std::vector<std::string>& pane) { return pane.empty(); }))
        << Joined(pane_->Shown());
    if (redraw.columns != 0) {
      ASSERT_TRUE(pane_->Resize(redraw.columns, redraw.rows));
    } else {
      ASSERT_TRUE(pane_->Keys({"C-l"}));
    }
    EXPECT_TRUE(Shows({kPrompt, "Installation for Linux"})) << Joined(pane_->Shown());
  }

  // The prompt still waits: F10 answers it and the installation ends.
  ASSERT_TRUE(pane_->Keys({"F10"}));
  ASSERT_TRUE(pane_->Tmux({"wait-for", "ended"}));
  EXPECT_EQ(Read("status"), "0\n");
  EXPECT_FALSE(Read("before").empty());
  EXPECT_EQ(Read("after"), Read("before"));
  ASSERT_TRUE(Shows({"after the screens 0"})) << Joined(pane_->Shown());
  const std::string shown = Joined(pane_->Shown());
  EXPECT_EQ(shown.find(kPrompt), std::string::npos) << shown;
}

}  // namespace
