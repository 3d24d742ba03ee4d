// Driver control and object configuration against a driver instance of this test's own node:
// the registration table is the test's, the node's support service the kernel's own, so every
// command crosses the real configuration and control requests to the driver's I/O entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxdrvctl_int.h"
#include "dbsxobj_int.h"
#include "kernel_tree.h"
#include "registration_standin.h"
#include "store_fixture.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/sysctl.h"

namespace {

using store_fixture::kFullRights;

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDriver = 0x500;  // a service module's driver
constexpr uint32_t kDriverType = 0x7A02;
constexpr uint32_t kConfig = 0x08010031;  // a configuration property of the driver
constexpr uint32_t kConfigBytes = 16;
constexpr uint32_t kConfigValue = 0x5151;
constexpr uint8_t kAcceptedMark = 0xDD;  // the driver marks what it accepts
constexpr uint32_t kRefused = 87;
constexpr SVC_GUID kNode{{0x11, 0x22, 0x33, 0x44}};

using Bytes = std::vector<uint8_t>;

Bytes Config(uint8_t first) {
  Bytes bytes(kConfigBytes);
  for (uint32_t i = 0; i < kConfigBytes; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

Bytes Accepted(Bytes bytes) {
  bytes.back() = kAcceptedMark;
  return bytes;
}

// What the driver instance was asked, and how it answers.
struct Driver {
  std::mutex mutex;
  std::vector<uint32_t> commands;  // I/O commands other than the configuration's
  std::vector<uint32_t> operations;
  Bytes lastSet;
  Bytes own = Config(0xA0);  // the driver's configuration
  uint32_t setAnswer = 0;
  uint32_t value = 0;
  std::string name;
  bool lockFree = false;  // another thread could take the database lock during the call
  std::thread prober;

  void ProbeLock() {
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    prober = std::thread([taken] {
      const PrvDatabaseGuard lock;
      if (lock.held()) taken->set_value();
    });
    lockFree = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
};
Driver* g_driver = nullptr;

uint32_t DriverEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  Driver& driver = *g_driver;
  if (command == IOCMD_CONFIGURATION) {
    std::lock_guard<std::mutex> hold(driver.mutex);
    const uint32_t operation = arguments[0].value.u32;
    const uint32_t length = arguments[2].value.u32;
    auto* data = static_cast<uint8_t*>(arguments[3].value.pointer);
    driver.operations.push_back(operation);
    driver.value = arguments[5].value.u32;
    driver.name = arguments[4].value.text != nullptr ? arguments[4].value.text : "";
    if (operation == DTB_CONFIG_GET) {
      std::memcpy(data, driver.own.data(), std::min<size_t>(length, driver.own.size()));
      return SVC_OK;
    }
    driver.lastSet.assign(data, data + length);
    if (driver.setAnswer != 0) return driver.setAnswer;
    if (length != 0) data[length - 1] = kAcceptedMark;
    driver.own.assign(data, data + length);
    return SVC_OK;
  }
  {
    std::lock_guard<std::mutex> hold(driver.mutex);
    driver.commands.push_back(command);
  }
  if (command == IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  if (command == IOCMD_STOP) {
    driver.ProbeLock();
    return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  }
  return SVC_OK;
}

class DriverControlTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    g_driver = &driver_;
    table_.Install();
    // The node listens on loopback, so a connection to its own address is served in-process.
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    WriteSystemProfile("isDatabaseServer=yes\nport=" + std::to_string(port) +
                       "\nbindTo=localhost\n");
    ASSERT_EQ(Start(SVC_START_CONNECTION), SVC_OK);
    ASSERT_EQ(SvcGetInstanceAddress(&address_), SVC_OK);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "zdrv", kDriverType, 0, DriverEntry, &instance_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
    machine_ = Add(root_, kMachine, "Node A");
    driver_id_ = Add(machine_, kDriver, "Tape driver");
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &driver_id_, DTB_INFO_CONFIG_VALUE, kConfigValue),
                SVC_OK);
      EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &driver_id_, DTB_INFO_CONFIG_PROPERTY, kConfig),
                SVC_OK);
      EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &driver_id_, DTB_INFO_CONFIG_LENGTH, kConfigBytes),
                SVC_OK);
      table_.Register(kNode, machine_, machine_, kMachine, 0).address = address_;
      table_.Register(kNode, driver_id_, machine_, kDriver, instance_);
    }
    std::lock_guard<std::mutex> hold(driver_.mutex);
    driver_.commands.clear();
  }
  void TearDown() override {
    if (driver_.prober.joinable()) driver_.prober.join();
    table_.Remove();
    if (instance_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(instance_));
      EXPECT_EQ(SvcReleaseInstance(instance_), SVC_OK);
    }
    if (driver_.prober.joinable()) driver_.prober.join();
    g_driver = nullptr;
    StoreTest::TearDown();
  }

  // Stores the catalog's copy without sending it to the driver.
  void StoreCopy(const Bytes& bytes) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &driver_id_, kConfig, kConfigBytes,
                                DTB_PUT_NO_CONFIGURATION, bytes.data()),
              SVC_OK);
  }
  Bytes StoredCopy() {
    Bytes bytes(kConfigBytes);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &driver_id_, kConfig, kConfigBytes,
                                DTB_GET_STORED_CONFIGURATION, bytes.data()),
              SVC_OK);
    return bytes;
  }
  std::vector<uint32_t> Commands() {
    std::lock_guard<std::mutex> hold(driver_.mutex);
    return driver_.commands;
  }
  std::vector<uint32_t> Operations() {
    std::lock_guard<std::mutex> hold(driver_.mutex);
    return driver_.operations;
  }

  registration_standin::Table table_;
  Driver driver_;
  SVC_HANDLE instance_ = 0;
  _tagSYSADR address_{};
  SVC_GUID machine_{};
  SVC_GUID driver_id_{};
};

