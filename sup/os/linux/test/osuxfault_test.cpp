// The OS layer's switchable system-call table: the n-th call of a kind fails with the errno a
// test chose and the others go through, calls are counted, and the guard restores the real
// calls.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "osux_fixture.h"
#include "sup/osd.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "syscall_faults.h"

namespace {

using osux::Call;
using osux_fixture::TempDir;
namespace sys = osux::sys;

// Passed as the fallback when a test works out the status it expects. ENOSPC has its own code in
// the table, so that expectation does not come out as this value.
constexpr uint32_t kFileDefault = 122;  // SvcExt* file calls' default status

// 0 for a call that went through, else its errno.
int Outcome(bool ok) {
  // errno means something only straight after the failed call, so the helpers below take the
  // outcome before they close or clean up anything.
  return ok ? 0 : errno;
}

// Set-up and tear-down use the global :: calls, which bypass the switchable table. They are
// therefore neither counted nor made to fail, and a test's counts begin at 0 although the file was
// already opened and written. The static helpers share one signature so that they fit
// KindCase::run, and each makes a single call through the table.
class SystemCallFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "file";
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(descriptor_, -1);
    ASSERT_EQ(::write(descriptor_, "abc", 3), 3);
  }
  void TearDown() override {
    if (descriptor_ != -1) ::close(descriptor_);
  }

  // Overwriting the byte at offset 0 keeps the file at three bytes, the length that Stat checks
  // for.
  static int Write(SystemCallFaultTest& t, int) {
    return Outcome(sys::pwrite(t.descriptor_, "x", 1, 0) == 1);
  }
  static int Read(SystemCallFaultTest& t, int) {
    char byte;
    return Outcome(sys::pread(t.descriptor_, &byte, 1, 0) == 1);
  }
  static int Sync(SystemCallFaultTest& t, int) { return Outcome(sys::fsync(t.descriptor_) == 0); }
  // The size check shows that a call let through really filled the record and did not just return
  // 0.
  static int Stat(SystemCallFaultTest& t, int) {
    struct stat record {};
    return Outcome(sys::stat(t.path_.c_str(), &record) == 0 && record.st_size == 3);
  }
  static int Open(SystemCallFaultTest& t, int) {
    int opened = sys::open(t.path_.c_str(), O_RDONLY | O_CLOEXEC);
    int outcome = Outcome(opened != -1);
    if (opened != -1) ::close(opened);
    return outcome;
  }
  // The pattern is built anew for each call because mkostemp overwrites its X characters with the
  // chosen name.
  static int CreateTemporary(SystemCallFaultTest& t, int) {
    std::string pattern = t.dir_ / "tmpXXXXXX";
    int created = sys::mkostemp(pattern.data(), O_CLOEXEC);
    int outcome = Outcome(created != -1);
    if (created != -1) ::close(created);
    return outcome;
  }
  // Renaming a path to itself succeeds and changes nothing, so the file is still there for later
  // rounds.
  static int Rename(SystemCallFaultTest& t, int) {
    return Outcome(sys::rename(t.path_.c_str(), t.path_.c_str()) == 0);
  }
  // The round goes into the name because a second mkdir of one name would fail with EEXIST, which
  // is not the armed error.
  static int MakeDirectory(SystemCallFaultTest& t, int round) {
    return Outcome(sys::mkdir((t.dir_ / ("d" + std::to_string(round))).c_str(), 0700) == 0);
  }
  static int OpenDirectory(SystemCallFaultTest& t, int) {
    DIR* stream = sys::opendir(t.dir_.path().c_str());
    int outcome = Outcome(stream != nullptr);
    if (stream != nullptr) ::closedir(stream);
    return outcome;
  }
  // Taking a shared lock again through the same descriptor does not conflict, so the call can be
  // repeated without an unlock.
  static int Lock(SystemCallFaultTest& t, int) {
    return Outcome(sys::flock(t.descriptor_, LOCK_SH | LOCK_NB) == 0);
  }
  static int Truncate(SystemCallFaultTest& t, int) {
    return Outcome(sys::ftruncate(t.descriptor_, 3) == 0);
  }
  // Signal 0 delivers nothing; kill merely checks that the process exists and may be signalled.
  static int Signal(SystemCallFaultTest&, int) { return Outcome(sys::kill(getpid(), 0) == 0); }

  TempDir dir_;
  std::string path_;
  int descriptor_ = -1;
  // Declared last, so it is destroyed first: the faults end before the temporary folder goes away.
  syscall_faults::Guard faults_;
};

struct KindCase {
  const char* name;
  Call call;
  int error;
  std::function<int(SystemCallFaultTest&, int round)> run;
};

class Kinds : public SystemCallFaultTest {};

