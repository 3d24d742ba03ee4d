// Tests of resource locks and signal events, as system semaphores and as SEM handles.
#include "sup/semaphore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "handle_fixture.h"
#include "memory_int.h"
#include "semaphore_int.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trace_int.h"

namespace {

// Exercises mutex-like locks and counting events at two levels: first on bare records that a test
// allocates, uses and releases itself, then through handles, where a call pins the record while it
// works on it. Parameterized suites run the same steps over both record kinds, over ways an
// internal lock can fail, and over moments at which a signal can arrive. The handle tests share a
// fixture that starts the semaphore manager on top of the handle manager and stops the two in the
// opposite order. Checks often look past the interface, at the raw pthread or sem_t object, the
// pin count or captured log lines.
struct OsLogCapture {
  std::vector<std::string> lines;
  std::string identity;

  // Static so that it can be passed as a plain function pointer; the capture object comes back
  // through the context argument. Lines accumulate, while the identity is overwritten by each new
  // line.
  static void Sink(const char* identity, const char* line, void* context) {
    auto* self = static_cast<OsLogCapture*>(context);
    self->identity = identity;
    self->lines.emplace_back(line);
  }
};

class SystemSemaphoreTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  SVC_SEMAPHORE record_;
};

TEST_P(SystemSemaphoreTest, AllocateZeroFillsSetsKindAndValid) {
  // The record is filled with a non-zero pattern first, so a holder of 0 after the allocation can
  // only come from the allocation clearing it.
  std::memset(static_cast<void*>(&record_), 0xA5, sizeof record_);
  ASSERT_EQ(PrvAllocateSystemSemaphore(GetParam(), &record_), SVC_OK);
  EXPECT_EQ(record_.kind, GetParam());
  EXPECT_EQ(record_.valid, 1u);
  EXPECT_EQ(record_.holder, 0u);
  EXPECT_EQ(PrvReleaseSystemSemaphore(&record_), SVC_OK);
  EXPECT_EQ(record_.valid, 0u);
}

