// Tests of kernel threads, service threads, the per-thread services, the atomic counters and
// the kernel clock.
#include "sup/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "global_int.h"
#include "memory_int.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "thread_fixture.h"
#include "thread_int.h"

namespace {

using handle_fixture::WaitUntil;
using thread_fixture::Gate;
using thread_fixture::kTestWait;
using thread_fixture::NumberVariant;
using thread_fixture::PointerVariant;

// Counts that the test waits for.
class Counter {
 public:
  // Notifies while the mutex is still held. A waiter needs the mutex to return from WaitFor(), so
  // it cannot go on to destroy the Counter while notify_all() is still running on it.
  void Add() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Returns false when the count is not reached within kTestWait. A higher count also passes, so
  // tests that need an exact number check Value() afterwards.
  bool WaitFor(uint32_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kTestWait, [&] { return count_ >= count; });
  }
  uint32_t Value() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t count_ = 0;
};

// The pointer's type is not checked: T must be the type of the object that the test wrapped with
// PointerVariant().
template <typename T>
T* Argument(SVC_VARIANT* arguments, uint32_t index = 0) {
  return static_cast<T*>(arguments[index].value.pointer);
}

class ThreadTest : public thread_fixture::KernelThreadTest {
 protected:
  // Starts `entry` with one pointer argument and waits until its end is booked.
  void RunToEnd(SVC_THREAD_ENTRY entry, void* argument, const char* name = "Test: Worker") {
    // The variant may live on this stack because the started thread gets its own copy. The object
    // behind `argument` is not copied, but the wait below keeps it in use no longer than this
    // call.
    SVC_VARIANT variant = PointerVariant(argument);
    uint64_t ticket = 0;
    // A failed ASSERT leaves just this helper, not the calling test, which goes on and checks its
    // results.
    ASSERT_EQ(PrvAllocateThread(entry, name, 0, 1, &variant, &ticket), SVC_OK);
    ASSERT_EQ(PrvWaitForThreadEnd(ticket), SVC_OK);
  }
};

// ---- Starting threads ----

struct ArgumentsSeen {
  // Keeps the thread from reading its arguments until the test has overwritten the caller's array.
  // The other fields need no lock, as the test reads them after the thread has ended.
  Gate gate;
  uint32_t count = 0;
  std::vector<uint32_t> values;
};

uint32_t RecordArguments(uint32_t count, SVC_VARIANT* arguments) {
  auto* seen = static_cast<ArgumentsSeen*>(arguments[0].value.pointer);
  // If the gate is never opened, count stays 0 and the test's comparison fails.
  if (!seen->gate.Wait()) return 0;
  seen->count = count;
  for (uint32_t index = 1; index < count; ++index)
    seen->values.push_back(arguments[index].value.u32);
  return 0;
}

class ThreadArgumentTest : public ThreadTest, public ::testing::WithParamInterface<uint32_t> {};

// The caller's array is overwritten once the thread runs: the thread holds its own copy of at
// most eight variants.
TEST_P(ThreadArgumentTest, EntryGetsItsOwnCopyOfAtMostEight) {
  uint32_t given = GetParam();
  ArgumentsSeen seen;
  std::vector<SVC_VARIANT> arguments(given);
  arguments[0] = PointerVariant(&seen);
  // Argument 0 carries the pointer and the rest carry 100 plus their index. With 9 given, 101 to
  // 108 are passed, the thread sees 8 variants, and `values` ends up with the seven numbers 101 to
  // 107.
  for (uint32_t index = 1; index < given; ++index) arguments[index] = NumberVariant(100 + index);
  uint64_t ticket = 0;
  ASSERT_EQ(
      PrvAllocateThread(RecordArguments, "Test: Arguments", 0, given, arguments.data(), &ticket),
      SVC_OK);
  // A thread that kept a pointer to this array instead of a copy would read 0xDEAD once the gate
  // opens.
  for (uint32_t index = 1; index < given; ++index) arguments[index] = NumberVariant(0xDEAD);
  seen.gate.Open();
  ASSERT_EQ(PrvWaitForThreadEnd(ticket), SVC_OK);

  uint32_t expected = given < 8 ? given : 8;
  EXPECT_EQ(seen.count, expected);
  ASSERT_EQ(seen.values.size(), expected - 1);
  for (uint32_t index = 1; index < expected; ++index)
    EXPECT_EQ(seen.values[index - 1], 100 + index);
}

// At least one argument is needed to carry the pointer. The values 8 and 9 lie on either side of
// the limit, and 12 is well past it.
INSTANTIATE_TEST_SUITE_P(Counts, ThreadArgumentTest, ::testing::Values(1u, 2u, 8u, 9u, 12u));

uint32_t CountCall(uint32_t /*count*/, SVC_VARIANT* arguments) {
  Argument<Counter>(arguments)->Add();
  return 0;
}

