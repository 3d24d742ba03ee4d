// Tests of the asynchronous file operation queues: order and completion, the stop on a failure
// with resume, reset and release, the continue flag, adds that are refused, paths under maps,
// and a tree of plain and compressed files copied through one queue.
#include "sup/fileq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "file_fixture.h"
#include "file_int.h"
#include "fileq_int.h"
#include "memory_int.h"
#include "sup/compress.h"
#include "sup/copy.h"
#include "sup/handle.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "thread_fixture.h"

namespace {

namespace fs = std::filesystem;
using file_fixture::ReadFile;
using file_fixture::TempFolder;
using file_fixture::WriteFile;
using handle_fixture::WaitUntil;

constexpr PATH_MAP kMap = 40;

// A named pipe as a copy source: the queue's thread blocks opening it until the pipe lets it
// go, which holds an entry in progress for as long as a test needs. The copy then fails (a
// pipe cannot be read at an offset), so the entries that use it carry the continue flag.
class HeldSource {
 public:
  explicit HeldSource(std::string path) : path_(std::move(path)) {
    made_ = mkfifo(path_.c_str(), 0600) == 0;
  }
  ~HeldSource() { LetGo(); }
  HeldSource(const HeldSource&) = delete;
  HeldSource& operator=(const HeldSource&) = delete;

  bool made() const { return made_; }

  // Opens the writing end once the reader waits, which lets the reader's open return.
  bool LetGo() {
    if (!made_ || released_) return released_;
    released_ = WaitUntil([this] {
      int descriptor = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (descriptor == -1) return false;
      close(descriptor);
      return true;
    });
    return released_;
  }

 private:
  std::string path_;
  bool made_ = false;
  bool released_ = false;
};

// A file of compressed records as the decompressing copy reads it, one record per block.
std::string CompressedCopyFile(SVC_HANDLE compressor, const std::string& content) {
  std::string file;
  for (size_t offset = 0; offset < content.size(); offset += SVC_COPY_MAX_BLOCK_BYTES) {
    std::string data = content.substr(offset, SVC_COPY_MAX_BLOCK_BYTES);
    std::vector<uint8_t> block(data.size() + SVC_COMPRESS_EXPAND_BYTES);
    uint32_t length = 0;
    EXPECT_EQ(SvcCompress(compressor, data.data(), static_cast<uint32_t>(data.size()), block.data(),
                          &length),
              SVC_OK);
    file += "CFSZ";
    for (int shift = 0; shift < 32; shift += 8) file += static_cast<char>(length >> shift);
    file.append(block.begin(), block.begin() + length);
  }
  return file;
}

class FileQueueTest : public thread_fixture::KernelThreadTest {
 protected:
  void SetUp() override {
    KernelThreadTest::SetUp();
    ASSERT_TRUE(folder_.made());
    ASSERT_EQ(PrvInitAsyncManager(), SVC_OK);
    ASSERT_EQ(SvcAsyncAllocateContext("Sup: Test queue", &queue_), SVC_OK);
    ASSERT_NE(queue_, 0u);
  }

  void TearDown() override {
    PrvDeinitAsyncManager();
    PrvDeinitFileManager();
    StopThreadManager();
    StopHandleManager();
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    EXPECT_EQ(statistics.blocksInUse, 0u) << "memory left allocated";
    KernelThreadTest::TearDown();
  }

  std::string Path(const std::string& leaf) const { return folder_ / leaf; }

  uint32_t AddCopy(const std::string& source, const std::string& target, uint32_t flag = 0) {
    return SvcAsyncAddToQueue(queue_, SVC_ASYNC_COPY, flag, PATH_MAP_NONE, Path(source).c_str(),
                              PATH_MAP_NONE, Path(target).c_str());
  }

  // Waits until the queue reports completion; false when the bound ran out.
  bool WaitComplete(SVC_ASYNC_ENTRY* failed) {
    return WaitUntil([&] { return SvcAsyncIsQueueComplete(queue_, failed) == 1; });
  }

