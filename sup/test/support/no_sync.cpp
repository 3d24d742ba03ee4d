// Unit test programs need the order and the results of the OS layer's calls, not durability
// against a power cut: from the program's start, fsync of files and directories answers 0
// without reaching the disk. A test that counts or fails fsync through syscall_faults still
// sees every call, since the seam counts and fails a call before the table makes it. A forked
// child, which a test kills to see what reached the files, goes back to the real calls; the
// programs a test starts to kill are programs of their own, and the tests that start whole
// nodes do not link this (KR_TEST_REAL_SYNC).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "osuxcall_int.h"

namespace {

const osux::SystemCalls& NoSyncCalls() {
  static const osux::SystemCalls table = [] {
    osux::SystemCalls calls = osux::DefaultSystemCalls();
    // A descriptor that is not open still fails as the real call would (EBADF): only the
    // disk is skipped, not the check of what the caller handed over.
    calls.fsync = [](int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; };
    return calls;
  }();
  return table;
}

class NoSync : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    osux::SetSystemCalls(&NoSyncCalls());
    pthread_atfork(nullptr, nullptr, [] {
      if (&osux::Calls() == &NoSyncCalls()) osux::SetSystemCalls(nullptr);
    });
  }
};

[[maybe_unused]] const bool kListening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new NoSync);
  return true;
}();

}  // namespace