TEST_F(DriverControlTest, AControlReachesTheDriverOnlyWithTheModifyRightOnItsMachine) {
  struct Case {
    const char* name;
    uint32_t rights;
    uint32_t code;
    bool unregisterDriver;
    bool unregisterMachine;
    uint32_t status;
    std::vector<uint32_t> commands;
  } cases[] = {
      {"stop", kFullRights, DTB_DRIVER_STOP, false, false, SVC_OK, {IOCMD_STOP}},
      {"start again", kFullRights, DTB_DRIVER_START, false, false, SVC_OK, {IOCMD_START}},
      {"stop without modify",
       kFullRights & ~DTB_RIGHT_MODIFY,
       DTB_DRIVER_STOP,
       false,
       false,
       DTB_STATUS_NO_RIGHTS,
       {}},
      {"a driver that is not registered",
       kFullRights,
       DTB_DRIVER_STOP,
       true,
       false,
       SVC_NOT_FOUND,
       {}},
      {"a machine that is not registered",
       kFullRights,
       DTB_DRIVER_STOP,
       false,
       true,
       DTB_STATUS_HOST_UNREACHABLE,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(driver_.mutex);
      driver_.commands.clear();
    }
    DTB_REG_FACTS machine{};
    DTB_REG_FACTS driver{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      machine = *table_.Find(machine_);
      driver = *table_.Find(driver_id_);
      if (c.unregisterDriver)
        SUP_IGNORE_STATUS(registration_standin::Table::Deregister(&driver_id_));
      if (c.unregisterMachine)
        SUP_IGNORE_STATUS(registration_standin::Table::Deregister(&machine_));
    }
    const SVC_HANDLE client = Client(c.rights);
    const _tagDTBRQU request = ClientRequest(client);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(LclControlDriver(&request, &driver_id_, c.code), c.status);
      EXPECT_TRUE(PrvHoldsDatabaseLock()) << "the lock is taken again after the call";
      if (c.unregisterDriver) table_.entries.push_back(driver);
      if (c.unregisterMachine) table_.entries.insert(table_.entries.begin(), machine);
    }
    EXPECT_EQ(Commands(), c.commands);
  }
  if (driver_.prober.joinable()) driver_.prober.join();
  EXPECT_TRUE(driver_.lockFree) << "the catalog keeps serving while the node answers";
}

