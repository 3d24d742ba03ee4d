// The class-layer client over real processes: a catalog server and clients that log in with
// KEntContext by name and password and by ticket, resolve display paths, add paths below the
// node's machine, list and find machines, and open a job to change it while another process
// sees its lock until it is closed or its holder is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kProgram[] = "krsysclasses";

class CatalogClassesTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    tree_ = std::make_unique<InstallTree>(catalog_.port(), std::vector<std::string>{kProgram});
    std::ofstream(tree_->Profile())
        << "[configuration]\nport=" << catalog_.port()
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << catalog_.port()
        << "\n[debug]\ndebugOutput=\n";
  }

  // The class client's steps after a login as the administrator.
  std::vector<std::string> Admin(std::vector<std::string> steps) const {
    steps.insert(steps.begin(), std::string("login:admin:") + catalog_client::kAdminPassword);
    return steps;
  }
  void StartClasses(Process* client, const std::vector<std::string>& steps) {
    ASSERT_TRUE(client->Start(tree_->Bin() / kProgram, steps));
  }
  std::vector<Line> RunClasses(const std::vector<std::string>& steps) {
    Process client;
    std::vector<Line> lines;
    if (!client.Start(tree_->Bin() / kProgram, steps)) return lines;
    client.CloseInput();
    for (const std::string& text : client.ReadToEnd()) lines.push_back(catalog_client::Parse(text));
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    return lines;
  }
  // Whether the object is locked, as a fresh client sees it.
  std::string LockOf(const std::string& id) {
    const std::vector<Line> lines = RunClasses(Admin({"lockof:" + id}));
    if (lines.size() != 2 || lines[1].status != 0) return "?";
    return lines[1].value;
  }

  std::unique_ptr<InstallTree> tree_;
};

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> Fields(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = value.find('|'); at != std::string::npos;
       start = at + 1, at = value.find('|', start)) {
    parts.push_back(value.substr(start, at - start));
  }
  parts.push_back(value.substr(start));
  return parts;
}

TEST_F(CatalogClassesTest, ClassClientsLogInNamePathsAndChangeAJobUnderItsLock) {
  ASSERT_EQ(Run({FirstAdminLogin()}).at(0).status, 0u);
  const std::vector<Line> made =
      Run({AdminLogin(), "detach", "add:home:301:Desk", "add:@2:340:Nightly"});
  ASSERT_EQ(made.size(), 4u);
  ASSERT_EQ(made[3].status, 0u) << testing::PrintToString(catalog_.Matching("Dtb"));
  const std::string job = made[3].value;

  // By name and password: the node's machine, found again in another case, its display path
  // resolved to its id and back, and a path added below it twice.
  Process first;
  ASSERT_NO_FATAL_FAILURE(
      StartClasses(&first, Admin({"ticket", "hosts", "findhost:@3", "display:@4",
                                  "addpath:@4:600:Extra:601:Leaf", "addpath:@4:600:Extra:601:Leaf",
                                  "open:" + job + ":*.txt", "filter", "hold", "save"})));
  ASSERT_EQ(Next(&first, "login").status, 0u) << testing::PrintToString(first.Seen());
  const Line ticket = Next(&first, "ticket");
  ASSERT_EQ(ticket.status, 0u);
  const Line hosts = Next(&first, "hosts");
  ASSERT_EQ(hosts.status, 0u);
  ASSERT_FALSE(hosts.value.empty()) << "the node's machine";
  const std::string machineName = hosts.value.substr(0, hosts.value.find('/'));
  EXPECT_EQ(Next(&first, "findhost").status, 0u) << "the host list's first machine";
  EXPECT_EQ(Next(&first, "display").status, 0u);
  const Line added = Next(&first, "addpath");
  ASSERT_EQ(added.status, 0u) << testing::PrintToString(first.Seen());
  EXPECT_EQ(Next(&first, "addpath").value, added.value)
      << "a second call finds what the first made";
  const Line opened = Next(&first, "open");
  ASSERT_EQ(opened.status, 0u) << testing::PrintToString(first.Seen());
  EXPECT_EQ(Next(&first, "filter").value, "*.txt");

  // The same again through the procedural name, and by this one's ticket in another process.
  const std::vector<Line> named = RunClasses(
      Admin({"findhost:" + Upper(machineName), "display:@2", "addpath:@2:600:Extra:601:Leaf"}));
  ASSERT_EQ(named.size(), 4u);
  ASSERT_EQ(named[1].status, 0u) << "a machine found in another case";
  const std::vector<std::string> display = Fields(named[2].value);
  ASSERT_EQ(named[2].status, 0u);
  ASSERT_EQ(display.size(), 3u);
  EXPECT_EQ(display[1], named[1].value) << "the display path resolves to the machine";
  EXPECT_EQ(display[2], display[0]) << "and the machine's display path is the same text";
  EXPECT_NE(display[0].find(machineName), std::string::npos);
  EXPECT_EQ(named[3].status, 0u);
  EXPECT_EQ(named[3].value, added.value);
  const std::vector<Line> byTicket =
      RunClasses({"ticketlogin:" + ticket.value, "hosts", "findhost:" + machineName,
                  "addpath:@3:600:Extra:601:Leaf"});
  ASSERT_EQ(byTicket.size(), 4u);
  EXPECT_EQ(byTicket[0].status, 0u) << "a login by the first client's ticket";
  EXPECT_EQ(byTicket[1].value, hosts.value);
  EXPECT_EQ(byTicket[2].value, named[1].value);
  EXPECT_EQ(byTicket[3].value, named[3].value) << "the path added once has one id";

  // The job stays locked while the first client holds it open, and is saved at its close.
  EXPECT_NE(LockOf(job), "0");
  first.CloseInput();
  EXPECT_EQ(Next(&first, "hold").status, 0u);
  EXPECT_EQ(Next(&first, "save").status, 0u) << testing::PrintToString(first.Seen());
  EXPECT_EQ(first.WaitForExit(), 0);
  EXPECT_EQ(LockOf(job), "0");
  const std::vector<Line> reopened = RunClasses(Admin({"open:" + job, "filter", "discard"}));
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_EQ(reopened[2].value, "*.txt") << "the saved include filter";

  // A holder that is killed: its lock goes with its connection.
  Process holder;
  ASSERT_NO_FATAL_FAILURE(StartClasses(&holder, Admin({"open:" + job, "hold"})));
  ASSERT_EQ(Next(&holder, "open").status, 0u) << testing::PrintToString(holder.Seen());
  EXPECT_NE(LockOf(job), "0");
  holder.Kill();
  (void)holder.WaitForExit();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string lock = LockOf(job);
  while (lock != "0" && std::chrono::steady_clock::now() < deadline) lock = LockOf(job);
  EXPECT_EQ(lock, "0") << "unlocked once the catalog sees the holder's connection end";
}

}  // namespace
