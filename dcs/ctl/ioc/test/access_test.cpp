// Device access of the Windows pass-through controller against the stand-in's SCSI ports: the
// pass-through request's bytes, opens with their transfer limits, media-change notification
// and volume locks, reservations, and commands carried to a handler that stands for the port
// (or to the simulated targets) and back, failures mapped to the controller's statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "dcs/scsi.h"
#include "global_int.h"
#include "ioc_int.h"
#include "machine_world.h"
#include "scsisim.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/osdwindisk.h"
#include "w32port.h"

namespace {

constexpr SVC_HANDLE kCaller = 0x51;
constexpr SVC_HANDLE kStranger = 0x52;
constexpr uint32_t kSlot = 7;
constexpr char kTapeWorld[] = "[2.0.3.0]\nname=Tape0\nclaimed=1\n";

SVC_VARIANT Handle(SVC_HANDLE handle) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = handle;
  return variant;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// A command record as the SCSI drivers fill it.
std::unique_ptr<DCS_IOPB> Record(uint32_t slot, std::vector<uint8_t> cdb, uint32_t direction,
                                 void* data, uint32_t length, uint32_t timeoutMs = 30000) {
  auto record = std::make_unique<DCS_IOPB>();
  std::memset(record->bytes, 0, sizeof record->bytes);
  uint8_t* bytes = record->bytes;
  bytes::PutU32(bytes + SCS_CMD_CODE, IOC_IOCMD_EXECUTE);
  bytes::PutU32(bytes + SCS_CMD_TIMEOUT, timeoutMs);
  const SVC_VARIANT token = Number(slot);
  std::memcpy(bytes + SCS_CMD_TOKEN, &token, sizeof token);
  bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, static_cast<uint32_t>(cdb.size()));
  std::memcpy(bytes + SCS_CMD_CDB, cdb.data(), cdb.size());
  bytes::PutU32(bytes + SCS_CMD_DIRECTION, direction);
  bytes::PutU32(bytes + SCS_CMD_LENGTH, length);
  bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(data));
  return record;
}

TEST(IocRequestTest, TheRequestHasTheSixtyFourBitLayout) {
  IOC_DEVICE_ENTRY slot{};
  slot.address[0] = 2;
  slot.address[1] = 1;
  slot.address[2] = 3;
  slot.address[3] = 4;
  const auto record = Record(kSlot, {0x08, 0, 0, 2, 0, 0}, SCS_DIR_IN, nullptr, 512, 30500);
  uint8_t request[IOC_REQ_BYTES];
  std::memset(request, 0xEE, sizeof request);
  PrvIocEncodeRequest(&slot, record.get(), reinterpret_cast<void*>(uintptr_t{0x1122334455667788}),
                      request);
  std::vector<uint8_t> expected(IOC_REQ_BYTES, 0);
  const uint8_t head[] = {56,   0,    0,    1,    3,    4,    6,    64,
                          1,    0,    0,    0,                             // Length .. DataIn
                          0x00, 0x02, 0,    0,                             // DataTransferLength 512
                          30,   0,    0,    0,    0,    0,    0,    0,     // TimeOutValue 30 s
                          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // DataBuffer
                          56,   0,    0,    0,                             // SenseInfoOffset
                          0x08, 0,    0,    2,    0,    0};                // Cdb
  std::memcpy(expected.data(), head, sizeof head);
  EXPECT_EQ(std::vector<uint8_t>(request, request + IOC_REQ_BYTES), expected);
}

TEST(IocRequestTest, DirectionAndTimeOutAsWindowsTakesThem) {
  struct Case {
    uint32_t direction;
    uint32_t timeoutMs;
    uint8_t dataIn;
    uint32_t seconds;
  };
  const Case cases[] = {{SCS_DIR_OUT, 1000, 0, 1},
                        {SCS_DIR_IN, 999, 1, 2},
                        {SCS_DIR_NONE, 0, 2, 2},
                        {7, 7200000, 2, 7200},
                        {SCS_DIR_IN, 0xFFFFFFFF, 1, 4294967}};
  for (const Case& c : cases) {
    IOC_DEVICE_ENTRY slot{};
    const auto record = Record(kSlot, {0, 0, 0, 0, 0, 0}, c.direction, nullptr, 0, c.timeoutMs);
    uint8_t request[IOC_REQ_BYTES];
    PrvIocEncodeRequest(&slot, record.get(), nullptr, request);
    EXPECT_EQ(request[IOC_REQ_DATA_IN], c.dataIn) << c.direction;
    EXPECT_EQ(bytes::GetU32(request + IOC_REQ_TIMEOUT), c.seconds) << c.timeoutMs;
  }
}

