// Tests of the event bus: registration, raising in order until a handler claims the event,
// masks, owners, the built-in slot, asynchronous raises, the shutdown path, and the signal
// thread's events from signals and from changed system lists.
#include "sup/event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_int.h"
#include "fault_points.h"
#include "format_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "osux_int.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "thread_fixture.h"
#include "thread_int.h"

// The tests register handlers on the event bus, raise events and check which handlers saw what.
// Probe is the usual handler: ProbeRoutine writes a Seen entry to the shared Recorder, which the
// test thread reads or waits on, and then gives the probe's answer, which decides whether the
// raise goes on. EventTest starts the event manager over a FixtureRoot, a private directory tree
// whose files stand for the system lists. OsEventTest changes those files and waits for the signal
// thread's events, while the last test sends real signals to a child process and reads its output
// lines.
extern char** environ;

namespace {

using thread_fixture::kTestWait;
using thread_fixture::NumberVariant;
using thread_fixture::PointerVariant;

constexpr uint32_t kTestEvent = SVC_EVENT_PROGRESS;

// A system root of its own for the OS layer: the lists the signal thread watches.
class FixtureRoot {
 public:
  // mkdtemp writes the final name into its argument, so the pattern is copied into a writable
  // buffer with its own terminating zero. The lists are filled before the event manager starts,
  // which gives the signal thread a complete first state to read.
  FixtureRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kr-events-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
    MakeDirectory("proc/self");
    MakeDirectory("proc/net");
    MakeDirectory("sys/bus/scsi/devices");
    Write("proc/partitions", "major minor  #blocks  name\n\n   8        0  104857600 sda\n");
    Write("proc/self/mountinfo", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    Write("proc/net/igmp", "");
  }
  ~FixtureRoot() {
    std::error_code ignored;
    // An empty path means that no directory was made, so there is nothing to remove.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would share the directory, and the first of the two to be destroyed would remove it
  // under the other.
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  const std::string& Path() const { return path_; }

  // Whole files appear at once, as the kernel's lists do.
  void Write(const std::string& relative, const std::string& content) {
    std::string target = path_ + "/" + relative;
    std::string staged = target + ".new";
    {
      // The inner block closes the stream, and so flushes it, before the rename. The staged file
      // sits beside its target, so the rename replaces the target in one step and a check running
      // meanwhile reads the old or the new content, never half of it.
      std::ofstream out(staged, std::ios::binary | std::ios::trunc);
      out << content;
    }
    std::filesystem::rename(staged, target);
  }
  void Remove(const std::string& relative) { std::filesystem::remove(path_ + "/" + relative); }
  void MakeDirectory(const std::string& relative) {
    std::filesystem::create_directories(path_ + "/" + relative);
  }

 private:
  std::string path_;
};

struct Seen {
  std::string label;
  uint32_t eventId = 0;
  bool hasArguments = false;
  // Copies of the variants themselves; a pointer or text inside one still refers to the raiser's
  // memory.
  std::vector<SVC_VARIANT> arguments;
  uint32_t threadId = 0;
  std::string threadName;
};

// Handlers may add from the signal thread, an asynchronous event thread or the test's own thread,
// so the list is touched only under the mutex.
class Recorder {
 public:
  void Add(Seen seen) {
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }
  // Counts from the start of the recording and not from the call, so it returns at once if enough
  // events are already there. A caller waiting for one more passes the earlier count plus one.
  bool WaitFor(uint32_t eventId, size_t count = 1) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kTestWait, [&] { return CountLocked(eventId) >= count; });
  }
  size_t Count(uint32_t eventId) {
    std::lock_guard<std::mutex> hold(mutex_);
    return CountLocked(eventId);
  }
  std::vector<Seen> Of(uint32_t eventId) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Seen> found;
    for (const Seen& seen : seen_) {
      if (seen.eventId == eventId) found.push_back(seen);
    }
    return found;
  }
  // Goes through Of, which takes the mutex and gives back copies. Locking here as well would
  // deadlock, as std::mutex is not recursive.
  std::string Labels(uint32_t eventId) {
    std::string labels;
    for (const Seen& seen : Of(eventId)) labels += seen.label;
    return labels;
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<uint32_t> ids;
    for (const Seen& seen : seen_) ids.push_back(seen.eventId);
    return ids;
  }

 private:
  // The caller holds the mutex. WaitFor needs this form because its condition is tested with the
  // lock already taken.
  size_t CountLocked(uint32_t eventId) const {
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const Seen& seen) { return seen.eventId == eventId; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// What one registered handler does: records each event it sees and answers.
struct Probe {
  Recorder* recorder;
  std::string label;
  uint32_t answer = SVC_NOT_HANDLED;
  uint32_t keep = 0;  // leading arguments to copy, of this event only
  uint32_t keepOf = 0;
};

uint32_t ProbeRoutine(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  auto* probe = static_cast<Probe*>(user->value.pointer);
  Seen seen;
  seen.label = probe->label;
  seen.eventId = eventId;
  seen.hasArguments = arguments != nullptr;
  // A handler is not told how many arguments there are, so copying is limited to the one event the
  // test raises with at least keep of them. For other events only the presence of the array is
  // recorded.
  if (arguments != nullptr && eventId == probe->keepOf) {
    seen.arguments.assign(arguments, arguments + probe->keep);
  }
  seen.threadId = SvcGetCurrentThreadIdEx();
  char name[SVC_THREAD_NAME_BYTES];
  SUP_IGNORE_STATUS(SvcGetThreadName(sizeof name, name));
  seen.threadName = name;
  // Read before Add, which may wake the test thread; after that the probe is not touched again.
  uint32_t answer = probe->answer;
  probe->recorder->Add(std::move(seen));
  return answer;
}

// Runs each test with a started event manager and takes it down again. TearDown relies on the
// order: handlers stop being called before the recorder and the probes they point to are
// destroyed.
class EventTest : public thread_fixture::KernelThreadTest {
 protected:
  void SetUp() override {
    KernelThreadTest::SetUp();
    // The root and the check period are set before the manager starts, so its signal thread does
    // not begin on the machine's real lists.
    ASSERT_EQ(PrvSetOsRootPrefix(root_.Path().c_str()), SVC_OK);
    fault_points::SetValue(kPrvOsEventPeriodPoint, PeriodMs());
    ASSERT_EQ(PrvInitEventManager(), SVC_OK);
    // The kernel start-up connects the formatter's console output to the events.
    PrvSetConsoleOutputHook(PrvRaiseConsoleOutput, nullptr);
    eventsRunning_ = true;
  }

  void TearDown() override {
    StopEventManager();
    // The built-in slot works without the manager and so is not emptied by its stop. Left filled,
    // it would carry a pointer to this test's probe into the next test.
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    KernelThreadTest::TearDown();
    fault_points::SetValue(kPrvOsEventPeriodPoint, 0);
    SUP_IGNORE_STATUS(PrvSetOsRootPrefix(""));
  }

  // Called from SetUp, where the override of a derived fixture is already in effect, so
  // OsEventTest can pick its period before the signal thread starts.
  virtual uint32_t PeriodMs() const { return 0; }

  void StopEventManager() {
    // A test may stop the manager itself; the flag keeps TearDown from stopping it a second time.
    if (!eventsRunning_) return;
    eventsRunning_ = false;
    PrvDeinitEventManager();
  }
  SVC_HANDLE Register(Probe* probe, uint32_t mask = SVC_EVENT_MASK_ALL, SVC_HANDLE owner = 0) {
    // The variant is a local and ends with this call. The probe it points to must outlive the
    // registration.
    SVC_VARIANT user = PointerVariant(probe);
    SVC_HANDLE handle = 0;
    EXPECT_EQ(SvcAllocateEventHandlerEx(ProbeRoutine, "Test: Probe", mask, HANDLE_TYPE_INSTANCE,
                                        owner, &user, &handle),
              SVC_OK);
    EXPECT_NE(handle, 0u);
    return handle;
  }

  // Handlers stay registered until the manager stops in TearDown, so their probes live as
  // long as the fixture.
  Probe& NewProbe(const char* label, uint32_t answer = SVC_NOT_HANDLED) {
    // A deque keeps references to its elements valid when more are added at the end. In a vector a
    // later probe could move the earlier ones, and the handlers would hold dangling pointers.
    probes_.push_back(Probe{&recorder_, label, answer});
    return probes_.back();
  }

  FixtureRoot root_;
  Recorder recorder_;
  std::deque<Probe> probes_;
  bool eventsRunning_ = false;
};

// ---- Raising ----

TEST_F(EventTest, EventNoHandlerClaimsIsNotHandled) {
  EXPECT_EQ(SvcRaiseEvent(kTestEvent, nullptr), SVC_NOT_HANDLED);
}

// In these rows 3 passes the event on, and any other answer claims it and becomes the result of
// the raise.
struct ClaimCase {
  uint32_t answers[3];
  uint32_t result;
  const char* seenBy;
};

class EventClaimTest : public EventTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(EventClaimTest, HandlersSeeTheEventInTurnUntilOneClaimsIt) {
  const ClaimCase& c = GetParam();
  Register(&NewProbe("A", c.answers[0]));
  Register(&NewProbe("B", c.answers[1]));
  Register(&NewProbe("C", c.answers[2]));
  EXPECT_EQ(SvcRaiseEvent(SVC_EVENT_INSTANCE_ALLOCATED, nullptr), c.result);
  EXPECT_EQ(recorder_.Labels(SVC_EVENT_INSTANCE_ALLOCATED), c.seenBy);
}

// With answers 3, 0, 3 the raise asks A, then B, which claims the event; C is not called, so the
// labels read AB and the result is 0. In the last row C claims with 64 after A and B have passed.
INSTANTIATE_TEST_SUITE_P(Answers, EventClaimTest,
                         ::testing::Values(ClaimCase{{3, 3, 3}, 3, "ABC"},
                                           ClaimCase{{3, 0, 3}, 0, "AB"},
                                           ClaimCase{{7, 3, 3}, 7, "A"},
                                           ClaimCase{{3, 3, 64}, 64, "ABC"}));

TEST_F(EventTest, ArgumentsReachTheHandlerAsGiven) {
  Probe& probe = NewProbe("A");
  probe.keep = 2;
  probe.keepOf = SVC_EVENT_TRACE_LINE;
  Register(&probe);
  SVC_VARIANT arguments[] = {NumberVariant(1953), PointerVariant(const_cast<char*>("line"))};
  // The pointer was stored as a plain pointer; with the type changed, the same value is read as
  // text.
  arguments[1].type = SVC_VT_PUTF8;
  EXPECT_EQ(SvcRaiseEvent(SVC_EVENT_TRACE_LINE, arguments), SVC_NOT_HANDLED);
  auto seen = recorder_.Of(SVC_EVENT_TRACE_LINE);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].arguments[0].value.u32, 1953u);
  EXPECT_STREQ(seen[0].arguments[1].value.text, "line");
  EXPECT_EQ(seen[0].threadId, SvcGetCurrentThreadIdEx());
}

