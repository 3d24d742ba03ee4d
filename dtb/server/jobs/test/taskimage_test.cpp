// Tests of task images: the image record's bytes and its completion from a completion signal,
// the page-indexed image file (records past the virtual boundary, unwritten pages, new pages,
// low space), and the restore and verify sort into restore groups and media runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbsxtsk_int.h"
#include "image_fixture.h"
#include "sup/record.h"

namespace {

using namespace image_fixture;

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> bytes;
  for (const char* at = hex; *at != '\0';) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(at, 2), nullptr, 16)));
    at += 2;
  }
  return bytes;
}

// A backup's completed object: host {0x1002, 0x11, 0x22, 0x33}, object {.., 0x66}, flags
// selected and backed up, word 4, instance {0x77, ..}, instance words 3 and 0x102, medium {..,
// 0xDD}, positions (0x12345678, kind 1 block 9) and (0x0A0B0C0D, kind 1 block 1), start time
// 0x5F5E1000, extra word 0xCAFEBABE, size 0x123456789, no failure.
const char kCompleted[] =
    "02100000 11000000 22000000 33000000 02100000 44000000 55000000 66000000"
    "00000014 04000000 77000000 88000000 99000000 AA000000 0300 0201"
    "02100000 BB000000 CC000000 DD000000 78563412 09000001 0D0C0B0A 01000001"
    "00105E5F BEBAFECA 8967452301000000 00000000 00000000";

constexpr SVC_GUID kHost{{0x1002, 0x11, 0x22, 0x33}};
constexpr SVC_GUID kObject{{0x1002, 0x44, 0x55, 0x66}};
constexpr SVC_GUID kInstance{{0x77, 0x88, 0x99, 0xAA}};
constexpr SVC_GUID kMedium{{0x1002, 0xBB, 0xCC, 0xDD}};

std::vector<uint8_t> Encode(const DTB_IMAGE_RECORD& record) {
  std::vector<uint8_t> bytes(DTB_IMAGE_RECORD_BYTES, 0xEE);
  EXPECT_EQ(PrvPutImageRecord(record, DTB_IMAGE_RECORD_BYTES, bytes.data()), SVC_OK);
  return bytes;
}

TEST(ImageRecordTest, CompletionSignalFillsTheRecordAtItsOffsets) {
  // The signal as it arrives: media id at 140, positions at 156 and 164, the instance words at
  // 176 and 180 (only their low halves fit the record), the extra word at 184, the size at 188.
  uint8_t wire[DTB_TSK_SIG_BYTES] = {};
  bytes::PutU32(wire, 26);
  DtbPutObjectId(wire + 140, kMedium);
  bytes::PutU32(wire + 156, 0x12345678);
  bytes::PutU32(wire + 160, 0x01000009);
  bytes::PutU32(wire + 164, 0x0A0B0C0D);
  bytes::PutU32(wire + 168, 0x01000001);
  bytes::PutU32(wire + 176, 0x00010003);
  bytes::PutU32(wire + 180, 0x00000102);
  bytes::PutU32(wire + 184, 0xCAFEBABE);
  bytes::PutU64(wire + 188, 0x123456789);
  DTBTSK_SIG signal{};
  ASSERT_EQ(DtbClsGet_DTBTSK_SIG(wire, sizeof wire, &signal), SVC_OK);
  // The record as the backup list wrote it, with an earlier failure that the completion clears.
  DTB_IMAGE_RECORD record{};
  record.hostId = kHost;
  record.objectId = kObject;
  record.flags = DTB_IMAGE_SELECTED;
  record.word = 4;
  record.size = 0x50;
  record.backupStatus = 4008;
  PrvSetImageRecordCompleted(&record, signal, kInstance, 0x5F5E1000);
  EXPECT_EQ(Encode(record), FromHex(kCompleted));
}

