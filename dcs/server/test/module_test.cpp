// Tests of the device controller module: its I/O entry, the start that registers the service
// and creates the profile's drives, the stop that undoes it, and the request table.
#include <gtest/gtest.h>

#include <map>

#include "dcs_fixture.h"
#include "sup/timer.h"

namespace {

using namespace dcs_fixture;

class ModuleTest : public DcsTest {};

TEST_F(ModuleTest, StartRegistersTheServiceAndCreatesTheDrivesOfItsOwnerOnly) {
  ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
  SVC_HANDLE served = 0;
  ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_DCS, &served), SVC_OK);
  EXPECT_EQ(served, dcs_);
  EXPECT_TRUE(DcsGlobals().instance.load() != nullptr);
  for (const char* name : {"drive1", "drive2", "loader1", "short1"}) {
    SCOPED_TRACE(name);
    SVC_HANDLE drive = Instance(name);
    ASSERT_NE(drive, 0u);
    EXPECT_EQ(SvcIsInstanceRunningByHandle(drive), 1u);
  }
  EXPECT_EQ(Instance("foreign1"), 0u) << "listed for another owner";

  ASSERT_EQ(SvcStopInstance(dcs_), SVC_OK);
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_DCS, &served), SVC_NO_SERVICE);
  EXPECT_TRUE(DcsGlobals().instance.load() == nullptr);
  EXPECT_EQ(DcsGlobals().deviceChangeTimer.load(), 0u);
  EXPECT_EQ(DcsGlobals().deviceChangeEvent, 0u);
}

TEST_F(ModuleTest, AFailingRegistrationReturnsItsStatusAndLeavesNothingBehind) {
  // Another instance holds the service id already.
  SVC_HANDLE holder = 0;
  ASSERT_EQ(
      SvcAllocateVirtualInstance(
          0, "holder", 0x7A02, 0,
          [](_tagSYSINS*, uint32_t, SVC_VARIANT*) -> uint32_t { return SVC_NOT_HANDLED; }, &holder),
      SVC_OK);
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(holder);
    ASSERT_EQ(record.status(), SVC_OK);
    ASSERT_EQ(SvcRegisterService(record.get(), "holder", SVC_SERVICE_DCS, 1), SVC_OK);
  }
  const uint32_t timers = HandleCount(HANDLE_TYPE_TIMER);
  const uint32_t handlers = HandleCount(HANDLE_TYPE_EVENT);
  EXPECT_EQ(StartDcs(), SVC_BAD_ARGUMENT);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_TIMER), timers);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_EVENT), handlers);
  EXPECT_TRUE(DcsGlobals().instance.load() == nullptr);
  EXPECT_EQ(Instance("drive1"), 0u) << "no driver after a failed start";
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(holder);
    ASSERT_EQ(record.status(), SVC_OK);
    EXPECT_EQ(SvcDeregisterService(record.get()), SVC_OK);
  }
  EXPECT_EQ(SvcReleaseInstance(holder), SVC_OK);
}