struct MaskCase {
  uint32_t mask;
  uint32_t eventId;
  bool seen;
};

class EventMaskTest : public EventTest, public ::testing::WithParamInterface<MaskCase> {};

// One common bit in the upper half is enough; the group need not be equal. 0x50001 & 0x40000 is
// 0x40000, so a handler for the OS group also sees that script event.
TEST_P(EventMaskTest, MaskSelectsGroupsByCommonBits) {
  Probe& probe = NewProbe("A");
  Register(&probe, GetParam().mask);
  SUP_IGNORE_STATUS(SvcRaiseEvent(GetParam().eventId, nullptr));
  EXPECT_EQ(recorder_.Count(GetParam().eventId), GetParam().seen ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, EventMaskTest,
    ::testing::Values(MaskCase{SVC_EVENT_GROUP_OS, SVC_EVENT_TERMINATION, true},
                      // 0x50001 shares bit 18 with the OS group.
                      MaskCase{SVC_EVENT_GROUP_OS, SVC_EVENT_SCRIPT_RUN_ERROR, true},
                      MaskCase{SVC_EVENT_GROUP_OS, SVC_EVENT_THREAD_ENDED, false},
                      MaskCase{SVC_EVENT_GROUP_KERNEL, SVC_EVENT_THREAD_ENDED, true},
                      MaskCase{SVC_EVENT_GROUP_KERNEL, SVC_EVENT_GROUP_CATALOG_CLIENT | 6, false},
                      MaskCase{SVC_EVENT_MASK_ALL, SVC_EVENT_GROUP_CATALOG_OBJECTS | 4, true},
                      // The lower 16 bits of the mask select nothing.
                      MaskCase{0x0000FFFF, SVC_EVENT_PROGRESS, false}));

// Writes its user variant to the place the raiser names in the first argument. It claims the event
// with 0, so the raise returns SVC_OK and later handlers are not asked.
uint32_t KeepUserVariant(uint32_t /*eventId*/, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  *static_cast<SVC_VARIANT*>(arguments[0].value.pointer) = *user;
  return 0;
}

TEST_F(EventTest, UserVariantIsTheRegistrantsOrANumberZero) {
  SVC_VARIANT given = NumberVariant(0xABCD);
  given.type = SVC_VT_HANDLE;
  // Does not fit in 32 bits, so a handle cut to its lower half on the way would be noticed.
  given.value.handle = 0x1234567890ull;
  for (const SVC_VARIANT* user :
       {static_cast<const SVC_VARIANT*>(&given), static_cast<const SVC_VARIANT*>(nullptr)}) {
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcAllocateEventHandlerEx(KeepUserVariant, "Test: User", SVC_EVENT_MASK_ALL, 0, 0,
                                        user, &handle),
              SVC_OK);
    SVC_VARIANT received{};
    // Set to a type that neither round expects, so a handler that did not run cannot pass for one
    // that delivered a number.
    received.type = 0xFFFF;
    SVC_VARIANT argument = PointerVariant(&received);
    EXPECT_EQ(SvcRaiseEvent(kTestEvent, &argument), SVC_OK);
    if (user != nullptr) {
      EXPECT_EQ(received.type, SVC_VT_HANDLE);
      EXPECT_EQ(received.value.handle, given.value.handle);
    } else {
      EXPECT_EQ(received.type, SVC_VT_NUMBER);
      EXPECT_EQ(received.value.u32, 0u);
    }
    // Must happen in each round: this handler claims the event, so if it stayed registered it
    // would answer the second raise in place of the new one.
    EXPECT_EQ(SvcReleaseEventHandler(handle), SVC_OK);
  }
}

