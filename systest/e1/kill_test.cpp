// A backup killed with SIGKILL loses no completed backup. On one node's tree a first backup of
// the medium test set and the catalog object completes; then the same job runs again, by hand or
// through a "now" schedule, and the node is killed at a seeded instant of that run, taken from
// the node's traced lines as it runs (the mount, the Nth object the data stream queues, the
// catalog agent's hold of the catalog's files in continuous mode and their leaving it, the
// release of the device at the session's end, the run's status entry) plus a seeded delay. The
// stopped catalog then validates, the node starts again on the same tree and answers, the
// history holds the first run as completed and the killed one as stopped (66), or as completed
// where the kill came after its status entry, and the backup still restores whole below the
// small set (the test agent's zero check) with the catalog beside the live one: wherever the
// first backup's catalog copy is still the newest, as the very "rst " files, names and bytes, that
// a restore right after the first backup gave. A job run by hand is not run again; one whose
// "now" schedule the kill left unserved reruns at the restarted queue's first scan. A last run of
// the job then completes, on another cartridge where the kill left the medium's end of data
// before the catalog's last position on it, and restores whole too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using node_fixture::NodeTest;
using program_tree::Launch;
using program_tree::Process;

constexpr char kJob[] = "Daily";
constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kSets[] = "%databaseMachine%/Test Data Sets/";
constexpr char kCatalogObject[] = "%databaseMachine%/Catalog database";
constexpr char kMediumSet[] = "Medium     Data Objects";
constexpr char kSmallSet[] = "Small      Data Objects";
constexpr int kObjects = 100;
// The medium objects and the catalog object; the machine they stand below is selected too.
constexpr int kBackedUp = kObjects + 1;
constexpr int kSelected = kBackedUp + 1;
constexpr uint32_t kScheduleNow = 1;
constexpr uint32_t kStopped = 66;
// The traced lines the instants are taken from: the mount opens the drive, the data stream queues
// each object for the backup, the catalog agent puts the catalog's files in continuous mode,
// starts to read them and ends the mode (each file's log written back into its main file) before
// it reports the size, the session's end releases the device, and the job's figures are updated
// once the run's status entry is written.
constexpr char kMountLine[] = "Mnt: Opening device";
constexpr char kObjectLine[] = "OdsBkp: Submitting object to backup queue";
constexpr char kContinuousLine[] = "ODB: Call DtbClsBeginBackup";
constexpr char kCatalogReadLine[] = "ODB: Start backing up database directory";
constexpr char kContinuousEndLine[] = "ODB: Call DtbClsEndBackup";
constexpr char kContinuousEndedLine[] = "ODB: Total backup size low";
constexpr char kEndLine[] = "Bkp: Releasing device";
constexpr char kStatusLine[] = "Tsk: Updating Daily task statistics";
constexpr char kTaskCreated[] = "Tsk: Creating task Daily";
constexpr char kCountedFull[] = "media counted as full";
// A restored catalog waits beside the live one as files of this prefix.
constexpr char kRestored[] = "rst ";
// Seeded delays after the traced line: up to this, and up to the short one where the span under
// test lasts only milliseconds. The catalog agent's read of the catalog's files in continuous
// mode, and the end of that mode, each last only a few ms under the sanitisers (the read as
// little as 4), about what the test's own wake-up can take on a loaded machine, so those kills
// follow their line at once.
constexpr int kDelayMs = 150;
constexpr int kShortDelayMs = 4;
constexpr int kNoDelayMs = 0;
constexpr uint32_t kSeed = 0x6B696C6C;
constexpr auto kTailPoll = std::chrono::milliseconds(5);
constexpr auto kHistoryPoll = std::chrono::seconds(2);

// How the killed run starts: as a run by hand, or through a "now" schedule the queue serves.
enum class Start { kByHand, kNow };

struct Instant {
  const char* line;
  int ordinal;  // the kill follows the ordinal-th such line of the run
  Start start;
  int delayMs = kDelayMs;  // the seeded delay's bound
};

