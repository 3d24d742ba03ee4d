// The module: a start failing at each step leaves nothing behind, the request table's ids and
// I/O commands, filters through the I/O entry, and the gate that every slot passes.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fault_points.h"
#include "ods/classdrv.h"
#include "ods_fixture.h"
#include "odsxcls_int.h"
#include "odsxflt_int.h"
#include "sup/instance.h"
#include "testagent.h"

namespace {

using ods_fixture::OdsReply;
using ods_fixture::OdsTest;

std::vector<uint8_t> BodyOf(const std::function<uint32_t(uint8_t*, uint32_t*)>& put) {
  std::vector<uint8_t> packet(ODS_PATH_MAX_BYTES + 200, 0);
  uint32_t length = 0;
  EXPECT_EQ(put(packet.data(), &length), SVC_OK);
  if (length < ODS_PACKET_HEADER_BYTES) return {};
  return std::vector<uint8_t>(packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length);
}

constexpr uint32_t kCapacity = ODS_PATH_MAX_BYTES + 200;

std::vector<uint8_t> ObjectBody(uint32_t operation, uint64_t object, uint64_t task) {
  ODS_OBJECT_REQUEST request{};
  request.operation = operation;
  request.object = object;
  request.task = task;
  request.mode = ODS_OPEN_BACKUP;
  if (operation == ODS_OBJECT_OPEN) {
    request.path.count = 1;
    request.path.length = 12;
    request.path.components[8] = 'a';
  }
  return BodyOf(
      [&](uint8_t* p, uint32_t* n) { return OdsPutRequest_OBJECT(&request, kCapacity, p, n); });
}

std::vector<uint8_t> ScanBody(uint32_t operation, uint64_t task, uint64_t scan) {
  ODS_SCAN_REQUEST request{};
  request.operation = operation;
  request.task = task;
  request.scan = scan;
  if (operation >= ODS_SCAN_FIRST && operation <= ODS_SCAN_CLOSE) {
    request.path.count = 1;
    request.path.length = 12;
    request.path.components[8] = 'a';
  }
  return BodyOf(
      [&](uint8_t* p, uint32_t* n) { return OdsPutRequest_SCAN(&request, kCapacity, p, n); });
}

std::vector<uint8_t> TaskWordBody(uint64_t task, uint32_t value) {
  ODS_TASK_WORD request{task, value};
  return BodyOf(
      [&](uint8_t* p, uint32_t* n) { return OdsPutRequest_TaskWord(&request, kCapacity, p, n); });
}

std::vector<uint8_t> TaskMessageBody(uint64_t task) {
  ODS_TASK_MESSAGE request{1, task};
  return BodyOf(
      [&](uint8_t* p, uint32_t* n) { return OdsPutRequest_TASK(&request, kCapacity, p, n); });
}

std::vector<uint8_t> HandleBody(uint32_t command, uint64_t handle) {
  ODS_HANDLE_BODY request{handle};
  return BodyOf([&](uint8_t* p, uint32_t* n) {
    return command == ODS_REQUEST_READ_OBJECT
               ? OdsPutRequest_READ_OBJECT(&request, kCapacity, p, n)
               : OdsPutRequest_RELEASE_DUMMY_TASK(&request, kCapacity, p, n);
  });
}

std::vector<uint8_t> WriteBody(uint64_t object) {
  ODS_DATA_HEADER request{};
  request.object = object;
  return BodyOf([&](uint8_t* p, uint32_t* n) {
    return OdsPutRequest_WRITE_OBJECT(&request, kCapacity, p, n);
  });
}

class ModuleTest : public OdsTest {};

TEST_F(ModuleTest, FailingStartStepsLeaveNothingBehind) {
  const uint32_t steps[] = {ODS_START_MESSAGES,   ODS_START_FILTERS, ODS_START_SERVICE,
                            ODS_START_LOAD_STATE, ODS_START_AGENTS,  ODS_START_EVENT_HANDLER};
  for (uint32_t step : steps) {
    fault_points::FailOnly(kOdsStartFault, step, SVC_NO_MEMORY);
    // The failed instance stays, stopped, and is started again by the next round.
    EXPECT_EQ(StartOds(), SVC_NO_MEMORY) << step;
    EXPECT_EQ(SvcStopInstance(ods_), SVC_OK) << step;
    SVC_HANDLE serving = 0;
    EXPECT_NE(SvcGetServiceInstance(ODS_SERVICE_ID, &serving), SVC_OK) << step;
    EXPECT_EQ(OdsGlobals().instance.load(), nullptr) << step;
    EXPECT_EQ(OdsGlobals().eventHandler.load(), 0u) << step;
    EXPECT_EQ(OdsGlobals().messagesLoaded.load(), 0u) << step;
    EXPECT_EQ(OdsClsGetGlobalExcludeList()->first, nullptr) << step;
    EXPECT_EQ(PrvLockFilters_Read(), SVC_NOT_HANDLED) << step;
  }
  fault_points::FailOnly(kOdsStartFault, ODS_START_NONE, SVC_OK);
  ASSERT_EQ(StartOds(), SVC_OK);
  SVC_HANDLE serving = 0;
  EXPECT_EQ(SvcGetServiceInstance(ODS_SERVICE_ID, &serving), SVC_OK);
  EXPECT_NE(OdsGlobals().eventHandler.load(), 0u);
}

// A class left registered by a driver that never deregistered is gone after the stop, and a
// registration made before the start does not survive it either.
TEST_F(ModuleTest, StartAndStopEmptyTheClassRegistry) {
  const SVC_HANDLE stale = 0x5010000000077ull;
  ASSERT_EQ(OdsClsRegisterClass(&stale, 0x603), SVC_OK);
  ASSERT_EQ(StartOds(), SVC_OK);
  EXPECT_EQ(OdsClsGetClassDriverHandle(0x603), 0u);
  ASSERT_EQ(OdsClsRegisterClass(&stale, 0x602), SVC_OK);
  StopOds();
  EXPECT_EQ(OdsClsGetClassDriverHandle(0x602), 0u);
  EXPECT_EQ(OdsClsRegisterClass(&stale, 0x602), SVC_OK);
  PrvResetClassRegistry();
}

TEST_F(ModuleTest, RequestIdsAndIoCommandsOutsideTheTable) {
  ASSERT_EQ(StartOds(), SVC_OK);
  const SVC_HANDLE connection = Local();
  EXPECT_EQ(Send(connection, 0, {}).status, SVC_NOT_HANDLED);
  EXPECT_EQ(Send(connection, ODS_REQUEST_SLOTS, {}).status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcCallDriverByHandle(ods_, 0x6000099, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvDataStreamIoControl(nullptr, IOCMD_AUTODETECT, nullptr), SVC_OK);
}

TEST_F(ModuleTest, ProfileFiltersAreLoadedAtStart) {
  ASSERT_EQ(StartOds(), SVC_OK);
  const _tagDTBPATH parent{};
  EXPECT_EQ(OdsClsCheckPathFilter(nullptr, &parent, "x.tmp", 0x603), 1u);
  EXPECT_EQ(OdsClsCheckPathFilter(nullptr, &parent, "x.txt", 0x603), 0u);
}

TEST_F(ModuleTest, FilterThroughTheIoEntryAnswersZeroThoughNoDriverTakesIt) {
  ASSERT_EQ(StartOds(), SVC_OK);
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = ODS_FILTER_OBJECT_EXCLUDE;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = "*.bak";
  arguments[2].type = SVC_VT_HANDLE;
  EXPECT_EQ(SvcCallDriverByHandle(ods_, ODS_IOCMD_ADD_FILTER, arguments), SVC_OK);
  const _tagDTBPATH parent{};
  EXPECT_EQ(OdsClsCheckPathFilter(nullptr, &parent, "a.bak", 0x603), 1u);
  EXPECT_EQ(SvcCallDriverByHandle(ods_, ODS_IOCMD_REMOVE_FILTER, arguments), SVC_OK);
  EXPECT_EQ(OdsClsCheckPathFilter(nullptr, &parent, "a.bak", 0x603), 0u);
}

// Class drivers of the test's own for the filter commands: each notes the classes and texts it
// was sent; the refuser answers 1001 to every filter, as a driver that will not take it.
struct FilterDrivers {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Seen() {
    static std::vector<std::string> seen;
    return seen;
  }
  static SVC_HANDLE& Refuser() {
    static SVC_HANDLE refuser = 0;
    return refuser;
  }

  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    SVC_HANDLE self = 0;
    SUP_IGNORE_STATUS(SvcGetInstanceHandle(instance, &self));
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case IOCMD_ODS_ADD_FILTER:
      case IOCMD_ODS_REMOVE_FILTER: {
        const auto* filter = static_cast<const SVC_VARIANT*>(arguments[0].value.pointer);
        std::lock_guard<std::mutex> hold(Mutex());
        Seen().push_back(std::string(command == IOCMD_ODS_ADD_FILTER ? "add " : "remove ") +
                         std::to_string(arguments[1].value.u32) + " " + filter[1].value.text);
        return self == Refuser() ? uint32_t{ODS_STATUS_NO_RIGHTS} : uint32_t{SVC_OK};
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
};

class FilterDriverTest : public OdsTest {
 protected:
  void TearDown() override {
    for (const auto& [instance, classId] : drivers_) {
      SUP_IGNORE_STATUS(OdsClsDeregisterClass(&instance, classId));
      SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    }
    FilterDrivers::Refuser() = 0;
    OdsTest::TearDown();
  }

  SVC_HANDLE Driver(const char* name, uint32_t classId) {
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcAllocateVirtualInstance(0, name, ODS_AGENT_INSTANCE_TYPE, 0, FilterDrivers::Entry,
                                         &instance),
              SVC_OK);
    EXPECT_EQ(SvcStartInstance(instance, 0), SVC_OK);
    EXPECT_EQ(OdsClsRegisterClass(&instance, classId), SVC_OK);
    drivers_.emplace_back(instance, classId);
    return instance;
  }

  std::vector<std::pair<SVC_HANDLE, uint32_t>> drivers_;
};

// A driver refusing the filter changes neither the answer (0) nor what the drivers of the
// classes after it are sent, and the global lists take the filter all the same.
TEST_F(FilterDriverTest, FilterThroughTheIoEntryAnswersZeroThoughADriverRefusesIt) {
  ASSERT_EQ(StartOds(), SVC_OK);
  {
    std::lock_guard<std::mutex> hold(FilterDrivers::Mutex());
    FilterDrivers::Seen().clear();
  }
  Driver("filter-a", 0x605);
  FilterDrivers::Refuser() = Driver("filter-refuser", 0x610);
  Driver("filter-b", 0x620);
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = ODS_FILTER_OBJECT_EXCLUDE;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = "*.bak";
  arguments[2].type = SVC_VT_HANDLE;
  const _tagDTBPATH parent{};
  EXPECT_EQ(SvcCallDriverByHandle(ods_, ODS_IOCMD_ADD_FILTER, arguments), SVC_OK);
  EXPECT_EQ(OdsClsCheckPathFilter(nullptr, &parent, "a.bak", 0x603), 1u);
  EXPECT_EQ(SvcCallDriverByHandle(ods_, ODS_IOCMD_REMOVE_FILTER, arguments), SVC_OK);
  EXPECT_EQ(OdsClsCheckPathFilter(nullptr, &parent, "a.bak", 0x603), 0u);
  const std::vector<std::string> expected = {
      "add 1541 *.bak",    "add 1552 *.bak",    "add 1568 *.bak",
      "remove 1541 *.bak", "remove 1552 *.bak", "remove 1568 *.bak",
  };
  std::lock_guard<std::mutex> hold(FilterDrivers::Mutex());
  EXPECT_EQ(FilterDrivers::Seen(), expected);
}

// Every slot's refusal from a connection that owns nothing and holds no login: 1001, and the
// handles of the module stay as they were.
TEST_F(ModuleTest, GateRefusesHandlesTheConnectionDoesNotOwn) {
  ASSERT_EQ(StartOds(), SVC_OK);
  const SVC_HANDLE stranger = Remote();
  const uint64_t someone = 0x7000400000123ull;
  const struct {
    uint32_t command;
    std::vector<uint8_t> body;
  } cases[] = {
      {ODS_REQUEST_SCAN, ScanBody(ODS_SCAN_ALLOCATE, 0, 0)},
      {ODS_REQUEST_SCAN, ScanBody(ODS_SCAN_ALLOCATE, someone, 0)},
      {ODS_REQUEST_SCAN, ScanBody(ODS_SCAN_NEXT, 0, someone)},
      {ODS_REQUEST_SCAN, ScanBody(ODS_SCAN_RELEASE, 0, someone)},
      {ODS_REQUEST_OBJECT, ObjectBody(ODS_OBJECT_ALLOCATE, 0, 0)},
      {ODS_REQUEST_OBJECT, ObjectBody(ODS_OBJECT_ALLOCATE, 0, someone)},
      {ODS_REQUEST_OBJECT, ObjectBody(ODS_OBJECT_OPEN, someone, 0)},
      {ODS_REQUEST_OBJECT, ObjectBody(ODS_OBJECT_CLOSE, someone, 0)},
      {ODS_REQUEST_OBJECT, ObjectBody(ODS_OBJECT_RELEASE, someone, 0)},
      {ODS_REQUEST_READ_OBJECT, HandleBody(ODS_REQUEST_READ_OBJECT, someone)},
      {ODS_REQUEST_WRITE_OBJECT, WriteBody(someone)},
      {ODS_REQUEST_TASK, TaskMessageBody(someone)},
      {ODS_REQUEST_RELEASE_TASK, TaskWordBody(someone, 0)},
      {ODS_REQUEST_RUN_BACKUP_TASK, TaskWordBody(someone, 1)},
      {ODS_REQUEST_RELEASE_DUMMY_TASK, HandleBody(ODS_REQUEST_RELEASE_DUMMY_TASK, someone)},
  };
  const uint32_t tasks = HandleCount(ODS_HANDLE_TASK);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.body.empty()) << c.command;
    const OdsReply reply = Send(stranger, c.command, c.body);
    EXPECT_EQ(reply.status, ODS_STATUS_NO_RIGHTS) << c.command;
    EXPECT_EQ(reply.length, ODS_HEADER_ONLY_REPLY_BYTES) << c.command;
  }
  EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), tasks);
}

