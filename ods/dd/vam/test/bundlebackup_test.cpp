// The backup streams' work on files of a world snapshot, through the bundle manager: each file's
// folders before it and once per object, a file of three names saved once with all of them and
// its later names passed over, an empty file as its descriptor and one empty data header, a
// file that never opens tried five times a second apart on the kernel's clock before it fails
// the stream or, with the skip flag, is recorded and passed over; a cancel ends the stream with
// 66 and no CRITICAL line; a folder met before not opened again while the object keeps its
// filter; one of three streams failing is reported while the others finish the files they are
// in; a file whose pieces the client declines is passed over; the object's size total is the
// bytes read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kheadermanager.h"
#include "kpiecesheadermanager.h"
#include "ksysobjctx.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "thread_int.h"
#include "vam_caught_pieces.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

constexpr auto kBound = std::chrono::seconds(30);
// The client declined a file's pieces.
constexpr uint32_t kStatusDeclined = 5117;
const char kCVolume[] = "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

// The kernel's clock, moved on by each sleep instead of sleeping; the sleeps are counted.
struct HeldClock {
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  static std::atomic<uint32_t>& Sleeps() {
    static std::atomic<uint32_t> sleeps{0};
    return sleeps;
  }
  static uint64_t Read(void*) { return Now().load(); }
  static void Sleep(uint32_t milliseconds, void*) {
    Now().fetch_add(milliseconds);
    Sleeps().fetch_add(1);
  }
};

// What the streams recorded as failed files, and a hook on each chunk written.
class TestHeaderManager : public vam::KHeaderManager {
 public:
  struct Failure {
    uint32_t stream;
    std::string path;
    uint32_t original;
    uint32_t code;
  };

  TestHeaderManager() : KHeaderManager(new vam_memory_io::MemoryIo, "KHeaderManager") {}

  // The step of the file the client declines, as the pieces format declines a file's group.
  enum class Decline { kNothing, kHeader, kData };

  using KHeaderManager::WriteFileData;
  void WriteFileData(uint32_t streamId, KB::KBackupFile const& file) override {
    if (decline == Decline::kData) DeclineIfNamed(file);
    KHeaderManager::WriteFileData(streamId, file);
    if (onData) onData(file);
  }
  void WriteFileHeader(uint32_t streamId, vam::KFileDescriptor const& descriptor,
                       KB::KBackupFile const& file, vam::KClientCtx& context) override {
    if (decline == Decline::kHeader) DeclineIfNamed(file);
    KHeaderManager::WriteFileHeader(streamId, descriptor, file, context);
  }
  void WriteFileError(uint32_t streamId, KB::KString const& path,
                      KB::KError const& error) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      failures_.push_back(
          {streamId, static_cast<char const*>(path), error.GetOriginalCcode(), error.GetCcode()});
    }
    changed_.notify_all();
  }
  std::vector<Failure> Failures() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return failures_;
  }
  bool WaitForFailure() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kBound, [&] { return !failures_.empty(); });
  }
  std::vector<uint8_t> Bytes() {
    const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
    return static_cast<vam_memory_io::MemoryIo&>(GetIo()).stream;
  }

  std::function<void(KB::KBackupFile const&)> onData;
  Decline decline = Decline::kNothing;
  std::string declined;

 private:
  void DeclineIfNamed(KB::KBackupFile const& file) const {
    if (!std::string(static_cast<char const*>(file.GetPath())).ends_with(declined)) return;
    throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceVamExc), kStatusDeclined,
                     KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "KPiecesManager::AddHeader",
                     nullptr);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Failure> failures_;
};

// One file as the bundle holds it: its descriptor's names and the data that followed on its
// stream, closed by an empty data header.
struct Saved {
  uint32_t stream = 0;
  std::vector<std::string> names;
  uint64_t fileSize = 0;
  std::string data;
  uint32_t chunks = 0;
  uint32_t emptyChunks = 0;
  bool closed = false;
};

// The bytes of the data records (id 1) of a Windows backup stream: 20-byte record heads (id,
// attributes, 64-bit size, name size), the name, then the record's bytes.
uint64_t DataStreamBytes(std::string const& stream) {
  constexpr uint32_t kDataRecord = 1;
  uint64_t bytes = 0;
  size_t at = 0;
  while (at + 20 <= stream.size()) {
    auto const* head = reinterpret_cast<uint8_t const*>(stream.data() + at);
    const uint32_t id = bytes::GetU32(head);
    const uint64_t size = bytes::GetU64(head + 8);
    const uint32_t nameSize = bytes::GetU32(head + 16);
    if (id == kDataRecord) bytes += size;
    at += 20 + nameSize + size;
  }
  EXPECT_EQ(at, stream.size());
  return bytes;
}

