// Tests of typed handles: the layout of handle values, the life cycle (allocated, ready,
// pinned, withdrawn, released), stale and mistyped handles, owners, enumeration, and the
// waits for pins at withdrawal and at shut-down.
#include "sup/handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "handle_fixture.h"
#include "memory_int.h"
#include "sup/memory.h"
#include "sup/trace.h"

namespace {

using handle_fixture::HandleManagerTest;
using handle_fixture::kTestWait;

// The high 16 bits of a type are its group and the low 16 bits tell the types of a group apart.
// The shut-down report tested further down prints this one as 00010010, hence group 1, and
// HANDLE_TYPE_TIMER and HANDLE_TYPE_INSTANCE share that group's table.
constexpr uint32_t kTest = HANDLE_TYPE_TEST;
constexpr char kObjectTag[] = "Test: Object";

// The cast drops the type word and keeps bucket, slot and sequence, the part that finds the
// descriptor.
constexpr uint32_t LowWord(SVC_HANDLE handle) {
  return static_cast<uint32_t>(handle);
}
// The upper half carries the full type, so a handle names its own type and calls can accept 0 for
// the type argument.
constexpr uint32_t HighWord(SVC_HANDLE handle) {
  return static_cast<uint32_t>(handle >> 32);
}
// Packs 9 bits of bucket, 10 of slot and 13 of sequence. Low(1, 2, 1) is 0x00800000 | 0x00004000 |
// 1 = 0x00804001. Nothing is masked, so a sequence above 8191 or a slot above 1023 would spill
// into the next field.
constexpr uint32_t Low(uint32_t bucket, uint32_t slot, uint32_t sequence) {
  return bucket << 23 | slot << 13 | sequence;
}

class HandleTest : public HandleManagerTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the wait times set next replace whatever it put
    // in place; derived fixtures override them again in the same way.
    HandleManagerTest::SetUp();
    // Tests that leave handles behind need not wait at the manager's stop.
    handle_fixture::SetWaitTimes(0, 1);
  }

  // Allocated, not ready, recording `object` (no block of its own).
  SVC_HANDLE Allocate(uint32_t type, void* object = nullptr) {
    SVC_HANDLE handle = 0;
    // Size 0 with no tag makes `object` an input: the pointer it holds is recorded as the handle's
    // object. The check is not fatal, so a refused allocation comes back as handle 0.
    EXPECT_EQ(SvcAllocateHandle(type, 0, nullptr, &handle, &object), SVC_OK);
    return handle;
  }

  // Ready, owning a zero-filled block of 16 bytes tagged `tag`.
  SVC_HANDLE MakeReady(uint32_t type = kTest, const char* tag = kObjectTag,
                       void** object = nullptr) {
    SVC_HANDLE handle = 0;
    void* block = nullptr;
    // With a size the pointer argument is an output instead and receives the new block. The handle
    // is made ready only afterwards, since a pin on a handle that is not ready is refused.
    EXPECT_EQ(SvcAllocateHandle(type, 16, tag, &handle, &block), SVC_OK);
    EXPECT_EQ(SvcSetHandleReady(type, handle), SVC_OK);
    if (object != nullptr) *object = block;
    return handle;
  }

  // Withdraws, then releases; the reverse order fails because a ready handle cannot be released.
  // The withdrawal waits for pins, so a test must give back its own pins before calling this, or
  // it blocks here. Type 0 lets the helper serve handles of every type used in the tests.
  void Destroy(SVC_HANDLE handle) {
    EXPECT_EQ(SvcSetHandleNotReady(0, handle, nullptr), SVC_OK);
    EXPECT_EQ(SvcReleaseHandle(0, handle), SVC_OK);
  }

  // Takes one pin that the test must balance with Unpin if the handle is to be withdrawn later.
  // Null is returned when the pin is refused.
  void* Pin(SVC_HANDLE handle) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, 0, handle, &object), SVC_OK);
    return object;
  }

  // `object` is a copy, so the null that a successful unpin writes does not reach the caller's
  // variable. Tests that look at that null call SvcPutPointerEx directly.
  void Unpin(SVC_HANDLE handle, void* object) {
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, 0, handle, &object), SVC_OK);
  }

  uint32_t Pins(SVC_HANDLE handle) {
    // Starts from an impossible count, so a refused call cannot pass for "no pins". The count can
    // also be read from a handle that is not ready, which tests use after a withdrawal.
    uint32_t count = ~0u;
    EXPECT_EQ(SvcGetHandleReferenceCount(0, handle, &count), SVC_OK);
    return count;
  }

  SVC_HANDLE_INFO Info(SVC_HANDLE handle) {
    SVC_HANDLE_INFO info;
    EXPECT_EQ(SvcGetHandleInfo(0, handle, &info), SVC_OK);
    return info;
  }
};

// Every call that names one handle, with a type.
struct HandleCall {
  const char* name;
  // A plain function pointer suffices because the lambdas in the table capture nothing.
  uint32_t (*call)(uint32_t type, SVC_HANDLE handle);
};

// The put entry passes a null pointer and the owner entries pass an empty owner. The parameterised
// tests expect the same status from every row, which means the handle and its type have to be
// judged before these other arguments.
const HandleCall kHandleCalls[] = {
    {"GetPointerEx",
     [](uint32_t type, SVC_HANDLE handle) {
       void* object = nullptr;
       return SvcGetPointerEx(nullptr, 0, type, handle, &object);
     }},
    {"PutPointerEx",
     [](uint32_t type, SVC_HANDLE handle) {
       void* object = nullptr;
       return SvcPutPointerEx(nullptr, 0, type, handle, &object);
     }},
    {"SetHandleReady",
     [](uint32_t type, SVC_HANDLE handle) { return SvcSetHandleReady(type, handle); }},
    {"SetHandleNotReady",
     [](uint32_t type, SVC_HANDLE handle) { return SvcSetHandleNotReady(type, handle, nullptr); }},
    {"SetHandleNotReadyEx",
     [](uint32_t type, SVC_HANDLE handle) {
       return SvcSetHandleNotReadyEx(type, handle, nullptr);
     }},
    {"SetHandleNotReadyTimeout",
     [](uint32_t type, SVC_HANDLE handle) {
       return SvcSetHandleNotReadyTimeout(type, handle, 0, nullptr);
     }},
    {"ReleaseHandle",
     [](uint32_t type, SVC_HANDLE handle) { return SvcReleaseHandle(type, handle); }},
    {"GetHandleReferenceCount",
     [](uint32_t type, SVC_HANDLE handle) {
       uint32_t count = 0;
       return SvcGetHandleReferenceCount(type, handle, &count);
     }},
    {"GetHandleInfo",
     [](uint32_t type, SVC_HANDLE handle) {
       SVC_HANDLE_INFO info;
       return SvcGetHandleInfo(type, handle, &info);
     }},
    {"SetOwner", [](uint32_t type, SVC_HANDLE handle) { return SvcSetOwner(type, handle, 0, 0); }},
    {"GetOwner",
     [](uint32_t type, SVC_HANDLE handle) {
       uint32_t ownerType = 0;
       SVC_HANDLE owner = 0;
       return SvcGetOwner(type, handle, &ownerType, &owner);
     }},
    {"CheckOwner",
     [](uint32_t type, SVC_HANDLE handle) { return SvcCheckOwner(type, handle, 0, 0); }},
};

// Runs each test once per table row, with a fresh manager from the fixture, so that slot numbers
// start over for every call.
class HandleCallTest : public HandleTest, public ::testing::WithParamInterface<HandleCall> {};

