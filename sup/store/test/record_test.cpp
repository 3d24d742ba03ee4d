// Record files: header on disk, records across close and reopen, the free chain, growth and
// its free-space floor, sub-files, the cache, continuous mode (also after a killed process),
// write-back failures and the cache rover.
#include "sup/record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "file_fixture.h"
#include "file_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "message_int.h"
#include "record_int.h"
#include "recordfile_fixture.h"
#include "sup/errtext.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "syscall_faults.h"
#include "thread_fixture.h"

namespace {

namespace fs = std::filesystem;
using catalog_fixture::GetU32;
using catalog_fixture::PutU32;
using catalog_fixture::ReadBytes;
using catalog_fixture::WriteBytes;

constexpr uint32_t kCreate = 0x823;  // read-write, created when missing
constexpr uint32_t kPerSub512 = 4194301;

class RecordTest : public recordfile_fixture::RecordFilesTest {
 protected:
  RecordTest() : RecordFilesTest("data") {}
  void TearDown() override {
    for (SVC_HANDLE handle : open_) SUP_IGNORE_STATUS(SvcCloseRecordFile(handle));
    RecordFilesTest::TearDown();
  }

  SVC_HANDLE Open(uint32_t recordSize, uint32_t cacheKiB = 0) {
    SVC_HANDLE handle = 0;
    EXPECT_EQ(
        SvcOpenRecordFile(0, base_.c_str(), "Test title", kCreate, cacheKiB, recordSize, &handle),
        SVC_OK);
    if (handle != 0) open_.push_back(handle);
    return handle;
  }
  uint32_t Close(SVC_HANDLE handle) {
    std::erase(open_, handle);
    return SvcCloseRecordFile(handle);
  }

  std::string MainPath() const { return base_ + ".rec"; }
  std::string LogPath() const { return base_ + ".log"; }
  std::vector<uint8_t> MainBytes() const { return ReadBytes(MainPath()); }

  static std::vector<uint8_t> Pattern(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i);
    return bytes;
  }

  // Allocates `count` records and writes record n with pattern n.
  static void AddPatterns(SVC_HANDLE handle, uint32_t size, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t number = 0;
      ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
      ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(size, number).data()), SVC_OK);
    }
  }

  _tagRECINFO Info(SVC_HANDLE handle) {
    _tagRECINFO info{};
    EXPECT_EQ(SvcGetRecordInfo(handle, &info), SVC_OK);
    return info;
  }

  std::vector<SVC_HANDLE> open_;
};

struct SizeCase {
  uint32_t recordSize;
  uint32_t perSubFile;
};

class RecordSizeTest : public RecordTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RecordSizeTest, NewFileHeaderIsWrittenFieldByField) {
  SVC_HANDLE handle = Open(GetParam().recordSize);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(Close(handle), SVC_OK);
  std::vector<uint8_t> bytes = MainBytes();
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(GetU32(bytes, 132), 0x12345678u);
  EXPECT_EQ(GetU32(bytes, 136), ~GetU32(bytes, 128));
  EXPECT_EQ(GetU32(bytes, 152), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(bytes, 156), 0xEDCBA987u);
  EXPECT_EQ(GetU32(bytes, 160), GetParam().recordSize);
  EXPECT_EQ(GetU32(bytes, 164), 0u);
  EXPECT_EQ(GetU32(bytes, 168), 1u);
  EXPECT_EQ(GetU32(bytes, 176), GetParam().perSubFile);
  std::string banner(reinterpret_cast<const char*>(bytes.data()));
  ASSERT_LT(banner.size(), 128u);
  EXPECT_EQ(banner.rfind("Test title\r\n", 0), 0u);
  if (banner.size() < 124) {
    EXPECT_EQ(banner.substr(banner.size() - 3), "\x1A\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordSizeTest,
                         ::testing::Values(SizeCase{512, kPerSub512}, SizeCase{8, 268435327},
                                           SizeCase{1024, 2097150}, SizeCase{0x80000, 4095}));

TEST_F(RecordTest, RecordSizesOutsideTheFormatAreRefusedAtCreation) {
  for (uint32_t size : {0u, 7u, 0x80001u}) {
    SVC_HANDLE handle = 1;
    EXPECT_EQ(SvcOpenRecordFile(0, base_.c_str(), "t", kCreate, 0, size, &handle), SVC_BAD_ARGUMENT)
        << size;
    EXPECT_EQ(handle, 0u);
  }
}

TEST_F(RecordTest, RecordsSurviveCloseAndReopen) {
  SVC_HANDLE handle = Open(64);
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(64, i).data()), SVC_OK);
    numbers.push_back(number);
  }
  ASSERT_EQ(SvcSetRecordVersion(handle, 77), SVC_OK);
  ASSERT_EQ(Close(handle), SVC_OK);

  handle = Open(128);  // an existing file keeps its own record size
  EXPECT_EQ(Info(handle).recordSize, 64u);
  EXPECT_EQ(Info(handle).openedUnclean, 0u);
  uint32_t active = 0;
  ASSERT_EQ(SvcGetNumberActiveRecords(handle, &active), SVC_OK);
  EXPECT_EQ(active, 20u);
  for (uint32_t i = 0; i < numbers.size(); ++i) {
    std::vector<uint8_t> read(64);
    ASSERT_EQ(SvcReadRecord(handle, numbers[i], read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(64, i)) << numbers[i];
  }
  std::vector<uint8_t> header(1024);
  ASSERT_EQ(SvcGetRecordFileHeader(handle, header.data()), SVC_OK);
  EXPECT_EQ(GetU32(header, 180), 77u);
}

TEST_F(RecordTest, FirstAllocationGrowsByOneStepAndReturnsRecordZero) {
  SVC_HANDLE handle = Open(1024);
  uint32_t number = 99;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  EXPECT_EQ(number, 0u);
  _tagRECINFO info = Info(handle);
  EXPECT_EQ(info.activeRecords, 1u);
  EXPECT_EQ(info.recordsPresent, 512u);
  EXPECT_EQ(fs::file_size(MainPath()), 1024u + 512u * 1024u);
  // Growth flushes, so the disk header is clean and counts the new records.
  std::vector<uint8_t> bytes = MainBytes();
  EXPECT_EQ(GetU32(bytes, 144), 512u);
}

TEST_F(RecordTest, FreeChainIsLastInFirstOutAndOnDisk) {
  SVC_HANDLE handle = Open(32);
  for (uint32_t i = 0; i < 10; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(number, i);
  }
  ASSERT_EQ(SvcReleaseRecord(handle, 7), SVC_OK);
  ASSERT_EQ(SvcReleaseRecord(handle, 3), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  std::vector<uint8_t> bytes = MainBytes();
  EXPECT_EQ(GetU32(bytes, 148), 2u);
  EXPECT_EQ(GetU32(bytes, 152), 3u);
  EXPECT_EQ(GetU32(bytes, 1024 + 3 * 32), 0xF00FE00Eu);
  EXPECT_EQ(GetU32(bytes, 1024 + 3 * 32 + 4), 7u);
  EXPECT_EQ(GetU32(bytes, 1024 + 7 * 32 + 4), 0xFFFFFFFFu);

  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &first), SVC_OK);
  ASSERT_EQ(SvcAllocateRecord(handle, &second), SVC_OK);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(second, 7u);
  std::vector<uint8_t> read(32, 0xFF);
  ASSERT_EQ(SvcReadRecord(handle, 7, read.data()), SVC_OK);
  EXPECT_EQ(read, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(Info(handle).freeRecords, 0u);
}

// A rebuild starts from every record counted active and an empty chain; releasing what is
// free then gives a chain and counts that agree with the records, after a reopen as well.
TEST_F(RecordTest, ResetCountsLetsARebuildReleaseEveryFreeRecordOnce) {
  SVC_HANDLE handle = Open(32);
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(32, 1 + i).data()), SVC_OK);
  }
  ASSERT_EQ(SvcReleaseRecord(handle, 4), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  const _tagRECINFO before = Info(handle);
  ASSERT_GT(before.recordsPresent, 6u);

  ASSERT_EQ(SvcResetRecordCounts(handle), SVC_OK);
  EXPECT_EQ(Info(handle).activeRecords, before.recordsPresent);
  EXPECT_EQ(Info(handle).freeRecords, 0u);
  EXPECT_EQ(GetU32(MainBytes(), 164), 1u) << "the header is marked changed at once";
  uint32_t released = 0;
  for (uint32_t i = 0; i < before.recordsPresent; ++i) {
    std::vector<uint8_t> record(32);
    ASSERT_EQ(SvcReadRecord(handle, i, record.data()), SVC_OK);
    const uint32_t kind = GetU32(record, 0);
    if (kind != 0 && kind != 0xF00FE00E) continue;
    ASSERT_EQ(SvcReleaseRecord(handle, i), SVC_OK);
    ++released;
  }
  EXPECT_EQ(released, before.recordsPresent - 5);
  ASSERT_EQ(Close(handle), SVC_OK);

  handle = Open(32);
  EXPECT_EQ(Info(handle).activeRecords, 5u);
  EXPECT_EQ(Info(handle).freeRecords, released);
  for (uint32_t i = 0; i < released; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    EXPECT_TRUE(number == 4 || number >= 6) << number;
  }
  EXPECT_EQ(Info(handle).freeRecords, 0u);
}

