// Tests of class-layer threads and work threads: one run per start on a kernel thread, the
// start/stop protocol, waiting for the run, and the capture of what a run throws.
#include "sup++/kthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "kthread_fixture.h"
#include "sup++/kworkthread.h"
#include "sup/thread.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;
using kthread_fixture::Gate;
using kthread_fixture::Signal;

constexpr char kProbeName[] = "Test: Probe";

enum class Act {
  Return,
  AwaitGate,
  AwaitTerminate,  // then some last work, so that a stop that does not wait is caught
  ThrowKError,
  ThrowBadAlloc,
  ThrowStdException,
  ThrowInt,
  StopItself,
};

// What the test tells a run to do and what the run saw. It outlives the probe, so a run that
// outlives its object is reported by the sanitizer, not hidden.
struct Script {
  std::atomic<Act> act{Act::Return};
  unsigned int code = 0;
  Signal entered;
  Signal returned;
  Gate gate;
  std::atomic<unsigned int> runs{0};
  std::atomic<uint32_t> threadId{0};
  std::atomic<bool> terminatedAtEntry{false};
  std::string threadName;
};

// Raises `returned` however the run leaves.
class Leaving {
 public:
  explicit Leaving(Script* script) : m_script(script) {}
  ~Leaving() { m_script->returned.Raise(); }
  Leaving(Leaving const&) = delete;
  Leaving& operator=(Leaving const&) = delete;

 private:
  Script* m_script;
};

// Does what the script says, reaching the object only as its KThread part, which outlives the
// probe's own destruction.
void Perform(KB::KThread& thread, Script* script) {
  switch (script->act.load()) {
    case Act::Return:
      return;
    case Act::AwaitGate:
      EXPECT_TRUE(script->gate.Wait());
      return;
    case Act::AwaitTerminate:
      EXPECT_TRUE(handle_fixture::WaitUntil([&] { return thread.KB::KThread::IsTerminated(); }));
      for (int pass = 0; pass < 2000; ++pass) SUP_IGNORE_STATUS(SvcDispatch());
      return;
    case Act::ThrowKError:
      KB_RAISE(KB::TRACE_SUP_EXC, script->code, "Run");
    case Act::ThrowBadAlloc:
      throw std::bad_alloc();
    case Act::ThrowStdException:
      throw std::runtime_error("broken");
    case Act::ThrowInt:
      throw 7;
    case Act::StopItself:
      thread.KB::KThread::Stop(true);
      return;
  }
}

// Its destructor leaves the wait for the run to the base classes: the run takes what it needs
// of the probe before it says it has begun.
template <typename Base>
class Probe : public Base {
 public:
  explicit Probe(Script& script) : Base(kProbeName), m_script(&script) {}

  void Run() override {
    KB::KThread& thread = *this;
    Script* script = m_script;
    Leaving leaving(script);
    script->runs.fetch_add(1);
    script->threadId.store(SvcGetCurrentThreadIdEx());
    script->terminatedAtEntry.store(thread.KB::KThread::IsTerminated());
    char name[SVC_THREAD_NAME_BYTES] = "";
    if (SvcGetThreadName(sizeof name, name) == SVC_OK) script->threadName = name;
    script->entered.Raise();
    Perform(thread, script);
  }

 private:
  Script* m_script;
};

// How each kind of thread can be refused by the kernel, and the status it then gets.
struct ThreadKind {
  using Object = Probe<KB::KThread>;
  static constexpr unsigned int kRefusedCode = SVC_NO_MEMORY;
  static void Refuse(kthread_fixture::KernelWorkTest&) {
    PrvSetOsAllocate(kthread_fixture::RefuseMemory);
  }
};

struct WorkThreadKind {
  using Object = Probe<KB::KWorkThread>;
  static constexpr unsigned int kRefusedCode = SVC_POOL_CLOSED;
  static void Refuse(kthread_fixture::KernelWorkTest& test) { test.StopWorkManager(); }
};

template <typename Kind>
class KThreadTest : public kthread_fixture::KernelWorkTest {
 protected:
  using Object = typename Kind::Object;

  // Starts a run and waits until it has begun.
  void StartAndEnter(Object& thread, unsigned int entries = 1) {
    thread.Start();
    ASSERT_TRUE(m_script.entered.WaitFor(entries));
  }