// Reads the bundle back from its begin to its end. A descriptor on a stream whose file is not
// closed, or data on a stream without a file, is a torn file.
struct Bundle {
  std::vector<Saved> files;
  uint64_t dataBytes = 0;
  bool torn = false;
  bool ended = false;

  explicit Bundle(std::vector<uint8_t> const& bytes) {
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = bytes;
    vam::KHeaderManager reader(io, "KHeaderManager");
    reader.Initialize(nullptr, 0);
    std::map<uint32_t, size_t> open;
    EXPECT_TRUE(reader.ReadHeader());
    EXPECT_EQ(reader.GetCurrentType(), ODS::VamFormat::BUNDLE_BEGIN);
    while (io->readAt < io->stream.size()) {
      EXPECT_TRUE(reader.ReadHeader());
      std::span<uint8_t const> header = reader.GetHeader().Bytes();
      const uint32_t stream = reader.GetHeader().GetBundleHeader().streamId;
      switch (reader.GetCurrentType()) {
        case ODS::VamFormat::FILE_DESCRIPTOR: {
          if (open.count(stream) != 0) torn = true;
          Saved file;
          file.stream = stream;
          for (ODS::VamPathEntry const& entry : ODS::VamRecord::GetFilePathsV1(header)) {
            file.names.push_back(static_cast<char const*>(ODS::VamFromUtf16(entry.longPath)));
          }
          file.fileSize = ODS::VamRecord::GetFileFieldsV1(header).fileSize;
          open[stream] = files.size();
          files.push_back(file);
          break;
        }
        case ODS::VamFormat::FILE_DATA: {
          const auto at = open.find(stream);
          if (at == open.end()) {
            torn = true;
            break;
          }
          std::span<uint8_t const> data = ODS::VamRecord::GetFileData(header);
          Saved& file = files[at->second];
          file.data.append(data.begin(), data.end());
          ++file.chunks;
          dataBytes += data.size();
          if (data.empty()) {
            ++file.emptyChunks;
            file.closed = true;
            open.erase(at);
          }
          break;
        }
        case ODS::VamFormat::BUNDLE_END:
          ended = true;
          EXPECT_EQ(io->readAt, io->stream.size());
          return;
        default:
          ADD_FAILURE() << reader.GetCurrentType();
          return;
      }
    }
  }

  std::vector<std::string> FirstNames() const {
    std::vector<std::string> names;
    for (Saved const& file : files) names.push_back(file.names.front());
    return names;
  }
  Saved const* Find(std::string const& name) const {
    for (Saved const& file : files) {
      if (file.names.front() == name) return &file;
    }
    return nullptr;
  }
};

class BundleBackupTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    // The link names of a file are asked of the kernel's newer calls.
    return {{"volumeset", kCVolume},
            {"modules", VolumeModules() + "export=FindFirstFileNameW\nexport=FindNextFileNameW\n"}};
  }

  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    HeldClock::Now() = 7000 * 1000;
    HeldClock::Sleeps() = 0;
    PrvSetKernelClock(HeldClock::Read, nullptr);
    PrvSetKernelSleep(HeldClock::Sleep, nullptr);
    const fs::path c = fs::path(fresh_world::Environment::Folder()) / "c";
    fs::create_directories(c / "Data" / "sub");
    fs::create_directories(c / "Other");
    content_ = std::string(3000, 'x') + "tail";
    std::ofstream(c / "Data" / "a.txt", std::ios::binary) << content_;
    fs::create_hard_link(c / "Data" / "a.txt", c / "Data" / "sub" / "b.txt");
    fs::create_hard_link(c / "Data" / "a.txt", c / "Other" / "c.txt");
    std::ofstream(c / "Data" / "empty.txt", std::ios::binary);
    for (int folder = 0; folder < 3; ++folder) {
      const fs::path many = c / "Data" / ("many" + std::to_string(folder));
      fs::create_directories(many);
      for (int file = 0; file < 10; ++file) {
        std::ofstream(many / ("f" + std::to_string(file)), std::ios::binary)
            << std::string(100 * (file + 1), static_cast<char>('a' + file));
      }
    }
    for (char const* name : {"big1.bin", "big2.bin"}) {
      std::ofstream(c / "Data" / name, std::ios::binary) << std::string(20000, name[3]);
    }
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    client_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    client_->InitializeForBackup({});
    client_->AddSelectedVolume(KB::KVolume(Text("C:\\")));
    client_->CreateSnapshot();
    ASSERT_EQ(client_->GetSnappedVolumeCount(), 1u);
    objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), nullptr);
    descriptor_ = std::make_unique<vam::KFileDescriptor>();
    descriptor_->Set(Text("C:\\Data"), Text("*"), true);
    snapRoot_ = static_cast<char const*>(client_->GetSnapPath(Text("C:\\")));
    if (snapRoot_.empty() || snapRoot_.back() != '\\') snapRoot_ += '\\';
    bundle_ = std::make_unique<vam::KBundleManager>();
  }

  void TearDown() override {
    bundle_.reset();
    objectCtx_.reset();
    descriptor_.reset();
    client_.reset();
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    VamTest::TearDown();
  }

  void Open(bool several, bool skip) {
    header_ = new TestHeaderManager;
    bundle_->OpenStream(objectCtx_.get(), &object_, 0, header_, several, skip);
    bundle_->SignalBegin();
  }

  // The snapshot's path of a file of C: named below its root.
  std::string SnapPath(std::string const& name) const {
    std::string path = snapRoot_ + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  // Queues files of C: by their path below its root, as the object names them in the snapshot;
  // the status of each queuing (a stream that failed throws its error at the next one).
  std::vector<uint32_t> Add(std::vector<std::string> const& names) {
    std::vector<uint32_t> statuses;
    for (std::string const& name : names) {
      std::error_code error;
      const auto size =
          fs::file_size(fs::path(fresh_world::Environment::Folder()) / "c" / name, error);
      statuses.push_back(StatusOf(
          [&] { bundle_->AddFile(*descriptor_, error ? 0 : size, Text(SnapPath(name))); }));
    }
    return statuses;
  }

  // Reports the streams' errors and closes the bundle: the code thrown, 0 for none.
  uint32_t Finish() {
    const uint32_t status = StatusOf([&] { bundle_->GetStreamManager().ReportStreamErrors(); });
    bundle_->Deinitialize();
    return status;
  }

  std::string content_;
  std::string snapRoot_;
  _tagODSTSK* task_ = nullptr;
  _tagODSOBJECT object_{};
  std::unique_ptr<vam::KFileDescriptor> descriptor_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> objectCtx_;
  std::unique_ptr<vam::KBundleManager> bundle_;
  TestHeaderManager* header_ = nullptr;
};

// One stream, in queue order: the volume root and each folder before the first file in it,
// once; the file of three names once with all of them, its other names' folders after it and
// its later names passed over; the empty file a descriptor and one empty data header; the size
// total the bytes read.
TEST_F(BundleBackupTest, FoldersComeFirstOnceAndAFileOfThreeNamesIsSavedOnce) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStreamDetail));
  Open(false, false);
  EXPECT_EQ(Add({"Data/a.txt", "Data/sub/b.txt", "Data/empty.txt", "Other/c.txt"}),
            std::vector<uint32_t>(4, 0));
  ASSERT_EQ(Finish(), 0u);

  const Bundle bundle(header_->Bytes());
  EXPECT_TRUE(bundle.ended);
  EXPECT_FALSE(bundle.torn);
  const std::vector<std::string> order = {"C:\\",        "C:\\Data\\",      "C:\\Data\\a.txt",
                                          "C:\\Other\\", "C:\\Data\\sub\\", "C:\\Data\\empty.txt"};
  ASSERT_EQ(bundle.FirstNames(), order);
  for (Saved const& file : bundle.files) {
    EXPECT_TRUE(file.closed) << file.names.front();
    EXPECT_EQ(file.stream, 0u);
  }
  Saved const* a = bundle.Find("C:\\Data\\a.txt");
  ASSERT_NE(a, nullptr);
  std::vector<std::string> names = a->names;
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\Data\\a.txt", "C:\\Data\\sub\\b.txt",
                                             "C:\\Other\\c.txt"}));
  EXPECT_EQ(a->fileSize, content_.size());
  EXPECT_NE(a->data.find(content_), std::string::npos);
  Saved const* empty = bundle.Find("C:\\Data\\empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->fileSize, 0u);
  // The backup stream of any file carries its security record: the empty file's only
  // empty chunk is its last, and its stream holds no data.
  EXPECT_EQ(empty->emptyChunks, 1u);
  EXPECT_EQ(DataStreamBytes(empty->data), 0u);
  EXPECT_EQ(DataStreamBytes(a->data), content_.size());
  for (char const* later : {"Data/sub/b.txt", "Other/c.txt"}) {
    EXPECT_EQ(Lines(" already processed " + SnapPath(later) + " entry, or hardlink of entry",
                    vam::kTraceVamStreamDetail)
                  .size(),
              1u)
        << later;
  }
  EXPECT_EQ(objectCtx_->GetSizeTotal(&object_), bundle.dataBytes);
  EXPECT_GT(bundle.dataBytes, content_.size());
  EXPECT_EQ(HeldClock::Sleeps().load(), 0u);
}