TEST_P(SystemSemaphoreTest, ReleasedRecordAnswersEveryOperationWith36) {
  ASSERT_EQ(PrvAllocateSystemSemaphore(GetParam(), &record_), SVC_OK);
  ASSERT_EQ(PrvReleaseSystemSemaphore(&record_), SVC_OK);
  EXPECT_EQ(OsdWaitSemaphore(&record_), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdSignalSemaphore(&record_), SVC_BAD_ARGUMENT);
  // A second release is refused like the other operations, because the first one cleared the valid
  // flag. The underlying object is therefore not destroyed twice.
  EXPECT_EQ(PrvReleaseSystemSemaphore(&record_), SVC_BAD_ARGUMENT);
  EXPECT_EQ(record_.valid, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SystemSemaphoreTest,
                         ::testing::Values(SEMAPHORE_KIND_RESOURCE_LOCK,
                                           SEMAPHORE_KIND_SIGNAL_EVENT));

// A kernel lock that fails stops the process with a CRITICAL line instead of letting the
// caller go on without it. The child routes trace lines to standard error with their class, so
// the death test sees the CRITICAL line as well as the direct one.
struct LockFailure {
  const char* name;
  // Receives a record that was already released. The cases that fail through handle 0 or through a
  // list leave it unused.
  void (*call)(SVC_SEMAPHORE* released);
  const char* output;  // a regular expression over the dying child's standard error
};

// The first three cases fail with status 36 because the record is no longer valid, the last three
// with status 5 because there is no usable SEM handle. The parentheses in the patterns are escaped
// since the text is matched as a regular expression.
const LockFailure kLockFailures[] = {
    {"LockOfAReleasedRecord", [](SVC_SEMAPHORE* released) { PrvLockOrDie(released); },
     "trace 1952: Sup: Internal lock wait failed \\(status 36\\)"},
    {"UnlockOfAReleasedRecord",
     [](SVC_SEMAPHORE* released) SUP_NO_THREAD_SAFETY_ANALYSIS { PrvUnlockOrDie(released); },
     "trace 1952: Sup: Internal lock signal failed \\(status 36\\)"},
    {"LockThroughAPinnedRecord", [](SVC_SEMAPHORE* released) { PrvLockResourceOrDie(0, released); },
     "trace 1952: Sup: Internal lock wait failed \\(status 36\\)"},
    {"LockOfANonSemHandle", [](SVC_SEMAPHORE*) { PrvLockResourceOrDie(0); },
     "trace 1952: Sup: Internal lock wait failed \\(status 5\\)"},
    {"UnlockOfANonSemHandle", [](SVC_SEMAPHORE*) { PrvUnlockResourceOrDie(0); },
     "trace 1952: Sup: Internal lock signal failed \\(status 5\\)"},
    {"LockOfAListWithoutItsLock",
     [](SVC_SEMAPHORE*) {
       // A list that says it is locked but carries no lock, so taking its lock must end with the
       // same status 5 as handle 0 does.
       SVC_LIST list{nullptr, nullptr, LIST_KIND_LOCKED, 0};
       PrvLockListOrDie(&list);
     },
     "trace 1952: Sup: Internal lock wait failed \\(status 5\\)"},
    {"UnlockOfAListWithoutItsLock",
     [](SVC_SEMAPHORE*) {
       SVC_LIST list{nullptr, nullptr, LIST_KIND_LOCKED, 0};
       PrvUnlockListOrDie(&list);
     },
     "trace 1952: Sup: Internal lock signal failed \\(status 5\\)"},
};

class InternalLockDeathTest : public ::testing::TestWithParam<LockFailure> {
 protected:
  // Puts the class number in front of the text, which is what lets the expected patterns check the
  // class and the message together.
  static void ToStandardError(uint32_t traceClass, const char* line, void*) {
    std::fprintf(stderr, "trace %u: %s\n", static_cast<unsigned>(traceClass), line);
  }
};

TEST_P(InternalLockDeathTest, FailureIsACriticalLineAndAnAbort) {
  // In this style the child process starts the test binary anew and runs this test from its
  // beginning, so the record is allocated and released again in the child before the dying
  // statement is reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SVC_SEMAPHORE released{};
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &released), SVC_OK);
  ASSERT_EQ(PrvReleaseSystemSemaphore(&released), SVC_OK);
  // The sink is installed inside the dying statement, so it changes only the child; the parent's
  // trace routing stays as it was.
  EXPECT_DEATH(
      {
        PrvSetTraceSink(&ToStandardError, nullptr);
        GetParam().call(&released);
      },
      GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Locks, InternalLockDeathTest, ::testing::ValuesIn(kLockFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemSignalEvent, SignalsGivenBeforeWaitingAreCounted) {
  SVC_SEMAPHORE event;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_SIGNAL_EVENT, &event), SVC_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(OsdSignalSemaphore(&event), SVC_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(OsdWaitSemaphore(&event), SVC_OK);
  // sem_trywait shows the count without blocking: three signals less three waits leave 0, so it
  // fails with -1. A plain fourth wait would hang the test.
  EXPECT_EQ(sem_trywait(&event.event), -1) << "a fourth wait must block";
  EXPECT_EQ(PrvReleaseSystemSemaphore(&event), SVC_OK);
}

TEST(SystemSignalEvent, WakesAWaiterOnAnotherThread) {
  SVC_SEMAPHORE event;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_SIGNAL_EVENT, &event), SVC_OK);
  std::atomic<uint32_t> waited{~0u};
  std::thread waiter([&] { waited = OsdWaitSemaphore(&event); });
  // Nothing orders this signal against the start of the wait. Both orders must pass, since a
  // signal given first is counted and found by the waiter later.
  ASSERT_EQ(OsdSignalSemaphore(&event), SVC_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), SVC_OK);
  // Released only after the join, because destroying a semaphore that a thread is still blocked on
  // is undefined.
  EXPECT_EQ(PrvReleaseSystemSemaphore(&event), SVC_OK);
}