  void ExpectCounts(uint32_t added, uint32_t processed) {
    uint32_t seenAdded = 99;
    uint32_t seenProcessed = 99;
    ASSERT_EQ(SvcAsyncGetAsyncEntryStatistics(queue_, &seenAdded, &seenProcessed), SVC_OK);
    EXPECT_EQ(seenAdded, added);
    EXPECT_EQ(seenProcessed, processed);
  }

  // Until the entries before the held one have finished and the thread has taken the file
  // layer's handle for the held source, so that entry is in progress.
  bool WaitInProgress(uint32_t finishedBefore) {
    return WaitUntil([&] {
      uint32_t count = 0;
      return Processed() == finishedBefore &&
             SvcGetHandleCountOfType(HANDLE_TYPE_FILE, &count) == SVC_OK && count == 1;
    });
  }

  uint32_t Processed() {
    uint32_t processed = 0;
    EXPECT_EQ(SvcAsyncGetAsyncEntryStatistics(queue_, nullptr, &processed), SVC_OK);
    return processed;
  }

  // Queues a copy of a missing file, which fails and stops the queue, and waits for the stop.
  void StopOnMissingSource(SVC_ASYNC_ENTRY* failed) {
    ASSERT_EQ(AddCopy("missing", "never"), SVC_OK);
    ASSERT_TRUE(WaitComplete(failed));
    ASSERT_NE(failed->result, SVC_OK);
  }

  TempFolder folder_;
  SVC_HANDLE queue_ = 0;
};

TEST_F(FileQueueTest, CopyStopsOnAFailureAndGoesOnAfterResume) {
  WriteFile(Path("one"), "first file");
  WriteFile(Path("two"), "second file");
  SVC_ASYNC_ENTRY failed{};
  StopOnMissingSource(&failed);
  EXPECT_EQ(failed.operation, SVC_ASYNC_COPY);
  EXPECT_EQ(std::string(failed.sourcePath), Path("missing"));
  EXPECT_EQ(std::string(failed.destinationPath), Path("never"));
  EXPECT_EQ(failed.links.next, nullptr);

  ASSERT_EQ(AddCopy("one", "copy-one"), SVC_OK);
  ASSERT_EQ(AddCopy("two", "copy-two"), SVC_OK);
  // Still stopped: the completion test keeps reporting the failure and nothing later runs.
  SVC_ASYNC_ENTRY again{};
  EXPECT_EQ(SvcAsyncIsQueueComplete(queue_, &again), 1u);
  EXPECT_EQ(again.result, failed.result);
  ExpectCounts(3, 1);
  EXPECT_FALSE(fs::exists(Path("copy-one")));
  EXPECT_FALSE(fs::exists(Path("copy-two")));

  ASSERT_EQ(SvcAsyncResumeQueue(queue_), SVC_OK);
  SVC_ASYNC_ENTRY none{};
  ASSERT_TRUE(WaitComplete(&none));
  EXPECT_EQ(none.result, SVC_OK);
  EXPECT_EQ(none.sourcePath[0], '\0');
  ExpectCounts(3, 3);
  EXPECT_EQ(ReadFile(Path("copy-one")), "first file");
  EXPECT_EQ(ReadFile(Path("copy-two")), "second file");
  EXPECT_FALSE(fs::exists(Path("never")));
}

TEST_F(FileQueueTest, ContinueFlagDecidesWhetherAFailureStops) {
  struct Case {
    const char* name;
    uint32_t operation;
    uint32_t continueOnError;
  };
  const Case cases[] = {
      {"copy stops", SVC_ASYNC_COPY, 0},
      {"copy goes on", SVC_ASYNC_COPY, 1},
      {"delete stops", SVC_ASYNC_DELETE, 0},
      {"delete goes on", SVC_ASYNC_DELETE, 7},
  };
  WriteFile(Path("good"), "good data");
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove(Path("after"));
    ASSERT_EQ(SvcAsyncResetQueue(queue_), SVC_OK);
    ASSERT_EQ(SvcAsyncAddToQueue(queue_, item.operation, item.continueOnError, PATH_MAP_NONE,
                                 Path("missing").c_str(), PATH_MAP_NONE, Path("never").c_str()),
              SVC_OK);
    ASSERT_EQ(AddCopy("good", "after"), SVC_OK);
    SVC_ASYNC_ENTRY failed{};
    ASSERT_TRUE(WaitComplete(&failed));
    if (item.continueOnError != 0) {
      EXPECT_EQ(failed.result, SVC_OK);
      ExpectCounts(2, 2);
      EXPECT_EQ(ReadFile(Path("after")), "good data");
      continue;
    }
    EXPECT_NE(failed.result, SVC_OK);
    EXPECT_EQ(failed.operation, item.operation);
    EXPECT_EQ(failed.continueOnError, 0u);
    ExpectCounts(2, 1);
    EXPECT_FALSE(fs::exists(Path("after")));
  }
}