// Each open is tried five times a second apart on the kernel's clock; then the stream fails
// with the open's error and saves nothing more, or, with the skip flag, the failure is
// recorded under the file's live path and the next file is saved.
TEST_F(BundleBackupTest, AFileThatNeverOpensCostsFiveTriesThenFailsOrIsSkipped) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  for (bool const skip : {false, true}) {
    SCOPED_TRACE(skip);
    const uint64_t clockBefore = HeldClock::Now().load();
    const uint32_t sleepsBefore = HeldClock::Sleeps().load();
    const size_t errorsBefore = Lines("KBundleStreamManager Stream error ", vam::kTraceVam).size();
    objectCtx_->SetFilter(std::make_shared<vam::KFilter>());
    Open(false, skip);
    const std::vector<uint32_t> queued = Add({"Data/gone.txt", "Data/a.txt"});
    EXPECT_EQ(queued[0], 0u);
    const uint32_t status = Finish();
    // A stream that failed before the next file was queued throws its error there.
    EXPECT_TRUE(queued[1] == 0 || (!skip && queued[1] == status)) << queued[1];
    EXPECT_EQ(HeldClock::Sleeps().load() - sleepsBefore, 5u);
    EXPECT_EQ(HeldClock::Now().load() - clockBefore, 5000u);
    EXPECT_EQ(
        Lines(" Failed to open file " + SnapPath("Data/gone.txt"), vam::kTraceCritical).size(),
        skip ? 2u : 1u);
    const std::vector<TestHeaderManager::Failure> failures = header_->Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, "C:\\Data\\gone.txt");
    EXPECT_EQ(failures[0].original, uint32_t{ERROR_FILE_NOT_FOUND});
    const Bundle bundle(header_->Bytes());
    EXPECT_TRUE(bundle.ended);
    EXPECT_FALSE(bundle.torn);
    if (skip) {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(bundle.FirstNames(),
                (std::vector<std::string>{"C:\\", "C:\\Data\\", "C:\\Data\\a.txt", "C:\\Other\\",
                                          "C:\\Data\\sub\\"}));
    } else {
      EXPECT_NE(status, 0u);
      EXPECT_EQ(status, failures[0].code);
      EXPECT_EQ(Lines("KBundleStreamManager Stream error ", vam::kTraceVam).size(),
                errorsBefore + 1);
      EXPECT_EQ(bundle.FirstNames(), (std::vector<std::string>{"C:\\", "C:\\Data\\"}));
    }
  }
}

// A cancel seen after a chunk ends the stream with 66, the skip flag notwithstanding: the file
// stays without its closing header, nothing after it is saved, no failed file is recorded and
// no CRITICAL line is written.
TEST_F(BundleBackupTest, ACancelEndsTheStreamWith66AndNoCriticalLine) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  const size_t criticalBefore = Lines("", vam::kTraceCritical).size();
  Open(false, true);
  vam::KClientCtx* const client = client_.get();
  header_->onData = [client](KB::KBackupFile const& file) {
    if (std::string(static_cast<char const*>(file.GetPath())).ends_with("big1.bin")) {
      client->SetCancelled();
    }
  };
  const std::vector<uint32_t> queued = Add({"Data/big1.bin", "Data/a.txt"});
  EXPECT_EQ(queued[0], 0u);
  EXPECT_TRUE(queued[1] == 0 || queued[1] == vam::kStatusCancelled) << queued[1];
  EXPECT_EQ(Finish(), vam::kStatusCancelled);
  const Bundle bundle(header_->Bytes());
  EXPECT_TRUE(bundle.ended);
  ASSERT_EQ(bundle.FirstNames(),
            (std::vector<std::string>{"C:\\", "C:\\Data\\", "C:\\Data\\big1.bin"}));
  EXPECT_FALSE(bundle.files.back().closed);
  EXPECT_TRUE(header_->Failures().empty());
  EXPECT_EQ(Lines("", vam::kTraceCritical).size(), criticalBefore);
}