TEST(ImageRecordTest, GoldenBytesDecodeAndEncodeTheSame) {
  std::vector<uint8_t> golden = FromHex(kCompleted);
  ASSERT_EQ(golden.size(), DTB_IMAGE_RECORD_BYTES);
  // Both failure words, which a completed record leaves zero, at their places.
  bytes::PutU32(golden.data() + 108, 4008);
  bytes::PutU32(golden.data() + 112, 1060);
  DTB_IMAGE_RECORD record{};
  ASSERT_EQ(PrvGetImageRecord(golden.data(), DTB_IMAGE_RECORD_BYTES, &record), SVC_OK);
  EXPECT_TRUE(store_fixture::Same(record.hostId, kHost));
  EXPECT_TRUE(store_fixture::Same(record.objectId, kObject));
  EXPECT_TRUE(store_fixture::Same(record.instanceId, kInstance));
  EXPECT_TRUE(store_fixture::Same(record.mediaId, kMedium));
  EXPECT_EQ(record.flags, 0x14000000u);
  EXPECT_EQ(record.word, 4u);
  EXPECT_EQ(record.instanceFlags, 3u);
  EXPECT_EQ(record.restoreOrder, 0x102u);
  EXPECT_EQ(record.position.first, 0x12345678u);
  EXPECT_EQ(record.position.second, 0x01000009u);
  EXPECT_EQ(record.secondPosition.first, 0x0A0B0C0Du);
  EXPECT_EQ(record.time, 0x5F5E1000u);
  EXPECT_EQ(record.attribute, 0xCAFEBABEu);
  EXPECT_EQ(record.size, 0x123456789u);
  EXPECT_EQ(record.backupStatus, 4008u);
  EXPECT_EQ(record.restoreStatus, 1060u);
  EXPECT_EQ(Encode(record), golden);
}

TEST(ImageRecordTest, ShortBuffersAreRefusedAndLeftAlone) {
  const std::vector<uint8_t> golden = FromHex(kCompleted);
  DTB_IMAGE_RECORD record{};
  ASSERT_EQ(PrvGetImageRecord(golden.data(), DTB_IMAGE_RECORD_BYTES, &record), SVC_OK);
  for (uint32_t size = 0; size < DTB_IMAGE_RECORD_BYTES; ++size) {
    DTB_IMAGE_RECORD untouched{};
    untouched.size = 77;
    EXPECT_EQ(PrvGetImageRecord(golden.data(), size, &untouched), SVC_BAD_ARGUMENT) << size;
    EXPECT_EQ(untouched.size, 77u);
    std::vector<uint8_t> out(DTB_IMAGE_RECORD_BYTES, 0xEE);
    EXPECT_EQ(PrvPutImageRecord(record, size, out.data()), SVC_BAD_ARGUMENT) << size;
    EXPECT_EQ(out, std::vector<uint8_t>(DTB_IMAGE_RECORD_BYTES, 0xEE));
  }
}

class TaskImageTest : public ImageTest {
 protected:
  DTB_IMAGE_RECORD Selected(uint32_t number, uint64_t size = 100) {
    DTB_IMAGE_RECORD record{};
    record.hostId = kHost;
    record.objectId = IdOfRecord(number);
    record.flags = DTB_IMAGE_SELECTED;
    record.size = size;
    return record;
  }
  uint32_t Write(const DTB_IMAGE_RECORD& record) {
    return PrvWriteTaskImageRecord(&Image(), &task_, &record.objectId, &record);
  }
  uint32_t Read(uint32_t number, uint32_t mustExist, DTB_IMAGE_RECORD* record) {
    const SVC_GUID id = IdOfRecord(number);
    return PrvReadTaskImageRecordEx(&Image(), &task_, &id, mustExist, record);
  }
  static DTB_IMAGE_RECORD Dirty() {
    DTB_IMAGE_RECORD record{};
    record.size = 1;
    record.flags = 1;
    return record;
  }
};

