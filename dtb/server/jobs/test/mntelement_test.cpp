// Tests of what the loader scan reads and decides per element, on a running task of the
// in-process catalog: the loader record's element counts against the inventory's element map,
// the element state record's fields and its short form, and the choice of an element that two
// drives of one loader make in one step.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbsxmnt_int.h"
#include "dbsxtsklist_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/objectid.h"
#include "dtb/texts.h"
#include "task_fixture.h"

namespace {

using namespace store_fixture;

// Calls three kinds of scan function and checks what they return and what they leave alone. The
// first two, on loader counts and element state records, work on records built in memory, with
// outputs preset to a pattern so that a refused call shows it wrote nothing. The third needs a
// running task: two device entries of one loader stand in a real list, and Take and Marked go
// through the task lock to try an element and to read a drive's own marks.
constexpr uint32_t kStorageWord = 9;
constexpr uint32_t kImportExportWord = 10;
constexpr uint32_t kFlagsWord = 11;
// Only with this flag do import/export elements count; without it their number is given as 0 and
// is not checked.
constexpr uint32_t kScanImportExport = 0x1;
constexpr uint32_t kUntouched = 0xA5A5A5A5;

struct LoaderCase {
  const char* name;
  uint32_t storage;
  uint32_t importExport;
  uint32_t flags;
  uint32_t status;
  uint32_t storageOut;
  uint32_t importExportOut;
};

class LoaderCountsTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderCountsTest, CountsStayInsideTheElementMap) {
  const LoaderCase& c = GetParam();
  _tagDTBOBJECT loader{};
  loader.otherInfo[kStorageWord] = c.storage;
  loader.otherInfo[kImportExportWord] = c.importExport;
  loader.otherInfo[kFlagsWord] = c.flags;
  uint32_t storage = kUntouched;
  uint32_t importExport = kUntouched;
  EXPECT_EQ(PrvMNTGetLoaderCounts(loader, &storage, &importExport), c.status);
  EXPECT_EQ(storage, c.storageOut);
  EXPECT_EQ(importExport, c.importExportOut);
}

// The map takes 1200 storage and 204 import/export elements, and one more of either is refused
// with both outputs untouched. A count of 205 passes while import/export is not scanned, since 0
// is what comes out. 0xFFFFFFFF would slip past a check that adds to the count and wraps.
INSTANTIATE_TEST_SUITE_P(
    Loaders, LoaderCountsTest,
    ::testing::Values(
        LoaderCase{"SixSlotsTwoPorts", 6, 2, kScanImportExport, SVC_OK, 6, 2},
        LoaderCase{"PortsNotScanned", 6, 2, 0, SVC_OK, 6, 0},
        LoaderCase{"WholeMap", 1200, 204, kScanImportExport, SVC_OK, 1200, 204},
        LoaderCase{"StorageBeyondMap", 1201, 0, 0, SVC_BAD_ARGUMENT, kUntouched, kUntouched},
        LoaderCase{"PortsBeyondMap", 6, 205, kScanImportExport, SVC_BAD_ARGUMENT, kUntouched,
                   kUntouched},
        LoaderCase{"UnscannedPortsBeyondMap", 6, 205, 0, SVC_OK, 6, 0},
        LoaderCase{"HugeStorage", 0xFFFFFFFF, 0, 0, SVC_BAD_ARGUMENT, kUntouched, kUntouched}),
    [](const ::testing::TestParamInfo<LoaderCase>& info) { return info.param.name; });

TEST(ElementStateTest, ReadsStatusAndMediumOfAWholeRecord) {
  std::vector<uint8_t> record(DTB_ELEMENT_STATE_BYTES, 0);
  // The status is the word at byte 4 and the medium's id the 16 bytes from 76, so both fields end
  // at byte 92.
  Put32(record.data() + 4, 7);
  const SVC_GUID medium{{0x1002, 0x66, 0, 3}};
  DtbPutObjectId(record.data() + 76, medium);
  uint32_t code = 0;
  SVC_GUID read{};
  ASSERT_EQ(PrvMNTGetElementState(record.data(), DTB_ELEMENT_STATE_BYTES, &code, &read), SVC_OK);
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(DtbSameObjectId(read, medium));
}

TEST(ElementStateTest, EveryShortLengthIsAReadError) {
  // Filled with 0xEE so that a field copied from a short record would show.
  std::vector<uint8_t> record(DTB_ELEMENT_STATE_BYTES, 0xEE);
  // A length of 80 cuts the id after its first word; 92 covers both fields and is still refused,
  // because only the full record counts.
  for (uint32_t length : {0u, 4u, 80u, 92u, uint32_t{DTB_ELEMENT_STATE_BYTES} - 1}) {
    uint32_t code = kUntouched;
    SVC_GUID read{};
    EXPECT_EQ(PrvMNTGetElementState(record.data(), length, &code, &read), SVC_SHORT_READ) << length;
    EXPECT_EQ(code, kUntouched) << length;
    EXPECT_TRUE(DtbSameObjectId(read, SVC_GUID{})) << length;
  }
  uint32_t code = kUntouched;
  SVC_GUID read{};
  EXPECT_EQ(PrvMNTGetElementState(nullptr, DTB_ELEMENT_STATE_BYTES, &code, &read), SVC_SHORT_READ);
  EXPECT_EQ(code, kUntouched);
}

