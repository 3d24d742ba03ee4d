// Tests of the kernel global record: its hand-over to programs, the disaster-recovery mode
// question, copies of its shared texts, and the loading of the support library's catalog.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "catalog_fixture.h"
#include "global_int.h"
#include "kernel_int.h"
#include "message_int.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

TEST(GlobalRecord, EveryFormHandsOutTheOneRecord) {
  _tagSVCGLOBALDATA* stored = nullptr;
  ASSERT_EQ(SvcGetGlobalData(&stored), SVC_OK);
  EXPECT_NE(stored, nullptr);
  EXPECT_EQ(stored, SvcGetGlobalDataEx());
  EXPECT_EQ(SvcGetGlobalData(nullptr), SVC_BAD_ARGUMENT);
}

TEST(GlobalRecord, DisasterRecoveryModeIsBit20OfTheLatestFlags) {
  const struct {
    uint32_t flags;
    uint32_t drMode;
  } kCases[] = {
      {0, 0},
      {SVC_START_DR_MODE, 1},
      {SVC_START_SERVICE, 0},
      {SVC_START_CONSOLE_PROGRAM | SVC_START_DR_MODE, 1},
      {SVC_START_CLIENT_SDK, 0},
      {0xFFFFFFFFu, 1},
      {0xFFFFFFFFu & ~uint32_t{SVC_START_DR_MODE}, 0},
  };
  for (const auto& c : kCases) {
    SvcGetGlobalDataEx()->startFlags.store(c.flags);
    EXPECT_EQ(SvcIsDrMode(), c.drMode) << std::hex << c.flags;
  }
  SvcGetGlobalDataEx()->startFlags.store(0);
}

class GlobalTextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK); }
  void TearDown() override {
    SVC_SEMAPHORE* lock = &SvcGetGlobalDataEx()->globalLock;
    if (lock->valid != 0) {
      EXPECT_EQ(PrvReleaseSystemSemaphore(lock), SVC_OK);
    }
    SvcGetGlobalDataEx()->nodeName[0] = '\0';
    OsdDeinitSemaphoreManager();
  }
};

// With and without the global-data lock the copy is the field cut at a whole character.
TEST_F(GlobalTextTest, CopiesAreCutAtWholeCharacters) {
  const struct {
    uint32_t size;
    const char* expected;
  } kCases[] = {
      {64, "node-\xE2\x82\xAC"}, {9, "node-\xE2\x82\xAC"}, {8, "node-"}, {6, "node-"}, {1, ""},
  };
  char* field = SvcGetGlobalDataEx()->nodeName;
  std::snprintf(field, GLOBAL_NAME_BYTES, "%s", "node-\xE2\x82\xAC");
  for (bool withLock : {false, true}) {
    if (withLock) {
      ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK,
                                           &SvcGetGlobalDataEx()->globalLock),
                SVC_OK);
    }
    for (const auto& c : kCases) {
      char copy[64];
      std::memset(copy, 'x', sizeof copy);
      PrvCopyGlobalText(field, c.size, copy);
      EXPECT_STREQ(copy, c.expected) << c.size << (withLock ? " locked" : "");
    }
  }
}

class SupportCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
  }
  void TearDown() override {
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
  }
};

TEST_F(SupportCatalogTest, LoadsTheSupportTextsIntoTheirGroupUntilUnloaded) {
  EXPECT_STREQ(SvcGetMessagePtr(0x280004), MSG_MARKER_BAD_GROUP);
  ASSERT_EQ(PrvSupLoadMessage(), SVC_OK);
  // The catalog's own placeholders are expanded as it loads.
  EXPECT_STREQ(SvcGetMessagePtr(0x280004), SvcGetOEMDataEx()->prefix);
  EXPECT_EQ(PrvSupUnloadMessage(), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(0x280004), MSG_MARKER_BAD_GROUP);
}

TEST_F(SupportCatalogTest, MissingCatalogIsReported) {
  PrvSetResourceDirectory("/nonexistent-k4m-resource");
  EXPECT_EQ(PrvSupLoadMessage(), SVC_CATALOG_OPEN);
  EXPECT_STREQ(SvcGetMessagePtr(0x280004), MSG_MARKER_BAD_GROUP);
}

}  // namespace
