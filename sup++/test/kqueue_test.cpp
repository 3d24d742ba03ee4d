// Tests of the bounded entry queue, its owning entry list and the entry holder: sizing by
// Initialize, the running, complete and cancelled states, order of submits, waits that give
// up the caller's section and end on a submit or a state change, and many producers and
// consumers moving every item exactly once without losing an entry.
#include "sup++/kqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "sup++/kqueueentryptr.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

constexpr auto kWaitLimit = handle_fixture::kTestWait;

// The two numbers together name one item, so the stress test can tell a lost item from one
// delivered twice.
struct Item {
  uint32_t producer;
  uint32_t sequence;
};

using Entry = KB::KHeapPtr<Item>;
using Queue = KB::KQueue<Entry>;
using EntryPtr = KB::KQueueEntryPtr<Entry>;

class KQueueTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    // After a fatal failure in the base both pointers stay null, which the resets in TearDown
    // accept.
    if (HasFatalFailure()) return;
    // The queue works on this section by reference, so the section is made first and, in TearDown,
    // destroyed last.
    section_ = std::make_unique<KB::KCriticalSection>("KCriticalSection");
    queue_ = std::make_unique<Queue>(*section_, "KQueue");
  }

  void TearDown() override {
    queue_.reset();
    section_.reset();
    ClassLayerTest::TearDown();
  }

  // Empties the free list and gives the entries back in the order they came.
  std::vector<Entry*> FreeOrder() {
    // Taking until null and submitting to the back in the same order leaves the list as it was.
    // This needs a queue that isn't cancelled, because GetFreeEntry would then raise instead of
    // returning null.
    std::vector<Entry*> order;
    while (Entry* entry = queue_->GetFreeEntry(false)) order.push_back(entry);
    for (Entry* entry : order) queue_->SubmitFreeEntry(entry, false);
    return order;
  }

  // The same walk over the used list, which also goes back as it was.
  std::vector<Entry*> UsedOrder() {
    std::vector<Entry*> order;
    while (Entry* entry = queue_->GetUsedEntry(false)) order.push_back(entry);
    for (Entry* entry : order) queue_->SubmitUsedEntry(entry, false);
    return order;
  }

  // Moves one free entry to the used list.
  Entry* MakeUsed() {
    // Null when the free list is empty. Otherwise the entry goes from the front of the free list
    // to the back of the used list, so successive calls give entries in their order of use.
    Entry* entry = queue_->GetFreeEntry(false);
    if (entry != nullptr) queue_->SubmitUsedEntry(entry, false);
    return entry;
  }

  std::unique_ptr<KB::KCriticalSection> section_;
  std::unique_ptr<Queue> queue_;
};

bool Contains(std::vector<Entry*> const& entries, Entry* entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// --- Initialize ---

struct InitializeCase {
  char const* name;
  // The queue is first sized to first and then initialized again with count and keepMore. expected
  // is the length after the second call, and keepsOldEntries tells whether the entries of the
  // first call must still be the same objects.
  unsigned int first;
  unsigned int count;
  bool keepMore;
  unsigned int expected;
  bool keepsOldEntries;
};

class KQueueInitializeTest : public KQueueTest,
                             public ::testing::WithParamInterface<InitializeCase> {};

TEST_P(KQueueInitializeTest, SizesTheFreeList) {
  InitializeCase const& c = GetParam();
  queue_->Initialize(c.first, false);
  std::vector<Entry*> before = FreeOrder();
  ASSERT_EQ(before.size(), c.first);

  queue_->Initialize(c.count, c.keepMore);

  std::vector<Entry*> after = FreeOrder();
  EXPECT_EQ(after.size(), c.expected);
  EXPECT_EQ(queue_->GetTotalEntryCount(), c.expected);
  if (c.keepsOldEntries) {
    // Only survival is checked by address. When the list is remade nothing is claimed, because the
    // allocator may hand out an old address for a new entry.
    for (Entry* entry : before) EXPECT_TRUE(Contains(after, entry));
  }
}

// keepMore matters only when the target is smaller: from 4 to 2 the list stays at 4 with it and is
// remade with 2 without it. From 4 to 6 two entries are appended either way.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KQueueInitializeTest,
    ::testing::Values(InitializeCase{"KeepMoreKeepsTheLargerList", 4, 2, true, 4, true},
                      InitializeCase{"SmallerTargetRemakesTheList", 4, 2, false, 2, false},
                      InitializeCase{"LargerTargetAppends", 4, 6, false, 6, true},
                      InitializeCase{"LargerTargetWithKeepMoreAppends", 4, 6, true, 6, true},
                      InitializeCase{"SameTargetKeepsTheList", 3, 3, false, 3, true},
                      InitializeCase{"ZeroEmptiesTheList", 3, 0, false, 0, false}),
    [](auto const& info) { return info.param.name; });

