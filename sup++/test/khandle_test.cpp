// Tests of the typed handle objects and pinned pointers: the life cycle of a kernel handle
// through KHandle<T>, ownership hand-over, release on every path (failures injected through the
// kernel), pins held by KHandlePtr<T>, the run-time class check of class-library handles and
// the report of class-library handles left at the end.
#include "sup++/khandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "kbase_fixture.h"
#include "sup++/kbase.h"
#include "sup++/khandlemanager.h"
#include "sup++/khandleptr.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

using kbase_fixture::ClassLayerTest;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

constexpr KB::HANDLE_TYPE kClassType = HANDLE_TYPE_K_MEMORY;  // group 0xF
constexpr KB::HANDLE_TYPE kOtherClassType = HANDLE_TYPE_K_FILE;
constexpr KB::HANDLE_TYPE kRecordType = HANDLE_TYPE_TEST;  // outside group 0xF
constexpr KB::HANDLE_TYPE kNoGroupType = 0x100001;         // group 0x10 does not exist
constexpr char kTag[] = "Sup++: Test object";

class Probe : public KB::KBase {
 public:
  explicit Probe(int* deletions) : KB::KBase("Probe", true), m_deletions(deletions) {}
  ~Probe() override { ++*m_deletions; }
  int Value() const { return 42; }

 private:
  int* m_deletions;
};

class Stranger : public KB::KBase {
 public:
  Stranger() : KB::KBase("Stranger", true) {}
};

// KBase is not the first base, so the KBase pointer differs from the object's address.
struct Payload {
  char bytes[24] = {};
};
class Mixed : public Payload, public KB::KBase {
 public:
  Mixed() : KB::KBase("Mixed", true) {}
  int Value() const { return 7; }
};

struct Record {
  int value = 5;
};

using ProbeHandle = KB::KHandle<Probe>;

uint32_t Pins(KB::HANDLE_TYPE type, SVC_HANDLE value) {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleReferenceCount(type, value, &count), SVC_OK);
  return count;
}

bool Alive(KB::HANDLE_TYPE type, SVC_HANDLE value) {
  uint32_t count = 0;
  return SvcGetHandleReferenceCount(type, value, &count) == SVC_OK;
}

// A ready class-library handle whose object outlives the handle object that made it.
SVC_HANDLE Publish(KB::HANDLE_TYPE type, KB::KBase* object) {
  KB::KHandle<KB::KBase> maker(type, kTag, "KHandle");
  maker.AllocateAndSetReady(object);
  return maker.ReleaseOwnership();
}

// Ends a published handle the way the class layer does.
void Withdraw(KB::HANDLE_TYPE type, SVC_HANDLE value) {
  KB::KHandle<KB::KBase> ender(type, value, "KHandle");
  ender.TakeOwnership();
  ender.SetNotReady();
  ender.Release();
}

using KHandleTest = ClassLayerTest;