TEST_F(RecordTest, BrokenChainHeadFailsAllocationWithoutChange) {
  SVC_HANDLE handle = Open(32);
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  }
  ASSERT_EQ(SvcReleaseRecord(handle, 2), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, 2, Pattern(32, 5).data()), SVC_OK);
  uint32_t number = 0;
  EXPECT_EQ(SvcAllocateRecord(handle, &number), SVC_DAMAGED);
  _tagRECINFO info = Info(handle);
  EXPECT_EQ(info.activeRecords, 3u);
  EXPECT_EQ(info.freeRecords, 1u);
}

TEST_F(RecordTest, GrowthStopsAtTheFreeSpaceFloor) {
  SVC_HANDLE handle = Open(256);
  PrvSetRecordMinimumFreeSpace(0xFFFFFFFF);
  uint32_t number = 0;
  EXPECT_EQ(SvcAllocateRecord(handle, &number), SVC_DISK_SPACE_LOW);
  EXPECT_EQ(Info(handle).activeRecords, 0u);
  EXPECT_EQ(Info(handle).recordsPresent, 0u);
  EXPECT_EQ(fs::file_size(MainPath()), 1024u);
  PrvSetRecordMinimumFreeSpace(0);
  EXPECT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  EXPECT_EQ(number, 0u);
}

TEST_F(RecordTest, SmallCacheStillHoldsThreeEntries) {
  SVC_HANDLE handle = Open(4096, 1);
  EXPECT_EQ(Info(handle).cacheKiB, 12u);
}

TEST_F(RecordTest, WrittenRecordIsReadFromTheCache) {
  SVC_HANDLE handle = Open(128);
  std::vector<uint8_t> data = Pattern(128, 9);
  ASSERT_EQ(SvcWriteRecord(handle, 5, data.data()), SVC_OK);
  _tagRECINFO before = Info(handle);
  std::vector<uint8_t> read(128);
  ASSERT_EQ(SvcReadRecord(handle, 5, read.data()), SVC_OK);
  EXPECT_EQ(read, data);
  _tagRECINFO after = Info(handle);
  EXPECT_EQ(after.cacheHits, before.cacheHits + 1);
  EXPECT_EQ(after.reads, before.reads);
}

// Misses are read from the file as it stands: after later writes, after the file grew, and
// each counted as a read of the file. A cache of three entries makes every step a miss.
TEST_F(RecordTest, MissesReadTheFileAsItStandsNow) {
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kStep = 0x80000 / kSize;  // records of one growth step
  SVC_HANDLE handle = Open(kSize, 1);
  const auto missed = [&](uint32_t record, uint32_t seed) {
    for (uint32_t other = 1; other <= 3; ++other) {
      std::vector<uint8_t> ignored(kSize);
      EXPECT_EQ(SvcReadRecord(handle, record + other, ignored.data()), SVC_OK);
    }
    const uint32_t reads = Info(handle).reads;
    std::vector<uint8_t> read(kSize);
    EXPECT_EQ(SvcReadRecord(handle, record, read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(kSize, seed)) << record;
    EXPECT_EQ(Info(handle).reads, reads + 1) << record;
  };
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < kStep / 2; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(kSize, i).data()), SVC_OK);
    numbers.push_back(number);
  }
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  missed(numbers[0], 0);
  ASSERT_EQ(SvcWriteRecord(handle, numbers[0], Pattern(kSize, 77).data()), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  missed(numbers[0], 77);
  // Three growth steps beyond the records read so far.
  for (uint32_t i = kStep / 2; i < 3 * kStep; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(kSize, i).data()), SVC_OK);
    numbers.push_back(number);
  }
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  missed(numbers[3 * kStep - 4], 3 * kStep - 4);
  missed(numbers[kStep + 1], kStep + 1);
  // Past the file's end a read fails as the file's own read does.
  std::vector<uint8_t> read(kSize);
  EXPECT_EQ(SvcReadRecord(handle, Info(handle).recordsPresent + 5, read.data()), SVC_SHORT_READ);
}

// Another program cuts a file short while it is open and its records are read through the
// map: a read of a record the file no longer holds answers 22 and names the file in a trace,
// the process goes on, and the records still inside the file read as they were written.
TEST_F(RecordTest, ARecordReadAfterTheFileWasCutShortUnderItsMapAnswers22) {
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kRecords = 160;  // two growth steps
  constexpr uint32_t kTarget = 150;
  constexpr uint64_t kHeader = 1024;
  ASSERT_EQ(OsdInitFileManager(), SVC_OK) << "the file manager takes the map's faults";
  const struct {
    const char* what;
    uint64_t cutTo;  // the main file's length after the cut
    uint32_t status;
  } kCases[] = {
      {"cut inside the records, the record beyond", kHeader + 16 * kSize, SVC_DAMAGED},
      {"cut to its header", kHeader, SVC_DAMAGED},
      // The rest of the page that holds the new end reads as zeros rather than faulting.
      {"cut inside the record's last page", kHeader + (kTarget + 1) * kSize - 512, SVC_DAMAGED},
      {"cut behind the record", kHeader + (kTarget + 1) * kSize, SVC_OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE handle = Open(kSize, 1);  // three entries: every read below is a miss
    ASSERT_NE(handle, 0u);
    ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, kRecords));
    ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    std::vector<uint8_t> read(kSize);
    const auto readBack = [&](uint32_t record) {
      return SvcReadRecord(handle, record, read.data());
    };
    // Mapped as far as the target, then out of the cache.
    ASSERT_EQ(readBack(kTarget), SVC_OK);
    for (uint32_t other : {1u, 2u, 3u}) ASSERT_EQ(readBack(other), SVC_OK);
    ASSERT_GT(Info(handle).reads, 0u);
    fs::resize_file(MainPath(), c.cutTo);
    handle_fixture::TraceLines trace;
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace);
    EXPECT_EQ(readBack(kTarget), c.status);
    PrvSetTraceSink(nullptr, nullptr);
    if (c.status == SVC_OK) {
      EXPECT_EQ(read, Pattern(kSize, kTarget));
      EXPECT_TRUE(trace.Matching("cut short").empty());
    } else {
      const auto lines = trace.Matching("was cut short");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].text.find("data.rec"), std::string::npos) << lines[0].text;
    }
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGBUS), 0) << "a fault taken leaves the bus error blocked";
    if (c.cutTo >= kHeader + 5 * kSize) {
      EXPECT_EQ(readBack(4), SVC_OK) << "a record inside the file";
      EXPECT_EQ(read, Pattern(kSize, 4));
    }
    SUP_IGNORE_STATUS(Close(handle));
    fs::remove(MainPath());
    fs::remove(LogPath());
  }
  EXPECT_EQ(OsdDeinitFileManager(), SVC_OK);
}