TEST_F(KQueueTest, InitializeClearsBothFlagsAndRecyclesUsedEntries) {
  queue_->Initialize(3, false);
  Entry* used = MakeUsed();
  queue_->SetCancelled();
  queue_->SetComplete();

  // The used entry goes back to the free list before the size is compared, so the target of 3 is
  // already met. It joins at the end, behind the two that were never taken.
  queue_->Initialize(3, true);

  EXPECT_FALSE(queue_->IsCancelled());
  EXPECT_FALSE(queue_->IsComplete());
  EXPECT_EQ(queue_->GetUsedEntryCount(), 0u);
  EXPECT_EQ(FreeOrder().back(), used);
}

TEST_F(KQueueTest, EntriesInCallersHandsAreNeitherCountedNorDeletedByInitialize) {
  queue_->Initialize(2, false);
  Entry* held = queue_->GetFreeEntry(false);
  ASSERT_NE(held, nullptr);

  // One entry is on the free list and one in the caller's hands. The list already meets the target
  // of 1, so nothing is added or remade, and the held entry isn't part of the total.
  queue_->Initialize(1, false);
  EXPECT_EQ(queue_->GetTotalEntryCount(), 1u);

  // The held entry is still alive: writing to it must not touch freed memory.
  held->Allocate(sizeof(Item));
  (*held)->sequence = 7;
  // A submit is accepted even when it takes the queue past its last target, here to 2 entries with
  // a target of 1. Refusing it would leave the entry without an owner.
  queue_->SubmitFreeEntry(held, false);
  EXPECT_EQ(queue_->GetTotalEntryCount(), 2u);
  EXPECT_EQ(FreeOrder().back(), held);
}

TEST_F(KQueueTest, ResetMovesUsedEntriesToTheEndOfTheFreeListAndCancels) {
  queue_->Initialize(3, false);
  // With entries e0, e1 and e2, first is e0, second is e1, and only e2 stays free. After Reset the
  // free list is e2, e0, e1, which gives the indexes 1 and 2 checked below.
  Entry* first = MakeUsed();
  Entry* second = MakeUsed();

  queue_->Reset();

  EXPECT_TRUE(queue_->IsCancelled());
  EXPECT_EQ(queue_->GetUsedEntryCount(), 0u);
  EXPECT_EQ(RaisedBy([&] { queue_->GetFreeEntry(false); }).code, SVC_STOP_REQUESTED);
  // FreeOrder can't walk a cancelled queue, so this call clears the flag first. With all three
  // entries free again it changes nothing in the list.
  queue_->Initialize(3, true);
  std::vector<Entry*> order = FreeOrder();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1], first);
  EXPECT_EQ(order[2], second);
}

TEST_F(KQueueTest, DeinitializeCancelsAndEmptiesBothLists) {
  queue_->Initialize(3, false);
  MakeUsed();
  // Unlike Reset, this leaves no entries behind on either list, though both cancel the queue.
  queue_->Deinitialize();
  EXPECT_TRUE(queue_->IsCancelled());
  EXPECT_EQ(queue_->GetTotalEntryCount(), 0u);
}

// --- States ---

enum class Side { kFree, kUsed };
// kNull is a call that returns normally without an entry, and kRaises one that ends with
// SVC_STOP_REQUESTED.
enum class Outcome { kEntry, kNull, kRaises };