// A wait spins for a moment before it sleeps: a signal given before the wait, during the
// spin or once the waiter sleeps is taken exactly once by either form of the wait.
enum class When { kBefore, kDuringTheSpin, kOnceTheWaiterSleeps };

struct SignalTiming {
  const char* name;
  When when;  // the signal against the wait
};

// A moment into the wait, which its spin outlasts.
constexpr auto kIntoTheSpin = std::chrono::microseconds(5);

constexpr SignalTiming kSignalTimings[] = {
    {"BeforeTheWait", When::kBefore},
    {"DuringTheSpin", When::kDuringTheSpin},
    {"OnceTheWaiterSleeps", When::kOnceTheWaiterSleeps},
};

class SignalEventTimingTest : public ::testing::TestWithParam<SignalTiming> {};

TEST_P(SignalEventTimingTest, EachFormOfTheWaitTakesTheSignalOnce) {
  using Wait = uint32_t (*)(SVC_SEMAPHORE*);
  // Both forms are brought to one signature so the loop can treat them alike. The minute given to
  // the timed form is far longer than any case needs, so a timeout there means the signal was
  // lost.
  const Wait forms[] = {
      [](SVC_SEMAPHORE* event) { return OsdWaitSemaphore(event); },
      [](SVC_SEMAPHORE* event) { return OsdWaitSignalEventTimeout(event, 60 * 1000); },
  };
  for (Wait wait : forms) {
    SVC_SEMAPHORE event;
    ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_SIGNAL_EVENT, &event), SVC_OK);
    const When when = GetParam().when;
    if (when == When::kBefore) {
      ASSERT_EQ(OsdSignalSemaphore(&event), SVC_OK);
    }
    // The test's own thread is the one that waits, so its id is taken here, before the signaller
    // starts and needs it to see whether the waiter is blocked.
    std::atomic<pid_t> waiter{blocked_thread::Self()};
    std::thread signaller([&] {
      // This case already gave its signal before the thread started. A second one would leave the
      // count at 1 and break the check that the signal is taken once.
      if (when == When::kBefore) return;
      if (when == When::kOnceTheWaiterSleeps) {
        EXPECT_TRUE(blocked_thread::WaitUntilBlocked(waiter));
      } else {
        // sleep_for promises only a minimum, so the signal may land somewhat later; the
        // expectations below do not depend on the exact moment.
        std::this_thread::sleep_for(kIntoTheSpin);
      }
      EXPECT_EQ(OsdSignalSemaphore(&event), SVC_OK);
    });
    EXPECT_EQ(wait(&event), SVC_OK);
    // The wait can return while the signaller is still inside its call, so the thread is joined
    // before the event is inspected and destroyed.
    signaller.join();
    EXPECT_EQ(sem_trywait(&event.event), -1) << "one signal, taken once";
    EXPECT_EQ(PrvReleaseSystemSemaphore(&event), SVC_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, SignalEventTimingTest, ::testing::ValuesIn(kSignalTimings),
                         [](const auto& info) { return std::string(info.param.name); });

// A timed wait that no signal ends runs its whole time and no longer, whatever it spun, and
// leaves a signal given after it for the next wait.
TEST(SystemSignalEvent, ATimedWaitRunsOutAndLeavesLaterSignals) {
  SVC_SEMAPHORE event;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_SIGNAL_EVENT, &event), SVC_OK);
  for (uint32_t milliseconds : {0u, 1u, 20u}) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(OsdWaitSignalEventTimeout(&event, milliseconds), SVC_TIMEOUT);
    const auto spent = std::chrono::steady_clock::now() - began;
    // The lower bound catches a wait that gives up early, the upper one a wait that overruns, with
    // two seconds of slack for a busy machine. For 20 ms the accepted range is from 20 ms up to,
    // but not including, 2020 ms.
    EXPECT_GE(spent, std::chrono::milliseconds(milliseconds));
    EXPECT_LT(spent, std::chrono::milliseconds(milliseconds) + std::chrono::seconds(2));
  }
  ASSERT_EQ(OsdSignalSemaphore(&event), SVC_OK);
  // A timeout of 0 still takes a signal that is pending. That brings the count back to 0, so the
  // next wait must time out.
  EXPECT_EQ(OsdWaitSignalEventTimeout(&event, 0), SVC_OK);
  EXPECT_EQ(OsdWaitSignalEventTimeout(&event, 1), SVC_TIMEOUT);
  EXPECT_EQ(PrvReleaseSystemSemaphore(&event), SVC_OK);
}