TEST_F(EventTest, HandlerOfAReleasedOwnerIsSkipped) {
  SVC_HANDLE owner = 0;
  void* object = nullptr;
  ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_INSTANCE, 16, "Test: Instance", &owner, &object), SVC_OK);
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_INSTANCE, owner), SVC_OK);
  // The owned probe claims the event, so the first raise ends with it and F sees nothing. Once the
  // owner is gone O is passed over and F is asked, which gives OF over both raises.
  Probe& owned = NewProbe("O", 0);
  Probe& free = NewProbe("F");
  Register(&owned, SVC_EVENT_MASK_ALL, owner);
  Register(&free);
  EXPECT_EQ(SvcRaiseEvent(kTestEvent, nullptr), SVC_OK);
  // The owner is made not ready before its release, since a handle still ready stays with the
  // handle layer and would not count as gone.
  ASSERT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, owner, nullptr), SVC_OK);
  ASSERT_EQ(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, owner), SVC_OK);
  EXPECT_EQ(SvcRaiseEvent(kTestEvent, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(recorder_.Labels(kTestEvent), "OF");
}

struct ThrowCase {
  bool outOfMemory;
  uint32_t result;
  const char* seenBy;
};

// The user number picks the exception: nonzero throws std::bad_alloc, zero an ordinary runtime
// error.
uint32_t ThrowingRoutine(uint32_t /*eventId*/, const SVC_VARIANT* /*arguments*/,
                         SVC_VARIANT* user) {
  if (user->value.u32 != 0) throw std::bad_alloc();
  throw std::runtime_error("handler failed");
}

class EventThrowTest : public EventTest, public ::testing::WithParamInterface<ThrowCase> {};

// The two kinds differ in what follows. After an ordinary exception the failure is traced and the
// raise goes on to N, while std::bad_alloc ends the raise with SVC_NO_MEMORY, so N sees nothing.
TEST_P(EventThrowTest, ExceptionStaysInsideTheRaise) {
  SVC_VARIANT kind = NumberVariant(GetParam().outOfMemory ? 1 : 0);
  SVC_HANDLE thrower = 0;
  ASSERT_EQ(SvcAllocateEventHandlerEx(ThrowingRoutine, "Test: Thrower", SVC_EVENT_MASK_ALL, 0, 0,
                                      &kind, &thrower),
            SVC_OK);
  Probe& after = NewProbe("N");
  Register(&after);
  EXPECT_EQ(SvcRaiseEvent(kTestEvent, nullptr), GetParam().result);
  EXPECT_EQ(recorder_.Labels(kTestEvent), GetParam().seenBy);
  if (!GetParam().outOfMemory) {
    // The number in the text is that of kTestEvent, so the two have to be changed together.
    auto lines = trace_.Matching("Sup: Event handler failed on event 0x00010001");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].traceClass, TRACE_CRITICAL);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventThrowTest,
                         ::testing::Values(ThrowCase{false, SVC_NOT_HANDLED, "N"},
                                           ThrowCase{true, SVC_NO_MEMORY, ""}));