struct StateCase {
  char const* name;
  Side side;
  bool cancelled;
  bool complete;
  // entryThere puts a single entry on the list of the chosen side, and wait is the argument passed
  // to the take.
  bool entryThere;
  bool wait;
  Outcome outcome;
};

class KQueueStateTest : public KQueueTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(KQueueStateTest, TakeAnswersForTheState) {
  StateCase const& c = GetParam();
  queue_->Initialize(c.entryThere ? 1 : 0, false);
  if (c.side == Side::kUsed && c.entryThere) {
    ASSERT_NE(MakeUsed(), nullptr);
  }
  // The flags are set after Initialize because Initialize clears both, and after MakeUsed because
  // a cancelled queue gives out no free entries.
  if (c.cancelled) queue_->SetCancelled();
  if (c.complete) queue_->SetComplete();

  Entry* entry = nullptr;
  // No case takes with wait from an empty list of a running queue: with a single thread here,
  // nobody could end that wait.
  Raised raised = RaisedBy([&] {
    entry = c.side == Side::kFree ? queue_->GetFreeEntry(c.wait) : queue_->GetUsedEntry(c.wait);
  });

  switch (c.outcome) {
    case Outcome::kEntry:
      EXPECT_EQ(raised.code, 0u);
      EXPECT_NE(entry, nullptr);
      break;
    case Outcome::kNull:
      EXPECT_EQ(raised.code, 0u);
      EXPECT_EQ(entry, nullptr);
      break;
    case Outcome::kRaises:
      EXPECT_EQ(raised.code, SVC_STOP_REQUESTED);
      EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
      break;
  }
  // An entry in the caller's hands is on neither list, so it goes back for the queue to delete.
  if (entry != nullptr) queue_->SubmitFreeEntry(entry, false);
}

// The sides treat a cancel differently. A free take raises at once, even with entries there or the
// queue complete. A used take still hands out what is left, and raises only when it would have to
// wait on a queue that is cancelled but not complete.
INSTANTIATE_TEST_SUITE_P(
    States, KQueueStateTest,
    ::testing::Values(
        StateCase{"FreeRunningEmptyNoWait", Side::kFree, false, false, false, false,
                  Outcome::kNull},
        StateCase{"FreeRunningThere", Side::kFree, false, false, true, true, Outcome::kEntry},
        StateCase{"FreeCancelledEvenWithEntries", Side::kFree, true, false, true, false,
                  Outcome::kRaises},
        StateCase{"FreeCancelledEmpty", Side::kFree, true, false, false, true, Outcome::kRaises},
        StateCase{"FreeCompleteEmptyWaitEndsAtOnce", Side::kFree, false, true, false, true,
                  Outcome::kNull},
        StateCase{"FreeCompleteThere", Side::kFree, false, true, true, true, Outcome::kEntry},
        StateCase{"FreeCancelledAndComplete", Side::kFree, true, true, true, true,
                  Outcome::kRaises},
        StateCase{"UsedRunningEmptyNoWait", Side::kUsed, false, false, false, false,
                  Outcome::kNull},
        StateCase{"UsedCompleteEmptyWaitEndsAtOnce", Side::kUsed, false, true, false, true,
                  Outcome::kNull},
        StateCase{"UsedCancelledHandsOutWhatIsThere", Side::kUsed, true, false, true, true,
                  Outcome::kEntry},
        StateCase{"UsedCancelledEmptyWouldWait", Side::kUsed, true, false, false, true,
                  Outcome::kRaises},
        StateCase{"UsedCancelledEmptyNoWait", Side::kUsed, true, false, false, false,
                  Outcome::kNull},
        StateCase{"UsedCancelledAndCompleteEmpty", Side::kUsed, true, true, false, true,
                  Outcome::kNull}),
    [](auto const& info) { return info.param.name; });

TEST_F(KQueueTest, CancelledQueueHandsOutTheLastUsedEntryThenRaises) {
  queue_->Initialize(1, false);
  Entry* used = MakeUsed();
  queue_->SetCancelled();
  // Consumers can drain a cancelled queue: the first take succeeds, and only the second, which
  // would have to wait, raises.
  EXPECT_EQ(queue_->GetUsedEntry(true), used);
  Raised raised = RaisedBy([&] { queue_->GetUsedEntry(true); });
  EXPECT_EQ(raised.code, SVC_STOP_REQUESTED);
  EXPECT_EQ(raised.function, "GetUsedEntry");
  queue_->SubmitFreeEntry(used, false);
}