TEST_F(FileQueueTest, DeletesAndUnknownOperationsRunInOrder) {
  WriteFile(Path("doomed"), "x");
  WriteFile(Path("source"), "kept");
  // The copy must run before the delete of its own source for the data to arrive.
  ASSERT_EQ(AddCopy("source", "copy"), SVC_OK);
  ASSERT_EQ(SvcAsyncAddToQueue(queue_, SVC_ASYNC_DELETE, 0, PATH_MAP_NONE, Path("source").c_str(),
                               PATH_MAP_NONE, nullptr),
            SVC_OK);
  ASSERT_EQ(SvcAsyncAddToQueue(queue_, SVC_ASYNC_DELETE, 0, PATH_MAP_NONE, Path("doomed").c_str(),
                               PATH_MAP_NONE, nullptr),
            SVC_OK);
  ASSERT_EQ(SvcAsyncAddToQueue(queue_, 9, 0, PATH_MAP_NONE, Path("nothing").c_str(), PATH_MAP_NONE,
                               nullptr),
            SVC_OK);
  SVC_ASYNC_ENTRY failed{};
  ASSERT_TRUE(WaitComplete(&failed));
  EXPECT_EQ(failed.result, SVC_OK);
  ExpectCounts(4, 4);
  EXPECT_EQ(ReadFile(Path("copy")), "kept");
  EXPECT_FALSE(fs::exists(Path("source")));
  EXPECT_FALSE(fs::exists(Path("doomed")));
}

TEST_F(FileQueueTest, ResetDropsWaitingEntriesAndStartsTheCountsAgain) {
  WriteFile(Path("source"), "data");
  SVC_ASYNC_ENTRY failed{};
  StopOnMissingSource(&failed);
  ASSERT_EQ(AddCopy("source", "dropped-1"), SVC_OK);
  ASSERT_EQ(AddCopy("source", "dropped-2"), SVC_OK);

  ASSERT_EQ(SvcAsyncResetQueue(queue_), SVC_OK);
  ExpectCounts(0, 0);
  SVC_ASYNC_ENTRY none{};
  EXPECT_EQ(SvcAsyncIsQueueComplete(queue_, &none), 1u);
  EXPECT_EQ(none.result, SVC_OK);

  ASSERT_EQ(AddCopy("source", "kept"), SVC_OK);
  ASSERT_TRUE(WaitComplete(&none));
  ExpectCounts(1, 1);
  EXPECT_EQ(ReadFile(Path("kept")), "data");
  EXPECT_FALSE(fs::exists(Path("dropped-1")));
  EXPECT_FALSE(fs::exists(Path("dropped-2")));
}

