// The data-stream object against the stand-in module serving the data stream: sized reads over
// buffers, the end and a failure of a read (the caller's own reads of an object's first MiB and
// the worker's after it), received headers checked, compressed and raw buffers, a queue of no
// buffers, a restore worker that fails, and an open over a full queue.
#include "ods++/kentodsobject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "ods/protocol.h"
#include "standin.h"
#include "standin_object.h"
#include "sup/compress.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "thread_int.h"

namespace {

using kbase_fixture::RaisedBy;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t Stream(uint32_t request) {
  return uint32_t{ZSD_CALL_STREAM} + request;
}
constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr SVC_HANDLE kObject = 0x7000200000000009ull;
constexpr uint32_t kMiB = 1048576;

Bytes Image(uint32_t from, uint32_t count) {
  Bytes bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = ZsdImageByte(from + i);
  return bytes;
}

Bytes Taken(KB::KHeapPtr<unsigned char> const& heap) {
  auto const* data = static_cast<uint8_t const*>(heap.GetVoidPtr());
  return Bytes(data, data + heap.Size());
}

// A READ_OBJECT reply body (from packet offset 20) with the header fields and data given.
Bytes ReadReply(uint32_t tag, uint32_t compType, uint32_t cmpSize, uint32_t uncSize,
                Bytes const& data) {
  Bytes body(72, 0);
  bytes::PutU64(body.data(), kObject);
  bytes::PutU32(body.data() + 60 - 20, tag);
  bytes::PutU32(body.data() + 64 - 20, 1);
  bytes::PutU32(body.data() + 72 - 20, compType);
  bytes::PutU32(body.data() + 76 - 20, cmpSize);
  bytes::PutU32(body.data() + 80 - 20, uncSize);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// The caller's pace as the object's clock sees it, for the caller's own reads: each read takes
// `read`, and the caller asks for the next one `away` after the last returned. By default the
// caller is away as long as a read takes, so the worker reads ahead after the first MiB.
template <typename Base>
class Paced : public Base {
 public:
  using Base::Base;
  std::chrono::microseconds away{1000};
  std::chrono::microseconds read{1000};

 protected:
  // Asked twice for each own read: as it is asked for and as it returns.
  std::chrono::steady_clock::time_point ReadClock() const override {
    m_now += m_asking ? away : read;
    m_asking = !m_asking;
    return m_now;
  }

 private:
  mutable std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
  mutable bool m_asking = true;
};

// An object of the class given, allocated on the stand-in.
template <typename Object>
class AllocatedObjectTest : public standin_object::StandInObjectTest<Object> {
 protected:
  void SetUp() override {
    standin_kernel::StandInKernelTest::SetUp();
    if (this->HasFatalFailure()) return;
    this->Allocate(std::make_unique<Object>("KEntOdsObject"), "/Host/C:/data");
  }
};

class KEntOdsObjectTest : public AllocatedObjectTest<Paced<ODS::KEntOdsObject>> {
 protected:
  void Open(uint32_t mode, uint32_t count) {
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Open(mode, 0, 0, 0, *path_, count);
  }

  // Close stops the read worker at once, so a reply scripted for it and not yet asked for
  // would be served to the next open: wait until `count` reads were asked for in all.
  bool AskedForReads(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(KEntOdsObjectTest, AllocationGoesOnTheTaskAndReleaseSendsOnce) {
  std::vector<standin_client::Logged> calls = CallsOf(Stream(ODS_REQUEST_OBJECT));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].words[0], ODS_OBJECT_ALLOCATE);
  EXPECT_EQ(calls[0].words[2], kTask);
  EXPECT_EQ(static_cast<unsigned long long>(*object_), kObject);
  // Not open: the close sends nothing; the release goes once.
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Release();
  object_->Release();
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), 2u);
  EXPECT_FALSE(object_->IsAllocated());
}

TEST_F(KEntOdsObjectTest, ASizedReadSpansBuffersAndResumesInsideTheLast) {
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {kMiB});
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {100});
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {kMiB});
  Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
  Open(ODS::ODS_MODE_READ, 4);
  Bytes expected = Image(0, kMiB);
  Bytes second = Image(0, 100);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Taken(object_->Read(kMiB + 200, false)), expected);
  EXPECT_EQ(Taken(object_->Read(10, false)), Image(100, 10));
  EXPECT_EQ(Taken(object_->Read(kMiB - 110, false)), Image(110, kMiB - 110));
  // After the last buffer the worker's end is raised, not waited for.
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, ODS_STATUS_END_OF_OBJECT);
  EXPECT_EQ(object_->GetSizeProcessed().GetDword64(), 2ull * kMiB + 100);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Close(ODS_CLOSE_KEEP);
  EXPECT_EQ(LastObjectCall()[4], ODS_CLOSE_KEEP);
  EXPECT_FALSE(object_->IsOpen());
}