// Two streams are held inside their files until the third has failed to open its file: the
// failure is reported, and the two finish their files, each whole on its own stream.
TEST_F(BundleBackupTest, OneOfThreeStreamsFailingIsReportedWhileTheOthersFinishTheirFiles) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  Open(true, false);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  TestHeaderManager* const header = header_;
  header_->onData = [&](KB::KBackupFile const& file) {
    if (!std::string(static_cast<char const*>(file.GetPath())).ends_with(".bin")) return;
    {
      const std::lock_guard<std::mutex> hold(mutex);
      ++inside;
    }
    changed.notify_all();
    EXPECT_TRUE(header->WaitForFailure());
  };
  EXPECT_EQ(Add({"Data/big1.bin", "Data/big2.bin"}), std::vector<uint32_t>(2, 0));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, kBound, [&] { return inside >= 2; }));
  }
  EXPECT_EQ(Add({"Data/gone.txt"}), std::vector<uint32_t>{0});
  const size_t errorsBefore = Lines("KBundleStreamManager Stream error ", vam::kTraceVam).size();
  const uint32_t status = Finish();
  EXPECT_EQ(Lines("KBundleStreamManager Stream error ", vam::kTraceVam).size(), errorsBefore + 1);

  const Bundle bundle(header_->Bytes());
  EXPECT_TRUE(bundle.ended);
  EXPECT_FALSE(bundle.torn);
  std::vector<uint32_t> streams;
  for (std::string const name : {"C:\\Data\\big1.bin", "C:\\Data\\big2.bin"}) {
    Saved const* file = bundle.Find(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_TRUE(file->closed) << name;
    EXPECT_GE(file->data.size(), 20000u) << name;
    streams.push_back(file->stream);
  }
  EXPECT_NE(streams[0], streams[1]);
  EXPECT_EQ(bundle.Find("C:\\Data\\gone.txt"), nullptr);
  const std::vector<TestHeaderManager::Failure> failures = header_->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].original, uint32_t{ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(status, failures[0].code);
  EXPECT_NE(failures[0].stream, streams[0]);
  EXPECT_NE(failures[0].stream, streams[1]);
  EXPECT_EQ(objectCtx_->GetSizeTotal(&object_), bundle.dataBytes);
}

// Three streams at once over files of several folders and the three names of one file: each
// folder and each file reaches the bundle once, the file of three names with all of them, and
// every file is whole on its stream.
TEST_F(BundleBackupTest, ThreeStreamsSaveEachFolderAndEachFileOnce) {
  Open(true, false);
  std::vector<std::string> names = {"Data/a.txt", "Data/sub/b.txt", "Other/c.txt"};
  for (int folder = 0; folder < 3; ++folder) {
    for (int file = 0; file < 10; ++file) {
      names.push_back("Data/many" + std::to_string(folder) + "/f" + std::to_string(file));
    }
  }
  EXPECT_EQ(Add(names), std::vector<uint32_t>(names.size(), 0));
  ASSERT_EQ(Finish(), 0u);

  const Bundle bundle(header_->Bytes());
  EXPECT_TRUE(bundle.ended);
  EXPECT_FALSE(bundle.torn);
  std::vector<std::string> saved = bundle.FirstNames();
  std::sort(saved.begin(), saved.end());
  std::vector<std::string> expected = {"C:\\", "C:\\Data\\", "C:\\Other\\", "C:\\Data\\sub\\"};
  for (int folder = 0; folder < 3; ++folder) {
    const std::string many = "C:\\Data\\many" + std::to_string(folder) + "\\";
    expected.push_back(many);
    for (int file = 0; file < 10; ++file) expected.push_back(many + "f" + std::to_string(file));
  }
  // The first of the three names to be taken is the one saved.
  int linked = 0;
  for (Saved const& file : bundle.files) {
    EXPECT_TRUE(file.closed) << file.names.front();
    if (file.names.size() != 3) continue;
    ++linked;
    expected.push_back(file.names.front());
  }
  EXPECT_EQ(linked, 1);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(objectCtx_->GetSizeTotal(&object_), bundle.dataBytes);
}