struct AvailableCase {
  char const* name;
  bool cancelled;
  bool complete;
  bool used;
  bool available;
};

class KQueueAvailableTest : public KQueueTest,
                            public ::testing::WithParamInterface<AvailableCase> {};

TEST_P(KQueueAvailableTest, TellsWhetherAConsumerWouldWait) {
  AvailableCase const& c = GetParam();
  queue_->Initialize(1, false);
  if (c.used) MakeUsed();
  if (c.cancelled) queue_->SetCancelled();
  if (c.complete) queue_->SetComplete();
  // The answer is true for an empty queue that is cancelled or complete, since a waiting take
  // would return at once there, by raising or with null. True therefore doesn't promise an entry.
  EXPECT_EQ(queue_->IsUsedEntryAvailable(), c.available);
}

INSTANTIATE_TEST_SUITE_P(
    States, KQueueAvailableTest,
    ::testing::Values(AvailableCase{"RunningEmpty", false, false, false, false},
                      AvailableCase{"RunningUsed", false, false, true, true},
                      AvailableCase{"CancelledEmpty", true, false, false, true},
                      AvailableCase{"CompleteEmpty", false, true, false, true}),
    [](auto const& info) { return info.param.name; });

// --- Submits and counts ---

struct SubmitCase {
  char const* name;
  Side side;
  bool toFront;
};

class KQueueSubmitTest : public KQueueTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(KQueueSubmitTest, PutsTheEntryFirstOrLast) {
  SubmitCase const& c = GetParam();
  queue_->Initialize(4, false);
  // For the used side three of the four entries move over first, and for the free side the loop
  // doesn't run at all. In both cases the entry taken next joins three others, hence the size of 4
  // below.
  for (int i = 0; i < 3 && c.side == Side::kUsed; ++i) MakeUsed();
  Entry* entry = queue_->GetFreeEntry(false);
  ASSERT_NE(entry, nullptr);

  if (c.side == Side::kFree) {
    queue_->SubmitFreeEntry(entry, c.toFront);
  } else {
    queue_->SubmitUsedEntry(entry, c.toFront);
  }

  std::vector<Entry*> order = c.side == Side::kFree ? FreeOrder() : UsedOrder();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(c.toFront ? order.front() : order.back(), entry);
}

INSTANTIATE_TEST_SUITE_P(Order, KQueueSubmitTest,
                         ::testing::Values(SubmitCase{"FreeToFront", Side::kFree, true},
                                           SubmitCase{"FreeToBack", Side::kFree, false},
                                           SubmitCase{"UsedToFront", Side::kUsed, true},
                                           SubmitCase{"UsedToBack", Side::kUsed, false}),
                         [](auto const& info) { return info.param.name; });

TEST_F(KQueueTest, SubmitsWorkInEveryState) {
  queue_->Initialize(2, false);
  // Both entries are taken while the queue still runs, because GetFreeEntry raises once it is
  // cancelled. Submits must go on working so that holders can return what they have after a stop.
  Entry* a = queue_->GetFreeEntry(false);
  Entry* b = queue_->GetFreeEntry(false);
  queue_->SetCancelled();
  queue_->SetComplete();
  queue_->SubmitUsedEntry(a, false);
  queue_->SubmitFreeEntry(b, false);
  EXPECT_EQ(queue_->GetUsedEntryCount(), 1u);
  EXPECT_EQ(queue_->GetFreeEntryCount(), 1u);
}

TEST_F(KQueueTest, TotalCountsOnlyTheListsWhileAnEntryIsTaken) {
  queue_->Initialize(3, false);
  Entry* entry = queue_->GetFreeEntry(false);
  // An entry in use lowers the total from 3 to 2 until it is submitted, so the total can't serve
  // as the queue's fixed capacity while callers hold entries.
  EXPECT_EQ(queue_->GetTotalEntryCount(), 2u);
  queue_->SubmitUsedEntry(entry, false);
  EXPECT_EQ(queue_->GetTotalEntryCount(), 3u);
  EXPECT_EQ(queue_->GetUsedEntryCount(), 1u);
  EXPECT_EQ(queue_->GetFreeEntryCount(), 2u);
}

