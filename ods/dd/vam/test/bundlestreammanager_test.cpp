// The bundle stream manager and bundle manager over streams whose work on a file is recorded
// (and held at a gate where a test needs a stream in the middle of a file): one or three
// streams made at each open, every queued file written once and the errors reported after the
// wait; one of three streams failing ends the wait, the others finish their file and the error
// is thrown with "Stream error "; a cancel ends the wait early without an error; the wait ends
// when the streams end; the free-entry wait ends with 66 at a cancel; the bundle manager's open
// and close drive the header manager in order, its flush on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_sweep.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::ErrorOf;
using vam_test::StatusOf;

constexpr auto kBound = std::chrono::seconds(30);

// What the streams began and finished, and the gate that files named "slow..." wait at.
class Journal {
 public:
  void Began(std::string const& path) {
    {
      const std::lock_guard<std::mutex> hold(m_mutex);
      m_began.push_back(path);
    }
    m_changed.notify_all();
  }
  void Finished(uint32_t stream, std::string const& path) {
    {
      const std::lock_guard<std::mutex> hold(m_mutex);
      m_finished.emplace_back(stream, path);
    }
    m_changed.notify_all();
  }
  // False when the gate stayed shut for the whole bound.
  bool PassGate() {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, kBound, [&] { return m_open; });
  }
  void OpenGate() {
    {
      const std::lock_guard<std::mutex> hold(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  bool WaitBegan(size_t count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, kBound, [&] { return m_began.size() >= count; });
  }
  void Clear() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_began.clear();
    m_finished.clear();
  }
  std::vector<std::pair<uint32_t, std::string>> Finished() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    return m_finished;
  }
  std::vector<std::string> FinishedPaths() {
    std::vector<std::string> paths;
    for (auto const& [stream, path] : Finished()) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_began;
  std::vector<std::pair<uint32_t, std::string>> m_finished;
  bool m_open = false;
};

// Waits at the gate on "slow..."; fails on "bad" and "slowbad" with 4055.
class RecordingStream : public vam::KBundleBackupStream {
 public:
  RecordingStream(vam::KBundleEntryQueue* queue, uint32_t id, Journal* journal)
      : KBundleBackupStream(queue, id), m_journal(journal) {}
  ~RecordingStream() override { Stop(); }

  void ProcessEntry(vam::KBundleStreamEntry& entry) override {
    const std::string path =
        static_cast<char const*>(static_cast<vam::KBundleBackupEntry&>(entry).GetPath());
    m_journal->Began(path);
    if (path.rfind("slow", 0) == 0 && !m_journal->PassGate()) throw ErrorOf(5);
    if (path == "bad" || path == "slowbad") throw ErrorOf(4055);
    m_journal->Finished(GetId(), path);
  }

 private:
  Journal* m_journal;
};

// Records the bundle manager's calls; SignalEnd fails with `endStatus` when it is set.
class RecordingHeaderManager : public vam::KHeaderManager {
 public:
  RecordingHeaderManager(std::vector<std::string>* calls, bool* gone)
      : KHeaderManager(nullptr, "KHeaderManager"), m_calls(calls), m_gone(gone) {}
  ~RecordingHeaderManager() override { *m_gone = true; }

  void Initialize(_tagODSOBJECT* object, uint32_t logicalStreamId) override {
    m_calls->push_back("Initialize " + std::to_string(object != nullptr) + " " +
                       std::to_string(logicalStreamId));
  }
  void SignalBegin() override { m_calls->push_back("SignalBegin"); }
  void SignalEnd() override {
    m_calls->push_back("SignalEnd");
    if (endStatus != 0) throw ErrorOf(endStatus);
  }
  void Flush() override { m_calls->push_back("Flush"); }

  uint32_t endStatus = 0;

 private:
  std::vector<std::string>* m_calls;
  bool* m_gone;
};

class BundleStreamManagerTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }

  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
    objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), nullptr);
    bundle_ = std::make_unique<vam::KBundleManager>();
    Streams().SetBackupStreamMaker([this](vam::KBundleEntryQueue* queue, uint32_t id) {
      return std::make_unique<RecordingStream>(queue, id, &journal_);
    });
  }

  // The gate opens before the streams are joined, so no test leaves one waiting.
  void TearDown() override {
    journal_.OpenGate();
    bundle_.reset();
    objectCtx_.reset();
    client_.reset();
    VamTest::TearDown();
  }

  vam::KBundleStreamManager& Streams() { return bundle_->GetStreamManager(); }

  void Open(bool several) {
    header_ = new RecordingHeaderManager(&calls_, &headerGone_);
    bundle_->OpenStream(objectCtx_.get(), nullptr, 0, header_, several, false);
  }

  void Add(std::vector<std::pair<std::string, uint64_t>> const& files) {
    vam::KFileDescriptor descriptor;
    descriptor.Set(KB::KString("C:\\Data"), KB::KString("*"), true);
    for (auto const& [path, size] : files)
      bundle_->AddFile(descriptor, size, KB::KString(path.c_str()));
  }

  // Bounded: whether some stream has kept an error.
  bool StreamFails() {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      for (uint32_t id = 0; id < Streams().GetStreamCount(); ++id) {
        if (Streams().GetStream(id)->HasStreamError()) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  Journal journal_;
  std::vector<std::string> calls_;
  bool headerGone_ = false;
  RecordingHeaderManager* header_ = nullptr;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> objectCtx_;
  std::unique_ptr<vam::KBundleManager> bundle_;
};

// One stream, or three with several; every queued file written once, one stream in queue
// order; after the report the streams are stopped, every entry back in the pool.
TEST_F(BundleStreamManagerTest, EachOpenMakesItsStreamsAndEveryFileIsWrittenOnce) {
  struct StreamCase {
    bool several;
    size_t streams;
  };
  for (StreamCase const test : {StreamCase{false, 1}, StreamCase{true, 3}}) {
    SCOPED_TRACE(test.streams);
    Open(test.several);
    ASSERT_EQ(Streams().GetStreamCount(), test.streams);
    for (uint32_t id = 0; id < test.streams; ++id) EXPECT_EQ(Streams().GetStream(id)->GetId(), id);
    EXPECT_EQ(Streams().GetQueue().GetFreeCount(), vam::kBackupEntryCount);
    EXPECT_FALSE(Streams().IsAnyStreamActive());

    std::vector<std::pair<std::string, uint64_t>> files;
    std::vector<std::string> paths;
    for (int file = 0; file < 60; ++file) {
      const std::string path = "f" + std::to_string(100 + file);
      files.emplace_back(path, static_cast<uint64_t>((file * 37) % 11));
      paths.push_back(path);
    }
    Add(files);
    Streams().ReportStreamErrors();
    EXPECT_EQ(journal_.FinishedPaths(), paths);
    if (test.streams == 1) {
      std::vector<std::pair<uint32_t, std::string>> inOrder;
      for (std::string const& path : paths) inOrder.emplace_back(0, path);
      EXPECT_EQ(journal_.Finished(), inOrder);
    }
    EXPECT_FALSE(Streams().IsAnyStreamActive());
    EXPECT_EQ(Streams().GetQueue().GetFreeCount(), vam::kBackupEntryCount);
    EXPECT_TRUE(Streams().GetQueue().IsUsedEmpty());

    // The next open of the same manager starts again from stream 0.
    bundle_->Deinitialize();
    EXPECT_FALSE(bundle_->IsOpen());
    EXPECT_FALSE(Streams().IsInitialized());
    EXPECT_EQ(Streams().GetStreamCount(), 0u);
    journal_.Clear();
  }
}

// The failed stream's error ends the wait at once; the two others are stopped after the files
// they are in, which they finish, and the error is thrown with its trace line.
TEST_F(BundleStreamManagerTest, OneOfThreeStreamsFailingIsReportedAfterTheOthersEndTheirFile) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  Open(true);
  Add({{"slow1", 10}, {"slow2", 20}});
  ASSERT_TRUE(journal_.WaitBegan(2));
  // Two streams hold the slow files: the third takes the failing one.
  Add({{"later", 1}, {"bad", 5}});
  ASSERT_TRUE(StreamFails());
  const size_t before = Lines("KBundleStreamManager Stream error ").size();
  // The report holds the stream lock while it waits: the streams are looked up before.
  std::vector<vam::KBundleBackupStream*> streams;
  for (uint32_t id = 0; id < 3; ++id) streams.push_back(Streams().GetStream(id));
  auto report = std::async(std::launch::async,
                           [&] { return StatusOf([&] { Streams().ReportStreamErrors(); }); });
  // The wait ends while the others are still in their files: they are asked to end first.
  const auto end = std::chrono::steady_clock::now() + kBound;
  auto asked = [&] {
    for (vam::KBundleBackupStream* const stream : streams) {
      if (!stream->HasStreamError() && !stream->IsThreadTerminated()) return false;
    }
    return true;
  };
  while (!asked() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(asked());
  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  journal_.OpenGate();
  ASSERT_EQ(report.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(report.get(), 4055u);
  std::vector<std::string> finished = journal_.FinishedPaths();
  EXPECT_TRUE(std::find(finished.begin(), finished.end(), "slow1") != finished.end());
  EXPECT_TRUE(std::find(finished.begin(), finished.end(), "slow2") != finished.end());
  EXPECT_FALSE(Streams().IsAnyStreamActive());
  for (uint32_t id = 0; id < 3; ++id) EXPECT_FALSE(Streams().GetStream(id)->IsActive());
  EXPECT_EQ(Lines("KBundleStreamManager Stream error ").size(), before + 1);
  // The next file hears of the failure too, and its entry goes back to the pool; no stream is
  // started again to take a file queued behind the failure.
  EXPECT_EQ(StatusOf([&] { Add({{"next", 1}}); }), 4055u);
  for (uint32_t id = 0; id < 3; ++id) EXPECT_FALSE(Streams().GetStream(id)->IsActive()) << id;
  EXPECT_EQ(Streams().GetQueue().GetFreeCount() + Streams().GetQueue().GetUsedCount(),
            vam::kBackupEntryCount);
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
}

// A cancel ends the wait though files are still queued, without an error; the stream in its
// file finishes it and takes no further one.
TEST_F(BundleStreamManagerTest, ACancelEndsTheWaitForTheStreamsEarlyWithoutAnError) {
  Open(false);
  Add({{"slow", 1}, {"a", 2}, {"b", 3}});
  ASSERT_TRUE(journal_.WaitBegan(1));
  // The wait holds the stream lock: the stream is looked up before.
  vam::KBundleBackupStream* const stream = Streams().GetStream(0);
  auto wait = std::async(std::launch::async,
                         [&] { return StatusOf([&] { Streams().ReportStreamErrors(); }); });
  client_->SetCancelled();
  // The stop asks the stream to end before it waits for it; the gate opens only then, so the
  // stream cannot have taken another file.
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!stream->IsThreadTerminated() && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(stream->IsThreadTerminated());
  journal_.OpenGate();
  ASSERT_EQ(wait.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(wait.get(), 0u);
  const std::vector<std::pair<uint32_t, std::string>> expected = {{0, "slow"}};
  EXPECT_EQ(journal_.Finished(), expected);
  EXPECT_EQ(Streams().GetQueue().GetUsedCount(), 2u);
  EXPECT_FALSE(stream->IsActive());
}

// Once no stream runs the wait ends though files are queued: the only stream ended by its
// failure, whose error the report then throws.
TEST_F(BundleStreamManagerTest, TheWaitEndsWhenTheStreamsEnd) {
  Open(false);
  Add({{"slowbad", 1}, {"a", 2}, {"b", 3}});
  auto wait = std::async(std::launch::async, [&] { Streams().WaitForAllStreams(); });
  journal_.OpenGate();
  ASSERT_EQ(wait.wait_for(kBound), std::future_status::ready);
  wait.get();
  EXPECT_EQ(Streams().GetQueue().GetUsedCount(), 2u);
  EXPECT_TRUE(journal_.Finished().empty());
  EXPECT_EQ(StatusOf([&] { Streams().ReportStreamErrors(); }), 4055u);
}

// The 8,193rd file waits while every entry is with the stream or queued; a cancel there gives
// 66 and queues nothing.
TEST_F(BundleStreamManagerTest, TheFileAfterTheWholePoolWaitsAndACancelThereGives66) {
  Open(false);
  std::vector<std::pair<std::string, uint64_t>> files;
  files.emplace_back("slow", 1);
  for (uint32_t file = 1; file < vam::kBackupEntryCount; ++file) files.emplace_back("q", file);
  Add(files);
  ASSERT_TRUE(journal_.WaitBegan(1));
  auto next = std::async(std::launch::async, [&] { return StatusOf([&] { Add({{"over", 1}}); }); });
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (Streams().GetQueue().GetFreeWaiters() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_EQ(Streams().GetQueue().GetFreeWaiters(), 1u);
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  client_->SetCancelled();
  ASSERT_EQ(next.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(next.get(), 66u);
  EXPECT_EQ(Streams().GetQueue().GetUsedCount(), vam::kBackupEntryCount - 1);
}

// Without a maker the streams are those that save the files; none is added before the open.
TEST_F(BundleStreamManagerTest, WithoutAStreamMakerTheStreamsAreTheFileSavingOnes) {
  vam::KBundleStreamManager streams;
  EXPECT_EQ(StatusOf([&] { (void)streams.AddBackupStream(); }), 36u);
  EXPECT_EQ(streams.GetStreamCount(), 0u);
  streams.Initialize(bundle_.get(), true);
  EXPECT_TRUE(streams.IsInitialized());
  ASSERT_EQ(streams.GetStreamCount(), 3u);
  for (uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(typeid(*streams.GetStream(id)), typeid(vam::KBundleBackupStream)) << id;
  }
  streams.Deinitialize();
}

// Open binds the header manager and begins; close stops the streams, ends and flushes, the
// flush done and the manager closed when the end fails; the same header manager given again is
// kept, another replaces it.
TEST_F(BundleStreamManagerTest, TheBundleManagerDrivesItsHeaderManagerInOrder) {
  bool firstGone = false;
  auto* first = new RecordingHeaderManager(&calls_, &firstGone);
  bundle_->OpenStream(objectCtx_.get(), nullptr, 4, first, false, true);
  EXPECT_TRUE(bundle_->IsOpen());
  EXPECT_TRUE(bundle_->SkipFailedFiles());
  bundle_->SignalBegin();
  Add({{"a", 1}});
  Streams().ReportStreamErrors();
  bundle_->Deinitialize();
  const std::vector<std::string> expected = {"Initialize 0 4", "SignalBegin", "SignalEnd", "Flush"};
  EXPECT_EQ(calls_, expected);
  EXPECT_FALSE(bundle_->IsOpen());
  bundle_->Deinitialize();
  EXPECT_EQ(calls_.size(), expected.size());

  calls_.clear();
  bundle_->OpenStream(objectCtx_.get(), nullptr, 0, first, true, false);
  EXPECT_FALSE(firstGone);
  EXPECT_EQ(bundle_->GetHeaderManager(), first);
  EXPECT_FALSE(bundle_->SkipFailedFiles());
  first->endStatus = 5;
  EXPECT_EQ(StatusOf([&] { bundle_->Deinitialize(); }), 5u);
  const std::vector<std::string> failed = {"Initialize 0 0", "SignalEnd", "Flush"};
  EXPECT_EQ(calls_, failed);
  EXPECT_FALSE(bundle_->IsOpen());
  EXPECT_FALSE(Streams().IsInitialized());

  bool secondGone = false;
  auto* second = new RecordingHeaderManager(&calls_, &secondGone);
  bundle_->OpenStream(objectCtx_.get(), nullptr, 0, second, false, false);
  EXPECT_TRUE(firstGone);
  EXPECT_EQ(bundle_->GetHeaderManager(), second);
  bundle_->Deinitialize();
  bundle_.reset();
  EXPECT_TRUE(secondGone);
}

}  // namespace