TEST_F(ThreadTest, StackSizesTheSystemRefusesFallBackToItsDefault) {
  for (uint32_t stackSize : {0u, 1u, 0x20000u}) {
    Counter calls;
    SVC_VARIANT argument = PointerVariant(&calls);
    ASSERT_EQ(SvcAllocateThread(CountCall, "Test: Stack", stackSize, 1, &argument), SVC_OK)
        << stackSize;
    // Besides showing that the entry ran, this wait keeps `calls` alive until the thread has
    // counted in it.
    EXPECT_TRUE(calls.WaitFor(1)) << stackSize;
  }
}

TEST_F(ThreadTest, RefusesMissingEntryOrArguments) {
  EXPECT_EQ(SvcAllocateThread(nullptr, "Test: None", 0, 0, nullptr), SVC_BAD_ARGUMENT);
  // A count of 1 promises an argument, so a null array is refused; with a missing entry even a
  // count of 0 does not help.
  EXPECT_EQ(SvcAllocateThread(CountCall, "Test: None", 0, 1, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(ThreadTest, FailedRecordAllocationStartsNothing) {
  // A lambda without captures converts to the plain function pointer that the hook takes.
  PrvSetOsAllocate([](uint64_t, uint32_t, void**) -> uint32_t { return SVC_NO_MEMORY; });
  Counter calls;
  SVC_VARIANT argument = PointerVariant(&calls);
  EXPECT_EQ(SvcAllocateThread(CountCall, "Test: No memory", 0, 1, &argument), SVC_NO_MEMORY);
  PrvSetOsAllocate(nullptr);
  // The stop waits for all threads, so the zero below is final and not just read too early.
  StopThreadManager();
  EXPECT_EQ(calls.Value(), 0u);
}

TEST_F(ThreadTest, StoppedManagerStartsNothing) {
  StopThreadManager();
  Counter calls;
  SVC_VARIANT argument = PointerVariant(&calls);
  EXPECT_EQ(SvcAllocateThread(CountCall, "Test: Late", 0, 1, &argument), SVC_NOT_HANDLED);
  EXPECT_EQ(calls.Value(), 0u);
}

// The count goes up after the release call has returned, so it proves that control came back to
// the entry.
uint32_t ReleaseAndGoOn(uint32_t /*count*/, SVC_VARIANT* arguments) {
  uint32_t status = SvcReleaseThread();
  if (status == SVC_OK) Argument<Counter>(arguments)->Add();
  return 0;
}

// A thread ends by returning from its entry, never from inside a call.
TEST_F(ThreadTest, ReleaseThreadReturnsToTheCaller) {
  Counter continued;
  RunToEnd(ReleaseAndGoOn, &continued);
  EXPECT_EQ(continued.Value(), 1u);
}

uint32_t Throw(uint32_t /*count*/, SVC_VARIANT* /*arguments*/) {
  throw std::runtime_error("entry failed");
}

TEST_F(ThreadTest, ExceptionFromEntryEndsOnlyThatThread) {
  // That RunToEnd() comes back shows that the end of a throwing thread is booked like any other.
  // The exception must also leave exactly one critical trace line that names the thread.
  RunToEnd(Throw, nullptr, "Test: Thrower");
  auto lines = trace_.Matching("Sup: Thread \"Test: Thrower\" ended by an exception");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, TRACE_CRITICAL);
}

// ---- Names and ids ----

struct NameSeen {
  std::string name;
  uint32_t status = 0;
  uint32_t size = 64;
};

uint32_t RecordName(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* seen = Argument<NameSeen>(arguments);
  // The call is told `size` while the buffer holds one byte more, and the 'x' fill makes bytes
  // that it did not write visible in the name.
  std::vector<char> buffer(seen->size + 1, 'x');
  seen->status = SvcGetThreadName(seen->size, buffer.data());
  seen->name = buffer.data();
  return 0;
}

// A case is the name given at the start, the buffer size told to SvcGetThreadName(), and the text
// that must come back.
struct NameCase {
  const char* given;
  uint32_t size;
  const char* kept;
};

class ThreadNameTest : public ThreadTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ThreadNameTest, NameIsCutToItsFieldAndToTheBuffer) {
  NameSeen seen;
  seen.size = GetParam().size;
  RunToEnd(RecordName, &seen, GetParam().given);
  EXPECT_EQ(seen.status, SVC_OK);
  EXPECT_EQ(seen.name, GetParam().kept);
}

// The forty digits are cut to 31 characters. A buffer of 5 leaves four characters and the
// terminator, hence "Sup:". In "abc" plus a two-byte character, just one of the two bytes would
// fit, so both go. Thirty digits plus that character make 32 bytes, one too many, so the thirty
// digits remain.
INSTANTIATE_TEST_SUITE_P(
    Names, ThreadNameTest,
    ::testing::Values(
        NameCase{"Sup: Work to Do", 64, "Sup: Work to Do"}, NameCase{"", 64, ""},
        NameCase{"0123456789012345678901234567890123456789", 64, "0123456789012345678901234567890"},
        NameCase{"Sup: Work to Do", 5, "Sup:"},
        // A two-byte character that does not fit whole is left out.
        NameCase{"abc\xC3\xA9", 5, "abc"},
        NameCase{"012345678901234567890123456789\xC3\xA9", 64, "012345678901234567890123456789"}));

struct RenameSeen {
  uint32_t status = 0;
  // Smaller than the old name on purpose: of "Test: Original" seven characters and the terminator
  // fit, which gives "Test: O".
  char old[8] = {};
  std::string renamed;
};

uint32_t Rename(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* seen = Argument<RenameSeen>(arguments);
  // Acts on the calling thread, so it has to run inside the entry; the new name is then read back
  // separately.
  seen->status = SvcSetThreadName("Test: Renamed", sizeof seen->old, seen->old);
  char name[SVC_THREAD_NAME_BYTES];
  SUP_IGNORE_STATUS(SvcGetThreadName(sizeof name, name));
  seen->renamed = name;
  return 0;
}

TEST_F(ThreadTest, RenameHandsBackTheOldNameCut) {
  RenameSeen seen;
  RunToEnd(Rename, &seen, "Test: Original");
  EXPECT_EQ(seen.status, SVC_OK);
  EXPECT_STREQ(seen.old, "Test: O");
  EXPECT_EQ(seen.renamed, "Test: Renamed");
}

// The test's own thread was not started by the kernel.
TEST_F(ThreadTest, ThreadWithoutRecordHasNoName) {
  char name[16];
  // With the 'x' fill, the empty strings checked below must have been written by the calls,
  // although they fail.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(SvcGetThreadName(sizeof name, name), SVC_NOT_FOUND);
  EXPECT_STREQ(name, "");
  char old[16];
  std::memset(old, 'x', sizeof old);
  EXPECT_EQ(SvcSetThreadName("Test: Main", sizeof old, old), SVC_NOT_FOUND);
  EXPECT_STREQ(old, "");
  EXPECT_EQ(SvcSetThreadCleanupEvent(SvcGetCurrentThreadIdEx()), SVC_NOT_FOUND);
}

// ---- End event ----

struct EndEvents {
  // The handler runs on other threads than the test body, so both take this mutex before touching
  // the ids.
  std::mutex mutex;
  std::vector<uint32_t> ids;
};

// Leads the event handler to the running test's events. While it is null, the handler ignores what
// it gets.
EndEvents* g_endEvents = nullptr;

// Gives SVC_NOT_HANDLED even after recording the id, so it watches the event without claiming it.
uint32_t RecordEndEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* /*user*/) {
  if (eventId != SVC_EVENT_THREAD_ENDED || g_endEvents == nullptr) return SVC_NOT_HANDLED;
  EXPECT_EQ(arguments[0].type, SVC_VT_NUMBER);
  std::lock_guard<std::mutex> hold(g_endEvents->mutex);
  g_endEvents->ids.push_back(arguments[0].value.u32);
  return SVC_NOT_HANDLED;
}