// A folder the stream has met is answered from its path, not opened again, as long as the
// object keeps its filter: 30 files in three folders cost 30 opens and one for each of the five
// folders, every later visit still traced as passed over. Given a new filter, the stream opens
// and saves the folders again, as their ids are new to it.
TEST_F(BundleBackupTest, AFolderMetBeforeIsNotOpenedAgainWhileTheObjectKeepsItsFilter) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStreamDetail));
  const auto skipped = [&](std::string const& name) {
    return Lines(" already processed " + SnapPath(name) + " entry, or hardlink of entry",
                 vam::kTraceVamStreamDetail)
        .size();
  };
  const size_t rootSkippedBefore = skipped("");
  Open(false, false);
  std::vector<std::string> names;
  for (int folder = 0; folder < 3; ++folder) {
    for (int file = 0; file < 10; ++file) {
      names.push_back("Data/many" + std::to_string(folder) + "/f" + std::to_string(file));
    }
  }
  const uint64_t opensBefore = W32SimCallCount("CreateFileW");
  EXPECT_EQ(Add(names), std::vector<uint32_t>(names.size(), 0));
  ASSERT_EQ(StatusOf([&] { bundle_->GetStreamManager().ReportStreamErrors(); }), 0u);
  EXPECT_EQ(W32SimCallCount("CreateFileW") - opensBefore, names.size() + 5);
  EXPECT_EQ(skipped("") - rootSkippedBefore, names.size() - 1);

  objectCtx_->SetFilter(std::make_shared<vam::KFilter>());
  const uint64_t opensAfter = W32SimCallCount("CreateFileW");
  EXPECT_EQ(Add({"Data/many0/f0", "Data/many1/f0"}), std::vector<uint32_t>(2, 0));
  ASSERT_EQ(Finish(), 0u);
  EXPECT_EQ(W32SimCallCount("CreateFileW") - opensAfter, 2u + 4u);

  const Bundle bundle(header_->Bytes());
  EXPECT_TRUE(bundle.ended);
  EXPECT_FALSE(bundle.torn);
  std::vector<std::string> expected;
  for (int folder = 0; folder < 3; ++folder) {
    const std::string many = "C:\\Data\\many" + std::to_string(folder) + "\\";
    if (folder == 0) expected.insert(expected.end(), {"C:\\", "C:\\Data\\"});
    expected.push_back(many);
    for (int file = 0; file < 10; ++file) expected.push_back(many + "f" + std::to_string(file));
  }
  expected.insert(expected.end(), {"C:\\", "C:\\Data\\", "C:\\Data\\many0\\", "C:\\Data\\many0\\f0",
                                   "C:\\Data\\many1\\", "C:\\Data\\many1\\f0"});
  EXPECT_EQ(bundle.FirstNames(), expected);
  EXPECT_EQ(objectCtx_->GetSizeTotal(&object_), bundle.dataBytes);
}