TEST_F(KHandleTest, OwnerReleasesHandleAndObjectWhenDestroyed) {
  int deletions = 0;
  SVC_HANDLE value = 0;
  {
    ProbeHandle handle(kClassType, kTag, "KHandle");
    handle.AllocateAndSetReady(new Probe(&deletions));
    value = handle;
    EXPECT_EQ(value >> 32, kClassType);
    EXPECT_EQ(handle.GetHandleType(), kClassType);
    EXPECT_EQ(std::string(static_cast<char const*>(handle.GetHandleTypeDescription())), "K_MEMORY");
    EXPECT_EQ(handle->Value(), 42);
    EXPECT_EQ(handle.GetReferenceCount(), 0u);
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(Alive(kClassType, value));
}

TEST_F(KHandleTest, OwnershipIsHandedOverThroughTheValue) {
  int deletions = 0;
  SVC_HANDLE value = 0;
  {
    ProbeHandle maker(kClassType, kTag, "KHandle");
    maker.AllocateAndSetReady(new Probe(&deletions));
    value = maker.ReleaseOwnership();
  }
  EXPECT_EQ(deletions, 0);
  ASSERT_TRUE(Alive(kClassType, value));
  {
    // Bound without taking ownership: the handle and its object stay.
    ProbeHandle bystander(kClassType, value, "KHandle");
    EXPECT_EQ(bystander->Value(), 42);
  }
  EXPECT_EQ(deletions, 0);
  ASSERT_TRUE(Alive(kClassType, value));
  {
    ProbeHandle ender(kClassType, value, "KHandle");
    ender.TakeOwnership();
    Probe* object = ender.SetNotReady();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Value(), 42);
    ender.Release();
    EXPECT_EQ(deletions, 1);
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(Alive(kClassType, value));
}

struct StateCase {
  char const* name;
  int state;  // 0 empty, 1 allocated, 2 ready
  std::function<void(ProbeHandle&, int*)> call;
  unsigned int code;
  char const* operation;
};

class KHandleStateTest : public ClassLayerTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(KHandleStateTest, RefusedInTheWrongStateAndLeftUnchanged) {
  StateCase const& c = GetParam();
  int deletions = 0;
  ProbeHandle handle(kClassType, kTag, "KHandle");
  if (c.state >= 1) handle.Allocate(new Probe(&deletions));
  if (c.state >= 2) handle.SetReady();
  SVC_HANDLE value = handle;
  Raised raised = RaisedBy([&] { c.call(handle, &deletions); });
  EXPECT_EQ(raised.code, c.code);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, c.operation);
  EXPECT_EQ(static_cast<SVC_HANDLE>(handle), value);
  if (c.state >= 1) {
    EXPECT_EQ(Pins(kClassType, value), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, KHandleStateTest,
    ::testing::Values(
        StateCase{"AllocateWhenAllocated", 1,
                  [](ProbeHandle& h, int* d) {
                    // The caller keeps an object the state check refused.
                    std::unique_ptr<Probe> spare(new Probe(d));
                    h.Allocate(spare.get());
                  },
                  SVC_BAD_ARGUMENT, "Allocate"},
        StateCase{"AllocateWhenReady", 2, [](ProbeHandle& h, int*) { h.Allocate(); },
                  SVC_BAD_ARGUMENT, "Allocate"},
        StateCase{"SetReadyWhenEmpty", 0, [](ProbeHandle& h, int*) { h.SetReady(); }, SVC_NOT_READY,
                  "SetReady"},
        StateCase{"SetReadyWhenReady", 2, [](ProbeHandle& h, int*) { h.SetReady(); }, SVC_NOT_READY,
                  "SetReady"},
        StateCase{"TakeOwnershipWhenAllocated", 1, [](ProbeHandle& h, int*) { h.TakeOwnership(); },
                  SVC_NOT_READY, "TakeOwnership"},
        StateCase{"ReleaseOwnershipWhenEmpty", 0,
                  [](ProbeHandle& h, int*) { h.ReleaseOwnership(); }, SVC_NOT_READY,
                  "ReleaseOwnership"},
        StateCase{"SetNotReadyWhenAllocated", 1, [](ProbeHandle& h, int*) { h.SetNotReady(); },
                  SVC_BAD_ARGUMENT, "SetNotReadyInternal"},
        StateCase{"CreateTypeNotSupplied", 0, [](ProbeHandle& h, int*) { h.Allocate(); },
                  SVC_TYPE_MISMATCH, "CreateType"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(KHandleTest, RefusedHandleDeletesTheObjectGivenToAllocate) {
  int deletions = 0;
  ProbeHandle handle(kNoGroupType, kTag, "KHandle");
  Raised raised = RaisedBy([&] { handle.Allocate(new Probe(&deletions)); });
  EXPECT_EQ(raised.code, SVC_TYPE_MISMATCH);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "Allocate");
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(Lines("Location:Allocate:").size(), 1u);
  EXPECT_EQ(static_cast<SVC_HANDLE>(handle), 0u);
  // Back in the empty state: a later allocation is not refused for its state.
  EXPECT_EQ(RaisedBy([&] { handle.Allocate(new Probe(&deletions)); }).code, SVC_TYPE_MISMATCH);
  EXPECT_EQ(deletions, 2);
}

TEST_F(KHandleTest, AssigningTheSameHandleReleasesNothing) {
  int deletions = 0;
  ProbeHandle handle(kClassType, kTag, "KHandle");
  handle.AllocateAndSetReady(new Probe(&deletions));
  SVC_HANDLE value = handle;
  handle = value;
  ProbeHandle& same = handle;
  handle = same;
  EXPECT_EQ(deletions, 0);
  EXPECT_TRUE(Alive(kClassType, value));
  EXPECT_EQ(handle->Value(), 42);
}

TEST_F(KHandleTest, AssigningAHandleOfAnotherTypeIsRefused) {
  ProbeHandle first(kClassType, kTag, "KHandle");
  ProbeHandle second(kOtherClassType, kTag, "KHandle");
  Raised raised = RaisedBy([&] { first = second; });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.function, "operator=");
}

TEST_F(KHandleTest, OwnerAssignedAnotherValueReleasesItsOwn) {
  int deletions = 0;
  Probe* shared = new Probe(&deletions);
  SVC_HANDLE other = Publish(kClassType, shared);
  SVC_HANDLE own = 0;
  {
    ProbeHandle handle(kClassType, kTag, "KHandle");
    handle.AllocateAndSetReady(new Probe(&deletions));
    own = handle;
    handle = other;
    EXPECT_EQ(deletions, 1);
    EXPECT_FALSE(Alive(kClassType, own));
    // Bound for reference only: it can pin but does not release.
    EXPECT_EQ(handle->Value(), 42);
  }
  EXPECT_TRUE(Alive(kClassType, other));
  Withdraw(kClassType, other);
  EXPECT_EQ(deletions, 2);
}

TEST_F(KHandleTest, CopiesNeverOwn) {
  int deletions = 0;
  ProbeHandle handle(kClassType, kTag, "KHandle");
  handle.AllocateAndSetReady(new Probe(&deletions));
  { ProbeHandle copy(handle); }
  {
    ProbeHandle assigned(kClassType, kTag, "KHandle");
    assigned = handle;
    EXPECT_EQ(static_cast<SVC_HANDLE>(assigned), static_cast<SVC_HANDLE>(handle));
  }
  EXPECT_EQ(deletions, 0);
  EXPECT_TRUE(Alive(kClassType, handle));
}

TEST_F(KHandleTest, FailedReleaseKeepsHandleAndObject) {
  int deletions = 0;
  ProbeHandle handle(kClassType, kTag, "KHandle");
  handle.AllocateAndSetReady(new Probe(&deletions));
  SVC_HANDLE value = handle;
  Probe* object = handle.SetNotReady();
  // Made ready again behind the handle object's back: the kernel refuses the release.
  ASSERT_EQ(SvcSetHandleReady(kClassType, value), SVC_OK);
  Raised raised = RaisedBy([&] { handle.Release(); });
  EXPECT_EQ(raised.code, SVC_ALREADY_READY);
  EXPECT_EQ(raised.function, "Release");
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(object->Value(), 42);
  void* back = nullptr;
  ASSERT_EQ(SvcSetHandleNotReady(kClassType, value, &back), SVC_OK);
  handle.Release();
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(Alive(kClassType, value));
}

TEST_F(KHandleTest, FailureWhileDestroyingIsTracedAndSwallowed) {
  int deletions = 0;
  Probe* object = new Probe(&deletions);
  SVC_HANDLE value = Publish(kClassType, object);
  Withdraw(kClassType, value);
  ASSERT_EQ(deletions, 1);
  Mark();
  // Owning a value that names no live handle any more: the release in the destructor fails.
  EXPECT_NO_THROW({
    ProbeHandle stale(kClassType, value, "KHandle");
    stale.TakeOwnership();
  });
  EXPECT_EQ(Lines("Location:SetNotReadyInternal:").size(), 1u);
  EXPECT_EQ(deletions, 1);
}

TEST_F(KHandleTest, ReleasesFromTwoThreadsAreSerialised) {
  for (int round = 0; round < 50; ++round) {
    int deletions = 0;
    ProbeHandle handle(kClassType, kTag, "KHandle");
    handle.AllocateAndSetReady(new Probe(&deletions));
    std::atomic<int> failures{0};
    std::latch start(2);
    auto release = [&] {
      start.arrive_and_wait();
      if (RaisedBy([&] { handle.Release(); }).code != 0) ++failures;
    };
    std::thread first(release);
    std::thread second(release);
    first.join();
    second.join();
    ASSERT_EQ(deletions, 1) << "round " << round;
    ASSERT_EQ(failures, 0) << "round " << round;
  }
}

TEST_F(KHandleTest, PlainRecordsBehindOtherGroups) {
  KB::KHandle<Record> handle(kRecordType, kTag, "KHandle");
  handle.AllocateAndSetReady(new Record);
  KB::KHandlePtr<Record> pinned(kRecordType, handle, "KHandlePtr");
  EXPECT_EQ(pinned->value, 5);
  EXPECT_EQ(handle.GetReferenceCount(), 1u);
}

TEST_F(KHandleTest, ArrowOperatorPinsForTheExpressionOnly) {
  int deletions = 0;
  SVC_HANDLE value = Publish(kClassType, new Probe(&deletions));
  {
    ProbeHandle bound(kClassType, value, "KHandle");
    uint32_t during = 0;
    auto pinsNow = [&](int) { return during = Pins(kClassType, value); };
    pinsNow(bound->Value());
    EXPECT_EQ(during, 1u);
    EXPECT_EQ(Pins(kClassType, value), 0u);
  }
  Withdraw(kClassType, value);
}

using KHandlePtrTest = ClassLayerTest;

TEST_F(KHandlePtrTest, HoldsOnePinUntilDestroyed) {
  int deletions = 0;
  SVC_HANDLE value = Publish(kClassType, new Probe(&deletions));
  {
    KB::KHandlePtr<Probe> pinned(kClassType, value, "KHandlePtr");
    EXPECT_EQ(Pins(kClassType, value), 1u);
    EXPECT_EQ(pinned->Value(), 42);
    EXPECT_EQ(pinned.GetHandleValue(), value);
    pinned.Put();
    EXPECT_EQ(Pins(kClassType, value), 0u);
    EXPECT_EQ(pinned->Value(), 42);  // pins again
    EXPECT_EQ(Pins(kClassType, value), 1u);
  }
  EXPECT_EQ(Pins(kClassType, value), 0u);
  Withdraw(kClassType, value);
}

TEST_F(KHandlePtrTest, PinGivenBackWhenAnErrorUnwinds) {
  int deletions = 0;
  SVC_HANDLE value = Publish(kClassType, new Probe(&deletions));
  EXPECT_EQ(RaisedBy([&] {
              KB::KHandlePtr<Probe> pinned(kClassType, value, "KHandlePtr");
              KB_RAISE(KB::TRACE_SUP_EXC, SVC_CANCELLED, "Work");
            }).code,
            SVC_CANCELLED);
  EXPECT_EQ(Pins(kClassType, value), 0u);
  Withdraw(kClassType, value);
}

TEST_F(KHandlePtrTest, AssignmentByReferencePinsOnFirstUse) {
  int deletions = 0;
  SVC_HANDLE first = Publish(kClassType, new Probe(&deletions));
  SVC_HANDLE second = Publish(kClassType, new Probe(&deletions));
  {
    KB::KHandlePtr<Probe> pinned(kClassType, first, "KHandlePtr");
    KB::KHandlePtr<Probe> source(kClassType, second, "KHandlePtr");
    source.Put();
    pinned = source;
    EXPECT_EQ(Pins(kClassType, first), 0u);
    EXPECT_EQ(Pins(kClassType, second), 0u);
    EXPECT_EQ(pinned->Value(), 42);
    EXPECT_EQ(Pins(kClassType, second), 1u);
  }
  Withdraw(kClassType, first);
  Withdraw(kClassType, second);
}

TEST_F(KHandlePtrTest, AssignmentThroughAPointerPinsAtOnce) {
  int deletions = 0;
  SVC_HANDLE value = Publish(kClassType, new Probe(&deletions));
  {
    KB::KHandlePtr<Probe> source(kClassType, value, "KHandlePtr");
    source.Put();
    Probe plain(&deletions);
    KB::KHandlePtr<Probe> pinned(&plain, "KHandlePtr");
    pinned = &source;
    EXPECT_EQ(Pins(kClassType, value), 1u);
    // A plain pointer is taken over as it is.
    KB::KHandlePtr<Probe> holder(&plain, "KHandlePtr");
    KB::KHandlePtr<Probe> taker(kClassType, value, "KHandlePtr");
    taker = &holder;
    EXPECT_EQ(Pins(kClassType, value), 1u);
    EXPECT_EQ(taker.operator->(), &plain);
  }
  EXPECT_EQ(Pins(kClassType, value), 0u);
  Withdraw(kClassType, value);
}

TEST_F(KHandlePtrTest, PlainPointerNeverCallsTheKernel) {
  int deletions = 0;
  Probe plain(&deletions);
  // With the handle manager stopped any kernel call would fail.
  PrvDeinitHandleManager();
  {
    KB::KHandlePtr<Probe> pointer(&plain, "KHandlePtr");
    EXPECT_EQ(pointer->Value(), 42);
    pointer.Put();
    EXPECT_EQ(pointer.operator->(), &plain);
  }
  ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
}

TEST_F(KHandlePtrTest, PlainPointerReplacedByAHandlePinsThatHandle) {
  int deletions = 0;
  SVC_HANDLE value = Publish(kClassType, new Probe(&deletions));
  {
    Probe plain(&deletions);
    KB::KHandlePtr<Probe> pointer(&plain, "KHandlePtr");
    KB::KHandlePtr<Probe> source(kClassType, value, "KHandlePtr");
    pointer = source;
    EXPECT_NE(pointer.operator->(), &plain);
    EXPECT_EQ(Pins(kClassType, value), 2u);
  }
  Withdraw(kClassType, value);
}

TEST_F(KHandlePtrTest, ClassHandleOfAnotherClassIsUnpinnedAndRefused) {
  SVC_HANDLE value = Publish(kClassType, new Stranger);
  Raised raised = RaisedBy([&] { KB::KHandlePtr<Probe> pinned(kClassType, value, "KHandlePtr"); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "Get");
  EXPECT_EQ(Pins(kClassType, value), 0u);
  // A non-class type cannot be the object of a class-library handle either.
  EXPECT_EQ(RaisedBy([&] { KB::KHandlePtr<Record> pinned(kClassType, value, "KHandlePtr"); }).code,
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(Pins(kClassType, value), 0u);
  {
    KB::KHandlePtr<KB::KBase> any(kClassType, value, "KHandlePtr");
    EXPECT_STREQ(any->GetDerivedName(), "Stranger");
  }
  Withdraw(kClassType, value);
}

TEST_F(KHandlePtrTest, KernelKeepsTheBasePointerOfClassObjects) {
  KB::KHandle<Mixed> handle(kClassType, kTag, "KHandle");
  Mixed* object = handle.Allocate(new Mixed);
  handle.SetReady();
  void* kept = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, kClassType, handle, &kept), SVC_OK);
  EXPECT_EQ(kept, static_cast<KB::KBase*>(object));
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, kClassType, handle, &kept), SVC_OK);
  KB::KHandlePtr<Mixed> pinned(handle, "KHandlePtr");
  EXPECT_EQ(pinned.operator->(), object);
  EXPECT_EQ(pinned->Value(), 7);
}

TEST_F(KHandlePtrTest, FailedPinLeavesTheConstructor) {
  Raised raised = RaisedBy([] { KB::KHandlePtr<Probe> pinned(kClassType, 0, "KHandlePtr"); });
  EXPECT_NE(raised.code, 0u);
  EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
  EXPECT_EQ(raised.function, "Get");
}

using KHandleManagerTest = ClassLayerTest;

TEST_F(KHandleManagerTest, ReportsEveryClassHandleLeft) {
  int deletions = 0;
  SVC_HANDLE first = Publish(kClassType, new Probe(&deletions));
  SVC_HANDLE second = Publish(kOtherClassType, new Stranger);
  KB::KHandle<Record> record(kRecordType, kTag, "KHandle");
  record.AllocateAndSetReady(new Record);
  Mark();
  { KB::KHandleManager manager("KHandleManager"); }
  auto lines = Lines("Unput sup++ handle");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
  std::string both = lines[0].text + "|" + lines[1].text;
  EXPECT_NE(both.find("[KB::KHandleManager] Unput sup++ handle K_MEMORY"), std::string::npos);
  EXPECT_NE(both.find("[KB::KHandleManager] Unput sup++ handle K_FILE"), std::string::npos);
  // It only reports.
  EXPECT_TRUE(Alive(kClassType, first));
  Withdraw(kClassType, first);
  Withdraw(kOtherClassType, second);
}

TEST_F(KHandleManagerTest, WritesNothingWithoutClassHandles) {
  Mark();
  { KB::KHandleManager manager("KHandleManager"); }
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
