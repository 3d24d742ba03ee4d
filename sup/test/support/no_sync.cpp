// Unit test programs need the order and the results of the OS layer's calls, not durability
// against a power cut: from the program's start they run on the table whose fsync answers at
// once (no_sync_calls.h). A test that counts or fails fsync through syscall_faults still sees
// every call, since the seam counts and fails a call before the table makes it; the end of its
// faults, or of a table of its own, comes back to this table, not to the real calls. A forked
// child, which a test kills to see what reached the files, goes back to the real calls; the
// programs a test starts to kill are programs of their own, and the tests that start whole
// nodes do not link this (KR_TEST_REAL_SYNC).
#include <gtest/gtest.h>
#include <pthread.h>

#include "no_sync_calls.h"

namespace {

class NoSync : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    osux::SetBaseSystemCalls(&no_sync::Calls());
    osux::SetSystemCalls(nullptr);
    pthread_atfork(nullptr, nullptr, [] {
      osux::SetBaseSystemCalls(nullptr);
      if (&osux::Calls() == &no_sync::Calls()) osux::SetSystemCalls(nullptr);
    });
  }
};

[[maybe_unused]] const bool kListening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new NoSync);
  return true;
}();

}  // namespace