// A handle is recognised by its sequence, not only by its slot. The test covers both moments at
// which a stale value could be mistaken for a live one: while its slot is free, and after another
// handle has moved in.
TEST_P(HandleCallTest, ReleasedHandleIsStaleAlsoAfterItsSlotIsReused) {
  SVC_HANDLE stale = MakeReady();
  Destroy(stale);
  EXPECT_EQ(GetParam().call(kTest, stale), SVC_INVALID_HANDLE);
  // The free list is first in, first out: the slot comes back after the bucket's other slots.
  SVC_HANDLE reused = 0;
  // Clearing the low 13 bits compares bucket and slot without the sequence. The stale handle had
  // slot 1, so the first 1022 rounds take slots 2 to 1023 and round 1023 gets slot 1 again, which
  // is why the bound is 1023. The initial 0 names bucket 0 and cannot match by accident.
  for (uint32_t taken = 0;
       taken < 1023 && (LowWord(reused) & ~0x1FFFu) != (LowWord(stale) & ~0x1FFFu); ++taken) {
    reused = MakeReady();
  }
  ASSERT_EQ(LowWord(reused) & ~0x1FFFu, LowWord(stale) & ~0x1FFFu) << "same slot";
  // Reuse raises the sequence by one: 0x00802001 comes back as 0x00802002.
  EXPECT_EQ(LowWord(reused) & 0x1FFFu, (LowWord(stale) & 0x1FFFu) + 1);
  EXPECT_EQ(GetParam().call(kTest, stale), SVC_INVALID_HANDLE);
  // The stale call must not have touched the new tenant of the slot. A pin would show in the
  // count, and a withdrawal or release would make the next Pin fail.
  EXPECT_EQ(Pins(reused), 0u);
  void* object = Pin(reused);
  EXPECT_NE(object, nullptr);
  Unpin(reused, object);
}

TEST_P(HandleCallTest, WrongTypeIsRefused) {
  SVC_HANDLE handle = MakeReady();
  // The types fail in different ways: TIMER lies in the handle's own group, FILE in another one,
  // and the last two name groups 0 and 0x10, for which allocation is refused as well.
  const uint32_t wrongTypes[] = {HANDLE_TYPE_TIMER, HANDLE_TYPE_FILE, 0x00000010, 0x00100010};
  for (uint32_t type : wrongTypes) {
    EXPECT_EQ(GetParam().call(type, handle), SVC_TYPE_MISMATCH) << std::hex << type;
  }
  // The type word of the handle itself is checked against the descriptor too.
  SVC_HANDLE forged = SVC_HANDLE{HANDLE_TYPE_TIMER} << 32 | LowWord(handle);
  // The low word still leads to the real slot. With type 0 the expected type is taken from the
  // handle, so only a comparison with the type stored at allocation can expose the difference.
  EXPECT_EQ(GetParam().call(0, forged), SVC_TYPE_MISMATCH);
  // The table includes pins, withdrawals and releases; a refused one must leave both the count and
  // the ready state as they were.
  EXPECT_EQ(Pins(handle), 0u);
  EXPECT_EQ(Info(handle).flags & HANDLE_FLAG_READY, HANDLE_FLAG_READY);
}

TEST_P(HandleCallTest, InvalidSlotsAreRefused) {
  SVC_HANDLE handle = MakeReady();
  // Only bucket 1, slot 1, sequence 1 is in use. The values probe in turn bucket 0, slot 0, a
  // bucket not created yet, the highest bucket, a slot that was not handed out, and the right slot
  // with the next sequence. Buckets and slots both count from 1.
  const uint32_t lows[] = {Low(0, 1, 1),   Low(1, 0, 1), Low(2, 1, 1),
                           Low(511, 5, 1), Low(1, 2, 1), LowWord(handle) + 1};
  for (uint32_t low : lows) {
    SVC_HANDLE invalid = SVC_HANDLE{kTest} << 32 | low;
    EXPECT_EQ(GetParam().call(kTest, invalid), SVC_INVALID_HANDLE) << std::hex << low;
  }
}

TEST_P(HandleCallTest, EveryCallAnswers3AfterTheManagerStopped) {
  // The handle is left ready on purpose: it was valid until the stop, so the answer comes from the
  // manager's state and not from the handle. Type and handle are no longer judged at that point.
  SVC_HANDLE handle = MakeReady();
  StopHandleManager();
  EXPECT_EQ(GetParam().call(kTest, handle), SVC_NOT_HANDLED);
  EXPECT_EQ(GetParam().call(0, handle), SVC_NOT_HANDLED);
}

// The row's name becomes the suffix of the test name, so names must be unique and consist of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Calls, HandleCallTest, ::testing::ValuesIn(kHandleCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers SVC_OK, which would let a walk continue. With the manager stopped, both enumerations
// return their status without needing an answer from it.
uint32_t CountingCallback(uint32_t, SVC_HANDLE) {
  return SVC_OK;
}

TEST_F(HandleTest, CallsWithoutAHandleAnswer3AfterTheManagerStopped) {
  StopHandleManager();
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(SvcAllocateHandle(kTest, 0, nullptr, &handle, &object), SVC_NOT_HANDLED);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(SvcAllocateHandle(kTest, 8, "Test: Late", &handle, &object), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcGetNextHandle(kTest, &handle), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcGetNextHandleInGroup(kTest, &handle), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcEnumHandles(kTest, CountingCallback), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcEnumHandles(0, CountingCallback), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcGetTotalAllocatedHandleCount(&count), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcGetHandleCountOfType(kTest, &count), SVC_NOT_HANDLED);
}

TEST_F(HandleTest, FirstHandleOfAGroupIsBucketOneSlotOneSequenceOne) {
  SVC_HANDLE handle = Allocate(kTest);
  EXPECT_EQ(HighWord(handle), kTest);
  // 1 << 23 is 0x00800000, 1 << 13 is 0x00002000, and the sequence adds 1.
  EXPECT_EQ(LowWord(handle), 0x00802001u);
  // Each group has its own table.
  EXPECT_EQ(LowWord(Allocate(HANDLE_TYPE_FILE)), 0x00802001u);
  // TIMER belongs to the group of kTest and so takes the next slot of the same table. Slots are
  // shared by the types of a group, not counted per type.
  EXPECT_EQ(LowWord(Allocate(HANDLE_TYPE_TIMER)), Low(1, 2, 1));
}

TEST_F(HandleTest, The1024thHandleStartsBucketTwo) {
  std::vector<SVC_HANDLE> handles;
  // Slot 0 is not handed out, so a bucket holds 1023 handles: index 1022 is the last slot of
  // bucket 1 and index 1023 opens bucket 2. The handles are not made ready, so they can be
  // released without a withdrawal.
  for (int i = 0; i < 1024; ++i) handles.push_back(Allocate(kTest));
  EXPECT_EQ(LowWord(handles[1022]), Low(1, 1023, 1));
  EXPECT_EQ(LowWord(handles[1023]), Low(2, 1, 1));
  for (SVC_HANDLE handle : handles) EXPECT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
  // Released slots queue behind bucket 2's fresh ones and come back in release order.
  for (uint32_t slot = 2; slot <= 1023; ++slot)
    EXPECT_EQ(LowWord(Allocate(kTest)), Low(2, slot, 1));
  // Bucket 2 had slots 2 to 1023 waiting when the releases began, and those 1022 slots have just
  // been used up. The next one is the slot released first, bucket 1 slot 1, now with sequence 2.
  EXPECT_EQ(LowWord(Allocate(kTest)), Low(1, 1, 2));
  EXPECT_EQ(LowWord(Allocate(kTest)), Low(1, 2, 2));
}

TEST_F(HandleTest, GroupHoldsAtMost511BucketsOf1023Handles) {
  // The 9-bit bucket field ends at 511 and the 10-bit slot field at 1023, with 0 unused in both,
  // which gives 522,753 handles per group.
  constexpr uint32_t kCapacity = 511 * 1023;
  std::vector<SVC_HANDLE> handles(kCapacity);
  for (SVC_HANDLE& handle : handles)
    ASSERT_EQ(SvcAllocateHandle(kTest, 0, nullptr, &handle, nullptr), SVC_OK);
  EXPECT_EQ(LowWord(handles.back()), Low(511, 1023, 1));
  // Starting from 1 shows that a refused allocation writes 0 into the caller's handle and does not
  // leave an old value there.
  SVC_HANDLE extra = 1;
  EXPECT_EQ(SvcAllocateHandle(kTest, 0, nullptr, &extra, nullptr), SVC_GROUP_FULL);
  EXPECT_EQ(extra, 0u);
  EXPECT_EQ(SvcReleaseHandle(kTest, handles[77]), SVC_OK);
  EXPECT_EQ(SvcAllocateHandle(kTest, 0, nullptr, &extra, nullptr), SVC_OK);
  // Index 77 was bucket 1, slot 78. It is the only free slot in the full group, so the new handle
  // differs from the old one by the sequence alone.
  EXPECT_EQ(LowWord(extra), LowWord(handles[77]) + 1);
  // The old value is stale now; without this swap the clean-up loop would try to release it and
  // miss the live handle.
  handles[77] = extra;
  for (SVC_HANDLE handle : handles) ASSERT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
}

