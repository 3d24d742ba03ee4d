// Tests of tagged memory: sizes and rounding, resizing, refusal of foreign addresses, the
// statistics under concurrent use, and the listing of what is left at shut-down.
#include "sup/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trace_int.h"

namespace {

struct TraceCapture {
  std::mutex mutex;
  std::vector<std::string> lines;

  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    if (traceClass != TRACE_RESOURCE) return;
    std::lock_guard<std::mutex> hold(self->mutex);
    self->lines.emplace_back(line);
  }
};

PRV_MEMORY_STATISTICS Statistics() {
  PRV_MEMORY_STATISTICS statistics;
  PrvGetMemoryStatistics(&statistics);
  return statistics;
}

// Blocks and bytes in use are back where they were.
void ExpectSameUse(const PRV_MEMORY_STATISTICS& now, const PRV_MEMORY_STATISTICS& then) {
  EXPECT_EQ(now.blocksInUse, then.blocksInUse);
  EXPECT_EQ(now.bytesInUse, then.bytesInUse);
}

std::string AddressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%016" PRIxPTR, reinterpret_cast<uintptr_t>(address));
  return text;
}

bool AllZero(const void* data, size_t bytes) {
  auto* at = static_cast<const uint8_t*>(data);
  return std::all_of(at, at + bytes, [](uint8_t byte) { return byte == 0; });
}

void Fill(void* data, size_t bytes, uint8_t seed) {
  auto* at = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(seed + i * 7 + 1);
}

bool HasFill(const void* data, size_t bytes, uint8_t seed) {
  auto* at = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < bytes; ++i) {
    if (at[i] != static_cast<uint8_t>(seed + i * 7 + 1)) return false;
  }
  return true;
}

uint32_t RefuseAllocation(uint64_t, uint32_t, void** pointer) {
  *pointer = nullptr;
  return SVC_NO_MEMORY;
}

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(&TraceCapture::Sink, &trace_);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    started_ = true;
  }

  void TearDown() override {
    PrvSetOsAllocate(nullptr);
    Stop();
    PrvSetTraceSink(nullptr, nullptr);
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(trace_.mutex);
    return trace_.lines;
  }

  // Stops the manager and compares what it listed as not released, in any order.
  void ExpectListedAtStop(std::vector<std::string> expected) {
    Stop();
    std::vector<std::string> lines = Lines();
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
  }

  uint32_t DescribedSize(const void* address) {
    uint32_t size = 0;
    EXPECT_EQ(SvcGetMemoryDescription(address, 0, nullptr, &size), SVC_OK);
    return size;
  }

  uint32_t RequestedSize(const void* address) {
    uint32_t size = 0;
    EXPECT_EQ(SvcGetMemorySize(address, &size), SVC_OK);
    return size;
  }

  TraceCapture trace_;
  bool started_ = false;
};

struct SizeCase {
  uint32_t requested;
  uint32_t rounded;
};

