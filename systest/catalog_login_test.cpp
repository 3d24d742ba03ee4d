// Logins, rights and tickets over real processes: the catalog service on a fresh catalog, the
// administrator's first login setting the password, a user with rights on one folder, that
// user's ticket handed to another process, and a login again after a restart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kUserPassword[] = "B-secret-7";

using CatalogLoginTest = catalog_client::CatalogClientTest;

TEST_F(CatalogLoginTest, AUserWithRightsOnOneFolderSeesItAloneAndItsTicketWorksElsewhere) {
  // The administrator's first login needs a password; the handler sets one and logs in.
  const std::vector<Line> admin =
      Run({FirstAdminLogin(), "detach", "add:root:230:Folder B", "add:root:230:Folder C",
           "add:security:271:B", std::string("password:@4::") + kUserPassword, "grant:@4:@2:4"});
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