TEST_F(HandleTest, ReleaseOfHandleZeroDoesNothing) {
  uint32_t before = 0;
  SVC_HANDLE handle = MakeReady();
  ASSERT_EQ(SvcGetTotalAllocatedHandleCount(&before), SVC_OK);
  // Handle 0 is accepted like a null pointer in a free call, with or without a type. The ready
  // handle and the total serve as witnesses that nothing else was released.
  EXPECT_EQ(SvcReleaseHandle(0, 0), SVC_OK);
  EXPECT_EQ(SvcReleaseHandle(kTest, 0), SVC_OK);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetTotalAllocatedHandleCount(&after), SVC_OK);
  EXPECT_EQ(after, before);
  EXPECT_EQ(Pins(handle), 0u);
}

TEST_F(HandleTest, ReleaseOfAReadyHandleIsRefusedAndChangesNothing) {
  void* block = nullptr;
  SVC_HANDLE handle = MakeReady(kTest, kObjectTag, &block);
  // Ready has to be cleared first. The pin that follows returns the same block, so the refused
  // release freed neither the slot nor the memory.
  EXPECT_EQ(SvcReleaseHandle(kTest, handle), SVC_ALREADY_READY);
  EXPECT_EQ(Pin(handle), block);
  EXPECT_EQ(Pins(handle), 1u);
}

TEST_F(HandleTest, ReadyIsSetOnceAndPinsNeedIt) {
  SVC_HANDLE handle = Allocate(kTest);
  void* object = nullptr;
  // An allocated handle is a valid handle, hence SVC_NOT_READY and not SVC_INVALID_HANDLE. Both
  // forms of withdrawal answer the same, as there is nothing to withdraw yet.
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, kTest, handle, &object), SVC_NOT_READY);
  EXPECT_EQ(SvcSetHandleNotReady(kTest, handle, nullptr), SVC_NOT_READY);
  EXPECT_EQ(SvcSetHandleNotReadyEx(kTest, handle, nullptr), SVC_NOT_READY);
  EXPECT_EQ(SvcSetHandleReady(kTest, handle), SVC_OK);
  EXPECT_EQ(SvcSetHandleReady(kTest, handle), SVC_ALREADY_READY);
  EXPECT_EQ(SvcSetHandleNotReady(kTest, handle, nullptr), SVC_OK);
  // After withdrawal the slot stays allocated until the release, so the handle is still recognised
  // and merely refuses pins.
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, kTest, handle, &object), SVC_NOT_READY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
}

TEST_F(HandleTest, TypeZeroStandsForTheHandlesOwnType) {
  void* block = nullptr;
  SVC_HANDLE handle = MakeReady(HANDLE_TYPE_WORK, "Test: Work", &block);
  void* object = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, 0, handle, &object), SVC_OK);
  EXPECT_EQ(object, block);
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, 0, handle, &object), SVC_OK);
  // The withdrawal passes the object back through its last argument, which lets the owner
  // dismantle it once no pins are left.
  EXPECT_EQ(SvcSetHandleNotReady(0, handle, &object), SVC_OK);
  EXPECT_EQ(object, block);
  EXPECT_EQ(SvcReleaseHandle(0, handle), SVC_OK);
}

TEST_F(HandleTest, AllocationNeedsATypeOfAGroup) {
  // Types 0 and 1 have group 0, and the others name groups 0x10 and 0xFFFF; none of them has a
  // table. The handle is cleared here too, as it is for a full group.
  const uint32_t types[] = {0, 0x00000001, 0x00100001, 0xFFFF0001};
  for (uint32_t type : types) {
    SVC_HANDLE handle = 1;
    EXPECT_EQ(SvcAllocateHandle(type, 0, nullptr, &handle, nullptr), SVC_TYPE_MISMATCH) << type;
    EXPECT_EQ(handle, 0u);
  }
}

TEST_F(HandleTest, OwnedBlockIsZeroFilledTaggedAndReleasedWithTheHandle) {
  PRV_MEMORY_STATISTICS before;
  // Taken before the group's first allocation, so that the bucket created along with the handle
  // falls inside the measured span. That bucket is the one extra block expected at the end.
  PrvGetMemoryStatistics(&before);
  SVC_HANDLE handle = 0;
  void* block = nullptr;
  ASSERT_EQ(SvcAllocateHandle(kTest, 40, kObjectTag, &handle, &block), SVC_OK);
  ASSERT_NE(block, nullptr);
  auto* bytes = static_cast<const unsigned char*>(block);
  EXPECT_TRUE(std::all_of(bytes, bytes + 40, [](unsigned char b) { return b == 0; }));
  SVC_HANDLE_INFO info = Info(handle);
  EXPECT_EQ(info.type, kTest);
  // Comparing the whole flag word also proves that the ready flag is absent after a plain
  // allocation.
  EXPECT_EQ(info.flags, HANDLE_FLAG_ALLOCATED | HANDLE_FLAG_OWNS_MEMORY);
  EXPECT_STREQ(info.description, kObjectTag);
  EXPECT_EQ(info.pinCount, 0u);
  EXPECT_EQ(info.ownerType, 0u);
  EXPECT_EQ(info.owner, 0u);
  ASSERT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
  PRV_MEMORY_STATISTICS after;
  PrvGetMemoryStatistics(&after);
  // The group's first bucket stays; the object's block is gone.
  EXPECT_EQ(after.blocksInUse, before.blocksInUse + 1);
}

TEST_F(HandleTest, HandleWithoutABlockRecordsTheCallersObject) {
  int object = 0;
  SVC_HANDLE handle = Allocate(kTest, &object);
  SVC_HANDLE_INFO info = Info(handle);
  EXPECT_EQ(info.flags, HANDLE_FLAG_ALLOCATED);
  // The information call gives an empty description for a handle without a tag, whereas the trace
  // lines for such a handle say "Sup: Unknown".
  EXPECT_STREQ(info.description, "");
  ASSERT_EQ(SvcSetHandleReady(kTest, handle), SVC_OK);
  EXPECT_EQ(Pin(handle), &object);
  EXPECT_EQ(Info(handle).flags, HANDLE_FLAG_ALLOCATED | HANDLE_FLAG_READY);
  Unpin(handle, &object);
  Destroy(handle);
}

std::atomic<int> g_allocationsAllowed{0};

// Stands in for the system allocator and forwards the first g_allocationsAllowed requests.
// fetch_sub returns the value before the decrement: starting at 1, the first call sees 1 and is
// forwarded, the second sees 0 and is refused. The counter then goes negative and the refusals
// continue.
uint32_t AllowSomeAllocations(uint64_t size, uint32_t kind, void** pointer) {
  if (g_allocationsAllowed.fetch_sub(1) > 0) return OsdAllocateMemory(size, kind, pointer);
  *pointer = nullptr;
  return SVC_NO_MEMORY;
}

