// The SCSI device's diagnostic page as the kernel renders it: address and level, and the last
// and the last failed command from their snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "diag_int.h"
#include "handle_int.h"
#include "scsi_fixture.h"
#include "sup/errtext.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

// Attaches the SCSI diagnostics to a kernel instance, runs commands on a scripted controller and
// compares the rendered rows with expected text. The instance exists to own the list of diagnostic
// elements, so its entry function merely reports load states. Commands update snapshots in the
// device record, and Rows renders the page afresh on each call, which lets a test see it change
// between commands. The elements must be set up before the page is read.
uint32_t Entry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT*) {
  switch (code) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      return SVC_NOT_HANDLED;
  }
}

class ScsiDiagnostics : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    // A global counter, so it is reset here before the delay function that replaces the kernel
    // sleep is installed.
    scsitest::g_waited = 0;
    PrvSetKernelSleep(scsitest::CountingDelay, nullptr);
    ScsInitDevice(&device_, DCS_CLASS_PHY_TAPE, "Tape 0");
    controller_.Attach(&device_);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "Tape 0", DCS_CLASS_PHY_TAPE, 0, Entry, &handle_),
              SVC_OK);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    if (handle_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(handle_));
    KernelTest::TearDown();
  }
  // Renders the elements as "name=value" strings. The instance stays pinned while its list is
  // walked. The cast relies on the list link being at the start of an element. An element that
  // fails to format is left out, so it shows up as a missing row.
  std::vector<std::string> Rows() {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(handle_);
    std::vector<std::string> found;
    for (SVC_LIST_ITEM* item = instance->diagnostics.first; item != nullptr; item = item->next) {
      uint8_t kind = 0;
      char name[DIAG_NAME_BYTES];
      char value[DIAG_VALUE_BYTES];
      if (LclFormatDiagnosticElement(reinterpret_cast<_tagSYSDIAG*>(item), sizeof name,
                                     sizeof value, &kind, name, value) == SVC_OK) {
        found.push_back(std::string(name) + "=" + value);
      }
    }
    return found;
  }
  // Labels are fetched from the message catalog by number, so the comparison does not depend on
  // their wording.
  static std::string Row(uint32_t label, const std::string& value) {
    return std::string(SvcGetMessagePtr(label)) + "=" + value;
  }

  SCS_DEVICE device_;
  scsistandin::Controller controller_;
  SVC_HANDLE handle_ = 0;
};

TEST_F(ScsiDiagnostics, ThePageShowsTheDeviceAndItsLastCommands) {
  device_.scsiLevel = 5;
  // Adapter, bus, device and lun. Adapter 2, device 6 and lun 1 are looked up below; the bus row
  // is not.
  const uint32_t address[4] = {2, 0, 6, 1};
  std::memcpy(device_.address, address, sizeof address);
  {
    // The inner scope drops the pin as soon as the elements are attached.
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(handle_);
    ASSERT_EQ(PrvScsSetupDiags(&device_, instance.get()), SVC_OK);
  }
  uint8_t data[40];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(ScsWriteBlock10(&device_, 9, 1, sizeof data, data), SVC_OK);
  scsistandin::Reply full;
  full.opcode = 0xA5;
  full.statusByte = SCS_STATUS_CHECK_CONDITION;
  full.senseKey = 5;
  full.asc = 0x3B;
  full.ascq = 0x0D;
  // The reply is scripted for opcode 0xA5, so the write that follows still succeeds and the move
  // is the command that fails.
  controller_.Add(full);
  ASSERT_EQ(ScsWriteBlock10(&device_, 9, 1, sizeof data, data), SVC_OK);
  // Source 0x1000 and destination 0x0100 appear big-endian in bytes 4 to 7 of the CDB row as "10
  // 00 01 00". Sense 5/0x3B/0x0D, a full destination element, becomes status 4020.
  ASSERT_EQ(ScsMove(&device_, 0, 0x1000, 0x0100), 4020u);

  const std::vector<std::string> rows = Rows();
  auto has = [&](const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  EXPECT_TRUE(has(Row(0x200011, "SCSI-5"))) << ::testing::PrintToString(rows);
  EXPECT_TRUE(has(Row(0x200014, "2")));
  EXPECT_TRUE(has(Row(0x200012, "6")));
  EXPECT_TRUE(has(Row(0x200013, "1")));
  // The last command's snapshot holds the failed move's CDB (taken before it ran) and the
  // failure snapshot the whole of it.
  EXPECT_TRUE(has(Row(0x200008, "a5 00 00 00 10 00 01 00 00 00 00 00 00 00 00 00")));
  EXPECT_TRUE(has(Row(0x20000E, "4020")));
  EXPECT_TRUE(has(Row(0x20000B, "02")));
  EXPECT_TRUE(has(Row(0x20000C, "0x05/0x3b/0x0d")));
  EXPECT_TRUE(has(Row(0x200007, ScsCommandName(0xA5))));
  char description[DIAG_VALUE_BYTES];
  EXPECT_TRUE(has(Row(0x20000F, SvcGetErrorDescription(4020, sizeof description, description))));
  // Fixed-format sense: the key 05 is in byte 2, the additional length 0a in byte 7, and 3b and 0d
  // are in bytes 12 and 13.
  EXPECT_TRUE(has(Row(0x20000D,
                      "70 00 05 00 00 00 00 0a 00 00 00 00 3b 0d 00 00 00 00 00 00 00 "
                      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                      "00")));

  // A write after that: the last command's data shows its first 32 bytes.
  ASSERT_EQ(ScsWriteBlock10(&device_, 9, 1, sizeof data, data), SVC_OK);
  std::string first32;
  // The bytes run from a0 to bf. The last 8 of the 40 written, c0 to c7, must not appear.
  for (int i = 0; i < 32; ++i) {
    // Room for a blank, two hex digits and the terminating null; the first byte has no leading
    // blank.
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%2.2x" : " %2.2x", 0xA0 + i);
    first32 += hex;
  }
  const std::vector<std::string> after = Rows();
  EXPECT_NE(std::find(after.begin(), after.end(), Row(0x200009, first32)), after.end())
      << ::testing::PrintToString(after);
}

}  // namespace