  // Starts a run and waits until it has returned and its end is booked.
  void RunToEnd(Object& thread, unsigned int runs = 1) {
    thread.Start();
    ASSERT_TRUE(m_script.returned.WaitFor(runs));
    thread.Stop(true);
  }

  void RefuseStart() { Kind::Refuse(*this); }

  Script m_script;
};

using Kinds = ::testing::Types<ThreadKind, WorkThreadKind>;
TYPED_TEST_SUITE(KThreadTest, Kinds);

TYPED_TEST(KThreadTest, RunsOnceOnAKernelThreadOfItsOwn) {
  typename TestFixture::Object thread(this->m_script);
  EXPECT_FALSE(thread.IsActive());
  EXPECT_EQ(thread.GetRunThreadId(), 0u);
  this->RunToEnd(thread);
  EXPECT_EQ(this->m_script.runs.load(), 1u);
  EXPECT_NE(this->m_script.threadId.load(), SvcGetCurrentThreadIdEx());
  EXPECT_EQ(thread.GetRunThreadId(), this->m_script.threadId.load());
  EXPECT_FALSE(this->m_script.terminatedAtEntry.load());
  EXPECT_FALSE(thread.IsActive());
  EXPECT_FALSE(thread.IsThreadActive());
  EXPECT_EQ(RaisedBy([&] { thread.CheckRunError(); }).code, 0u);
}

TYPED_TEST(KThreadTest, StartWhileActiveStartsNoSecondRun) {
  typename TestFixture::Object thread(this->m_script);
  this->m_script.act = Act::AwaitGate;
  this->StartAndEnter(thread);
  EXPECT_TRUE(thread.IsActive());
  thread.Start();
  this->m_script.gate.Open();
  ASSERT_TRUE(this->m_script.returned.WaitFor(1));
  thread.Stop(true);
  EXPECT_EQ(this->m_script.runs.load(), 1u);

  // Once the run has ended the object starts again.
  this->RunToEnd(thread, 2);
  EXPECT_EQ(this->m_script.runs.load(), 2u);
}

TYPED_TEST(KThreadTest, StartClearsAnEarlierStopRequest) {
  typename TestFixture::Object thread(this->m_script);
  thread.Stop(false);
  EXPECT_TRUE(thread.IsTerminated());
  this->RunToEnd(thread);
  EXPECT_FALSE(this->m_script.terminatedAtEntry.load());
}

TYPED_TEST(KThreadTest, StopWaitsUntilTheRunHasEnded) {
  typename TestFixture::Object thread(this->m_script);
  this->m_script.act = Act::AwaitTerminate;
  this->StartAndEnter(thread);
  thread.Stop(true);
  EXPECT_EQ(this->m_script.returned.Count(), 1u);
  EXPECT_FALSE(thread.IsActive());
  EXPECT_TRUE(thread.IsTerminated());
  EXPECT_TRUE(thread.IsThreadTerminated());
}

TYPED_TEST(KThreadTest, StopWithoutWaitingOnlyAsks) {
  typename TestFixture::Object thread(this->m_script);
  this->m_script.act = Act::AwaitGate;
  this->StartAndEnter(thread);
  thread.Stop(false);
  EXPECT_TRUE(thread.IsTerminated());
  EXPECT_TRUE(thread.IsActive());
  EXPECT_EQ(this->m_script.returned.Count(), 0u);
  this->m_script.gate.Open();
  ASSERT_TRUE(this->m_script.returned.WaitFor(1));
  thread.Stop(true);
  EXPECT_FALSE(thread.IsActive());
}

TYPED_TEST(KThreadTest, StopFromInsideTheRunDoesNotWaitForItself) {
  typename TestFixture::Object thread(this->m_script);
  this->m_script.act = Act::StopItself;
  thread.Start();
  ASSERT_TRUE(this->m_script.returned.WaitFor(1));
  thread.Stop(true);
  EXPECT_TRUE(thread.IsTerminated());
  EXPECT_FALSE(thread.IsActive());
}