TEST_F(TaskImageTest, RecordsAtTheVirtualBoundaryAndAboveAreNotKept) {
  for (uint32_t number : {uint32_t{DTB_VIRTUAL_RECORD_FIRST}, 0xFFFF0005u}) {
    EXPECT_EQ(Write(Selected(number)), SVC_OK) << std::hex << number;
    EXPECT_EQ(Image().pageCount, 0u);
    EXPECT_EQ(Image().nextFree, 0u);
    DTB_IMAGE_RECORD record = Dirty();
    EXPECT_EQ(Read(number, 0, &record), SVC_OK);
    EXPECT_EQ(record.size, 0u);
  }
  // An id that is no object's is refused on both sides.
  const SVC_GUID stream{{DTB_CATALOG_ID_KIND, 0, 0, 1}};
  DTB_IMAGE_RECORD record = Selected(1);
  EXPECT_EQ(PrvWriteTaskImageRecord(&Image(), &task_, &stream, &record), DTB_STATUS_BAD_OBJECT);
  EXPECT_EQ(PrvReadTaskImageRecord(&Image(), &task_, &stream, &record), DTB_STATUS_BAD_OBJECT);
}

TEST_F(TaskImageTest, RecordsOfUnwrittenPagesReadAsZeros) {
  ASSERT_EQ(Write(Selected(3000)), SVC_OK);  // page 2; pages 0 and 1 stay unwritten
  const struct {
    uint32_t number;
    uint32_t mustExist;
    uint32_t status;
  } cases[] = {{5, 0, SVC_OK},
               {5, 1, SVC_NOT_FOUND},
               {1500, 0, SVC_OK},
               {1500, 1, SVC_NOT_FOUND},
               {9000, 0, SVC_OK},
               {9000, 1, SVC_NOT_FOUND},
               // A page that exists reads its zero records even when they must exist.
               {3001, 1, SVC_OK}};
  for (const auto& c : cases) {
    DTB_IMAGE_RECORD record = Dirty();
    EXPECT_EQ(Read(c.number, c.mustExist, &record), c.status) << c.number << " " << c.mustExist;
    EXPECT_EQ(record.size, 0u);
    EXPECT_EQ(record.flags, 0u);
  }
}

TEST_F(TaskImageTest, ANewPageTakesTheNext1024RecordsOfTheFile) {
  DTB_IMAGE_RECORD first = Selected(5, 0x1234);
  first.word = 4;
  ASSERT_EQ(Write(first), SVC_OK);
  EXPECT_EQ(Image().nextFree, 1024u);
  ASSERT_EQ(Image().pageCount, 1u);
  EXPECT_EQ(Image().pages[0], 0u);
  // The page's other records are written as zeros; the page's last record is in the file.
  uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
  std::memset(bytes, 0xEE, sizeof bytes);
  ASSERT_EQ(SvcReadRecord(Image().imageFile, 1023, bytes), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes),
            std::vector<uint8_t>(DTB_IMAGE_RECORD_BYTES, 0));
  // A record of a later page starts its page behind the first one; the pages between stay none.
  ASSERT_EQ(Write(Selected(2 * 1024 + 7, 9)), SVC_OK);
  EXPECT_EQ(Image().nextFree, 2048u);
  ASSERT_EQ(Image().pageCount, 3u);
  EXPECT_EQ(Image().pages[1], uint32_t{DTB_IMAGE_NO_PAGE});
  EXPECT_EQ(Image().pages[2], 1024u);
  // A second record of a page writes no new page, and each reads back as written.
  ASSERT_EQ(Write(Selected(6, 77)), SVC_OK);
  EXPECT_EQ(Image().nextFree, 2048u);
  for (const auto& [number, size] : {std::pair{5u, 0x1234u}, {6u, 77u}, {2 * 1024u + 7, 9u}}) {
    DTB_IMAGE_RECORD record{};
    ASSERT_EQ(Read(number, 1, &record), SVC_OK);
    EXPECT_EQ(record.size, size);
    EXPECT_TRUE(store_fixture::Same(record.objectId, IdOfRecord(number)));
  }
  ASSERT_EQ(SvcReadRecord(Image().imageFile, 1024 + 7, bytes), SVC_OK);
  EXPECT_EQ(bytes::GetU64(bytes + 100), 9u);
}