TEST_F(HandleTest, RefusedMemoryLeavesNothingBehind) {
  // 0: the object block is refused; 1: the object is made but the group's bucket is refused.
  for (int allowed : {0, 1}) {
    PRV_MEMORY_STATISTICS before;
    PrvGetMemoryStatistics(&before);
    g_allocationsAllowed = allowed;
    // Installed only after the first statistics are taken and removed before any result is
    // checked, so that just the one allocation runs against the refusing allocator. Null brings
    // back the normal one.
    PrvSetOsAllocate(AllowSomeAllocations);
    SVC_HANDLE handle = 1;
    void* block = &handle;
    EXPECT_EQ(SvcAllocateHandle(kTest, 32, kObjectTag, &handle, &block), SVC_NO_MEMORY);
    PrvSetOsAllocate(nullptr);
    EXPECT_EQ(handle, 0u);
    PRV_MEMORY_STATISTICS after;
    PrvGetMemoryStatistics(&after);
    // With one allocation allowed, the object's block already exists when the bucket is refused.
    // An unchanged number of blocks shows that it was given back.
    EXPECT_EQ(after.blocksInUse, before.blocksInUse) << allowed;
    uint32_t count = 1;
    ASSERT_EQ(SvcGetTotalAllocatedHandleCount(&count), SVC_OK);
    EXPECT_EQ(count, 0u);
  }
  // Neither failure used up a slot or a sequence number: the next handle is still the very first
  // of the group.
  EXPECT_EQ(LowWord(Allocate(kTest)), 0x00802001u);
}

TEST_F(HandleTest, NonWaitingWithdrawalOfAPinnedHandleKeepsItReady) {
  void* block = nullptr;
  SVC_HANDLE handle = MakeReady(kTest, kObjectTag, &block);
  void* pinned = Pin(handle);
  void* object = nullptr;
  // This form does not wait. It reports the pin, yet still hands out the object, unlike the timed
  // withdrawal, which gives null when it runs out.
  EXPECT_EQ(SvcSetHandleNotReadyEx(kTest, handle, &object), SVC_STILL_PINNED);
  EXPECT_EQ(object, block);
  EXPECT_EQ(Info(handle).flags & HANDLE_FLAG_READY, HANDLE_FLAG_READY);
  // A refused withdrawal has no lasting effect, so new pins are still granted and add to the
  // existing one.
  void* again = Pin(handle);
  EXPECT_EQ(Pins(handle), 2u);
  Unpin(handle, again);
  Unpin(handle, pinned);
  EXPECT_EQ(SvcSetHandleNotReadyEx(kTest, handle, &object), SVC_OK);
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, kTest, handle, &object), SVC_NOT_READY);
  EXPECT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
}

TEST_F(HandleTest, UnpinWithAnotherPointerIsRefusedAndKeepsTheCount) {
  SVC_HANDLE handle = MakeReady();
  void* pinned = Pin(handle);
  int other = 0;
  void* wrong = &other;
  // The pointer must be the one the pin returned. On refusal the caller's variable is left alone
  // and the pin stays counted; on success the variable is set to null and the count drops.
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, kTest, handle, &wrong), SVC_POINTER_MISMATCH);
  EXPECT_EQ(wrong, &other);
  EXPECT_EQ(Pins(handle), 1u);
  void* right = pinned;
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, kTest, handle, &right), SVC_OK);
  EXPECT_EQ(right, nullptr);
  EXPECT_EQ(Pins(handle), 0u);
}

// An unpin without a pin is refused and reported, whatever state the handle is in.
struct PutWithoutPinCase {
  const char* name;
  uint32_t pinsBefore;  // pins taken and given back before the unpin too many
  bool withdrawn;
};

const PutWithoutPinCase kPutWithoutPinCases[] = {
    {"NeverPinned", 0, false},
    {"UnpinnedTwice", 1, false},
    {"EveryPinGivenBack", 3, false},
    {"Withdrawn", 1, true},
};

class PutWithoutPinTest : public HandleTest,
                          public ::testing::WithParamInterface<PutWithoutPinCase> {};

