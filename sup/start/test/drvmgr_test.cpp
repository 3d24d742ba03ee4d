// Tests of the driver manager and the built-in drivers: a kernel that brings up the instances
// of its system profile and of autodetection and takes them down again in their order (the
// system manager's support instance before and after them), and the support and fallback
// drivers' answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

using driver_fixture::DriverTest;
using driver_fixture::kNodeName;
using driver_fixture::V;

// An event name of the node's support instance, as EventRecorder::Names gives it.
std::string Node(uint32_t event) {
  return std::to_string(event - SVC_EVENT_GROUP_KERNEL) + ":" + kNodeName;
}

constexpr uint32_t kFlags = driver_fixture::kKernelFlags | SVC_START_DRIVER;

class DriverManagerTest : public DriverTest {
 protected:
  void Profiles(const std::string& modules, const std::string& detect) {
    WriteSystemProfile(modules);
    WriteConfig("krdetect.ini", detect);
  }
};

TEST_F(DriverManagerTest, AKernelBringsUpItsInstancesAndTakesThemDownInTheirOrder) {
  Profiles("[modules]\nsup.1=inst1,zqt\nsup.2=inst2,zqt\nsup.3=inst3\n[inst3]\nmoduleName=zqt\n",
           "[generic]\nsup=auto1,zqt\n");
  ASSERT_EQ(Start(kFlags), SVC_OK);
  for (const char* name : {"inst1", "inst2", "inst3", "auto1"}) {
    EXPECT_EQ(Lines(std::string("Ins: Instance ") + name + " of driver zqt has been started",
                    TRACE_MODULE)
                  .size(),
              1u)
        << name;
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                                INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &handle),
              SVC_OK);
    EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  }
  // The system manager's support instance loads its built-in module first; zqt once for all.
  EXPECT_EQ(events_.Names({SVC_EVENT_MODULE_LOADED}), V({"5:sup", "5:zqt"}));
  events_.Clear();

  // The driver manager takes down what it tracked; the system manager's stop, which follows,
  // takes down the support instance and its module.
  ASSERT_EQ(SvcDeinitialize(kFlags), SVC_OK);
  std::vector<std::string> expected = V({"25:", "8:inst1", "8:inst2", "8:inst3", "8:auto1",
                                         "10:inst1", "10:inst2", "10:inst3", "10:auto1", "6:zqt"});
  expected.insert(expected.end(),
                  {Node(SVC_EVENT_INSTANCE_STOPPING), Node(SVC_EVENT_INSTANCE_RELEASED), "6:sup"});
  EXPECT_EQ(events_.Names({SVC_EVENT_DRIVER_MANAGER_STOP, SVC_EVENT_INSTANCE_STOPPING,
                           SVC_EVENT_INSTANCE_RELEASED, SVC_EVENT_MODULE_UNLOADED}),
            expected);
  EXPECT_TRUE(Lines("was not released").empty());
}

TEST_F(DriverManagerTest, WithoutAModulesSectionOnlyAutodetectedInstancesStart) {
  Profiles("", "[generic]\nsup=found,zqt\n");
  ASSERT_EQ(Start(kFlags), SVC_OK);
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STARTED}),
            V({Node(SVC_EVENT_INSTANCE_STARTED), "7:found"}));
  ASSERT_EQ(SvcDeinitialize(kFlags), SVC_OK);
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_RELEASED}),
            V({"10:found", Node(SVC_EVENT_INSTANCE_RELEASED)}));
}

TEST_F(DriverManagerTest, AMissingLibraryGivesAFallbackInstanceUnderTheEntrysName) {
  Profiles("[modules]\nsup=standin,zzz\n", "");
  ASSERT_EQ(Start(kFlags), SVC_OK);
  SVC_HANDLE handle = 0;
  ASSERT_EQ(SvcFindInstanceEx("standin", "unk", nullptr, nullptr, nullptr, INSTANCE_ANY,
                              DRIVER_TYPE_UNKNOWN, INSTANCE_ANY, nullptr, 0, &handle),
            SVC_OK);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  ASSERT_EQ(SvcDeinitialize(kFlags), SVC_OK);
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STOPPING, SVC_EVENT_INSTANCE_RELEASED}),
            V({"8:standin", "10:standin", Node(SVC_EVENT_INSTANCE_STOPPING),
               Node(SVC_EVENT_INSTANCE_RELEASED)}));
}

TEST_F(DriverManagerTest, WithoutAnAutodetectionProfileTheManagerFailsAndUndoesItsStart) {
  WriteSystemProfile("[modules]\nsup=early,zqt\n");
  EXPECT_EQ(Start(kFlags), SVC_PROFILE_UNREADABLE);
  // The failed start is undone as a whole: the system manager's support instance goes too.
  EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STARTED, SVC_EVENT_DRIVER_MANAGER_STOP,
                           SVC_EVENT_INSTANCE_RELEASED, SVC_EVENT_MODULE_UNLOADED}),
            V({Node(SVC_EVENT_INSTANCE_STARTED), "7:early", "25:", "10:early", "6:zqt",
               Node(SVC_EVENT_INSTANCE_RELEASED), "6:sup"}));
  EXPECT_EQ(Global().managerCount[17], 0u);
  EXPECT_EQ(SupportInstance(), 0u);
}