TEST_F(TaskImageTest, TooLittleFreeSpaceRefusesANewPageOnly) {
  ASSERT_EQ(Write(Selected(5)), SVC_OK);
  WriteSystemProfile("isDatabaseServer=yes\nminDTBFreeSpace=1000000000\n");
  EXPECT_EQ(Write(Selected(2000)), SVC_DISK_SPACE_LOW);
  EXPECT_EQ(Image().nextFree, 1024u);
  EXPECT_EQ(Image().pages[1], uint32_t{DTB_IMAGE_NO_PAGE});
  DTB_IMAGE_RECORD record = Dirty();
  EXPECT_EQ(Read(2000, 1, &record), SVC_NOT_FOUND);
  // A page that exists takes its records whatever the space.
  EXPECT_EQ(Write(Selected(7, 70)), SVC_OK);
  ASSERT_EQ(Read(7, 1, &record), SVC_OK);
  EXPECT_EQ(record.size, 70u);
  WriteSystemProfile("isDatabaseServer=yes\nminDTBFreeSpace=0\n");
  EXPECT_EQ(Write(Selected(2000)), SVC_OK);
}

TEST_F(TaskImageTest, ABackupObjectIsWrittenUnderItsHost) {
  _tagDTBOBJECT object{};
  object.objectId = IdOfRecord(12);
  object.flags = DTB_IMAGE_SELECTED | 0x123;  // only the top twelve bits are kept
  object.imageFlags = DTB_IMAGE_WORD_OPENED_STREAM;
  object.dataSizeLow = 0x89ABCDEF;
  object.dataSizeHigh = 0x1;
  uint64_t size = 0;
  ASSERT_EQ(PrvWriteImage(&Image(), &task_, &kHost, &object, &size), SVC_OK);
  EXPECT_EQ(size, 0x189ABCDEFu);
  DTB_IMAGE_RECORD record{};
  ASSERT_EQ(Read(12, 1, &record), SVC_OK);
  EXPECT_TRUE(store_fixture::Same(record.hostId, kHost));
  EXPECT_TRUE(store_fixture::Same(record.objectId, object.objectId));
  EXPECT_EQ(record.flags, uint32_t{DTB_IMAGE_SELECTED});
  EXPECT_EQ(record.word, uint32_t{DTB_IMAGE_WORD_OPENED_STREAM});
  EXPECT_EQ(record.size, 0x189ABCDEFu);
}

// ---- Restore order ----

struct Placed {
  uint32_t number;  // the object's record number
  uint16_t order;
  int medium;  // index into the test's media
  uint32_t block;
  uint32_t flags = DTB_IMAGE_SELECTED;
};

class RestoreOrderTest : public TaskImageTest {
 protected:
  void SetUp() override {
    TaskImageTest::SetUp();
    if (HasFatalFailure()) return;
    task_.jobClass = DTB_CLASS_RESTORE_JOB;
    // Created in this order, so the first medium's record number (and word 72) is lower.
    media_[0] = AddMedium("Tape A");
    media_[1] = AddMedium("Tape B");
    ASSERT_LT(media_[0].data[3], media_[1].data[3]);
  }

  void Place(const Placed& p) {
    DTB_IMAGE_RECORD record = Selected(p.number, 10 + p.number);
    record.flags = p.flags;
    record.restoreOrder = p.order;
    record.mediaId = media_[p.medium];
    record.position = DCS_POSITION{p.block, 0x01000000};  // kind 1: the first word decides
    ASSERT_EQ(Write(record), SVC_OK);
  }

  void SetMergeOrders(bool merge) {
    const uint32_t mode = bytes::GetU32(runner_->jobOptions);
    bytes::PutU32(runner_->jobOptions, merge ? mode | DTB_JOB_OPTION_MERGE_ORDERS
                                             : mode & ~uint32_t{DTB_JOB_OPTION_MERGE_ORDERS});
  }