// ---- Release ----

TEST_F(EventTest, ReleasedHandlerIsNotCalledAgain) {
  Probe& probe = NewProbe("A");
  SVC_HANDLE handle = Register(&probe);
  SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
  EXPECT_EQ(SvcReleaseEventHandler(handle), SVC_OK);
  SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
  EXPECT_EQ(recorder_.Count(kTestEvent), 1u);
  // The handle is gone after the first release, and a second one must report that.
  EXPECT_NE(SvcReleaseEventHandler(handle), SVC_OK);
}

// A raise stops scanning once it has reached as many handlers as are registered: releases,
// failed ones among them, and a registration into a freed place leave every handler reached.
TEST_F(EventTest, EveryRegisteredHandlerIsReachedAfterReleasesAndFailedReleases) {
  Register(&NewProbe("A"));
  SVC_HANDLE b = Register(&NewProbe("B"));
  Register(&NewProbe("C"));
  EXPECT_EQ(SvcReleaseEventHandler(b), SVC_OK);
  EXPECT_NE(SvcReleaseEventHandler(b), SVC_OK);
  // A handle put together by hand, with the event type in its upper 32 bits and a number below
  // that no registration here returned. Three handlers minus B plus D make three; if the two
  // failed releases were counted as well, the raise would stop after one handler.
  EXPECT_NE(SvcReleaseEventHandler((static_cast<SVC_HANDLE>(HANDLE_TYPE_EVENT) << 32) | 0x7FF),
            SVC_OK);
  Register(&NewProbe("D"));
  for (int round = 0; round < 2; ++round) {
    SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
    std::string labels = recorder_.Labels(kTestEvent);
    // D may take the place that B left and be called before C, so the letters are compared without
    // regard to order. The recorder is not cleared between the rounds, hence each letter twice in
    // the second.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, round == 0 ? "ACD" : "AACCDD");
  }
}

// Shared by the raising thread, the releasing thread and the test. The atomics let them read it
// without a lock, and the promise tells the test that the handler is inside its call.
struct Blocking {
  SVC_HANDLE handle = 0;
  std::promise<void> entered;
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
};

