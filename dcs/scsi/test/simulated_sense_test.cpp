// The sense the simulated target produces decodes to the statuses a real device's would: each
// row is injected into a tape drive or a changer and read back through the command path.
#include <gtest/gtest.h>

#include <memory>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsi_fixture.h"
#include "scsisim.h"
#include "thread_int.h"

namespace {

// These three are bits of byte 2 in fixed-format sense data, where the sense key takes the low
// four bits, so a row can give key and flags separately.
constexpr uint8_t kFilemark = 0x80;
constexpr uint8_t kEom = 0x40;
constexpr uint8_t kIli = 0x20;

struct Row {
  const char* what;
  bool loader;
  uint8_t statusByte;
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
  uint8_t flags;
  uint32_t expected;
};

// The rows pin down which part of the sense decides. 00/02 with the end-of-medium bit is 4034
// under key 0 but 4033 under key 13. 30/0C gives 4421 on a tape drive under keys 3, 5, 6 and 7,
// while on a changer the same code falls back to a status of its own for each key: 4039, 4030,
// 4031 and 4041.
const Row kRows[] = {
    {"setmark", false, SCS_STATUS_CHECK_CONDITION, 0, 0x00, 0x03, kFilemark, 4005},
    {"filemark", false, SCS_STATUS_CHECK_CONDITION, 0, 0x00, 0x01, kFilemark, 4004},
    {"beginning of medium", false, SCS_STATUS_CHECK_CONDITION, 0, 0x00, 0x04, kEom, 4032},
    {"early warning", false, SCS_STATUS_CHECK_CONDITION, 0, 0x00, 0x02, kEom, 4034},
    {"volume overflow", false, SCS_STATUS_CHECK_CONDITION, 13, 0x00, 0x02, kEom, 4033},
    {"incorrect length", false, SCS_STATUS_CHECK_CONDITION, 0, 0x00, 0x00, kIli, 4035},
    {"operator request", false, SCS_STATUS_CHECK_CONDITION, 6, 0x5A, 0x03, 0, 0},
    {"worm overwrite, data protect", false, SCS_STATUS_CHECK_CONDITION, 7, 0x30, 0x0C, 0, 4421},
    {"worm overwrite, medium error", false, SCS_STATUS_CHECK_CONDITION, 3, 0x30, 0x0C, 0, 4421},
    {"worm overwrite, illegal", false, SCS_STATUS_CHECK_CONDITION, 5, 0x30, 0x0C, 0, 4421},
    {"worm overwrite, attention", false, SCS_STATUS_CHECK_CONDITION, 6, 0x30, 0x0C, 0, 4421},
    {"30/0C data protect on a changer", true, SCS_STATUS_CHECK_CONDITION, 7, 0x30, 0x0C, 0, 4041},
    {"30/0C medium error on a changer", true, SCS_STATUS_CHECK_CONDITION, 3, 0x30, 0x0C, 0, 4039},
    {"30/0C illegal on a changer", true, SCS_STATUS_CHECK_CONDITION, 5, 0x30, 0x0C, 0, 4030},
    {"30/0C attention on a changer", true, SCS_STATUS_CHECK_CONDITION, 6, 0x30, 0x0C, 0, 4031},
    {"source empty", true, SCS_STATUS_CHECK_CONDITION, 5, 0x3B, 0x0E, 0, 4019},
    {"destination full", true, SCS_STATUS_CHECK_CONDITION, 5, 0x3B, 0x0D, 0, 4020},
    {"changer vendor code", true, SCS_STATUS_CHECK_CONDITION, 5, 0x83, 0x06, 0, 4418},
    {"becoming ready", false, SCS_STATUS_CHECK_CONDITION, 2, 0x04, 0x01, 0, 4029},
    {"initialisation required", false, SCS_STATUS_CHECK_CONDITION, 2, 0x04, 0x00, 0, 4036},
    {"reservation conflict", false, SCS_STATUS_RESERVATION_CONFLICT, 0, 0, 0, 0, 4000},
    {"unexpected status", false, 0x22, 0, 0, 0, 0, 4049},
};

class SimulatedSense : public ::testing::Test {
 protected:
  // The sleep hook goes in once the services run, and TearDown takes it out before they stop.
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(scsitest::CountingDelay, nullptr);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
};

TEST_F(SimulatedSense, EachRowDecodesToItsStatus) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // The device and both simulators are built anew for each row, so no unit state or recorded
    // opcode carries over to the next.
    auto device = std::make_unique<SCS_DEVICE>();
    scsisim::Tape tape("ACME", "T100", "T-1");
    scsisim::Changer changer("ACME", "C10", "C-1", scsisim::Changer::Geometry{});
    // The cast gives both branches the common base type; Tape and Changer are unrelated to each
    // other, so the conditional would not compile without it.
    scsisim::Target& target = row.loader ? static_cast<scsisim::Target&>(changer) : tape;
    ScsInitDevice(device.get(), row.loader ? DCS_CLASS_PHY_LOADER : DCS_CLASS_PHY_TAPE, "Dev 0");
    target.Attach(device.get());
    scsisim::Fault fault;
    // 0x00 is TEST UNIT READY, the command sent below. The tape drive holds no cartridge, so a
    // row's status has to come from the injected fault and not from the drive's own state.
    fault.opcode = 0x00;
    fault.statusByte = row.statusByte;
    fault.sense.key = row.key;
    fault.sense.asc = row.asc;
    fault.sense.ascq = row.ascq;
    fault.sense.flags = row.flags;
    fault.sense.informationValid = true;
    target.AddFault(fault);
    EXPECT_EQ(ScsTestUnitReady(device.get()), row.expected);
    // One recorded opcode shows that the status was decoded from the first answer, with no retry
    // behind it.
    EXPECT_EQ(target.Opcodes().size(), 1u);
  }
}

}  // namespace