// A record whose last bytes are zeros, as most of the catalog's object records are, read
// through the map: it is trusted without asking the file's length only where a later byte of
// its page shows the file goes on; where the file was cut inside the record it still answers 22.
TEST_F(RecordTest, ARecordEndingInZerosIsReadInsideTheFileAndRefusedBehindACut) {
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kRecords = 160;
  constexpr uint32_t kTarget = 150;  // ends 1 KiB into a page, the next record behind it there
  constexpr uint64_t kHeader = 1024;
  constexpr uint32_t kZeroTail = 512;
  constexpr uint64_t kEnd = kHeader + (kTarget + 1) * uint64_t{kSize};
  ASSERT_EQ(OsdInitFileManager(), SVC_OK) << "the file manager takes the map's faults";
  const struct {
    const char* what;
    bool nextZero;   // the record behind the target holds only zeros
    uint64_t cutTo;  // the main file's length after the cut; 0 none
    uint32_t status;
  } kCases[] = {
      {"inside the file, data behind it in its page", false, 0, SVC_OK},
      {"inside the file, only zeros behind it in its page", true, 0, SVC_OK},
      {"cut at its end", false, kEnd, SVC_OK},
      {"cut inside the next record in the same page", false, kEnd + 100, SVC_OK},
      {"cut inside its zero tail", false, kEnd - kZeroTail / 2, SVC_DAMAGED},
      {"cut inside its zero tail, zeros behind", true, kEnd - kZeroTail / 2, SVC_DAMAGED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE handle = Open(kSize, 1);  // three entries: every read below is a miss
    ASSERT_NE(handle, 0u);
    ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, kRecords));
    std::vector<uint8_t> target = Pattern(kSize, kTarget);
    std::fill(target.end() - kZeroTail, target.end(), 0);
    ASSERT_EQ(SvcWriteRecord(handle, kTarget, target.data()), SVC_OK);
    if (c.nextZero) {
      const std::vector<uint8_t> zeros(kSize, 0);
      ASSERT_EQ(SvcWriteRecord(handle, kTarget + 1, zeros.data()), SVC_OK);
    }
    ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    std::vector<uint8_t> read(kSize);
    const auto readBack = [&](uint32_t record) {
      return SvcReadRecord(handle, record, read.data());
    };
    ASSERT_EQ(readBack(kTarget + 2), SVC_OK);  // mapped past the target
    for (uint32_t other : {1u, 2u, 3u}) ASSERT_EQ(readBack(other), SVC_OK);
    if (c.cutTo != 0) fs::resize_file(MainPath(), c.cutTo);
    handle_fixture::TraceLines trace;
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace);
    EXPECT_EQ(readBack(kTarget), c.status);
    PrvSetTraceSink(nullptr, nullptr);
    if (c.status == SVC_OK) {
      EXPECT_EQ(read, target);
      EXPECT_TRUE(trace.Matching("cut short").empty());
    } else {
      EXPECT_EQ(trace.Matching("was cut short").size(), 1u);
    }
    SUP_IGNORE_STATUS(Close(handle));
    fs::remove(MainPath());
    fs::remove(LogPath());
  }
  EXPECT_EQ(OsdDeinitFileManager(), SVC_OK);
}

// The file manager takes bus errors only for copies out of maps: any other still ends the
// process, a fault of the program's own as one sent by another process.
TEST(MapCopyFaultTest, ABusErrorOutsideACopyStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        if (OsdInitFileManager() != SVC_OK) std::_Exit(0);
        raise(SIGBUS);
        std::_Exit(0);
      },
      "");
}

TEST_F(RecordTest, MultipleReadSeesDirtyRecordsAndMultipleWriteBeatsTheCache) {
  SVC_HANDLE handle = Open(16);
  std::vector<uint8_t> run(16 * 8, 0);
  ASSERT_EQ(SvcWriteMultipleRecords(handle, 0, 8, run.data()), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, 3, Pattern(16, 3).data()), SVC_OK);
  std::vector<uint8_t> read(16 * 8);
  ASSERT_EQ(SvcReadMultipleRecords(handle, 0, 8, read.data()), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(read.begin() + 48, read.begin() + 64), Pattern(16, 3));

  // A record cached before a multiple write must not come back stale.
  std::vector<uint8_t> fresh = Pattern(16 * 8, 11);
  ASSERT_EQ(SvcWriteMultipleRecords(handle, 0, 8, fresh.data()), SVC_OK);
  std::vector<uint8_t> one(16);
  ASSERT_EQ(SvcReadRecord(handle, 3, one.data()), SVC_OK);
  EXPECT_EQ(one, std::vector<uint8_t>(fresh.begin() + 48, fresh.begin() + 64));
}

TEST_F(RecordTest, RunsCrossIntoNewSubFiles) {
  constexpr uint32_t kSize = 0x80000;
  constexpr uint32_t kPerSub = 4095;
  SVC_HANDLE handle = Open(kSize);
  std::vector<uint8_t> run(static_cast<size_t>(kSize) * 2);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i / kSize + 1);
  ASSERT_EQ(SvcWriteMultipleRecords(handle, kPerSub - 1, 2, run.data()), SVC_OK);
  EXPECT_EQ(Info(handle).subFiles, 2u);
  ASSERT_EQ(Close(handle), SVC_OK);
  std::vector<uint8_t> sub = ReadBytes(base_ + ".r01");
  ASSERT_EQ(sub.size(), 1024u + kSize);
  EXPECT_EQ(GetU32(sub, 136), ~GetU32(sub, 128));
  EXPECT_EQ(GetU32(sub, 144), 0u);
  EXPECT_EQ(GetU32(sub, 152), 0xFFFFFFFFu);
  EXPECT_EQ(sub[1024], 2u);

  handle = Open(kSize);
  std::vector<uint8_t> read(run.size());
  ASSERT_EQ(SvcReadMultipleRecords(handle, kPerSub - 1, 2, read.data()), SVC_OK);
  EXPECT_EQ(read, run);
}

struct BeyondCase {
  const char* name;
  uint32_t (*call)(SVC_HANDLE, uint32_t, void*);
  uint32_t expected;
};

TEST_F(RecordTest, RecordsBeyondTheLastSubFileAreRefused) {
  const BeyondCase cases[] = {
      {"read", [](SVC_HANDLE h, uint32_t n, void* b) { return SvcReadRecord(h, n, b); },
       SVC_SHORT_READ},
      {"read multiple",
       [](SVC_HANDLE h, uint32_t n, void* b) { return SvcReadMultipleRecords(h, n, 1, b); },
       SVC_SHORT_READ},
      {"write multiple",
       [](SVC_HANDLE h, uint32_t n, void* b) { return SvcWriteMultipleRecords(h, n, 1, b); },
       SVC_SHORT_WRITE},
  };
  SVC_HANDLE handle = Open(512);
  std::vector<uint8_t> buffer(512);
  for (const BeyondCase& c : cases) {
    EXPECT_EQ(c.call(handle, 64 * kPerSub512, buffer.data()), c.expected) << c.name;
  }
}

TEST_F(RecordTest, FailedWriteBackIsReportedAndKeptUntilClose) {
  SVC_HANDLE handle = Open(512, 1);
  std::vector<uint8_t> data = Pattern(512, 1);
  ASSERT_EQ(SvcWriteRecord(handle, 64 * kPerSub512, data.data()), SVC_OK);
  EXPECT_EQ(SvcFlushRecordCache(handle), SVC_SHORT_WRITE);
  EXPECT_EQ(SvcFlushRecordCache(handle), SVC_SHORT_WRITE);
  std::vector<uint8_t> read(512);
  EXPECT_EQ(SvcReadMultipleRecords(handle, 0, 1, read.data()), SVC_SHORT_WRITE);
  EXPECT_EQ(Close(handle), SVC_SHORT_WRITE);
  EXPECT_FALSE(trace_.Matching("not written").empty());
}

// The header is marked changed on disk before a change it counts: when that mark cannot be
// written, the allocation or release is not made, so the file never looks clean on disk
// while its counts are changing.
TEST_F(RecordTest, AChangeWhoseHeaderMarkCannotBeWrittenIsNotMade) {
  SVC_HANDLE handle = Open(64);
  uint32_t first = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &first), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);  // the header is clean on disk again
  const _tagRECINFO before = Info(handle);

  void* object = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_RECORD, handle, &object), SVC_OK);
  auto* file = static_cast<_tagSYSREC*>(object);
  SVC_HANDLE readOnly = 0;
  ASSERT_EQ(SvcOpenFile(0, MainPath().c_str(), SVC_OPEN_READ, &readOnly), SVC_OK);
  const SVC_HANDLE writable = file->subFiles[0];
  file->subFiles[0] = readOnly;  // every header write now fails

  uint32_t number = 0;
  EXPECT_NE(SvcAllocateRecord(handle, &number), SVC_OK);
  EXPECT_NE(SvcReleaseRecord(handle, first), SVC_OK);
  EXPECT_NE(SvcWriteRecord(handle, first, Pattern(64, 3).data()), SVC_OK);
  std::vector<uint8_t> unchanged(64);
  ASSERT_EQ(SvcReadRecord(handle, first, unchanged.data()), SVC_OK);
  EXPECT_NE(unchanged, Pattern(64, 3)) << "the rewrite was not made";
  const _tagRECINFO after = Info(handle);
  EXPECT_EQ(after.activeRecords, before.activeRecords);
  EXPECT_EQ(after.freeRecords, before.freeRecords);
  EXPECT_EQ(GetU32(MainBytes(), 164), 0u) << "the file on disk is still clean";

  file->subFiles[0] = writable;
  ASSERT_EQ(SvcCloseFile(readOnly), SVC_OK);
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_RECORD, handle, &object), SVC_OK);
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  EXPECT_EQ(GetU32(MainBytes(), 164), 1u) << "marked before the change";
  EXPECT_EQ(Info(handle).activeRecords, before.activeRecords + 1);
}

