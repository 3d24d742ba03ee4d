// Media sessions and alerts over real processes: a client opens a session on a medium, adds a
// thousand instances on two media and closes it; the instances read only once it is closed, a
// third process can neither close the session nor add to it, and a restart lists them again.
// An alert one client raises is answered by another that may see its object, while a user who
// may not see it neither finds nor answers it.
#include <gtest/gtest.h>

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

constexpr char kPasswordB[] = "B-secret-2";

using CatalogSessionsTest = catalog_client::CatalogClientTest;

// The step that gives a medium its media property, whose flags and info word the sessions keep.
std::string MediaProperty(const std::string& medium) {
  return "put:" + medium + ":10111:medium:2880";
}

TEST_F(CatalogSessionsTest, InstancesOfAClosedSessionReadBackAndItsHandleServesOnlyItsOwner) {
  const std::vector<Line> first = Run({FirstAdminLogin()});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);

  // Two media and the object that gets the instances, in a user's container.
  const std::vector<Line> setup = Run(
      {AdminLogin(), "detach", "add:home:301:Vault", "add:@2:361:Medium-A", "add:@2:361:Medium-B",
       MediaProperty("@3"), MediaProperty("@4"), "add:@2:320:Backed-up"});
  ASSERT_EQ(setup.size(), 8u);
  for (const Line& line : setup)
    ASSERT_EQ(line.status, 0u) << line.step << testing::PrintToString(catalog_.Matching("Dtb"));
  const std::string a = setup[3].value;
  const std::string b = setup[4].value;
  const std::string vault = setup[2].value;
  const std::string object = setup[7].value;

  // The writer keeps its session open while another process tries its handle.
  std::unique_ptr<InstallTree> tree = ClientTree();
  Process writer;
  ASSERT_NO_FATAL_FAILURE(
      Start(&writer, tree.get(),
            {AdminLogin(), "detach", "open:" + a + ":1700000000",
             "instances:" + object + ":1000:" + a + ":" + b, "getins:@3", "listins:" + object,
             "hold", "close", "getins:@3", "listins:" + object, "count:" + vault}));
  EXPECT_EQ(Next(&writer, "login").status, 0u);
  EXPECT_EQ(Next(&writer, "detach").status, 0u);
  const Line session = Next(&writer, "open");
  ASSERT_EQ(session.status, 0u) << testing::PrintToString(catalog_.Matching("Dtb"));
  const Line added = Next(&writer, "instances");
  ASSERT_EQ(added.status, 0u);
  EXPECT_EQ(added.value, "1000");
  EXPECT_EQ(Next(&writer, "getins").status, 1398u) << "an open session's instance";
  const Line hidden = Next(&writer, "listins");
  EXPECT_EQ(hidden.status, 0u);
  EXPECT_EQ(hidden.value, "0");

  const std::vector<Line> other =
      Run({AdminLogin(), "detach", "close:" + session.value,
           "instances:" + object + ":2:" + a + ":" + b + ":" + session.value});
  ASSERT_EQ(other.size(), 4u);
  EXPECT_EQ(other[2].status, 1001u);
  EXPECT_EQ(other[3].status, 1001u);
  EXPECT_EQ(other[3].value, "0");

  writer.CloseInput();
  EXPECT_EQ(Next(&writer, "hold").status, 0u);
  EXPECT_EQ(Next(&writer, "close").status, 0u);
  EXPECT_EQ(Next(&writer, "getins").status, 0u);
  const Line listed = Next(&writer, "listins");
  EXPECT_EQ(listed.status, 0u);
  EXPECT_EQ(listed.value, "1000/500/500");
  const Line counted = Next(&writer, "count");
  EXPECT_EQ(counted.status, 0u);
  EXPECT_EQ(counted.value, "1000") << "the container's count rose by the instances below it";
  EXPECT_EQ(writer.WaitForExit(), 0);

  catalog_.Stop(&service_);
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  const std::vector<Line> again =
      Run({AdminLogin(), "detach", "listins:" + object, "count:" + vault});
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2].status, 0u);
  EXPECT_EQ(again[2].value, listed.value);
  EXPECT_EQ(again[3].value, counted.value);
}

TEST_F(CatalogSessionsTest, AnAlertIsAnsweredOnlyByWhoMaySeeItsObject) {
  const std::vector<Line> setup =
      Run({FirstAdminLogin(), "detach", "add:security:271:B",
           std::string("password:@2::") + kPasswordB, "add:home:301:Desk"});
  ASSERT_EQ(setup.size(), 5u);
  for (const Line& line : setup) ASSERT_EQ(line.status, 0u) << line.step;
  const std::string desk = setup[4].value;

  // A warning that expects a reply; silent, so that it reaches no system log.
  std::unique_ptr<InstallTree> tree = ClientTree();
  Process raiser;
  ASSERT_NO_FATAL_FAILURE(
      Start(&raiser, tree.get(),
            {AdminLogin(), "detach", "alert:" + desk + ":422:5020000", "reply", "hold", "reply"}));
  EXPECT_EQ(Next(&raiser, "login").status, 0u);
  EXPECT_EQ(Next(&raiser, "detach").status, 0u);
  const Line alert = Next(&raiser, "alert");
  ASSERT_EQ(alert.status, 0u);
  EXPECT_EQ(Next(&raiser, "reply").status, 1039u) << "not answered yet";

  const std::vector<Line> outsider =
      Run({std::string("login:B:") + kPasswordB, "detach", "nextalert",
           "answer:" + alert.value + ":4", "reply:" + alert.value});
  ASSERT_EQ(outsider.size(), 5u);
  EXPECT_EQ(outsider[0].status, 0u);
  EXPECT_EQ(outsider[2].status, 64u);
  EXPECT_EQ(outsider[3].status, 1001u);
  EXPECT_EQ(outsider[4].status, 1001u);

  const std::vector<Line> operatorLines =
      Run({AdminLogin(), "detach", "nextalert", "answer:" + alert.value + ":2", "nextalert"});
  ASSERT_EQ(operatorLines.size(), 5u);
  EXPECT_EQ(operatorLines[2].status, 0u);
  EXPECT_EQ(operatorLines[2].value, alert.value);
  EXPECT_EQ(operatorLines[3].status, 0u);
  EXPECT_EQ(operatorLines[4].status, 64u) << "an answered alert is no longer open";

  raiser.CloseInput();
  EXPECT_EQ(Next(&raiser, "hold").status, 0u);
  const Line answered = Next(&raiser, "reply");
  EXPECT_EQ(answered.status, 0u);
  EXPECT_EQ(answered.value, "2");
  EXPECT_EQ(raiser.WaitForExit(), 0);
}

}  // namespace
