// The tape-format sessions of the device controller through the version 7 formatter on the
// file tape drive: a medium given the formatter's header and mounted, a stream opened for
// writing with the formatter, the session markers and records it writes, and every record
// read back through the formatter from the medium afterwards. A second begin, an end without
// a session after a begin the formatter refused, and a session end from another thread while
// two writers put records on the drive each leave the medium with whole records only. Only a
// restore's read asks the drive's task where the data goes on at the medium's end of data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ltf/ltfstream.h"
#include "dcsxltf_int.h"
#include "dcsxmed_int.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "lf7mod.h"
#include "ltf_records.h"
#include "stream_fixture.h"
#include "sup/instance.h"

namespace {

using ltf_records::Packet;
namespace fs = std::filesystem;

constexpr uint32_t kDeviceFault = 4021;
constexpr uint32_t kSessionTime = 1700000000;
constexpr SVC_GUID kMedium = {{0x4D45, 0x4449, 0x554D, 7}};
constexpr auto kBound = std::chrono::seconds(120);

// A record as the medium gave it back.
struct Seen {
  uint32_t tag;
  uint32_t logStrId;
  uint32_t cmpSize;
  uint64_t position;
  bool intact;  // the data part holds the bytes its writer made from logStrId
};

// The drive's catalog as its signals meet it: the task signals' codes are kept and answered
// with `answer`; every other call answers 0.
struct TaskSignals {
  std::vector<uint32_t> codes;
  uint32_t answer = SVC_OK;
  static TaskSignals*& Current() {
    static TaskSignals* current = nullptr;
    return current;
  }
};

uint32_t AnyControl(SVC_HANDLE, const SVC_GUID*, uint32_t, SVC_VARIANT*) {
  return SVC_OK;
}
uint32_t AnyNewMedia(SVC_HANDLE, uint32_t, const DCSMED*) {
  return SVC_OK;
}
uint32_t AnyProperty(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t, uint32_t, const void*) {
  return SVC_OK;
}
uint32_t AnyElement(SVC_HANDLE, const SVC_GUID*, uint32_t, SVC_GUID*) {
  return SVC_OK;
}
uint32_t AnyMap(SVC_HANDLE, const SVC_GUID*, SVC_GUID*) {
  return SVC_OK;
}
uint32_t KeptTaskSignal(SVC_HANDLE, DTBTSK_SIG* record) {
  TaskSignals* signals = TaskSignals::Current();
  signals->codes.push_back(record->code);
  return signals->answer;
}
constexpr DCS_SIGNAL_CALLS kTaskSignalsKept = {AnyControl, AnyNewMedia, AnyProperty,
                                               AnyElement, AnyMap,      KeptTaskSignal};

std::string Tags(const std::vector<Seen>& records) {
  std::string text;
  for (const Seen& record : records) {
    for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>(record.tag >> shift);
    text += ' ';
  }
  return text;
}

class Ltf7SessionTest : public stream_fixture::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxx7xx.msg",
                  ProgramDirectory() / "resource" / "krxxx7xx.msg");
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvLf7Module()->descriptor), SVC_OK);
    registered_ = true;
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "lf7", "lf7", &formatter_), SVC_OK);
    device_->frameCount = 4;
    ASSERT_EQ(DcsClsAllocateStreamBuffer(device_), SVC_OK);
    ASSERT_NO_FATAL_FAILURE(FormatMedium());
  }

  void TearDown() override {
    records_.ReleaseAll();
    if (device_ != nullptr) {
      SUP_IGNORE_STATUS(DcsClsCloseDevice(device_));
      SUP_IGNORE_STATUS(DcsClsReleaseStreamBuffer(device_));
      SUP_IGNORE_STATUS(DcsClsUnlockMedia(device_));
    }
    if (formatter_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(formatter_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(formatter_));
    }
    if (registered_) SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvLf7Module()->descriptor));
    StreamTest::TearDown();
  }

  // The formatter's media header on the blank medium, written through a raw stream, and the
  // medium mounted again: the formatter recognises it and is bound to the drive.
  void FormatMedium() {
    ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
    SVC_GUID mounted{};
    SUP_IGNORE_STATUS(DcsClsMountMediaEx(device_, 0, &mounted));  // a blank medium
    ASSERT_EQ(DcsClsOpenDevice(device_, DCS_OPEN_RAW | DCS_OPEN_OVERWRITE, nullptr), SVC_OK);
    DCSMED wished = device_->media;
    wished.logicalFormat = LTF7_FORMAT_ID;
    wished.mediaType = LF7_BOOT_NONE;
    wished.bootBlock = DCS_MEDIA_NO_BOOT_BLOCK;
    wished.formatTime = kSessionTime;
    wished.mediaGuid = kMedium;
    std::strcpy(wished.name, "Session set");
    ASSERT_EQ(DcsClsLtfWriteMediaHeader(device_, &wished, 0), SVC_OK);
    ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
    SUP_IGNORE_STATUS(DcsClsInvalidateMedia(device_));
    ASSERT_EQ(DcsClsMountMediaEx(device_, 0, &mounted), SVC_OK);
    EXPECT_TRUE(std::memcmp(&mounted, &kMedium, sizeof mounted) == 0);
    ASSERT_NE(device_->formatter, 0u);
    EXPECT_EQ(device_->media.logicalFormat, uint32_t{LTF7_FORMAT_ID});
  }

  uint32_t OpenForWrite() { return DcsClsOpenDevice(device_, DCS_OPEN_APPEND, nullptr); }

  DCS_POSITION FramePosition() {
    DCS_POSITION position{};
    EXPECT_EQ(DcsClsGetFramePosition(device_, &position), SVC_OK);
    return position;
  }

  // A data record of `cmpSize` bytes made from `seed`, which its stream id carries; written,
  // its status is the result and `position` the one the write reported. `starting` runs once
  // the record is made, just before the write.
  uint32_t WriteRecord(uint32_t tag, uint32_t cmpSize, uint32_t seed, uint64_t* position,
                       const std::function<void()>& starting = {}) {
    _tagSYSIO* record = ltf_records::Make({tag, cmpSize, 0, seed, seed});
    if (record == nullptr) return SVC_NO_MEMORY;
    if (starting) starting();
    const uint32_t status = DcsClsLtfWrite(device_, record);
    if (position != nullptr) *position = bytes::GetU64(Packet(record) + ltf_records::kPositionAt);
    SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record));
    return status;
  }

  // Every record on the medium through a read stream and the formatter, and the status that
  // ended the reading. The read starts with a record without room for data, so that each data
  // part comes back in a buffer the read made larger.
  std::vector<Seen> ReadBack(uint32_t* ended) {
    std::vector<Seen> seen;
    *ended = DcsClsOpenDevice(device_, DCS_OPEN_READ, nullptr);
    if (*ended != SVC_OK) return seen;
    _tagSYSIO* record = records_.Add({});
    if (record == nullptr) return seen;
    for (;;) {
      _tagSYSIO* before = record;
      *ended = DcsClsLtfRead(device_, &record);
      records_.Replace(before, record);
      if (*ended != SVC_OK) break;
      const uint8_t* packet = Packet(record);
      const uint32_t tag = bytes::GetU32(packet + ltf_records::kTagAt);
      // The media header's blocks and the zeros a writing open lays down read without a tag.
      if (tag == 0) continue;
      const uint32_t logStrId = bytes::GetU32(packet + ltf_records::kLogStrIdAt);
      seen.push_back({tag, logStrId, bytes::GetU32(packet + ltf_records::kCmpSizeAt),
                      bytes::GetU64(packet + ltf_records::kPositionAt),
                      ltf_records::DataIntact(record, logStrId)});
      if (seen.size() > 100000) break;
    }
    EXPECT_EQ(DcsClsCloseDevice(device_), SVC_OK);
    return seen;
  }

  SVC_HANDLE formatter_ = 0;
  bool registered_ = false;
  ltf_records::Records records_;
};