// What the port's handler saw of a command, and what it answers.
struct Port {
  void* data = nullptr;
  std::vector<uint8_t> out;  // the bytes a data-out command carried
  std::vector<uint8_t> cdb;
  DWORD timeoutSeconds = 0;
  DWORD error = 0;
  BYTE status = 0;
  std::vector<uint8_t> in;  // the bytes a data-in command answers
  std::vector<uint8_t> sense;
  std::atomic<uint32_t> commands{0};
  // With `hold` set, the next command waits inside the port until Let().
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false;
  bool held = false;

  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [this] { return held; });
  }
  void Let() {
    const std::lock_guard<std::mutex> guard(lock);
    hold = false;
    changed.notify_all();
  }

  static DWORD Serve(W32SimScsiCommand* command, void* context) {
    auto* port = static_cast<Port*>(context);
    ++port->commands;
    {
      std::unique_lock<std::mutex> guard(port->lock);
      if (port->hold) {
        port->held = true;
        port->changed.notify_all();
        port->changed.wait_for(guard, std::chrono::seconds(10), [port] { return !port->hold; });
      }
    }
    port->data = command->data;
    port->cdb.assign(command->cdb, command->cdb + command->cdbLength);
    port->timeoutSeconds = command->timeoutSeconds;
    if (command->direction == SCSI_IOCTL_DATA_OUT) {
      const auto* bytes = static_cast<const uint8_t*>(command->data);
      port->out.assign(bytes, bytes + command->length);
    }
    if (port->error != 0) return port->error;
    command->status = port->status;
    if (command->direction == SCSI_IOCTL_DATA_IN) {
      const auto n = static_cast<DWORD>(std::min<size_t>(port->in.size(), command->length));
      std::copy(port->in.begin(), port->in.begin() + n, static_cast<uint8_t*>(command->data));
      command->transferred = n;
    } else if (command->direction == SCSI_IOCTL_DATA_OUT) {
      command->transferred = command->length;
    }
    std::copy(port->sense.begin(), port->sense.end(), command->sense);
    command->senseLength = static_cast<DWORD>(port->sense.size());
    return ERROR_SUCCESS;
  }
};

class IocAccessTest : public MachineWorldFixture {
 protected:
  void TearDown() override {
    if (controller_ != nullptr) {
      std::unique_lock<std::mutex> hold(controller_->lock);
      for (IOC_DEVICE_ENTRY& slot : controller_->slots)
        PrvIocCloseDevice(controller_.get(), hold, &slot);
    }
    W32SimSetScsiHandler(nullptr, nullptr);
    SvcGetGlobalDataEx()->startFlags.store(0);
    MachineWorldFixture::TearDown();
  }

  // A world with the device files, and slot 7 holding the caller's instance for the device.
  void Begin(const std::string& scsi, std::map<std::string, std::string> files = {},
             const char* path = "\\\\.\\Tape0", uint32_t deviceType = 1, uint32_t claimed = 1) {
    files.emplace("scsi", scsi);
    Start(files, {});
    controller_ = std::make_unique<IOC_CONTROLLER>();
    PrvIocInitSlots(controller_.get());
    controller_->maxAllowedTransfer = IOC_DEFAULT_MAX_TRANSFER;
    IOC_DEVICE_ENTRY& slot = controller_->slots[kSlot];
    slot.inUse = 1;
    slot.loaded = 1;
    slot.claimed = claimed;
    slot.address[0] = 2;
    slot.address[2] = 3;
    slot.deviceType = deviceType;
    slot.instance = kCaller;
    std::snprintf(slot.path, sizeof slot.path, "%s", path);
  }
  void UsePort() { W32SimSetScsiHandler(&Port::Serve, &port_); }

