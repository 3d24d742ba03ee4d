// The Exchange 5.5 agent's module on an Exchange 5.5 stand-in world: the probe of the setup
// values, the classes it serves, the major scan's root while the directory or the store runs,
// the root's two databases and the configuration page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exc55_int.h"
#include "exc55_world.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace {

using exc55_world::Exc55WorldTest;

// 1617 is the root that the major scan lists; 1618 and 1619 are the two databases listed beneath
// it.
constexpr uint32_t kClasses[] = {1617, 1618, 1619};

// The base fixture leaves the world without the 2000/2003 agent and instance_ at 0; this one
// reuses that field for an instance of the 5.5 module.
class Exc55Test : public Exc55WorldTest {
 protected:
  void SetUp() override {
    Exc55WorldTest::SetUp();
    // A failed ASSERT in the base's SetUp returns only from that function, so without this check
    // the set-up would go on in a half-built world.
    if (HasFatalFailure()) return;
    _tagSYSMOD* module = &PrvExc55Module()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    // The handle is read from the descriptor only after the registration, and the module is marked
    // ready before an instance of it is allocated.
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "exc", "exc1", &instance_), SVC_OK);
    // The status is kept, not asserted, so a start that fails does not end the set-up; the test of
    // the start checks it.
    startStatus_ = SvcStartInstance(instance_, 0);
  }

  void TearDown() override {
    // Still 0 when the set-up ended before the allocation: there is no instance to release then.
    if (instance_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(instance_), SVC_OK);
    }
    instance_ = 0;
    // gtest runs TearDown after a failed SetUp too, when the module may never have been
    // registered, so the status does not count.
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvExc55Module()->descriptor));
    Exc55WorldTest::TearDown();
  }

  static uint32_t Probe() { return Autodetect(&PrvExc55Module()->descriptor); }

  // The page's three words: incremental, differential, full.
  static std::vector<uint32_t> Words(const std::vector<uint8_t>& page) {
    return {bytes::GetU32(page.data()), bytes::GetU32(page.data() + 4),
            bytes::GetU32(page.data() + 8)};
  }
  // The inverse of Words: Page(0, 7, 1) puts 0 at offset 0, 7 at offset 4 and 1 at offset 8.
  static std::vector<uint8_t> Page(uint32_t incremental, uint32_t differential, uint32_t full) {
    std::vector<uint8_t> page(12);
    bytes::PutU32(page.data(), incremental);
    bytes::PutU32(page.data() + 4, differential);
    bytes::PutU32(page.data() + 8, full);
    return page;
  }
};

class Exc55NoExchangeTest : public Exc55Test {
 protected:
  // The base's Options() hands this 0 to the world as its version; the inherited SetUp still
  // registers and starts the module.
  uint32_t Version() const override { return 0; }
};

TEST_F(Exc55Test, TheProbeWantsTheSetupKeyWithAdminDest) {
  EXPECT_EQ(Probe(), 0u);
  // Only the value goes and the key stays, so the answer turns from 0 to 3 on the value alone.
  DeleteSetupValue("AdminDest");
  EXPECT_EQ(Probe(), 3u);
}

TEST_F(Exc55NoExchangeTest, WithoutTheSetupKeyTheProbeAnswersThree) {
  EXPECT_EQ(Probe(), 3u);
}

TEST_F(Exc55Test, TheStartServesTheThreeClassesAndTheStopGivesThemBack) {
  ASSERT_EQ(startStatus_, SVC_OK);
  for (uint32_t id : kClasses) EXPECT_NE(OdsClsGetClassDriverHandle(id), 0u) << id;
  // Stopped but not released: the same instance can start again below, and TearDown still has it
  // to release.
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  for (uint32_t id : kClasses) EXPECT_EQ(OdsClsGetClassDriverHandle(id), 0u) << id;
  ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  for (uint32_t id : kClasses) EXPECT_NE(OdsClsGetClassDriverHandle(id), 0u) << id;
}

TEST_F(Exc55Test, TheMajorScanListsTheRootWhileTheDirectoryOrTheStoreRuns) {
  uint32_t end = 0;
  std::vector<DTBOBJECT> objects = Scan(1027, &end);
  EXPECT_EQ(end, 2u);
  ASSERT_EQ(objects.size(), 1u);
  const DTBOBJECT& root = objects[0];
  EXPECT_EQ(root.classId, 1617u);
  // The expected name comes from the message table, so the test holds whatever the text there is.
  const char* name = SvcGetMessagePtr(0x280579);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(root.name, name);
  EXPECT_EQ(root.flags, 32u);
  EXPECT_EQ(root.attributes, 32u);
  EXPECT_EQ(root.nameSpace, 5u);
  // The directory is the service asked; the store alone is not when the directory is there.
  SetServiceRunning(u"MSExchangeIS", false);
  EXPECT_EQ(Scan(1027, &end).size(), 1u);
  // The directory stops once the services that depend on it have.
  if (ServiceState(u"MSExchangeMTA") == SERVICE_RUNNING) SetServiceRunning(u"MSExchangeMTA", false);
  SetServiceRunning(u"MSExchangeDS", false);
  // Both services are stopped by now. The list is empty but the scan still ends with 2, unlike a
  // refused container, which ends with 3000.
  EXPECT_TRUE(Scan(1027, &end).empty());
  EXPECT_EQ(end, 2u);
  // The store stays stopped: the directory alone brings the root back.
  SetServiceRunning(u"MSExchangeDS", true);
  EXPECT_EQ(Scan(1027, &end).size(), 1u);
}