TEST_F(Ltf7SessionTest, ASecondBeginIsRefusedAndPutsNothingOnTheMedium) {
  ASSERT_EQ(OpenForWrite(), SVC_OK);
  ASSERT_EQ(DcsClsLtfBeginSession(device_, kSessionTime), SVC_OK);
  const DCS_POSITION before = FramePosition();
  EXPECT_EQ(DcsClsLtfBeginSession(device_, kSessionTime + 1), DCS_STATUS_SESSION_OPEN);
  const DCS_POSITION after = FramePosition();
  EXPECT_EQ(after.first, before.first);
  EXPECT_EQ(after.second, before.second);
  EXPECT_EQ(device_->ltf.sessionOpen, 1u) << "the first session stays open";
  uint64_t position = 0;
  ASSERT_EQ(WriteRecord(LtfTag("DATU"), 5000, 11, &position), SVC_OK);
  ASSERT_EQ(DcsClsLtfEndSession(device_), SVC_OK);
  EXPECT_EQ(DcsClsLtfEndSession(device_), DCS_STATUS_NO_SESSION);
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);

  uint32_t ended = 0;
  const std::vector<Seen> back = ReadBack(&ended);
  EXPECT_EQ(ended, DCS_STATUS_END_OF_DATA);
  ASSERT_EQ(back.size(), 3u) << Tags(back);
  EXPECT_EQ(back[0].tag, LtfTag("BSES"));
  EXPECT_EQ(back[0].logStrId, kSessionTime) << "the session time of the first begin";
  EXPECT_EQ(back[1].tag, LtfTag("DATU"));
  EXPECT_EQ(back[1].cmpSize, 5000u);
  EXPECT_TRUE(back[1].intact);
  EXPECT_EQ(back[1].position, position) << "read back where its write said";
  EXPECT_EQ(back[2].tag, LtfTag("ESES"));
}