// An entry given back twice would otherwise travel twice and be deleted twice.
TEST_F(KQueueTest, AnEntrySubmittedTwiceIsListedOnce) {
  queue_->Initialize(2, false);
  Entry* entry = queue_->GetFreeEntry(false);
  queue_->SubmitUsedEntry(entry, false);
  // The entry is already on the used list, so this submit and the one to the free list are both
  // ignored. It stays where the first submit put it, and the totals don't grow.
  queue_->SubmitUsedEntry(entry, false);
  queue_->SubmitFreeEntry(entry, true);
  EXPECT_EQ(queue_->GetTotalEntryCount(), 2u);
  EXPECT_EQ(queue_->GetUsedEntryCount(), 1u);
}

TEST_F(KQueueTest, NullIsNotSubmitted) {
  queue_->Initialize(1, false);
  queue_->SubmitUsedEntry(nullptr, false);
  queue_->SubmitFreeEntry(nullptr, true);
  EXPECT_EQ(queue_->GetTotalEntryCount(), 1u);
  EXPECT_EQ(queue_->GetFreeEntryCount(), 1u);
}

// --- Waits ---

enum class Action { kSubmit, kComplete, kCancel };

struct WaitCase {
  char const* name;
  Side side;
  Action action;
  // When set, the waiter enters the queue's section before it takes. The wait has to give the
  // section up, or the test thread's submit or state change would block on it and neither side
  // would go on.
  bool callerHoldsSection;
  Outcome outcome;
};

class KQueueWaitTest : public KQueueTest, public ::testing::WithParamInterface<WaitCase> {};

