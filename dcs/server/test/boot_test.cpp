// Tests of making a medium bootable against a drive whose lock, mount, media type, format and
// command answers the test sets: which media are formatted with the boot flag, which need the
// force flag, which go to the drive's own command, and that the medium is always let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dcsxicr.h"
#include "dcsxmed_int.h"
#include "dtb/status.h"
#include "sup/message.h"
#include "task_fixture.h"

namespace {

using namespace dcs_fixture;

// An error that must come back to the caller unchanged, whichever call answered it.
constexpr uint32_t kFault = 4021;

// Holds both the answers the test sets and the trace the calls leave. As it starts, the drive
// locks, mounts a used type 1 medium and formats without error.
struct BootDrive {
  uint32_t lock = SVC_OK;
  uint32_t mount = SVC_OK;
  uint32_t mediaType = 1;
  uint32_t format = SVC_OK;
  std::vector<std::string> calls;
  DCSMED formatted{};
  uint32_t formatFlags = 0;
};

// The replaced calls are plain functions with no test object at hand, so they find the current
// test's drive here. It must be set before any of them runs.
BootDrive* g_boot = nullptr;

uint32_t Lock(_tagDCSDEV*) {
  g_boot->calls.emplace_back("lock");
  return g_boot->lock;
}
uint32_t Unlock(_tagDCSDEV*) {
  g_boot->calls.emplace_back("unlock");
  return SVC_OK;
}
uint32_t Mount(_tagDCSDEV*, SVC_GUID*) {
  g_boot->calls.emplace_back("mount");
  return g_boot->mount;
}
uint32_t Dismount(_tagDCSDEV*) {
  g_boot->calls.emplace_back("dismount");
  return SVC_OK;
}
// Leaves no entry in the trace, so the expected call lists don't show when the parameters are
// read. Clearing the record first means that whatever else Format sees was put there by the code
// under test.
uint32_t Parameters(_tagDCSDEV*, DCSMED* record) {
  *record = DCSMED{};
  record->mediaType = g_boot->mediaType;
  return SVC_OK;
}
uint32_t Format(_tagDCSDEV*, uint32_t flags, const SVC_GUID* folder, DCSMED* record) {
  EXPECT_NE(folder, nullptr);
  g_boot->calls.emplace_back("format");
  g_boot->formatFlags = flags;
  // Copies the record during the call, because it belongs to the caller and may be gone when the
  // test looks.
  g_boot->formatted = *record;
  return g_boot->format;
}
uint32_t Command(_tagDCSDEV*, uint32_t code, SVC_VARIANT*) {
  g_boot->calls.push_back("command " + std::to_string(code));
  return SVC_OK;
}

// Filled by position, so the order must be that of the members of DCS_BOOT_CALLS. Lock and Unlock,
// for one, have the same type and could be swapped without a compile error.
const DCS_BOOT_CALLS kCalls = {Lock, Unlock, Mount, Dismount, Parameters, Format, Command};

struct BootCase {
  const char* name;
  uint32_t mediaType;
  uint32_t mount;
  uint32_t force;
  uint32_t status;
  std::vector<std::string> calls;
};

// Without this, googletest would print a failing case as raw bytes.
void PrintTo(const BootCase& c, std::ostream* os) {
  *os << c.name;
}

class BootTest : public task_fixture::AllocatedDriveTest {
 protected:
  void SetUp() override {
    AllocatedDriveTest::SetUp();
    // A fatal failure in the base set-up doesn't leave this function by itself, so the check keeps
    // the calls from being installed on a half-built fixture.
    if (HasFatalFailure()) return;
    g_boot = &drive_;
    PrvDcsSetBootCalls(&kCalls);
  }
  void TearDown() override {
    // The calls are taken out before the pointer they use is cleared.
    PrvDcsSetBootCalls(nullptr);
    g_boot = nullptr;
    AllocatedDriveTest::TearDown();
  }
  BootDrive drive_;
};

class BootCaseTest : public BootTest, public ::testing::WithParamInterface<BootCase> {};

// The trace is compared whole, so a missing dismount or unlock, an extra call or a wrong order
// fails the case. A blank medium never became mounted and needs no dismount, while a used one is
// dismounted before the unlock.
TEST_P(BootCaseTest, TheMediumIsMadeBootableAsItsTypeAllowsAndLetGo) {
  const BootCase& c = GetParam();
  drive_.mediaType = c.mediaType;
  drive_.mount = c.mount;
  EXPECT_EQ(DcsClsMakeMediaBootable(device_, c.force), c.status);
  EXPECT_EQ(drive_.calls, c.calls);
}

using S = std::vector<std::string>;
// The trace writes the code in decimal, so this reads "command 50331700".
const std::string kCommand = "command " + std::to_string(0x3000034);

INSTANTIATE_TEST_SUITE_P(
    Cases, BootCaseTest,
    ::testing::Values(BootCase{"blank type 1 without force", 1, DCS_MEDIA_STATUS_UNREADABLE, 0,
                               SVC_OK, S{"lock", "mount", "format", "unlock"}},
                      BootCase{"used type 1 without force", 1, SVC_OK, 0, DCS_STATUS_MEDIA_IN_USE,
                               S{"lock", "mount", "dismount", "unlock"}},
                      BootCase{"used type 2 with force", 2, SVC_OK, 1, SVC_OK,
                               S{"lock", "mount", "format", "dismount", "unlock"}},
                      BootCase{"type 5 by the drive", 5, SVC_OK, 0, SVC_OK,
                               S{"lock", "mount", kCommand, "dismount", "unlock"}},
                      BootCase{"type 3 cannot boot", 3, SVC_OK, 1, DCS_STATUS_NOT_BOOTABLE,
                               S{"lock", "mount", "dismount", "unlock"}},
                      BootCase{"a mount error ends it", 1, kFault, 1, kFault,
                               S{"lock", "mount", "unlock"}}));

TEST_F(BootTest, TheBootFormatAsksForTheDefaultsAndTheBootName) {
  // An unreadable medium counts as blank, so the format is reached without force.
  drive_.mount = DCS_MEDIA_STATUS_UNREADABLE;
  ASSERT_EQ(DcsClsMakeMediaBootable(device_, 0), SVC_OK);
  EXPECT_EQ(drive_.formatFlags, 3u);
  EXPECT_EQ(drive_.formatted.logicalFormat, 255u);
  EXPECT_EQ(drive_.formatted.physicalFormat, 1u);
  EXPECT_STREQ(drive_.formatted.name, SvcGetMessagePtr(DCS_MSG_BOOT_MEDIA_NAME));
}

TEST_F(BootTest, ALockErrorIsTheStatusAndNothingElseHappens) {
  drive_.lock = kFault;
  EXPECT_EQ(DcsClsMakeMediaBootable(device_, 1), kFault);
  // No unlock follows, since the lock was never obtained.
  EXPECT_EQ(drive_.calls, (S{"lock"}));
}

TEST_F(BootTest, TheRequestIsServedOnlyToTheDrivesHolder) {
  // The body leaves out the packet header: the drive's handle is at its byte 0 and the force word
  // at 8.
  std::vector<uint8_t> body(uint32_t{DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES} -
                            SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), handle_);
  bytes::PutU32(body.data() + 8, 1);
  EXPECT_EQ(Send(Remote(), DCS_REQUEST_MAKE_MEDIA_BOOTABLE, body).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_TRUE(drive_.calls.empty());
  drive_.mediaType = 5;
  const DcsReply reply = Send(owner_, DCS_REQUEST_MAKE_MEDIA_BOOTABLE, body);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, uint32_t{SVC_PACKET_HEADER_BYTES});
  EXPECT_EQ(drive_.calls, (S{"lock", "mount", kCommand, "dismount", "unlock"}));
  drive_.calls.clear();
  // Every length from 0 up to one byte short must be refused before the drive is touched.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    const std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_MAKE_MEDIA_BOOTABLE, shorter).status, SVC_BAD_ARGUMENT)
        << cut;
  }
  EXPECT_TRUE(drive_.calls.empty());
}

// The word at 28 is the force flag a used medium needs.
TEST_F(BootTest, TheRequestsForceWordDecidesOverAUsedMedium) {
  struct Case {
    uint32_t force;
    uint32_t status;
  };
  for (const Case& c : {Case{0, DCS_STATUS_MEDIA_IN_USE}, Case{1, SVC_OK}}) {
    SCOPED_TRACE(c.force);
    drive_.calls.clear();
    drive_.mediaType = 1;
    drive_.mount = SVC_OK;
    std::vector<uint8_t> body(uint32_t{DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES} -
                              SVC_PACKET_HEADER_BYTES);
    bytes::PutU64(body.data() + 20 - SVC_PACKET_HEADER_BYTES, handle_);
    bytes::PutU32(body.data() + 28 - SVC_PACKET_HEADER_BYTES, c.force);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_MAKE_MEDIA_BOOTABLE, body).status, c.status);
    // The force value is also the expected number of formats: 0 leaves the used medium alone, 1
    // formats it once.
    EXPECT_EQ(std::count(drive_.calls.begin(), drive_.calls.end(), "format"), c.force);
  }
}

}  // namespace