// A handle whose information can no longer be had counts as not ready, so a waiter also goes on
// when the release has already finished.
bool HandleIsReady(SVC_HANDLE handle) {
  SVC_HANDLE_INFO info{};
  if (SvcGetHandleInfo(HANDLE_TYPE_EVENT, handle, &info) != SVC_OK) return false;
  return (info.flags & HANDLE_FLAG_READY) != 0;
}

// Stays in its call until the handler's release has begun.
uint32_t BlockUntilReleased(uint32_t /*eventId*/, const SVC_VARIANT* /*arguments*/,
                            SVC_VARIANT* user) {
  auto* blocking = static_cast<Blocking*>(user->value.pointer);
  // Only the first call blocks and fulfils the promise; fulfilling it a second time would throw.
  if (blocking->calls.fetch_add(1) == 0) {
    blocking->entered.set_value();
    EXPECT_TRUE(handle_fixture::WaitUntil([&] { return !HandleIsReady(blocking->handle); }));
  }
  blocking->returned = true;
  return SVC_NOT_HANDLED;
}

// The raise enters the handler and stays there until the release has made the handle not ready.
// The release must then wait for that call to end, so the flag it reads right after returning has
// to be true already. Without the wait it could read false, and an owner could free data that the
// handler still uses.
TEST_F(EventTest, ReleaseWhileRaisingWaitsForTheRunningCall) {
  Blocking blocking;
  SVC_VARIANT user = PointerVariant(&blocking);
  ASSERT_EQ(SvcAllocateEventHandlerEx(BlockUntilReleased, "Test: Blocking", SVC_EVENT_MASK_ALL, 0,
                                      0, &user, &blocking.handle),
            SVC_OK);
  // The async launch policy forces a thread of its own; a deferred call would not start until get,
  // and the handler would not be entered.
  auto raise = std::async(std::launch::async, [] { return SvcRaiseEvent(kTestEvent, nullptr); });
  ASSERT_EQ(blocking.entered.get_future().wait_for(kTestWait), std::future_status::ready);
  auto release = std::async(std::launch::async, [&blocking] {
    uint32_t status = SvcReleaseEventHandler(blocking.handle);
    return std::make_pair(status, blocking.returned.load());
  });
  ASSERT_EQ(release.wait_for(kTestWait), std::future_status::ready);
  auto [status, callHadReturned] = release.get();
  EXPECT_EQ(status, SVC_OK);
  EXPECT_TRUE(callHadReturned);
  ASSERT_EQ(raise.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(raise.get(), SVC_NOT_HANDLED);
  SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
  EXPECT_EQ(blocking.calls.load(), 1);
}

// ---- Built-in slot ----

TEST_F(EventTest, RegistrationWithoutAPlaceForTheHandleTakesTheSlotWhichComesFirst) {
  Probe& handled = NewProbe("H");
  Register(&handled);
  Probe& first = NewProbe("1");
  Probe& second = NewProbe("2");
  // Both registrations pass no place for a handle, so they go to the one built-in slot and the
  // second replaces the first. The labels 2H show that the slot is asked before H, although H was
  // registered earlier.
  for (Probe* probe : {&first, &second}) {
    SVC_VARIANT user = PointerVariant(probe);
    ASSERT_EQ(SvcAllocateEventHandler(ProbeRoutine, "Test: Slot", 0, &user, nullptr), SVC_OK);
  }
  SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
  EXPECT_EQ(recorder_.Labels(kTestEvent), "2H");
  // Handle 0 stands for the slot, which has no handle of its own.
  EXPECT_EQ(SvcReleaseEventHandler(0), SVC_OK);
  SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
  EXPECT_EQ(recorder_.Labels(kTestEvent), "2HH");
}

TEST_F(EventTest, StoppedManagerRaisesToTheSlotOnly) {
  Probe& handled = NewProbe("H");
  Register(&handled);
  StopEventManager();
  Probe& slot = NewProbe("S");
  SVC_VARIANT user = PointerVariant(&slot);
  // Starts with a value other than 0, so the 0 checked below must have been written by the
  // registration: with the manager stopped, even a caller that offers a place gets the slot.
  SVC_HANDLE handle = 0xFFFF;
  ASSERT_EQ(SvcAllocateEventHandler(ProbeRoutine, "Test: Slot", 0, &user, &handle), SVC_OK);
  EXPECT_EQ(handle, 0u);
  uint32_t count = 1;
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_EVENT, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
  SUP_IGNORE_STATUS(SvcRaiseEvent(kTestEvent, nullptr));
  EXPECT_EQ(recorder_.Labels(kTestEvent), "S");
}

// ---- Asynchronous raise ----

class EventAsyncTest : public EventTest, public ::testing::WithParamInterface<uint32_t> {};

// The caller's variants are overwritten as soon as the raise returns.
TEST_P(EventAsyncTest, HandlersRunOnAThreadOfTheirOwnWithAtMostSevenArguments) {
  uint32_t given = GetParam();
  // Ten given arguments travel as seven. The probe keeps just that many, since the handler's array
  // holds no more.
  uint32_t travels = std::min(given, static_cast<uint32_t>(SVC_EVENT_ASYNC_MAX_ARGUMENTS));
  Probe& probe = NewProbe("A");
  probe.keep = travels;
  probe.keepOf = SVC_EVENT_REGISTRATION_PASS;
  Register(&probe);
  std::vector<SVC_VARIANT> arguments;
  for (uint32_t index = 0; index < given; ++index) arguments.push_back(NumberVariant(500 + index));
  ASSERT_EQ(SvcRaiseEventAsync(SVC_EVENT_REGISTRATION_PASS, given, arguments.data()), SVC_OK);
  // Overwrites the originals, possibly before the handler has run. If the raise passed on the
  // caller's array instead of copying it, the handler could see zeros.
  for (SVC_VARIANT& argument : arguments) argument = NumberVariant(0);
  ASSERT_TRUE(recorder_.WaitFor(SVC_EVENT_REGISTRATION_PASS));

  Seen seen = recorder_.Of(SVC_EVENT_REGISTRATION_PASS)[0];
  EXPECT_EQ(seen.threadName, "Evnt: Async event thread");
  EXPECT_NE(seen.threadId, SvcGetCurrentThreadIdEx());
  // With a count of 0 the handler gets a null array, not an empty one.
  EXPECT_EQ(seen.hasArguments, given != 0);
  for (uint32_t index = 0; index < travels; ++index) {
    EXPECT_EQ(seen.arguments[index].value.u32, 500 + index);
  }
}

// None, one, exactly the limit, and more than the limit.
INSTANTIATE_TEST_SUITE_P(Counts, EventAsyncTest, ::testing::Values(0u, 1u, 7u, 10u));

TEST_F(EventTest, AsyncRaiseRefusesAMissingArray) {
  EXPECT_EQ(SvcRaiseEventAsync(kTestEvent, 2, nullptr), SVC_BAD_ARGUMENT);
}

// ---- Shutdown path and console output ----

TEST_F(EventTest, PanicEndsInOneShutdownEvent) {
  Probe& probe = NewProbe("A");
  Register(&probe);
  EXPECT_EQ(PrvIsShutdownRequested(), 0u);
  EXPECT_EQ(SvcSystemPanic(), SVC_NOT_HANDLED);
  EXPECT_EQ(recorder_.Count(SVC_EVENT_TERMINATION), 1u);
  EXPECT_EQ(recorder_.Count(SVC_EVENT_SYSTEM_SHUTDOWN), 1u);
  EXPECT_EQ(PrvIsShutdownRequested(), 1u);
  auto lines = trace_.Matching("Sup: System panic called, shutting down now!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, TRACE_CRITICAL);
}

TEST_F(EventTest, ShutdownAloneRaisesNoTermination) {
  Probe& probe = NewProbe("A");
  Register(&probe);
  EXPECT_EQ(SvcSystemShutdown(), SVC_NOT_HANDLED);
  // Compares the whole recording, so an extra event of whatever kind fails the test, not just a
  // termination.
  EXPECT_EQ(recorder_.Ids(), std::vector<uint32_t>{SVC_EVENT_SYSTEM_SHUTDOWN});
  EXPECT_EQ(PrvIsShutdownRequested(), 1u);
}

TEST_F(EventTest, ConsoleOutputRaisesOneEventPerByteAndOneAtTheEnd) {
  Probe& probe = NewProbe("A");
  probe.keep = 1;
  // Arguments are copied for the byte event only; for the closing event just the id is checked.
  probe.keepOf = SVC_EVENT_CONSOLE_BYTE;
  Register(&probe, SVC_EVENT_GROUP_KERNEL);
  // One byte is literal text and one comes from a conversion, so both ways of producing output
  // have to reach the hook.
  Txtprintf("h%c", 'i');
  std::vector<Seen> bytes = recorder_.Of(SVC_EVENT_CONSOLE_BYTE);
  ASSERT_EQ(bytes.size(), 2u);
  for (size_t index = 0; index < bytes.size(); ++index) {
    EXPECT_EQ(bytes[index].arguments[0].type, SVC_VT_BYTE);
    EXPECT_EQ(bytes[index].arguments[0].value.u8, "hi"[index]);
  }
  EXPECT_EQ(recorder_.Ids(), (std::vector<uint32_t>{SVC_EVENT_CONSOLE_BYTE, SVC_EVENT_CONSOLE_BYTE,
                                                    SVC_EVENT_CONSOLE_DONE}));
}

// ---- Signal thread ----

TEST_F(EventTest, StopEndsTheSignalThreadBeforeTheThreadManagerStops) {
  // The event manager stops first and must take its signal thread with it. If the thread were
  // still running, the thread manager's stop would have to wait for it, and the trace checked
  // below would show that.
  StopEventManager();
  UseRacingClock();
  HandOverThreadManagerStop();
  auto stop = std::async(std::launch::async, [] { return PrvDeinitThreadManager(); });
  ASSERT_EQ(stop.wait_for(kTestWait), std::future_status::ready);
  EXPECT_TRUE(trace_.Matching("Sup: Still waiting").empty());
}

// The signal thread checks the fixture's lists every few milliseconds.
class OsEventTest : public EventTest {
 protected:
  uint32_t PeriodMs() const override { return 5; }

  void SetUp() override {
    // The base part must run first, because registering by handle needs the running manager.
    EventTest::SetUp();
    Register(&NewProbe("W"));
  }

  // Returns once a whole check has run after the call: each network change is raised at the
  // start of a check, so the second one follows a complete check.
  void AwaitFullCheck() {
    for (int step = 0; step < 2; ++step) {
      // Read before the write, so an event raised straight after the write cannot be missed.
      size_t before = recorder_.Count(SVC_EVENT_NETWORK_CHANGED);
      // Each write is one newline longer than the last, so the content differs every time and each
      // write counts as a change.
      root_.Write("proc/net/igmp", std::string(++igmpLines_, '\n'));
      ASSERT_TRUE(recorder_.WaitFor(SVC_EVENT_NETWORK_CHANGED, before + 1));
    }
  }

  // Keeps growing over several calls within a test; starting again from 0 could rewrite the
  // content that is already there, which raises nothing.
  size_t igmpLines_ = 0;
};

TEST_F(OsEventTest, QuietListsRaiseOnlyTheFirstNetworkCheck) {
  AwaitFullCheck();
  EXPECT_EQ(recorder_.Count(SVC_EVENT_DEVICES_CHANGED), 0u);
  EXPECT_EQ(recorder_.Count(SVC_EVENT_MOUNTS_CHANGED), 0u);
  // One event for each of the two writes in AwaitFullCheck, so no check raised it without a
  // change.
  EXPECT_EQ(recorder_.Count(SVC_EVENT_NETWORK_CHANGED), 2u);
  auto lines = trace_.Matching("Osd: Network change occurred");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].traceClass, TRACE_OSEVNT);
  for (const Seen& seen : recorder_.Of(SVC_EVENT_NETWORK_CHANGED)) {
    EXPECT_EQ(seen.threadName, "Sup: Service Signals");
  }
}

