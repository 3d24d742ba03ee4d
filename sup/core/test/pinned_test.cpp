// Tests of the scoped pin: taken on success only, given back exactly once at scope end, moved,
// handed over and adopted again; checked through the kernel's pin count and through
// withdrawals that wait for pins.
#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "handle_fixture.h"
#include "handle_int.h"
#include "sup/handle.h"

namespace {

using handle_fixture::HandleManagerTest;
using handle_fixture::kTestWait;

constexpr uint32_t kTest = HANDLE_TYPE_TEST;
using Pin = PrvPinned<void, kTest>;

// Gives each test two ready handles of the same type with no pins on them. One is enough for
// counting; the second lets a pin be assigned over another, or paired with the wrong block.
class PinnedTest : public HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    handle_fixture::SetWaitTimes(5, 20);
    first_ = MakeReady(&firstBlock_);
    second_ = MakeReady(&secondBlock_);
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. The block address
  // stored through the pointer is what a pin's get() is later compared with.
  SVC_HANDLE MakeReady(void** block) {
    SVC_HANDLE handle = 0;
    EXPECT_EQ(SvcAllocateHandle(kTest, 16, "Test: Pinned", &handle, block), SVC_OK);
    EXPECT_EQ(SvcSetHandleReady(kTest, handle), SVC_OK);
    return handle;
  }

  static uint32_t Pins(SVC_HANDLE handle) {
    // Starts at a value no test expects, so a call that fails to write the count cannot pass for
    // zero pins.
    uint32_t count = ~0u;
    EXPECT_EQ(SvcGetHandleReferenceCount(kTest, handle, &count), SVC_OK);
    return count;
  }

  // A withdrawal that does not wait: 83 while any pin is held.
  static uint32_t TryWithdraw(SVC_HANDLE handle) {
    return SvcSetHandleNotReadyEx(kTest, handle, nullptr);
  }

  SVC_HANDLE first_ = 0;
  SVC_HANDLE second_ = 0;
  void* firstBlock_ = nullptr;
  void* secondBlock_ = nullptr;
};

TEST_F(PinnedTest, PinsForTheScopeAndUnpinsAtItsEnd) {
  {
    Pin pin(first_);
    EXPECT_EQ(pin.status(), SVC_OK);
    EXPECT_TRUE(pin.held());
    EXPECT_EQ(pin.get(), firstBlock_);
    EXPECT_EQ(Pins(first_), 1u);
  }
  EXPECT_EQ(Pins(first_), 0u);
  EXPECT_EQ(TryWithdraw(first_), SVC_OK);
}

TEST_F(PinnedTest, TypeGivenAtRunTimePinsTheSame) {
  {
    PrvPinned<void> pin(kTest, first_);
    EXPECT_EQ(pin.status(), SVC_OK);
    EXPECT_EQ(pin.get(), firstBlock_);
    EXPECT_EQ(Pins(first_), 1u);
  }
  EXPECT_EQ(Pins(first_), 0u);
  // This object lives until the end of the test, so the count below shows that the failed pin took
  // nothing in the first place, not that it was given back.
  PrvPinned<void> mistyped(HANDLE_TYPE_TIMER, first_);
  EXPECT_EQ(mistyped.status(), SVC_TYPE_MISMATCH);
  EXPECT_EQ(Pins(first_), 0u);
}