// The id is kept per thread: each thread answers its own, and a forked child's thread its
// own and not the parent's kept one.
TEST(CurrentThreadId, EachThreadAndAForkedChildAnswerTheirOwn) {
  const uint32_t mine = OsdGetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<uint32_t>(gettid()));
  // Asked a second time on the same thread, so that a kept id is checked as well as a freshly
  // fetched one.
  EXPECT_EQ(OsdGetCurrentThreadId(), mine);
  uint32_t other = 0;
  // The temporary thread is joined within the same statement, so its answer is complete before it
  // is read below.
  std::thread([&] { other = OsdGetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // After a fork the child's only thread has a new kernel id, but its thread-local storage is a
  // copy of the parent's. Comparing with gettid() in the child exposes a stale copy. The verdict
  // travels as the exit code, and _exit keeps the child from running the parent's exit handlers or
  // further tests.
  if (child == 0) _exit(OsdGetCurrentThreadId() == static_cast<uint32_t>(gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child answered the parent's id";
}

TEST(SystemResourceLock, ExcludesOtherThreads) {
  SVC_SEMAPHORE lock;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &lock), SVC_OK);
  // A plain variable, so the lock is its only protection. Without exclusion both threads could
  // read 7 and both store 8, losing one step, and the total would fall short of 2 * 20000 = 40000.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(OsdWaitSemaphore(&lock), SVC_OK);
      long seen = counter;
      counter = seen + 1;
      ASSERT_EQ(OsdSignalSemaphore(&lock), SVC_OK);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(PrvReleaseSystemSemaphore(&lock), SVC_OK);
}

TEST(SystemResourceLock, DestroyFailureIsLoggedWithTheProductIdentity) {
  OsLogCapture capture;
  PrvSetOsLogSink(&OsLogCapture::Sink, &capture);
  SVC_SEMAPHORE lock;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &lock), SVC_OK);
  // The lock is left held on purpose: pthread_mutex_destroy then answers EBUSY, which is the 16 in
  // the expected log line.
  ASSERT_EQ(OsdWaitSemaphore(&lock), SVC_OK);
  // A held mutex cannot be destroyed; the record is invalid afterwards all the same.
  EXPECT_EQ(PrvReleaseSystemSemaphore(&lock), SVC_OS_ERROR);
  EXPECT_EQ(lock.valid, 0u);
  // The sink points at a local object, so it is taken out before the assertions, which may return
  // early.
  PrvSetOsLogSink(nullptr, nullptr);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.identity, "Osd: Korrin Server Backup os ");
  EXPECT_EQ(capture.lines[0], "pthread_mutex_destroy error: 16\n");
  // The failed destroy left the mutex intact and locked. The record is already invalid and would
  // refuse a signal, so the cleanup goes to the pthread calls directly.
  pthread_mutex_unlock(&lock.mutex);
  pthread_mutex_destroy(&lock.mutex);
}

class SemaphoreHandleTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    // Set only once the start has succeeded, so a failed start is not followed by a stop.
    semaphoresRunning_ = true;
  }

  void TearDown() override {
    StopSemaphoreManager();
    HandleManagerTest::TearDown();
  }

  // Lets a test stop the manager early to look at what the stop does. The flag is cleared first,
  // so the later call from TearDown does nothing.
  void StopSemaphoreManager() {
    if (!semaphoresRunning_) return;
    semaphoresRunning_ = false;
    PrvDeinitSemaphoreManager();
  }

  uint32_t Pins(SVC_HANDLE handle) {
    // Starts from a value no real count would have, so a failed query is not mistaken for 0 pins.
    uint32_t count = ~0u;
    EXPECT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_SEM, handle, &count), SVC_OK);
    return count;
  }

  uint32_t SemHandleCount() {
    uint32_t count = ~0u;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SEM, &count), SVC_OK);
    return count;
  }

  bool semaphoresRunning_ = false;
};

TEST_F(SemaphoreHandleTest, SignalsAreCountedForLaterWaits) {
  SVC_HANDLE event = 0;
  SVC_SEMAPHORE* record = nullptr;
  ASSERT_EQ(SvcAllocateSignalEventEx("Test: Event", &event, &record), SVC_OK);
  ASSERT_NE(record, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SvcSignalEvent(event), SVC_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SvcWaitForEvent(event), SVC_OK);
  EXPECT_EQ(sem_trywait(&record->event), -1) << "a fourth wait must block";
  // Each signal and wait by handle gives back the pin it took, so six calls leave the count where
  // the allocation put it.
  EXPECT_EQ(Pins(event), 1u) << "only the pin of the allocation remains";
  EXPECT_EQ(SvcReleaseSignalEventEx(event, &record), SVC_OK);
  EXPECT_EQ(record, nullptr);
}

TEST_F(SemaphoreHandleTest, SignalEventWakesAWaiterOnAnotherThread) {
  SVC_HANDLE event = 0;
  ASSERT_EQ(SvcAllocateSignalEvent("Test: Event", &event), SVC_OK);
  std::future<uint32_t> waiter =
      std::async(std::launch::async, [event] { return SvcWaitForEvent(event); });
  ASSERT_EQ(SvcSignalEvent(event), SVC_OK);
  ASSERT_EQ(waiter.wait_for(handle_fixture::kTestWait), std::future_status::ready);
  EXPECT_EQ(waiter.get(), SVC_OK);
  EXPECT_EQ(SvcReleaseSignalEvent(event), SVC_OK);
}