// With the second call armed, rounds 0, 1 and 2 give 0, the error and 0. The count of 3 includes
// the failed call, and the equal count for kAny shows that the helpers' own clean-up stays outside
// the table.
TEST_F(Kinds, TheNthCallFailsWithItsErrorAndTheOthersGoThrough) {
  const KindCase cases[] = {
      {"write", Call::kWrite, ENOSPC, Write},
      {"read", Call::kRead, EIO, Read},
      {"fsync", Call::kSync, EIO, Sync},
      {"stat", Call::kStat, EACCES, Stat},
      {"open", Call::kOpen, EMFILE, Open},
      {"mkostemp", Call::kOpen, ENOSPC, CreateTemporary},
      {"rename", Call::kRename, EXDEV, Rename},
      {"mkdir", Call::kMkdir, EDQUOT, MakeDirectory},
      {"opendir", Call::kOpenDir, ENFILE, OpenDirectory},
      {"flock", Call::kLock, ENOLCK, Lock},
      {"ftruncate", Call::kTruncate, EFBIG, Truncate},
      {"kill", Call::kKill, EPERM, Signal},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the counts of earlier rows would add up and kAny would exceed 3.
    faults_.Reset();
    faults_.FailNth(c.call, 2, c.error);
    std::vector<int> outcomes;
    for (int round = 0; round < 3; ++round) outcomes.push_back(c.run(*this, round));
    EXPECT_EQ(outcomes, (std::vector<int>{0, c.error, 0}));
    EXPECT_EQ(faults_.Count(c.call), 3u);
    EXPECT_EQ(faults_.Count(Call::kAny), 3u);
  }
}

TEST_F(Kinds, EveryCallFromTheNthOnFails) {
  faults_.FailFrom(Call::kStat, 2, EIO);
  std::vector<int> outcomes;
  for (int round = 0; round < 4; ++round) outcomes.push_back(Stat(*this, round));
  EXPECT_EQ(outcomes, (std::vector<int>{0, EIO, EIO, EIO}));
  EXPECT_EQ(faults_.Count(Call::kStat), 4u);
}

// The armed call is counted from the arming, not from the start of counting.
TEST_F(Kinds, TheCountdownStartsAtTheArming) {
  EXPECT_EQ(Sync(*this, 0), 0);
  EXPECT_EQ(Sync(*this, 0), 0);
  faults_.FailNth(Call::kSync, 1, EROFS);
  EXPECT_EQ(Sync(*this, 0), EROFS);
  EXPECT_EQ(Sync(*this, 0), 0);
  // Two calls before the arming, the failed one and one after it: arming restarts the countdown
  // but leaves the count alone.
  EXPECT_EQ(faults_.Count(Call::kSync), 4u);
}

TEST_F(Kinds, TwoKindsArmedAtOnceFailIndependently) {
  faults_.FailNth(Call::kWrite, 1, ENOSPC);
  faults_.FailNth(Call::kRename, 2, EXDEV);
  EXPECT_EQ(Rename(*this, 0), 0);
  EXPECT_EQ(Read(*this, 0), 0);
  // The rename and the read before it do not use up the write's countdown, so this first write is
  // the one that fails.
  EXPECT_EQ(Write(*this, 0), ENOSPC);
  EXPECT_EQ(Rename(*this, 0), EXDEV);
  EXPECT_EQ(Write(*this, 0), 0);
  EXPECT_EQ(faults_.Count(Call::kWrite), 2u);
  EXPECT_EQ(faults_.Count(Call::kRename), 2u);
  EXPECT_EQ(faults_.Count(Call::kRead), 1u);
  EXPECT_EQ(faults_.Count(Call::kAny), 5u);
}

// A sweep arms the n-th call of any kind.
TEST_F(Kinds, AnyKindCountsEveryCall) {
  faults_.FailNth(Call::kAny, 3, EIO);
  EXPECT_EQ(Read(*this, 0), 0);
  EXPECT_EQ(Stat(*this, 0), 0);
  EXPECT_EQ(Write(*this, 0), EIO);
  EXPECT_EQ(Read(*this, 0), 0);
}

TEST_F(SystemCallFaultTest, RestoreBringsBackTheRealCallsAndStopsCounting) {
  {
    // The inner guard's end also stops the counting that the fixture's guard began, so the Sync
    // after the block leaves the count at 0.
    syscall_faults::Guard inner;
    inner.FailFrom(Call::kSync, 1, EIO);
    EXPECT_EQ(Sync(*this, 0), EIO);
  }
  EXPECT_EQ(Sync(*this, 0), 0);
  EXPECT_EQ(osux::SystemCallCount(Call::kSync), 0u);
}