  uint32_t Open(uint32_t exclusive = 0, SVC_HANDLE caller = kCaller) {
    SVC_VARIANT arguments[5] = {SVC_VARIANT{}, Number(exclusive), Handle(caller)};
    const uint32_t status = PrvIocOpen(controller_.get(), arguments);
    if (status == SVC_OK) {
      EXPECT_EQ(arguments[3].type, SVC_VT_NUMBER);
      EXPECT_EQ(arguments[3].value.u32, kSlot);
      limit_ = arguments[4].value.u32;
    }
    return status;
  }
  uint32_t Close(uint32_t slot = kSlot) {
    SVC_VARIANT arguments[1] = {Number(slot)};
    return PrvIocClose(controller_.get(), arguments);
  }
  uint32_t Reserve(bool reserve, SVC_HANDLE caller = kCaller) {
    SVC_VARIANT arguments[2] = {SVC_VARIANT{}, Handle(caller)};
    return CtlReserve(controller_.get(), arguments, reserve);
  }
  uint32_t Execute(DCS_IOPB* record) {
    SVC_VARIANT arguments[1] = {};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = record;
    return PrvIocExecute(controller_.get(), arguments);
  }
  void OpenReserved() {
    ASSERT_EQ(Open(), SVC_OK);
    ASSERT_EQ(Reserve(true), SVC_OK);
  }
  IOC_DEVICE_ENTRY& Slot() { return controller_->slots[kSlot]; }

  std::unique_ptr<IOC_CONTROLLER> controller_;
  Port port_;
  uint32_t limit_ = 0;
};