// A bounded wait: a pending signal is taken at once, none runs out with 52 and leaves the
// count as it was, a signal from another thread ends the wait early, and a lock is refused.
TEST_F(SemaphoreHandleTest, TimedWaitTakesASignalOrRunsOut) {
  SVC_HANDLE event = 0;
  ASSERT_EQ(SvcAllocateSignalEvent("Test: Event", &event), SVC_OK);
  ASSERT_EQ(SvcSignalEvent(event), SVC_OK);
  EXPECT_EQ(SvcWaitForEventTimeout(event, 0), SVC_OK);
  EXPECT_EQ(SvcWaitForEventTimeout(event, 0), SVC_TIMEOUT);
  EXPECT_EQ(SvcWaitForEventTimeout(event, 20), SVC_TIMEOUT);
  std::future<uint32_t> waiter =
      std::async(std::launch::async, [event] { return SvcWaitForEventTimeout(event, 60 * 1000); });
  ASSERT_EQ(SvcSignalEvent(event), SVC_OK);
  ASSERT_EQ(waiter.wait_for(handle_fixture::kTestWait), std::future_status::ready);
  EXPECT_EQ(waiter.get(), SVC_OK);
  EXPECT_EQ(SvcReleaseSignalEvent(event), SVC_OK);
  SVC_HANDLE lock = 0;
  ASSERT_EQ(SvcAllocateResourceLock("Test: Lock", &lock), SVC_OK);
  EXPECT_EQ(SvcWaitForEventTimeout(lock, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcReleaseResourceLock(lock), SVC_OK);
}

TEST_F(SemaphoreHandleTest, ResourceLockExcludesOtherThreads) {
  SVC_HANDLE lock = 0;
  ASSERT_EQ(SvcAllocateResourceLock("Test: Lock", &lock), SVC_OK);
  long counter = 0;
  auto work = [&] {
    // Failures are counted and returned instead of asserted, because ASSERT macros cannot be used
    // in a function that returns a value.
    uint32_t failures = 0;
    for (int i = 0; i < 5000; ++i) {
      failures += SvcLockResource(lock) != SVC_OK;
      long seen = counter;
      counter = seen + 1;
      failures += SvcUnlockResource(lock) != SVC_OK;
    }
    return failures;
  };
  std::future<uint32_t> other = std::async(std::launch::async, work);
  // This thread competes with the other one by running the same loop, hence the expected 2 * 5000
  // = 10000.
  EXPECT_EQ(work(), 0u);
  EXPECT_EQ(other.get(), 0u);
  EXPECT_EQ(counter, 10000);
  EXPECT_EQ(Pins(lock), 0u);
  EXPECT_EQ(SvcReleaseResourceLock(lock), SVC_OK);
}

TEST_F(SemaphoreHandleTest, PinnedPointerFormsUseTheRecordDirectly) {
  SVC_HANDLE lock = 0;
  SVC_SEMAPHORE* record = nullptr;
  ASSERT_EQ(SvcAllocateResourceLockEx("Test: Lock", &lock, &record), SVC_OK);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, SEMAPHORE_KIND_RESOURCE_LOCK);
  EXPECT_EQ(record->valid, 1u);
  EXPECT_EQ(Pins(lock), 1u);
  EXPECT_EQ(SvcLockResourceEx(lock, record), SVC_OK);
  // Trying the raw mutex shows that the pointer form locked this very record and not something
  // else.
  EXPECT_EQ(pthread_mutex_trylock(&record->mutex), EBUSY);
  EXPECT_EQ(SvcUnlockResourceExEx(lock, record, 12345), SVC_OK);
  // Without a pointer the call has to pin the record by handle for itself. The count below is
  // still 1, so that pin was given back.
  EXPECT_EQ(SvcLockResourceEx(lock, nullptr), SVC_OK) << "no pointer: the plain form";
  EXPECT_EQ(SvcUnlockResourceEx(lock, nullptr), SVC_OK);
  EXPECT_EQ(Pins(lock), 1u);
  EXPECT_EQ(SvcReleaseResourceLockEx(lock, &record), SVC_OK);
  EXPECT_EQ(SemHandleCount(), 0u);
}

// The kind of the record decides: both names of a pair do the same.
TEST_F(SemaphoreHandleTest, LockAndWaitAreOneOperationAsAreUnlockAndSignal) {
  SVC_HANDLE event = 0;
  SVC_SEMAPHORE* record = nullptr;
  ASSERT_EQ(SvcAllocateSignalEventEx("Test: Event", &event, &record), SVC_OK);
  // The count goes 1, 2 with the two signalling names and 1, 0 with the two waiting names, so the
  // sem_trywait that follows finds nothing left.
  EXPECT_EQ(SvcUnlockResource(event), SVC_OK);
  EXPECT_EQ(SvcSignalEventEx(event, record), SVC_OK);
  EXPECT_EQ(SvcLockResource(event), SVC_OK);
  EXPECT_EQ(SvcWaitForEventEx(event, record), SVC_OK);
  EXPECT_EQ(sem_trywait(&record->event), -1);
  EXPECT_EQ(SvcReleaseSignalEventEx(event, &record), SVC_OK);
}

TEST_F(SemaphoreHandleTest, ExAllocationWithoutAPointerDoesNotPin) {
  using Allocate = uint32_t (*)(const char*, SVC_HANDLE*, SVC_SEMAPHORE**);
  for (Allocate allocate :
       {Allocate{SvcAllocateResourceLockEx}, Allocate{SvcAllocateSignalEventEx}}) {
    SVC_HANDLE handle = 0;
    ASSERT_EQ(allocate("Test: Unpinned", &handle, nullptr), SVC_OK);
    EXPECT_EQ(handle >> 32, HANDLE_TYPE_SEM);
    EXPECT_EQ(Pins(handle), 0u);
    // The lock's release function is used for the event as well; the handle leads to the record,
    // whose kind selects what is destroyed.
    EXPECT_EQ(SvcReleaseResourceLockEx(handle, nullptr), SVC_OK);
  }
  EXPECT_EQ(SemHandleCount(), 0u);
}

