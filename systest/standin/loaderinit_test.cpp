// The loader manager's initialisation of a library against the device controller stand-in:
// the loader and its robot are allocated through a catalog view, the robot under a reservation
// key beside the loader, the library is initialised through the robot, a medium left in a
// drive goes to the first empty slot (else the first empty port), and the outcome reaches both
// the catalog's init state and the device controller.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "dbsxelem_int.h"
#include "dbsxldr_int.h"
#include "dbsxldrcls_int.h"
#include "dtb/status.h"
#include "element_fixture.h"
#include "loader_work.h"

namespace {

using standin_client::Logged;
using standin_client::Scripted;

constexpr SVC_HANDLE kLoader = 0x5A01;
constexpr SVC_HANDLE kRobot = 0x5A02;
constexpr uint32_t kFull = 3;  // a foreign medium
constexpr uint32_t kEmpty = DTB_ELEMENT_STATE_EMPTY;

using loader_work::ObserveWork;
using loader_work::WorkEnd;

struct Case {
  const char* name;
  std::vector<uint32_t> slots;  // states of slots 100 on
  std::vector<uint32_t> ports;  // states of ports 1300 on
  std::vector<uint32_t> moves;  // the device controller's answers to the moves, in order
  std::vector<uint32_t> destinations;
  uint32_t state;
  uint32_t status;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class LoaderInitTest : public element_fixture::ElementJobTest,
                       public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ElementJobTest::SetUp();
    if (HasFatalFailure()) return;
    loader_work::Current() = &work_;
    PrvSetLoaderWorkObserver(ObserveWork);
    const SVC_GUID machine = Add(home_, CNT_DRV_MACHINE, "Node A");
    const SVC_GUID devices = Add(machine, CNT_DEVICES, "Devices");
    loader_ = Add(devices, CNT_PHY_LOADER, "Library 1");
  }
  void TearDown() override {
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SUP_IGNORE_STATUS(PrvDeregisterLoader(&loader_));
    }
    PrvSetLoaderWorkObserver(nullptr);
    loader_work::Current() = nullptr;
    ElementJobTest::TearDown();
  }

  void Register(const Case& c) { RegisterLibrary(loader_, c.slots, c.ports); }

  // An initialisation whose every call succeeds; drive 0 holds a medium when `full`, which
  // the moves answer.
  void ScriptInitialisation(uint32_t full, const std::vector<uint32_t>& moves = {}) {
    standIn_.Script(ZSD_CALL_BIND_LOADER_DEVICES, {});
    standIn_.Script(ZSD_CALL_ALLOCATE_LOADER, {SVC_OK, {kLoader}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE_EX, {SVC_OK, {kRobot}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_SET_LOADER_INIT_STATE, {});
    standIn_.Script(ZSD_CALL_SET_LOADER_INIT_STATE, {});
    standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
    standIn_.Script(ZSD_CALL_GET_ELEMENT_STATUS, {SVC_OK, {full, 0}, {}, 0, 0, 0});
    for (uint32_t answer : moves) standIn_.Script(DCS_CONTROL_MOVE, {answer, {}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
    standIn_.Script(ZSD_CALL_RELEASE_LOADER_EX, {});
  }
  void Script(const Case& c) { ScriptInitialisation(1, c.moves); }

  void Initialize(uint32_t force) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvLoaderInitialize(&loader_, force), SVC_OK);
  }

  bool WaitForEnds(uint32_t ends) {
    std::unique_lock<std::mutex> hold(work_.mutex);
    return work_.changed.wait_for(hold, standin_fixture::kBound,
                                  [&] { return work_.ends >= ends; });
  }

  void InitState(uint32_t* state, uint32_t* status) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvGetLoaderInitState(&loader_, state, status), SVC_OK);
  }

  WorkEnd work_;
  SVC_GUID loader_{};
};