// A sized read of a reopened object starts at that object's first byte: nothing of the
// earlier object's last buffer, read or not, is handed out again (nor its zeros).
TEST_F(KEntOdsObjectTest, ASizedReadAfterAReopenTakesOnlyTheNewObjectsData) {
  for (bool readToTheEnd : {false, true}) {
    SCOPED_TRACE(readToTheEnd);
    const size_t asked = CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size();
    // The caller reads this small object itself and asks for no buffer past what it takes.
    Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {100});
    Open(ODS::ODS_MODE_READ, 2);
    EXPECT_EQ(Taken(object_->Read(readToTheEnd ? 100 : 10, false)),
              Image(0, readToTheEnd ? 100 : 10));
    EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size(), asked + 1);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Close(ODS_CLOSE_KEEP);
    Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {50});
    Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
    Open(ODS::ODS_MODE_READ, 2);
    EXPECT_EQ(Taken(object_->Read(30, false)), Image(0, 30));
    EXPECT_EQ(Taken(object_->Read(20, false)), Image(30, 20));
    EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, ODS_STATUS_END_OF_OBJECT);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Close(ODS_CLOSE_KEEP);
  }
}

// The first buffer brings a whole MiB, so after the caller's second read the worker reads on and
// meets the failure.
TEST_F(KEntOdsObjectTest, AWorkerFailingAfterTwoBuffersDeliversBothThenItsStatus) {
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {kMiB});
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {7});
  Script(Stream(ODS_REQUEST_READ_OBJECT), 3075);
  Open(ODS::ODS_MODE_READ, 2);
  KB::KIoBuffer buffer("KIoBuffer");
  object_->Read(buffer);
  EXPECT_EQ(buffer.GetCmpSize(), kMiB);
  object_->Read(buffer);
  EXPECT_EQ(buffer.GetCmpSize(), 7u);
  EXPECT_EQ(RaisedBy([&] { object_->Read(buffer); }).code, 3075u);
}

TEST_F(KEntOdsObjectTest, AfterTheWorkersEndEveryReadRaisesItsStatusAgain) {
  // Nothing more is left: each later read of either form ends at once with the kept status,
  // and nobody asks the service anything more. A first buffer under a MiB leaves the end to
  // the caller's own read, as does a whole MiB read in one buffer; a whole MiB and a second
  // buffer leave it to the worker's.
  struct {
    char const* name;
    std::vector<uint32_t> sizes;
    uint32_t end;
  } const cases[] = {
      {"end of object, read by the caller", {5}, ODS_STATUS_END_OF_OBJECT},
      {"a failure, read by the caller", {5}, 3075},
      {"end of object after a MiB, read by the caller", {kMiB}, ODS_STATUS_END_OF_OBJECT},
      {"end of object, read by the worker", {kMiB, 5}, ODS_STATUS_END_OF_OBJECT},
      {"a failure, read by the worker", {kMiB, 5}, 3075}};
  KB::KIoBuffer buffer("KIoBuffer");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size();
    for (uint32_t size : c.sizes) Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {size});
    Script(Stream(ODS_REQUEST_READ_OBJECT), c.end);
    Open(ODS::ODS_MODE_READ, 2);
    for (uint32_t size : c.sizes) {
      object_->Read(buffer);
      EXPECT_EQ(buffer.GetCmpSize(), size);
    }
    for (int again = 0; again < 3; ++again) {
      EXPECT_EQ(RaisedBy([&] { object_->Read(buffer); }).code, c.end);
      EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, c.end);
    }
    EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size(), before + c.sizes.size() + 1);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Close(0);
  }
}