TEST_F(SemaphoreHandleTest, ReleasedHandleAnswersWithThePinStatus) {
  SVC_HANDLE event = 0;
  ASSERT_EQ(SvcAllocateSignalEvent("Test: Event", &event), SVC_OK);
  ASSERT_EQ(SvcReleaseSignalEvent(event), SVC_OK);
  EXPECT_EQ(SvcWaitForEvent(event), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcSignalEvent(event), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcReleaseSignalEvent(event), SVC_INVALID_HANDLE);
  // All bits set means that the handle could not be resolved. It differs from the 0 answered for a
  // live lock, whose holder is not recorded.
  EXPECT_EQ(DbgGetLockingThreadId(event), 0xFFFFFFFFu);
  EXPECT_EQ(DbgIsSemLockedByMe(event), 0u);
}

TEST_F(SemaphoreHandleTest, ReleaseOfHandleZeroSucceeds) {
  SVC_SEMAPHORE* none = nullptr;
  EXPECT_EQ(SvcReleaseResourceLock(0), SVC_OK);
  EXPECT_EQ(SvcReleaseSignalEvent(0), SVC_OK);
  EXPECT_EQ(SvcReleaseResourceLockEx(0, &none), SVC_OK);
  EXPECT_EQ(SvcReleaseSignalEventEx(0, nullptr), SVC_OK);
}

TEST_F(SemaphoreHandleTest, HolderIsNotRecorded) {
  SVC_HANDLE lock = 0;
  ASSERT_EQ(SvcAllocateResourceLock("Test: Lock", &lock), SVC_OK);
  ASSERT_EQ(SvcLockResource(lock), SVC_OK);
  EXPECT_EQ(DbgGetLockingThreadId(lock), 0u);
  EXPECT_EQ(DbgIsSemLockedByMe(lock), 0u);
  ASSERT_EQ(SvcUnlockResource(lock), SVC_OK);
  // The shift binds tighter than the or, so this builds a handle with the SEM type in its upper
  // half and a lower half that this test never allocated.
  EXPECT_EQ(DbgGetLockingThreadId(SVC_HANDLE{HANDLE_TYPE_SEM} << 32 | 0x00806001u), 0xFFFFFFFFu);
  EXPECT_EQ(DbgGetLockingThreadId(0), 0xFFFFFFFFu);
  EXPECT_EQ(SvcReleaseResourceLock(lock), SVC_OK);
}

TEST_F(SemaphoreHandleTest, ReleaseWaitsForAThreadWaitingOnTheHandle) {
  handle_fixture::SetWaitTimes(5, 0);
  SVC_HANDLE event = 0;
  SVC_SEMAPHORE* record = nullptr;
  ASSERT_EQ(SvcAllocateSignalEventEx("Test: Busy", &event, &record), SVC_OK);
  // The release on the other thread works on the variable record itself, so this thread keeps its
  // own copy of the pointer for the signal.
  SVC_SEMAPHORE* signalThrough = record;
  std::future<uint32_t> waiter =
      std::async(std::launch::async, [event] { return SvcWaitForEvent(event); });
  // The waiter's pin is the only trace of it having started to wait.
  ASSERT_TRUE(handle_fixture::WaitUntil([&] { return Pins(event) == 2; }));
  std::future<uint32_t> release = std::async(
      std::launch::async, [event, &record] { return SvcReleaseSignalEventEx(event, &record); });
  // The release has given up the allocation's pin and now reports the one that remains, the
  // waiter's.
  ASSERT_TRUE(trace_.WaitFor("Sup: Handle not put Type: SEM Desc: Test: Busy Ref: 1"));
  EXPECT_EQ(release.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  void* object = nullptr;
  // New pins are refused once the release has begun. That is why the signal below goes through the
  // kept pointer and not through the handle alone.
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_SEM, event, &object), SVC_NOT_READY);
  // The waiter's pin keeps the record alive until it has been woken.
  ASSERT_EQ(SvcSignalEventEx(event, signalThrough), SVC_OK);
  ASSERT_EQ(waiter.wait_for(handle_fixture::kTestWait), std::future_status::ready);
  EXPECT_EQ(waiter.get(), SVC_OK);
  ASSERT_EQ(release.wait_for(handle_fixture::kTestWait), std::future_status::ready);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_EQ(SemHandleCount(), 0u);
}