  // The sorted image as the record numbers of its objects, 0 for each all-zero record.
  std::vector<uint32_t> Sorted(size_t count) {
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
      EXPECT_EQ(SvcReadRecord(Image().sortedFile, i, bytes), SVC_OK) << i;
      const SVC_GUID id = DtbGetObjectId(bytes + 16);
      const bool zero = std::all_of(bytes, bytes + sizeof bytes, [](uint8_t b) { return b == 0; });
      numbers.push_back(zero ? 0 : id.data[3]);
    }
    return numbers;
  }

  template <typename Item>
  static std::vector<Item*> Items(SVC_TAGGED_LIST& list) {
    std::vector<Item*> items;
    for (SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next)
      items.push_back(reinterpret_cast<Item*>(at));
    return items;
  }

  SVC_GUID media_[2];
};

struct OrderCase {
  const char* name;
  bool mergeOrders;
  std::vector<Placed> placed;
  uint32_t status;
  std::vector<uint32_t> sorted;
  bool mergeOrdersAfter;
};

class RestoreOrderCaseTest : public RestoreOrderTest,
                             public testing::WithParamInterface<OrderCase> {};

TEST_P(RestoreOrderCaseTest, RecordsGoOutByOrderMediumAndPosition) {
  const OrderCase& c = GetParam();
  SetMergeOrders(c.mergeOrders);
  for (const Placed& p : c.placed) Place(p);
  EXPECT_EQ(PrvBuildRestoreVerifyImage(runner_.get()), c.status);
  if (c.status == SVC_OK) {
    EXPECT_EQ(Sorted(c.sorted.size()), c.sorted);
  }
  EXPECT_EQ((bytes::GetU32(runner_->jobOptions) & DTB_JOB_OPTION_MERGE_ORDERS) != 0,
            c.mergeOrdersAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreOrderCaseTest,
    testing::Values(OrderCase{"OneMediumAndOrder",
                              false,
                              {{1, 1, 0, 30}, {2, 1, 0, 10}, {3, 1, 0, 20}},
                              SVC_OK,
                              {0, 0, 2, 3, 1, 0},
                              false},
                    OrderCase{"OrdersPartGroupsMediaPartRuns",
                              false,
                              {{1, 2, 0, 5}, {2, 1, 1, 1}, {3, 1, 0, 9}, {4, 1, 0, 3}},
                              SVC_OK,
                              {0, 0, 4, 3, 0, 2, 0, 0, 1, 0},
                              false},
                    OrderCase{"MergedOrdersGoByMediumAndPosition",
                              true,
                              {{1, 2, 0, 5}, {2, 1, 0, 9}, {3, 1, 1, 1}},
                              SVC_OK,
                              {0, 0, 1, 2, 0, 3, 0},
                              true},
                    // Two orders at one place: sorted again with the orders honoured.
                    OrderCase{"MergedOrdersAtOnePlace",
                              true,
                              {{1, 2, 0, 5}, {2, 1, 0, 5}},
                              SVC_OK,
                              {0, 0, 2, 0, 0, 1, 0},
                              false},
                    // The second sort meets them again: its 1060 is the answer.
                    OrderCase{"OneOrderAtOnePlaceTwice",
                              false,
                              {{1, 1, 0, 5}, {2, 1, 0, 5}},
                              DTB_STATUS_SAME_POSITION,
                              {},
                              false},
                    // Merged orders first, then the sort by order: both meet them.
                    OrderCase{"MergedOrdersAtOnePlaceOfOneOrder",
                              true,
                              {{1, 1, 0, 5}, {2, 1, 0, 5}},
                              DTB_STATUS_SAME_POSITION,
                              {},
                              false}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(RestoreOrderTest, GroupsAndMediaRunsCountTheirObjects) {
  for (const Placed& p :
       {Placed{1, 1, 0, 30}, Placed{2, 1, 0, 10}, Placed{3, 1, 1, 20}, Placed{4, 2, 0, 40}})
    Place(p);
  ASSERT_EQ(PrvBuildRestoreVerifyImage(runner_.get()), SVC_OK);
  // Output: 0 0 2 1 0 3 0 0 4 0.
  const auto groups = Items<DTBTSK_GROUP>(runner_->groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->head.item.tag.data[3], 1u);
  EXPECT_EQ(groups[0]->firstRecord, 1u);
  EXPECT_EQ(groups[0]->objectCount, 3u);
  EXPECT_EQ(groups[0]->byteCount, 11u + 12u + 13u);
  EXPECT_EQ(groups[1]->firstRecord, 7u);
  EXPECT_EQ(groups[1]->objectCount, 1u);
  EXPECT_EQ(groups[0]->head.name, PrvExpandCatalogText(DTB_MSG_GROUP_NAME, "", 1));
  EXPECT_EQ(groups[1]->head.name, PrvExpandCatalogText(DTB_MSG_GROUP_NAME, "", 2));
  EXPECT_NE(std::string(groups[0]->head.name), std::string(groups[1]->head.name));
  const auto runs = Items<DTBTSK_MEDIA>(groups[0]->media);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_STREQ(runs[0]->head.name, "Tape A");
  EXPECT_EQ(runs[0]->firstRecord, 2u);
  EXPECT_EQ(runs[0]->nextRecord, 2u);
  EXPECT_EQ(runs[0]->objectCount, 2u);
  EXPECT_STREQ(runs[1]->head.name, "Tape B");
  EXPECT_EQ(runs[1]->firstRecord, 5u);
  // The task's media list: each medium once, counted over all groups.
  const auto media = Items<DTBTSK_MEDIA>(runner_->media);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_STREQ(media[0]->head.name, "Tape A");
  EXPECT_EQ(media[0]->objectCount, 3u);
  EXPECT_EQ(media[0]->byteCount, 11u + 12u + 14u);
  EXPECT_EQ(media[1]->objectCount, 1u);
}

TEST_F(RestoreOrderTest, ThirtyThousandRecordsMakeOneBucket) {
  constexpr uint32_t kCount = DTB_IMAGE_BUCKET_RECORDS;
  // Written from the far end, so the order out is the sort's work.
  for (uint32_t i = kCount; i > 0; --i) Place({i, 1, 0, i});
  ASSERT_EQ(PrvBuildRestoreVerifyImage(runner_.get()), SVC_OK);
  // The one bucket holds them all, sorted; a second, empty bucket would have no head to merge.
  uint8_t last[DTB_IMAGE_RECORD_BYTES];
  ASSERT_EQ(SvcReadRecord(Image().bucketFile, kCount - 1, last), SVC_OK);
  EXPECT_EQ(DtbGetObjectId(last + 16).data[3], kCount);
  const std::vector<uint32_t> sorted = Sorted(kCount + 3);
  EXPECT_EQ(sorted[0], 0u);
  EXPECT_EQ(sorted[1], 0u);
  for (uint32_t i = 1; i <= kCount; ++i) ASSERT_EQ(sorted[i + 1], i);
  EXPECT_EQ(sorted[kCount + 2], 0u);
}

TEST_F(RestoreOrderTest, TheAutomaticVerifyTakesOnlyBackedUpRecords) {
  task_.jobClass = CNT_JOB_BACKUP;
  runner_->autoVerifyPhase = 1;
  Place({1, 1, 0, 1});
  Place({2, 1, 0, 2, DTB_IMAGE_SELECTED | DTB_IMAGE_BACKED_UP});
  Place({3, 1, 0, 3, DTB_IMAGE_BACKED_UP});
  Place({4, 1, 0, 4, DTB_IMAGE_SELECTED | DTB_IMAGE_BACKED_UP | DTB_IMAGE_RESTORED});
  ASSERT_EQ(PrvBuildRestoreVerifyImage(runner_.get()), SVC_OK);
  EXPECT_EQ(Sorted(5), (std::vector<uint32_t>{0, 0, 2, 4, 0}));
  // What the verify takes is what it selects.
  EXPECT_EQ(task_.figures.selectedCount, 2u);
  EXPECT_EQ(task_.figures.selectedBytes, 12u + 14u);
}

TEST_F(RestoreOrderTest, AStopEndsTheSort) {
  Place({1, 1, 0, 1});
  task_.flags |= DTB_TASK_FLAG_STOP;
  EXPECT_EQ(PrvBuildRestoreVerifyImage(runner_.get()), SVC_STOP_REQUESTED);
}

}  // namespace