TEST_F(KEntOdsObjectTest, ReceivedHeadersOutOfBoundsEndTheReadWith36) {
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {},
         ReadReply(ODS::OdsBuffer::TAG_UNCOMPRESSED, 0, 10, kMiB + 1, Bytes(10, 1)));
  Open(ODS::ODS_MODE_READ, 2);
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(10, false); }).code, SVC_BAD_ARGUMENT);

  // The same checks on bytes in hand: every size past the data received, an unknown tag.
  Bytes packet(92 + 10, 0);
  bytes::PutU32(packet.data() + 60, ODS::OdsBuffer::TAG_UNCOMPRESSED);
  bytes::PutU32(packet.data() + 76, 10);
  bytes::PutU32(packet.data() + 80, 10);
  EXPECT_EQ(ODS::OdsBuffer::Check(packet).cmpSize, 10u);
  struct {
    char const* name;
    uint32_t offset, value;
  } const cases[] = {{"cmpSize past the bytes", 76, 11},
                     {"cmpSize over 1 MiB", 76, kMiB + 1},
                     {"uncSize over 1 MiB", 80, kMiB + 1},
                     {"unknown tag", 60, 0x58585858}};
  for (auto const& c : cases) {
    Bytes bad = packet;
    bytes::PutU32(bad.data() + c.offset, c.value);
    EXPECT_EQ(RaisedBy([&] { (void)ODS::OdsBuffer::Check(bad); }).code, SVC_BAD_ARGUMENT) << c.name;
  }
  EXPECT_EQ(RaisedBy([&] { (void)ODS::OdsBuffer::Check(Bytes(91, 0)); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KEntOdsObjectTest, OnlyCompressedBuffersAreDecompressed) {
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>("abcab"[i % 5]);
  SVC_HANDLE context = 0;
  ASSERT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
  Bytes packed(plain.size() + 4);
  uint32_t packedLength = 0;
  ASSERT_EQ(SvcCompress(context, plain.data(), static_cast<uint32_t>(plain.size()), packed.data(),
                        &packedLength),
            SVC_OK);
  ASSERT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
  packed.resize(packedLength);
  auto length = static_cast<uint32_t>(plain.size());
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {},
         ReadReply(ODS::OdsBuffer::TAG_COMPRESSED, 1, packedLength, length, packed));
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {},
         ReadReply(ODS::OdsBuffer::TAG_UNCOMPRESSED, 1, 6, 6, Bytes{1, 2, 3, 4, 5, 6}));
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {}, ReadReply(0, 1, 3, 3, Bytes{7, 8, 9}));
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {},
         ReadReply(ODS::OdsBuffer::TAG_COMPRESSED, 1, packedLength, length, packed));
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {},
         ReadReply(ODS::OdsBuffer::TAG_COMPRESSED, 1, packedLength, length - 1, packed));
  Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
  Open(ODS::ODS_MODE_READ, 8);
  EXPECT_EQ(Taken(object_->Read(length, true)), plain);
  // "DATU" and tag 0 go on raw though their compression field says 1.
  EXPECT_EQ(Taken(object_->Read(9, true)), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Not asked to decompress: the stored bytes.
  EXPECT_EQ(Taken(object_->Read(packedLength, false)), packed);
  // A block that decodes to another size than announced.
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, true); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KEntOdsObjectTest, WithoutBuffersOrNotOpenReadsAndWritesAreRefused) {
  KB::KIoBuffer buffer("KIoBuffer");
  EXPECT_EQ(RaisedBy([&] { object_->Read(buffer); }).code, ODS::OdsBuffer::STATUS_NOT_OPEN);
  EXPECT_EQ(RaisedBy([&] { object_->Write(buffer); }).code, ODS::OdsBuffer::STATUS_NOT_OPEN);
  Open(ODS::ODS_MODE_READ, 0);
  EXPECT_EQ(RaisedBy([&] { object_->Read(buffer); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([&] { object_->Write(buffer); }).code, SVC_BAD_ARGUMENT);
  EXPECT_TRUE(CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).empty());
}

TEST_F(KEntOdsObjectTest, AFailedRestoreIsRaisedAndTheObjectAbandoned) {
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), 3075);
  Open(ODS::ODS_MODE_WRITE, 1);
  KB::KIoBuffer buffer("KIoBuffer");
  uint32_t raisedAt = 0;
  for (uint32_t i = 1; i <= 4 && raisedAt == 0; ++i) {
    buffer.SetData("12345", 5, 1);
    kbase_fixture::Raised raised = RaisedBy([&] { object_->Write(buffer); });
    if (raised.code != 0) {
      EXPECT_EQ(raised.code, 3075u);
      raisedAt = i;
    }
  }
  // The fourth write at the latest learns of the third's failure.
  EXPECT_EQ(raisedAt, 4u);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  EXPECT_EQ(RaisedBy([&] { object_->Close(ODS_CLOSE_KEEP); }).code, 3075u);
  EXPECT_EQ(LastObjectCall()[0], 3u);
  EXPECT_EQ(LastObjectCall()[4], 0u);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).size(), 3u);
}

