// The task status of backup, restore and verify tasks as the runner context shows it: the pass
// entry, hosts with their counts (provisional while filtering), the media the job family
// shows, devices followed by their streams; a full table ends the report with what fits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbsxbvr_int.h"
#include "dtb/class.h"
#include "store_fixture.h"
#include "sup/bytes.h"
#include "sup/datetime.h"

namespace {

using store_fixture::StoreTest;

constexpr uint32_t kBvr = 0x40000000;

SVC_GUID Id(uint32_t last) {
  return SVC_GUID{{0x33, 0, 0, last}};
}

struct Entry {
  uint32_t code;
  std::vector<uint32_t> numbers;  // the first word of each cell
  SVC_GUID id;                    // cell 0
};

class BvrStatusTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    task_.jobClass = CNT_JOB_BACKUP;
    task_.taskPhase = 1;
    task_.runnerData = &bvr_;
    bvr_.task = &task_;
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_HOST_BYTES, &bvr_.hosts), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &bvr_.media), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_DEVICE_BYTES, &bvr_.devices), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_STREAM_BYTES, &bvr_.streams), SVC_OK);
    bytes::PutU32(bvr_.jobOptions, 0x10002);
    bytes::PutU32(bvr_.jobOptions + 16, 3);
    bvr_.deviceOptions.options = 0x21;
    bvr_.encryption.type = 1;
    bvr_.encryption.algorithm = 0x80000003;
    record_.assign(DTB_TASK_STATUS_RECORD_BYTES, 0);
  }

  void TearDown() override {
    for (SVC_TAGGED_LIST* list : {&bvr_.hosts, &bvr_.media, &bvr_.devices, &bvr_.streams})
      SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(list));
    StoreTest::TearDown();
  }

  template <typename Item>
  Item* Add(SVC_TAGGED_LIST* list, uint32_t id) {
    void* item = nullptr;
    const SVC_GUID key = Id(id);
    EXPECT_EQ(SvcAddTaggedItemToList(list, &key, &item), SVC_OK);
    return static_cast<Item*>(item);
  }

  std::vector<Entry> Report(uint32_t capacity = DTB_TASK_STATUS_RECORD_BYTES) {
    DTBTSK_STATUS status{record_.data(), capacity};
    EXPECT_EQ(PrvGetTaskStatus_BVR(&task_, &status), SVC_OK);
    std::vector<Entry> entries;
    const uint32_t count = bytes::GetU32(record_.data() + DTB_TASK_ACTIONS_AT);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* at = record_.data() + DTB_TASK_STATUS_RECORD_HEAD + DTB_TASK_ACTION_BYTES * i;
      Entry entry{bytes::GetU32(at), {}, {}};
      for (uint32_t k = 0; k < 6; ++k) entry.numbers.push_back(bytes::GetU32(at + 4 + 24 * k + 8));
      std::memcpy(entry.id.data, at + 4 + 8, 16);
      entries.push_back(entry);
    }
    return entries;
  }

  static std::vector<uint32_t> Codes(const std::vector<Entry>& entries) {
    std::vector<uint32_t> codes;
    for (const Entry& e : entries) codes.push_back(e.code);
    return codes;
  }

  DTBTASK task_{};
  DTBTSK_BVR bvr_{};
  std::vector<uint8_t> record_;
};

