// A job's host tasks on the hosts' own nodes: krlinsdr as the catalog server and a second
// krlinsdr on another loopback port, each with the data stream module and the test agent
// (libkrlinzods.so) as "agent1". A krsysjobs backup job selects a file on each node, starts its
// host tasks and reads both files to their end. Each node's own log tells what its agent gave
// and which connections its service took, so a task sent to the wrong node shows there even
// though both agents know the same names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs_fixture.h"
#include "second_node.h"
#include "testagent.h"

namespace {

using jobs_fixture::Expected;
using jobs_fixture::kEndOfObject;
using jobs_fixture::kRegistered;
using jobs_fixture::Line;
using program_tree::Process;
using second_node::SecondNode;

constexpr char kCatalogNode[] = "node-hosts";
constexpr char kAgentLine[] = "Ods test agent: ";
// The purpose a job names for the connection of a host task; the service side traces it at
// the handshake.
constexpr char kHostTaskConnection[] = " for KEntJob: Host task";
constexpr char kConnectionPrefix[] = "Ses: Connection ";
constexpr char kReleasing[] = "Conn: SERVER Releasing connection ";
// The agent's developer lines, its module's, and the connections a service takes.
constexpr char kTraceClasses[] = ",DEBUG,MODULE,REGISTRAR,CONNECTION";
constexpr char kAgentModules[] = "sup.ods=ods,ods\nods.1=agent1,zods\n";

// The agent's files below a node's machine, as the catalog names them.
std::string Base(const std::string& node) {
  return "%Network%/" + node;
}

// The rest of each line that begins with the text.
std::vector<std::string> After(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> rests;
  for (const std::string& line : lines) rests.push_back(line.substr(text.size()));
  return rests;
}

// The handles of the host-task connections a node's service took, from lines
// "Ses: Connection H renamed to PEER for KEntJob: Host task".
std::vector<std::string> HostTaskConnections(const std::vector<std::string>& lines) {
  std::vector<std::string> handles;
  for (const std::string& line : lines) {
    if (!line.ends_with(kHostTaskConnection)) continue;
    const size_t from = std::strlen(kConnectionPrefix);
    handles.push_back(line.substr(from, line.find(' ', from) - from));
  }
  return handles;
}

// The data stream and the agent as a node's modules, with the agent's developer lines, its
// module's, and the connections the node's service takes traced.
void AddAgent(jobs_fixture::InstallTree& tree, const std::string& configuration) {
  jobs_fixture::InstallModules(tree, {"libkrlinods.so", "libkrlinzods.so"});
  jobs_fixture::EditProfile(tree, kTraceClasses, configuration, kAgentModules);
}

class JobsHostsTest : public jobs_fixture::JobsClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        AddAgent(catalog_.tree(), std::string("nodeName=") + kCatalogNode + "\n"));
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return !catalog_.Matching(kRegistered).empty(); }))
        << testing::PrintToString(catalog_.Matching("Reg:"));
    const std::vector<Line> first = Run({catalog_client::FirstAdminLogin()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u);

    host_ = std::make_unique<SecondNode>(catalog_.port());
    ASSERT_NO_FATAL_FAILURE(AddAgent(host_->tree(), ""));
    ASSERT_NO_FATAL_FAILURE(host_->Start(&hostProcess_));
    hostRunning_ = true;
    ASSERT_TRUE(host_->WaitForLog(kRegistered)) << testing::PrintToString(host_->Matching("Reg:"));
    data_ = catalog_.tree().Path() / "read";
    std::filesystem::create_directories(data_);
  }

  void TearDown() override {
    if (hostRunning_) host_->Stop(&hostProcess_);
    CatalogClientTest::TearDown();
  }

  std::unique_ptr<SecondNode> host_;
  Process hostProcess_;
  bool hostRunning_ = false;
};

