// Start-up and shut-down of the catalog: the files of a new catalog and its id, a second
// start on the same files, a node that is not the catalog server, and the failure table: a
// failing step undoes exactly the steps done before it, in the shut-down's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "dbsxcvt_int.h"
#include "dbsxobj_int.h"
#include "dtb/host.h"
#include "dtb/class.h"
#include "fault_points.h"
#include "server_fixture.h"
#include "sup/event.h"
#include "sup/guid.h"
#include "sup/index.h"
#include "sup/message.h"

namespace {

using server_fixture::CatalogNames;
using server_fixture::Get32;
using server_fixture::ServerTest;

constexpr uint32_t kUndoOrder[] = {21, 28, 27, 25, 24, 20, 19, 17, 18, 16, 15, 26,
                                   23, 22, 14, 13, 8,  7,  3,  6,  5,  4,  2,  1};
constexpr uint32_t kStepsWithoutUndo[] = {9, 10, 11, 12};

std::vector<uint8_t> Header(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes(RECORD_HEADER_BYTES);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<uint32_t> LastShutdown() {
  uint32_t steps[DTB_STEPS] = {};
  uint32_t count = PrvGetLastShutdownSteps(DTB_STEPS, steps);
  return std::vector<uint32_t>(steps, steps + count);
}

// The steps of the shut-down's order that a start failing at `failed` had completed.
std::vector<uint32_t> ExpectedUndo(uint32_t failed) {
  std::vector<uint32_t> expected;
  for (uint32_t step : kUndoOrder) {
    bool noUndo = std::find(std::begin(kStepsWithoutUndo), std::end(kStepsWithoutUndo), step) !=
                  std::end(kStepsWithoutUndo);
    if (step < failed && !noUndo) expected.push_back(step);
  }
  return expected;
}

TEST_F(ServerTest, AnEmptyDirectoryGetsANewCatalogAndASecondStartOpensTheSameOne) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(LoadState(), INSTANCE_RUNNING);
  SVC_HANDLE serving = 0;
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &serving), SVC_OK);
  EXPECT_EQ(serving, instance_);
  const SVC_GUID first = CatalogId();
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &serving), SVC_NO_SERVICE);
  for (const std::string& name : CatalogNames()) {
    EXPECT_TRUE(std::filesystem::exists(database_ / (name + ".rec"))) << name;
  }
  const std::vector<uint8_t> control = Header(database_ / "krcontrol.dat.rec");
  EXPECT_EQ(first.data[0], 0x1001u);
  EXPECT_EQ(first.data[1], Get32(&control[DTB_HEADER_CREATION]));
  EXPECT_NE(first.data[1], 0u);
  EXPECT_EQ(first.data[2], 0u);
  EXPECT_EQ(first.data[3], 1u);
  // A new catalog is stamped with 10; the first start's object conversion raises the object
  // file to the current object version.
  for (const char* name : {"krcontrol.dat", "krproperty.dat", "krinstance.dat"}) {
    EXPECT_EQ(Get32(&Header(database_ / (std::string(name) + ".rec"))[DTB_HEADER_VERSION]),
              DTB_FORMAT_VERSION)
        << name;
  }
  EXPECT_EQ(Get32(&Header(database_ / "krobject.dat.rec")[DTB_HEADER_VERSION]),
            DTB_OBJECT_VERSION_CURRENT);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_RECORD) + HandleCount(HANDLE_TYPE_INDEX), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  const SVC_GUID stopped = CatalogId();
  EXPECT_EQ(SvcIsNullGuid(&stopped), 1u) << "the id is withdrawn with the files";

  ASSERT_EQ(StartCatalog(), SVC_OK);
  const SVC_GUID second = CatalogId();
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(DtbGlobals().databaseCreated, 1u) << "the flag keeps its value for the module's life";
}

TEST_F(ServerTest, TheEngineHoldsItsOwnViewWhileItRuns) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 1u);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(0, 0, &request), SVC_OK) << "view 0 is the engine's own";
  EXPECT_EQ(request.view, DtbGlobals().globalDtbView);
  EXPECT_EQ(request.pointer->kind, DTB_VIEW_KIND_ENGINE);
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 0u);
}