TEST_F(Exc55Test, TheRootListsItsTwoDatabasesAtEveryScan) {
  // The second pass would come back empty or short if a finished scan left its position behind.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t end = 0;
    const std::vector<DTBOBJECT> objects = Scan(1617, &end);
    EXPECT_EQ(end, 2u);
    ASSERT_EQ(objects.size(), 2u);
    const struct {
      uint32_t classId;
      const char* name;
    } kExpected[] = {{1618, "Information Store"}, {1619, "Directory Service"}};
    for (size_t at = 0; at < 2; ++at) {
      EXPECT_EQ(objects[at].classId, kExpected[at].classId);
      EXPECT_STREQ(objects[at].name, kExpected[at].name);
      EXPECT_EQ(objects[at].attributes, 32u);
      EXPECT_EQ(objects[at].nameSpace, 5u);
      EXPECT_EQ(objects[at].dataSizeLow, 0xFFFFFFFFu);
      EXPECT_EQ(objects[at].dataSizeHigh, 0u);
    }
  }
}

TEST_F(Exc55Test, ScansOfOtherContainersAreRefused) {
  // Two databases, which have nothing beneath them to list, and a class outside the three served.
  for (uint32_t container : {1618u, 1619u, 1601u}) {
    uint32_t end = 0;
    EXPECT_TRUE(Scan(container, &end).empty());
    EXPECT_EQ(end, 3000u) << container;
  }
}

TEST_F(Exc55Test, TheConfigurationPageGetsAndSetsTheThreeModes) {
  // The 0xEE fill shows that the get writes all three words, the zero of the full mode included.
  std::vector<uint8_t> page(12, 0xEE);
  ASSERT_EQ(Configure(1, 0, &page, "Information Store"), SVC_OK);
  EXPECT_EQ(Words(page), (std::vector<uint32_t>{16, 32, 0}));
  page = Page(0, 7, 1);
  ASSERT_EQ(Configure(2, 0, &page, "Information Store"), SVC_OK);
  std::vector<uint8_t> read(12);
  // Set under one database's name and read under the other's: both share one set of modes.
  ASSERT_EQ(Configure(1, 0, &read, "Directory Service"), SVC_OK);
  EXPECT_EQ(Words(read), (std::vector<uint32_t>{0, 7, 1}));
  EXPECT_EQ(exc55::Modes().incremental, 0u);
  EXPECT_EQ(exc55::Modes().differential, 7u);
  EXPECT_EQ(exc55::Modes().full, 1u);
}

TEST_F(Exc55Test, AnEmptyNameAnswersFixedModesAndChangesNothing) {
  std::vector<uint8_t> page(12, 0xEE);
  ASSERT_EQ(Configure(1, 0, &page, ""), SVC_OK);
  EXPECT_EQ(Words(page), (std::vector<uint32_t>{1, 2, 0}));
  page = Page(0, 0, 9);
  // The set answers SVC_OK but is dropped: had it been kept, the read below would give 0, 0, 9.
  ASSERT_EQ(Configure(2, 0, &page, ""), SVC_OK);
  std::vector<uint8_t> read(12);
  ASSERT_EQ(Configure(1, 0, &read, "x"), SVC_OK);
  EXPECT_EQ(Words(read), (std::vector<uint32_t>{16, 32, 0}));
}

TEST_F(Exc55Test, OtherKindsAndShortPagesAreRefusedUnchanged) {
  const struct {
    uint32_t kind;
    size_t bytes;
    // An unknown kind answers 3 even with a whole page; a known kind with fewer than 12 bytes
    // answers 3022, be it one byte short or empty.
    uint32_t status;
  } kCases[] = {{3, 12, 3}, {0, 12, 3}, {2, 11, 3022}, {1, 0, 3022}};
  for (const auto& row : kCases) {
    std::vector<uint8_t> page = Page(5, 5, 5);
    page.resize(row.bytes);
    EXPECT_EQ(Configure(row.kind, 0, &page, "Information Store"), row.status) << row.kind;
  }
  // The 11-byte set carried two whole words of 5, so a partly applied page would show here.
  std::vector<uint8_t> read(12);
  ASSERT_EQ(Configure(1, 0, &read, "x"), SVC_OK);
  EXPECT_EQ(Words(read), (std::vector<uint32_t>{16, 32, 0}));
}

}  // namespace
