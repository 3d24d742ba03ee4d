// Logins, rights and tickets over real processes: the catalog service on a fresh catalog, the
// administrator's first login setting the password, a user with rights on one folder, that
// user's ticket handed to another process, and a login again after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_service.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kSecurity[] = "00001002-00000000-00000000-ffff0003";
constexpr char kAdminPassword[] = "Adm1n-first";
constexpr char kUserPassword[] = "B-secret-7";

// The fields of a step's line: its name, its status and the value it wrote.
struct Line {
  std::string step;
  uint32_t status = 0xFFFFFFFF;
  std::string value;
};

Line Parse(const std::string& text) {
  std::istringstream in(text);
  Line line;
  in >> line.step >> line.status >> line.value;
  return line;
}

class CatalogLoginTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_)); }

  void TearDown() override { catalog_.Stop(&service_); }

  // A client install tree whose profile names the service as the domain's catalog server.
  std::unique_ptr<InstallTree> ClientTree() {
    auto tree =
        std::make_unique<InstallTree>(catalog_.port(), std::vector<std::string>{"krsyscatalog"});
    std::ofstream(tree->Profile())
        << "[configuration]\nport=" << catalog_.port()
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << catalog_.port()
        << "\n[debug]\ndebugOutput=\n";
    return tree;
  }

  // Starts a client with the steps; its lines are read with Next.
  void Start(Process* client, InstallTree* tree, const std::vector<std::string>& steps) {
    ASSERT_TRUE(client->Start(tree->Bin() / "krsyscatalog", steps));
  }

  static Line Next(Process* client, const std::string& step) {
    return Parse(client->WaitForLine(step + " "));
  }

  // Runs a client to its end; its lines in step order.
  std::vector<Line> Run(const std::vector<std::string>& steps) {
    std::unique_ptr<InstallTree> tree = ClientTree();
    Process client;
    std::vector<Line> lines;
    if (!client.Start(tree->Bin() / "krsyscatalog", steps)) return lines;
    client.CloseInput();
    for (const std::string& text : client.ReadToEnd()) lines.push_back(Parse(text));
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    return lines;
  }

  catalog_service::CatalogService catalog_;
  Process service_;
};

TEST_F(CatalogLoginTest, AUserWithRightsOnOneFolderSeesItAloneAndItsTicketWorksElsewhere) {
  // The administrator's first login needs a password; the handler sets one and logs in.
  const std::vector<Line> admin =
      Run({std::string("login:admin::") + kAdminPassword, "detach", "add:root:230:Folder B",
           "add:root:230:Folder C", std::string("add:") + kSecurity + ":271:B",
           std::string("password:@4::") + kUserPassword, "grant:@4:@2:4"});
  ASSERT_EQ(admin.size(), 7u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : admin) EXPECT_EQ(line.status, 0u) << line.step;
  const std::string folder = admin[2].value;
  const std::string other = admin[3].value;
  const std::string user = admin[4].value;

  // User B over TCP: sees the folder and not its sibling, and cannot raise its own rights.
  std::unique_ptr<InstallTree> tree = ClientTree();
  Process first;
  ASSERT_NO_FATAL_FAILURE(
      Start(&first, tree.get(),
            {std::string("login:B:") + kUserPassword, "ticket", "detach", "get:" + folder,
             "get:" + other, "grant:" + user + ":root:7f", "hold"}));
  EXPECT_EQ(Next(&first, "login").status, 0u);
  const Line ticket = Next(&first, "ticket");
  ASSERT_EQ(ticket.status, 0u);
  EXPECT_EQ(Next(&first, "detach").status, 0u);
  EXPECT_EQ(Next(&first, "get").status, 0u) << "the folder";
  EXPECT_EQ(Next(&first, "get").status, 1001u) << "its sibling";
  EXPECT_EQ(Next(&first, "grant").status, 1001u) << "its own rights";

  // The ticket gives B's user id in another process; one changed check value does not.
  const std::vector<Line> fourth = Run({"whoami:" + ticket.value, "authenticate:" + ticket.value});
  ASSERT_EQ(fourth.size(), 2u);
  EXPECT_EQ(fourth[0].status, 0u);
  EXPECT_EQ(fourth[0].value, user);
  EXPECT_EQ(fourth[1].status, 0u);
  std::string changed = ticket.value;
  changed.back() = changed.back() == '1' ? '2' : '1';
  const std::vector<Line> forged = Run({"whoami:" + changed});
  ASSERT_EQ(forged.size(), 1u);
  EXPECT_EQ(forged[0].status, 1023u);

  // The ticket ends with the connection it was issued on.
  first.CloseInput();
  EXPECT_EQ(Next(&first, "hold").status, 0u);
  EXPECT_EQ(first.WaitForExit(), 0);
  const std::vector<Line> late = Run({"whoami:" + ticket.value});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(late[0].status, 0u);

  // After a restart B logs in again.
  catalog_.Stop(&service_);
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  const std::vector<Line> again = Run({std::string("login:B:") + kUserPassword});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, 0u);
}

}  // namespace