// A file whose pieces the client declines, at its descriptor or at its first chunk, is passed
// over with " Skipping file ": no failure recorded, no CRITICAL line, its bytes not counted, and
// the stream goes on with the next file, also without the skip flag.
TEST_F(BundleBackupTest, AFileTheClientDeclinesIsSkippedAndTheStreamGoesOn) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStream));
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  for (auto const decline :
       {TestHeaderManager::Decline::kHeader, TestHeaderManager::Decline::kData}) {
    const bool atHeader = decline == TestHeaderManager::Decline::kHeader;
    SCOPED_TRACE(atHeader ? "header" : "data");
    const size_t criticalBefore = Lines("", vam::kTraceCritical).size();
    const size_t skippedBefore =
        Lines(" Skipping file " + SnapPath("Data/big1.bin"), vam::kTraceVamStream).size();
    const uint64_t totalBefore = objectCtx_->GetSizeTotal(&object_);
    objectCtx_->SetFilter(std::make_shared<vam::KFilter>());
    Open(false, false);
    header_->decline = decline;
    header_->declined = "big1.bin";
    EXPECT_EQ(Add({"Data/big1.bin", "Data/a.txt"}), std::vector<uint32_t>(2, 0));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Lines(" Skipping file " + SnapPath("Data/big1.bin"), vam::kTraceVamStream).size(),
              skippedBefore + 1);
    EXPECT_EQ(Lines("", vam::kTraceCritical).size(), criticalBefore);
    EXPECT_TRUE(header_->Failures().empty());
    const Bundle bundle(header_->Bytes());
    EXPECT_TRUE(bundle.ended);
    Saved const* a = bundle.Find("C:\\Data\\a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->closed);
    EXPECT_EQ(DataStreamBytes(a->data), content_.size());
    Saved const* big = bundle.Find("C:\\Data\\big1.bin");
    // Declined at its descriptor the file left nothing; at its data, its descriptor alone.
    if (atHeader) {
      EXPECT_EQ(big, nullptr);
    } else {
      ASSERT_NE(big, nullptr);
      EXPECT_EQ(big->chunks, 0u);
    }
    EXPECT_EQ(objectCtx_->GetSizeTotal(&object_) - totalBefore, bundle.dataBytes);
  }
}

// The same stream drives the pieces header manager: a file that never opens is one error
// group of its live path, with its error and no group end, and the stream goes on with the
// next file, whose group holds its metadata and its Win32 streams, its data stream with its
// bytes, and closes with a group end.
TEST_F(BundleBackupTest, InPiecesAFileIsAGroupOfItsStreamsAndOneThatNeverOpensAnErrorGroup) {
  namespace Pieces = ODS::VamPieces;
  objectCtx_->SetFilter(std::make_shared<vam::KFilter>());
  auto* pieces = new vam_caught_pieces::CaughtManager;
  const std::shared_ptr<vam_caught_pieces::Caught> caught = pieces->caught;
  bundle_->OpenStream(objectCtx_.get(), &object_, 0, pieces, false, true);
  bundle_->SignalBegin();
  EXPECT_EQ(Add({"Data/gone.txt", "Data/a.txt"}), std::vector<uint32_t>(2, 0));
  ASSERT_EQ(Finish(), 0u);
  const std::map<uint32_t, std::vector<vam_caught_pieces::Piece>> groups =
      vam_caught_pieces::ByGroup(caught->Taken());
  size_t errors = 0;
  bool saved = false;
  for (auto const& [group, own] : groups) {
    SCOPED_TRACE(group);
    if (own.front().header.type == Pieces::INFO_FILE_ERROR) {
      ++errors;
      ASSERT_EQ(own.size(), 1u);
      EXPECT_EQ(own.front().Text(Pieces::OFF_ERROR_PATH), "C:\\Data\\gone.txt");
      EXPECT_NE(bytes::GetU32(own.front().bytes.data() + Pieces::OFF_ERROR_CODE), 0u);
      continue;
    }
    const vam_caught_pieces::FileSeen file = vam_caught_pieces::Read(own);
    EXPECT_TRUE(file.closed);
    ASSERT_FALSE(file.streams.empty());
    if (own.front().header.fileId == 0xFFFFFFFF) continue;  // the attribute record
    EXPECT_EQ(file.streams.front().dataType, Pieces::DATA_FILE);
    for (auto const& stream : file.streams) {
      if (stream.dataType == Pieces::DATA_WIN32_STREAM && stream.streamType == 1 &&
          stream.data == vam_caught_pieces::Bytes(content_.begin(), content_.end())) {
        saved = true;
      }
    }
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_TRUE(saved) << "a.txt's data stream";
}

// A stream made without a bundle manager has no file's work: each entry fails it with 36.
TEST_F(BundleBackupTest, AStreamWithoutABundleManagerFailsItsEntryWith36) {
  vam::KBundleEntryQueue queue;
  queue.InitializeBackup(nullptr, 4);
  vam::KBundleBackupStream stream(&queue, queue.AddStream());
  vam::KBundleBackupEntry entry(&queue);
  entry.Set(Text(SnapPath("Data/a.txt")), 1, *descriptor_);
  EXPECT_EQ(StatusOf([&] { stream.ProcessEntry(entry); }), 36u);
  queue.Deinitialize();
}

}  // namespace