constexpr Start kHand = Start::kByHand;
constexpr Start kNow = Start::kNow;

// The instants, one to a case: a kill, the catalog's repair at the next start and the checks
// after it take minutes under the sanitisers, and ctest runs the cases side by side. Twenty
// seeded ones during the run, one just after its status entry, and one while the catalog's files
// leave continuous mode one after the other.
constexpr Instant kInstants[] = {
    {kMountLine, 1, kHand},
    {kObjectLine, 1, kHand},
    {kObjectLine, 2, kHand},
    {kObjectLine, 3, kHand},
    {kObjectLine, 5, kHand},
    {kObjectLine, 10, kHand},
    {kObjectLine, 25, kHand},
    {kObjectLine, 30, kHand},
    {kObjectLine, 40, kNow},
    {kObjectLine, 50, kHand},
    {kObjectLine, 60, kHand},
    {kObjectLine, 75, kHand},
    {kObjectLine, 90, kHand},
    {kObjectLine, 99, kHand},
    {kObjectLine, 100, kHand},
    {kEndLine, 1, kHand},
    {kMountLine, 1, kNow},
    {kCatalogReadLine, 1, kHand, kNoDelayMs},
    {kCatalogReadLine, 1, kHand, kNoDelayMs},
    {kCatalogReadLine, 1, kNow, kNoDelayMs},
    {kStatusLine, 1, kHand, kShortDelayMs},
    {kContinuousEndLine, 1, kHand, kNoDelayMs},
};
constexpr int kCases = static_cast<int>(std::size(kInstants));

// The node's traced lines as they are written: each file of its log folder read on from where
// the last read of that file ended, whole lines only. Files are told apart by their inode and
// first line, as the log is rotated by renaming. A wait for more is woken by the folder's
// change notices, so a kill can follow a line within the few milliseconds the instant needs.
class LogTail {
 public:
  explicit LogTail(fs::path folder)
      : folder_(std::move(folder)), notices_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (notices_ >= 0) inotify_add_watch(notices_, folder_.c_str(), IN_MODIFY | IN_CREATE);
  }
  ~LogTail() {
    if (notices_ >= 0) close(notices_);
  }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  // Until the folder changes or the bound passes; the notices are used up.
  void Wait(std::chrono::milliseconds bound) {
    if (notices_ < 0) {
      std::this_thread::sleep_for(bound);
      return;
    }
    pollfd wait{notices_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(bound.count())) <= 0) return;
    char drained[4096];
    while (read(notices_, drained, sizeof drained) > 0) {
    }
  }

  std::vector<std::string> Read() {
    std::vector<std::string> lines;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
      struct stat file {};
      if (stat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // An inode of a removed file comes back for a later one, which starts with a header of
      // its own.
      std::string first;
      std::getline(in, first);
      off_t& at = offsets_[std::to_string(file.st_ino) + " " + first];
      if (file.st_size < at) at = 0;
      in.clear();
      in.seekg(at);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const size_t end = text.rfind('\n');
      if (end == std::string::npos) continue;
      at += static_cast<off_t>(end + 1);
      std::istringstream whole(text.substr(0, end + 1));
      for (std::string line; std::getline(whole, line);) lines.push_back(line);
    }
    return lines;
  }

 private:
  fs::path folder_;
  int notices_;
  std::map<std::string, off_t> offsets_;
};

// A run as `show history` lists it.
struct Listed {
  uint32_t completion = 0;
  int selected = 0;
  int completed = 0;
  int failed = 0;
};

std::vector<Listed> Listing(const std::vector<std::string>& lines) {
  const std::regex entry(
      ": completion code ([0-9]+), ([0-9]+) selected, ([0-9]+) completed \\([0-9]+ bytes\\), "
      "([0-9]+) failed");
  std::vector<Listed> runs;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, entry)) continue;
    runs.push_back(Listed{static_cast<uint32_t>(std::stoul(match[1].str())),
                          std::stoi(match[2].str()), std::stoi(match[3].str()),
                          std::stoi(match[4].str())});
  }
  return runs;
}