TEST_F(DriverControlTest, APutReachesTheDriverFirstAndStoresWhatItAccepted) {
  StoreCopy(Config(0x10));
  struct Case {
    const char* name;
    uint32_t answer;
    bool machineDown;
    bool driverGone;
    uint32_t status;
    bool stored;  // the catalog now holds the driver's answer
    bool reachedDriver;
  } cases[] = {
      {"accepted", 0, false, false, SVC_OK, true, true},
      {"refused by the driver", kRefused, false, false, kRefused, false, true},
      {"the node is down", 0, true, false, DTB_STATUS_HOST_UNREACHABLE, false, false},
      {"the driver is not registered", 0, false, true, SVC_NOT_FOUND, false, false},
  };
  uint8_t first = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = StoredCopy();
    const Bytes value = Config(first);
    first = static_cast<uint8_t>(first + 0x20);
    {
      std::lock_guard<std::mutex> hold(driver_.mutex);
      driver_.setAnswer = c.answer;
      driver_.lastSet.clear();
    }
    DTB_REG_FACTS driver{};
    DTB_REG_FACTS machine{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      machine = *table_.Find(machine_);
      driver = *table_.Find(driver_id_);
      if (c.machineDown) SUP_IGNORE_STATUS(registration_standin::Table::Deregister(&machine_));
      if (c.driverGone) SUP_IGNORE_STATUS(registration_standin::Table::Deregister(&driver_id_));
    }
    const _tagDTBRQU request = ClientRequest(Client(kFullRights));
    // The object was loaded from its host a moment ago.
    constexpr uint32_t kLoadedAt = 0x5F000000;
    uint32_t loadedAfter = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      DTBOBJ_PRI primary{};
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &driver_id_, &primary), SVC_OK);
      primary.loadedTime = kLoadedAt;
      ASSERT_EQ(DtbClsWritePrimary(&engine_, &driver_id_, &primary), SVC_OK);
      EXPECT_EQ(DtbClsPutProperty(&request, &driver_id_, kConfig, kConfigBytes, DTB_OPTION_CLIENT,
                                  value.data()),
                c.status);
      if (c.machineDown) table_.entries.insert(table_.entries.begin(), machine);
      if (c.driverGone) table_.entries.push_back(driver);
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &driver_id_, &primary), SVC_OK);
      loadedAfter = primary.loadedTime;
    }
    EXPECT_EQ(StoredCopy(), c.stored ? Accepted(value) : before);
    // What the host lists below the object may change with what the driver accepted: its next
    // load asks the host again. A refused configuration changes nothing there.
    EXPECT_EQ(loadedAfter, c.stored ? 0u : kLoadedAt);
    std::lock_guard<std::mutex> hold(driver_.mutex);
    EXPECT_EQ(driver_.lastSet, c.reachedDriver ? value : Bytes{});
  }
  std::lock_guard<std::mutex> hold(driver_.mutex);
  EXPECT_EQ(driver_.value, kConfigValue) << "the object's word goes with the command";
  EXPECT_EQ(driver_.name, "Tape driver");
}

TEST_F(DriverControlTest, AGetAsksTheDriverAndFallsBackToTheCatalogsCopy) {
  StoreCopy(Config(0x10));
  Bytes read(kConfigBytes);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &driver_id_, kConfig, kConfigBytes, 0, read.data()),
              SVC_OK);
  }
  EXPECT_EQ(read, Config(0xA0)) << "the driver's configuration";
  EXPECT_EQ(StoredCopy(), Config(0x10)) << "0x200 reads the catalog's copy alone";

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SUP_IGNORE_STATUS(registration_standin::Table::Deregister(&machine_));
    EXPECT_EQ(DtbClsGetProperty(&engine_, &driver_id_, kConfig, kConfigBytes, 0, read.data()),
              SVC_OK);
  }
  EXPECT_EQ(read, Config(0x10)) << "with the node down, the catalog's copy";
  EXPECT_EQ(Operations(), std::vector<uint32_t>{DTB_CONFIG_GET});
}

TEST_F(DriverControlTest, ARegistrationBringsTheCatalogAndTheDriverInLine) {
  struct Case {
    const char* name;
    bool stored;
    uint32_t takeFromDriver;
    std::vector<uint32_t> operations;
    Bytes catalog;  // the catalog's copy afterwards
    Bytes driver;   // the driver's afterwards
  } cases[] = {
      {"taken from the driver", true, 1, {DTB_CONFIG_GET}, Config(0xA0), Config(0xA0)},
      {"pushed to the driver",
       true,
       0,
       {DTB_CONFIG_SET},
       Accepted(Config(0x10)),
       Accepted(Config(0x10))},
      {"nothing stored yet", false, 0, {DTB_CONFIG_GET}, Config(0xA0), Config(0xA0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(driver_.mutex);
      driver_.operations.clear();
      driver_.own = Config(0xA0);
    }
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      const uint32_t deleted = DtbClsDeleteProperty(&engine_, &driver_id_, 0, kConfig);
      EXPECT_TRUE(deleted == SVC_OK || deleted == SVC_NOT_FOUND) << deleted;
    }
    if (c.stored) StoreCopy(Config(0x10));
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvConfigureObject(0, c.takeFromDriver, &driver_id_), SVC_OK);
    }
    EXPECT_EQ(StoredCopy(), c.catalog);
    EXPECT_EQ(Operations(), c.operations);
    std::lock_guard<std::mutex> hold(driver_.mutex);
    EXPECT_EQ(driver_.own, c.driver);
  }
}

}  // namespace