class MemorySizeTest : public MemoryTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MemorySizeTest, RoundsToEightAlignsToSixteenAndZeroFills) {
  const SizeCase& c = GetParam();
  PRV_MEMORY_STATISTICS before = Statistics();
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateMemory(c.requested, 0, "Sup: Size Test", &block), SVC_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  EXPECT_EQ(RequestedSize(block), c.requested);
  EXPECT_EQ(DescribedSize(block), c.rounded);
  EXPECT_TRUE(AllZero(block, c.rounded));
  PRV_MEMORY_STATISTICS during = Statistics();
  EXPECT_EQ(during.blocksInUse, before.blocksInUse + 1);
  EXPECT_EQ(during.bytesInUse, before.bytesInUse + c.rounded);
  Fill(block, c.rounded, 3);  // the whole rounded size belongs to the caller
  EXPECT_EQ(SvcReleaseMemory(block), SVC_OK);
  PRV_MEMORY_STATISTICS after = Statistics();
  ExpectSameUse(after, before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MemorySizeTest,
                         ::testing::Values(SizeCase{1, 8}, SizeCase{0, 0}, SizeCase{7, 8},
                                           SizeCase{8, 8}, SizeCase{9, 16}, SizeCase{4095, 4096},
                                           SizeCase{100000, 100000}));

TEST_F(MemoryTest, DescriptionCopiesWholeCharactersOfTheTag) {
  struct Case {
    const char* tag;
    uint32_t textSize;
    const char* expected;
  };
  const Case cases[] = {
      {"Sup: Größe", 64, "Sup: Größe"},
      {"Sup: Größe", 9, "Sup: Gr"},  // the two-byte character
                                     // does not fit whole
      {"Sup: Größe", 10, "Sup: Grö"},
      {"Sup: Größe", 1, ""},
      {nullptr, 64, "Sup: Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textSize);
    void* block = nullptr;
    ASSERT_EQ(Rel_SvcAllocateMemory(3, 0, c.tag, &block), SVC_OK);
    char text[64];
    std::memset(text, 'x', sizeof text);
    uint32_t size = 0;
    EXPECT_EQ(SvcGetMemoryDescription(block, c.textSize, text, &size), SVC_OK);
    EXPECT_STREQ(text, c.expected);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(SvcReleaseMemory(block), SVC_OK);
  }
}

TEST_F(MemoryTest, NullAddressesAreAcceptedAndDoNothing) {
  PRV_MEMORY_STATISTICS before = Statistics();
  EXPECT_EQ(SvcReleaseMemory(nullptr), SVC_OK);
  uint32_t size = 99;
  EXPECT_EQ(SvcGetMemorySize(nullptr, &size), SVC_OK);
  EXPECT_EQ(size, 0u);
  size = 99;
  char text[8] = "keep";
  EXPECT_EQ(SvcGetMemoryDescription(nullptr, sizeof text, text, &size), SVC_OK);
  EXPECT_EQ(size, 99u);
  EXPECT_STREQ(text, "keep");
  void* copy = &size;
  EXPECT_EQ(SvcDuplicateMemory(nullptr, &copy), SVC_OK);
  EXPECT_EQ(copy, nullptr);
  void* none = nullptr;
  EXPECT_EQ(SvcExpandMemory(0, 0, "Sup: Null", &none), SVC_OK);
  EXPECT_EQ(none, nullptr);
  PRV_MEMORY_STATISTICS after = Statistics();
  EXPECT_EQ(after.blocksInUse, before.blocksInUse);
  EXPECT_EQ(after.invalidReleases, before.invalidReleases);
  EXPECT_EQ(SvcCheckHeap(), SVC_OK);
}

TEST_F(MemoryTest, ResizeOfANullAddressAllocates) {
  void* block = nullptr;
  ASSERT_EQ(SvcResizeMemory(20, 0, "Sup: From Null", &block), SVC_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(RequestedSize(block), 20u);
  EXPECT_EQ(DescribedSize(block), 24u);
  EXPECT_TRUE(AllZero(block, 24));
  EXPECT_EQ(SvcReleaseMemory(block), SVC_OK);
}

struct ResizeCase {
  const char* name;
  uint32_t from;
  uint32_t to;
  bool expand;
  bool moves;
  uint32_t roundedAfter;
};

class MemoryResizeTest : public MemoryTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(MemoryResizeTest, KeepsOrMovesAndPreservesTheFirstBytes) {
  const ResizeCase& c = GetParam();
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateMemory(c.from, 0, "Sup: Resize Test", &block), SVC_OK);
  uint32_t roundedBefore = DescribedSize(block);
  Fill(block, roundedBefore, 9);
  PRV_MEMORY_STATISTICS before = Statistics();

  void* resized = block;
  uint32_t status = c.expand ? SvcExpandMemory(c.to, 0, "Sup: Resize Test", &resized)
                             : SvcResizeMemory(c.to, 0, "Sup: Resize Test", &resized);
  ASSERT_EQ(status, SVC_OK);
  EXPECT_EQ(resized != block, c.moves);
  EXPECT_EQ(RequestedSize(resized), c.to);
  EXPECT_EQ(DescribedSize(resized), c.roundedAfter);
  uint32_t kept = c.moves ? std::min(roundedBefore, c.to) : roundedBefore;
  EXPECT_TRUE(HasFill(resized, kept, 9));
  EXPECT_TRUE(AllZero(static_cast<uint8_t*>(resized) + kept, c.roundedAfter - kept));

  PRV_MEMORY_STATISTICS after = Statistics();
  EXPECT_EQ(after.blocksInUse, before.blocksInUse);
  EXPECT_EQ(after.bytesInUse, before.bytesInUse - roundedBefore + c.roundedAfter);
  EXPECT_EQ(SvcReleaseMemory(resized), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryResizeTest,
    ::testing::Values(ResizeCase{"SameRoundedSizeStays", 5, 7, false, false, 8},
                      ResizeCase{"SameRoundedSizeStaysExpand", 9, 16, true, false, 16},
                      ResizeCase{"ExpandSmallerStays", 64, 8, true, false, 64},
                      ResizeCase{"ResizeSmallerMoves", 64, 8, false, true, 8},
                      ResizeCase{"ResizeSmallerKeepsFirstBytesOfOddSize", 64, 13, false, true, 16},
                      ResizeCase{"GrowMovesAndZeroFills", 8, 100, false, true, 104},
                      ResizeCase{"ExpandGrowMovesAndZeroFills", 13, 5000, true, true, 5000},
                      ResizeCase{"ResizeToZeroMoves", 8, 0, false, true, 0}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

TEST_F(MemoryTest, DuplicateCopiesTheWholeRoundedBlockWithItsTag) {
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateMemory(11, 0, "Sup: Original", &block), SVC_OK);
  Fill(block, 16, 5);
  void* copy = nullptr;
  ASSERT_EQ(SvcDuplicateMemory(block, &copy), SVC_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, block);
  EXPECT_TRUE(HasFill(copy, 16, 5));
  EXPECT_EQ(RequestedSize(copy), 16u);
  char text[32];
  uint32_t size = 0;
  EXPECT_EQ(SvcGetMemoryDescription(copy, sizeof text, text, &size), SVC_OK);
  EXPECT_STREQ(text, "Sup: Original");
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(SvcReleaseMemory(copy), SVC_OK);
  EXPECT_EQ(SvcReleaseMemory(block), SVC_OK);
}

// Addresses that did not come from the allocator, each laid out so that reading the
// bytes before it stays inside memory the test owns.
class ForeignAddressTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    ASSERT_EQ(SvcAllocateMemory(256, 0, "Sup: Host Block", &host_), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SvcReleaseMemory(host_), SVC_OK);
    MemoryTest::TearDown();
  }

  struct Forged {
    alignas(16) uint8_t bytes[256];
  };

  std::vector<std::pair<std::string, void*>> Addresses() {
    std::memset(&zeroed_, 0, sizeof zeroed_);
    // A header with everything but the signature right.
    std::memset(&wrongSignature_, 0, sizeof wrongSignature_);
    void* header = wrongSignature_.bytes;
    std::memcpy(wrongSignature_.bytes + 120, &header, sizeof header);
    // A header whose signature is right but whose trailer does not match the address.
    std::memset(&wrongTrailer_, 0, sizeof wrongTrailer_);
    const uint32_t signature = 0x11223344;
    std::memcpy(wrongTrailer_.bytes + 16, &signature, sizeof signature);
    header = wrongTrailer_.bytes;
    std::memcpy(wrongTrailer_.bytes + 120, &header, sizeof header);
    auto* inside = static_cast<uint8_t*>(host_);
    return {
        {"inside a block", inside + 64},
        {"unaligned inside a block", inside + 1},
        {"zeroed memory", zeroed_.bytes + 128},
        {"wrong signature", wrongSignature_.bytes + 128},
        {"trailer mismatch", wrongTrailer_.bytes + 128},
        {"first page", reinterpret_cast<void*>(uintptr_t{64})},
    };
  }

  void* host_ = nullptr;
  Forged zeroed_;
  Forged wrongSignature_;
  Forged wrongTrailer_;
};

TEST_F(ForeignAddressTest, ReleaseRefusesWith11CountsAndTraces) {
  for (auto& [name, address] : Addresses()) {
    SCOPED_TRACE(name);
    PRV_MEMORY_STATISTICS before = Statistics();
    size_t lines = Lines().size();
    EXPECT_EQ(SvcReleaseMemory(address), SVC_INVALID_BLOCK);
    PRV_MEMORY_STATISTICS after = Statistics();
    EXPECT_EQ(after.invalidReleases, before.invalidReleases + 1);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
    std::vector<std::string> trace = Lines();
    ASSERT_EQ(trace.size(), lines + 1);
    EXPECT_EQ(trace.back().rfind("Sup: Attempt to release invalid memory block at ", 0), 0u);
    EXPECT_NE(trace.back().find(AddressText(address)), std::string::npos) << trace.back();
  }
  EXPECT_EQ(RequestedSize(host_), 256u);  // the host block is untouched
}

TEST_F(ForeignAddressTest, ResizeRefusesWith11AndLeavesTheAddress) {
  for (auto& [name, address] : Addresses()) {
    SCOPED_TRACE(name);
    PRV_MEMORY_STATISTICS before = Statistics();
    void* kept = address;
    EXPECT_EQ(SvcResizeMemory(512, 0, "Sup: Resize", &kept), SVC_INVALID_BLOCK);
    EXPECT_EQ(kept, address);
    EXPECT_EQ(SvcExpandMemory(512, 0, "Sup: Resize", &kept), SVC_INVALID_BLOCK);
    EXPECT_EQ(kept, address);
    PRV_MEMORY_STATISTICS after = Statistics();
    EXPECT_EQ(after.failedAllocations, before.failedAllocations + 2);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
    EXPECT_EQ(Lines().back().rfind("Sup: Attempt to resize invalid memory block at ", 0), 0u);
  }
}

TEST_F(ForeignAddressTest, QueriesRefuseWith11) {
  for (auto& [name, address] : Addresses()) {
    SCOPED_TRACE(name);
    uint32_t size = 7;
    EXPECT_EQ(SvcGetMemoryDescription(address, 0, nullptr, &size), SVC_INVALID_BLOCK);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(Lines().back().rfind("Sup: Attempt to obtain description for invalid block at ", 0),
              0u);
    EXPECT_EQ(SvcGetMemorySize(address, &size), SVC_INVALID_BLOCK);
    void* copy = &size;
    EXPECT_EQ(SvcDuplicateMemory(address, &copy), SVC_INVALID_BLOCK);
    EXPECT_EQ(copy, nullptr);
  }
}

TEST_F(MemoryTest, RefusedHeapLeavesNullAndCountsTheFailure) {
  PrvSetOsAllocate(&RefuseAllocation);
  PRV_MEMORY_STATISTICS before = Statistics();
  void* block = &before;
  EXPECT_EQ(SvcAllocateMemory(16, 0, "Sup: Refused", &block), SVC_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
  PRV_MEMORY_STATISTICS after = Statistics();
  EXPECT_EQ(after.failedAllocations, before.failedAllocations + 1);
  EXPECT_EQ(after.blocksInUse, before.blocksInUse);
}

TEST_F(MemoryTest, FailedResizeKeepsTheOldBlockAndItsSize) {
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateMemory(10, 0, "Sup: Keep", &block), SVC_OK);
  Fill(block, 16, 1);
  PrvSetOsAllocate(&RefuseAllocation);
  void* resized = block;
  EXPECT_EQ(SvcResizeMemory(4000, 0, "Sup: Keep", &resized), SVC_NO_MEMORY);
  EXPECT_EQ(resized, block);
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(RequestedSize(block), 10u);
  EXPECT_EQ(DescribedSize(block), 16u);
  EXPECT_TRUE(HasFill(block, 16, 1));
  EXPECT_EQ(SvcReleaseMemory(block), SVC_OK);
}

TEST_F(MemoryTest, SizeWhoseRoundingOverflowsIsRefused) {
  PRV_MEMORY_STATISTICS before = Statistics();
  void* block = &before;
  EXPECT_EQ(SvcAllocateMemory(UINT32_MAX, 0, "Sup: Huge", &block), SVC_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Statistics().failedAllocations, before.failedAllocations + 1);
}

TEST_F(MemoryTest, PeaksFollowTheHighestUse) {
  PRV_MEMORY_STATISTICS start = Statistics();
  ASSERT_GE(start.peakBlocksInUse, start.blocksInUse);
  ASSERT_GE(start.peakBytesInUse, start.bytesInUse);
  // Enough blocks and bytes to pass both peaks seen so far in this process.
  uint32_t blocks = start.peakBlocksInUse - start.blocksInUse + 3;
  uint64_t bigBytes = start.peakBytesInUse - start.bytesInUse + 8000;
  std::vector<void*> held(blocks);
  ASSERT_EQ(SvcAllocateMemory(static_cast<uint32_t>(bigBytes), 0, "Sup: Peak", &held[0]), SVC_OK);
  for (uint32_t i = 1; i < blocks; ++i) {
    ASSERT_EQ(SvcAllocateMemory(24, 0, "Sup: Peak", &held[i]), SVC_OK);
  }
  PRV_MEMORY_STATISTICS high = Statistics();
  EXPECT_EQ(high.blocksInUse, start.blocksInUse + blocks);
  EXPECT_EQ(high.peakBlocksInUse, high.blocksInUse);
  EXPECT_EQ(high.peakBytesInUse, high.bytesInUse);
  for (void* block : held) ASSERT_EQ(SvcReleaseMemory(block), SVC_OK);
  PRV_MEMORY_STATISTICS low = Statistics();
  ExpectSameUse(low, start);
  EXPECT_EQ(low.peakBlocksInUse, high.peakBlocksInUse);
  EXPECT_EQ(low.peakBytesInUse, high.peakBytesInUse);
}

TEST_F(MemoryTest, APeakReachedAndLeftBetweenReadingsIsKept) {
  PRV_MEMORY_STATISTICS start = Statistics();
  uint32_t blocks = start.peakBlocksInUse - start.blocksInUse + 5;
  uint64_t bytes = start.peakBytesInUse - start.bytesInUse + 4096;
  std::vector<void*> held(blocks);
  ASSERT_EQ(SvcAllocateMemory(static_cast<uint32_t>(bytes), 0, "Sup: Peak", &held[0]), SVC_OK);
  for (uint32_t i = 1; i < blocks; ++i) {
    ASSERT_EQ(SvcAllocateMemory(8, 0, "Sup: Peak", &held[i]), SVC_OK);
  }
  for (void* block : held) ASSERT_EQ(SvcReleaseMemory(block), SVC_OK);
  PRV_MEMORY_STATISTICS after = Statistics();
  EXPECT_EQ(after.blocksInUse, start.blocksInUse);
  EXPECT_EQ(after.peakBlocksInUse, start.blocksInUse + blocks);
  EXPECT_EQ(after.peakBytesInUse, start.bytesInUse + (bytes + 7) / 8 * 8 + 8 * (blocks - 1));
}

TEST_F(MemoryTest, ShutDownListsAndFreesWhatIsLeft) {
  PRV_MEMORY_STATISTICS before = Statistics();
  void* block = nullptr;
  ASSERT_EQ(Dbg_SvcAllocateMemory("/src/kernel/leaky.cpp", 42, 10, 0, "Sup: Leak Test", &block),
            SVC_OK);
  ASSERT_EQ(Dbg_SvcAllocateMemory("C:\\src\\win\\other.cpp", 7, 1, 0, "Sup: Other", &block),
            SVC_OK);
  ASSERT_EQ(Rel_SvcAllocateMemory(100, 0, "Sup: Release Family", &block), SVC_OK);
  ASSERT_EQ(Dbg_SvcAllocateMemory(nullptr, 9, 1, 0, nullptr, &block), SVC_OK);
  Stop();
  std::vector<std::string> lines = Lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {
      "Sup: The memory block 'Sup: Leak Test' of 16 bytes was not released (allocated in "
      "leaky.cpp, line 42)",
      "Sup: The memory block 'Sup: Other' of 8 bytes was not released (allocated in other.cpp, "
      "line 7)",
      "Sup: The memory block 'Sup: Release Family' of 104 bytes was not released",
      "Sup: The memory block 'Sup: Unknown' of 8 bytes was not released (allocated in , line 9)",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  PRV_MEMORY_STATISTICS after = Statistics();
  ExpectSameUse(after, before);
}

// Paths whose last separator falls at every place around the 8-byte steps of the search,
// filled with the bytes one bit away from a separator ('.', ']') and next to one ('0').
std::vector<std::string> PathsToCut() {
  std::vector<std::string> paths = {"",
                                    "/",
                                    "\\",
                                    "a/",
                                    "dir/.hidden",
                                    "a/b\\c",
                                    "a\\b/c",
                                    "////",
                                    "name.cpp",
                                    "C:\\]odd\\x.cpp",
                                    "/src/kernel/leaky.cpp"};
  const char filler[] = ".]0x";
  for (size_t length = 1; length <= 20; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string path;
      for (size_t i = 0; i < length; ++i) path += filler[i % 4];
      path[at] = at % 2 != 0 ? '/' : '\\';
      paths.push_back(path);
    }
  }
  return paths;
}

TEST_F(MemoryTest, FileNameIsThePartAfterTheLastSeparator) {
  std::vector<std::string> paths = PathsToCut();
  std::vector<std::string> expected;
  for (size_t i = 0; i < paths.size(); ++i) {
    void* block = nullptr;
    uint32_t line = static_cast<uint32_t>(i + 1);
    ASSERT_EQ(Dbg_SvcAllocateMemory(paths[i].c_str(), line, 1, 0, "Sup: Cut", &block), SVC_OK);
    size_t separator = paths[i].find_last_of("/\\");
    std::string name = separator == std::string::npos ? paths[i] : paths[i].substr(separator + 1);
    expected.push_back(
        "Sup: The memory block 'Sup: Cut' of 8 bytes was not released (allocated in " + name +
        ", line " + std::to_string(line) + ")");
  }
  ExpectListedAtStop(expected);
}

TEST_F(MemoryTest, CallersRecordTheirSourceFileWithoutFolders) {
  EXPECT_STREQ(SUP_SOURCE_FILE, "memory_test.cpp");
  void* block = nullptr;
  const uint32_t line = __LINE__ + 1;
  ASSERT_EQ(SvcAllocateMemory(3, 0, "Sup: Macro", &block), SVC_OK);
  void* resized = nullptr;
  const uint32_t resizeLine = __LINE__ + 1;
  ASSERT_EQ(SvcResizeMemory(20, 0, "Sup: Macro Resize", &resized), SVC_OK);
  Stop();
  std::vector<std::string> lines = Lines();
  std::vector<std::string> expected = {
      "Sup: The memory block 'Sup: Macro' of 8 bytes was not released (allocated in "
      "memory_test.cpp, line " +
          std::to_string(line) + ")",
      "Sup: The memory block 'Sup: Macro Resize' of 24 bytes was not released (allocated in "
      "memory_test.cpp, line " +
          std::to_string(resizeLine) + ")",
  };
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// The macro's name cut and lengths are worked out by the compiler.
static_assert(SupNameStart("") == 0);
static_assert(SupNameStart("name.cpp") == 0);
static_assert(SupNameStart("/src/kernel/leaky.cpp") == 12);
static_assert(SupNameStart("C:\\src\\win/other.cpp") == 11);
static_assert(SupNameStart("dir/") == 4);
static_assert(SupTextLength("") == 0);
static_assert(SupTextLength("Sup: Tag") == 8);

TEST_F(MemoryTest, MeasuredTextsAreRecordedAsGiven) {
  struct Case {
    const char* file;
    uint32_t fileLength;
    const char* tag;
    uint32_t tagLength;
    const char* expectedTag;
    const char* expectedFile;
  };
  // Lengths of 0 to 33 bytes exercise every width of the inline copy.
  const std::string longTag = "Sup: A Tag Of Thirty-Three Bytes!";
  const Case cases[] = {
      {"measured.cpp", 12, "Sup: Measured", 13, "Sup: Measured", "measured.cpp"},
      {"m.cpp", 5, "Sup: Measured", SUP_TEXT_UNMEASURED, "Sup: Measured", "m.cpp"},
      {"m.cpp", 1, "Sup: Cut Here", 8, "Sup: Cut", "m"},
      {"", 0, "", 0, "", ""},
      {nullptr, 7, nullptr, 3, "Sup: Unknown", ""},
      {"abc", 3, "Sup", 3, "Sup", "abc"},
      {"abcdefghijklmnop.cpp", 20, longTag.c_str(), 33, longTag.c_str(), "abcdefghijklmnop.cpp"},
  };
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    void* block = nullptr;
    uint32_t line = static_cast<uint32_t>(i + 1);
    ASSERT_EQ(
        PrvAllocateMeasuredMemory(c.file, c.fileLength, line, 5, 0, c.tag, c.tagLength, &block),
        SVC_OK);
    EXPECT_TRUE(AllZero(block, 8));
    EXPECT_EQ(RequestedSize(block), 5u);
    char text[64];
    ASSERT_EQ(SvcGetMemoryDescription(block, sizeof text, text, nullptr), SVC_OK);
    EXPECT_STREQ(text, c.expectedTag) << i;
    expected.push_back("Sup: The memory block '" + std::string(c.expectedTag) +
                       "' of 8 bytes was not released (allocated in " + c.expectedFile + ", line " +
                       std::to_string(line) + ")");
  }
  ExpectListedAtStop(expected);
}

TEST_F(MemoryTest, ATagFromABufferIsCopiedBeforeTheBufferChanges) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "Sup: Buffer %d", 1);
  void* block = nullptr;
  const uint32_t line = __LINE__ + 1;
  ASSERT_EQ(SvcAllocateMemory(4, 0, tag, &block), SVC_OK);
  std::snprintf(tag, sizeof tag, "Sup: Buffer %s", "changed later");
  char text[32];
  ASSERT_EQ(SvcGetMemoryDescription(block, sizeof text, text, nullptr), SVC_OK);
  EXPECT_STREQ(text, "Sup: Buffer 1");
  Stop();
  std::vector<std::string> expected = {
      "Sup: The memory block 'Sup: Buffer 1' of 8 bytes was not released (allocated in "
      "memory_test.cpp, line " +
      std::to_string(line) + ")"};
  EXPECT_EQ(Lines(), expected);
}