struct Marking {
  // Has no default, so each test must say whether the thread is to mark itself.
  bool mark;
  uint32_t id = 0;
  uint32_t status = 0;
};

uint32_t MarkSelf(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* marking = Argument<Marking>(arguments);
  SUP_IGNORE_STATUS(SvcGetCurrentThreadId(&marking->id));
  if (marking->mark) marking->status = SvcSetThreadCleanupEvent(marking->id);
  return 0;
}

// The event manager is not running, so the handler takes the built-in slot.
class ThreadEndEventTest : public ThreadTest {
 protected:
  void SetUp() override {
    ThreadTest::SetUp();
    // The pointer is set before the handler is registered, and TearDown() goes the other way
    // round, so the handler is not registered while the pointer is missing.
    g_endEvents = &events_;
    ASSERT_EQ(SvcAllocateEventHandler(RecordEndEvent, "Test: End events", 0, nullptr, nullptr),
              SVC_OK);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    g_endEvents = nullptr;
    ThreadTest::TearDown();
  }
  EndEvents events_;
};

TEST_F(ThreadEndEventTest, OnlyAMarkedThreadRaisesItsIdOnce) {
  Marking unmarked{false};
  // The test relies on a thread's end event having been raised by the time its end is booked; no
  // further wait follows.
  RunToEnd(MarkSelf, &unmarked);
  Marking marked{true};
  RunToEnd(MarkSelf, &marked);
  EXPECT_EQ(marked.status, SVC_OK);
  EXPECT_NE(marked.id, 0u);
  EXPECT_NE(marked.id, SvcGetCurrentThreadIdEx());
  std::lock_guard<std::mutex> hold(events_.mutex);
  // Comparing the whole vector catches three errors at once: an event from the unmarked thread, a
  // second event from the marked one, and a wrong id.
  EXPECT_EQ(events_.ids, std::vector<uint32_t>{marked.id});
}

struct MarkedByOther {
  // `started` tells the test that the id is written, and `release` keeps the thread alive while
  // the test marks it by that id.
  Gate started;
  Gate release;
  uint32_t id = 0;
};

uint32_t WaitToBeMarked(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* other = Argument<MarkedByOther>(arguments);
  // The id has to be stored before the gate opens, because the test reads it without a lock right
  // after its wait.
  other->id = SvcGetCurrentThreadIdEx();
  other->started.Open();
  other->release.Wait();
  return 0;
}