TEST_F(FileQueueTest, AnEntryInProgressKeepsTheQueueIncomplete) {
  WriteFile(Path("one"), "1");
  WriteFile(Path("two"), "2");
  HeldSource held(Path("held"));
  ASSERT_TRUE(held.made());
  ASSERT_EQ(AddCopy("one", "copy-one"), SVC_OK);
  ASSERT_EQ(AddCopy("two", "copy-two"), SVC_OK);
  ASSERT_EQ(AddCopy("held", "copy-held", 1), SVC_OK);
  ASSERT_TRUE(WaitInProgress(2));
  // The list is empty now: only the entry in hand keeps the queue from being complete.
  EXPECT_EQ(SvcAsyncIsQueueComplete(queue_, nullptr), 0u);
  ExpectCounts(3, 2);
  EXPECT_EQ(ReadFile(Path("copy-two")), "2");

  ASSERT_TRUE(held.LetGo());
  SVC_ASYNC_ENTRY failed{};
  ASSERT_TRUE(WaitComplete(&failed));
  EXPECT_EQ(failed.result, SVC_OK);
  ExpectCounts(3, 3);
  EXPECT_FALSE(fs::exists(Path("copy-held")));
}

TEST_F(FileQueueTest, ResetDuringACopyLetsItFinishAndCountsIt) {
  WriteFile(Path("source"), "data");
  HeldSource held(Path("held"));
  ASSERT_TRUE(held.made());
  ASSERT_EQ(AddCopy("held", "copy-held", 1), SVC_OK);
  ASSERT_TRUE(WaitInProgress(0));
  ASSERT_EQ(AddCopy("source", "dropped-1"), SVC_OK);
  ASSERT_EQ(AddCopy("source", "dropped-2"), SVC_OK);

  ASSERT_EQ(SvcAsyncResetQueue(queue_), SVC_OK);
  ExpectCounts(0, 0);
  ASSERT_TRUE(held.LetGo());
  EXPECT_TRUE(WaitUntil([&] { return Processed() == 1; }));
  ExpectCounts(0, 1);
  EXPECT_EQ(SvcAsyncIsQueueComplete(queue_, nullptr), 1u);
  EXPECT_FALSE(fs::exists(Path("dropped-1")));
  EXPECT_FALSE(fs::exists(Path("dropped-2")));
}

TEST_F(FileQueueTest, ReleaseOfAStoppedQueueEndsItsThread) {
  WriteFile(Path("source"), "data");
  SVC_ASYNC_ENTRY failed{};
  StopOnMissingSource(&failed);
  ASSERT_EQ(AddCopy("source", "waiting"), SVC_OK);
  ASSERT_EQ(SvcAsyncReleaseContext(&queue_), SVC_OK);
  EXPECT_EQ(queue_, 0u);
  uint32_t count = 99;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ASYNC_CONTEXT, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(fs::exists(Path("waiting")));
}

TEST_F(FileQueueTest, RefusedAddsQueueNothing) {
  std::string tooLong(SVC_PATH_BYTES, 'a');
  std::string source = Path("source");
  struct Case {
    const char* name;
    SVC_HANDLE queue;
    uint32_t operation;
    PATH_MAP sourceMap;
    const char* sourcePath;
    PATH_MAP destinationMap;
    const char* destinationPath;
    uint32_t status;
  };
  const Case cases[] = {
      {"no source", queue_, SVC_ASYNC_COPY, 0, nullptr, 0, "x", SVC_BAD_ARGUMENT},
      {"no copy target", queue_, SVC_ASYNC_COPY, 0, source.c_str(), 0, nullptr, SVC_BAD_ARGUMENT},
      {"source too long", queue_, SVC_ASYNC_DELETE, 0, tooLong.c_str(), 0, nullptr,
       SVC_BUFFER_TOO_SMALL},
      {"target too long", queue_, SVC_ASYNC_COPY, 0, source.c_str(), 0, tooLong.c_str(),
       SVC_BUFFER_TOO_SMALL},
      {"map never set", queue_, SVC_ASYNC_DELETE, 41, "leaf", 0, nullptr, SVC_BAD_ARGUMENT},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(SvcAsyncAddToQueue(item.queue, item.operation, 0, item.sourceMap, item.sourcePath,
                                 item.destinationMap, item.destinationPath),
              item.status);
  }
  ExpectCounts(0, 0);
  EXPECT_EQ(SvcAsyncIsQueueComplete(queue_, nullptr), 1u);
}