TEST_F(ModuleTest, IoCommandsOtherThanTheKernelsAnswerAsDocumented) {
  const struct {
    uint32_t command;
    uint32_t status;
  } cases[] = {
      {IOCMD_AUTODETECT, SVC_OK},
      {IOCMD_PRE_REGISTER, SVC_OK},
      {IOCMD_POST_REGISTER, SVC_NOT_HANDLED},
      {IOCMD_CONFIGURATION, SVC_NOT_HANDLED},
      {0x3000002, SVC_NOT_HANDLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(PrvDcsIoCommand(nullptr, c.command, nullptr), c.status);
  }
}

TEST_F(ModuleTest, TheRequestTableAnswersEveryIdAsItsSlotDoes) {
  ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
  SVC_HANDLE client = Local();
  for (uint32_t id = 0; id <= 40; ++id) {
    SCOPED_TRACE(id);
    const std::vector<uint8_t> body = {0x11, 0x22, 0x33, 0x44, 0x55};
    const DcsReply reply = Send(client, id, body);
    if (id == DCS_REQUEST_QUERY) {
      EXPECT_EQ(reply.status, SVC_OK);
      ASSERT_EQ(reply.packet.size(), SVC_PACKET_HEADER_BYTES + body.size());
      EXPECT_EQ(
          std::vector<uint8_t>(reply.packet.begin() + SVC_PACKET_HEADER_BYTES, reply.packet.end()),
          body)
          << "the packet comes back as it went";
    } else if (id >= DCS_SERVICE_SLOTS) {
      EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
    } else if (id == DCS_REQUEST_ALLOCATE || id == DCS_REQUEST_RELEASE) {
      EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT) << "too short for its fields";
      EXPECT_EQ(reply.length, id == DCS_REQUEST_ALLOCATE ? 32u : SVC_PACKET_HEADER_BYTES + 5)
          << "ALLOCATE answers 32 bytes whatever the status";
    } else if (id == DCS_REQUEST_GET_DEVICE_RESCAN_STATUS) {
      EXPECT_EQ(reply.status, SVC_OK) << "the request has no body to be short of";
      EXPECT_EQ(reply.length, DCS_GET_DEVICE_RESCAN_STATUS_REPLY_BYTES);
    } else if (id == DCS_REQUEST_RESCAN_DEVICES) {
      EXPECT_EQ(reply.status, SVC_OK) << "its one word is there";
      EXPECT_EQ(reply.length, DCS_HEADER_ONLY_REPLY_BYTES);
    } else if (DeviceServiceTable[id] != nullptr && DeviceServiceTable[id] != PrvRpl_DCS_NOT_YET) {
      EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT) << "a served slot refuses a short request";
      // The media requests answer their reply's fixed length whatever the status; the others
      // keep the request's.
      const std::map<uint32_t, uint32_t> fixedReply = {{DCS_REQUEST_FORMAT, 36},
                                                       {DCS_REQUEST_GET_MEDIA_PARAM, 4560},
                                                       {DCS_REQUEST_GET_ELEMENT_STATUS, 92},
                                                       {DCS_REQUEST_IDENTIFY, 804},
                                                       {DCS_REQUEST_BIND_PHY_MEDIA_ID, 20},
                                                       {DCS_REQUEST_IMPORT, DCS_TEXT_REPLY_BYTES},
                                                       {DCS_REQUEST_RSTDTB, DCS_TEXT_REPLY_BYTES}};
      const auto fixed = fixedReply.find(id);
      EXPECT_EQ(reply.length, fixed != fixedReply.end()
                                  ? fixed->second
                                  : uint32_t(SVC_PACKET_HEADER_BYTES + body.size()));
    } else {
      EXPECT_EQ(reply.status, SVC_NOT_HANDLED);
    }
  }
}

TEST_F(ModuleTest, ADeviceChangeQueuesTheTimerAndLetsTheEventGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
  SVC_VARIANT record[2]{};
  record[0].type = SVC_VT_NUMBER;
  record[0].value.u32 = 7;
  const struct {
    uint32_t event;
    const SVC_VARIANT* arguments;
    uint32_t frequency;
  } cases[] = {
      {SVC_EVENT_DEVICES_CHANGED, nullptr, 5000},
      {SVC_EVENT_MOUNTS_CHANGED, record, 7000},
      {SVC_EVENT_NETWORK_CHANGED, record, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_EQ(SvcSetTimerFrequency(DcsGlobals().deviceChangeTimer.load(), 0), SVC_OK);
    EXPECT_EQ(SvcRaiseEvent(c.event, c.arguments), SVC_NOT_HANDLED);
    uint32_t frequency = 0xDEAD;
    ASSERT_EQ(SvcGetTimerFrequency(DcsGlobals().deviceChangeTimer.load(), &frequency), SVC_OK);
    EXPECT_EQ(frequency, c.frequency);
  }
}

}  // namespace
