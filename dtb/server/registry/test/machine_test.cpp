// The machine manager on a test clock: the scan period, the two tries of a machine with the
// pause between them, the drop of a machine that stopped answering with its objects'
// registrations and the alert naming it, and the cancel of that alert once a scan after its
// new registration reaches it. The connection probe answers from the test's script.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datetime_fixture.h"
#include "dbsxalert_int.h"
#include "dbsxlink_int.h"
#include "dbsxmachine_int.h"
#include "registration_standin.h"
#include "store_fixture.h"
#include "sup/timer.h"
#include "thread_int.h"

namespace {

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDevice = 0x251;
constexpr uint32_t kUnreachable = 1037;
constexpr SVC_GUID kNode{{0x51, 0x52, 0x53, 0x54}};

// Answers per machine port, the last one repeating; every try is counted.
struct Probes {
  std::mutex mutex;
  std::condition_variable tried;
  std::map<uint32_t, std::deque<uint32_t>> answers;
  std::map<uint32_t, uint32_t> tries;
};
Probes* g_probes = nullptr;

uint32_t ScriptedProbe(const _tagSYSADR* address, const char*) {
  std::lock_guard<std::mutex> hold(g_probes->mutex);
  ++g_probes->tries[address->port];
  g_probes->tried.notify_all();
  std::deque<uint32_t>& queue = g_probes->answers[address->port];
  if (queue.empty()) return SVC_OK;
  const uint32_t answer = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return answer;
}

class MachineTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    datetime_test::TestClock::local = 1800000000u;
    datetime_test::TestClock::milliseconds = PrvGetKernelMilliseconds();
    datetime_test::TestClock::Install();
    g_probes = &probes_;
    PrvSetMachineProbe(ScriptedProbe);
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    table_.Install();
    // The timer service sleeps until its next due timer by the real clock; a short timer
    // makes it look at the test clock often.
    ASSERT_EQ(SvcAllocateTimerEx(Tick, "Test: Tick", 50, 1, 0, nullptr, &tick_), SVC_OK);
  }
  void TearDown() override {
    if (tick_ != 0) {
      EXPECT_EQ(SvcReleaseTimer(tick_), SVC_OK);
    }
    StoreTest::TearDown();
    table_.Remove();
    PrvSetMachineProbe(nullptr);
    g_probes = nullptr;
    datetime_test::TestClock::Remove();
  }

  // A registered machine at the port with one device of its own.
  SVC_GUID AddMachine(const char* name, uint32_t port, SVC_GUID* device = nullptr) {
    const SVC_GUID machine = Add(root_, kMachine, name);
    const SVC_GUID drive = Add(machine, kDevice, "Drive");
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      Register(machine, port);
      table_.Register(kNode, drive, machine, kDevice, 0);
    }
    if (device != nullptr) *device = drive;
    return machine;
  }
  // Database lock held.
  void Register(const SVC_GUID& machine, uint32_t port) {
    DTB_REG_FACTS& entry = table_.Register(kNode, machine, machine, kMachine, 0);
    entry.address.family = SYSADR_FAMILY_IPV4;
    entry.address.port = port;
  }

  void Script(uint32_t port, std::deque<uint32_t> answers) {
    std::lock_guard<std::mutex> hold(probes_.mutex);
    probes_.answers[port] = std::move(answers);
    probes_.tries[port] = 0;
  }
  uint32_t Tries(uint32_t port) {
    std::lock_guard<std::mutex> hold(probes_.mutex);
    return probes_.tries[port];
  }

  // Moves the clock on by `step` and then in small steps, which end a pause between tries,
  // until one more scan has completed.
  bool Scan(uint32_t step = DTB_MACHINE_SCAN_MS) {
    const uint64_t before = PrvGetMachineScanCount();
    datetime_test::TestClock::milliseconds += step;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock<std::mutex> hold(probes_.mutex);
    while (PrvGetMachineScanCount() == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      probes_.tried.wait_for(hold, std::chrono::milliseconds(20));
      datetime_test::TestClock::milliseconds += 1000;
    }
    return true;
  }

  // The open machine alerts naming the machine, by code.
  std::vector<_tagDTBALERT_RQU> Alerts(const SVC_GUID& machine) {
    std::vector<_tagDTBALERT_RQU> found;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE alert = 0;
    _tagDTBALERT_RQU record{};
    while (DtbClsGetNextAlertRequest(&engine_, &alert, &record) == SVC_OK) {
      if (DtbSameObjectId(record.objectIds[0], machine)) found.push_back(record);
    }
    return found;
  }
  bool Registered(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const bool found = table_.Find(id) != nullptr;
    return found;
  }

  static uint32_t Tick(uint32_t, SVC_VARIANT*) { return SVC_OK; }

  Probes probes_;
  registration_standin::Table table_;
  SVC_HANDLE tick_ = 0;
};