// While it runs, the engine binds the host connections the client opens in its process to
// their machines' node keys; stopped, it leaves the client nothing that calls into it.
TEST_F(ServerTest, TheRunningEngineBindsTheClientsHostConnections) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  const DTB_HOST_PROVER running = EntSetHostProver(nullptr);
  EXPECT_EQ(running, &PrvProveHostConnection);
  EntSetHostProver(running);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(EntSetHostProver(nullptr), nullptr);
}

class FailureTest : public ServerTest, public ::testing::WithParamInterface<uint32_t> {};

// Step n fails with a status of its own; the start answers 1619 (the three conversion and
// repair statuses pass as they are), raises 0x10016 with it, sets the fatal error and leaves
// nothing of what it did.
TEST_P(FailureTest, UndoesExactlyTheStepsDoneBeforeIt) {
  const uint32_t step = GetParam();
  fault_points::FailOnly(kDtbStartFault, step, SVC_NO_ENTRY);
  EXPECT_EQ(StartCatalog(), DTB_STATUS_INIT_FAILED);
  EXPECT_EQ(LastShutdown(), ExpectedUndo(step));
  EXPECT_EQ(failures_.Statuses(), std::vector<uint32_t>{DTB_STATUS_INIT_FAILED});
  EXPECT_EQ(SvcGetFatalError(), DTB_STATUS_INIT_FAILED);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_RECORD) + HandleCount(HANDLE_TYPE_INDEX), 0u);
  EXPECT_EQ(DtbGlobals().databaseLock, 0u);
  EXPECT_EQ(DtbGlobals().databaseEvent, 0u);
  EXPECT_EQ(DtbGlobals().connEvent, 0u);
  SVC_HANDLE serving = 0;
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &serving), SVC_NO_SERVICE);
  EXPECT_STREQ(SvcGetMessagePtr(0x1E0001), SvcGetMessagePtr(0x1E7FFF))
      << "the message catalogue is unloaded";
  // The engine comes up cleanly afterwards.
  fault_points::FailOnly(kDtbStartFault, 0, 0);
  SUP_IGNORE_STATUS(SvcSetFatalError(0));
  EXPECT_EQ(StartCatalog(), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailureTest, ::testing::Range(1u, DTB_STEPS + 1));

TEST_F(ServerTest, FailureStatusesOfTheConversionsAndTheRepairPassUnchanged) {
  const struct {
    uint32_t step;
    uint32_t status;
  } cases[] = {{10, DTB_STATUS_CONVERT_PROPERTIES},
               {12, DTB_STATUS_CONVERT_OBJECTS},
               {9, DTB_STATUS_HEAL_FAILED},
               {10, 5}};
  std::vector<uint32_t> expectedEvents;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fault_points::FailOnly(kDtbStartFault, c.step, c.status);
    const uint32_t expected = c.status == 5 ? DTB_STATUS_INIT_FAILED : c.status;
    EXPECT_EQ(StartCatalog(), expected);
    EXPECT_EQ(SvcGetFatalError(), expected);
    expectedEvents.push_back(expected);
    EXPECT_EQ(failures_.Statuses(), expectedEvents);
    EXPECT_EQ(Lines("Dtb: Failed to initialize database", TRACE_CRITICAL).size(),
              expectedEvents.size());
    SUP_IGNORE_STATUS(SvcSetFatalError(0));
  }
  // A failure between the views and the event handler releases the views and no handler.
  const std::vector<uint32_t> undone = LastShutdown();
  EXPECT_EQ(undone, ExpectedUndo(10));
  EXPECT_NE(std::find(undone.begin(), undone.end(), 8u), undone.end());
  EXPECT_EQ(std::find(undone.begin(), undone.end(), 17u), undone.end());
}

TEST_F(ServerTest, ALockThatCannotBeMadeUnloadsOnlyTheMessageCatalogue) {
  fault_points::FailOnly(kDtbStartFault, 2, SVC_NO_MEMORY);
  EXPECT_EQ(StartCatalog(), DTB_STATUS_INIT_FAILED);
  EXPECT_EQ(LastShutdown(), std::vector<uint32_t>{1});
  EXPECT_TRUE(DatabaseFiles().empty()) << "no catalog file was made";
}

