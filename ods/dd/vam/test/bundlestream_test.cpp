// The backup stream's thread over the stream manager's queue, with a stream whose work on an
// entry is recorded: every queued file is worked on once, one stream in queue order; a failing
// entry becomes the stream's kept error (its entry given back, its thread ended, the error
// thrown at its next start and by the queue's wait for a free entry) while the other streams go
// on; a stop ends an idle stream and joins it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kbundleentryqueue.h"
#include "kbundlestream.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_sweep.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::ErrorOf;
using vam_test::StatusOf;

constexpr auto kBound = std::chrono::seconds(30);

// What the streams worked on, in order: the stream and the file's path.
class Journal {
 public:
  void Add(uint32_t stream, std::string path) {
    {
      const std::lock_guard<std::mutex> hold(m_mutex);
      m_done.emplace_back(stream, std::move(path));
    }
    m_changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, kBound, [&] { return m_done.size() >= count; });
  }
  void Clear() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_done.clear();
  }
  std::vector<std::pair<uint32_t, std::string>> Done() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    return m_done;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<uint32_t, std::string>> m_done;
};

// Fails on the file "bad" with 4055 and on "odd" with a standard exception.
class RecordingStream : public vam::KBundleBackupStream {
 public:
  RecordingStream(vam::KBundleEntryQueue* queue, uint32_t id, Journal* journal)
      : KBundleBackupStream(queue, id), m_journal(journal) {}
  ~RecordingStream() override { Stop(); }

  void ProcessEntry(vam::KBundleStreamEntry& entry) override {
    const std::string path =
        static_cast<char const*>(static_cast<vam::KBundleBackupEntry&>(entry).GetPath());
    if (path == "bad") throw ErrorOf(4055);
    if (path == "odd") throw std::runtime_error("odd");
    m_journal->Add(GetId(), path);
  }

 private:
  Journal* m_journal;
};

class BundleStreamTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }

  void MakeStreams(uint32_t count, uint32_t entries = 64) {
    queue_->InitializeBackup(nullptr, entries);
    for (uint32_t made = 0; made < count; ++made) {
      streams_.push_back(
          std::make_unique<RecordingStream>(queue_.get(), queue_->AddStream(), &journal_));
    }
  }

  void Queue(std::vector<std::pair<std::string, uint64_t>> const& files) {
    vam::KFileDescriptor descriptor;
    descriptor.Set(KB::KString("C:\\Data"), KB::KString("*"), true);
    for (auto const& [path, size] : files) {
      auto* entry = static_cast<vam::KBundleBackupEntry*>(queue_->GetFreeEntry());
      entry->Set(KB::KString(path.c_str()), size, descriptor);
      queue_->SubmitBackupEntry(entry);
    }
  }

  void StartAll() {
    for (auto const& stream : streams_) stream->Start();
  }

  // Bounded: the stream that has kept an error and whose thread has ended; null for none.
  RecordingStream* FailedStream() const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      for (auto const& stream : streams_) {
        if (stream->HasStreamError() && !stream->IsActive()) return stream.get();
      }
      std::this_thread::yield();
    }
    return nullptr;
  }

  // The queue's lock is the kernel's: made once the kernel runs, gone before it stops.
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    queue_ = std::make_unique<vam::KBundleEntryQueue>();
  }

  void TearDown() override {
    streams_.clear();
    queue_.reset();
    VamTest::TearDown();
  }

  Journal journal_;
  std::unique_ptr<vam::KBundleEntryQueue> queue_;
  std::vector<std::unique_ptr<RecordingStream>> streams_;
};