TEST_F(BvrStatusTest, TheReportFollowsTheListsInOrder) {
  auto* host = Add<DTBTSK_HOST>(&bvr_.hosts, 1);
  host->streamsBound = 2;
  host->state = DTB_HOST_RUNNING;
  host->firstError = 4008;
  host->counts.count[0] = 9;
  auto* written = Add<DTBTSK_MEDIA>(&bvr_.media, 10);
  written->state = DTB_MEDIA_USED;
  Add<DTBTSK_MEDIA>(&bvr_.media, 11)->counts.count[0] = 4;  // selected, never written
  auto* device = Add<DTBTSK_DEVICE>(&bvr_.devices, 20);
  device->throughput = 640;
  device->alert = 77;
  device->alertCode = 1413;
  device->state = DTB_DEV_OPEN | DTB_DEV_CONNECTED;
  auto* busy = Add<DTBTSK_STREAM>(&bvr_.streams, 30);
  busy->device = Id(20);
  busy->currentRoot = Id(40);
  busy->currentObject = Id(41);
  busy->progress[0] = 25;
  busy->progress[1] = 100;
  Add<DTBTSK_STREAM>(&bvr_.streams, 31)->device = Id(20);         // no current object: not shown
  Add<DTBTSK_STREAM>(&bvr_.streams, 32)->currentObject = Id(42);  // another device's

  const std::vector<Entry> entries = Report();
  EXPECT_EQ(Codes(entries), (std::vector<uint32_t>{
                                kBvr, kBvr | DTB_TASK_ACTION_HOST, kBvr | DTB_TASK_ACTION_COUNTS,
                                kBvr | DTB_TASK_ACTION_BYTE_TOTALS, kBvr | DTB_TASK_ACTION_MEDIA,
                                kBvr | DTB_TASK_ACTION_COUNTS, kBvr | DTB_TASK_ACTION_BYTE_TOTALS,
                                kBvr | DTB_TASK_ACTION_DEVICE, kBvr | DTB_TASK_ACTION_STREAM}));
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].numbers, (std::vector<uint32_t>{1, 0x10002, 0x21, 3, 1, 0x80000003}));
  EXPECT_TRUE(DtbSameObjectId(entries[1].id, Id(1)));
  EXPECT_EQ(entries[1].numbers[1], 2u);
  EXPECT_EQ(entries[1].numbers[2], DTB_HOST_RUNNING);
  EXPECT_EQ(entries[1].numbers[3], 4008u);
  EXPECT_EQ(entries[2].numbers[0], 9u);
  EXPECT_TRUE(DtbSameObjectId(entries[4].id, Id(10)));
  EXPECT_TRUE(DtbSameObjectId(entries[7].id, Id(20)));
  EXPECT_EQ(entries[7].numbers[1], 640u);
  EXPECT_EQ(entries[7].numbers[2], 1413u);
  EXPECT_TRUE(DtbSameObjectId(entries[8].id, Id(40)));
}

TEST_F(BvrStatusTest, RestoresAndTheAutomaticVerifyShowTheMediaWithSelectedObjects) {
  Add<DTBTSK_MEDIA>(&bvr_.media, 10)->state = DTB_MEDIA_USED;
  Add<DTBTSK_MEDIA>(&bvr_.media, 11)->counts.count[0] = 4;
  for (const auto& [jobClass, verify] :
       {std::pair{uint32_t{CNT_JOB_RESTORE}, 0u}, {uint32_t{CNT_JOB_BACKUP}, 1u}}) {
    SCOPED_TRACE(jobClass);
    task_.jobClass = jobClass;
    bvr_.autoVerifyPhase = verify;
    std::fill(record_.begin(), record_.end(), 0);
    const std::vector<Entry> entries = Report();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].code, kBvr | DTB_TASK_ACTION_MEDIA);
    EXPECT_TRUE(DtbSameObjectId(entries[1].id, Id(11)));
  }
  EXPECT_EQ(Report()[0].numbers[0], 4u) << "the automatic verify reports phase 4";
}

TEST_F(BvrStatusTest, AFilteringHostShowsTheDataStreamsProvisionalCounts) {
  auto* host = Add<DTBTSK_HOST>(&bvr_.hosts, 1);
  host->counts.count[0] = 9;
  host->counts.count[1] = 8;
  host->counts.count[2] = 1;
  host->provisional.count[0] = 12;
  host->provisional.count[1] = 7;
  host->state = DTB_HOST_FILTERING;
  const std::vector<Entry> entries = Report();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].numbers[0], 12u);
  EXPECT_EQ(entries[2].numbers[1], 7u);
  EXPECT_EQ(entries[2].numbers[2], 1u) << "failures are the host's own";
}

