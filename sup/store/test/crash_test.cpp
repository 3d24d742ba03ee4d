// Killed processes: a child changes an index (or a record file in continuous mode) and tells
// this test what each commit holds; it is killed with SIGKILL at random instants, and after
// every kill the file must reopen whole, holding exactly the changes committed before the kill
// (the unit in flight either wholly in or wholly out).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_unit.h"
#include "index_int.h"
#include "record_int.h"
#include "recordfile_fixture.h"
#include "sup/index.h"
#include "sup/status.h"

extern char** environ;

namespace {

constexpr uint32_t kCreate = 0x823;
constexpr int kLineWaitMs = 20000;
constexpr uint32_t kMostCommitsBetweenKills = 10;
constexpr uint32_t kLongestDelayUs = 1500;

using Versions = std::map<uint32_t, uint32_t>;

// A child's standard output, read line by line with a bound on every wait.
class ChildLines {
 public:
  ~ChildLines() { Reap(); }

  bool Start(const char* kind, const std::string& base, uint32_t seed) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string seedText = std::to_string(seed);
    const char* argv[] = {KR_STORE_CRASH_CHILD, kind, base.c_str(), seedText.c_str(), nullptr};
    const int spawned = posix_spawn(&pid_, KR_STORE_CRASH_CHILD, &actions, nullptr,
                                    const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  // False at the end of the output or when no line came in time.
  bool Next(std::string* line) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, kLineWaitMs) != 1) return false;
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // The child's wait status after SIGKILL; what it wrote before stays to be read.
  int Kill() {
    int status = 0;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }

 private:
  void Reap() {
    Kill();
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Follows the child's lines: the units committed, and the one announced but not committed.
struct Progress {
  std::string pending;
  uint32_t commits = 0;
};

template <typename Apply>
bool Follow(const std::string& line, Progress* progress, Apply apply) {
  if (line == "R") return true;
  if (line[0] == 'P') {
    progress->pending = line;
    return true;
  }
  if (line != "C" || progress->pending.empty()) return false;
  if (!apply(progress->pending)) return false;
  progress->pending.clear();
  ++progress->commits;
  return true;
}

uint32_t Seed() {
  const uint32_t seed = std::random_device{}();
  std::cout << "random seed " << seed << std::endl;
  return seed;
}

class CrashTest : public recordfile_fixture::RecordFilesTest {
 protected:
  CrashTest() : RecordFilesTest("crash") {}

  // Runs a child, lets it commit a few units, kills it a random while later and reads what
  // it said. At least one commit lies between two kills, so each kill falls at another point.
  template <typename Apply>
  void RunAndKill(const char* kind, std::mt19937* random, Progress* progress, Apply apply) {
    ChildLines child;
    ASSERT_TRUE(child.Start(kind, base_, (*random)()));
    std::string line;
    ASSERT_TRUE(child.Next(&line)) << "the child did not start";
    ASSERT_EQ(line, "R");
    const uint32_t target = progress->commits + 1 + (*random)() % kMostCommitsBetweenKills;
    while (progress->commits < target) {
      ASSERT_TRUE(child.Next(&line)) << "the child stopped";
      ASSERT_TRUE(Follow(line, progress, apply)) << line;
    }
    std::this_thread::sleep_for(std::chrono::microseconds((*random)() % kLongestDelayUs));
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself: " << status;
    while (child.Next(&line)) ASSERT_TRUE(Follow(line, progress, apply)) << line;
  }
};

using Keys = std::map<uint32_t, uint32_t>;

uint32_t OpenIndex(const std::string& base, SVC_HANDLE* index) {
  return SvcOpenIndexFile(0, base.c_str(), "Crash", kCreate, SVC_INDEX_MIN_CACHE_KIB,
                          crash_unit::CompareKeys, index);
}

Keys ReadKeys(SVC_HANDLE index) {
  Keys keys;
  SVC_HANDLE cursor = 0;
  EXPECT_EQ(SvcAllocateIndexCursor(index, &cursor), SVC_OK);
  char key[SVC_INDEX_MAX_KEY];
  uint32_t value = 0;
  uint32_t status = SvcFindFirstIndexKey(cursor, key, &value);
  for (; status == SVC_OK; status = SvcFindNextIndexKey(cursor, key, &value)) {
    char expected[SVC_INDEX_MAX_KEY];
    crash_unit::MakeKey(crash_unit::KeyNumber(key), expected);
    EXPECT_STREQ(key, expected);
    EXPECT_TRUE(keys.emplace(crash_unit::KeyNumber(key), value).second) << key;
  }
  EXPECT_EQ(status, SVC_NOT_FOUND);
  EXPECT_EQ(SvcReleaseIndexCursor(cursor), SVC_OK);
  return keys;
}

TEST_F(CrashTest, KilledIndexReopensWithExactlyTheCommittedKeys) {
  constexpr uint32_t kKills = 200;
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Keys committed;
  uint32_t inFlight = 0;
  uint32_t landed = 0;
  Progress progress;
  for (uint32_t kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    RunAndKill("index", &random, &progress,
               [&](const std::string& unit) { return crash_unit::ApplyKeyUnit(unit, &committed); });
    if (HasFatalFailure()) return;
    SVC_HANDLE index = 0;
    ASSERT_EQ(OpenIndex(base_, &index), SVC_OK);
    EXPECT_EQ(PrvCheckIndex(index), SVC_OK);
    const Keys found = ReadKeys(index);
    Keys after = committed;
    if (!progress.pending.empty()) {
      ++inFlight;
      ASSERT_TRUE(crash_unit::ApplyKeyUnit(progress.pending, &after));
      progress.pending.clear();
    }
    if (after != committed && found == after) {
      ++landed;
      committed = after;
    }
    ASSERT_EQ(found.size(), committed.size());
    ASSERT_TRUE(found == committed) << "the index differs from its last commit";
    ASSERT_EQ(SvcCloseIndexFile(index), SVC_OK);
  }
  std::cout << kKills << " kills after " << progress.commits << " commits, " << inFlight
            << " inside a unit (" << landed << " of those units in), " << committed.size()
            << " keys" << std::endl;
  // Most kills must hit a unit on its way to the disk, or the test would prove little.
  EXPECT_GT(inFlight, kKills / 4);
}

// The versions of `versions` that the file holds; a record holding another is left out.
Versions Matching(SVC_HANDLE file, const Versions& versions) {
  Versions found;
  uint8_t header[RECORD_HEADER_BYTES];
  EXPECT_EQ(SvcGetRecordFileHeader(file, header), SVC_OK);
  RecordHeader fields;
  PrvDecodeRecordHeaderFields(header, &fields);
  EXPECT_EQ(fields.active, crash_unit::kRecords);
  if (fields.version == versions.at(crash_unit::kHeaderVersion)) {
    found[crash_unit::kHeaderVersion] = fields.version;
  }
  std::vector<uint8_t> bytes(crash_unit::kRecordSize);
  std::vector<uint8_t> expected(crash_unit::kRecordSize);
  for (uint32_t record = 0; record < crash_unit::kRecords; ++record) {
    EXPECT_EQ(SvcReadRecord(file, record, bytes.data()), SVC_OK);
    crash_unit::RecordBytes(record, versions.at(record), expected.data());
    if (bytes == expected) found[record] = versions.at(record);
  }
  return found;
}

TEST_F(CrashTest, KilledRecordFileReopensWithExactlyTheCommittedRecords) {
  constexpr uint32_t kKills = 100;
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  SVC_HANDLE file = 0;
  ASSERT_EQ(SvcOpenRecordFile(0, base_.c_str(), "Crash", kCreate, crash_unit::kRecordCacheKiB,
                              crash_unit::kRecordSize, &file),
            SVC_OK);
  for (uint32_t i = 0; i < crash_unit::kRecords; ++i) {
    uint32_t record = 0;
    ASSERT_EQ(SvcAllocateRecord(file, &record), SVC_OK);
    ASSERT_EQ(record, i);
  }
  ASSERT_EQ(SvcCloseRecordFile(file), SVC_OK);
  Versions committed;
  for (uint32_t i = 0; i < crash_unit::kRecords; ++i) committed[i] = 0;
  committed[crash_unit::kHeaderVersion] = 0;
  uint32_t inFlight = 0;
  uint32_t landed = 0;
  Progress progress;
  for (uint32_t kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    RunAndKill("record", &random, &progress, [&](const std::string& unit) {
      return crash_unit::ApplyRecordUnit(unit, &committed);
    });
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcOpenRecordFile(0, base_.c_str(), "Crash", kCreate, crash_unit::kRecordCacheKiB,
                                crash_unit::kRecordSize, &file),
              SVC_OK);
    Versions after = committed;
    if (!progress.pending.empty()) {
      ++inFlight;
      ASSERT_TRUE(crash_unit::ApplyRecordUnit(progress.pending, &after));
      progress.pending.clear();
    }
    const Versions before = Matching(file, committed);
    const Versions whole = Matching(file, after);
    ASSERT_EQ(SvcCloseRecordFile(file), SVC_OK);
    if (after != committed && whole == after) {
      ++landed;
      committed = after;
      continue;
    }
    ASSERT_TRUE(before == committed) << "the records differ from their last commit";
  }
  std::cout << kKills << " kills after " << progress.commits << " commits, " << inFlight
            << " inside a unit (" << landed << " of those units in)" << std::endl;
  EXPECT_GT(inFlight, kKills / 4);
}

}  // namespace
