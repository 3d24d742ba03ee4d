// Media sessions and alerts over real processes: a client opens a session on a medium, adds a
// thousand instances on two media and closes it; the instances read only once it is closed, a
// third process can neither close the session nor add to it, and a restart lists them again.
// Deleting both media of a closed session marks it; the removal scan, on the period the
// service's profile sets, frees its records and deletes it, and the object's slots take new
// instances again.
// An alert one client raises is answered by another that may see its object, while a user who
// may not see it neither finds nor answers it.
#include <gtest/gtest.h>

#include <algorithm>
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

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t from = 0; from <= text.size();) {
    const size_t slash = std::min(text.find('/', from), text.size());
    words.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
  return words;
}

// The service scans for marked sessions once a period, five minutes unless its profile sets
// seconds: the marks are read on the five-minute period, before any scan could run, and the
// service restarted on a one-second period for the scan. The wait for it is bounded far past
// one period and below the bound on a client's silence.
constexpr char kScanPeriod[] = "sessionScanPeriod=1\n";
constexpr char kScanWaitStep[] = "45";

TEST_F(CatalogSessionsTest, DeletedMediaRetireTheirSessionWhichTheScanRemovesFreeingItsSlots) {
  const std::vector<Line> setup =
      Run({FirstAdminLogin(), "detach", "add:home:301:Vault", "add:@2:361:Medium-A",
           "add:@2:361:Medium-B", "add:@2:361:Medium-C", MediaProperty("@3"), MediaProperty("@4"),
           MediaProperty("@5"), "add:@2:320:Backed-up", "child:root:Control", "child:@10:Sessions",
           "add:security:271:B", std::string("password:@12::") + kPasswordB});
  ASSERT_EQ(setup.size(), 14u);
  for (const Line& line : setup)
    ASSERT_EQ(line.status, 0u) << line.step << testing::PrintToString(catalog_.Matching("Dtb"));
  const std::string vault = setup[2].value;
  const std::string a = setup[3].value;
  const std::string b = setup[4].value;
  const std::string c = setup[5].value;
  const std::string object = setup[9].value;
  const std::string sessions = setup[11].value;

  // Sixteen instances fill the object's own slots, eight on each medium.
  const std::vector<Line> written =
      Run({AdminLogin(), "detach", "open:" + a + ":1700000000",
           "instances:" + object + ":16:" + a + ":" + b, "close", "listins:" + object,
           "insrecords:" + object, "marks:" + sessions, "count:" + vault});
  ASSERT_EQ(written.size(), 9u);
  for (const Line& line : written) ASSERT_EQ(line.status, 0u) << line.step;
  EXPECT_EQ(written[5].value, "16/8/8");
  const std::string records = written[6].value;
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(written[7].value, "1/0");
  EXPECT_EQ(written[8].value, "16");

  // Who may not delete a medium leaves its session as it was.
  const std::vector<Line> refused =
      Run({std::string("login:B:") + kPasswordB, "detach", "delete:" + a});
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].status, 0u);
  EXPECT_NE(refused[2].status, 0u);

  const std::vector<Line> deleted =
      Run({AdminLogin(), "detach", "listins:" + object, "delete:" + a, "marks:" + sessions,
           "listins:" + object, "delete:" + b, "get:" + a, "get:" + b, "marks:" + sessions,
           "listins:" + object});
  ASSERT_EQ(deleted.size(), 11u);
  EXPECT_EQ(deleted[2].value, "16/8/8") << "a refused delete retired nothing";
  EXPECT_EQ(deleted[3].status, 0u);
  EXPECT_EQ(deleted[4].value, "1/0") << "medium B still holds the session";
  EXPECT_EQ(deleted[5].value, "8/8") << "the instances on B stay";
  EXPECT_EQ(deleted[6].status, 0u);
  EXPECT_NE(deleted[7].status, 0u) << "medium A is gone";
  EXPECT_NE(deleted[8].status, 0u) << "medium B is gone";
  EXPECT_EQ(deleted[9].status, 0u);
  EXPECT_EQ(deleted[9].value, "1/1") << "its last medium gone, the session is marked";
  EXPECT_EQ(deleted[10].value, "0");

  // The scan deletes the session object.
  catalog_.Stop(&service_);
  catalog_.Configure(kScanPeriod);
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  const std::vector<Line> waited =
      Run({AdminLogin(), "detach", "marks:" + sessions + ":" + kScanWaitStep});
  ASSERT_EQ(waited.size(), 3u);
  ASSERT_EQ(waited[2].status, 0u);
  ASSERT_EQ(waited[2].value, "0/0") << testing::PrintToString(catalog_.Matching("Dtb"));

  // A new session on a third medium takes records the scan freed and the object's slots.
  const std::vector<Line> again =
      Run({AdminLogin(), "detach", "open:" + c + ":1700000100",
           "instances:" + object + ":16:" + c + ":" + c, "close", "listins:" + object,
           "insrecords:" + object, "marks:" + sessions, "count:" + vault});
  ASSERT_EQ(again.size(), 9u);
  for (const Line& line : again) ASSERT_EQ(line.status, 0u) << line.step;
  EXPECT_EQ(again[5].value, "16/16") << "only the new instances are listed";
  const std::vector<std::string> freed = Words(records);
  for (const std::string& record : Words(again[6].value))
    EXPECT_NE(std::find(freed.begin(), freed.end(), record), freed.end())
        << "record " << record << " is not one the removed session held: " << records;
  EXPECT_EQ(again[7].value, "1/0");
  EXPECT_EQ(again[8].value, "16") << "the container counts only the new instances";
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