// The host's own data is open to an in-process caller: a task-less scan is made for it.
TEST_F(ModuleTest, GateLetsALocalCallerReachTheHostsOwnData) {
  ASSERT_EQ(StartOds(), SVC_OK);
  const SVC_HANDLE local = Local();
  const OdsReply scan = Send(local, ODS_REQUEST_SCAN, ScanBody(ODS_SCAN_ALLOCATE, 0, 0));
  EXPECT_EQ(scan.status, SVC_OK);
  ASSERT_GE(scan.packet.size(), size_t{ODS_SCAN_REPLY_FIXED_BYTES});
  const SVC_HANDLE handle = bytes::GetU64(scan.packet.data() + 20);
  EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), 1u);
  EXPECT_EQ(Send(local, ODS_REQUEST_SCAN, ScanBody(ODS_SCAN_RELEASE, 0, handle)).status, SVC_OK);
  EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), 0u);
  EXPECT_NE(Send(local, ODS_REQUEST_OBJECT, ObjectBody(ODS_OBJECT_ALLOCATE, 0, 0)).status,
            ODS_STATUS_NO_RIGHTS);
}

TEST_F(ModuleTest, MalformedRequestsAreRefusedByTheGate) {
  ASSERT_EQ(StartOds(), SVC_OK);
  const SVC_HANDLE stranger = Remote();
  const uint32_t commands[] = {ODS_REQUEST_SCAN, ODS_REQUEST_OBJECT, ODS_REQUEST_READ_OBJECT,
                               ODS_REQUEST_TASK, ODS_REQUEST_RELEASE_TASK};
  for (uint32_t command : commands) {
    EXPECT_EQ(Send(stranger, command, {1, 2, 3}).status, SVC_BAD_ARGUMENT) << command;
  }
}