TEST_P(PutWithoutPinTest, IsRefusedWithACriticalLineAndLeavesTheCountAt0) {
  void* block = nullptr;
  SVC_HANDLE handle = MakeReady(kTest, kObjectTag, &block);
  std::vector<void*> pins;
  for (uint32_t pin = 0; pin < GetParam().pinsBefore; ++pin) pins.push_back(Pin(handle));
  // Each pin is returned, so the count is back at 0 whatever number the row asks for, and the next
  // unpin is exactly one too many.
  for (void* pinned : pins) Unpin(handle, pinned);
  if (GetParam().withdrawn) {
    // The form that does not wait is enough, as no pins are left at this point.
    ASSERT_EQ(SvcSetHandleNotReadyEx(kTest, handle, nullptr), SVC_OK);
  }
  void* object = block;
  // The pointer is the right one, so the refusal can only come from the count. If the count were
  // lowered anyway it would wrap below 0, and later withdrawals would wait for pins that nobody
  // holds.
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, kTest, handle, &object), SVC_BAD_ARGUMENT);
  EXPECT_EQ(object, block) << "a refused unpin leaves the pointer";
  EXPECT_EQ(Pins(handle), 0u);
  auto lines = trace_.Matching("Sup: Handle put without a pin");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, TRACE_CRITICAL);
  EXPECT_EQ(lines[0].text, "Sup: Handle put without a pin Type: TEST Desc: Test: Object");
  if (!GetParam().withdrawn) {
    // The handle still works: the refused unpin took nothing from a later pin.
    void* pinned = Pin(handle);
    EXPECT_EQ(Pins(handle), 1u);
    Unpin(handle, pinned);
    ASSERT_EQ(SvcSetHandleNotReady(kTest, handle, nullptr), SVC_OK);
  }
  EXPECT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(States, PutWithoutPinTest, ::testing::ValuesIn(kPutWithoutPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandleTest, FreeSlotsAreReusedFirstInFirstOut) {
  std::vector<SVC_HANDLE> handles;
  // Taking all 1023 slots empties the free list, so the three slots released next are the only
  // ones in it.
  for (uint32_t slot = 1; slot <= 1023; ++slot) handles.push_back(MakeReady());
  ASSERT_EQ(LowWord(handles.back()), Low(1, 1023, 1));
  // The order 5, 2, 9 tells the policies apart: last in, first out would return 9, 2, 5, and
  // lowest first would return 2, 5, 9.
  const uint32_t released[] = {5, 2, 9};
  // Slot numbers count from 1 and the vector from 0, hence the subtraction.
  for (uint32_t slot : released) Destroy(handles[slot - 1]);
  for (uint32_t slot : released) {
    SVC_HANDLE next = MakeReady();
    EXPECT_EQ(LowWord(next), Low(1, slot, 2)) << "slots come back in the order they were freed";
  }
  EXPECT_EQ(LowWord(MakeReady()), Low(2, 1, 1)) << "an empty free list starts the next bucket";
}

struct OwnerCase {
  const char* name;
  uint32_t ownerType;
  SVC_HANDLE owner;
  uint32_t status;
  // What the handle should hold after the set: the new pair in its final form, or the previous
  // owner when the set was refused.
  uint32_t recordedType;
  SVC_HANDLE recordedOwner;
};

// No handle with this value is allocated in the tests that use it, which works because an owner is
// recorded as a value without having to be a live handle.
constexpr SVC_HANDLE kInstanceOwner = SVC_HANDLE{HANDLE_TYPE_INSTANCE} << 32 | 0x00802001u;
constexpr SVC_HANDLE kPreviousOwner = SVC_HANDLE{HANDLE_TYPE_FILE} << 32 | 0x00804005u;

// A zero owner type is filled in from the owner's high word. A given type has to equal that word,
// which is why a type with owner 0 is refused. When both type words are 0 the pair means "no
// owner", even if the low word is not 0.
const OwnerCase kOwnerCases[] = {
    {"TypeAndHandle", HANDLE_TYPE_INSTANCE, kInstanceOwner, SVC_OK, HANDLE_TYPE_INSTANCE,
     kInstanceOwner},
    {"TypeFromHandle", 0, kInstanceOwner, SVC_OK, HANDLE_TYPE_INSTANCE, kInstanceOwner},
    {"TypeDiffersFromHandle", HANDLE_TYPE_TIMER, kInstanceOwner, SVC_TYPE_MISMATCH,
     HANDLE_TYPE_FILE, kPreviousOwner},
    {"TypeWithoutHandle", HANDLE_TYPE_INSTANCE, 0, SVC_TYPE_MISMATCH, HANDLE_TYPE_FILE,
     kPreviousOwner},
    {"Cleared", 0, 0, SVC_OK, 0, 0},
    {"HandleWithoutTypeClears", 0, 0x00802001u, SVC_OK, 0, 0},
};

class OwnerTest : public HandleTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTest, OwnerPairIsNormalisedOnSetAndCheck) {
  const OwnerCase& c = GetParam();
  SVC_HANDLE handle = MakeReady();
  // A known earlier owner makes a refused set visible: the pair read back must still be this one.
  ASSERT_EQ(SvcSetOwner(kTest, handle, HANDLE_TYPE_FILE, kPreviousOwner), SVC_OK);
  EXPECT_EQ(SvcSetOwner(kTest, handle, c.ownerType, c.owner), c.status);
  uint32_t ownerType = ~0u;
  SVC_HANDLE owner = ~0ull;
  ASSERT_EQ(SvcGetOwner(kTest, handle, &ownerType, &owner), SVC_OK);
  EXPECT_EQ(ownerType, c.recordedType);
  EXPECT_EQ(owner, c.recordedOwner);
  SVC_HANDLE_INFO info = Info(handle);
  EXPECT_EQ(info.ownerType, c.recordedType);
  EXPECT_EQ(info.owner, c.recordedOwner);
  // The check puts the pair through the same rules as the set, so a malformed pair gets the same
  // type mismatch. A well-formed pair that is simply not the recorded owner gives
  // SVC_BAD_ARGUMENT, as the last line shows.
  EXPECT_EQ(SvcCheckOwner(kTest, handle, c.ownerType, c.owner), c.status);
  EXPECT_EQ(SvcCheckOwner(kTest, handle, c.recordedType, c.recordedOwner), SVC_OK);
  EXPECT_EQ(SvcCheckOwner(kTest, handle, 0, kInstanceOwner + 1), SVC_BAD_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Pairs, OwnerTest, ::testing::ValuesIn(kOwnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandleTest, EnumerationStepStartsFromZeroAndEndsWith2) {
  SVC_HANDLE handle = 0;
  EXPECT_EQ(SvcGetNextHandle(HANDLE_TYPE_ALERT, &handle), SVC_NO_MORE);
  EXPECT_EQ(handle, 0u);
  std::vector<SVC_HANDLE> tests;
  std::vector<SVC_HANDLE> all;
  for (int i = 0; i < 6; ++i) {
    // The two types alternate over slots 1 to 6 of one group: tests in 1, 3 and 5, timers in 2, 4
    // and 6.
    all.push_back(Allocate(i % 2 == 0 ? kTest : HANDLE_TYPE_TIMER));
    if (i % 2 == 0) tests.push_back(all.back());
  }
  ASSERT_EQ(SvcSetHandleReady(kTest, tests[2]), SVC_OK);
  ASSERT_EQ(SvcReleaseHandle(kTest, tests[1]), SVC_OK);
  // Slot 3 was released, which is tests[1] and all[2]. That leaves slots 1 and 5 for the type and
  // 1, 2, 4, 5, 6 for the group.
  tests.erase(tests.begin() + 1);
  all.erase(all.begin() + 2);

  std::vector<SVC_HANDLE> seen;
  // The handle is both cursor and result. It must start at 0, and the step that finds nothing more
  // resets it to 0, so the same variable could begin a new walk.
  for (handle = 0; SvcGetNextHandle(kTest, &handle) == SVC_OK;) seen.push_back(handle);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(seen, tests) << "ready or not, in slot order";

  seen.clear();
  for (handle = 0; SvcGetNextHandleInGroup(kTest, &handle) == SVC_OK;) seen.push_back(handle);
  EXPECT_EQ(seen, all);

  // A step goes on from a position, even one released meanwhile.
  handle = all[0];
  ASSERT_EQ(SvcReleaseHandle(kTest, all[0]), SVC_OK);
  EXPECT_EQ(SvcGetNextHandleInGroup(kTest, &handle), SVC_OK);
  EXPECT_EQ(handle, all[1]);

  handle = all[1];
  // The cursor is a TIMER handle. A walk by type needs a cursor of that type, while a walk by
  // group accepts any type of its own group; FILE belongs to another one.
  EXPECT_EQ(SvcGetNextHandle(kTest, &handle), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcGetNextHandleInGroup(HANDLE_TYPE_FILE, &handle), SVC_TYPE_MISMATCH);
  handle = 0;
  EXPECT_EQ(SvcGetNextHandle(0, &handle), SVC_TYPE_MISMATCH);
}

struct Visit {
  uint32_t type;
  SVC_HANDLE handle;
  // Lets the tests compare whole visit lists, so that order, type and handle are checked together.
  bool operator==(const Visit&) const = default;
};

// Enumeration callbacks are plain functions; they record here and answer from a script.
std::vector<Visit> g_visits;
// Receives the number of visits so far, counting the current one, so the first visit is 1. Null
// means that every visit answers SVC_OK.
uint32_t (*g_answer)(size_t visit, SVC_HANDLE handle) = nullptr;

uint32_t Record(uint32_t type, SVC_HANDLE handle) {
  // Recorded before the answer is asked for, so a visit that ends the walk is in the list too.
  g_visits.push_back({type, handle});
  return g_answer != nullptr ? g_answer(g_visits.size(), handle) : SVC_OK;
}

class EnumerateTest : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    // The record and the script are globals and outlive a fixture object; without this reset a
    // test would see the visits of the one before it.
    g_visits.clear();
    g_answer = nullptr;
    // Group 1 ends up with the owner in slot 1 and the tests in slots 2 to 5, of which slots 3 and
    // 5 are owned. FILE and WORK each have a group of their own, so a walk over everything meets 7
    // handles in three groups.
    owner_ = MakeReady(HANDLE_TYPE_INSTANCE, "Test: Owner");
    for (int i = 0; i < 4; ++i) {
      tests_.push_back(MakeReady());
      if (i % 2 == 1) {
        // Owner type 0 is taken from the owner's handle and recorded as HANDLE_TYPE_INSTANCE,
        // which is why the filter below matches with either spelling.
        EXPECT_EQ(SvcSetOwner(kTest, tests_.back(), 0, owner_), SVC_OK);
        owned_.push_back({kTest, tests_.back()});
      }
    }
    file_ = MakeReady(HANDLE_TYPE_FILE, "Test: File");
    work_ = MakeReady(HANDLE_TYPE_WORK, "Test: Work");
  }

  SVC_HANDLE owner_ = 0;
  std::vector<SVC_HANDLE> tests_;
  std::vector<Visit> owned_;
  SVC_HANDLE file_ = 0;
  SVC_HANDLE work_ = 0;
};

TEST_F(EnumerateTest, VisitsTheHandlesOfATypeInSlotOrder) {
  EXPECT_EQ(SvcEnumHandles(kTest, Record), SVC_OK);
  std::vector<Visit> expected;
  for (SVC_HANDLE handle : tests_) expected.push_back({kTest, handle});
  EXPECT_EQ(g_visits, expected);
}

TEST_F(EnumerateTest, OwnerFiltersTheVisits) {
  EXPECT_EQ(SvcEnumHandlesEx(kTest, 0, owner_, Record), SVC_OK);
  EXPECT_EQ(g_visits, owned_);
  g_visits.clear();
  // Type 0 walks every group, yet the result is the same two handles: the filter skips the owner
  // itself and the handles without an owner.
  EXPECT_EQ(SvcEnumHandlesEx(0, HANDLE_TYPE_INSTANCE, owner_, Record), SVC_OK);
  EXPECT_EQ(g_visits, owned_);
  EXPECT_EQ(SvcEnumHandlesEx(kTest, HANDLE_TYPE_TIMER, owner_, Record), SVC_TYPE_MISMATCH);
}