TEST_F(BundleStreamTest, OneStreamWorksOnTheFilesInQueueOrderAndAStopJoinsIt) {
  MakeStreams(1);
  Queue({{"a", 30}, {"b", 10}, {"c", 20}});
  StartAll();
  Queue({{"d", 5}, {"e", 50}});
  ASSERT_TRUE(journal_.WaitFor(5));
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}, {0, "e"}};
  EXPECT_EQ(journal_.Done(), expected);
  streams_[0]->Stop();
  EXPECT_FALSE(streams_[0]->IsActive());
  EXPECT_FALSE(streams_[0]->HasStreamError());
  EXPECT_EQ(queue_->GetFreeCount(), 64u);
  // A stopped stream starts again for the next file.
  streams_[0]->Start();
  Queue({{"f", 1}});
  ASSERT_TRUE(journal_.WaitFor(6));
  EXPECT_EQ(journal_.Done().back(), std::make_pair(0u, std::string("f")));
}

TEST_F(BundleStreamTest, ThreeStreamsWorkOnEveryFileOnce) {
  MakeStreams(3, 16);
  StartAll();
  std::vector<std::pair<std::string, uint64_t>> files;
  for (int file = 0; file < 200; ++file) {
    files.emplace_back("f" + std::to_string(file), static_cast<uint64_t>((file * 37) % 101));
  }
  // More files than entries: the queuing waits for the streams to give entries back.
  Queue(files);
  ASSERT_TRUE(journal_.WaitFor(files.size()));
  std::vector<std::string> done;
  for (auto const& [stream, path] : journal_.Done()) {
    EXPECT_LT(stream, 3u);
    done.push_back(path);
  }
  std::vector<std::string> queued;
  for (auto const& [path, size] : files) queued.push_back(path);
  std::sort(done.begin(), done.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(done, queued);
  for (auto const& stream : streams_) stream->Stop();
  for (auto const& stream : streams_) EXPECT_FALSE(stream->IsActive());
  EXPECT_EQ(queue_->GetFreeCount(), 16u);
}

// A KError of the work is kept as it is; anything else thrown becomes an error of its own: both
// end the stream, which gives its entry back and is not started again.
TEST_F(BundleStreamTest, AFailingFileEndsItsStreamWithTheErrorKeptWhileTheOthersGoOn) {
  struct FailCase {
    char const* file;
    uint32_t code;
  };
  for (FailCase const test : {FailCase{"bad", 4055u}, FailCase{"odd", 122u}}) {
    SCOPED_TRACE(test.file);
    streams_.clear();
    journal_.Clear();
    MakeStreams(3, 8);
    StartAll();
    Queue({{test.file, 7}});
    RecordingStream* const failed = FailedStream();
    ASSERT_NE(failed, nullptr);
    for (auto const& stream : streams_) {
      if (stream.get() != failed) {
        EXPECT_FALSE(stream->HasStreamError());
      }
    }
    EXPECT_EQ(failed->GetStreamError().GetOriginalCcode(), test.code);
    EXPECT_EQ(StatusOf([&] { failed->Start(); }), test.code);
    EXPECT_FALSE(failed->IsActive());
    EXPECT_EQ(queue_->GetFreeCount(), 8u);

    // The two left take every further file.
    Queue({{"x", 1}, {"y", 2}, {"z", 3}});
    ASSERT_TRUE(journal_.WaitFor(3));
    for (auto const& [stream, path] : journal_.Done()) EXPECT_NE(stream, failed->GetId());

    // The queue's wait for a free entry ends with the stream's error once the pool is out.
    std::vector<vam::KBundleStreamEntry*> entries;
    while (queue_->GetFreeCount() != 0) entries.push_back(queue_->GetFreeEntry());
    EXPECT_EQ(StatusOf([&] { (void)queue_->GetFreeEntry(); }), test.code);
    for (vam::KBundleStreamEntry* entry : entries) queue_->FreeEntry(entry);
  }
}

// An idle stream waits on the queue's wake-up; a stop wakes and joins it, and a stream never
// started stops at once.
TEST_F(BundleStreamTest, AStopEndsIdleAndUnstartedStreams) {
  MakeStreams(3);
  streams_[0]->Start();
  streams_[2]->Start();
  for (auto const& stream : streams_) stream->Stop();
  for (auto const& stream : streams_) {
    EXPECT_FALSE(stream->IsActive());
    EXPECT_FALSE(stream->HasStreamError());
  }
  EXPECT_TRUE(journal_.Done().empty());
}

}  // namespace
