// End to end over loopback: krlinsdr as the catalog server and a Windows-build node on a world
// of its own. An administrator's ticket has the node's Application and System logs exported
// into its temporary folder, copied back through a ticket open and released; without a ticket
// the catalog gave, nothing is exported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "osux_fixture.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::Process;
using win_node::ReadBytes;
using win_node::WindowsNode;

constexpr uint32_t kAccessDenied = 99;
constexpr uint32_t kUnknownTicket = 4;
constexpr uint32_t kNoRights = 1001;
constexpr char kUserPassword[] = "B-secret-7";
constexpr char kAlertText[] = "Backup of win-node failed";
// The node's alert: error and information flags together log an error event.
constexpr char kAlertFlags[] = "50000";
constexpr char kErrorEvent[] = "event=1\\t0xC0020001\\tKRBackup\\tBackup of win-node failed";
constexpr char kExported[][20] = {"Application.evtx", "System.evtx"};
constexpr char kLogs[] =
    "[Application]\nevent=4\\t0x00000064\\tDisk\\tvolume C: checked\n"
    "[System]\nevent=1\\t0x00001B58\\tService Control Manager\\ta service failed\n"
    "event=4\\t0x0000177D\\tEventLog\\tthe log service started\n";

// A log's section of the world's "eventlog" file, as its backup holds it.
std::string Section(const std::string& file, const std::string& log) {
  const size_t start = file.find("[" + log + "]\n");
  if (start == std::string::npos) return "";
  const size_t end = file.find("\n[", start);
  return file.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class WindowsLogExportTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    catalog_client::CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = std::make_unique<WindowsNode>(catalog_.port(), kLogs);
    ASSERT_NO_FATAL_FAILURE(node_->Start(&host_));
    ASSERT_TRUE(WindowsNode::WaitForRegistration(&host_)) << testing::PrintToString(host_.Seen());
  }

  void TearDown() override {
    if (node_ != nullptr) node_->Stop(&host_);
    catalog_client::CatalogClientTest::TearDown();
  }

  std::string Step(const std::string& ticket) const {
    std::string step =
        "syslogs:" + std::to_string(node_->port()) + ":" + ticket + ":" + copies_.path().string();
    for (const char* name : kExported) step += std::string(":") + name;
    return step;
  }

  // The exported files still in the node's temporary folder.
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> left;
    for (const char* name : kExported) {
      if (fs::exists(node_->Tree() / "temp" / name)) left.emplace_back(name);
    }
    return left;
  }

  std::unique_ptr<WindowsNode> node_;
  Process host_;
  osux_fixture::TempDir copies_;
};

TEST_F(WindowsLogExportTest, AnAdministratorsTicketExportsBothLogsAndTheReleaseDeletesThem) {
  ASSERT_EQ(WindowsNode::Command(&host_, std::string("alert ") + kAlertFlags + " " + kAlertText),
            "alert 0");
  const std::vector<Line> lines = Run({FirstAdminLogin(), Step("ticket")});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, 0u);
  EXPECT_EQ(lines[1].status, 0u) << lines[1].value;
  EXPECT_EQ(lines[1].value, "done");

  // The copies are the world's logs as they stood, the node's alert the Application log's last.
  const std::string world = ReadBytes(node_->World() / "eventlog");
  const std::string application = ReadBytes(copies_.path() / "Application.evtx");
  EXPECT_EQ(application, Section(world, "Application"));
  EXPECT_TRUE(application.ends_with(std::string(kErrorEvent) + "\n")) << application;
  EXPECT_NE(application.find("volume C: checked"), std::string::npos) << application;
  const std::string system = ReadBytes(copies_.path() / "System.evtx");
  EXPECT_EQ(system, Section(kLogs, "System"));
  EXPECT_TRUE(LeftInTemp().empty()) << testing::PrintToString(LeftInTemp());
}

TEST_F(WindowsLogExportTest, WithoutATicketHoldingTheNodesRightNothingIsExported) {
  // A user of the catalog who holds no right on the node's machine.
  const std::vector<Line> setup = Run({FirstAdminLogin(), "detach", "add:security:271:B",
                                       std::string("password:@2::") + kUserPassword});
  ASSERT_EQ(setup.size(), 4u);
  for (const Line& line : setup) ASSERT_EQ(line.status, 0u) << line.step;
  const struct {
    const char* login;  // null: no login
    const char* ticket;
    uint32_t status;
    const char* step;
  } cases[] = {
      {nullptr, "none", kAccessDenied, "export"},
      {nullptr, "forged", kUnknownTicket, "authenticate"},
      {"login:B:", "ticket", kNoRights, "authenticate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    if (c.login != nullptr) steps.push_back(std::string(c.login) + kUserPassword);
    steps.push_back(Step(c.ticket));
    const std::vector<Line> lines = Run(steps);
    ASSERT_EQ(lines.size(), steps.size()) << c.ticket;
    if (c.login != nullptr) {
      EXPECT_EQ(lines.front().status, 0u) << "login";
    }
    EXPECT_EQ(lines.back().status, c.status) << c.ticket;
    EXPECT_EQ(lines.back().value, c.step) << c.ticket;
    EXPECT_TRUE(LeftInTemp().empty()) << c.ticket << testing::PrintToString(LeftInTemp());
    EXPECT_TRUE(fs::is_empty(copies_.path())) << c.ticket;
  }
}

}  // namespace