// The OS layer's own calls go through the table: a failed write reaches the caller as the
// status of its errno, and a close that fails still releases the descriptor.
TEST_F(SystemCallFaultTest, TheLayersCallsGoThroughTheSeam) {
  int32_t file = 0;
  ASSERT_EQ(SvcExtOpenFile(path_.c_str(), O_RDWR, 0, &file), SVC_OK);
  EXPECT_EQ(faults_.Count(Call::kOpen), 1u);
  faults_.FailNth(Call::kWrite, 1, ENOSPC);
  // The count goes in as the length wanted and comes back as the length written, 0 after a
  // failure, so it has to be set again before the retry.
  uint32_t count = 1;
  EXPECT_EQ(SvcExtWriteFile(file, "x", &count), SvcExtMapOsError(ENOSPC, kFileDefault));
  EXPECT_EQ(count, 0u);
  count = 1;
  EXPECT_EQ(SvcExtWriteFile(file, "x", &count), SVC_OK);
  EXPECT_EQ(count, 1u);
  faults_.FailNth(Call::kClose, 1, EIO);
  EXPECT_NE(SvcExtCloseFile(file), SVC_OK);
  // This asks the kernel directly, bypassing the table: EBADF shows that the descriptor is gone
  // although the close reported an error.
  EXPECT_EQ(fcntl(file, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SystemCallFaultTest, ATestsOwnTableStandsInUntilRestored) {
  // The layer keeps the pointer, not a copy, so the table is static and outlives the test body.
  // The defaults are copied in first so that the calls not replaced still work.
  static osux::SystemCalls table;
  table = osux::DefaultSystemCalls();
  table.fsync = [](int) {
    errno = EROFS;
    return -1;
  };
  osux::SetSystemCalls(&table);
  EXPECT_EQ(Sync(*this, 0), EROFS);
  EXPECT_EQ(Read(*this, 0), 0);
  faults_.Reset();
  EXPECT_EQ(Sync(*this, 0), 0);
}

// A test program's base table (the unit tests' fsync that answers at once) is what the end of
// a test's faults or of its own table comes back to, never the real calls.
TEST_F(SystemCallFaultTest, TheEndOfFaultsOrOfATestsTableComesBackToTheBaseTable) {
  static osux::SystemCalls base;
  base = osux::DefaultSystemCalls();
  base.fsync = [](int) {
    errno = ENOSPC;
    return -1;
  };
  static osux::SystemCalls own;
  own = osux::DefaultSystemCalls();
  // Remembered so that the end of the test can put it back as the base; otherwise later tests in
  // the program would run with an fsync that fails.
  const osux::SystemCalls* before = &osux::Calls();
  osux::SetBaseSystemCalls(&base);
  // Null selects the base table. The three sources can be told apart by Sync's outcome: ENOSPC
  // from the base, EIO from the armed fault, 0 from the test's own table.
  osux::SetSystemCalls(nullptr);
  EXPECT_EQ(Sync(*this, 0), ENOSPC);
  faults_.FailNth(Call::kSync, 1, EIO);
  EXPECT_EQ(Sync(*this, 0), EIO);
  faults_.Reset();
  EXPECT_EQ(&osux::Calls(), &base) << "the faults' end";
  osux::SetSystemCalls(&own);
  EXPECT_EQ(Sync(*this, 0), 0);
  faults_.Reset();
  EXPECT_EQ(&osux::Calls(), &base) << "the test's own table's end";
  EXPECT_EQ(Sync(*this, 0), ENOSPC);
  osux::SetBaseSystemCalls(before);
  osux::SetSystemCalls(nullptr);
}

// Every call takes a number of its own: under several threads exactly the armed call fails,
// and none is lost from the count.
TEST_F(SystemCallFaultTest, CountsHoldUnderSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  constexpr uint64_t kTotal = kThreads * kCalls;
  struct Case {
    const char* name;
    bool onward;
    // Of 4 * 2000 = 8000 calls, numbers 1 to 999 pass and 1000 to 8000 fail, which makes 8000 -
    // 999 = 7001 failures.
    uint64_t failures;
  } const cases[] = {{"one call", false, 1}, {"from the n-th on", true, kTotal - 999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults_.Reset();
    if (c.onward) {
      faults_.FailFrom(Call::kStat, 1000, EIO);
    } else {
      faults_.FailNth(Call::kStat, 1000, EIO);
    }
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> wrongError{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          struct stat record {};
          if (sys::fstat(descriptor_, &record) == 0) continue;
          ++failed;
          // errno belongs to the thread, so another thread's failure cannot disturb this reading.
          if (errno != EIO) ++wrongError;
        }
      });
    }
    // The threads hold references to this round's counters, so they must end before the totals are
    // read and before the next reset.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), c.failures);
    EXPECT_EQ(wrongError.load(), 0u);
    EXPECT_EQ(faults_.Count(Call::kStat), kTotal);
    EXPECT_EQ(faults_.Count(Call::kAny), kTotal);
  }
}

}  // namespace