// Growth writes the header back clean; the allocation that needed it still leaves the file
// marked, so the new count reaches the file at the next flush.
TEST_F(RecordTest, AnAllocationThatGrowsTheFileKeepsItsCountOnDisk) {
  SVC_HANDLE handle = Open(64);
  uint32_t number = 0;
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  EXPECT_EQ(GetU32(MainBytes(), 164), 1u);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  EXPECT_EQ(GetU32(MainBytes(), 140), 20u);
}

TEST_F(RecordTest, EvictionThatCannotWriteBackFailsTheAccess) {
  SVC_HANDLE handle = Open(512, 1);  // three entries
  std::vector<uint8_t> data = Pattern(512, 1);
  ASSERT_EQ(SvcWriteRecord(handle, 64 * kPerSub512, data.data()), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, 0, data.data()), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, 1, data.data()), SVC_OK);
  EXPECT_EQ(SvcWriteRecord(handle, 2, data.data()), SVC_SHORT_WRITE);
  EXPECT_EQ(Close(handle), SVC_SHORT_WRITE);
}

// Changed records leave a full cache in the order they were made: each leaves with the changed
// ones cached right behind it in one write, in place or, in continuous mode, in the log, and a
// record changed again after it left that way is written again.
class RecordEvictionRunTest : public RecordTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordEvictionRunTest, ChangedRecordsLeaveTogetherAndKeepTheirLaterChanges) {
  constexpr uint32_t kSize = 512;
  constexpr uint32_t kCount = 64;
  const bool continuous = GetParam();
  SVC_HANDLE handle = Open(kSize, 4);  // eight entries
  std::vector<uint32_t> numbers(kCount);
  for (uint32_t& number : numbers) {
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  }
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  if (continuous) {
    ASSERT_EQ(SvcBeginContinuousRecordMode(handle), SVC_OK);
  }
  uint64_t writes = 0;
  {
    syscall_faults::Guard calls;
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(SvcWriteRecord(handle, numbers[i], Pattern(kSize, i).data()), SVC_OK);
      // The ninth write took the first eight out together; the sixth changes once more.
      if (i == 8) {
        ASSERT_EQ(SvcWriteRecord(handle, numbers[5], Pattern(kSize, 100).data()), SVC_OK);
      }
    }
    writes = calls.Count(syscall_faults::Call::kWrite);
  }
  EXPECT_LT(writes, kCount / 4);
  if (continuous) {
    ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
  }
  ASSERT_EQ(Close(handle), SVC_OK);
  handle = Open(kSize, 4);
  for (uint32_t i = 0; i < kCount; ++i) {
    std::vector<uint8_t> read(kSize);
    ASSERT_EQ(SvcReadRecord(handle, numbers[i], read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(kSize, i == 5 ? 100 : i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordEvictionRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "continuous" : "inPlace"; });

struct DamageCase {
  const char* name;
  size_t offset;
  uint32_t value;
};

TEST_F(RecordTest, DamagedHeaderIsRefusedAtOpen) {
  const DamageCase cases[] = {
      {"complement", 136, 0},
      {"record size", 160, 3},
      {"records per sub-file", 176, 1},
      {"sub-files", 168, 65},
      {"active beyond present", 140, 1},
      {"chain head beyond present", 152, 0},
  };
  SVC_HANDLE handle = Open(512);
  ASSERT_EQ(Close(handle), SVC_OK);
  const std::vector<uint8_t> good = MainBytes();
  for (const DamageCase& c : cases) {
    std::vector<uint8_t> bytes = good;
    PutU32(bytes, c.offset, c.value);
    WriteBytes(MainPath(), bytes);
    SVC_HANDLE opened = 1;
    EXPECT_EQ(SvcOpenRecordFile(0, base_.c_str(), "t", kCreate, 0, 512, &opened), SVC_DAMAGED)
        << c.name;
    EXPECT_EQ(opened, 0u);
  }
}

// What an open finds where the header goes: only a file shorter than a header gets a fresh
// one; the header of a file long enough is read, never replaced.
struct HeaderLengthCase {
  const char* name;
  size_t keep;  // bytes of a good file left in place
  bool fresh;
};

TEST_F(RecordTest, OnlyAFileShorterThanAHeaderGetsAFreshOne) {
  const HeaderLengthCase cases[] = {
      {"empty", 0, true},
      {"one byte", 1, true},
      {"one byte short", 1023, true},
      {"exactly a header", 1024, false},
  };
  ASSERT_EQ(Close(Open(512)), SVC_OK);
  const std::vector<uint8_t> good = MainBytes();
  ASSERT_EQ(good.size(), 1024u);
  for (const HeaderLengthCase& c : cases) {
    WriteBytes(MainPath(), std::vector<uint8_t>(good.begin(), good.begin() + c.keep));
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcOpenRecordFile(0, base_.c_str(), "Other title", kCreate, 0, 1024, &handle), SVC_OK)
        << c.name;
    ASSERT_EQ(SvcCloseRecordFile(handle), SVC_OK) << c.name;
    std::vector<uint8_t> bytes = MainBytes();
    ASSERT_EQ(bytes.size(), 1024u) << c.name;
    std::string banner(reinterpret_cast<const char*>(bytes.data()));
    EXPECT_EQ(banner.rfind(c.fresh ? "Other title\r\n" : "Test title\r\n", 0), 0u) << c.name;
    EXPECT_EQ(GetU32(bytes, 160), c.fresh ? 1024u : 512u) << c.name;
    if (!c.fresh) {
      EXPECT_EQ(bytes, good) << c.name;
    }
  }
}

TEST_F(RecordTest, HeaderThatCannotBeReadIsReportedAndTheFileKept) {
  SVC_HANDLE written = Open(512);
  const std::vector<uint8_t> record = Pattern(512, 7);
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(written, &number), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(written, number, record.data()), SVC_OK);
  ASSERT_EQ(Close(written), SVC_OK);
  const std::vector<uint8_t> before = MainBytes();
  ASSERT_GT(before.size(), 1024u);
  SVC_HANDLE handle = 1;
  {
    syscall_faults::Guard faults;
    faults.FailFrom(syscall_faults::Call::kRead, 1, EIO);
    EXPECT_EQ(SvcOpenRecordFile(0, base_.c_str(), "Other title", kCreate, 0, 512, &handle),
              SvcExtMapOsError(EIO, SVC_OS_ERROR));
    EXPECT_GE(faults.Count(syscall_faults::Call::kRead), 1u);
  }
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(MainBytes(), before) << "no fresh header over the file";
  // Once the device reads again the file opens with its record.
  SVC_HANDLE reopened = Open(512);
  std::vector<uint8_t> back(512);
  EXPECT_EQ(SvcReadRecord(reopened, number, back.data()), SVC_OK);
  EXPECT_EQ(back, record);
}

TEST_F(RecordTest, HeaderCodecRoundTripsAndRefusesTruncation) {
  SVC_HANDLE handle = Open(512);
  ASSERT_EQ(Close(handle), SVC_OK);
  const std::vector<uint8_t> bytes = MainBytes();
  RecordHeader header;
  ASSERT_EQ(PrvDecodeRecordHeader(bytes.data(), 1024, &header), SVC_OK);
  EXPECT_EQ(header.perSubFile, kPerSub512);
  uint8_t again[1024];
  PrvEncodeRecordHeader(header, again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + 1024), bytes);
  for (uint32_t length = 0; length < 1024; ++length) {
    ASSERT_EQ(PrvDecodeRecordHeader(bytes.data(), length, &header), SVC_SHORT_READ) << length;
  }
  std::vector<uint8_t> open = bytes;
  std::memset(open.data(), 'x', 128);
  EXPECT_EQ(PrvDecodeRecordHeader(open.data(), 1024, &header), SVC_DAMAGED);
}

TEST_F(RecordTest, PutHeaderKeepsTheFieldsTheFileOwns) {
  SVC_HANDLE handle = Open(64);
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  std::vector<uint8_t> header(1024);
  ASSERT_EQ(SvcGetRecordFileHeader(handle, header.data()), SVC_OK);
  const std::vector<uint8_t> original = header;
  for (size_t offset : {140, 148, 152, 160, 164, 168, 176}) PutU32(header, offset, 0x0BADF00D);
  PutU32(header, 180, 42);
  header[600] = 0x5A;
  ASSERT_EQ(SvcPutRecordFileHeader(handle, header.data()), SVC_OK);
  std::vector<uint8_t> now(1024);
  ASSERT_EQ(SvcGetRecordFileHeader(handle, now.data()), SVC_OK);
  for (size_t offset : {140, 148, 152, 160, 168, 176}) {
    EXPECT_EQ(GetU32(now, offset), GetU32(original, offset)) << offset;
  }
  EXPECT_EQ(GetU32(now, 180), 42u);
  EXPECT_EQ(now[600], 0x5A);
}