// A restored catalog's files: each name without its prefix, and its bytes.
using RestoredSet = std::map<std::string, std::string>;

RestoredSet RestoredFiles(const fs::path& directory) {
  RestoredSet files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind(kRestored, 0) == 0)
      files[name.substr(sizeof kRestored - 1)] = node_fixture::ReadFile(entry.path());
  }
  return files;
}

// Where two sets differ: the names only one holds, and the first differing byte of each file
// both hold.
std::string Differences(const RestoredSet& expected, const RestoredSet& actual) {
  std::string text;
  for (const auto& [name, bytes] : expected) {
    const auto other = actual.find(name);
    if (other == actual.end()) {
      text += "missing " + name + "\n";
      continue;
    }
    const auto [at, ignored] =
        std::mismatch(bytes.begin(), bytes.end(), other->second.begin(), other->second.end());
    if (at != bytes.end() || bytes.size() != other->second.size())
      text += name + ": " + std::to_string(bytes.size()) + " and " +
              std::to_string(other->second.size()) + " bytes, first difference at " +
              std::to_string(at - bytes.begin()) + "\n";
  }
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) text += "unexpected " + name + "\n";
  }
  return text;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class KillTest : public NodeTest, public testing::WithParamInterface<int> {
 protected:
  std::string TraceClasses() const override {
    return "MODULE,REGISTRAR,RESOURCE,DTBBKP,DTBDEV,ODSBKP,DTB,TASK,ODB";
  }

  // Of the lines traced since the node's restart (the node's and its job programs'), the last
  // that name a registration pass or an instance it failed or deferred, a host scan, a task's
  // steps, a host or device cleaned up, a dropped machine or 1037, whole with their times: what
  // a failure's message shows of a run that found its machine unreachable.
  static std::string RegistrationLines(const std::vector<std::string>& lines) {
    constexpr size_t kShown = 80;
    std::vector<std::string> marked;
    for (const std::string& line : lines) {
      for (const char* mark : {"Reg: Registration", "Reg: Failed", "Reg: Deferred",
                               "Mac: ", "Tsk: ", "Bkp: Cleanup", "machine dropped", "1037"}) {
        if (line.find(mark) == std::string::npos) continue;
        marked.push_back(line);
        break;
      }
    }
    const size_t from = marked.size() > kShown ? marked.size() - kShown : 0;
    return Joined({marked.begin() + static_cast<std::ptrdiff_t>(from), marked.end()});
  }

  // The node runs and its library's drive has registered since it started.
  void WaitForDrive(size_t earlier) {
    const std::string registered = std::string("Reg: Successfully registered object ") + kDrive;
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kLogBound;
    while (Matching(registered).size() <= earlier) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << registered;
      std::this_thread::sleep_for(node_fixture::kLogPoll);
    }
  }

  size_t Registrations() const {
    return Matching(std::string("Reg: Successfully registered object ") + kDrive).size();
  }

  static std::vector<std::string> BackupCommand() {
    std::vector<std::string> command{"backup", kJob};
    for (int object = 0; object < kObjects; ++object)
      command.push_back(std::string(kSets) + kMediumSet + "/Medium     Data Object " +
                        std::to_string(object));
    command.push_back(kCatalogObject);
    return command;
  }

  // The job's runs as its history lists them, oldest first.
  std::vector<Listed> History() {
    std::vector<std::string> lines;
    EXPECT_EQ(Job({"show", "history", kJob}, &lines), 0) << testing::PrintToString(lines);
    return Listing(lines);
  }

  // The backup restores whole below the small set, the agent's zero check passing only on the
  // bytes it wrote, and the catalog in place beside the live one: with a reference, the "rst "
  // set it leaves holds the reference's names and bytes.
  void ExpectRestoresWhole(const RestoredSet* reference = nullptr) {
    std::vector<std::string> lines;
    EXPECT_EQ(Job({"restore", kJob, "--to", std::string(kSets) + kSmallSet}, &lines), 0)
        << testing::PrintToString(lines);
    const std::string all = std::to_string(kBackedUp);
    EXPECT_TRUE(
        Has(lines, "Completion code 0: " + all + " selected, " + all + " completed, 0 failed"))
        << testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "Restored in place: Catalog database")) << testing::PrintToString(lines);
    if (reference == nullptr) return;
    const RestoredSet restored = RestoredFiles(tree_ / "database");
    EXPECT_FALSE(restored.empty()) << "no restored catalog";
    EXPECT_EQ(Differences(*reference, restored), "") << "the first restore's set differs";
  }

  // Restores the first backup and keeps its "rst " set, then removes the set from the tree as a
  // user keeping the live catalog does: left there, it would replace the live catalog at the
  // restart after the kill.
  void KeepFirstRestore(RestoredSet* reference) {
    ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole());
    const fs::path database = tree_ / "database";
    *reference = RestoredFiles(database);
    ASSERT_FALSE(reference->empty()) << "no restored catalog";
    for (const auto& [name, bytes] : *reference)
      ASSERT_TRUE(fs::remove(database / (kRestored + name)));
  }

  // The count a client step named `name` writes for its argument.
  int Counted(const std::string& name, const std::string& argument) {
    const std::vector<Line> lines = Run({name + ":" + argument});
    const Line* counted = Find(lines, name);
    if (counted == nullptr || counted->status != 0) {
      ADD_FAILURE() << Describe(lines);
      return -1;
    }
    return std::stoi(counted->value);
  }

  int Media() { return Counted("media", kJob); }

  // The versions the catalog holds of its own object.
  int CatalogCopies() { return Counted("instances", kCatalogObject); }

  // Starts the job again, as a run by hand, or by giving it a "now" schedule.
  void StartRun(Start start = Start::kByHand) {
    const std::string step = start == Start::kByHand ? std::string("run:") + kJob
                                                     : std::string("schedule:") + kJob + ":" +
                                                           std::to_string(kScheduleNow);
    const std::vector<Line> lines = Run({step});
    const Line* run = Find(lines, step.substr(0, step.find(':')));
    ASSERT_NE(run, nullptr) << Describe(lines);
    ASSERT_EQ(run->status, 0u) << Describe(lines);
  }

  // Until the ordinal-th line holding the text since the tail's last read; every line read
  // goes to `read`.
  static bool WaitForLine(LogTail* tail, const Instant& instant, std::vector<std::string>* read) {
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kJobBound;
    int seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<std::string> lines = tail->Read();
      read->insert(read->end(), lines.begin(), lines.end());
      for (const std::string& line : lines) seen += line.find(instant.line) != std::string::npos;
      if (seen >= instant.ordinal) return true;
      tail->Wait(kTailPoll);
    }
    return false;
  }

  static size_t Count(const std::vector<std::string>& lines, const char* text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [text](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  void KillNode() {
    service_->Kill();
    service_->ReadToEnd();
    EXPECT_EQ(service_->WaitForExit(), -1) << "killed";
  }

  // The stopped node's catalog, validated by the catalog module in a process of its own: the
  // status of its line, and the catalog's traced lines of the validation in `traced`.
  uint32_t Validate(std::vector<std::string>* traced) {
    const fs::path program = tree_ / "lin" / "x86_64" / "krsysdowngrade";
    if (!fs::exists(program))
      fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysdowngrade", program);
    LogTail tail(tree_ / "log");
    tail.Read();
    Process validate;
    if (!validate.Start(Launch{program, {}, tree_ / "root"}, {"validate"})) {
      ADD_FAILURE() << "krsysdowngrade did not start";
      return Line{}.status;
    }
    validate.CloseInput();
    // The catalog's start repairs the files a kill left open first, which takes longer than one
    // read's bound.
    std::vector<std::string> lines;
    const int exitCode =
        Finish(&validate, std::chrono::steady_clock::now() + node_fixture::kJobBound, &lines);
    *traced = Traced(tail.Read());
    Line line;
    for (const std::string& text : lines) line = node_fixture::Parse(text);
    EXPECT_EQ(line.step, "validate") << testing::PrintToString(lines);
    EXPECT_EQ(exitCode == 0, line.status == 0) << testing::PrintToString(lines);
    return line.status;
  }

  // A process's traced lines without the noise of the device and registration tracing, the
  // last ones.
  static std::vector<std::string> Traced(const std::vector<std::string>& lines) {
    constexpr size_t kShown = 80;
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      bool noise = false;
      for (const char* text : {"device class handle", "Reg: ", "Osd: ", "Msg: ", "Mod: "})
        noise |= line.find(text) != std::string::npos;
      if (!noise) kept.push_back(line);
    }
    if (kept.size() > kShown) kept.erase(kept.begin(), kept.end() - kShown);
    return kept;
  }

  // Until the history holds `count` runs; those runs.
  std::vector<Listed> WaitForRuns(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kJobBound;
    std::vector<Listed> runs = History();
    while (runs.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kHistoryPoll);
      runs = History();
    }
    return runs;
  }
};