TEST_F(ThreadEndEventTest, AnotherThreadMarksByIdAndEndedThreadsAreNotFound) {
  MarkedByOther other;
  SVC_VARIANT argument = PointerVariant(&other);
  uint64_t ticket = 0;
  ASSERT_EQ(PrvAllocateThread(WaitToBeMarked, "Test: Marked", 0, 1, &argument, &ticket), SVC_OK);
  ASSERT_TRUE(other.started.Wait());
  EXPECT_EQ(SvcSetThreadCleanupEvent(other.id), SVC_OK);
  other.release.Open();
  ASSERT_EQ(PrvWaitForThreadEnd(ticket), SVC_OK);
  // The same id that worked a moment ago is refused once the thread's end is booked.
  EXPECT_EQ(SvcSetThreadCleanupEvent(other.id), SVC_NOT_FOUND);
  std::lock_guard<std::mutex> hold(events_.mutex);
  EXPECT_EQ(events_.ids, std::vector<uint32_t>{other.id});
}

// ---- Stop ----

struct Held {
  Gate gate;
  // `started` is raised before the gate and `finished` after it, so the test can tell threads that
  // are held from threads that are done.
  Counter started;
  Counter finished;
};

uint32_t HoldUntilOpened(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* held = Argument<Held>(arguments);
  held->started.Add();
  held->gate.Wait();
  held->finished.Add();
  return 0;
}

// The stop waits for every thread however long it runs, names those it still waits for, and
// returns only once they have all ended.
TEST_F(ThreadTest, StopWaitsForEveryThreadAndNamesThem) {
  const char* names[] = {"Test: First", "Test: Second", "Test: Third"};
  Held held;
  SVC_VARIANT argument = PointerVariant(&held);
  for (const char* name : names)
    ASSERT_EQ(SvcAllocateThread(HoldUntilOpened, name, 0, 1, &argument), SVC_OK);
  // All three entries must be running before the stop begins, so that the report has three threads
  // to name, in the order they were started.
  ASSERT_TRUE(held.started.WaitFor(3));

  UseRacingClock();
  HandOverThreadManagerStop();
  // The stop blocks until the held threads end, and it is this test that opens their gate, so the
  // stop has to run on another thread.
  auto stop = std::async(std::launch::async, [] { return PrvDeinitThreadManager(); });
  ASSERT_TRUE(trace_.WaitFor("Sup: Still waiting for threads:"));
  // The report came while all three threads were still held: none has finished, and the stop has
  // not given up on them.
  EXPECT_EQ(held.finished.Value(), 0u);
  auto lines = trace_.Matching("Sup: Still waiting for threads:");
  EXPECT_EQ(lines[0].text,
            "Sup: Still waiting for threads: \"Test: First\" \"Test: Second\" \"Test: Third\"");

  held.gate.Open();
  ASSERT_EQ(stop.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(stop.get(), SVC_OK);
  EXPECT_EQ(held.finished.Value(), 3u);
}

TEST_F(ThreadTest, StopOfAnIdleManagerReportsNothing) {
  Counter calls;
  // Four threads have come and gone before the stop; ended threads must not appear in a waiting
  // report.
  for (int index = 0; index < 4; ++index) RunToEnd(CountCall, &calls);
  StopThreadManager();
  EXPECT_EQ(calls.Value(), 4u);
  EXPECT_TRUE(trace_.Matching("Sup: Still waiting").empty());
}

// ---- Service threads ----

struct Service {
  SVC_SERVICE_THREAD record{};
  // Holds the thread inside its first pass, so that signals pile up while it is busy.
  Gate firstPass;
  Counter passes;
  // Where the thread waits for `hold` once its loop has ended: before or after it terminates,
  // or after it terminated by itself without waiting to be released.
  enum class Hold {
    kNone,
    kBeforeTerminate,
    kAfterTerminate,
    kAfterTerminatingAlone
  } holdAt = Hold::kNone;
  Gate hold;
  // Atomic, like `terminated`, because the entry writes it on its own thread while the test may be
  // reading.
  std::atomic<uint32_t> lastWait{0};
  std::atomic<bool> terminated{false};
};

uint32_t ServiceEntry(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* service = Argument<Service>(arguments);
  uint32_t status = SVC_NO_MORE;
  // When the thread is to end alone, the first condition stops the loop before SvcWaitForService()
  // is called, and status keeps its starting value SVC_NO_MORE. Otherwise the loop makes one pass
  // for each successful wait and ends on the first other status.
  while (service->holdAt != Service::Hold::kAfterTerminatingAlone &&
         (status = SvcWaitForService(&service->record)) == SVC_OK) {
    // No pass has been counted yet on the first round, so the thread waits at the gate just then.
    if (service->passes.Value() == 0) service->firstPass.Wait();
    service->passes.Add();
  }
  service->lastWait = status;
  if (service->holdAt == Service::Hold::kBeforeTerminate) service->hold.Wait();
  // Set before the terminate call, because the owner's release may return soon after it and the
  // tests then expect to see true.
  service->terminated = true;
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&service->record));
  if (service->holdAt == Service::Hold::kAfterTerminate ||
      service->holdAt == Service::Hold::kAfterTerminatingAlone) {
    service->hold.Wait();
  }
  return 0;
}