TEST_F(JobsHostsTest, EachHostTaskRunsOnItsHostsOwnNode) {
  // Both agents know both names: only the node that served a read traces it.
  struct Host {
    std::string node;
    std::string file;
    std::function<std::vector<std::string>(const std::string&)> log;
  };
  const Host hosts[] = {
      {kCatalogNode, "text-1500000", [&](const std::string& t) { return catalog_.Matching(t); }},
      {second_node::kNodeName, "random-1200000",
       [&](const std::string& t) { return host_->Matching(t); }},
  };
  const std::string census = testagent::kCensusName;
  const std::vector<std::string> steps = {
      "backup:Jobs Hosts",
      "select:" + Base(hosts[0].node) + ":" + hosts[0].file,
      "select:" + Base(hosts[1].node) + ":" + hosts[1].file,
      // The census, read on the second node while the job holds its tasks, counts them there.
      "select:" + Base(hosts[1].node) + ":" + census,
      "start",
      "read:" + hosts[0].file + ":" + data_.string(),
      "read:" + hosts[1].file + ":" + data_.string(),
      "read:" + census + ":" + data_.string(),
      "stop",
  };
  const std::vector<Line> lines = Jobs(steps);
  ASSERT_EQ(lines.size(), steps.size() + 1) << testing::PrintToString(seen_);
  for (const Line& line : lines) {
    SCOPED_TRACE(line.step + " " + line.value);
    EXPECT_EQ(line.status, line.step == "read" ? kEndOfObject : 0u)
        << testing::PrintToString(seen_);
  }

  for (int at = 0; at < 2; ++at) {
    const Host& host = hosts[at];
    const Host& other = hosts[1 - at];
    SCOPED_TRACE(host.node + " " + host.file);
    const std::string below = "/" + host.node + "/files/root/" + host.file;
    EXPECT_NE(lines[2 + at].value.find(below), std::string::npos) << lines[2 + at].value;
    const std::string known = testagent::KnownBytes(host.file);
    ASSERT_FALSE(known.empty());
    const std::string got = ReadBack(host.file);
    EXPECT_EQ(got.size(), known.size());
    EXPECT_TRUE(got == known) << "the bytes read differ";
    EXPECT_EQ(lines[6 + at].value.substr(lines[6 + at].value.find(':') + 1),
              std::to_string(known.size()));

    // The node's own agent gave its file, and only that node's agent did.
    const std::string gave = std::string(kAgentLine) + "gave " + host.file + " ";
    EXPECT_TRUE(WaitFor([&] { return !host.log(gave).empty(); }))
        << testing::PrintToString(host.log(kAgentLine));
    EXPECT_EQ(After(host.log(gave), gave), std::vector<std::string>{Expected(host.file)});
    EXPECT_TRUE(other.log(gave).empty()) << testing::PrintToString(other.log(gave));

    // One host-task connection reached the node's own service, and it was released.
    const std::vector<std::string> handles = HostTaskConnections(host.log(kConnectionPrefix));
    EXPECT_EQ(handles.size(), 1u) << testing::PrintToString(host.log(kConnectionPrefix));
    for (const std::string& handle : handles) {
      EXPECT_TRUE(WaitFor([&] { return !host.log(kReleasing + handle).empty(); }))
          << handle << " " << testing::PrintToString(host.log("Releasing connection"));
    }
  }

  // The second node held one task, the job's, while the job ran.
  const std::string counted = std::string(kAgentLine) + "census objects ";
  EXPECT_TRUE(WaitFor([&] { return !host_->Matching(counted).empty(); }));
  EXPECT_TRUE(catalog_.Matching(counted).empty())
      << testing::PrintToString(catalog_.Matching(counted));
  const std::vector<std::string> counts = host_->Matching(counted);
  ASSERT_EQ(counts.size(), 1u) << testing::PrintToString(host_->Matching(kAgentLine));
  const std::string tasks = ", tasks ";
  const size_t at = counts[0].find(tasks);
  ASSERT_NE(at, std::string::npos) << counts[0];
  EXPECT_EQ(counts[0].substr(at + tasks.size()), "1") << counts[0];
}

}  // namespace