TEST_F(EnumerateTest, CallbackResultEndsTheWalk) {
  // The second visit answers 77, which stops the walk with two of the four handles seen and
  // becomes the return value.
  g_answer = [](size_t visit, SVC_HANDLE) -> uint32_t { return visit == 2 ? 77u : 0u; };
  EXPECT_EQ(SvcEnumHandles(kTest, Record), 77u);
  EXPECT_EQ(g_visits.size(), 2u);
  g_visits.clear();
  g_answer = [](size_t, SVC_HANDLE) -> uint32_t { return SVC_NO_MORE; };
  EXPECT_EQ(SvcEnumHandles(kTest, Record), SVC_NO_MORE) << "one type: any result is returned";
}

TEST_F(EnumerateTest, AllTypesWalkEveryGroupAnd2MovesOnToTheNextGroup) {
  EXPECT_EQ(SvcEnumHandles(0, Record), SVC_OK);
  // One owner, four tests, one file and one work handle: 7 visits.
  EXPECT_EQ(g_visits.size(), 1 + tests_.size() + 2);
  g_visits.clear();
  // With type 0 this answer ends only the current group and is not passed on, so the walk sees one
  // handle in each of the three groups and finishes with SVC_OK.
  g_answer = [](size_t, SVC_HANDLE) -> uint32_t { return SVC_NO_MORE; };
  EXPECT_EQ(SvcEnumHandles(0, Record), SVC_OK);
  std::vector<Visit> firstOfEachGroup = {
      {HANDLE_TYPE_INSTANCE, owner_}, {HANDLE_TYPE_FILE, file_}, {HANDLE_TYPE_WORK, work_}};
  EXPECT_EQ(g_visits, firstOfEachGroup);
  g_visits.clear();
  // Any other nonzero answer ends the whole walk at once, without trying the remaining groups.
  g_answer = [](size_t, SVC_HANDLE) -> uint32_t { return 9; };
  EXPECT_EQ(SvcEnumHandles(0, Record), 9u);
  EXPECT_EQ(g_visits.size(), 1u);
}

TEST_F(EnumerateTest, CallbackMayTearDownTheHandleItIsGiven) {
  // The withdrawal waits for pins, so the walk must not hold a pin on the handle it passes, or
  // this callback would wait for its own caller. The walk must also find its way on from a slot
  // that has just been released.
  g_answer = [](size_t, SVC_HANDLE handle) -> uint32_t {
    uint32_t status = SvcSetHandleNotReady(0, handle, nullptr);
    return status != SVC_OK ? status : SvcReleaseHandle(0, handle);
  };
  EXPECT_EQ(SvcEnumHandles(kTest, Record), SVC_OK);
  EXPECT_EQ(g_visits.size(), tests_.size());
  uint32_t count = ~0u;
  ASSERT_EQ(SvcGetHandleCountOfType(kTest, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(EnumerateTest, CountsPerTypeAndInTotal) {
  uint32_t count = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(kTest, &count), SVC_OK);
  EXPECT_EQ(count, tests_.size());
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_TIMER, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
  // Type 0 has no meaning as "all types" here; the total has a call of its own.
  EXPECT_EQ(SvcGetHandleCountOfType(0, &count), SVC_TYPE_MISMATCH);
  ASSERT_EQ(SvcGetTotalAllocatedHandleCount(&count), SVC_OK);
  EXPECT_EQ(count, 1 + tests_.size() + 2);
  // A released handle leaves the total at once: 7 becomes 6, although its slot remains in the
  // table for reuse.
  Destroy(tests_[0]);
  ASSERT_EQ(SvcGetTotalAllocatedHandleCount(&count), SVC_OK);
  EXPECT_EQ(count, tests_.size() + 2);
}

TEST_F(HandleTest, MonitoredHandlesAreNotProvided) {
  SVC_HANDLE handle = MakeReady();
  // A valid handle gets as far as the refusal itself. With handle 0 the type cannot be taken from
  // the handle, so the type check answers first.
  EXPECT_EQ(SvcSetMonitoredHandle(kTest, handle), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcSetMonitoredHandle(0, handle), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcSetMonitoredHandle(0x00100001, 0), SVC_TYPE_MISMATCH);
  EXPECT_EQ(SvcSetMonitoredHandle(0, 0), SVC_TYPE_MISMATCH);
}

// Uses no fixture, because names are looked up in a constant table without a running manager. Some
// types have a constant but no entry in the table and are named UNKNOWN, like numbers that are not
// types at all.
TEST(HandleTypeName, NamesComeFromTheTable) {
  const std::pair<uint32_t, const char*> names[] = {
      {HANDLE_TYPE_INSTANCE, "INSTANCE"},
      {HANDLE_TYPE_MACRO, "MACRO"},
      {HANDLE_TYPE_SEM, "SEM"},
      {HANDLE_TYPE_PARTITION, "PARTITION"},
      {HANDLE_TYPE_LOADER_CLASS_INFO, "LOADER_CLASS_INFO"},
      {HANDLE_TYPE_DR6_RECOVERY_CONTEXT, "DR6_RECOVERY_CONTEXT"},
      {HANDLE_TYPE_K_CLIENTCTX, "K_CLIENTCTX"},
      {HANDLE_TYPE_SHELL_COMMAND, "UNKNOWN"},
      {HANDLE_TYPE_MD5, "UNKNOWN"},
      {0x10007, "UNKNOWN"},
      {0, "UNKNOWN"},
  };
  for (const auto& [type, name] : names) EXPECT_STREQ(SvcGetHandleTypeName(type), name) << type;
}

// Withdrawals that wait for pins, with the report period shortened.
class PinWaitTest : public HandleTest {
 protected:
  // The number after "Ref:" is the pins still held. Tests wait for this exact text as proof that a
  // withdrawal has begun and that one pin is left.
  static constexpr char kReport[] = "Sup: Handle not put Type: TEST Desc: Test: Object Ref: 1";

  void SetUp() override {
    HandleTest::SetUp();
    // Has to follow the inherited set-up, which sets other times. The short first value brings the
    // report for a held pin quickly and often.
    handle_fixture::SetWaitTimes(5, 20);
    handle_ = MakeReady(kTest, kObjectTag, &block_);
    // Every test starts with this one pin held and must give it back before a withdrawal can
    // succeed.
    pinned_ = Pin(handle_);
  }

  // The future outlives the fixture's stop of the manager, which wakes a withdrawal still
  // waiting when a test fails.
  void WithdrawInBackground() {
    // The async policy forces a thread of its own; a deferred call would run only inside get() and
    // nothing would wait in the background.
    withdrawal_ = std::async(std::launch::async, [this] {
      void* object = nullptr;
      uint32_t status = SvcSetHandleNotReady(kTest, handle_, &object);
      // Stored before the function returns, so it can be read once the future is ready.
      withdrawnObject_ = object;
      return status;
    });
  }

  bool Finished() {
    // A wait of zero seconds only polls, so the test can assert that the withdrawal is still
    // waiting without blocking.
    return withdrawal_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  SVC_HANDLE handle_ = 0;
  void* block_ = nullptr;
  void* pinned_ = nullptr;
  std::atomic<void*> withdrawnObject_{nullptr};
  std::future<uint32_t> withdrawal_;
};

TEST_F(PinWaitTest, WithdrawalWaitsUntilTheLastPinGoes) {
  void* second = Pin(handle_);
  WithdrawInBackground();
  // SetUp's pin and the second one make two. Seeing the report also guarantees that the withdrawal
  // has cleared ready before the next pin is tried.
  ASSERT_TRUE(trace_.WaitFor("Sup: Handle not put Type: TEST Desc: Test: Object Ref: 2"));
  void* object = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, kTest, handle_, &object), SVC_NOT_READY);
  Unpin(handle_, second);
  ASSERT_TRUE(trace_.WaitFor(kReport));
  EXPECT_FALSE(Finished());
  // Clearing ready is not enough for a release; the pin count is checked separately, so the block
  // stays valid for whoever holds the pin.
  EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_STILL_PINNED) << "a held pin is never dropped";
  Unpin(handle_, pinned_);
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(withdrawal_.get(), SVC_OK);
  EXPECT_EQ(withdrawnObject_.load(), block_);
  EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_OK);
}

