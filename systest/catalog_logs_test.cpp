// Job logs and alerts over real processes: the log the service wrote for a run of a job of
// jobs is listed and read back record by record by another client process, and the alert the
// engine raises for a run that ended with a failure reaches another client, which answers it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "peer_lines.h"

namespace {

using peer_lines::Split;

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;

constexpr uint32_t kNotFound = 64;
constexpr uint32_t kMembersSection = 12;
constexpr uint32_t kJobSection = 3;
constexpr uint32_t kAlertError = 0x40000;

// One decoded log record of a "loglines" line.
struct Record {
  uint32_t section = 0;
  uint32_t type = 0;
  uint32_t value = 0;
  std::string first;
  std::string second;
};

// "N|S:TYPE:VALUE:FIRST:SECOND|...": the count must match the records that follow.
std::vector<Record> Records(const std::string& value) {
  const std::vector<std::string> parts = Split(value, '|');
  std::vector<Record> records;
  EXPECT_EQ(std::strtoul(parts[0].c_str(), nullptr, 10), parts.size() - 1) << value;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::vector<std::string> f = Split(parts[i], ':');
    if (f.size() < 5) {
      ADD_FAILURE() << "record " << parts[i];
      continue;
    }
    Record r;
    r.section = static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10));
    r.type = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    r.value = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
    r.first = f[3];
    // A text holding ":" keeps it.
    r.second = parts[i].substr(f[0].size() + f[1].size() + f[2].size() + f[3].size() + 4);
    records.push_back(r);
  }
  return records;
}

size_t Naming(const std::vector<Record>& records, const std::string& name) {
  size_t found = 0;
  for (const Record& r : records) found += (r.first == name || r.second == name) ? 1 : 0;
  return found;
}

class CatalogLogsTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<Line> first = Run({FirstAdminLogin()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u);
  }

  // Runs the steps and checks that the first `good` of them succeeded.
  std::vector<Line> RunChecked(const std::vector<std::string>& steps, size_t good) {
    std::vector<Line> lines = Run(steps);
    EXPECT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
    for (size_t i = 0; i < good && i < lines.size(); ++i)
      EXPECT_EQ(lines[i].status, 0u) << steps[i] << " " << lines[i].value;
    lines.resize(steps.size());
    return lines;
  }

  // A second client lists the job's logs and reads the last one.
  std::vector<Record> ReadLastLog(const std::string& job) {
    const std::vector<Line> read = RunChecked({AdminLogin(), "logs:" + job, "loglines:" + job}, 3);
    const std::vector<std::string> listed = Split(read[1].value, '/');
    EXPECT_EQ(listed.size(), 2u) << read[1].value;
    EXPECT_EQ(listed[0], "1") << "one run, one log";
    EXPECT_EQ(listed.back(), "4101f001") << "the first log id";
    return Records(read[2].value);
  }
};

TEST_F(CatalogLogsTest, TheLogOfARunIsReadByAnotherProcessWithEveryMemberOnce) {
  // Steps 3 and 4 are the members, 5 the group.
  const std::vector<std::string> steps = {AdminLogin(),
                                          "detach",
                                          "add:home:301:Ops",
                                          "add:@2:330:First member",
                                          "add:@2:330:Second member",
                                          "add:@2:330:Group",
                                          "members:@5:@3:@4",
                                          "control:@5:40000",
                                          "ended:@5"};
  const std::vector<Line> run = RunChecked(steps, steps.size());
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(run[8].value, "4/2/2/0/0/0/1");

  const std::vector<Record> records = ReadLastLog(run[5].value);
  ASSERT_FALSE(records.empty());
  for (const std::string member : {"First_member", "Second_member"}) {
    EXPECT_EQ(Naming(records, member), 1u) << member;
    for (const Record& r : records) {
      if (r.first != member && r.second != member) continue;
      EXPECT_EQ(r.section, kMembersSection) << member;
      EXPECT_EQ(r.value, 0u) << member << " ended without a failure";
    }
  }
  // The job's own section holds the closing block's counts and no failure.
  std::vector<std::string> closing;
  for (const Record& r : records) {
    if (r.section != kJobSection) continue;
    closing.push_back(r.first + " " + r.second);
    EXPECT_EQ(r.value, 0u) << r.first;
  }
  EXPECT_EQ(closing, (std::vector<std::string>{"Selected 2", "Completed 2_(100%)"}));

  // The members ran as tasks of their own, each with a log of its run.
  for (size_t member : {3u, 4u}) ReadLastLog(run[member].value);

  // Rendered as a page into a memory stream, the log shows each member once.
  const std::vector<Line> page = RunChecked(
      {AdminLogin(), "logpage:" + run[5].value + ":4101f001:First member:Second member"}, 2);
  EXPECT_EQ(page[1].value, "1/1");
}

TEST_F(CatalogLogsTest, AnAlertTheEngineRaisesForAFailedRunReachesAnotherClientThatAnswersIt) {
  // Steps 3 to 5 are the members, 6 the group; the stop gives the run its failure.
  const std::vector<std::string> steps = {AdminLogin(),
                                          "detach",
                                          "add:home:301:Ops",
                                          "add:@2:330:Member one",
                                          "add:@2:330:Member two",
                                          "add:@2:330:Member three",
                                          "add:@2:330:Group",
                                          "members:@6:@3:@4:@5",
                                          "control:@6:40000",
                                          "stopwith:@6:5a5a",
                                          "ended:@6"};
  const std::vector<Line> run = RunChecked(steps, steps.size());
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> words = Split(run[10].value, '/');
  ASSERT_EQ(words.size(), 7u) << run[10].value;
  EXPECT_EQ(words[0], "4") << "ended";
  EXPECT_EQ(words[5], std::to_string(0x5A5A)) << "the run's result";
  const std::string group = run[6].value;

  // Another client sees the engine's alert on the group, with the run's result as its code.
  const std::vector<Line> seen = RunChecked({AdminLogin(), "detach", "seealert:" + group}, 3);
  const std::vector<std::string> alert = Split(seen[2].value, '/');
  ASSERT_EQ(alert.size(), 3u) << seen[2].value;
  EXPECT_EQ(alert[1], "5a5a");
  const uint32_t flags = static_cast<uint32_t>(std::strtoul(alert[2].c_str(), nullptr, 16));
  EXPECT_NE(flags & kAlertError, 0u) << "an error alert";

  // The stopped run's log names every member once, started or not.
  const std::vector<Record> records = ReadLastLog(group);
  for (const std::string member : {"Member_one", "Member_two", "Member_three"}) {
    EXPECT_EQ(Naming(records, member), 1u) << member;
    for (const Record& r : records) {
      if (r.first != member && r.second != member) continue;
      EXPECT_EQ(r.section, kMembersSection) << member;
    }
  }

  // A third client answers it; an alert that expects no reply is gone after the answer.
  const std::vector<Line> answered =
      RunChecked({AdminLogin(), "detach", "answer:" + alert[0] + ":0", "seealert:" + group}, 3);
  EXPECT_EQ(answered[3].status, kNotFound) << answered[3].value;
}

}  // namespace
