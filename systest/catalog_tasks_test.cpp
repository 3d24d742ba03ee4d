// Tasks over real processes: a client's run of a job of jobs whose members are empty jobs of
// jobs runs each member as a task of its own, and a task signal from a client that holds no
// task's ticket is refused; a schedule of type "now" has the queue run the group as the user
// who wrote it; a stop while a sequential group waits leaves its next member not attempted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;

using CatalogTasksTest = catalog_client::CatalogClientTest;

constexpr char kTasks[] = "00001002-00000000-00000000-ffff000c";  // the task container
constexpr char kUserPassword[] = "Una-runs-1";

TEST_F(CatalogTasksTest, AGroupRunsItsMembersAsTasksAndASignalWithoutATicketIsRefused) {
  const std::vector<Line> first = Run({FirstAdminLogin()});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);

  // Steps 3 and 4 are the members, 5 the group.
  const std::vector<std::string> handles = {"0", "1", "a0001", "ffffffffffffffff"};
  std::vector<std::string> steps = {AdminLogin(),
                                    "detach",
                                    "add:home:301:Ops",
                                    "add:@2:330:First member",
                                    "add:@2:330:Second member",
                                    "add:@2:330:Group",
                                    "members:@5:@3:@4",
                                    "control:@5:40000",
                                    "ended:@5",
                                    "ended:@3",
                                    "ended:@4"};
  for (const std::string& handle : handles) steps.push_back("signal:" + handle);
  steps.push_back(std::string("walk:") + kTasks);
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (size_t i = 0; i < 8; ++i)
    ASSERT_EQ(lines[i].status, 0u) << steps[i] << testing::PrintToString(catalog_.Matching("Dtb:"));

  // State, selected, completed, failed, not attempted, result, started.
  ASSERT_EQ(lines[8].status, 0u) << lines[8].value;
  EXPECT_EQ(lines[8].value, "4/2/2/0/0/0/1") << "the group";
  for (size_t member : {9u, 10u}) {
    ASSERT_EQ(lines[member].status, 0u) << steps[member] << " " << lines[member].value;
    EXPECT_EQ(lines[member].value, "4/0/0/0/0/0/1") << steps[member] << ": ran as a task and ended";
  }
  for (size_t i = 0; i < handles.size(); ++i)
    EXPECT_EQ(lines[11 + i].status, 1001u) << "task handle " << handles[i];
  // The task container holds a task of each job: the group and its two members.
  const Line& tasks = lines[11 + handles.size()];
  ASSERT_EQ(tasks.status, 0u);
  EXPECT_EQ(tasks.value.substr(0, tasks.value.find('/')), "3") << tasks.value;
}

// One step's fields split at "/".
std::vector<std::string> Words(const std::string& value) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t at = value.find('/'); at != std::string::npos; at = value.find('/', start)) {
    words.push_back(value.substr(start, at - start));
    start = at + 1;
  }
  words.push_back(value.substr(start));
  return words;
}

TEST_F(CatalogTasksTest, AScheduleOfTypeNowRunsTheGroupAsItsWriterAndIsThenDone) {
  // Una is a user of her own, not the administrator.
  const std::vector<Line> admin =
      Run({FirstAdminLogin(), "detach", "add:security:271:Una",
           std::string("password:@2::") + kUserPassword, "find:home:Una:0"});
  ASSERT_EQ(admin.size(), 5u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : admin) ASSERT_EQ(line.status, 0u) << line.step;
  const std::string una = admin[2].value;
  const std::string home = admin[4].value;  // the container a new user gets

  // Steps 3 and 4 are the members, 5 the group.
  const std::vector<std::string> steps = {std::string("login:Una:") + kUserPassword,
                                          "detach",
                                          "add:" + home + ":320:Nightly work",
                                          "add:@2:330:First member",
                                          "add:@2:330:Second member",
                                          "add:@2:330:Group",
                                          "members:@5:@3:@4",
                                          "schedule:@5:1",
                                          "ended:@5",
                                          "ended:@3",
                                          "ended:@4",
                                          "queue:@5",
                                          "runas:@5",
                                          "runas:@3",
                                          "control:@5:40000",
                                          "stopwith:@5:5",
                                          "ended:@5",
                                          "seealert:@5",
                                          "logs:@5",
                                          "loglines:@5"};
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i].status, 0u)
        << steps[i] << " " << lines[i].value << testing::PrintToString(catalog_.Matching("Dtb:"));

  // The queue started the group on its own; it ran both members and ended.
  EXPECT_EQ(lines[8].value, "4/2/2/0/0/0/1") << "the group";
  EXPECT_EQ(lines[9].value, "4/0/0/0/0/0/1") << "the first member ran";
  EXPECT_EQ(lines[10].value, "4/0/0/0/0/0/1") << "the second member ran";
  const std::vector<std::string> queue = Words(lines[11].value);
  ASSERT_EQ(queue.size(), 3u) << lines[11].value;
  EXPECT_EQ(queue[0], "0") << "a run of type \"now\" is done once it has run";
  EXPECT_EQ(queue[2], una) << "the schedule is its writer's";
  EXPECT_EQ(lines[12].value, una) << "the group ran as its schedule's owner";
  EXPECT_EQ(lines[13].value, una) << "and so did its members";

  // The second run, stopped with status 5, leaves an alert on the group and its log's
  // closing block.
  const std::vector<std::string> stopped = Words(lines[16].value);
  ASSERT_EQ(stopped.size(), 7u) << lines[16].value;
  EXPECT_EQ(stopped[0], "4");
  EXPECT_EQ(stopped[5], "5") << "the run's result";
  const std::vector<std::string> alert = Words(lines[17].value);
  ASSERT_EQ(alert.size(), 3u) << lines[17].value;
  EXPECT_EQ(alert[1], "5") << "the alert carries the run's result";
  EXPECT_EQ(Words(lines[18].value)[0], "2") << "one log for each run";
  const std::string& log = lines[19].value;
  EXPECT_NE(log.find(":Selected:2"), std::string::npos) << log;
}

TEST_F(CatalogTasksTest,
       ASequentialGroupStoppedWhileItWaitsEndsWith66AndCountsTheMemberNeverStarted) {
  const std::vector<Line> first = Run({FirstAdminLogin()});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);
  // The group starts its first member and waits before it looks again; the stop comes once
  // that member has ended, before the second one is started.
  const std::vector<std::string> steps = {AdminLogin(),
                                          "detach",
                                          "add:home:301:Ops",
                                          "add:@2:330:First member",
                                          "add:@2:330:Second member",
                                          "add:@2:330:Group",
                                          "members:@5:@3:@4",
                                          "control:@5:40000",
                                          "ended:@3",
                                          "control:@5:40001",
                                          "ended:@5",
                                          "runas:@4"};
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i].status, 0u) << steps[i] << " " << lines[i].value;
  // State, selected, completed, failed, not attempted, result, started.
  EXPECT_EQ(lines[8].value, "4/0/0/0/0/0/1") << "the first member ran";
  EXPECT_EQ(lines[10].value, "4/2/1/0/1/66/1") << "the group";
  EXPECT_EQ(lines[11].value, "00000000-00000000-00000000-00000000")
      << "the second member never ran";
}

}  // namespace