TEST_F(ServerTest, AStopUndoesEveryStepInTheShutdownOrder) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(LastShutdown(), ExpectedUndo(DTB_STEPS + 1));
  EXPECT_EQ(LoadState(), INSTANCE_STOPPED);
  EXPECT_EQ(DtbGlobals().databaseDeiniting.load(), 1u);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(DtbGlobals().databaseDeiniting.load(), 0u);
}

class OtherNodeTest : public ServerTest {
 protected:
  void SetUp() override { SetUpNode(false); }
};

TEST_F(OtherNodeTest, TheModuleOnlyReportsItselfStarted) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(LoadState(), INSTANCE_RUNNING);
  EXPECT_FALSE(std::filesystem::exists(database_));
  SVC_HANDLE serving = 0;
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &serving), SVC_NO_SERVICE);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_VIEW), 0u);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(LoadState(), INSTANCE_STOPPED);
}

}  // namespace

namespace {

uint32_t ContinuousDepth(SVC_HANDLE handle, bool index) {
  _tagRECINFO info{};
  uint32_t status = index ? SvcGetIndexInfo(handle, &info) : SvcGetRecordInfo(handle, &info);
  return status == SVC_OK ? info.continuousDepth : 0xFFFFFFFF;
}

std::vector<uint32_t> Depths() {
  DTB_GLOBALS& g = DtbGlobals();
  return {ContinuousDepth(g.fileControl, false),  ContinuousDepth(g.fileObject, false),
          ContinuousDepth(g.indexObject, true),   ContinuousDepth(g.fileProperty, false),
          ContinuousDepth(g.indexProperty, true), ContinuousDepth(g.fileInstance, false)};
}

// The catalog agent's copy: all six files in continuous mode, or none when one cannot be.
TEST_F(ServerTest, ABackupPutsAllSixFilesInContinuousModeOrNone) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  ASSERT_EQ(DtbClsBeginBackup(), SVC_OK);
  EXPECT_EQ(Depths(), std::vector<uint32_t>(6, 1));
  EXPECT_EQ(DtbClsEndBackup(), SVC_OK);
  EXPECT_EQ(Depths(), std::vector<uint32_t>(6, 0));
  // The object file is the last to begin; when it cannot, the others end again.
  const SVC_HANDLE object = DtbGlobals().fileObject;
  DtbGlobals().fileObject = 0;
  EXPECT_NE(DtbClsBeginBackup(), SVC_OK);
  DtbGlobals().fileObject = object;
  EXPECT_EQ(Depths(), std::vector<uint32_t>(6, 0));
}

// Two indexes and the control file begin before the property file; its failure ends those three.
TEST_F(ServerTest, ABeginFailingOnTheFourthFileEndsTheThreeBegun) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  const SVC_HANDLE property = DtbGlobals().fileProperty;
  DtbGlobals().fileProperty = 0;
  EXPECT_NE(DtbClsBeginBackup(), SVC_OK);
  DtbGlobals().fileProperty = property;
  EXPECT_EQ(Depths(), std::vector<uint32_t>(6, 0));
  ASSERT_EQ(DtbClsBeginBackup(), SVC_OK);
  EXPECT_EQ(Depths(), std::vector<uint32_t>(6, 1)) << "nothing left over from the failed begin";
  EXPECT_EQ(DtbClsEndBackup(), SVC_OK);
}

TEST_F(ServerTest, TheSystemsShutdownAndPanicStopTheEngineLoops) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(DtbGlobals().databaseDeiniting.load(), 0u);
  EXPECT_EQ(SvcRaiseEvent(DTB_EVENT_SHUTDOWN, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(DtbGlobals().databaseDeiniting.load(), 1u);
  DtbGlobals().databaseDeiniting.store(0);
  EXPECT_EQ(SvcRaiseEvent(DTB_EVENT_TERMINATION, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(DtbGlobals().databaseDeiniting.load(), 1u);
  EXPECT_EQ(Lines("Dtb: Full system halt complete", DTB_TRACE).size(), 1u);
  EXPECT_EQ(Depths(), std::vector<uint32_t>(6, 0))
      << "the files stay open until the instance stops";
}

}  // namespace