// An administrator program's kernel beside (or without) a node: its profile's instances and
// those autodetection finds are the node's to run, and nothing is registered; its modules still
// load on demand. The same profile in a node's kernel starts them.
TEST_F(DriverManagerTest, AnApplicationsKernelStartsNoInstanceAndRegistersNothing) {
  const struct {
    uint32_t mode;
    std::vector<std::string> started;
    size_t registrars;  // registration managers that ran and stopped
  } cases[] = {
      {0, V({Node(SVC_EVENT_INSTANCE_STARTED), "7:inst1", "7:auto1"}), 1},
      {SVC_START_APPLICATION, V({Node(SVC_EVENT_INSTANCE_STARTED)}), 0},
  };
  constexpr char kRegistrarStop[] = "Reg: Registration manager deinitializing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    events_.Clear();
    const size_t registrarsBefore = Lines(kRegistrarStop).size();
    Profiles("[modules]\nsup=inst1,zqt\n", "[generic]\nsup=auto1,zqt\n");
    ASSERT_EQ(Start(driver_fixture::kKernelFlags), SVC_OK);
    ASSERT_EQ(Start(c.mode | SVC_START_DRIVER | SVC_START_REGISTRATION), SVC_OK);
    EXPECT_EQ(events_.Names({SVC_EVENT_INSTANCE_STARTED}), c.started);
    // Modules still load on demand.
    SVC_HANDLE module = 0;
    _tagSYSMOD* descriptor = nullptr;
    ASSERT_EQ(SvcAllocateModule("zqt", &module, &descriptor), SVC_OK);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(descriptor->shortName, "zqt");
    EXPECT_EQ(SvcReleaseModule(module, &descriptor), SVC_OK);
    ASSERT_EQ(SvcDeinitialize(c.mode | SVC_START_DRIVER | SVC_START_REGISTRATION), SVC_OK);
    EXPECT_EQ(Lines(kRegistrarStop).size() - registrarsBefore, c.registrars);
    ASSERT_EQ(SvcDeinitialize(driver_fixture::kKernelFlags), SVC_OK);
    EXPECT_EQ(Global().managerCount[17], 0u);
  }
}

class BuiltInDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    StartModules();
  }
};

TEST_F(BuiltInDriverTest, TheSupportDriverAnswersItsConfigurationKinds) {
  const struct {
    uint32_t kind;
    uint32_t length;  // of the records the caller hands over
    uint32_t status;
  } cases[] = {{1, 136, SVC_OK},          {2, 140, SVC_OK},           {3, 136, SVC_NOT_HANDLED},
               {0, 136, SVC_NOT_HANDLED}, {1, 135, SVC_BAD_ARGUMENT}, {1, 0, SVC_BAD_ARGUMENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.length);
    std::vector<uint8_t> record(140, 0xEE);
    SVC_VARIANT arguments[4]{};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = c.kind;
    arguments[2].type = SVC_VT_NUMBER;
    arguments[2].value.u32 = c.length;
    arguments[3].type = SVC_VT_POINTER;
    arguments[3].value.pointer = record.data();
    EXPECT_EQ(PrvSupIoCommand(nullptr, IOCMD_CONFIGURATION, arguments), c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(record[0], 0xEE);
      continue;
    }
    EXPECT_EQ(record[127], 0u);  // the OS text is terminated within its 128 bytes
    uint64_t peak = 0;
    for (int byte = 7; byte >= 0; --byte) peak = peak << 8 | record[128 + byte];
    EXPECT_GT(peak, 0u);
    EXPECT_EQ(record[136], 0xEE);  // nothing beyond the record
  }
}

// The kernel's own support instance, which the system manager started.
TEST_F(BuiltInDriverTest, TheSupportInstanceServesTheSupportServiceWhileItRuns) {
  SVC_HANDLE handle = SupportInstance();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  SVC_HANDLE serving = 0;
  ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving), SVC_OK);
  EXPECT_EQ(serving, handle);
  const struct {
    uint32_t command;
    uint32_t status;
  } requests[] = {{0, SVC_NOT_HANDLED}, {10, SVC_BAD_ARGUMENT}, {24, SVC_BAD_ARGUMENT}};
  uint8_t packet[20] = {};
  for (const auto& request : requests) {
    SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
    arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
    arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = request.command;
    arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = sizeof packet;
    arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
    arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet;
    EXPECT_EQ(SvcCallDriverByHandle(handle, SVC_IOCMD_SERVICE_REQUEST, arguments), request.status)
        << request.command;
  }
  ASSERT_EQ(SvcStopInstance(handle), SVC_OK);
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving), SVC_NO_SERVICE);
  // A second instance of the module is a refused duplicate and cannot take the service over.
  SVC_HANDLE second = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "sup", "second", &second), SVC_OK);
  EXPECT_EQ(SvcStartInstance(second, 0), SVC_NOT_REENTRANT);
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving), SVC_NO_SERVICE);
  ASSERT_EQ(SvcReleaseInstance(second), SVC_OK);
  // Started again, it serves again.
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &serving), SVC_OK);
  EXPECT_EQ(serving, handle);
}

TEST_F(BuiltInDriverTest, TheBuiltInDriversLeaveOtherCommandsAlone) {
  for (uint32_t command : std::initializer_list<uint32_t>{IOCMD_AUTODETECT, IOCMD_PRE_REGISTER,
                                                          IOCMD_POST_REGISTER, 0x3020010u}) {
    EXPECT_EQ(PrvUnkIoCommand(nullptr, command, nullptr), SVC_NOT_HANDLED) << command;
    EXPECT_EQ(PrvSupIoCommand(nullptr, command, nullptr), SVC_NOT_HANDLED) << command;
  }
}

}  // namespace