TEST_F(BvrStatusTest, AFullTableEndsTheReportWithWhatFits) {
  for (uint32_t i = 0; i < 3; ++i) Add<DTBTSK_HOST>(&bvr_.hosts, i + 1);
  Add<DTBTSK_DEVICE>(&bvr_.devices, 20);
  // Room for the pass entry and four more: the second host's byte totals do not fit.
  const uint32_t capacity = DTB_TASK_STATUS_RECORD_HEAD + 5 * DTB_TASK_ACTION_BYTES;
  const std::vector<Entry> entries = Report(capacity);
  EXPECT_EQ(Codes(entries), (std::vector<uint32_t>{
                                kBvr, kBvr | DTB_TASK_ACTION_HOST, kBvr | DTB_TASK_ACTION_COUNTS,
                                kBvr | DTB_TASK_ACTION_BYTE_TOTALS, kBvr | DTB_TASK_ACTION_HOST}));
}

struct ProcessCase {
  const char* name;
  uint32_t state;     // of the device marked first
  bool holdsStream;   // a stream names it
  uint32_t inLoader;  // asked for
  uint32_t expected;  // last id word of the device found, 0 for none
};

class ProcessDeviceTest : public BvrStatusTest,
                          public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(ProcessDeviceTest, TheEarliestMarkAmongTheUsableDevicesIsFound) {
  const ProcessCase& c = GetParam();
  uint32_t now = 1800000000u;
  ASSERT_EQ(SvcSetTime(now), SVC_OK);
  auto* first = Add<DTBTSK_DEVICE>(&bvr_.devices, 1);
  auto* second = Add<DTBTSK_DEVICE>(&bvr_.devices, 2);
  second->state = DTB_DEV_IN_LOADER;
  first->state = c.state;
  PrvBVRMarkDeviceProcess(&bvr_, first, 4038);
  ASSERT_EQ(SvcSetTime(now + 5), SVC_OK);
  PrvBVRMarkDeviceProcess(&bvr_, second, 4039);
  ASSERT_EQ(SvcSetTime(0), SVC_OK);
  EXPECT_EQ(first->alertCode, 4038u);
  EXPECT_NE(first->state & DTB_DEV_PROCESS, 0u);
  if (c.holdsStream) Add<DTBTSK_STREAM>(&bvr_.streams, 9)->device = Id(1);
  DTBTSK_DEVICE* found = nullptr;
  EXPECT_EQ(PrvBVRFindFirstProcessDevice(&bvr_, c.inLoader, &found), c.expected != 0 ? 1u : 0u);
  EXPECT_EQ(found != nullptr ? found->head.item.tag.data[3] : 0u, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ProcessDeviceTest,
    ::testing::Values(
        ProcessCase{"EarliestInLoader", DTB_DEV_IN_LOADER, false, 1, 1},
        ProcessCase{"LaterWhenTheFirstHoldsAStream", DTB_DEV_IN_LOADER, true, 1, 2},
        ProcessCase{"LaterWhenTheFirstIsDead", DTB_DEV_IN_LOADER | DTB_DEV_DEAD, false, 1, 2},
        ProcessCase{"LaterWhenTheFirstDropped", DTB_DEV_IN_LOADER | DTB_DEV_DROPPED, false, 1, 2},
        ProcessCase{"StandAloneAsked", 0, false, 0, 1},
        ProcessCase{"NoStandAloneUsable", DTB_DEV_DEAD, false, 0, 0}),
    [](const ::testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

TEST_F(BvrStatusTest, ClearingThroughputZeroesEveryDeviceAndTheTasksRate) {
  Add<DTBTSK_DEVICE>(&bvr_.devices, 1)->throughput = 10;
  Add<DTBTSK_DEVICE>(&bvr_.devices, 2)->throughput = 20;
  task_.figures.kbPerMinute = 1800;
  PrvBVRClearDeviceThroughput(&bvr_);
  EXPECT_EQ(task_.figures.kbPerMinute, 0u);
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr_.devices, [](DTBTSK_DEVICE& device) {
    EXPECT_EQ(device.throughput, 0u);
    return uint32_t{SVC_OK};
  }));
}

}  // namespace