TEST_F(KEntOdsObjectTest, ACloseSendsEveryQueuedBufferBeforeTheClose) {
  for (int i = 0; i < 3; ++i) Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  Open(ODS::ODS_MODE_WRITE, 4);
  KB::KIoBuffer buffer("KIoBuffer");
  for (int i = 0; i < 3; ++i) {
    buffer.SetData("abc", 3, 1);
    object_->Write(buffer);
  }
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Close(ODS_CLOSE_KEEP);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).size(), 3u);
  EXPECT_EQ(LastObjectCall()[4], ODS_CLOSE_KEEP);
}

// After a first MiB and a second buffer the worker fills both entries and waits for a free one.
TEST_F(KEntOdsObjectTest, AnOpenOverAFullQueueStopsTheWorkerAndReturns) {
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {kMiB});
  for (int more = 0; more < 3; ++more) Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {5});
  Open(ODS::ODS_MODE_READ, 2);
  KB::KIoBuffer buffer("KIoBuffer");
  object_->Read(buffer);
  object_->Read(buffer);
  ASSERT_TRUE(AskedForReads(4));
  Open(ODS::ODS_MODE_READ, 0);
  EXPECT_TRUE(object_->IsOpen());
  EXPECT_EQ(LastObjectCall()[0], 2u);
}

// The object's throughput timer, which a display reads once a second.
class TimedObject : public ODS::KEntOdsObject {
 public:
  using KEntOdsObject::KEntOdsObject;
  unsigned int TimerInterval() { return Timer().GetWaitInterval(); }
  KB::KThroughputTimer& Rate() { return Timer(); }
};

// The kernel's clock runs as the monotonic clock does, plus what the test moves it on by.
class TimedObjectTest : public AllocatedObjectTest<TimedObject> {
 protected:
  void SetUp() override {
    PrvSetKernelClock(&Moved, &moved_);
    AllocatedObjectTest<TimedObject>::SetUp();
  }
  void TearDown() override {
    AllocatedObjectTest<TimedObject>::TearDown();
    PrvSetKernelClock(nullptr, nullptr);
  }
  static uint64_t Moved(void* context) {
    return OsdGetMonotonicMilliseconds() + static_cast<std::atomic<uint64_t>*>(context)->load();
  }
  // The armed timer's first tick runs on the work pool.
  bool TickedTwice() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (object_->Rate().GetDataPointCount() < 2) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::atomic<uint64_t> moved_{0};
};

// The open takes the first sample; the timer is armed by the first read a second later, and
// its first tick is the second sample, so the rate covers the object's first second too.
TEST_F(TimedObjectTest, TheThroughputTimerSamplesOnceASecondOnceAnObjectOutlivesItsFirst) {
  EXPECT_EQ(object_->TimerInterval(), 0u);
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {100});
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {100});
  Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Open(ODS::ODS_MODE_READ, 0, 0, 0, *path_, 2);
  EXPECT_EQ(object_->Rate().GetDataPointCount(), 1u);
  EXPECT_EQ(Taken(object_->Read(100, false)), Image(0, 100));
  EXPECT_EQ(object_->TimerInterval(), 0u);
  moved_ += 1000;
  EXPECT_EQ(Taken(object_->Read(100, false)), Image(0, 100));
  EXPECT_EQ(object_->TimerInterval(), 1000u);
  ASSERT_TRUE(TickedTwice());
  EXPECT_NE(object_->Rate().GetThroughput().GetDword64(), 0u);
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, ODS_STATUS_END_OF_OBJECT);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Close(ODS_CLOSE_KEEP);
  EXPECT_EQ(object_->TimerInterval(), 0u);
  EXPECT_EQ(object_->Rate().GetThroughput().GetDword64(), 0u);
  // An object closed within its first second never arms one.
  Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Open(ODS::ODS_MODE_READ, 0, 0, 0, *path_, 2);
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, ODS_STATUS_END_OF_OBJECT);
  EXPECT_EQ(object_->TimerInterval(), 0u);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Close(ODS_CLOSE_KEEP);
  // Without a queue no timer runs, and a read a second later arms none.
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Open(ODS::ODS_MODE_READ, 0, 0, 0, *path_, 0);
  moved_ += 1000;
  EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(object_->TimerInterval(), 0u);
  EXPECT_EQ(object_->Rate().GetDataPointCount(), 0u);
}