TEST_P(KillTest, AKilledBackupLosesNoCompletedBackup) {
  const uint32_t seed = kSeed + static_cast<uint32_t>(GetParam());
  std::mt19937 random(seed);
  const Instant& instant = kInstants[GetParam()];
  std::uniform_int_distribution<int> delays(0, instant.delayMs);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  ASSERT_NO_FATAL_FAILURE(WaitForDrive(0));

  std::vector<std::string> lines;
  ASSERT_EQ(Job(BackupCommand(), &lines), 0) << testing::PrintToString(lines);
  ASSERT_TRUE(Has(lines, "Completion code 0: " + std::to_string(kSelected) + " selected, " +
                             std::to_string(kBackedUp) + " completed, 0 failed"))
      << testing::PrintToString(lines);
  RestoredSet first;
  ASSERT_NO_FATAL_FAILURE(KeepFirstRestore(&first));

  const bool scheduled = instant.start == Start::kNow;
  const bool afterStatus = std::string_view(instant.line) == kStatusLine;
  const int delay = delays(random);
  SCOPED_TRACE(testing::Message() << "killed " << delay << " ms after line " << instant.ordinal
                                  << " \"" << instant.line << "\" of a run "
                                  << (scheduled ? "the \"now\" schedule started" : "by hand"));
  // A rerun takes its cartridge before the test could look, so the media are counted before the
  // killed run.
  const int mediaBefore = Media();
  const size_t fullBefore = Matching(kCountedFull).size();
  LogTail tail(tree_ / "log");
  tail.Read();
  ASSERT_NO_FATAL_FAILURE(StartRun(instant.start));
  std::vector<std::string> run;
  ASSERT_TRUE(WaitForLine(&tail, instant, &run));
  // The instant itself is what is under test: a seeded time past the traced line.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  KillNode();
  const std::vector<std::string> rest = tail.Read();
  run.insert(run.end(), rest.begin(), rest.end());
  // What the instants of the catalog agent are there for: the kill came while the catalog's
  // files were in continuous mode.
  if (std::string_view(instant.line) == kCatalogReadLine) {
    EXPECT_GT(Count(run, kContinuousLine), Count(run, kContinuousEndLine))
        << "the catalog's files had left continuous mode";
  }
  if (std::string_view(instant.line) == kContinuousEndLine) {
    EXPECT_GT(Count(run, kContinuousEndLine), Count(run, kContinuousEndedLine))
        << "the catalog's files had all left continuous mode";
  }
  const size_t runs = 2;

  std::vector<std::string> traced;
  const uint32_t validated = Validate(&traced);
  const size_t earlier = Registrations();
  LogTail restarted(tree_ / "log");
  restarted.Read();
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(WaitForDrive(earlier));
  // The "now" schedule the kill left unserved starts the job again at the queue's first scan,
  // with no request of the test's; a run by hand is not run again.
  std::vector<Listed> history = scheduled ? WaitForRuns(runs + 1) : History();
  ASSERT_EQ(history.size(), scheduled ? runs + 1 : runs) << "every run listed, none lost";
  EXPECT_EQ(history.front().completion, 0u);
  EXPECT_EQ(history.front().completed, kBackedUp);
  EXPECT_EQ(history.front().failed, 0);
  const Listed& killed = history[1];
  if (afterStatus) {
    // Its status entry written, nothing of the run is lost with the process.
    EXPECT_EQ(killed.completion, 0u);
    EXPECT_EQ(killed.completed, kBackedUp);
    EXPECT_EQ(killed.failed, 0);
  } else if (std::string_view(instant.line) == kEndLine && killed.completion == 0) {
    // A kill after the run's own status entry finds it completed; any earlier one leaves it
    // stopped.
    EXPECT_EQ(killed.completed, kBackedUp);
  } else {
    EXPECT_EQ(killed.completion, kStopped);
    EXPECT_LE(killed.completed, kBackedUp);
  }
  std::vector<std::string> sinceRestart = restarted.Read();
  if (scheduled) {
    EXPECT_EQ(Count(sinceRestart, kTaskCreated), 1u) << "the rerun's task only";
    EXPECT_EQ(history.back().completion, 0u);
    EXPECT_EQ(history.back().completed, kBackedUp);
    EXPECT_EQ(history.back().failed, 0);
  }
  // The killed catalog validates, whether its next start repaired it or found every file
  // written back whole.
  EXPECT_EQ(validated, 0u) << Joined(traced);
  // The restore takes the catalog's newest copy: the first backup's unless the killed run
  // recorded one of its own (its status entry written, or its catalog object done before the
  // kill) or a rerun completed. Only the first backup's copy has a reference to equal.
  const int copies = CatalogCopies();
  SCOPED_TRACE(testing::Message() << copies << " catalog copies");
  // Killed before the catalog object could be done (at the latest inside its read, which comes
  // after the last medium object's), the run recorded no copy of it. Later instants may find
  // the object done, and compare only where it was not.
  const std::string_view line = instant.line;
  const bool beforeCatalogObject = line == kMountLine || line == kCatalogReadLine ||
                                   (line == kObjectLine && instant.ordinal < kObjects);
  if (!scheduled && beforeCatalogObject) {
    EXPECT_EQ(copies, 1);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(copies == 1 ? &first : nullptr));

  // A last run completes, by hand where the schedule did not start one. Where a kill left the
  // medium's end of data at or before the catalog's last position on it, that medium counts as
  // full and the run takes another cartridge.
  if (!scheduled) {
    ASSERT_NO_FATAL_FAILURE(StartRun());
    history = WaitForRuns(runs + 1);
    ASSERT_EQ(history.size(), runs + 1);
  }
  const std::vector<std::string> lastRun = restarted.Read();
  sinceRestart.insert(sinceRestart.end(), lastRun.begin(), lastRun.end());
  EXPECT_EQ(history.back().completion, 0u) << RegistrationLines(sinceRestart);
  EXPECT_EQ(history.back().completed, kBackedUp);
  EXPECT_EQ(history.back().failed, 0);
  const int mediaAfter = Media();
  EXPECT_GE(mediaAfter, 1);
  if (Matching(kCountedFull).size() > fullBefore) {
    EXPECT_GT(mediaAfter, mediaBefore) << testing::PrintToString(Matching(kCountedFull));
  }
  // The last run's catalog copy is the newest now, so this set has no reference.
  ExpectRestoresWhole();
}

INSTANTIATE_TEST_SUITE_P(Instants, KillTest, testing::Range(0, kCases));

}  // namespace