// Whatever a run throws stays on its thread: the owner finds it as the run error.
TYPED_TEST(KThreadTest, WhatARunThrowsBecomesTheRunError) {
  struct Case {
    Act act;
    unsigned int code;
    uint32_t mask;
    char const* function;
    char const* trace;  // a line the capture writes, or null
  } const cases[] = {
      {Act::ThrowKError, SVC_BAD_ARGUMENT, KB::TRACE_SUP_EXC, "Run", nullptr},
      {Act::ThrowKError, SVC_CANCELLED, KB::TRACE_SUP_EXC, "Run", nullptr},
      {Act::ThrowBadAlloc, SVC_NO_MEMORY, KB::TRACE_CRITICAL, "RunInternal", nullptr},
      {Act::ThrowStdException, SVC_BAD_ARGUMENT, KB::TRACE_CRITICAL, "RunInternal",
       "Sup++: Thread \"Test: Probe\" ended by an exception"},
      {Act::ThrowInt, SVC_BAD_ARGUMENT, KB::TRACE_CRITICAL, "RunInternal",
       "Sup++: Thread \"Test: Probe\" ended by an exception"},
  };
  unsigned int runs = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.code);
    typename TestFixture::Object thread(this->m_script);
    this->m_script.act = c.act;
    this->m_script.code = c.code;
    this->Mark();
    this->RunToEnd(thread, ++runs);
    EXPECT_FALSE(thread.IsActive());
    EXPECT_EQ(thread.GetRunThreadId(), 0u);
    Raised raised = RaisedBy([&] { thread.CheckRunError(); });
    EXPECT_EQ(raised.code, c.code);
    EXPECT_EQ(raised.mask, c.mask);
    EXPECT_EQ(raised.function, c.function);
    // Asked again, the owner gets the same error: checking does not consume it.
    EXPECT_EQ(RaisedBy([&] { thread.CheckRunError(); }).code, c.code);
    if (c.trace != nullptr) {
      auto lines = this->Lines(c.trace);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
    }
  }
}

TYPED_TEST(KThreadTest, TheNextRunClearsTheRunErrorAsSoonAsItBegins) {
  typename TestFixture::Object thread(this->m_script);
  this->m_script.act = Act::ThrowKError;
  this->m_script.code = SVC_BAD_ARGUMENT;
  this->RunToEnd(thread);
  ASSERT_EQ(RaisedBy([&] { thread.CheckRunError(); }).code, SVC_BAD_ARGUMENT);

  this->m_script.act = Act::AwaitGate;
  this->StartAndEnter(thread, 2);
  EXPECT_EQ(RaisedBy([&] { thread.CheckRunError(); }).code, 0u);
  EXPECT_EQ(thread.GetRunThreadId(), this->m_script.threadId.load());
  this->m_script.gate.Open();
  ASSERT_TRUE(this->m_script.returned.WaitFor(2));
  thread.Stop(true);
  EXPECT_EQ(RaisedBy([&] { thread.CheckRunError(); }).code, 0u);
  EXPECT_NE(thread.GetRunThreadId(), 0u);
}

TYPED_TEST(KThreadTest, DestroyingTheObjectWaitsForTheRun) {
  auto* thread = new typename TestFixture::Object(this->m_script);
  this->m_script.act = Act::AwaitTerminate;
  this->StartAndEnter(*thread);
  delete thread;
  EXPECT_EQ(this->m_script.returned.Count(), 1u);
}

TYPED_TEST(KThreadTest, AStartTheKernelRefusesLeavesTheObjectIdle) {
  typename TestFixture::Object thread(this->m_script);
  this->RefuseStart();
  this->Mark();
  Raised raised = RaisedBy([&] { thread.Start(); });
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(raised.code, TypeParam::kRefusedCode);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "StartInternal");
  EXPECT_FALSE(thread.IsActive());
  EXPECT_EQ(this->m_script.runs.load(), 0u);
  auto lines = this->Lines("Location:StartInternal:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
}

class KThreadNameTest : public KThreadTest<ThreadKind> {};

TEST_F(KThreadNameTest, TheKernelThreadCarriesTheObjectsName) {
  Object thread(m_script);
  RunToEnd(thread);
  EXPECT_EQ(m_script.threadName, kProbeName);
}

}  // namespace