// The worker's runs, each with the thread it ran on.
class ThreadedObject : public Paced<ODS::KEntOdsObject> {
 public:
  using KEntOdsObject::SetWorkerIdle;
  using Paced::Paced;
  // Written by the worker; read once its run has ended (a close waits for that).
  std::vector<uint32_t> runThreads;

 protected:
  void Run_Backup() override {
    runThreads.push_back(SvcGetCurrentThreadIdEx());
    KEntOdsObject::Run_Backup();
  }
};

class ThreadedObjectTest : public AllocatedObjectTest<ThreadedObject> {
 protected:
  // An object of buffers of the sizes given read to its end and closed.
  void ReadObject(std::vector<uint32_t> const& sizes) {
    Bytes expected;
    for (uint32_t size : sizes) {
      Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {size});
      Bytes part = Image(0, size);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Open(ODS::ODS_MODE_READ, 0, 0, 0, *path_, 2);
    EXPECT_EQ(Taken(object_->Read(static_cast<uint32_t>(expected.size()), false)), expected);
    EXPECT_EQ(RaisedBy([&] { (void)object_->Read(1, false); }).code, ODS_STATUS_END_OF_OBJECT);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Close(0);
  }
  // One object whose worker runs: a whole MiB and a small buffer, whose size tells the rounds
  // apart, which the caller reads; the worker reads the object's end.
  void ReadOne(uint32_t round) { ReadObject({kMiB, 5 + round}); }
};

// An object's reads go on the caller's thread until its buffers brought a whole MiB and the
// caller was away at least a quarter of a read's time before its next read; the worker reads
// what follows. The requests are the same either way.
TEST_F(ThreadedObjectTest, TheWorkerReadsAheadOnlyAfterAnObjectsFirstMiB) {
  using std::chrono::microseconds;
  struct {
    char const* name;
    std::vector<uint32_t> sizes;
    microseconds away;
    size_t workerRuns;
  } const cases[] = {
      {"a small object", {100, 200}, microseconds(1000), 0},
      {"one byte short of a MiB", {kMiB - 100, 99}, microseconds(1000), 0},
      {"a MiB over two buffers", {kMiB - 100, 100, 5}, microseconds(1000), 1},
      {"a whole buffer first", {kMiB, 5, 7}, microseconds(1000), 1},
      {"a caller away a quarter of a read", {kMiB, 5, 7}, microseconds(250), 1},
      {"a caller away less than a quarter", {kMiB, 5, 7, 9}, microseconds(249), 0},
      {"a caller that comes back at once", {kMiB, kMiB, kMiB, 7}, microseconds(0), 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    object_->runThreads.clear();
    object_->away = c.away;
    const size_t asked = CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size();
    ReadObject(c.sizes);
    EXPECT_EQ(object_->runThreads.size(), c.workerRuns);
    EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size(), asked + c.sizes.size() + 1);
  }
}

// Reopened for file after file, the object's worker goes on on its one thread (and the test's
// end destroys the object while that thread waits, which must not touch it afterwards).
TEST_F(ThreadedObjectTest, AReopenedObjectsWorkerRunsOnTheSameThread) {
  for (uint32_t round = 0; round < 3; ++round) ReadOne(round);
  ASSERT_EQ(object_->runThreads.size(), 3u);
  EXPECT_NE(object_->runThreads[0], SvcGetCurrentThreadIdEx());
  EXPECT_EQ(object_->runThreads[1], object_->runThreads[0]);
  EXPECT_EQ(object_->runThreads[2], object_->runThreads[0]);
}

// A thread that waits no time for the next run ends after each one, racing the next open's
// start: every run still happens once, whichever thread takes it.
TEST_F(ThreadedObjectTest, AWorkerWhoseThreadEndedWhenIdleRunsAgain) {
  object_->SetWorkerIdle(std::chrono::milliseconds(0));
  constexpr uint32_t kRounds = 20;
  for (uint32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ReadOne(round);
  }
  EXPECT_EQ(object_->runThreads.size(), kRounds);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_READ_OBJECT)).size(), 3 * kRounds);
}

}  // namespace