TEST_F(MachineTest, AMachineThatStopsAnsweringIsDroppedAndItsAlertGoesOnceItIsBack) {
  SVC_GUID device{};
  const SVC_GUID machine = AddMachine("Node B", 5001, &device);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Tries(5001), 1u);
  EXPECT_TRUE(Registered(machine));
  EXPECT_TRUE(Alerts(machine).empty());

  // The node was killed.
  Script(5001, {kUnreachable});
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Tries(5001), 2u) << "tried again after the pause";
  EXPECT_FALSE(Registered(machine));
  EXPECT_FALSE(Registered(device));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(table_.removed.size(), 2u);
    if (table_.removed.size() == 2) {
      EXPECT_TRUE(DtbSameObjectId(table_.removed[0], device)) << "its objects first";
      EXPECT_TRUE(DtbSameObjectId(table_.removed[1], machine));
    }
    EXPECT_EQ(table_.passesBegun.size(), 1u);
    EXPECT_EQ(table_.passesEnded.size(), 1u);
  }
  std::vector<_tagDTBALERT_RQU> alerts = Alerts(machine);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].code, uint32_t{DTB_ALERT_MACHINE_DROPPED});
  EXPECT_EQ(alerts[0].flags & 0x00FF00FF, uint32_t{DTB_MACHINE_ALERT_FLAGS});

  // A dropped machine is no longer scanned, and its alert stays.
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Tries(5001), 2u);
  EXPECT_EQ(Alerts(machine).size(), 1u);

  // Restarted, it registers again; the early scan that brings on reaches it.
  Script(5001, {SVC_OK});
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    Register(machine, 5001);
  }
  PrvMachineRegistered(&machine);
  ASSERT_TRUE(Scan(DTB_MACHINE_EARLY_SCAN_MS));
  EXPECT_EQ(Tries(5001), 1u);
  EXPECT_TRUE(Alerts(machine).empty());
  EXPECT_TRUE(Registered(machine));
}

TEST_F(MachineTest, EachMachineGetsTwoTriesAndItsStatusChoosesTheAlert) {
  struct Case {
    const char* name;
    uint32_t port;
    std::deque<uint32_t> answers;
    uint32_t tries;
    uint32_t alert;  // 0: kept, no alert
  } cases[] = {
      {"answers", 6001, {SVC_OK}, 1, 0},
      {"answers on the second try", 6002, {kUnreachable, SVC_OK}, 2, 0},
      {"does not answer", 6003, {kUnreachable}, 2, DTB_ALERT_MACHINE_DROPPED},
      {"runs a build the catalog does not take",
       6004,
       {DTB_STATUS_WRONG_BUILD},
       2,
       DTB_ALERT_MACHINE_BUILD},
  };
  std::vector<SVC_GUID> machines;
  for (const Case& c : cases) {
    machines.push_back(AddMachine(c.name, c.port));
    Script(c.port, c.answers);
  }
  // An entry whose object is gone is neither tried nor dropped.
  SVC_GUID ghost{{0x1002, 7, 7, 0x7777}};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    Register(ghost, 6099);
  }

  ASSERT_TRUE(Scan());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tries(c.port), c.tries);
    EXPECT_EQ(Registered(machines[i]), c.alert == 0);
    const std::vector<_tagDTBALERT_RQU> alerts = Alerts(machines[i]);
    EXPECT_EQ(alerts.size(), c.alert == 0 ? 0u : 1u);
    if (!alerts.empty()) {
      EXPECT_EQ(alerts[0].code, c.alert);
    }
  }
  EXPECT_EQ(Tries(6099), 0u);
  EXPECT_TRUE(Registered(ghost));
}

// The walk at start: every node known under the nodes container whose machine holds an
// address is asked to register again, on the purpose the node sees; a node without one is
// skipped, and a node that does not answer does not end the walk.
struct Asked {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> calls;  // port, purpose
  std::map<uint32_t, uint32_t> answers;                 // port: status; absent: 0
  std::map<uint32_t, SVC_GUID> machines;                // port: the machine it was asked for
};
Asked* g_asked = nullptr;