TEST_F(PinnedTest, FailedPinKeepsTheStatusAndHoldsNothing) {
  SVC_HANDLE notReady = 0;
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateHandle(kTest, 16, "Test: Pinned", &notReady, &block), SVC_OK);
  // Goes through ready, withdrawn and released, so the pin meets a handle value that was once
  // valid. Block is overwritten here, which is harmless as no check reads it.
  SVC_HANDLE released = MakeReady(&block);
  ASSERT_EQ(SvcSetHandleNotReady(kTest, released, nullptr), SVC_OK);
  ASSERT_EQ(SvcReleaseHandle(kTest, released), SVC_OK);
  const struct {
    const char* what;
    SVC_HANDLE handle;
    uint32_t status;
  } cases[] = {
      {"not yet ready", notReady, SVC_NOT_READY},
      {"released", released, SVC_INVALID_HANDLE},
      {"null", 0, SVC_TYPE_MISMATCH},
  };
  for (const auto& c : cases) {
    Pin pin(c.handle);
    EXPECT_EQ(pin.status(), c.status) << c.what;
    EXPECT_FALSE(pin.held()) << c.what;
    EXPECT_EQ(pin.get(), nullptr) << c.what;
    // Reset reports the unpin and not the earlier failure: an empty pin gives SVC_OK even though
    // status() still holds the error.
    EXPECT_EQ(pin.reset(), SVC_OK) << c.what << ": nothing to give back";
  }
  uint32_t count = ~0u;
  ASSERT_EQ(SvcGetHandleReferenceCount(kTest, notReady, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

// A pin given back twice would take someone else's: the test's own pin must survive.
TEST_F(PinnedTest, MovedPinIsGivenBackExactlyOnce) {
  Pin own(first_);
  {
    Pin pin(first_);
    // With own the count is 2, and the move leaves it there. At scope end only moved may unpin,
    // giving 1; if the emptied pin unpinned too, the count would drop to 0.
    Pin moved(std::move(pin));
    EXPECT_FALSE(pin.held());
    EXPECT_EQ(pin.get(), nullptr);
    EXPECT_EQ(moved.get(), firstBlock_);
    EXPECT_EQ(Pins(first_), 2u);
  }
  EXPECT_EQ(Pins(first_), 1u);
  {
    Pin pin(first_);
    Pin target(second_);
    // Target drops its pin on second_ (1 to 0) and takes over the one on first_, whose count stays
    // 2: own and target.
    target = std::move(pin);
    EXPECT_EQ(Pins(second_), 0u) << "the assigned-over pin is given back";
    EXPECT_EQ(Pins(first_), 2u);
    EXPECT_EQ(target.get(), firstBlock_);
  }
  EXPECT_EQ(Pins(first_), 1u);
  EXPECT_EQ(TryWithdraw(first_), SVC_STILL_PINNED);
}

TEST_F(PinnedTest, ResetUnpinsAtOnceAndOnlyOnce) {
  Pin own(first_);
  {
    Pin pin(first_);
    // The count goes from 2 to 1 here and must still be 1 after the scope, so the destructor must
    // not unpin again.
    EXPECT_EQ(pin.reset(), SVC_OK);
    EXPECT_FALSE(pin.held());
    EXPECT_EQ(pin.get(), nullptr);
    EXPECT_EQ(Pins(first_), 1u);
  }
  EXPECT_EQ(Pins(first_), 1u);
}

TEST_F(PinnedTest, HandedOverPinStaysHeldUntilAdoptedAndGivenBack) {
  void* handed = nullptr;
  {
    Pin pin(first_);
    // Hands out the block pointer without unpinning, so the scope end leaves the count at 1 with
    // no object owning that pin.
    handed = pin.release();
    EXPECT_FALSE(pin.held());
    EXPECT_EQ(pin.get(), nullptr);
  }
  EXPECT_EQ(handed, firstBlock_);
  EXPECT_EQ(Pins(first_), 1u);
  EXPECT_EQ(TryWithdraw(first_), SVC_STILL_PINNED);

  // Runs on its own thread because this withdrawal blocks until the last pin is given back.
  std::future<uint32_t> withdrawal = std::async(
      std::launch::async, [this] { return SvcSetHandleNotReady(kTest, first_, nullptr); });
  // Waits until the withdrawal is known to be held up by the one pin. Otherwise the timeout check
  // below could pass merely because the thread had not started.
  ASSERT_TRUE(trace_.WaitFor("Sup: Handle not put Type: TEST Desc: Test: Pinned Ref: 1"));
  {
    // Takes over the existing pin without adding one, so the end of this scope brings the count
    // from 1 to 0 and lets the withdrawal finish.
    Pin adopted = Pin::Adopt(first_, handed);
    EXPECT_TRUE(adopted.held());
    EXPECT_EQ(adopted.get(), firstBlock_);
    EXPECT_EQ(withdrawal.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "adopting gives nothing back yet";
  }
  ASSERT_EQ(withdrawal.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(withdrawal.get(), SVC_OK);
  EXPECT_EQ(SvcReleaseHandle(kTest, first_), SVC_OK);
}

TEST_F(PinnedTest, ResetGivesTheUnpinsStatus) {
  Pin own(first_);
  // Pairs the first handle with the second handle's block; the mismatch is reported when reset
  // tries to unpin.
  Pin wrong = Pin::Adopt(first_, secondBlock_);
  EXPECT_EQ(wrong.reset(), SVC_POINTER_MISMATCH);
  // The object is empty even after a refused unpin, so nothing is left for its destructor to
  // retry.
  EXPECT_FALSE(wrong.held());
  EXPECT_EQ(Pins(first_), 1u) << "a refused unpin leaves the real pin alone";
  Pin adopted = Pin::Adopt(first_, own.release());
  EXPECT_EQ(adopted.reset(), SVC_OK);
  EXPECT_EQ(Pins(first_), 0u);
}

}  // namespace