TEST_F(MemoryTest, NothingIsAllocatedWhileTheManagerIsStopped) {
  Stop();
  PRV_MEMORY_STATISTICS before = Statistics();
  void* block = &before;
  EXPECT_NE(SvcAllocateMemory(8, 0, "Sup: Too Late", &block), SVC_OK);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Statistics().blocksInUse, before.blocksInUse);
}

constexpr int kThreads = 15;

TEST_F(MemoryTest, ConcurrentThreadsKeepExactStatistics) {
  constexpr int kHeld = 64;
  constexpr int kRounds = 300;
  PRV_MEMORY_STATISTICS before = Statistics();
  std::vector<std::vector<void*>> held(kThreads, std::vector<void*>(kHeld));
  std::atomic<int> faults{0};
  std::latch allHolding(kThreads);
  std::latch checked(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Churn: allocate, fill, check and release, all from the same thread.
      for (int round = 0; round < kRounds; ++round) {
        uint32_t size = static_cast<uint32_t>((round * 37 + t * 11) % 300 + 1);
        void* block = nullptr;
        if (SvcAllocateMemory(size, 0, "Sup: Churn", &block) != SVC_OK) {
          ++faults;
          continue;
        }
        Fill(block, size, static_cast<uint8_t>(t));
        if (!HasFill(block, size, static_cast<uint8_t>(t))) ++faults;
        if (SvcReleaseMemory(block) != SVC_OK) ++faults;
      }
      for (int i = 0; i < kHeld; ++i) {
        uint32_t size = static_cast<uint32_t>(8 * (i + 1));
        if (SvcAllocateMemory(size, 0, "Sup: Held", &held[t][i]) != SVC_OK) {
          ++faults;
          continue;
        }
        Fill(held[t][i], size, static_cast<uint8_t>(t + i));
      }
      allHolding.count_down();
      checked.wait();
      // Release a neighbour's blocks: a block may leave from any thread.
      int other = (t + 1) % kThreads;
      for (int i = 0; i < kHeld; ++i) {
        void* block = held[other][i];
        if (block == nullptr) continue;
        if (!HasFill(block, 8 * (i + 1), static_cast<uint8_t>(other + i))) ++faults;
        if (SvcReleaseMemory(block) != SVC_OK) ++faults;
      }
    });
  }
  allHolding.wait();
  PRV_MEMORY_STATISTICS holding = Statistics();
  checked.count_down();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  uint64_t heldBytes = uint64_t{kThreads} * 8 * kHeld * (kHeld + 1) / 2;
  EXPECT_EQ(holding.blocksInUse, before.blocksInUse + kThreads * kHeld);
  EXPECT_EQ(holding.bytesInUse, before.bytesInUse + heldBytes);
  EXPECT_GE(holding.peakBlocksInUse, holding.blocksInUse);
  EXPECT_GE(holding.peakBytesInUse, holding.bytesInUse);
  PRV_MEMORY_STATISTICS after = Statistics();
  ExpectSameUse(after, before);
  EXPECT_EQ(after.failedAllocations, before.failedAllocations);
  EXPECT_EQ(after.invalidReleases, before.invalidReleases);
}