uint32_t RecordReregistration(const _tagSYSADR* address, const SVC_GUID* machineId,
                              const char* purpose) {
  std::lock_guard<std::mutex> hold(g_asked->mutex);
  g_asked->calls.emplace_back(address->port, purpose);
  g_asked->machines[address->port] = *machineId;
  const auto found = g_asked->answers.find(address->port);
  return found != g_asked->answers.end() ? found->second : uint32_t{SVC_OK};
}

class NodeWalkTest : public store_fixture::StoreTest {
 protected:
  static constexpr uint32_t kControlClass = 0x230;
  static constexpr uint32_t kNodeLinkClass = 0x231;

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    const SVC_GUID control = Add(root_, kControlClass, "Control");
    DtbWellKnownIds().nodes = Add(control, kControlClass, "Nodes");
    g_asked = &asked_;
    PrvSetNodeReregistration(RecordReregistration);
  }
  void TearDown() override {
    PrvSetNodeReregistration(nullptr);
    g_asked = nullptr;
    DtbWellKnownIds().nodes = SVC_GUID{};
    StoreTest::TearDown();
  }

  // A machine under the network with its link in the nodes container, as its first
  // registration leaves them; port 0 leaves the machine without a node address.
  void AddNode(const char* name, uint32_t port) {
    const SVC_GUID machine = Add(network_, kMachine, name);
    machines_[port] = machine;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_GUID link{};
    EXPECT_EQ(
        DtbClsAddLink(&engine_, &machine, &DtbWellKnownIds().nodes, kNodeLinkClass, name, 0, &link),
        SVC_OK);
    if (port != 0) {
      _tagSYSADR address{};
      address.address[0] = 127;
      address.address[3] = 1;
      address.family = SYSADR_FAMILY_IPV4;
      address.port = port;
      uint8_t property[64] = {};
      std::memcpy(property + 16, &address, sizeof address);
      EXPECT_EQ(DtbClsPutProperty(&engine_, &machine, DTB_PROPERTY_NODE_ADDRESS, sizeof property, 0,
                                  property),
                SVC_OK);
    }
  }

  // Runs the machine manager's start again, now that the nodes are known, and waits for its
  // walk to end.
  void RestartMachineManager() {
    ASSERT_EQ(PrvDeinitMachineManager(), SVC_OK);
    {
      std::lock_guard<std::mutex> hold(asked_.mutex);
      asked_.calls.clear();
    }
    ASSERT_EQ(PrvInitMachineManager(0), SVC_OK);
    ASSERT_EQ(PrvWaitNodeReregistration(30000), SVC_OK);
  }

  std::vector<std::pair<uint32_t, std::string>> Calls() {
    std::lock_guard<std::mutex> hold(asked_.mutex);
    return asked_.calls;
  }

  SVC_GUID network_{};
  Asked asked_;
  std::map<uint32_t, SVC_GUID> machines_;  // port: machine
};

TEST_F(NodeWalkTest, EveryKnownNodeWithAnAddressIsAskedToRegisterAgainAtStart) {
  struct Node {
    const char* name;
    uint32_t port;    // 0: no node address
    uint32_t answer;  // what asking it gives
  } nodes[] = {
      {"Node A", 7101, kUnreachable},
      {"Node B", 0, SVC_OK},
      {"Node C", 7103, SVC_OK},
      {"Node D", 7104, SVC_OK},
  };
  for (const Node& node : nodes) {
    ASSERT_NO_FATAL_FAILURE(AddNode(node.name, node.port));
    if (node.port != 0) asked_.answers[node.port] = node.answer;
  }
  ASSERT_NO_FATAL_FAILURE(RestartMachineManager());

  std::vector<std::pair<uint32_t, std::string>> calls = Calls();
  std::sort(calls.begin(), calls.end());
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {7101, "Dtb: Reregister nodes"},
      {7103, "Dtb: Reregister nodes"},
      {7104, "Dtb: Reregister nodes"},
  };
  EXPECT_EQ(calls, expected) << "each node once, none without an address";
  // Each is asked for its machine, whose node must prove its key before it sees a ticket.
  for (const auto& [port, machine] : asked_.machines)
    EXPECT_TRUE(DtbSameObjectId(machine, machines_[port])) << port;
}

TEST_F(NodeWalkTest, WithNoKnownNodeNobodyIsAskedAndTheWalkEnds) {
  ASSERT_NO_FATAL_FAILURE(RestartMachineManager());
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
