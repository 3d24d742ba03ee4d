// The system-state agents' size cache: a scan measures afresh at the first and every n-th
// scan and gives the kept size between; a measurement that ends after a later one began keeps
// nothing, and a new start forgets what the last one measured.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "obj_fixture.h"
#include "sstobj.h"
#include "sup/status.h"

namespace {

// The measurement under test: call n measures n bytes; the first call of a start can be held
// until the test lets it go, so that a later measurement overtakes it.
struct Measurer {
  std::mutex mutex;
  std::condition_variable changed;
  bool holdFirst = false;
  bool firstEntered = false;
  bool firstReleased = false;
  std::atomic<uint32_t> calls{0};
};

Measurer* g_measurer = nullptr;

uint32_t Measure(uint64_t* bytes, const uint32_t*) {
  Measurer& m = *g_measurer;
  const uint32_t call = ++m.calls;
  if (call == 1 && m.holdFirst) {
    std::unique_lock<std::mutex> hold(m.mutex);
    m.firstEntered = true;
    m.changed.notify_all();
    m.changed.wait(hold, [&] { return m.firstReleased; });
  }
  *bytes = call;
  return SVC_OK;
}

class SizeCacheTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    g_measurer = &measurer_;
    cache_.measure = Measure;
  }
  void TearDown() override {
    Release();
    SstStopSizeCache(&cache_);
    g_measurer = nullptr;
    OdsTest::TearDown();
  }
  void Start() {
    SstStartSizeCache(&cache_, "Test: Sem GetSize", TRACE_CRITICAL, "Test: semaphore (%ld)");
  }
  void Release() {
    std::lock_guard<std::mutex> hold(measurer_.mutex);
    measurer_.firstReleased = true;
    measurer_.changed.notify_all();
  }
  bool WaitFirstEntered() {
    std::unique_lock<std::mutex> hold(measurer_.mutex);
    return measurer_.changed.wait_for(hold, std::chrono::seconds(30),
                                      [&] { return measurer_.firstEntered; });
  }

  Measurer measurer_;
  SST_SIZE_CACHE cache_{};
};

TEST_F(SizeCacheTest, AScanMeasuresAtTheFirstAndEveryNthAndKeepsTheSizeBetween) {
  Start();
  ASSERT_EQ(SstWaitSizeThread(&cache_), SVC_OK);  // the start's measurement: 1 byte
  const struct {
    uint64_t size;
    uint32_t calls;
  } scans[] = {{2, 2}, {2, 2}, {2, 2}, {3, 3}, {3, 3}, {3, 3}, {4, 4}};
  for (size_t i = 0; i < std::size(scans); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SstScanSize(&cache_, 3), scans[i].size);
    EXPECT_EQ(measurer_.calls.load(), scans[i].calls);
  }
}

TEST_F(SizeCacheTest, AMeasurementOvertakenByALaterOneKeepsNothing) {
  measurer_.holdFirst = true;
  Start();
  ASSERT_TRUE(WaitFirstEntered());
  // The first scan measures afresh while the start's measurement is still held.
  EXPECT_EQ(SstScanSize(&cache_, 50), 2u);
  Release();
  ASSERT_EQ(SstWaitSizeThread(&cache_), SVC_OK);
  // The start's measurement (1) ended last, but began first: the scans keep the later size.
  EXPECT_EQ(SstScanSize(&cache_, 50), 2u);
  // A size kept from elsewhere (a backup's count) is the newest one.
  SstStoreSize(&cache_, 77);
  EXPECT_EQ(SstScanSize(&cache_, 50), 77u);
}

TEST_F(SizeCacheTest, ANewStartMeasuresAtItsFirstScan) {
  Start();
  ASSERT_EQ(SstWaitSizeThread(&cache_), SVC_OK);
  EXPECT_EQ(SstScanSize(&cache_, 50), 2u);
  EXPECT_EQ(SstScanSize(&cache_, 50), 2u);
  SstStopSizeCache(&cache_);
  Start();
  ASSERT_EQ(SstWaitSizeThread(&cache_), SVC_OK);  // measures 3
  // Not the second scan of the last start, but the first of this one.
  EXPECT_EQ(SstScanSize(&cache_, 50), 4u);
  EXPECT_EQ(measurer_.calls.load(), 4u);
}

}  // namespace