// Counts the live semaphore handles. A running service thread holds one for its wake event, so 0
// after a release shows that it was given back.
uint32_t SemaphoreHandles() {
  uint32_t count = 0;
  SUP_IGNORE_STATUS(SvcGetHandleCountOfType(HANDLE_TYPE_SEM, &count));
  return count;
}

TEST_F(ThreadTest, SignalsGivenWhileBusyEachCauseOnePass) {
  Service service;
  SVC_VARIANT argument = PointerVariant(&service);
  ASSERT_EQ(
      SvcAllocateServiceThread(ServiceEntry, "Test: Service", 0, 1, &argument, &service.record),
      SVC_OK);
  EXPECT_EQ(service.record.state, SVC_SERVICE_RUNNING);
  EXPECT_NE(service.record.wakeUpEvent, 0u);
  // One signal starts the first pass and three more arrive while the gate keeps the thread from
  // finishing it. Four passes must follow: signals are counted, not merged into one.
  ASSERT_EQ(SvcSignalServiceThread(&service.record), SVC_OK);
  for (int signal = 0; signal < 3; ++signal) {
    ASSERT_EQ(SvcSignalServiceThread(&service.record), SVC_OK);
  }
  service.firstPass.Open();
  ASSERT_TRUE(service.passes.WaitFor(4));

  EXPECT_EQ(SvcReleaseServiceThread(&service.record), SVC_OK);
  EXPECT_TRUE(service.terminated);
  EXPECT_EQ(service.lastWait, SVC_NO_MORE);
  // Checked again after the release: being released wakes the thread but must not add a pass.
  EXPECT_EQ(service.passes.Value(), 4u);
  EXPECT_EQ(service.record.state, SVC_SERVICE_STOPPED);
  EXPECT_EQ(service.record.wakeUpEvent, 0u);
  EXPECT_EQ(service.record.event, nullptr);
  EXPECT_EQ(SemaphoreHandles(), 0u);
}

// The release returns only after the thread has terminated, however long that takes, and not
// while the thread that terminated is still in its entry either: the entry's code belongs to a
// module that its owner may unload as soon as the release has returned.
class ServiceReleaseTest : public ThreadTest,
                           public ::testing::WithParamInterface<Service::Hold> {};