TEST_F(IocAccessTest, TheTransferLimitFollowsTheAdaptersCapabilities) {
  struct Case {
    const char* port;  // the world's port section, empty for the 1 MiB default
    uint32_t maxAllowed;
    bool capabilitiesFail;
    uint32_t limit;
  };
  const Case cases[] = {
      {"maxTransfer=2048\n", IOC_DEFAULT_MAX_TRANSFER, false, 4096},
      {"", IOC_DEFAULT_MAX_TRANSFER, false, 65536},
      {"maxTransfer=32768\n", IOC_DEFAULT_MAX_TRANSFER, false, 32768},
      {"", 262144, false, 262144},
      {"maxTransfer=32768\n", IOC_DEFAULT_MAX_TRANSFER, true, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Begin(std::string(kTapeWorld) + "[port 2]\n" + c.port);
    controller_->maxAllowedTransfer = c.maxAllowed;
    // The capability question is the open's first control.
    if (c.capabilitiesFail) W32SimFailCalls("DeviceIoControl", 1, ERROR_INVALID_FUNCTION);
    ASSERT_EQ(Open(), SVC_OK);
    EXPECT_EQ(limit_, c.limit);
    EXPECT_EQ(Slot().maxTransfer, c.limit);
    TearDown();
    SetUp();
  }
}

TEST_F(IocAccessTest, OnlyTheCallersSlotOpensAndReserves) {
  Begin(kTapeWorld);
  EXPECT_EQ(Open(0, kStranger), CTL_ST_NO_CALLER_SLOT);
  EXPECT_EQ(Reserve(true, kStranger), CTL_ST_NO_CALLER_SLOT);
  EXPECT_EQ(Reserve(false), CTL_ST_NOT_RESERVED);
  EXPECT_EQ(Reserve(true), SVC_OK);
  EXPECT_EQ(Reserve(true), CTL_ST_RESERVED);
  EXPECT_EQ(Reserve(false), SVC_OK);
  EXPECT_EQ(Reserve(false), CTL_ST_NOT_RESERVED);
  for (uint32_t slot : {0u, 256u, 0xFFFFFFFFu}) EXPECT_EQ(Close(slot), SVC_BAD_ARGUMENT);
}

TEST_F(IocAccessTest, AMissingDeviceFailsTheOpen) {
  Begin(kTapeWorld, {}, "\\\\.\\Tape9");
  EXPECT_EQ(Open(), IOC_ST_OPEN_FAILED);
  EXPECT_EQ(Slot().device, SVC_INVALID_FILE_HANDLE);
}

TEST_F(IocAccessTest, AnUnreservedSlotRunsNoCommand) {
  Begin(kTapeWorld);
  UsePort();
  ASSERT_EQ(Open(), SVC_OK);
  uint8_t data[36];
  auto record = Record(kSlot, {0x12, 0, 0, 0, 36, 0}, SCS_DIR_IN, data, sizeof data);
  EXPECT_EQ(Execute(record.get()), SVC_BAD_ARGUMENT);
  for (uint32_t slot : {0u, 3u, 256u}) {
    auto other = Record(slot, {0x12, 0, 0, 0, 36, 0}, SCS_DIR_IN, data, sizeof data);
    EXPECT_EQ(Execute(other.get()), SVC_BAD_ARGUMENT) << slot;
  }
  EXPECT_EQ(port_.commands, 0u);
}

// A command without data (TEST UNIT READY) passes the caller's record as it is: no page.
TEST_F(IocAccessTest, ShortTransfersGoThroughThePageLongOnesDirect) {
  Begin(kTapeWorld);
  UsePort();
  OpenReserved();
  struct Case {
    uint32_t length;
    uint32_t direction;
    bool throughPage;
  };
  const Case cases[] = {{512, SCS_DIR_IN, true},   {1023, SCS_DIR_IN, true},
                        {1024, SCS_DIR_IN, false}, {65536, SCS_DIR_IN, false},
                        {512, SCS_DIR_OUT, true},  {65536, SCS_DIR_OUT, false},
                        {0, SCS_DIR_NONE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> buffer(c.length);
    port_.in.assign(c.length, 0);
    for (uint32_t i = 0; i < c.length; ++i) {
      port_.in[i] = static_cast<uint8_t>(i * 13 + 1);
      if (c.direction == SCS_DIR_OUT) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    auto record = Record(kSlot, {0x08, 0, 0, 2, 0, 0}, c.direction, buffer.data(), c.length);
    ASSERT_EQ(Execute(record.get()), SVC_OK);
    EXPECT_EQ(port_.data,
              c.throughPage ? static_cast<void*>(Slot().page) : static_cast<void*>(buffer.data()));
    EXPECT_EQ(bytes::GetU32(record->bytes + SCS_CMD_LENGTH), c.length);
    EXPECT_EQ(record->bytes[SCS_CMD_STATUS], 0);
    if (c.direction == SCS_DIR_IN) {
      EXPECT_EQ(buffer, port_.in);
    } else if (c.direction == SCS_DIR_OUT) {
      EXPECT_EQ(port_.out, buffer);
    }
  }
}

TEST_F(IocAccessTest, AShortReadMovesOnlyWhatCameBack) {
  Begin(kTapeWorld);
  UsePort();
  OpenReserved();
  port_.in = {1, 2, 3};
  std::vector<uint8_t> buffer(16, 0xAA);
  auto record = Record(kSlot, {0x12, 0, 0, 0, 16, 0}, SCS_DIR_IN, buffer.data(), 16);
  ASSERT_EQ(Execute(record.get()), SVC_OK);
  EXPECT_EQ(bytes::GetU32(record->bytes + SCS_CMD_LENGTH), 3u);
  EXPECT_EQ(buffer, std::vector<uint8_t>({1, 2, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                          0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// A port that reports more than was asked: a short read, whose bytes would be copied from the
// page, is refused without touching the caller's buffer; elsewhere the length is the asked one.
TEST_F(IocAccessTest, ALengthThePortGrewIsRefusedForAShortRead) {
  Begin(kTapeWorld);
  UsePort();
  OpenReserved();
  struct Case {
    uint32_t length;
    uint32_t direction;
    uint32_t status;
    uint32_t reported;
  };
  const Case cases[] = {{16, SCS_DIR_IN, IOC_ST_IO_FAILED, 0},
                        {16, SCS_DIR_OUT, SVC_OK, 16},
                        {2048, SCS_DIR_IN, SVC_OK, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.direction == SCS_DIR_IN ? " in" : " out"));
    port_.in.assign(c.length, 0x5C);
    std::vector<uint8_t> buffer(c.length, 0xAA);
    auto record = Record(kSlot, {0x08, 0, 0, 0, 16, 0}, c.direction, buffer.data(), c.length);
    W32SimFailCalls("scsi.grow", 1, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(Execute(record.get()), c.status);
    EXPECT_EQ(bytes::GetU32(record->bytes + SCS_CMD_LENGTH), c.reported);
    if (c.status != SVC_OK) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(c.length, 0xAA));
    } else if (c.direction == SCS_DIR_IN) {
      EXPECT_EQ(buffer, port_.in);
    }
  }
  // The next command, with no fault, goes through as ever.
  port_.in = {1, 2, 3};
  std::vector<uint8_t> buffer(16, 0);
  auto record = Record(kSlot, {0x12, 0, 0, 0, 16, 0}, SCS_DIR_IN, buffer.data(), 16);
  ASSERT_EQ(Execute(record.get()), SVC_OK);
  EXPECT_EQ(bytes::GetU32(record->bytes + SCS_CMD_LENGTH), 3u);
}

TEST_F(IocAccessTest, ACheckConditionReturnsItsStatusAndSense) {
  Begin(kTapeWorld);
  UsePort();
  OpenReserved();
  struct Case {
    BYTE status;
    size_t senseBytes;
    size_t copied;
  };
  const Case cases[] = {{2, 18, 18}, {2, 64, 64}, {8, 18, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.senseBytes);
    port_.status = c.status;
    port_.sense.assign(c.senseBytes, 0);
    for (size_t i = 0; i < c.senseBytes; ++i) port_.sense[i] = static_cast<uint8_t>(0x70 + i);
    auto record = Record(kSlot, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0);
    std::memset(record->bytes + SCS_CMD_SENSE, 0xCC, SCS_SENSE_BYTES);
    ASSERT_EQ(Execute(record.get()), SVC_OK);
    EXPECT_EQ(record->bytes[SCS_CMD_STATUS], c.status);
    std::vector<uint8_t> expected(SCS_SENSE_BYTES, 0);
    std::copy(port_.sense.begin(), port_.sense.begin() + static_cast<long>(c.copied),
              expected.begin());
    EXPECT_EQ(std::vector<uint8_t>(record->bytes + SCS_CMD_SENSE,
                                   record->bytes + SCS_CMD_SENSE + SCS_SENSE_BYTES),
              expected);
  }
}

TEST_F(IocAccessTest, PortFailuresBecomeTheControllersStatuses) {
  struct Case {
    DWORD error;
    uint32_t status;
  };
  const Case cases[] = {{ERROR_FILE_NOT_FOUND, IOC_ST_DEVICE_GONE},
                        {ERROR_DEV_NOT_EXIST, IOC_ST_DEVICE_GONE},
                        {ERROR_SEM_TIMEOUT, IOC_ST_TIMED_OUT},
                        {ERROR_IO_DEVICE, IOC_ST_IO_FAILED},
                        {ERROR_INVALID_FUNCTION, IOC_ST_IO_FAILED}};
  Begin(kTapeWorld);
  UsePort();
  OpenReserved();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    port_.error = c.error;
    for (const uint8_t opcode : {uint8_t{0x12}, uint8_t{0x08}}) {
      uint8_t data[64];
      auto record = Record(kSlot, {opcode, 0, 0, 0, 64, 0}, SCS_DIR_IN, data, sizeof data);
      EXPECT_EQ(Execute(record.get()), c.status);
      EXPECT_EQ(bytes::GetU32(record->bytes + SCS_CMD_LENGTH), 0u);
    }
  }
}

// The same through the simulated targets: a time-out, another fault and a device gone.
TEST_F(IocAccessTest, TheSimulatedTargetsFailuresComeBackMapped) {
  Begin(kTapeWorld);
  scsisim::Tape tape{"KRSIM", "TAPE-1", "T0001"};
  tape.Insert(scsisim::Tape::Medium{});
  scsisim::W32Ports ports;
  ports.Add(2, 0, 3, 0, &tape);
  ports.Attach();
  OpenReserved();
  uint8_t inquiry[36] = {};
  auto record = Record(kSlot, {0x12, 0, 0, 0, 36, 0}, SCS_DIR_IN, inquiry, sizeof inquiry);
  ASSERT_EQ(Execute(record.get()), SVC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 5), "KRSIM");

  scsisim::Fault timeout;
  timeout.transport = SCS_ST_TIMEOUT;
  tape.AddFault(timeout);
  auto ready = Record(kSlot, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0);
  EXPECT_EQ(Execute(ready.get()), IOC_ST_TIMED_OUT);
  scsisim::Fault other;
  other.transport = SCS_ST_BUSY;
  tape.AddFault(other);
  EXPECT_EQ(Execute(ready.get()), IOC_ST_IO_FAILED);
  ports.Remove(2, 0, 3, 0);
  EXPECT_EQ(Execute(ready.get()), IOC_ST_DEVICE_GONE);
  ports.Detach();
}

TEST_F(IocAccessTest, MediaChangeNotificationIsOffWhileAClaimedDeviceIsOpen) {
  struct Case {
    const char* name;
    const char* version;
    uint32_t claimed;
    uint32_t failures;  // of the first switch-offs
    uint64_t offCalls;
    uint64_t onCalls;
  };
  const Case cases[] = {
      {"claimed", "", 1, 0, 1, 1},
      {"not claimed", "", 0, 0, 0, 0},
      // The device handle refuses: the no-access handle takes it, and the switch back.
      {"second handle", "", 1, 1, 2, 2},
      {"both refuse", "", 1, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files;
    if (*c.version != '\0') files.emplace("version", c.version);
    Begin(kTapeWorld, files, "\\\\.\\Tape0", 1, c.claimed);
    if (c.failures != 0) W32SimFailCalls("scsi.mcn.off", c.failures, ERROR_INVALID_FUNCTION);
    if (c.failures != 0) W32SimFailCalls("scsi.mcn.on", 1, ERROR_INVALID_FUNCTION);
    ASSERT_EQ(Open(), SVC_OK);
    EXPECT_EQ(W32SimCallCount("scsi.mcn.off"), c.offCalls);
    EXPECT_EQ(Close(), SVC_OK);
    EXPECT_EQ(W32SimCallCount("scsi.mcn.on"), c.onCalls);
    EXPECT_EQ(Slot().device, SVC_INVALID_FILE_HANDLE);
    EXPECT_EQ(Slot().notification, SVC_INVALID_FILE_HANDLE);
    TearDown();
    SetUp();
  }
}

TEST_F(IocAccessTest, AnExclusiveCdDriveLocksItsVolumeUnlessRecovering) {
  struct Case {
    const char* name;
    uint32_t exclusive;
    uint32_t deviceType;
    bool recovery;
    uint32_t lockFailures;
    uint32_t status;
    uint64_t locks;
    uint64_t unlocks;
  };
  const Case cases[] = {
      {"exclusive CD", 1, IOC_DEVICE_TYPE_CDROM, false, 0, SVC_OK, 1, 1},
      {"shared CD", 0, IOC_DEVICE_TYPE_CDROM, false, 0, SVC_OK, 0, 1},
      {"exclusive tape", 1, 1, false, 0, SVC_OK, 0, 0},
      {"recovery", 1, IOC_DEVICE_TYPE_CDROM, true, 0, SVC_OK, 0, 0},
      {"lock refused", 1, IOC_DEVICE_TYPE_CDROM, false, 1, IOC_ST_OPEN_FAILED, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin("[2.0.3.0]\nname=CDRom0\n", {}, "\\\\.\\CDRom0", c.deviceType, 0);
    if (c.recovery) SvcGetGlobalDataEx()->startFlags.store(SVC_START_DR_MODE);
    if (c.lockFailures != 0) W32SimFailCalls("scsi.lock", c.lockFailures, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(c.exclusive), c.status);
    EXPECT_EQ(W32SimCallCount("scsi.lock"), c.locks);
    EXPECT_EQ(Slot().locked, c.status == SVC_OK && c.locks != 0 ? 1u : 0u);
    if (c.status == SVC_OK) {
      EXPECT_NE(Slot().device, SVC_INVALID_FILE_HANDLE);
      EXPECT_EQ(Close(), SVC_OK);
    }
    EXPECT_EQ(Slot().device, SVC_INVALID_FILE_HANDLE);
    EXPECT_EQ(W32SimCallCount("scsi.unlock"), c.unlocks);
    TearDown();
    SetUp();
  }
}

// A SetupAPI device's exclusive CD open locks the first CD-ROM volume on the device's disk.
TEST_F(IocAccessTest, AnExclusiveCdDeviceOfTheInterfaceScanLocksItsDisksCdVolume) {
  struct Case {
    const char* name;
    const char* volumes;
    bool recovery;
    uint32_t status;
    bool locked;
  };
  const char kFixed[] = "[{d0000000-0000-0000-0000-00000000000d}]\nextent=0,1048576,1048576\n";
  const char kCdOnDisk1[] =
      "[{e0000000-0000-0000-0000-00000000000e}]\nextent=1,1048576,1048576\ndrive=5\n";
  const char kCdOnDisk0[] =
      "[{c0000000-0000-0000-0000-00000000000c}]\nextent=0,4194304,1048576\ndrive=5\n";
  const std::string both = std::string(kFixed) + kCdOnDisk1 + kCdOnDisk0;
  const std::string elsewhere = std::string(kFixed) + kCdOnDisk1;
  const Case cases[] = {
      {"CD volume on the disk", both.c_str(), false, SVC_OK, true},
      {"only on another disk", elsewhere.c_str(), false, IOC_ST_OPEN_FAILED, false},
      {"recovery", both.c_str(), true, SVC_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({{"volumeset", c.volumes}},
          {{0, 8 << 20, false, {{1 << 20, 1 << 20, 0x07, TRUE}, {4 << 20, 1 << 20, 0x07, FALSE}}},
           {1, 8 << 20, false, {{1 << 20, 1 << 20, 0x07, TRUE}}}});
    controller_ = std::make_unique<IOC_CONTROLLER>();
    PrvIocInitSlots(controller_.get());
    IOC_DEVICE_ENTRY& slot = Slot();
    slot.inUse = 1;
    slot.loaded = 1;
    slot.instance = kCaller;
    slot.deviceType = IOC_DEVICE_TYPE_CDROM;
    slot.lockKind = IOC_LOCK_VOLUME;
    std::snprintf(slot.path, sizeof slot.path, "%s", "\\\\.\\PhysicalDrive0");
    if (c.recovery) SvcGetGlobalDataEx()->startFlags.store(SVC_START_DR_MODE);
    EXPECT_EQ(Open(1), c.status);
    EXPECT_EQ(slot.locked, c.locked ? 1u : 0u);
    EXPECT_EQ(slot.volume != SVC_INVALID_FILE_HANDLE, c.locked);
    if (c.locked) {
      // The volume is held: another lock of it is refused until the close gives it back.
      SVC_FILE_HANDLE other = SVC_INVALID_FILE_HANDLE;
      EXPECT_NE(
          SvcExtLockVolumeByPath("\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}", &other),
          SVC_OK);
      if (other != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtCloseFile(other));
    }
    if (c.status == SVC_OK) {
      EXPECT_EQ(Close(), SVC_OK);
    }
    EXPECT_EQ(slot.volume, SVC_INVALID_FILE_HANDLE);
    EXPECT_EQ(slot.locked, 0u);
    TearDown();
    SetUp();
  }
}

// A command in the port holds its slot: a close waits for it, and a second short transfer
// waits for the page the first one uses.
TEST_F(IocAccessTest, ACommandInThePortHoldsItsSlotsDeviceAndPage) {
  for (const bool closing : {true, false}) {
    SCOPED_TRACE(closing ? "close" : "second short transfer");
    Begin(kTapeWorld);
    UsePort();
    OpenReserved();
    port_.in.assign(16, 0x5A);
    port_.hold = true;
    uint8_t first[16] = {};
    auto record = Record(kSlot, {0x12, 0, 0, 0, 16, 0}, SCS_DIR_IN, first, sizeof first);
    uint32_t executed = 0;
    std::thread command([&] { executed = Execute(record.get()); });
    ASSERT_TRUE(port_.WaitUntilHeld());
    uint8_t second[16] = {};
    auto other = Record(kSlot, {0x12, 0, 0, 0, 16, 0}, SCS_DIR_IN, second, sizeof second);
    blocked_thread::Call call([&] { return closing ? Close() : Execute(other.get()); });
    EXPECT_TRUE(call.WaitUntilBlocked());
    EXPECT_FALSE(call.Ended()) << "it did not wait";
    EXPECT_EQ(port_.commands.load(), 1u);
    port_.Let();
    command.join();
    EXPECT_EQ(executed, SVC_OK);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 16), port_.in);
    EXPECT_EQ(call.Result(), SVC_OK);
    if (closing) {
      EXPECT_EQ(Slot().device, SVC_INVALID_FILE_HANDLE);
    } else {
      EXPECT_EQ(port_.commands.load(), 2u);
      EXPECT_EQ(std::vector<uint8_t>(second, second + 16), port_.in);
    }
    TearDown();
    port_.held = false;
    port_.commands = 0;
    SetUp();
  }
}

}  // namespace