struct ListChange {
  const char* name;
  void (*change)(FixtureRoot&);
  uint32_t eventId;
};

class OsEventChangeTest : public OsEventTest, public ::testing::WithParamInterface<ListChange> {};

// The first full check makes sure that the signal thread remembers the original lists. The one
// after the event gives it time to raise the same change again, which would bring the count to 2.
TEST_P(OsEventChangeTest, ChangedListRaisesItsEventOnce) {
  AwaitFullCheck();
  GetParam().change(root_);
  ASSERT_TRUE(recorder_.WaitFor(GetParam().eventId));
  AwaitFullCheck();
  EXPECT_EQ(recorder_.Count(GetParam().eventId), 1u);
  // The device and mount lists must stay apart: a change in one may not raise the event of the
  // other.
  uint32_t other = GetParam().eventId == SVC_EVENT_MOUNTS_CHANGED ? SVC_EVENT_DEVICES_CHANGED
                                                                  : SVC_EVENT_MOUNTS_CHANGED;
  EXPECT_EQ(recorder_.Count(other), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, OsEventChangeTest,
    ::testing::Values(
        ListChange{"NewPartition",
                   [](FixtureRoot& root) {
                     // Keeps the first line as the fixture wrote it, so the added disk is the only
                     // difference.
                     root.Write("proc/partitions",
                                "major minor  #blocks  name\n\n   8        0  104857600 sda\n"
                                "   8       16   52428800 sdb\n");
                   },
                   SVC_EVENT_DEVICES_CHANGED},
        // Same size, other content.
        ListChange{"RenamedDisk",
                   [](FixtureRoot& root) {
                     root.Write("proc/partitions",
                                "major minor  #blocks  name\n\n   8        0  104857600 sdc\n");
                   },
                   SVC_EVENT_DEVICES_CHANGED},
        ListChange{"NewScsiDevice",
                   [](FixtureRoot& root) { root.MakeDirectory("sys/bus/scsi/devices/0:0:1:0"); },
                   SVC_EVENT_DEVICES_CHANGED},
        ListChange{"NewMount",
                   [](FixtureRoot& root) {
                     root.Write("proc/self/mountinfo",
                                "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                "40 22 8:17 / /mnt rw,relatime - ext4 /dev/sdb1 rw\n");
                   },
                   SVC_EVENT_MOUNTS_CHANGED}),
    [](const ::testing::TestParamInfo<ListChange>& info) { return info.param.name; });

// An unreadable list leaves what was remembered; the next readable one is compared with it.
TEST_F(OsEventTest, UnreadableListEndsOnlyThatCheck) {
  // The list with sda must be remembered before it disappears. Had the missing file been taken for
  // an empty list, the check after the removal would already have raised a device event.
  AwaitFullCheck();
  root_.Remove("proc/partitions");
  AwaitFullCheck();
  EXPECT_EQ(recorder_.Count(SVC_EVENT_DEVICES_CHANGED), 0u);
  // Only the heading remains, which differs from the remembered list with sda, so the next check
  // has to report a change.
  root_.Write("proc/partitions", "major minor  #blocks  name\n");
  ASSERT_TRUE(recorder_.WaitFor(SVC_EVENT_DEVICES_CHANGED));
}

// ---- Signals, in a child process of the test ----

// Lines of a descriptor, each awaited for a bounded time.
class LineReader {
 public:
  // The descriptor is borrowed; the test that opened it also closes it.
  explicit LineReader(int descriptor) : descriptor_(descriptor) {}

  // "" at the end of the output, or when no line came in time.
  std::string Next() {
    // Complete lines in the buffer go out first, even after the end was seen. One read may bring
    // several lines or part of one, so the loop reads on until a newline is there. Text at the end
    // without a newline is dropped.
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (ended_) return "";
      pollfd watch{descriptor_, POLLIN, 0};
      if (poll(&watch, 1, kWaitMs) <= 0) return "";
      char chunk[256];
      ssize_t count = read(descriptor_, chunk, sizeof chunk);
      if (count <= 0) {
        // A failed read is treated like the end of the output. The extra pass through the loop
        // then returns the empty string.
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(count));
    }
  }

 private:
  static constexpr int kWaitMs = 20000;
  int descriptor_;
  std::string buffer_;
  bool ended_ = false;
};

// Kills and reaps the child unless it was reaped already.
class ChildProcess {
 public:
  ~ChildProcess() {
    // Matters beyond tidiness: kill with a pid of -1 signals every process the caller may signal.
    // The value is -1 before a spawn, after a failed one and once the child has been reaped.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise stay behind as a zombie.
    waitpid(pid_, nullptr, 0);
  }

  bool Spawn(const char* program, const std::string& argument, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made on standard output does not inherit close-on-exec, so it survives into the
    // child while the original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    // The argument array wants pointers to writable characters, so both strings are copied.
    std::string programText = program;
    std::string argumentText = argument;
    char* arguments[] = {programText.data(), argumentText.data(), nullptr};
    int result = posix_spawn(&pid_, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // After a failure the pid may hold anything, and the destructor must not act on it.
    if (result != 0) pid_ = -1;
    return result == 0;
  }

  pid_t Pid() const { return pid_; }

  // The exit status, or -1 when the child did not end in time.
  int WaitForExit() {
    // waitpid has no time limit, so the end of the child is awaited through a process descriptor,
    // which becomes readable when the process ends.
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (handle < 0) return -1;
    pollfd watch{handle, POLLIN, 0};
    int ready = poll(&watch, 1, 20000);
    close(handle);
    int status = 0;
    // On a timeout the pid is kept, so the destructor still kills and reaps the child.
    if (ready != 1 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // A child ended by a signal has no exit status and gives -1, so it cannot be taken for a clean
    // exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

struct SignalCase {
  int signalNumber;
  std::vector<std::string> lines;
};

// Uses a process of its own because the signals go to a whole process and the last one ends it.
// The child gets the fixture root as its argument and reports on standard output what it sees.
TEST(SignalThreadTest, SignalsToTheProcessBecomeEventsAndTermShutsDownOnce) {
  FixtureRoot root;
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  ChildProcess child;
  bool spawned = child.Spawn(KR_SIGNAL_CHILD, root.Path(), pipeEnds[1]);
  // The parent must give up its writing end, or the pipe would not reach its end when the child
  // exits and the last Next would sit out its full wait. It is closed before the assertion so that
  // a failed spawn does not leave it open.
  close(pipeEnds[1]);
  ASSERT_TRUE(spawned);
  LineReader output(pipeEnds[0]);
  // No signal is sent before this line arrives, since one that came during start-up could still
  // have its default effect.
  ASSERT_EQ(output.Next(), "ready");

  // The order counts: SIGTERM ends the child, so it has to come last.
  const SignalCase cases[] = {
      {SIGTSTP, {"event 0x40003"}},
      {SIGCONT, {"event 0x40005"}},
      {SIGTERM, {"trace Sup: Got term sig", "event 0x10013", "event 0x40006", "done"}},
  };
  for (const SignalCase& c : cases) {
    ASSERT_EQ(kill(child.Pid(), c.signalNumber), 0);
    std::vector<std::string> lines;
    // Reads just as many lines as are expected, so a correct run does not wait for output that
    // will not come. A surplus line shows up in the next round or in the check after the loop.
    for (size_t index = 0; index < c.lines.size(); ++index) lines.push_back(output.Next());
    // The system handler answers termination with the shutdown event from inside the raise,
    // so a handler registered after it sees the shutdown first.
    EXPECT_EQ(lines, c.lines) << "signal " << c.signalNumber;
  }
  // Nothing may follow the last line, so a second shutdown event would be caught here.
  EXPECT_EQ(output.Next(), "");
  close(pipeEnds[0]);
  EXPECT_EQ(child.WaitForExit(), 0);
}

}  // namespace