// The service with two agents its profile names, driven by the test agent's module.
class AgentStopTest : public OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    testagent::Reset();
    ASSERT_EQ(SvcRegisterModule(testagent::Module()), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, testagent::Module()->moduleHandle), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE instance : others_) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    OdsTest::TearDown();
    SUP_IGNORE_STATUS(SvcDeregisterModule(testagent::Module()));
  }

  std::string Profile() override {
    const std::string module = testagent::kModuleName;
    return OdsTest::Profile() + "[modules]\nods.1=agent1," + module + "\nods.2=agent2," + module +
           "\n";
  }

  static SVC_HANDLE Find(const char* name) {
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcFindInstanceEx(name, testagent::kModuleName, nullptr, nullptr, nullptr,
                                INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &instance),
              SVC_OK)
        << name;
    return instance;
  }

  std::vector<SVC_HANDLE> others_;
};

// The stop takes down every agent instance, those of its profile and one started by another
// owner alike; the instances stay, stopped, and their classes leave the registry.
TEST_F(AgentStopTest, StopStopsEveryAgentInstance) {
  ASSERT_EQ(StartOds(), SVC_OK);
  SVC_HANDLE stranger = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, testagent::kModuleName, "agent3", &stranger),
            SVC_OK);
  others_.push_back(stranger);
  ASSERT_EQ(SvcStartInstance(stranger, 0), SVC_OK);
  const SVC_HANDLE agents[] = {Find("agent1"), Find("agent2"), stranger};
  for (SVC_HANDLE agent : agents) {
    ASSERT_NE(agent, 0u);
    EXPECT_EQ(SvcIsInstanceRunningByHandle(agent), 1u) << agent;
    uint32_t type = 0;
    EXPECT_EQ(SvcGetInstanceTypeByHandle(agent, &type), SVC_OK);
    EXPECT_EQ(type, uint32_t{ODS_AGENT_INSTANCE_TYPE});
  }
  EXPECT_NE(OdsClsGetClassDriverHandle(testagent::kFileClass), 0u);

  ASSERT_EQ(SvcStopInstance(ods_), SVC_OK);
  for (SVC_HANDLE agent : agents) {
    EXPECT_EQ(SvcIsInstanceHandleValid(agent), 1u) << agent;
    EXPECT_EQ(SvcIsInstanceRunningByHandle(agent), 0u) << agent;
  }
  EXPECT_EQ(OdsClsGetClassDriverHandle(testagent::kFileClass), 0u);
  EXPECT_EQ(OdsClsGetClassDriverHandle(testagent::kDirectoryClass), 0u);
}

}  // namespace