TEST_F(SemaphoreHandleTest, FailedAllocationLeavesNothingBehind) {
  PRV_MEMORY_STATISTICS before;
  PrvGetMemoryStatistics(&before);
  // Replaces the system allocator with one that always refuses, so the allocation of the event
  // must fail.
  PrvSetOsAllocate([](uint64_t, uint32_t, void** pointer) -> uint32_t {
    *pointer = nullptr;
    return SVC_NO_MEMORY;
  });
  // Both outputs start out non-zero, so the checks below prove that the failing call cleared them.
  SVC_HANDLE handle = 1;
  SVC_SEMAPHORE* record = reinterpret_cast<SVC_SEMAPHORE*>(&handle);
  EXPECT_EQ(SvcAllocateSignalEventEx("Test: Refused", &handle, &record), SVC_NO_MEMORY);
  // The normal allocator is put back before the checks, so the rest of the test and the teardown
  // can allocate again.
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(record, nullptr);
  PRV_MEMORY_STATISTICS after;
  PrvGetMemoryStatistics(&after);
  EXPECT_EQ(after.blocksInUse, before.blocksInUse);
  EXPECT_EQ(SemHandleCount(), 0u);
}

TEST_F(SemaphoreHandleTest, StopReportsAndReleasesLeakedSemaphores) {
  SVC_HANDLE lock = 0;
  SVC_HANDLE event = 0;
  ASSERT_EQ(SvcAllocateResourceLock("Test: Leaked lock", &lock), SVC_OK);
  ASSERT_EQ(SvcAllocateSignalEvent("Test: Leaked event", &event), SVC_OK);
  StopSemaphoreManager();
  // The expected lines follow the order of allocation, the lock first and then the event.
  auto lines = trace_.Matching("was not released");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].traceClass, TRACE_RESOURCE);
  EXPECT_EQ(lines[0].text, "Sup: The semaphore Test: Leaked lock was not released");
  EXPECT_EQ(lines[1].text, "Sup: The semaphore Test: Leaked event was not released");
  EXPECT_EQ(SemHandleCount(), 0u);
  EXPECT_EQ(SvcLockResource(lock), SVC_INVALID_HANDLE);
  StopHandleManager();
  // The count stays at 2 because the semaphore manager released the leaked handles itself, leaving
  // the handle manager none to report.
  EXPECT_EQ(trace_.Matching("was not released").size(), 2u) << "nothing left for the handles";
}

TEST_F(SemaphoreHandleTest, StopLeavesASemaphoreThatIsStillPinned) {
  SVC_HANDLE lock = 0;
  SVC_SEMAPHORE* record = nullptr;
  ASSERT_EQ(SvcAllocateResourceLockEx("Test: Pinned", &lock, &record), SVC_OK);
  StopSemaphoreManager();
  EXPECT_EQ(trace_.Matching("Sup: The semaphore Test: Pinned was not released").size(), 1u);
  EXPECT_EQ(SemHandleCount(), 1u) << "a held pin is never dropped";
  // The owner can still release after the semaphore manager has stopped, as the handle manager is
  // running until TearDown.
  EXPECT_EQ(SvcReleaseResourceLockEx(lock, &record), SVC_OK);
}

}  // namespace