// A device fault inside the session is latched by the formatter: the session's end fails and
// closes it all the same, the next begin is refused with the fault, and an end then finds no
// session. The medium keeps the session's begin and its whole record, and no second begin.
TEST_F(Ltf7SessionTest, AnEndAfterABeginTheFormatterRefusedFindsNoSession) {
  ASSERT_EQ(OpenForWrite(), SVC_OK);
  ASSERT_EQ(DcsClsLtfBeginSession(device_, kSessionTime), SVC_OK);
  uint64_t position = 0;
  ASSERT_EQ(WriteRecord(LtfTag("DATU"), 70000, 21, &position), SVC_OK);
  memdrive::SetWriteFault(kDeviceFault, 0);
  EXPECT_EQ(DcsClsLtfFlush(device_), kDeviceFault);

  EXPECT_EQ(DcsClsLtfEndSession(device_), kDeviceFault);
  EXPECT_EQ(device_->ltf.sessionOpen, 0u);
  EXPECT_EQ(DcsClsLtfBeginSession(device_, kSessionTime + 1), kDeviceFault);
  EXPECT_EQ(device_->sessionOpen, 0u);
  EXPECT_EQ(device_->ltf.sessionOpen, 0u);
  EXPECT_EQ(DcsClsLtfEndSession(device_), DCS_STATUS_NO_SESSION);
  EXPECT_EQ(DcsClsCloseDevice(device_), SVC_OK) << "the fault was reported and is retried";

  uint32_t ended = 0;
  const std::vector<Seen> back = ReadBack(&ended);
  EXPECT_EQ(ended, DCS_STATUS_END_OF_DATA);
  ASSERT_EQ(back.size(), 2u) << Tags(back);
  EXPECT_EQ(back[0].tag, LtfTag("BSES"));
  EXPECT_EQ(back[0].logStrId, kSessionTime);
  EXPECT_EQ(back[1].tag, LtfTag("DATU"));
  EXPECT_EQ(back[1].cmpSize, 70000u);
  EXPECT_TRUE(back[1].intact);
  EXPECT_EQ(back[1].position, position);
}