TEST_P(ServiceReleaseTest, ReleaseWaitsUntilTheThreadHasTerminatedAndLeftItsEntry) {
  Service service;
  // Has to be set before the thread starts, since the entry reads it without a lock.
  service.holdAt = GetParam();
  service.firstPass.Open();
  SVC_VARIANT argument = PointerVariant(&service);
  ASSERT_EQ(
      SvcAllocateServiceThread(ServiceEntry, "Test: Slow stop", 0, 1, &argument, &service.record),
      SVC_OK);
  // A thread that ends by itself has marked its service stopped before the release begins.
  if (GetParam() == Service::Hold::kAfterTerminatingAlone) {
    EXPECT_TRUE(WaitUntil([&service] {
      // The service thread may be writing this plain field at the same moment, so it is read
      // through an atomic_ref.
      return std::atomic_ref<uint32_t>(service.record.state).load() == SVC_SERVICE_STOPPED;
    }));
  }
  UseRacingClock();
  // The release blocks until `hold` is opened further down, so it needs a thread of its own.
  auto release = std::async(std::launch::async,
                            [&service] { return SvcReleaseServiceThread(&service.record); });
  ASSERT_TRUE(trace_.WaitFor("Sup: Still waiting for a service thread to stop"));
  // Held before terminating, the thread has not set its flag yet. In the other two cases the flag
  // is already set and the release must still be waiting, because the thread has not left its
  // entry.
  EXPECT_EQ(service.terminated, GetParam() != Service::Hold::kBeforeTerminate);
  // A wait of zero seconds just asks whether the release has returned, without giving it more
  // time.
  EXPECT_EQ(release.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  service.hold.Open();
  ASSERT_EQ(release.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_TRUE(service.terminated);
  // No signal was given, so a pass here would mean that the release was mistaken for work.
  EXPECT_EQ(service.passes.Value(), 0u);
  EXPECT_EQ(service.record.state, SVC_SERVICE_STOPPED);
  EXPECT_EQ(SemaphoreHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Holds, ServiceReleaseTest,
                         ::testing::Values(Service::Hold::kBeforeTerminate,
                                           Service::Hold::kAfterTerminate,
                                           Service::Hold::kAfterTerminatingAlone),
                         [](const auto& info) {
                           switch (info.param) {
                             case Service::Hold::kBeforeTerminate:
                               return "beforeTerminate";
                             case Service::Hold::kAfterTerminate:
                               return "afterTerminate";
                             // Of the three values listed above, just kAfterTerminatingAlone gets
                             // here.
                             default:
                               return "afterTerminatingAlone";
                           }
                         });

// A released thread's end event is raised after the release has returned: its handlers may
// wait for what the releasing thread holds.
struct BlockedEnd {
  // Written by the service thread and compared in the handler, which may be running for another
  // thread's end at that time.
  std::atomic<uint32_t> id{0};
  Gate reached;
  Gate leave;
};

BlockedEnd* g_blockedEnd = nullptr;

uint32_t BlockTheEnd(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* /*user*/) {
  // Comparing the id lets the end events of other threads through; just the thread under test is
  // blocked.
  if (eventId == SVC_EVENT_THREAD_ENDED && g_blockedEnd != nullptr &&
      arguments[0].value.u32 == g_blockedEnd->id.load()) {
    g_blockedEnd->reached.Open();
    g_blockedEnd->leave.Wait();
  }
  return SVC_NOT_HANDLED;
}

uint32_t ServiceEntryWithEndEvent(uint32_t count, SVC_VARIANT* arguments) {
  // The id is stored before the thread is marked, so the handler can recognise the event whenever
  // it comes. The rest of the work is that of the ordinary service entry.
  g_blockedEnd->id = SvcGetCurrentThreadIdEx();
  SUP_IGNORE_STATUS(SvcSetThreadCleanupEvent(g_blockedEnd->id.load()));
  return ServiceEntry(count, arguments);
}

TEST_F(ThreadTest, TheReleaseDoesNotWaitForTheEndEventOfTheThreadItReleased) {
  BlockedEnd blocked;
  g_blockedEnd = &blocked;
  ASSERT_EQ(SvcAllocateEventHandler(BlockTheEnd, "Test: Blocked end", 0, nullptr, nullptr), SVC_OK);
  Service service;
  service.firstPass.Open();
  SVC_VARIANT argument = PointerVariant(&service);
  ASSERT_EQ(SvcAllocateServiceThread(ServiceEntryWithEndEvent, "Test: Ends late", 0, 1, &argument,
                                     &service.record),
            SVC_OK);
  auto release = std::async(std::launch::async,
                            [&service] { return SvcReleaseServiceThread(&service.record); });
  EXPECT_TRUE(blocked.reached.Wait());
  // `leave` is still closed here, so the handler is blocked while the release completes. A release
  // that waited for the end event would run into the time limit.
  EXPECT_EQ(release.wait_for(kTestWait), std::future_status::ready);
  // Must come before the thread manager is stopped: the stop waits for this thread, and the thread
  // waits for the gate.
  blocked.leave.Open();
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_TRUE(service.terminated);
  EXPECT_EQ(SemaphoreHandles(), 0u);
  StopThreadManager();  // the handler is out of `blocked` once its thread has ended
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  g_blockedEnd = nullptr;
}

// A service thread whose loop ends by itself, as a device's pump does once told to stop, may
// terminate before its owner releases it: the release still gives its wake event back.
uint32_t SelfEndingEntry(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* service = Argument<Service>(arguments);
  // Keeps the thread alive until the test has seen the one semaphore handle; without it the thread
  // might terminate first.
  service->firstPass.Wait();
  service->terminated = true;
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&service->record));
  return 0;
}

TEST_F(ThreadTest, AServiceThreadThatEndedByItselfIsReleasedWhole) {
  Service service;
  SVC_VARIANT argument = PointerVariant(&service);
  ASSERT_EQ(SvcAllocateServiceThread(SelfEndingEntry, "Test: Ends alone", 0, 1, &argument,
                                     &service.record),
            SVC_OK);
  EXPECT_EQ(SemaphoreHandles(), 1u);
  service.firstPass.Open();
  // Makes sure the thread terminated by itself before the release is called, which is the order
  // this test is about.
  EXPECT_TRUE(WaitUntil([&service] {
    return std::atomic_ref<uint32_t>(service.record.state).load() == SVC_SERVICE_STOPPED;
  }));
  ASSERT_TRUE(service.terminated);
  EXPECT_EQ(SvcReleaseServiceThread(&service.record), SVC_OK);
  EXPECT_EQ(service.record.state, SVC_SERVICE_STOPPED);
  EXPECT_EQ(service.record.wakeUpEvent, 0u);
  EXPECT_EQ(service.record.event, nullptr);
  EXPECT_EQ(SemaphoreHandles(), 0u);
  EXPECT_EQ(SvcReleaseServiceThread(&service.record), SVC_OK) << "a second release is harmless";
}

TEST_F(ThreadTest, ServiceCallsOnAStoppedRecord) {
  SVC_SERVICE_THREAD record{};
  // A zeroed record counts as stopped, so releasing it succeeds although no thread was ever
  // started with it.
  EXPECT_EQ(SvcReleaseServiceThread(&record), SVC_OK);
  EXPECT_EQ(SvcWaitForService(&record), SVC_NO_MORE);
  // Set by hand, without a thread or a wake event: the wait must answer from the state alone
  // instead of blocking.
  record.state = SVC_SERVICE_STOPPING;
  EXPECT_EQ(SvcWaitForService(&record), SVC_NO_MORE);
}

TEST_F(ThreadTest, ServiceThatCannotStartLeavesNothingBehind) {
  StopThreadManager();
  Service service;
  SVC_VARIANT argument = PointerVariant(&service);
  EXPECT_EQ(
      SvcAllocateServiceThread(ServiceEntry, "Test: No start", 0, 1, &argument, &service.record),
      SVC_NOT_HANDLED);
  // The record must look like one that was never started, and the semaphore made for the wake
  // event must be gone although the thread could not be created.
  EXPECT_EQ(service.record.state, SVC_SERVICE_STOPPED);
  EXPECT_EQ(service.record.wakeUpEvent, 0u);
  EXPECT_EQ(service.record.event, nullptr);
  EXPECT_EQ(SemaphoreHandles(), 0u);
}

// ---- Per-thread services ----

struct PriorityCase {
  uint32_t level;
  int nice;
};

struct PrioritySeen {
  uint32_t level;
  // Lies outside the range of nice values, so a thread that never stored its reading cannot pass.
  int nice = 99;
};

uint32_t SetAndReadPriority(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* seen = Argument<PrioritySeen>(arguments);
  // From the lowest level first, so that a level of nice value 0 is a visible change.
  SUP_IGNORE_STATUS(SvcSetPriority(SVC_PRIORITY_LOWEST));
  SUP_IGNORE_STATUS(SvcSetPriority(seen->level));
  // getpriority() gives -1 on an error. No case in the table expects -1, so a failed reading
  // cannot pass for a right one.
  seen->nice = getpriority(PRIO_PROCESS, 0);
  return 0;
}

class ThreadPriorityTest : public ThreadTest, public ::testing::WithParamInterface<PriorityCase> {};

// Each case runs on a thread of its own: on Linux the nice value is the calling thread's.
TEST_P(ThreadPriorityTest, LevelSetsTheNiceValueOfItsTable) {
  // Lowering the nice value normally needs privilege, and the entry starts from the lowest level.
  // Without it just the case that expects 10 is run.
  if (GetParam().nice < 10 && geteuid() != 0) GTEST_SKIP() << "raising priority needs privilege";
  PrioritySeen seen{GetParam().level};
  RunToEnd(SetAndReadPriority, &seen);
  EXPECT_EQ(seen.nice, GetParam().nice);
}

// Levels 0 to 4 each have their own nice value. Level 7 lies beyond them and gives 0, the same as
// level 1.
INSTANTIATE_TEST_SUITE_P(Levels, ThreadPriorityTest,
                         ::testing::Values(PriorityCase{0, 10}, PriorityCase{1, 0},
                                           PriorityCase{2, -5}, PriorityCase{3, -10},
                                           PriorityCase{4, -20}, PriorityCase{7, 0}));

TEST_F(ThreadTest, DelaySleepsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SvcDelay(20), SVC_OK);
  // Just the lower bound is checked, since a busy system may wake the thread later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// ---- Atomic counters ----

struct AtomicCase {
  uint32_t start;
  // True selects the increment calls and false the decrement calls; `after` is the expected
  // counter for either form.
  bool increment;
  uint32_t after;
};

class AtomicCounterTest : public ::testing::TestWithParam<AtomicCase> {};

TEST_P(AtomicCounterTest, GetFormsGiveTheNewValueAndBothFormsChangeByOne) {
  const AtomicCase& c = GetParam();
  uint32_t counter = c.start;
  EXPECT_EQ(c.increment ? SvcGetAtomicInc(&counter) : SvcGetAtomicDec(&counter), c.after);
  EXPECT_EQ(counter, c.after);
  // Back to the start value, so the second form is tested from the same point. That form returns a
  // status, not the new value.
  counter = c.start;
  EXPECT_EQ(c.increment ? SvcAtomicInc(&counter) : SvcAtomicDec(&counter), SVC_OK);
  EXPECT_EQ(counter, c.after);
}

// The last two cases cross the ends of the range: 0xFFFFFFFF plus one gives 0, and 0 minus one
// gives 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Values, AtomicCounterTest,
                         ::testing::Values(AtomicCase{0, true, 1}, AtomicCase{41, false, 40},
                                           AtomicCase{0xFFFFFFFFu, true, 0},
                                           AtomicCase{0, false, 0xFFFFFFFFu}));