// The waiter starts on an empty list; the test acts once it is counted as waiting.
TEST_P(KQueueWaitTest, AWaitEndsOnTheOtherThreadsChange) {
  WaitCase const& c = GetParam();
  queue_->Initialize(1, false);
  // Taking the only entry leaves both lists empty, so the waiter blocks whichever side it takes
  // from. The test keeps spare as the entry to submit.
  Entry* spare = queue_->GetFreeEntry(false);
  ASSERT_NE(spare, nullptr);

  auto waiter = std::async(std::launch::async, [&]() -> std::pair<Entry*, unsigned int> {
    // Declared outside the call so that the section, if it was entered, is held again once the
    // wait is over and is left only when the lambda ends.
    std::unique_ptr<KB::KCritSecScopeLock> held;
    if (c.callerHoldsSection) held = std::make_unique<KB::KCritSecScopeLock>(*section_, "Lock");
    Entry* entry = nullptr;
    Raised raised = RaisedBy([&] {
      entry = c.side == Side::kFree ? queue_->GetFreeEntry(true) : queue_->GetUsedEntry(true);
    });
    return {entry, raised.code};
  });
  auto waiting = [&] {
    return (c.side == Side::kFree ? queue_->GetFreeWaitCount() : queue_->GetUsedWaitCount()) == 1;
  };
  // Acting earlier could let the change come before the take, which would then return without
  // waiting and prove nothing about the wake-up.
  ASSERT_TRUE(handle_fixture::WaitUntil(waiting));

  switch (c.action) {
    case Action::kSubmit:
      if (c.side == Side::kFree) {
        queue_->SubmitFreeEntry(spare, false);
      } else {
        queue_->SubmitUsedEntry(spare, false);
      }
      break;
    case Action::kComplete:
      queue_->SetComplete();
      break;
    case Action::kCancel:
      queue_->SetCancelled();
      break;
  }

  if (waiter.wait_for(kWaitLimit) != std::future_status::ready) {
    // A future from std::async blocks in its destructor until its thread ends. The cancel lets a
    // stuck waiter raise and finish, so the test fails instead of hanging when it returns.
    queue_->SetCancelled();
    FAIL() << "the waiter did not return";
  }
  auto [entry, code] = waiter.get();
  switch (c.outcome) {
    case Outcome::kEntry:
      EXPECT_EQ(entry, spare);
      // Here the waiter took spare off a list, so it is in hand again. In the other two outcomes
      // spare was never submitted. In each case it has to go back to the queue.
      queue_->SubmitFreeEntry(entry, false);
      break;
    case Outcome::kNull:
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(code, 0u);
      queue_->SubmitFreeEntry(spare, false);
      break;
    case Outcome::kRaises:
      EXPECT_EQ(code, SVC_STOP_REQUESTED);
      queue_->SubmitFreeEntry(spare, false);
      break;
  }
  // The wait counts must drop again on every way out, by entry, by null and by raise. A count left
  // at 1 would make later checks believe that someone still waits.
  EXPECT_EQ(queue_->GetFreeWaitCount() + queue_->GetUsedWaitCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, KQueueWaitTest,
    ::testing::Values(
        WaitCase{"FreeSubmit", Side::kFree, Action::kSubmit, false, Outcome::kEntry},
        WaitCase{"FreeSubmitWhileCallerHoldsTheSection", Side::kFree, Action::kSubmit, true,
                 Outcome::kEntry},
        WaitCase{"FreeComplete", Side::kFree, Action::kComplete, false, Outcome::kNull},
        WaitCase{"FreeCancel", Side::kFree, Action::kCancel, false, Outcome::kRaises},
        WaitCase{"UsedSubmit", Side::kUsed, Action::kSubmit, false, Outcome::kEntry},
        WaitCase{"UsedSubmitWhileCallerHoldsTheSection", Side::kUsed, Action::kSubmit, true,
                 Outcome::kEntry},
        WaitCase{"UsedComplete", Side::kUsed, Action::kComplete, false, Outcome::kNull},
        WaitCase{"UsedCancel", Side::kUsed, Action::kCancel, true, Outcome::kRaises}),
    [](auto const& info) { return info.param.name; });

// A derived queue that decides cancelled by itself is seen without a wake-up.
class StopFlagQueue : public Queue {
 public:
  using Queue::Queue;
  // Adds its own flag to the base state. The flag is atomic because the test sets it from another
  // thread without entering the section.
  bool IsCancelled() const override { return stop.load() || Queue::IsCancelled(); }
  std::atomic<bool> stop{false};
};

TEST_F(KQueueTest, AWaiterSeesADerivedQueuesOwnState) {
  StopFlagQueue queue(*section_, "KQueue");
  queue.Initialize(0, false);
  auto waiter = std::async(std::launch::async,
                           [&] { return RaisedBy([&] { queue.GetUsedEntry(true); }).code; });
  ASSERT_TRUE(handle_fixture::WaitUntil([&] { return queue.GetUsedWaitCount() == 1; }));
  // Nothing signals the waiter here, so it can notice the flag only by asking IsCancelled again on
  // its own while it waits.
  queue.stop = true;
  if (waiter.wait_for(kWaitLimit) != std::future_status::ready) {
    queue.SetCancelled();
    FAIL() << "the waiter did not return";
  }
  EXPECT_EQ(waiter.get(), SVC_STOP_REQUESTED);
}

// --- Entry holder ---

TEST_F(KQueueTest, AHolderGivesItsEntryBackToTheEndOfTheFreeList) {
  queue_->Initialize(3, false);
  Entry* entry = queue_->GetFreeEntry(false);
  { EntryPtr holder(entry, *queue_); }
  // The entry was taken from the front of three and comes back at the end, so a reused entry waits
  // behind the ones that are already free.
  EXPECT_EQ(FreeOrder().back(), entry);
  EXPECT_EQ(queue_->GetTotalEntryCount(), 3u);
}

TEST_F(KQueueTest, AReleasedHolderGivesNothingBack) {
  queue_->Initialize(2, false);
  Entry* entry = queue_->GetFreeEntry(false);
  {
    EntryPtr holder(entry, *queue_);
    // Release hands the entry to the caller and empties the holder. Using the holder after that
    // raises, and its destructor has nothing to submit.
    EXPECT_EQ(holder.Release(), entry);
    Raised raised = RaisedBy([&] { *holder; });
    EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
    EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  }
  // One entry is still in the caller's hands, so only the other one counts. The submit after this
  // gives it back.
  EXPECT_EQ(queue_->GetTotalEntryCount(), 1u);
  queue_->SubmitUsedEntry(entry, false);
}

TEST_F(KQueueTest, AFillThatThrowsLosesNoEntry) {
  queue_->Initialize(2, false);
  Raised raised = RaisedBy([&] {
    // The cast asks for one byte more than was allocated and raises before Release is reached, so
    // the holder still owns the entry and returns it while the stack unwinds. Release therefore
    // belongs after the last step that can throw.
    EntryPtr holder(queue_->GetFreeEntry(true), *queue_);
    (*holder).Allocate(sizeof(Item));
    (*holder).Cast<Item>(sizeof(Item) + 1);  // too short: raises
    queue_->SubmitUsedEntry(holder.Release(), false);
  });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(queue_->GetFreeEntryCount(), 2u);
  EXPECT_EQ(queue_->GetUsedEntryCount(), 0u);
}

// --- Entry list ---

class Tracked : public KB::KBase {
 public:
  // Each object is in the set from construction to destruction, so an empty set means that all of
  // them were deleted. The set is kept by reference and has to outlive them.
  explicit Tracked(std::set<Tracked const*>& alive) : KBase("Tracked", true), alive_(alive) {
    alive_.insert(this);
  }
  ~Tracked() override { alive_.erase(this); }

 private:
  std::set<Tracked const*>& alive_;
};

struct ListCase {
  char const* name;
  // owner is what the list is built with, and release says whether Release is called. Either one
  // alone is enough to delete the entries.
  bool owner;
  bool release;
  bool deleted;
};

class KListTest : public kbase_fixture::ClassLayerTest,
                  public ::testing::WithParamInterface<ListCase> {};

TEST_P(KListTest, DeletesItsEntriesWhenOwningOrReleased) {
  ListCase const& c = GetParam();
  std::set<Tracked const*> alive;
  std::vector<Tracked*> made;
  {
    KB::KList<Tracked*> list(c.owner, "KList");
    for (int i = 0; i < 3; ++i) {
      made.push_back(new Tracked(alive));
      list.push_back(made.back());
    }
    // A null among the entries must be accepted by both ways of deleting, the destructor of an
    // owning list and Release.
    list.push_back(nullptr);
    if (c.release) {
      list.Release();
      EXPECT_TRUE(list.empty());
    }
  }
  EXPECT_EQ(alive.empty(), c.deleted);
  // A list that doesn't own its entries leaves them to the test. In the other cases the pointers
  // in made are dangling and are not touched.
  if (!c.deleted) {
    for (Tracked* entry : made) delete entry;
  }
}

INSTANTIATE_TEST_SUITE_P(Ownership, KListTest,
                         ::testing::Values(ListCase{"OwnerDeletes", true, false, true},
                                           ListCase{"NonOwnerKeeps", false, false, false},
                                           ListCase{"ReleaseDeletesAlways", false, true, true}),
                         [](auto const& info) { return info.param.name; });

// --- Many producers and consumers ---

struct StressCase {
  char const* name;
  unsigned int producers;
  unsigned int consumers;
  // entries is the number of buffers shared by all threads, which limits how many items are on the
  // way at once, while items is counted per producer.
  unsigned int entries;
  unsigned int items;
};

class KQueueStressTest : public KQueueTest, public ::testing::WithParamInterface<StressCase> {};

// Producers fill entries through a holder, and every seventh fill fails once and is retried,
// so entries also come back through the holder; consumers give every entry back as free.
TEST_P(KQueueStressTest, EveryItemArrivesExactlyOnce) {
  StressCase const& c = GetParam();
  queue_->Initialize(c.entries, false);

  auto produce = [&](uint32_t producer) {
    for (uint32_t sequence = 0; sequence < c.items; ++sequence) {
      // True for the sequences 3, 10, 17 and so on. The retry loop keeps the sequence number, so
      // the failed attempt must neither lose an item nor send it twice.
      bool failOnce = sequence % 7 == 3;
      for (;;) {
        try {
          EntryPtr holder(queue_->GetFreeEntry(true), *queue_);
          if (failOnce) {
            // Cleared before the call that raises, or the retry would fail in the same way for
            // ever.
            failOnce = false;
            (*holder).Cast<Item>(sizeof(Item) + 1);  // longer than any entry: raises
          }
          (*holder).Allocate(sizeof(Item));
          (*holder)->producer = producer;
          (*holder)->sequence = sequence;
          queue_->SubmitUsedEntry(holder.Release(), false);
          break;
        } catch (KB::KError const& error) {
          // Only the planned failure is retried. Any other error, such as the stop request after a
          // cancel, ends the producer, so that a stalled run can finish.
          if (error.GetCcode() != SVC_BAD_ARGUMENT) return;
        }
      }
    }
  };
  auto consume = [&] {
    std::vector<Item> received;
    try {
      // Null comes once the queue is complete and empty, and ends the loop. On a cancel the take
      // raises instead, and what was received so far is still returned for counting.
      while (Entry* entry = queue_->GetUsedEntry(true)) {
        // The item is copied before the entry goes back, because a producer may take the entry and
        // overwrite it as soon as it is free.
        received.push_back(*entry->Cast<Item>());
        queue_->SubmitFreeEntry(entry, false);
      }
    } catch (KB::KError const&) {
    }
    return received;
  };

  std::vector<std::future<void>> producers;
  std::vector<std::future<std::vector<Item>>> consumers;
  for (uint32_t p = 0; p < c.producers; ++p) {
    producers.push_back(std::async(std::launch::async, produce, p));
  }
  for (uint32_t k = 0; k < c.consumers; ++k) {
    consumers.push_back(std::async(std::launch::async, consume));
  }

  // A fault that stalls the queue cancels it, so every thread ends and the test fails.
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  bool stalled = false;
  for (auto& producer : producers) {
    // All threads share one deadline, and once one has missed it the rest aren't waited for.
    stalled = stalled || producer.wait_until(deadline) != std::future_status::ready;
  }
  // Complete may be set only after the last producer is done: a complete queue with no free entry
  // returns null instead of waiting, and a producer would have nothing to fill. Consumers then
  // drain the used list and get null.
  if (!stalled) queue_->SetComplete();
  for (auto& consumer : consumers) {
    stalled = stalled || consumer.wait_until(deadline) != std::future_status::ready;
  }
  if (stalled) queue_->SetCancelled();

  std::vector<std::vector<int>> seen(c.producers, std::vector<int>(c.items, 0));
  for (auto& consumer : consumers) {
    for (Item const& item : consumer.get()) {
      // The numbers come out of shared memory, so they are checked before they are used as indexes
      // into seen.
      ASSERT_LT(item.producer, c.producers);
      ASSERT_LT(item.sequence, c.items);
      ++seen[item.producer][item.sequence];
    }
  }
  // Checked only after every consumer's get has returned, so no consumer is still using the queue
  // when the test stops here.
  ASSERT_FALSE(stalled);
  for (uint32_t p = 0; p < c.producers; ++p) {
    for (uint32_t s = 0; s < c.items; ++s) {
      // A 0 means a lost item and a 2 one that was delivered twice, faults that would cancel out
      // in a plain total.
      ASSERT_EQ(seen[p][s], 1) << "producer " << p << " item " << s;
    }
  }
  // Each entry must be back on the free list, including those that went through a failed fill. A
  // lower count means that one was lost on the way.
  EXPECT_EQ(queue_->GetFreeEntryCount(), c.entries);
  EXPECT_EQ(queue_->GetUsedEntryCount(), 0u);
}

// The second case pushes 12000 items through 3 entries, so both sides wait often. The last has a
// single entry for 8 threads, so its 3000 items pass strictly one at a time.
INSTANTIATE_TEST_SUITE_P(Threads, KQueueStressTest,
                         ::testing::Values(StressCase{"OneEach", 1, 1, 2, 5000},
                                           StressCase{"FourByFourFewEntries", 4, 4, 3, 3000},
                                           StressCase{"EightProducersTwoConsumers", 8, 2, 16, 1500},
                                           StressCase{"OneEntryManyThreads", 3, 5, 1, 1000}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