TEST_F(RecordTest, ContinuousModeLeavesTheFilesUntilTheLastEnd) {
  SVC_HANDLE handle = Open(64);
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(64, i).data()), SVC_OK);
  }
  ASSERT_EQ(SvcBeginContinuousRecordMode(handle), SVC_OK);
  const std::vector<uint8_t> frozen = MainBytes();
  ASSERT_EQ(SvcBeginContinuousRecordMode(handle), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, 1, Pattern(64, 100).data()), SVC_OK);
  uint32_t added = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &added), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, added, Pattern(64, 101).data()), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  EXPECT_EQ(MainBytes(), frozen);
  EXPECT_TRUE(fs::exists(LogPath()));
  std::vector<uint8_t> read(64 * 2);
  ASSERT_EQ(SvcReadMultipleRecords(handle, 1, 1, read.data()), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 64), Pattern(64, 100));

  ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
  EXPECT_EQ(Info(handle).continuousDepth, 1u);
  EXPECT_EQ(MainBytes(), frozen);
  ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
  EXPECT_EQ(Info(handle).continuousDepth, 0u);
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_EQ(SvcEndContinuousRecordMode(handle), SVC_BAD_ARGUMENT);

  std::vector<uint8_t> bytes = MainBytes();
  EXPECT_EQ(GetU32(bytes, 140), 5u);
  EXPECT_EQ(GetU32(bytes, 164), 0u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1024 + 64, bytes.begin() + 1024 + 128),
            Pattern(64, 100));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1024 + 64 * added,
                                 bytes.begin() + 1024 + 64 * (added + 1)),
            Pattern(64, 101));
}

TEST_F(RecordTest, CloseInContinuousModeWritesTheLogBack) {
  SVC_HANDLE handle = Open(64);
  ASSERT_EQ(SvcBeginContinuousRecordMode(handle), SVC_OK);
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(64, 7).data()), SVC_OK);
  ASSERT_EQ(Close(handle), SVC_OK);
  EXPECT_FALSE(fs::exists(LogPath()));
  handle = Open(64);
  std::vector<uint8_t> read(64);
  ASSERT_EQ(SvcReadRecord(handle, number, read.data()), SVC_OK);
  EXPECT_EQ(read, Pattern(64, 7));
}