struct Hammer {
  // A plain integer, as the services take it; the test itself reads it through an atomic_ref.
  uint32_t counter = 0;
  Gate go;
  Counter done;
};

constexpr uint32_t kHammerRounds = 20000;

uint32_t HammerCounter(uint32_t /*count*/, SVC_VARIANT* arguments) {
  auto* hammer = Argument<Hammer>(arguments);
  hammer->go.Wait();
  // A round adds one twice and takes one away, so it raises the counter by 1. Six threads with
  // 20000 rounds must end at exactly 120000; any lost change shows as another total.
  for (uint32_t round = 0; round < kHammerRounds; ++round) {
    SUP_IGNORE_STATUS(SvcAtomicInc(&hammer->counter));
    SvcGetAtomicInc(&hammer->counter);
    SUP_IGNORE_STATUS(SvcAtomicDec(&hammer->counter));
  }
  // Comes after the thread's last change, so the total is complete once all threads have been
  // counted here.
  hammer->done.Add();
  return 0;
}

TEST_F(ThreadTest, CountersLoseNoChangeUnderContention) {
  constexpr uint32_t kThreads = 6;
  Hammer hammer;
  SVC_VARIANT argument = PointerVariant(&hammer);
  for (uint32_t index = 0; index < kThreads; ++index) {
    ASSERT_EQ(SvcAllocateThread(HammerCounter, "Test: Hammer", 0, 1, &argument), SVC_OK);
  }
  hammer.go.Open();
  ASSERT_TRUE(hammer.done.WaitFor(kThreads));
  EXPECT_EQ(std::atomic_ref<uint32_t>(hammer.counter).load(), kThreads * kHammerRounds);
}