// Two writers put records on the drive while a third party ends the session and begins the
// next, several times over, each end sent as a writer starts a record; the writers go on past
// the last end, so that records lie on both sides of every marker. Read back, each record is
// whole, in its writer's order and at the position its write reported, and the markers come
// in pairs in the order they were sent.
TEST_F(Ltf7SessionTest, NoRecordIsSplitByAnotherConnectionsSessionEnd) {
  ASSERT_EQ(OpenForWrite(), SVC_OK);
  ASSERT_EQ(DcsClsLtfBeginSession(device_, kSessionTime), SVC_OK);
  constexpr uint32_t kSizes[] = {65, 300000, 4095, 70000, 1, 0x100000};
  constexpr uint32_t kSessions = 5;
  constexpr uint32_t kPerSession = 8;  // records started before each end is sent
  constexpr uint32_t kAfterEnd = 3;    // records each writer starts once the last end returned
  constexpr uint32_t kMost = 1000;
  struct Written {
    uint32_t seed;
    uint32_t size;
    uint64_t position;
  };
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t started = 0;
  bool done = false;
  auto writer = [&](uint32_t tag, uint32_t first, std::vector<Written>* written) {
    uint32_t afterEnd = 0;
    for (uint32_t i = 0; i < kMost && afterEnd < kAfterEnd; ++i) {
      const Written record{first + i, kSizes[(i + first) % std::size(kSizes)], 0};
      uint64_t position = 0;
      const uint32_t status = WriteRecord(tag, record.size, record.seed, &position, [&] {
        std::lock_guard<std::mutex> hold(mutex);
        if (done) ++afterEnd;
        ++started;
        changed.notify_all();
      });
      EXPECT_EQ(status, SVC_OK) << "record " << i;
      if (status != SVC_OK) break;
      written->push_back({record.seed, record.size, position});
    }
  };
  std::vector<Written> firstWritten;
  std::vector<Written> secondWritten;
  std::vector<uint32_t> markerStatus;
  std::thread firstWriter(writer, LtfTag("DATU"), 1000, &firstWritten);
  std::thread secondWriter(writer, LtfTag("DATC"), 5000, &secondWritten);
  std::thread sessions([&] {
    for (uint32_t session = 0; session < kSessions; ++session) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, kBound, [&] { return started >= (session + 1) * kPerSession; });
      }
      markerStatus.push_back(DcsClsLtfEndSession(device_));
      if (session + 1 < kSessions) {
        markerStatus.push_back(DcsClsLtfBeginSession(device_, kSessionTime + session + 1));
      }
    }
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  });
  sessions.join();
  firstWriter.join();
  secondWriter.join();
  EXPECT_EQ(markerStatus, std::vector<uint32_t>(2 * kSessions - 1, SVC_OK));
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);

  uint32_t status = 0;
  const std::vector<Seen> back = ReadBack(&status);
  EXPECT_EQ(status, DCS_STATUS_END_OF_DATA);
  ASSERT_EQ(back.size(), 2 * kSessions + firstWritten.size() + secondWritten.size()) << Tags(back);
  size_t nextFirst = 0;
  size_t nextSecond = 0;
  uint32_t begins = 0;
  uint32_t ends = 0;
  size_t records = 0;
  size_t sinceMarker = 0;
  for (size_t i = 0; i < back.size(); ++i) {
    const Seen& s = back[i];
    if (s.tag == LtfTag("BSES") || s.tag == LtfTag("ESES")) {
      const bool begin = s.tag == LtfTag("BSES");
      EXPECT_EQ(begin, begins == ends) << "markers out of pairs at " << i << ": " << Tags(back);
      if (begin) {
        EXPECT_EQ(s.logStrId, kSessionTime + begins) << "session " << begins;
        ++begins;
        sinceMarker = 0;
      } else {
        ++ends;
        // The end was sent once this many records had started; all but the two in flight
        // were written before it.
        EXPECT_GE(records + 2, ends * kPerSession) << "session " << ends;
      }
      continue;
    }
    ++records;
    ++sinceMarker;
    const bool isFirst = s.tag == LtfTag("DATU");
    ASSERT_TRUE(isFirst || s.tag == LtfTag("DATC")) << i << ": " << Tags(back);
    std::vector<Written>& mine = isFirst ? firstWritten : secondWritten;
    size_t& next = isFirst ? nextFirst : nextSecond;
    ASSERT_LT(next, mine.size()) << i;
    const Written& expected = mine[next++];
    EXPECT_EQ(s.logStrId, expected.seed) << "record at " << i << " out of its writer's order";
    EXPECT_EQ(s.cmpSize, expected.size) << "record at " << i;
    EXPECT_TRUE(s.intact) << "record at " << i << " split or mixed";
    EXPECT_EQ(s.position, expected.position) << "record at " << i;
  }
  EXPECT_EQ(begins, kSessions);
  EXPECT_EQ(ends, kSessions);
  EXPECT_EQ(back.front().tag, LtfTag("BSES"));
  EXPECT_GE(sinceMarker, 2 * kAfterEnd) << "records started after the last end lie behind it";
  EXPECT_EQ(nextFirst, firstWritten.size());
  EXPECT_EQ(nextSecond, secondWritten.size());
}