TEST_F(PinWaitTest, LastUnpinWakesTheWithdrawalAtOnce) {
  // A first value of 0 leaves the long report period in force, so a withdrawal that finishes
  // within the test's patience can only have been woken by the unpin.
  handle_fixture::SetWaitTimes(0, 20);
  WithdrawInBackground();
  // The withdrawal clears ready and starts waiting under the group lock, which the
  // information call takes too.
  ASSERT_TRUE(
      handle_fixture::WaitUntil([&] { return (Info(handle_).flags & HANDLE_FLAG_READY) == 0; }));
  Unpin(handle_, pinned_);
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready)
      << "woken by the unpin, not by the 180 s report period";
  EXPECT_EQ(withdrawal_.get(), SVC_OK);
  EXPECT_TRUE(trace_.Matching("Sup: Handle not put").empty());
  EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_OK);
}

TEST_F(PinWaitTest, NotPutReportRepeatsAndTheWaitGoesOn) {
  WithdrawInBackground();
  // Three equal lines show that a report does not end the wait and that the period starts over
  // each time.
  ASSERT_TRUE(trace_.WaitFor(kReport, 3));
  for (const auto& line : trace_.Matching("Sup: Handle not put")) {
    EXPECT_EQ(line.traceClass, TRACE_CRITICAL);
    EXPECT_EQ(line.text, kReport);
  }
  EXPECT_FALSE(Finished());
  SVC_HANDLE_INFO info = Info(handle_);
  EXPECT_EQ(info.pinCount, 1u);
  // Masking both flags and expecting one checks two facts: ready is cleared and the report has
  // been noted on the handle.
  EXPECT_EQ(info.flags & (HANDLE_FLAG_READY | HANDLE_FLAG_REPORTED), HANDLE_FLAG_REPORTED);
  Unpin(handle_, pinned_);
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(withdrawal_.get(), SVC_OK);
  EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_OK);
}

TEST_F(PinWaitTest, TimedWithdrawalThatRunsOutLeavesTheHandleReadyAndPinned) {
  // Any value other than null will do here; it proves that a timed-out call writes null and does
  // not leave the variable as it was.
  void* object = &handle_;
  EXPECT_EQ(SvcSetHandleNotReadyTimeout(kTest, handle_, 1, &object), SVC_TIMEOUT);
  EXPECT_EQ(object, nullptr) << "the object is handed out only with the withdrawal";
  SVC_HANDLE_INFO info = Info(handle_);
  EXPECT_EQ(info.pinCount, 1u);
  // A withdrawal clears ready while it waits, so running out of time has to set it again.
  // Otherwise the handle could be neither pinned nor withdrawn by a later call.
  EXPECT_EQ(info.flags & HANDLE_FLAG_READY, HANDLE_FLAG_READY);
  void* again = Pin(handle_);
  EXPECT_EQ(again, block_);
  Unpin(handle_, again);
  Unpin(handle_, pinned_);
  EXPECT_EQ(SvcSetHandleNotReadyTimeout(kTest, handle_, 1, &object), SVC_OK);
  EXPECT_EQ(object, block_);
  EXPECT_EQ(SvcSetHandleNotReadyTimeout(kTest, handle_, 1, &object), SVC_NOT_READY)
      << "a withdrawn handle is not withdrawn twice";
  EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_OK);
}

TEST_F(PinWaitTest, TimedWithdrawalRefusesNewPinsAndEndsWithTheLastUnpin) {
  std::atomic<void*> withdrawn{nullptr};
  withdrawal_ = std::async(std::launch::async, [this, &withdrawn] {
    void* object = nullptr;
    // The limit is a minute, far longer than the steps below need, so the withdrawal cannot end by
    // time-out while the refusal of new pins is being checked.
    uint32_t status = SvcSetHandleNotReadyTimeout(kTest, handle_, 60 * 1000, &object);
    withdrawn = object;
    return status;
  });
  ASSERT_TRUE(
      handle_fixture::WaitUntil([&] { return (Info(handle_).flags & HANDLE_FLAG_READY) == 0; }));
  void* object = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, kTest, handle_, &object), SVC_NOT_READY);
  EXPECT_FALSE(Finished());
  Unpin(handle_, pinned_);
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready)
      << "woken by the unpin, long before the time-out";
  EXPECT_EQ(withdrawal_.get(), SVC_OK);
  EXPECT_EQ(withdrawn.load(), block_);
  EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_OK);
}

TEST_F(PinWaitTest, HandleWithoutABlockIsReportedAsUnknown) {
  int object = 0;
  // Made without a tag, so the report has no description to print and uses the placeholder text
  // instead.
  SVC_HANDLE plain = Allocate(HANDLE_TYPE_TIMER, &object);
  ASSERT_EQ(SvcSetHandleReady(0, plain), SVC_OK);
  void* pinned = Pin(plain);
  withdrawal_ =
      std::async(std::launch::async, [plain] { return SvcSetHandleNotReady(0, plain, nullptr); });
  ASSERT_TRUE(trace_.WaitFor("Sup: Handle not put Type: TIMER Desc: Sup: Unknown Ref: 1"));
  Unpin(plain, pinned);
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(withdrawal_.get(), SVC_OK);
  // This pin belongs to the handle from SetUp and has played no part in the test.
  Unpin(handle_, pinned_);
}

// Another thread gives the last pin back while a withdrawal waits, and in some rows releases
// the handle before the withdrawal looks again. Its steps run inside the withdrawal's "not
// put" report, while the group lock is dropped, so each row's race ends the same way on every
// run.
struct WithdrawalRace {
  const char* name;
  bool release;        // the handle is released once its pins are gone
  bool allocateAgain;  // and the group hands out another handle meanwhile
  uint32_t status;     // what the withdrawal returns
  bool handsOutObject;
};

const WithdrawalRace kWithdrawalRaces[] = {
    {"LastPinGoes", false, false, SVC_OK, true},
    {"ReleasedOnceThePinsWent", true, false, SVC_INVALID_HANDLE, false},
    {"ReleasedAndAnotherHandleAllocated", true, true, SVC_INVALID_HANDLE, false},
};

class WithdrawalRaceTest : public PinWaitTest,
                           public ::testing::WithParamInterface<WithdrawalRace> {
 protected:
  void SetUp() override {
    PinWaitTest::SetUp();
    // Replaces the sink the fixture installed, so it has to come after the inherited set-up.
    // `this` travels as the context because the sink is a plain function.
    PrvSetTraceSink(&RaceSink, this);
  }

  static void RaceSink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<WithdrawalRaceTest*>(context);
    // Lines still go to the fixture's collector, so tests can search them as usual.
    handle_fixture::TraceLines::Sink(traceClass, line, &self->trace_);
    if (std::strstr(line, "Sup: Handle not put") == nullptr) return;
    // The report can repeat, but the steps must run once: a second round would put back a pin that
    // no longer exists. The flag is set before the first step, so a repeated report finds it
    // already taken.
    if (self->raced_.exchange(true)) return;
    const WithdrawalRace& race = GetParam();
    // A copy, because a successful put sets the pointer it is given to null.
    void* pinned = self->pinned_;
    // Runs on the withdrawal's own thread. These calls need the group lock, so reporting with the
    // lock held would block the withdrawal on itself.
    self->putStatus_ = SvcPutPointerEx(nullptr, 0, kTest, self->handle_, &pinned);
    if (race.release) self->releaseStatus_ = SvcReleaseHandle(kTest, self->handle_);
    if (race.allocateAgain) {
      void* block = nullptr;
      // The new handle takes slot 2 and not the slot just released, since free slots are used
      // first in, first out.
      self->allocateStatus_ = SvcAllocateHandle(kTest, 16, kObjectTag, &self->other_, &block);
    }
  }

  std::atomic<bool> raced_{false};
  // Starts with a value that is no success, as every row must perform the put. The other two start
  // at SVC_OK, because some rows skip those steps and the test checks them regardless.
  std::atomic<uint32_t> putStatus_{~0u};
  std::atomic<uint32_t> releaseStatus_{SVC_OK};
  std::atomic<uint32_t> allocateStatus_{SVC_OK};
  SVC_HANDLE other_ = 0;
};