// Two drives of one loader in a running task's device list, whose entries are device handles
// as the runners' lists hold them.
class ElementChoiceTest : public task_fixture::RunningTaskTest {
 protected:
  void SetUp() override {
    RunningTaskTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(
        SvcInitializeTaggedListEx(0, HANDLE_TYPE_TASK_DEVICE, DTB_TSK_DEVICE_BYTES, &devices_),
        SVC_OK);
    for (uint32_t d = 0; d < 2; ++d) {
      const SVC_GUID id{{0x1002, 0x44, 0, d + 1}};
      void* item = nullptr;
      ASSERT_EQ(SvcAddTaggedItemToList(&devices_, &id, &item), SVC_OK);
      drives_[d] = static_cast<DTBTSK_DEVICE*>(item);
      // The entry is filled in before its handle is made ready for use.
      drives_[d]->task = task_->handle;
      // Both drives name the same loader, which makes them rivals for its elements.
      drives_[d]->loader = kLoader;
      drives_[d]->state = DTB_DEV_IN_LOADER;
      ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_TASK_DEVICE, drives_[d]->head.item.handle), SVC_OK);
    }
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &media_), SVC_OK);
    context_.task = task_;
    context_.mediaList = &media_;
    // Set last, so TearDown takes the lists down only when both were built.
    listed_ = true;
  }

  void TearDown() override {
    if (listed_) {
      {
        // The device list is taken down under the task lock, before the base TearDown runs.
        const PrvTaskGuard lock(task_);
        EXPECT_EQ(PrvTSKDeinitDeviceList(task_, &devices_), SVC_OK);
      }
      EXPECT_EQ(SvcDeinitializeTaggedList(&media_), SVC_OK);
    }
    RunningTaskTest::TearDown();
  }

  // Offers the element with an empty medium id, so a pass that depends on the medium gets nothing
  // to approve.
  bool Take(uint32_t drive, uint32_t pass, uint32_t element, uint32_t code) {
    bool taken = false;
    {
      const PrvTaskGuard lock(task_);
      taken = PrvMNTTakeElementLocked(&context_, drives_[drive], pass, element, code, SVC_GUID{});
    }
    return taken;
  }
  bool Marked(uint32_t drive, uint32_t element) {
    bool marked = false;
    {
      const PrvTaskGuard lock(task_);
      marked = PrvTSKIsElementCheckedLocked(drives_[drive], element) != 0;
    }
    return marked;
  }

  static constexpr SVC_GUID kLoader{{0x1002, 0x55, 0, 1}};
  SVC_TAGGED_LIST devices_{};
  SVC_TAGGED_LIST media_{};
  DTBTSK_DEVICE* drives_[2] = {};
  DTBMNT_CTX context_{};
  bool listed_ = false;
};

// Three outcomes occur: taken and marked; passed over without a mark, so that a later pass may
// still take it; and refused with a mark, for statuses 1, 2 and 255, so that this drive does not
// come back to it.
struct ChoiceCase {
  const char* name;
  uint32_t pass;
  uint32_t code;
  bool taken;
  bool marked;
};

class ElementStatusTest : public ElementChoiceTest,
                          public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ElementStatusTest, TakesCandidatesAndMarksWhatItTakesOrNeverCan) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(Take(0, c.pass, 105, c.code), c.taken);
  EXPECT_EQ(Marked(0, 105), c.marked);
  EXPECT_FALSE(Marked(1, 105));
}

// Passes 2 to 6 take the statuses 0, 6, 4, 3, 8; passes 0 and 1 also need the medium to pass
// the media check, which no medium does here.
INSTANTIATE_TEST_SUITE_P(Statuses, ElementStatusTest,
                         ::testing::Values(ChoiceCase{"BlankOnPassTwo", 2, 0, true, true},
                                           ChoiceCase{"SixOnPassThree", 3, 6, true, true},
                                           ChoiceCase{"FourOnPassFour", 4, 4, true, true},
                                           ChoiceCase{"ThreeOnPassFive", 5, 3, true, true},
                                           ChoiceCase{"EightOnPassSix", 6, 8, true, true},
                                           ChoiceCase{"OtherPassesStatus", 2, 6, false, false},
                                           ChoiceCase{"NoPassBeyondSeven", 7, 8, false, false},
                                           ChoiceCase{"MediumFailsCheck", 0, 7, false, false},
                                           ChoiceCase{"EmptyNeverTaken", 2, 1, false, true},
                                           ChoiceCase{"FullNeverTaken", 2, 2, false, true},
                                           ChoiceCase{"InvalidNeverTaken", 2, 255, false, true}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                           return info.param.name;
                         });

TEST_F(ElementChoiceTest, AnElementIsTakenByOneDriveOnly) {
  ASSERT_TRUE(Take(0, 2, 101, 0));
  EXPECT_FALSE(Take(1, 2, 101, 0));
  EXPECT_FALSE(Take(0, 2, 101, 0));
  // The refusal left no mark on the second drive, so it rests on the first drive's claim and not
  // on the second's own marks.
  EXPECT_FALSE(Marked(1, 101));
  // The other drive's reset of its own marks leaves the taken element with the first drive.
  PrvTSKResetCheckForAllElements(task_, drives_[1]);
  EXPECT_FALSE(Take(1, 2, 101, 0));
  // Another element shows that the second drive is not shut out altogether.
  EXPECT_TRUE(Take(1, 2, 102, 0));
  EXPECT_TRUE(Take(0, 2, 1503, 0));
  EXPECT_FALSE(Take(1, 2, 1503, 0));
}

}  // namespace