TEST_P(LoaderInitTest, AMediumLeftInADriveGoesToTheFirstEmptySlotElseToAPort) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Register(c));
  Script(c);
  Initialize(0);
  ASSERT_TRUE(WaitForEnds(1));
  uint32_t state = 0;
  uint32_t status = 0;
  InitState(&state, &status);
  EXPECT_EQ(state, c.state);
  EXPECT_EQ(status, c.status);

  std::vector<uint32_t> destinations;
  for (const Logged& move : standIn_.CallsOf(DCS_CONTROL_MOVE)) {
    EXPECT_EQ(move.handle, kRobot);
    ASSERT_GE(move.words.size(), 2u);
    EXPECT_EQ(move.words[0], 0u);  // from drive 0
    destinations.push_back(static_cast<uint32_t>(move.words[1]));
  }
  EXPECT_EQ(destinations, c.destinations);
  // The robot is a drive of the library allocated beside the loader: under a key.
  const std::vector<Logged> robots = standIn_.CallsOf(ZSD_CALL_ALLOCATE_DEVICE_EX);
  ASSERT_EQ(robots.size(), 1u);
  ASSERT_GE(robots[0].words.size(), 3u);
  EXPECT_NE(robots[0].words[2], 0u);
  // The device controller hears the state the catalog records through the robot, which also
  // initialises the library, and everything is released.
  const std::vector<Logged> initialized = standIn_.CallsOf(DCS_CONTROL_INITIALIZE_LOADER);
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(initialized[0].handle, kRobot);
  EXPECT_EQ(initialized[0].words, std::vector<uint64_t>{1});
  const std::vector<Logged> told = standIn_.CallsOf(ZSD_CALL_SET_LOADER_INIT_STATE);
  ASSERT_FALSE(told.empty());
  for (const Logged& state : told) EXPECT_EQ(state.handle, kRobot);
  EXPECT_EQ(told.front().words.at(0), uint64_t{DTB_LOADER_INIT_RUNNING});
  EXPECT_EQ(told.back().words.at(0), uint64_t{c.state});
  EXPECT_EQ(told.back().words.at(1), uint64_t{c.status});
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_RELEASE_DEVICE_EX).size(), 1u);
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_RELEASE_LOADER_EX).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Restow, LoaderInitTest,
    testing::Values(
        Case{"FirstEmptySlot", {kFull, kEmpty, kEmpty}, {kEmpty}, {SVC_OK}, {101}, 2, 0},
        Case{"BusySlotIsPassedOver",
             {kEmpty, kFull, kEmpty},
             {},
             {DTB_STATUS_ELEMENT_BUSY, SVC_OK},
             {100, 102},
             2,
             0},
        Case{"FirstEmptyPort", {kFull, kFull}, {kFull, kEmpty}, {SVC_OK}, {1301}, 2, 0},
        Case{"NoneFree", {kFull, kFull}, {kFull}, {}, {}, 3, DTB_STATUS_NO_FREE_ELEMENT},
        Case{"AFailedMoveEndsIt", {kEmpty, kEmpty}, {}, {4011}, {100}, 3, 4011}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(LoaderInitTest, AnInitialisedLibraryStartsAgainOnlyWhenForced) {
  const Case c{"", {kFull}, {}, {}, {}, 0, 0};
  ASSERT_NO_FATAL_FAILURE(Register(c));
  ScriptInitialisation(0);  // drive 0 empty this time
  Initialize(0);
  ASSERT_TRUE(WaitForEnds(1));
  uint32_t state = 0;
  uint32_t status = 0;
  InitState(&state, &status);
  ASSERT_EQ(state, uint32_t{DTB_LOADER_INIT_DONE});
  Initialize(0);  // done already: nothing starts
  InitState(&state, &status);
  EXPECT_EQ(state, uint32_t{DTB_LOADER_INIT_DONE});
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_INITIALIZE_LOADER).size(), 1u);
  Initialize(1);  // forced: runs again, and fails where nothing more is scripted
  ASSERT_TRUE(WaitForEnds(2));
  InitState(&state, &status);
  EXPECT_EQ(state, uint32_t{DTB_LOADER_INIT_FAILED});
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_BIND_LOADER_DEVICES).size(), 2u);
}

TEST_F(LoaderInitTest, TheTimerRetriesAFailedLibraryAndDropsAReleasedOne) {
  const Case c{"", {kFull}, {}, {}, {}, 0, 0};
  ASSERT_NO_FATAL_FAILURE(Register(c));
  standIn_.Script(ZSD_CALL_BIND_LOADER_DEVICES, {4011, {}, {}, 0, 0, 0});
  Initialize(0);
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(work_.status, 4011u);
  // The next tick starts it again; unscripted, the bind now answers 3.
  EXPECT_EQ(PrvRunLoaderManagerTick(), SVC_OK);
  ASSERT_TRUE(WaitForEnds(2));
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_BIND_LOADER_DEVICES).size(), 2u);
  // Released: the tick drops the entry and starts nothing.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvLoaderDeinitialize(&loader_), SVC_OK);
  }
  EXPECT_EQ(PrvRunLoaderManagerTick(), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvLoaderDeinitialize(&loader_), uint32_t{SVC_NOT_FOUND});
  }
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_BIND_LOADER_DEVICES).size(), 2u);
}

// A library a node's registration pass registers is initialised at the pass's end, through
// the device controller, without anyone asking for it.
TEST_F(LoaderInitTest, ALibraryIsInitialisedAtTheEndOfThePassThatRegistersIt) {
  const SVC_GUID node{{0x2002, 0x10, 0x20, 0x30}};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsBeginRegistration(0, &node), SVC_OK);
  }
  const SVC_GUID machine = RegisterServedHost("Node B", node);
  ScriptInitialisation(0);
  DTB_REG_RECORD library{};
  library.node = node;
  library.hostObjectId = machine;
  library.instance = 0x1000100000009ull;
  library.classId = CNT_PHY_LOADER;
  library.flags = DTB_REG_ENABLED | DTB_REG_RUNNING;
  library.words[8] = 1;  // drives, slots, ports, geometry flags
  library.words[9] = 2;
  library.words[10] = 0;
  library.words[11] = 1;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsRegisterObject(0, &library, "Library 2"), SVC_OK);
    EXPECT_EQ(library.status, SVC_OK);
    EXPECT_EQ(DtbClsEndRegistration(0, &node), SVC_OK);
  }
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(work_.state, uint32_t{DTB_LOADER_INIT_DONE});
  EXPECT_EQ(work_.status, SVC_OK);
  const std::vector<Logged> bound = standIn_.CallsOf(ZSD_CALL_BIND_LOADER_DEVICES);
  ASSERT_EQ(bound.size(), 1u);
  ASSERT_GE(bound[0].words.size(), 2u);
  EXPECT_TRUE(DtbSameObjectId(ZsdGuid(bound[0].words[0], bound[0].words[1]), library.objectId));
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  SUP_IGNORE_STATUS(PrvDeregisterLoader(&library.objectId));
}

}  // namespace