// A restore's read that meets the end of the medium's data asks the drive's task where the
// span goes on; the reads of a media copy's or an import's walk and a client's end there
// without asking. A copy's catalog task refuses the signal, and the copy failed on that
// refusal when every read asked. Asked, an end that goes on nowhere ends that read alone:
// nothing is latched, and the record before it reads again.
TEST_F(Ltf7SessionTest, OnlyARestoresReadAsksTheTaskAtTheEndOfTheData) {
  ASSERT_EQ(OpenForWrite(), SVC_OK);
  ASSERT_EQ(DcsClsLtfBeginSession(device_, kSessionTime), SVC_OK);
  uint64_t position = 0;
  ASSERT_EQ(WriteRecord(LtfTag("DATU"), 9000, 31, &position), SVC_OK);
  ASSERT_EQ(DcsClsLtfEndSession(device_), SVC_OK);
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);

  // The drive allocated to a task, its catalog keeping the task signals, until the scope ends.
  class TaskContext {
   public:
    explicit TaskContext(_tagDCSDEV* device) : device_(device) {
      TaskSignals::Current() = &signals;
      PrvDcsSetSignalCalls(&kTaskSignalsKept);
      Set(0x55, 0x77, 0x12340001);
    }
    ~TaskContext() {
      Set(0, 0, 0);
      PrvDcsSetSignalCalls(nullptr);
      TaskSignals::Current() = nullptr;
    }
    TaskSignals signals;

   private:
    void Set(SVC_HANDLE context, SVC_HANDLE view, SVC_HANDLE task) {
      PrvDcsLockDevice(&device_->common);
      device_->catalogContext = context;
      device_->catalogView = view;
      device_->common.taskHandle = task;
      PrvDcsUnlockDevice(&device_->common);
    }
    _tagDCSDEV* device_;
  };
  TaskContext task(device_);
  TaskSignals& signals = task.signals;
  signals.answer = DCS_STATUS_END_OF_DATA;  // the span goes on nowhere
  struct Case {
    const char* what;
    uint32_t (*read)(_tagDCSDEV*, _tagSYSIO**);
    size_t asked;
  };
  const Case cases[] = {
      {"a restore's read", DcsClsLtfReadAcrossMedia, 1},
      {"any other read", DcsClsLtfRead, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    signals.codes.clear();
    ASSERT_EQ(DcsClsOpenDevice(device_, DCS_OPEN_READ, nullptr), SVC_OK);
    _tagSYSIO* record = records_.Add({});
    ASSERT_NE(record, nullptr);
    uint32_t status = SVC_OK;
    for (int reads = 0; reads < 100000 && status == SVC_OK; ++reads) {
      _tagSYSIO* before = record;
      status = c.read(device_, &record);
      records_.Replace(before, record);
    }
    EXPECT_EQ(status, DCS_STATUS_END_OF_DATA);
    EXPECT_EQ(std::count(signals.codes.begin(), signals.codes.end(), DCS_SIG_END_OF_DATA),
              static_cast<std::ptrdiff_t>(c.asked));
    EXPECT_EQ(device_->ltf.latchedStatus, 0u);
    EXPECT_EQ(device_->ltf.readAcrossMedia, 0u);
    const DCS_POSITION at = {static_cast<uint32_t>(position),
                             static_cast<uint32_t>(position >> 32)};
    ASSERT_EQ(DcsClsSetPosition(device_, &at), SVC_OK);
    _tagSYSIO* before = record;
    EXPECT_EQ(c.read(device_, &record), SVC_OK);
    records_.Replace(before, record);
    EXPECT_EQ(bytes::GetU32(Packet(record) + ltf_records::kTagAt), LtfTag("DATU"));
    EXPECT_TRUE(ltf_records::DataIntact(record, 31));
    EXPECT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  }
}

}  // namespace