TEST_F(FileQueueTest, ABadHandleIsRefusedAndCountsAsComplete) {
  SVC_HANDLE stale = queue_;
  ASSERT_EQ(SvcAsyncReleaseContext(&queue_), SVC_OK);
  for (SVC_HANDLE handle : {SVC_HANDLE{0}, stale}) {
    SCOPED_TRACE(handle);
    EXPECT_NE(SvcAsyncAddToQueue(handle, SVC_ASYNC_DELETE, 0, 0, "x", 0, nullptr), SVC_OK);
    EXPECT_NE(SvcAsyncResumeQueue(handle), SVC_OK);
    EXPECT_NE(SvcAsyncResetQueue(handle), SVC_OK);
    uint32_t added = 99;
    EXPECT_NE(SvcAsyncGetAsyncEntryStatistics(handle, &added, nullptr), SVC_OK);
    SVC_ASYNC_ENTRY entry;
    std::memset(&entry, 0xA5, sizeof entry);
    EXPECT_EQ(SvcAsyncIsQueueComplete(handle, &entry), 1u);
    EXPECT_EQ(entry.result, 0u);
    EXPECT_EQ(entry.operation, 0u);
  }
  SVC_HANDLE again = stale;
  EXPECT_NE(SvcAsyncReleaseContext(&again), SVC_OK);
  EXPECT_EQ(again, stale);
  EXPECT_EQ(SvcAsyncAllocateContext(nullptr, &again), SVC_BAD_ARGUMENT);
  EXPECT_EQ(again, 0u);
}

TEST_F(FileQueueTest, PathsUnderAMapAreAppendedToItsDirectory) {
  ASSERT_EQ(SvcSetPathMap(kMap, folder_.path().c_str()), SVC_OK);
  WriteFile(Path("source"), "mapped");
  ASSERT_EQ(SvcAsyncAddToQueue(queue_, SVC_ASYNC_COPY, 0, kMap, "/source", kMap, "sub/target"),
            SVC_OK);
  SVC_ASYNC_ENTRY failed{};
  ASSERT_TRUE(WaitComplete(&failed));
  EXPECT_EQ(failed.result, SVC_OK);
  EXPECT_EQ(ReadFile(Path("sub/target")), "mapped");
}

TEST_F(FileQueueTest, TheManagerStopReleasesEveryQueueLeft) {
  SVC_HANDLE second = 0;
  ASSERT_EQ(SvcAsyncAllocateContext("Sup: Second queue", &second), SVC_OK);
  SVC_ASYNC_ENTRY failed{};
  StopOnMissingSource(&failed);
  PrvDeinitAsyncManager();
  uint32_t count = 99;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ASYNC_CONTEXT, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

// A tree of files, some of them files of compressed blocks, copied through one queue.
TEST_F(FileQueueTest, AGeneratedTreeArrivesByteForByte) {
  constexpr uint32_t kFiles = 100;
  std::mt19937 generator(20261227);
  SVC_HANDLE compressor = 0;
  ASSERT_EQ(SvcAllocateCompressionContext(&compressor), SVC_OK);
  std::vector<std::string> names;
  for (uint32_t index = 0; index < kFiles; ++index) {
    std::string content;
    size_t length = generator() % 200000;
    while (content.size() < length) content += "line " + std::to_string(generator() % 97) + "\n";
    if (index % 3 == 0) content = CompressedCopyFile(compressor, content);
    std::string name = "d" + std::to_string(index % 7) + "/f" + std::to_string(index);
    fs::create_directories(fs::path(Path("source")) / fs::path(name).parent_path());
    WriteFile(Path("source/" + name), content);
    names.push_back(name);
  }
  ASSERT_EQ(SvcReleaseCompressionContext(compressor), SVC_OK);

  for (const std::string& name : names) {
    ASSERT_EQ(AddCopy("source/" + name, "target/" + name), SVC_OK);
  }
  SVC_ASYNC_ENTRY failed{};
  ASSERT_TRUE(WaitComplete(&failed));
  EXPECT_EQ(failed.result, SVC_OK);
  ExpectCounts(kFiles, kFiles);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(Path("target/" + name)), ReadFile(Path("source/" + name)));
  }
}

}  // namespace