// Blocks of one thread released by all the others at once, while that thread goes on
// allocating and releasing and statistics are read: every release takes the same shard.
TEST_F(MemoryTest, ManyThreadsReleasingIntoOneShardKeepItsListAndFigures) {
  constexpr int kBlocks = 3000;
  constexpr int kOwnRounds = 2000;
  PRV_MEMORY_STATISTICS before = Statistics();
  std::vector<void*> blocks(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(
        SvcAllocateMemory(static_cast<uint32_t>(8 + i % 64), 0, "Sup: Shared Shard", &blocks[i]),
        SVC_OK);
  }
  std::atomic<int> faults{0};
  std::atomic<bool> releasing{true};
  std::latch start(kThreads + 2);  // the releasers, the reader and this thread
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = t; i < kBlocks; i += kThreads) {
        if (SvcReleaseMemory(blocks[i]) != SVC_OK) ++faults;
      }
    });
  }
  std::thread reader([&] {
    start.arrive_and_wait();
    while (releasing.load()) {
      PRV_MEMORY_STATISTICS now = Statistics();
      if (now.blocksInUse > before.blocksInUse + kBlocks + 1) ++faults;
    }
  });
  start.arrive_and_wait();
  for (int round = 0; round < kOwnRounds; ++round) {
    void* own = nullptr;
    if (SvcAllocateMemory(24, 0, "Sup: Owner Churn", &own) != SVC_OK) ++faults;
    if (SvcReleaseMemory(own) != SVC_OK) ++faults;
  }
  for (std::thread& thread : threads) thread.join();
  releasing.store(false);
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  PRV_MEMORY_STATISTICS after = Statistics();
  ExpectSameUse(after, before);
  EXPECT_EQ(after.invalidReleases, before.invalidReleases);
  Stop();
  EXPECT_TRUE(Lines().empty()) << Lines().front();
}

TEST_F(MemoryTest, ShutDownListsBlocksLeftByEveryThread) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      void* block = nullptr;
      EXPECT_EQ(Dbg_SvcAllocateMemory("threads.cpp", static_cast<uint32_t>(t + 1), 1, 0,
                                      "Sup: Thread Leak", &block),
                SVC_OK);
    });
  }
  for (std::thread& thread : threads) thread.join();
  Stop();
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    std::string expected =
        "Sup: The memory block 'Sup: Thread Leak' of 8 bytes was not released (allocated in "
        "threads.cpp, line " +
        std::to_string(t + 1) + ")";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

}  // namespace