// The child dies without closing, as a killed process would; the file must open as it was
// when the mode began.
TEST_F(RecordTest, ProcessKilledInContinuousModeReopensConsistent) {
  SVC_HANDLE handle = Open(64);
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(64, i).data()), SVC_OK);
  }
  ASSERT_EQ(SvcReleaseRecord(handle, 2), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = SvcBeginContinuousRecordMode(handle) == SVC_OK;
    for (uint32_t i = 0; i < 40 && ok; ++i) {
      uint32_t number = 0;
      ok = SvcAllocateRecord(handle, &number) == SVC_OK &&
           SvcWriteRecord(handle, number, Pattern(64, 50 + i).data()) == SVC_OK;
    }
    ok = ok && SvcReleaseRecord(handle, 4) == SVC_OK && SvcFlushRecordCache(handle) == SVC_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(fs::file_size(LogPath()), 0u);  // the child's records went to the log
  ASSERT_EQ(Close(handle), SVC_OK);

  handle = Open(64);
  _tagRECINFO info = Info(handle);
  EXPECT_EQ(info.openedUnclean, 0u);
  EXPECT_EQ(info.activeRecords, 5u);
  EXPECT_EQ(info.freeRecords, 1u);
  for (uint32_t i : {0u, 1u, 3u, 4u, 5u}) {
    std::vector<uint8_t> read(64);
    ASSERT_EQ(SvcReadRecord(handle, i, read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(64, i)) << i;
  }
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  EXPECT_EQ(number, 2u);
}

// Ends the continuous mode that `changes` fills in a child whose writes (or syncs) fail from
// the n-th of the mode's end on, as if the process had died there. 0 when the end failed, 3
// when it went through.
int EndModeInChildFailingFrom(SVC_HANDLE handle, syscall_faults::Call call, uint64_t nth,
                              const std::function<bool()>& changes, bool batch = false) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const uint32_t begun =
        batch ? SvcBeginContinuousRecordBatch(handle) : SvcBeginContinuousRecordMode(handle);
    if (begun != SVC_OK || !changes()) _exit(1);
    syscall_faults::Guard faults;
    faults.FailFrom(call, nth, EIO);
    _exit(SvcEndContinuousRecordMode(handle) == SVC_OK ? 3 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What a mode writes before its end: records allocated and written, then one released and one
// of those from before the mode rewritten.
struct WriteBackCase {
  const char* name;
  uint32_t recordSize;
  uint32_t added;                // records allocated in the mode
  syscall_faults::Call failing;  // the kind of call that fails from the n-th of the end on
  bool batch;                    // a batch mode, whose growth goes in place
};

class RecordWriteBackTest : public RecordTest,
                            public ::testing::WithParamInterface<WriteBackCase> {};

// The child dies at each write of the mode's end in turn: a reader may not finish a write-back
// and must not see a half-written file; the next open finishes the write-back from the log's
// commit block, so every change of the mode is there, or, without a whole commit block,
// discards the log and the file is as at the mode's start. Large records make the file grow
// inside the mode, so the growth reaches the log as one run and is written back in runs.
TEST_P(RecordWriteBackTest, ProcessKilledDuringWriteBackReopensWithTheWholeMode) {
  const WriteBackCase& c = GetParam();
  const uint32_t size = c.recordSize;
  SVC_HANDLE writing = 0;
  const auto changes = [&writing, &c, size] {
    bool ok = true;
    for (uint32_t i = 0; i < c.added && ok; ++i) {
      uint32_t number = 0;
      ok = SvcAllocateRecord(writing, &number) == SVC_OK &&
           SvcWriteRecord(writing, number, Pattern(size, 50 + i).data()) == SVC_OK;
    }
    return ok && SvcReleaseRecord(writing, 2) == SVC_OK &&
           SvcWriteRecord(writing, 1, Pattern(size, 99).data()) == SVC_OK;
  };
  const std::string folder = base_;
  bool killedInWriteBack = false;
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_LE(nth, 500u) << "the mode's end never went through";
    SCOPED_TRACE(nth);
    base_ = folder + std::to_string(nth);
    writing = Open(size);
    ASSERT_NE(writing, 0u);
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t number = 0;
      ASSERT_EQ(SvcAllocateRecord(writing, &number), SVC_OK);
      ASSERT_EQ(SvcWriteRecord(writing, number, Pattern(size, i).data()), SVC_OK);
    }
    ASSERT_EQ(SvcFlushRecordCache(writing), SVC_OK);
    const int ended = EndModeInChildFailingFrom(writing, c.failing, nth, changes, c.batch);
    ASSERT_TRUE(ended == 0 || ended == 3) << ended;
    // An end whose last sync, that of the log's deletion, failed has written everything back.
    const bool writtenBack = ended == 0 && !fs::exists(LogPath());
    ASSERT_EQ(Close(writing), SVC_OK);

    SVC_HANDLE reader = 0;
    const uint32_t read =
        SvcOpenRecordFile(0, base_.c_str(), "Test title", SVC_OPEN_READ, 0, size, &reader);
    const bool committed = read == SVC_NOT_READY || ended == 3 || writtenBack;
    if (read == SVC_NOT_READY) {
      killedInWriteBack = true;
      EXPECT_EQ(reader, 0u);
      EXPECT_TRUE(fs::exists(LogPath()));
    } else {
      ASSERT_EQ(read, SVC_OK);
      ASSERT_EQ(SvcCloseRecordFile(reader), SVC_OK);
    }

    SVC_HANDLE handle = Open(size);
    ASSERT_NE(handle, 0u);
    EXPECT_FALSE(fs::exists(LogPath()));
    _tagRECINFO info = Info(handle);
    EXPECT_EQ(info.activeRecords, committed ? 5 + c.added : 6u);
    EXPECT_EQ(info.freeRecords, committed ? 1u : 0u);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(SvcReadRecord(handle, 1, bytes.data()), SVC_OK);
    EXPECT_EQ(bytes, Pattern(size, committed ? 99 : 1));
    for (uint32_t i = 0; committed && i < c.added; ++i) {
      ASSERT_EQ(SvcReadRecord(handle, 6 + i, bytes.data()), SVC_OK);
      EXPECT_EQ(bytes, Pattern(size, 50 + i)) << i;
    }
    // Records the mode grew but never wrote read as zeros, from a file long enough for them.
    const uint32_t present = info.recordsPresent;
    ASSERT_GT(present, committed ? 5 + c.added : 6u);
    EXPECT_GE(fs::file_size(MainPath()), 1024 + uint64_t{present} * size);
    ASSERT_EQ(SvcReadRecord(handle, present - 1, bytes.data()), SVC_OK);
    EXPECT_EQ(bytes, std::vector<uint8_t>(size, 0));
    uint32_t number = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    EXPECT_EQ(number, committed ? 2u : 6u);  // the free chain of the mode's end
    ASSERT_EQ(Close(handle), SVC_OK);
    if (ended == 3) break;
  }
  EXPECT_TRUE(killedInWriteBack);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RecordWriteBackTest,
    ::testing::Values(WriteBackCase{"few", 64, 30, syscall_faults::Call::kWrite, false},
                      WriteBackCase{"growing", 4096, 300, syscall_faults::Call::kWrite, false},
                      WriteBackCase{"fewSynced", 64, 30, syscall_faults::Call::kSync, false},
                      WriteBackCase{"growingSynced", 4096, 300, syscall_faults::Call::kSync, false},
                      WriteBackCase{"growingBatch", 4096, 300, syscall_faults::Call::kWrite, true},
                      WriteBackCase{"growingBatchSynced", 4096, 300, syscall_faults::Call::kSync,
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// How far a child gets with a mode whose commit point is made ahead of its end before it dies.
struct CommitPointCase {
  const char* name;
  bool nested;  // a second begin within the first
  bool commit;  // the commit point is made
  bool end;     // the end is made
  bool kept;    // the mode's changes are there after a reopen
};

class RecordCommitPointTest : public RecordTest,
                              public ::testing::WithParamInterface<CommitPointCase> {};

// A process that dies after the commit point reopens with every change of the mode, one that
// dies before it with none; a commit within a nested begin commits nothing, and an end after
// the commit point writes the changes back and leaves no log.
TEST_P(RecordCommitPointTest, AProcessDyingAfterTheCommitPointReopensWithTheMode) {
  const CommitPointCase& c = GetParam();
  SVC_HANDLE handle = Open(64);
  ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, 64, 4));
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t number = 0;
    bool ok = SvcBeginContinuousRecordMode(handle) == SVC_OK &&
              (!c.nested || SvcBeginContinuousRecordMode(handle) == SVC_OK) &&
              SvcWriteRecord(handle, 1, Pattern(64, 99).data()) == SVC_OK &&
              SvcAllocateRecord(handle, &number) == SVC_OK &&
              SvcWriteRecord(handle, number, Pattern(64, 50).data()) == SVC_OK;
    ok = ok && (!c.commit || SvcCommitContinuousRecordMode(handle) == SVC_OK);
    ok = ok && (!c.end || SvcEndContinuousRecordMode(handle) == SVC_OK);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::exists(LogPath()), !c.end || c.nested);
  ASSERT_EQ(Close(handle), SVC_OK);

  handle = Open(64);
  EXPECT_FALSE(fs::exists(LogPath()));
  _tagRECINFO info = Info(handle);
  EXPECT_EQ(info.openedUnclean, 0u);
  EXPECT_EQ(info.activeRecords, c.kept ? 5u : 4u);
  std::vector<uint8_t> read(64);
  ASSERT_EQ(SvcReadRecord(handle, 1, read.data()), SVC_OK);
  EXPECT_EQ(read, Pattern(64, c.kept ? 99 : 1));
  if (c.kept) {
    ASSERT_EQ(SvcReadRecord(handle, 4, read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(64, 50));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, RecordCommitPointTest,
    ::testing::Values(CommitPointCase{"diesBeforeTheCommit", false, false, false, false},
                      CommitPointCase{"diesAfterTheCommit", false, true, false, true},
                      CommitPointCase{"endsAfterTheCommit", false, true, true, true},
                      CommitPointCase{"nestedCommitsNothing", true, true, false, false},
                      CommitPointCase{"nestedEndCommitsNothing", true, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a mode changes before its end, and whether the end has anything to write.
struct ModeChangeCase {
  const char* name;
  std::function<bool(SVC_HANDLE)> change;
  bool writes;
};

class RecordModeEndTest : public RecordTest,
                          public ::testing::WithParamInterface<ModeChangeCase> {};

// A mode that changed nothing ends without a write or a sync and leaves no log; a change of a
// record or of the header alone is on disk after the end, and after a reopen.
TEST_P(RecordModeEndTest, TheEndWritesWhatTheModeChangedAndOnlyThat) {
  const ModeChangeCase& c = GetParam();
  SVC_HANDLE handle = Open(64);
  std::vector<uint8_t> records(64 * 4);
  for (uint32_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> bytes = Pattern(64, i);
    std::copy(bytes.begin(), bytes.end(), records.begin() + 64 * i);
  }
  ASSERT_EQ(SvcWriteMultipleRecords(handle, 0, 4, records.data()), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  ASSERT_EQ(SvcBeginContinuousRecordMode(handle), SVC_OK);
  const std::vector<uint8_t> before = MainBytes();
  ASSERT_TRUE(c.change(handle));
  uint64_t writes = 0;
  uint64_t syncs = 0;
  {
    syscall_faults::Guard calls;
    ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
    writes = calls.Count(syscall_faults::Call::kWrite);
    syncs = calls.Count(syscall_faults::Call::kSync);
  }
  EXPECT_FALSE(fs::exists(LogPath()));
  if (!c.writes) {
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(syncs, 0u);
    EXPECT_EQ(MainBytes(), before);
  } else {
    EXPECT_GT(syncs, 0u);
    EXPECT_NE(MainBytes(), before);
  }
  const std::vector<uint8_t> ended = MainBytes();
  ASSERT_EQ(Close(handle), SVC_OK);
  handle = Open(64);
  EXPECT_EQ(Info(handle).openedUnclean, 0u);
  std::vector<uint8_t> header(1024);
  ASSERT_EQ(SvcGetRecordFileHeader(handle, header.data()), SVC_OK);
  EXPECT_EQ(header, std::vector<uint8_t>(ended.begin(), ended.begin() + 1024));
  std::vector<uint8_t> read(64);
  ASSERT_EQ(SvcReadRecord(handle, 1, read.data()), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(ended.begin() + 1024 + 64, ended.begin() + 1024 + 128), read);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordModeEndTest,
    ::testing::Values(ModeChangeCase{"nothing", [](SVC_HANDLE) { return true; }, false},
                      ModeChangeCase{"readOnly",
                                     [](SVC_HANDLE handle) {
                                       std::vector<uint8_t> read(64);
                                       return SvcReadRecord(handle, 2, read.data()) == SVC_OK;
                                     },
                                     false},
                      ModeChangeCase{"record",
                                     [](SVC_HANDLE handle) {
                                       std::vector<uint8_t> bytes(64, 0xA5);
                                       return SvcWriteRecord(handle, 1, bytes.data()) == SVC_OK;
                                     },
                                     true},
                      ModeChangeCase{"headerOnly",
                                     [](SVC_HANDLE handle) {
                                       std::vector<uint8_t> header(1024);
                                       if (SvcGetRecordFileHeader(handle, header.data()) != SVC_OK)
                                         return false;
                                       header[600] = 0x5A;
                                       return SvcPutRecordFileHeader(handle, header.data()) ==
                                              SVC_OK;
                                     },
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

class RecordGrowthTest : public RecordTest, public ::testing::WithParamInterface<bool> {};

// Growth inside a mode for a copy goes to the log with the records, so the main file stays as
// at the mode's start until the end. In a batch (the parameter) it is written in place behind
// the records the file held at the start, which stay as they were with the header, and only
// changes of those go to the log. Either way every record reads back in the mode, and after the
// end the file holds them all.
TEST_P(RecordGrowthTest, GrowthReadsBackAndLeavesWhatTheFileHeldAtTheStart) {
  const bool batch = GetParam();
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kStep = 0x80000 / kSize;  // records of one growth step
  constexpr uint32_t kAdded = 3 * kStep;
  SVC_HANDLE handle = Open(kSize, 16);
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(kSize, 1).data()), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  ASSERT_EQ(batch ? SvcBeginContinuousRecordBatch(handle) : SvcBeginContinuousRecordMode(handle),
            SVC_OK);
  const std::vector<uint8_t> frozen = MainBytes();
  ASSERT_EQ(frozen.size(), 1024u + kStep * kSize);
  ASSERT_EQ(SvcWriteRecord(handle, 0, Pattern(kSize, 2).data()), SVC_OK);
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < kAdded; ++i) {
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(kSize, 10 + i).data()), SVC_OK);
    numbers.push_back(number);
  }
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  EXPECT_GT(Info(handle).recordsPresent, 2 * kStep);
  const std::vector<uint8_t> during = MainBytes();
  if (batch) {
    ASSERT_GT(during.size(), frozen.size() + 2 * kStep * kSize);
    EXPECT_TRUE(std::equal(frozen.begin(), frozen.end(), during.begin()));
    // The log holds the start's records the mode changed (record 0 and the grown part of the
    // first step), none of the growth behind them.
    EXPECT_LE(fs::file_size(LogPath()), uint64_t{kStep} * kSize);
  } else {
    EXPECT_EQ(during, frozen);
  }
  EXPECT_EQ(fs::exists(base_ + ".beg"), batch);
  std::vector<uint8_t> read(kSize);
  ASSERT_EQ(SvcReadRecord(handle, 0, read.data()), SVC_OK);
  EXPECT_EQ(read, Pattern(kSize, 2));
  for (uint32_t i = 0; i < kAdded; ++i) {
    ASSERT_EQ(SvcReadRecord(handle, numbers[i], read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(kSize, 10 + i)) << i;
  }
  ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_FALSE(fs::exists(base_ + ".beg"));
  ASSERT_EQ(Close(handle), SVC_OK);
  handle = Open(kSize, 16);
  EXPECT_EQ(Info(handle).activeRecords, kAdded + 1);
  ASSERT_EQ(SvcReadRecord(handle, 0, read.data()), SVC_OK);
  EXPECT_EQ(read, Pattern(kSize, 2));
  for (uint32_t i = 0; i < kAdded; ++i) {
    ASSERT_EQ(SvcReadRecord(handle, numbers[i], read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(kSize, 10 + i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordGrowthTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "batch" : "forACopy"; });

// How the files of a batch that did not end come to be opened: left by a process that died in
// it, or copied during it without the log once it had grown.
struct UnendedModeCase {
  const char* name;
  bool copied;
};

class RecordUnendedModeTest : public RecordTest,
                              public ::testing::WithParamInterface<UnendedModeCase> {};

// The mode rewrote a record, grew the file by allocation and wrote a record into a sub-file of
// its own, its growth in place. An open cuts the growth and deletes the new sub-file, so the
// files are exactly as at the mode's start, and growing them again hands out zeroed records,
// never the mode's bytes (which a repair reading to the end would take for records).
TEST_P(RecordUnendedModeTest, TheFilesOpenExactlyAsAtTheModesStart) {
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kStep = 0x80000 / kSize;
  constexpr uint32_t kPerSub = 0x7FFFFBFF / kSize;
  SVC_HANDLE handle = Open(kSize, 16);
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  ASSERT_EQ(SvcWriteRecord(handle, number, Pattern(kSize, 1).data()), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  const std::vector<uint8_t> before = MainBytes();
  const std::string subFile = base_ + ".r01";
  const auto changes = [&] {
    bool ok = SvcBeginContinuousRecordBatch(handle) == SVC_OK &&
              SvcWriteRecord(handle, 0, Pattern(kSize, 2).data()) == SVC_OK &&
              SvcWriteRecord(handle, kPerSub + 5, Pattern(kSize, 3).data()) == SVC_OK;
    for (uint32_t i = 0; i < 3 * kStep && ok; ++i) {
      ok = SvcAllocateRecord(handle, &number) == SVC_OK &&
           SvcWriteRecord(handle, number, Pattern(kSize, 10 + i).data()) == SVC_OK;
    }
    return ok && SvcFlushRecordCache(handle) == SVC_OK;
  };
  std::string opened = base_;
  if (GetParam().copied) {
    ASSERT_TRUE(changes());
    opened = base_ + "copy";
    for (const char* extension : {".rec", ".r01", ".beg"}) {
      ASSERT_TRUE(fs::exists(base_ + extension)) << extension;
      fs::copy_file(base_ + extension, opened + extension);
    }
    ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
    EXPECT_FALSE(fs::exists(base_ + ".beg"));
    std::vector<uint8_t> read(kSize);
    ASSERT_EQ(SvcReadRecord(handle, kPerSub + 5, read.data()), SVC_OK);
    EXPECT_EQ(read, Pattern(kSize, 3));
  } else {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(changes() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  ASSERT_GT(fs::file_size(opened + ".rec"), before.size() + kStep * kSize);  // written in place
  ASSERT_TRUE(fs::exists(opened + ".r01"));
  ASSERT_EQ(Close(handle), SVC_OK);

  base_ = opened;
  handle = Open(kSize, 16);
  EXPECT_EQ(MainBytes(), before);
  EXPECT_FALSE(fs::exists(opened + ".r01"));
  EXPECT_FALSE(fs::exists(opened + ".beg"));
  EXPECT_FALSE(fs::exists(LogPath()));
  _tagRECINFO info = Info(handle);
  EXPECT_EQ(info.openedUnclean, 0u);
  EXPECT_EQ(info.activeRecords, 1u);
  EXPECT_EQ(info.subFiles, 1u);
  std::vector<uint8_t> read(kSize);
  ASSERT_EQ(SvcReadRecord(handle, 0, read.data()), SVC_OK);
  EXPECT_EQ(read, Pattern(kSize, 1));
  for (uint32_t i = 1; i < 3 * kStep; ++i) {
    ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
    ASSERT_EQ(SvcReadRecord(handle, number, read.data()), SVC_OK);
    ASSERT_EQ(read, std::vector<uint8_t>(kSize, 0)) << number;
  }
  EXPECT_EQ(number, 3 * kStep - 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, RecordUnendedModeTest,
                         ::testing::Values(UnendedModeCase{"killed", false},
                                           UnendedModeCase{"copied", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A begin record that is not whole (torn, or made invalid by an end whose deletion the disk lost)
// cuts nothing: what the files hold behind its lengths stays, and the record goes.
TEST_F(RecordTest, ABeginRecordThatIsNotWholeCutsNothing) {
  constexpr uint32_t kSize = 4096;
  SVC_HANDLE handle = Open(kSize, 16);
  ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, 2));
  ASSERT_EQ(SvcBeginContinuousRecordBatch(handle), SVC_OK);
  EXPECT_FALSE(fs::exists(base_ + ".beg"));  // written with the first growth
  ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, 200));
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  const std::vector<uint8_t> record = ReadBytes(base_ + ".beg");
  ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
  EXPECT_FALSE(fs::exists(base_ + ".beg"));
  // Records written after the mode, beyond the lengths it found.
  ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, 300));
  ASSERT_EQ(Close(handle), SVC_OK);
  const std::vector<uint8_t> after = MainBytes();
  ASSERT_GT(after.size(), GetU32(record, 8) + 300u * kSize);
  for (const uint32_t spoiled : {0u, 12u}) {
    SCOPED_TRACE(spoiled);
    std::vector<uint8_t> bytes = record;
    bytes[spoiled] ^= 0x01;
    WriteBytes(base_ + ".beg", bytes);
    handle = Open(kSize, 16);
    EXPECT_FALSE(fs::exists(base_ + ".beg"));
    EXPECT_EQ(Info(handle).activeRecords, 502u);
    ASSERT_EQ(Close(handle), SVC_OK);
    EXPECT_EQ(MainBytes(), after);
  }
}

// A copy's begin within a batch: before any growth it sends the rest to the log, so the copy
// holds none; after some growth the begin record is on disk for the copy and growth goes on in
// place.
TEST_F(RecordTest, ACopysBeginWithinABatchKeepsGrowthOutOfTheCopyOrItsBeginRecordIn) {
  constexpr uint32_t kSize = 4096;
  constexpr uint32_t kStep = 0x80000 / kSize;
  for (const bool grownFirst : {false, true}) {
    SCOPED_TRACE(grownFirst);
    base_ += "n";
    SVC_HANDLE handle = Open(kSize, 16);
    ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, 1));
    ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    const uint64_t start = fs::file_size(MainPath());
    ASSERT_EQ(SvcBeginContinuousRecordBatch(handle), SVC_OK);
    if (grownFirst) {
      ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, kStep));
      ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    }
    ASSERT_EQ(SvcBeginContinuousRecordMode(handle), SVC_OK);
    const uint64_t atCopy = fs::file_size(MainPath());
    ASSERT_NO_FATAL_FAILURE(AddPatterns(handle, kSize, 2 * kStep));
    ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    EXPECT_EQ(fs::exists(base_ + ".beg"), grownFirst);
    if (grownFirst) {
      EXPECT_GT(atCopy, start);
      EXPECT_GT(fs::file_size(MainPath()), atCopy);
    } else {
      EXPECT_EQ(fs::file_size(MainPath()), start);
    }
    ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
    ASSERT_EQ(SvcEndContinuousRecordMode(handle), SVC_OK);
    EXPECT_FALSE(fs::exists(base_ + ".beg"));
    EXPECT_EQ(Info(handle).activeRecords, 1 + 2 * kStep + (grownFirst ? kStep : 0));
    ASSERT_EQ(Close(handle), SVC_OK);
  }
}

// A commit block whose bytes do not match its digest was torn before the write-back began:
// the main file is still as at the mode's start and the log is discarded.
TEST_F(RecordTest, TornCommitBlockDiscardsTheLog) {
  const std::string folder = base_;
  SVC_HANDLE writing = 0;
  uint32_t number = 0;
  const auto changes = [&writing, &number] {
    return SvcWriteRecord(writing, number, Pattern(64, 2).data()) == SVC_OK;
  };
  // The first write that fails after the commit block is whole leaves the write-back undone.
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_LE(nth, 100u) << "no end left a whole commit block";
    base_ = folder + std::to_string(nth);
    writing = Open(64);
    ASSERT_NE(writing, 0u);
    ASSERT_EQ(SvcAllocateRecord(writing, &number), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(writing, number, Pattern(64, 1).data()), SVC_OK);
    ASSERT_EQ(SvcFlushRecordCache(writing), SVC_OK);
    ASSERT_EQ(EndModeInChildFailingFrom(writing, syscall_faults::Call::kWrite, nth, changes), 0);
    ASSERT_EQ(Close(writing), SVC_OK);
    SVC_HANDLE reader = 0;
    if (SvcOpenRecordFile(0, base_.c_str(), "Test title", SVC_OPEN_READ, 0, 64, &reader) ==
        SVC_NOT_READY) {
      break;
    }
    ASSERT_EQ(SvcCloseRecordFile(reader), SVC_OK);
  }
  // Put the record back as it was at the mode's start, then tear the commit block.
  std::vector<uint8_t> main = MainBytes();
  std::vector<uint8_t> original = Pattern(64, 1);
  std::copy(original.begin(), original.end(), main.begin() + 1024 + 64 * number);
  WriteBytes(MainPath(), main);
  std::vector<uint8_t> log = ReadBytes(LogPath());
  ASSERT_GT(log.size(), 64u + 1024u);
  log[64 + 200] ^= 0x01;
  WriteBytes(LogPath(), log);

  SVC_HANDLE handle = Open(64);
  ASSERT_NE(handle, 0u);
  EXPECT_FALSE(fs::exists(LogPath()));
  std::vector<uint8_t> read(64);
  ASSERT_EQ(SvcReadRecord(handle, number, read.data()), SVC_OK);
  EXPECT_EQ(read, Pattern(64, 1));
  ASSERT_EQ(Close(handle), SVC_OK);
}

TEST_F(RecordTest, HeaderChangedFlagMarksAnUncleanFile) {
  SVC_HANDLE handle = Open(64);
  uint32_t number = 0;
  ASSERT_EQ(SvcAllocateRecord(handle, &number), SVC_OK);
  ASSERT_EQ(SvcReleaseRecord(handle, number), SVC_OK);
  EXPECT_EQ(GetU32(MainBytes(), 164), 1u);
  ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
  std::vector<uint8_t> bytes = MainBytes();
  EXPECT_EQ(GetU32(bytes, 164), 0u);
  ASSERT_EQ(Close(handle), SVC_OK);
  PutU32(bytes, 164, 1);
  WriteBytes(MainPath(), bytes);
  handle = Open(64);
  EXPECT_EQ(Info(handle).openedUnclean, 1u);
}

// Every change to a file that was written back clean marks its header on disk at once, a
// record rewritten in place as well: a process killed before the next flush leaves the file
// as it stood then, which its next open must find unclean.
TEST_F(RecordTest, EveryChangeAfterAFlushLeavesAKilledFileUnclean) {
  struct Change {
    const char* name;
    uint32_t (*make)(SVC_HANDLE handle, uint32_t kept);
  };
  const Change changes[] = {
      {"allocate",
       [](SVC_HANDLE h, uint32_t) {
         uint32_t number = 0;
         return SvcAllocateRecord(h, &number);
       }},
      {"release", [](SVC_HANDLE h, uint32_t kept) { return SvcReleaseRecord(h, kept); }},
      {"rewrite",
       [](SVC_HANDLE h, uint32_t kept) { return SvcWriteRecord(h, kept, Pattern(64, 9).data()); }},
  };
  const std::string root = base_;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    base_ = root + "-" + change.name;  // a fresh file for each change
    SVC_HANDLE handle = Open(64);
    uint32_t kept = 0;
    ASSERT_EQ(SvcAllocateRecord(handle, &kept), SVC_OK);
    ASSERT_EQ(SvcWriteRecord(handle, kept, Pattern(64, 1).data()), SVC_OK);
    ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    ASSERT_EQ(GetU32(MainBytes(), 164), 0u);
    ASSERT_EQ(change.make(handle, kept), SVC_OK);
    const std::vector<uint8_t> killed = MainBytes();
    EXPECT_EQ(GetU32(killed, 164), 1u) << "marked before the change reaches the file";
    ASSERT_EQ(SvcFlushRecordCache(handle), SVC_OK);
    EXPECT_EQ(GetU32(MainBytes(), 164), 0u) << "clean once written back";
    ASSERT_EQ(Close(handle), SVC_OK);
    WriteBytes(MainPath(), killed);
    handle = Open(64);
    EXPECT_EQ(Info(handle).openedUnclean, 1u);
    ASSERT_EQ(Close(handle), SVC_OK);
  }
}

}  // namespace

class RecordRoverTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
    ASSERT_EQ(PrvInitTimerManager(), SVC_OK);
    ASSERT_EQ(PrvInitRecordManager(0), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(PrvDeinitRecordManager(), SVC_OK);
    PrvDeinitTimerManager();
    PrvDeinitWorkManager();
    RecordTest::TearDown();
  }
};

TEST_F(RecordRoverTest, RoverWritesChangedFilesBack) {
  SVC_HANDLE handle = Open(64);
  const std::vector<uint8_t> data = Pattern(64, 3);
  ASSERT_EQ(SvcWriteRecord(handle, 0, data.data()), SVC_OK);
  EXPECT_TRUE(handle_fixture::WaitUntil([&] {
    std::vector<uint8_t> bytes = MainBytes();
    return bytes.size() >= 1024 + 64 && std::equal(data.begin(), data.end(), bytes.begin() + 1024);
  }));
}

// Passes of the rover after changes of one file flush that file alone: an unchanged file open
// beside it is not forced to disk. Once the third pass has flushed, the first two are over.
TEST_F(RecordRoverTest, RoverFlushesOnlyTheFilesThatChanged) {
  SVC_HANDLE quiet = 0;
  const std::string quietBase = base_ + "-quiet";
  ASSERT_EQ(SvcOpenRecordFile(0, quietBase.c_str(), "Quiet", kCreate, 0, 64, &quiet), SVC_OK);
  open_.push_back(quiet);
  SVC_HANDLE changed = Open(64);
  ASSERT_EQ(SvcFlushRecordCache(changed), SVC_OK);
  ASSERT_EQ(SvcFlushRecordCache(quiet), SVC_OK);
  syscall_faults::Guard calls;
  constexpr uint32_t kPasses = 3;
  // A changed file's write-back forces its records, then its header marked clean again.
  constexpr uint32_t kSyncsPerWriteBack = 2;
  for (uint32_t pass = 1; pass <= kPasses; ++pass) {
    const std::vector<uint8_t> data = Pattern(64, pass);
    ASSERT_EQ(SvcWriteRecord(changed, 0, data.data()), SVC_OK);
    ASSERT_TRUE(handle_fixture::WaitUntil([&] {
      std::vector<uint8_t> bytes = MainBytes();
      return calls.Count(syscall_faults::Call::kSync) >= pass * kSyncsPerWriteBack &&
             bytes.size() >= 1024 + 64 && GetU32(bytes, 164) == 0 &&
             std::equal(data.begin(), data.end(), bytes.begin() + 1024);
    }));
  }
  EXPECT_EQ(calls.Count(syscall_faults::Call::kSync), kPasses * kSyncsPerWriteBack);
}