// ---- Clock ----

uint64_t SetClock(void* context) {
  // The context pointer given to PrvSetKernelClock() is the test's own atomic, so the test moves
  // the kernel's time by storing to it.
  return static_cast<std::atomic<uint64_t>*>(context)->load();
}

TEST_F(ThreadTest, MillisecondDifferencesHoldAcrossTheWrap) {
  std::atomic<uint64_t> clock{0};
  PrvSetKernelClock(SetClock, &clock);
  // The first pair crosses the 32-bit limit: the low halves are 0xFFFFFFF0 and 0x10, and their
  // unsigned difference is 0x20, the same as that of the full readings. The second pair crosses a
  // later wrap by 1 ms, and the third crosses none.
  const uint64_t readings[][2] = {
      {0xFFFFFFF0u, 0x100000010u}, {0x1FFFFFFFFu, 0x200000000u}, {1000, 61000}};
  for (const auto& reading : readings) {
    clock = reading[0];
    uint32_t before = 0;
    ASSERT_EQ(SvcGetTimeInMilliseconds(&before), SVC_OK);
    clock = reading[1];
    uint32_t after = 0;
    ASSERT_EQ(SvcGetTimeInMilliseconds(&after), SVC_OK);
    // The subtraction has to be done in 32 bits, where it wraps to the right result, and be
    // widened afterwards. Widening both numbers first would give a huge difference across the
    // wrap.
    EXPECT_EQ(static_cast<uint64_t>(after - before), reading[1] - reading[0]);
  }
}

TEST_F(ThreadTest, MillisecondsFollowTheMonotonicClock) {
  uint32_t before = 0;
  ASSERT_EQ(SvcGetTimeInMilliseconds(&before), SVC_OK);
  EXPECT_EQ(SvcDelay(30), SVC_OK);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetTimeInMilliseconds(&after), SVC_OK);
  EXPECT_GE(after - before, 30u);
  // The wide upper bound allows for a slow machine and still catches a wrong unit: 30 ms counted
  // in microseconds would be at least 30000.
  EXPECT_LT(after - before, 20000u);
}

// ---- Base font size ----

struct FontCase {
  const char* language;
  uint32_t size;
  uint32_t scalable;
};

// The mixed spellings check that case is ignored. The empty text and "jp" match none of the four
// special languages, so they get the same answer as "eng": size 8 and scalable.
constexpr FontCase kFontCases[] = {
    {"chs", 10, 0}, {"CHT", 10, 0}, {"kor", 10, 0}, {"jpn", 8, 0}, {"Jpn", 8, 0},
    {"eng", 8, 1},  {"ger", 8, 1},  {"", 8, 1},     {"jp", 8, 1},
};

TEST(BaseFontSizeTest, FollowsTheCurrentLanguageInAnyCase) {
  // The test writes into the process-wide language field, so the old text is kept here and put
  // back after the loop for the tests that follow.
  char kept[GLOBAL_LANGUAGE_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->languageId, sizeof kept, kept);
  for (const FontCase& c : kFontCases) {
    PrvCopyGlobalText(c.language, GLOBAL_LANGUAGE_BYTES, SvcGetGlobalDataEx()->languageId);
    uint32_t size = 0;
    // Neither 0 nor 1, so the call must have written the flag for the comparison to hold.
    uint32_t scalable = 7;
    ASSERT_EQ(SvcGetBaseFontSize(&size, &scalable), SVC_OK) << c.language;
    EXPECT_EQ(size, c.size) << c.language;
    EXPECT_EQ(scalable, c.scalable) << c.language;
  }
  PrvCopyGlobalText(kept, GLOBAL_LANGUAGE_BYTES, SvcGetGlobalDataEx()->languageId);
  uint32_t size = 0;
  // Both outputs are required: a null for either one is refused, even when the other is valid.
  EXPECT_EQ(SvcGetBaseFontSize(&size, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetBaseFontSize(nullptr, &size), SVC_BAD_ARGUMENT);
}

}  // namespace