TEST_P(WithdrawalRaceTest, WithdrawalHandsOutTheObjectOnlyWhileTheHandleLives) {
  const WithdrawalRace& race = GetParam();
  WithdrawInBackground();
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready);
  ASSERT_TRUE(raced_.load());
  EXPECT_EQ(putStatus_.load(), SVC_OK);
  EXPECT_EQ(releaseStatus_.load(), SVC_OK);
  EXPECT_EQ(allocateStatus_.load(), SVC_OK);
  EXPECT_EQ(withdrawal_.get(), race.status);
  // After a release the block is gone, so the pointer must be null; handing it out would give the
  // caller freed memory.
  EXPECT_EQ(withdrawnObject_.load(), race.handsOutObject ? block_ : nullptr);
  if (!race.release) {
    EXPECT_EQ(SvcReleaseHandle(kTest, handle_), SVC_OK);
  }
  if (race.allocateAgain) {
    EXPECT_EQ(SvcReleaseHandle(kTest, other_), SVC_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Races, WithdrawalRaceTest, ::testing::ValuesIn(kWithdrawalRaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinWaitTest, StopWakesAWaitingWithdrawalAndReportsTheHandle) {
  WithdrawInBackground();
  // The report proves that the withdrawal is really waiting. Stopping earlier could refuse the
  // call at its start and test nothing about waking it.
  ASSERT_TRUE(trace_.WaitFor(kReport));
  StopHandleManager();
  ASSERT_EQ(withdrawal_.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(withdrawal_.get(), SVC_NOT_HANDLED);
  EXPECT_EQ(withdrawnObject_.load(), nullptr) << "a withdrawal that failed hands out nothing";
  auto lines = trace_.Matching("was not released");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, TRACE_RESOURCE);
  // One reference, because the pin from SetUp is still held when the manager stops.
  EXPECT_EQ(lines[0].text,
            "Sup: The handle 'Test: Object' (Type 00010010) was not released (referenced 1 times)");
}

TEST_F(HandleTest, StopGivesAHandleBeingTornDownTimeToBeReleased) {
  // The long second value is the time the stop grants to handles that are withdrawn but not yet
  // released.
  handle_fixture::SetWaitTimes(0, 60000);
  MakeReady(HANDLE_TYPE_INSTANCE, "Test: Leaked");
  SVC_HANDLE file = MakeReady(HANDLE_TYPE_FILE, "Test: File");
  // Only the file is withdrawn. The leaked handle is still ready, so the stop reports it without
  // waiting, while the file counts as being torn down.
  ASSERT_EQ(SvcSetHandleNotReady(0, file, nullptr), SVC_OK);
  // The leaked handle of group 1 is reported just before group 3 waits for the file.
  std::future<uint32_t> release = std::async(std::launch::async, [this, file]() -> uint32_t {
    // The line about the leaked handle serves as the signal to release; SVC_TIMEOUT merely marks
    // that the signal did not come.
    if (!trace_.WaitFor("'Test: Leaked'")) return SVC_TIMEOUT;
    return SvcReleaseHandle(0, file);
  });
  auto started = std::chrono::steady_clock::now();
  StopHandleManager();
  // Well below the granted time, so the stop must have gone on when the file was released and not
  // when its wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_EQ(release.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_EQ(trace_.Matching("was not released").size(), 1u);
  EXPECT_TRUE(trace_.Matching("'Test: File'").empty());
}

TEST_F(HandleTest, StopWaitForHandlesBeingTornDownIsBounded) {
  handle_fixture::SetWaitTimes(0, 20);
  // One handle in each of three groups, none ever made ready, so the stop treats each as being
  // torn down. The braces give the list a single element type, which the loop needs.
  for (uint32_t type : {kTest, uint32_t{HANDLE_TYPE_FILE}, uint32_t{HANDLE_TYPE_K_FILE}}) {
    Allocate(type);
  }
  StopHandleManager();
  auto lines = trace_.Matching("was not released");
  ASSERT_EQ(lines.size(), 3u);
  // Groups are handled in ascending order, so group 1 comes first and group 0xF last.
  EXPECT_EQ(lines[0].text,
            "Sup: The handle 'Sup: Unknown' (Type 00010010) was not released (referenced 0 times)");
  EXPECT_EQ(lines[2].text,
            "Sup: The handle 'Sup: Unknown' (Type 000f0005) was not released (referenced 0 times)");
}

TEST_F(HandleTest, ConcurrentPinsNeverOutliveAWithdrawal) {
  constexpr int kThreads = 4;
  void* block = nullptr;
  SVC_HANDLE handle = MakeReady(kTest, kObjectTag, &block);
  // Counts the main thread too, so the withdrawal starts only when all four pinners are about to
  // run.
  std::latch started(kThreads + 1);
  std::vector<std::future<uint32_t>> pinners;
  for (int i = 0; i < kThreads; ++i) {
    pinners.push_back(std::async(std::launch::async, [&]() -> uint32_t {
      started.arrive_and_wait();
      void* object = nullptr;
      uint32_t status;
      // Each thread pins and unpins until a pin is refused, and that refusal is the result it
      // returns. A wrong object or a failed unpin ends the loop early with another status, which
      // the final check would catch.
      while ((status = SvcGetPointerEx(nullptr, 0, kTest, handle, &object)) == SVC_OK) {
        if (object != block) return SVC_POINTER_MISMATCH;
        status = SvcPutPointerEx(nullptr, 0, kTest, handle, &object);
        if (status != SVC_OK) return status;
      }
      return status;
    }));
  }
  started.arrive_and_wait();
  ASSERT_EQ(SvcSetHandleNotReady(kTest, handle, nullptr), SVC_OK);
  // The pinners may still be trying at this moment. The count must be 0 all the same, because a
  // refused pin must not add to it even briefly.
  EXPECT_EQ(Pins(handle), 0u);
  for (auto& pinner : pinners) {
    ASSERT_EQ(pinner.wait_for(kTestWait), std::future_status::ready);
    // SVC_NOT_READY is the only proper ending: the handle is released after the last pinner has
    // finished, so none of them can find it stale.
    EXPECT_EQ(pinner.get(), SVC_NOT_READY);
  }
  EXPECT_EQ(Pins(handle), 0u);
  EXPECT_EQ(SvcReleaseHandle(kTest, handle), SVC_OK);
}

TEST_F(HandleTest, ConcurrentLifeCyclesInOneGroupKeepHandlesApart) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::latch started(kThreads);
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      started.arrive_and_wait();
      // Every failed comparison adds 1, so a worker counts its faults and reports them once
      // through its future.
      int faults = 0;
      for (int round = 0; round < kRounds; ++round) {
        SVC_HANDLE handle = 0;
        void* block = nullptr;
        faults += SvcAllocateHandle(kTest, 8, kObjectTag, &handle, &block) != SVC_OK;
        faults += SvcSetHandleReady(kTest, handle) != SVC_OK;
        void* object = nullptr;
        faults += SvcGetPointerEx(nullptr, 0, kTest, handle, &object) != SVC_OK;
        // Each thread must get back its own block; a slot handed to two threads at once would show
        // up here.
        faults += object != block;
        faults += SvcPutPointerEx(nullptr, 0, kTest, handle, &object) != SVC_OK;
        faults += SvcSetHandleNotReady(kTest, handle, nullptr) != SVC_OK;
        faults += SvcReleaseHandle(kTest, handle) != SVC_OK;
        // Another thread may already be using the slot again, but its handle has a higher
        // sequence, so the old value stays invalid. The 12,000 cycles are spread over at least
        // 1023 slots, far too few for the 13-bit sequence to come round.
        faults += SvcGetPointerEx(nullptr, 0, kTest, handle, &object) != SVC_INVALID_HANDLE;
      }
      return faults;
    }));
  }
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(worker.get(), 0);
  }
  uint32_t count = ~0u;
  ASSERT_EQ(SvcGetTotalAllocatedHandleCount(&count), SVC_OK);
  // Every cycle released its handle, so a remainder would mean that the count was changed without
  // proper locking or that a release was lost.
  EXPECT_EQ(count, 0u);
}

}  // namespace
