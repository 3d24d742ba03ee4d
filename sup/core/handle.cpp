// Typed handles: per-group tables of descriptors that map a handle to its object, count the
// pins on it, and let an owner withdraw and release a handle only after its pins are gone.
//
// Locking. Each group has one resource lock. It guards the free list, the growth of the
// bucket table, the counts, the owners and every change of a descriptor's flags. Pin and
// unpin run on every use of an object, so they take no lock: they change only the pin count
// inside the descriptor's atomic state word (pins, sequence number, flags), and every change
// made under the lock is an atomic read-modify-write of the same word. So a pin either
// precedes a withdrawal (which then waits for it) or is refused, and a release is refused
// while pins are held. Only the unpin that frees the last pin of a withdrawn handle takes the
// lock, to wake the withdrawal. Lock order: a group lock, then the memory lock. Trace lines
// are written with the group lock released.
//
// Like every manager's stop, PrvDeinitHandleManager must not race other calls into the
// manager; a withdrawal still waiting for pins is woken and waited for.
#include "sup/handle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "handle_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
#include "sup/fault.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kGroupCount = 15;
constexpr uint32_t kBucketTableSize = 512;
constexpr uint32_t kLastBucket = 511;
constexpr uint32_t kSlotsPerBucket = 1024;
constexpr uint32_t kLastSlot = kSlotsPerBucket - 1;
constexpr uint32_t kBucketShift = 23;
constexpr uint32_t kSlotShift = 13;
constexpr uint32_t kSlotMask = 0x3FF;
constexpr uint32_t kSequenceMask = 0x1FFF;
constexpr uint32_t kDescriptionBytes = 256;
constexpr uint32_t kDefaultReportPeriodMs = 180000;
constexpr uint32_t kDefaultShutdownWaitMs = 30000;
constexpr uintptr_t kCacheLine = 64;
constexpr char kBucketTag[] = "Sup: Handle Bucket";
constexpr char kUnknownDescription[] = "Sup: Unknown";

// Descriptor state word: pin count in bits 0-31, sequence number in bits 32-44, flags in
// bits 48-51.
constexpr uint64_t kPinMask = 0xFFFFFFFFu;
constexpr int kStateSequenceShift = 32;
constexpr int kStateFlagShift = 48;
constexpr uint32_t kFlagMask = 0xF;

constexpr uint64_t StateFlag(uint32_t flag) {
  return uint64_t{flag} << kStateFlagShift;
}
constexpr uint32_t PinsOf(uint64_t state) {
  return static_cast<uint32_t>(state & kPinMask);
}
constexpr uint32_t SequenceOf(uint64_t state) {
  return static_cast<uint32_t>(state >> kStateSequenceShift) & kSequenceMask;
}
constexpr uint32_t FlagsOf(uint64_t state) {
  return static_cast<uint32_t>(state >> kStateFlagShift) & kFlagMask;
}
constexpr bool HasFlag(uint64_t state, uint32_t flag) {
  return (FlagsOf(state) & flag) != 0;
}
constexpr uint64_t MakeState(uint32_t sequence, uint32_t flags) {
  return uint64_t{sequence} << kStateSequenceShift | StateFlag(flags);
}

// One cache line per slot, so that pins on neighbouring handles do not contend.
struct alignas(kCacheLine) Descriptor {
  std::atomic<uint64_t> state;
  std::atomic<void*> object;
  std::atomic<uint32_t> type;
  uint32_t ownerType;  // group lock
  SVC_HANDLE owner;    // group lock
  uint32_t nextFree;   // group lock: bucket and slot bits of the next free slot, 0 at the end
};

constexpr uint32_t kBucketBytes = sizeof(Descriptor) * kSlotsPerBucket + kCacheLine;

struct Group {
  SVC_SEMAPHORE lock{};
  // Broadcast when a withdrawn handle loses its last pin, a handle is released, or the
  // group stops.
  PRV_CONDITION changed{};
  std::atomic<bool> ready{false};
  std::atomic<Descriptor*> buckets[kBucketTableSize]{};  // written under the lock
  void* bucketBlocks[kBucketTableSize] SUP_GUARDED_BY(lock){};
  uint32_t allocatedCount SUP_GUARDED_BY(lock) = 0;
  // First in, first out: a released slot is taken again only after every other free slot, so
  // its 13-bit sequence number wraps as late as it can and stale handles stay refused.
  uint32_t freeHead SUP_GUARDED_BY(lock) = 0;  // 0 when empty
  uint32_t freeTail SUP_GUARDED_BY(lock) = 0;  // 0 when empty
  uint32_t nextBucket SUP_GUARDED_BY(lock) = 0;
  uint32_t pinWaiters SUP_GUARDED_BY(lock) = 0;
};

constinit Group g_groups[kGroupCount];

struct TypeName {
  uint32_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {HANDLE_TYPE_INSTANCE, "INSTANCE"},
    {HANDLE_TYPE_TIMER, "TIMER"},
    {HANDLE_TYPE_CRS, "CRS"},
    {HANDLE_TYPE_PROFILE, "PROFILE"},
    {HANDLE_TYPE_MODULE, "MODULE"},
    {HANDLE_TYPE_COMPRESS, "COMPRESS"},
    {HANDLE_TYPE_STREAM, "STREAM"},
    {HANDLE_TYPE_FAT, "FAT"},
    {HANDLE_TYPE_HELP, "HELP"},
    {HANDLE_TYPE_EVENT, "EVENT"},
    {HANDLE_TYPE_WINDOW, "WINDOW"},
    {HANDLE_TYPE_FORM, "FORM"},
    {HANDLE_TYPE_MENU, "MENU"},
    {HANDLE_TYPE_TEST, "TEST"},
    {HANDLE_TYPE_BROWSE, "BROWSE"},
    {HANDLE_TYPE_ASYNC_CONTEXT, "ASYNC_CONTEXT"},
    {HANDLE_TYPE_MACRO, "MACRO"},
    {HANDLE_TYPE_SEM, "SEM"},
    {HANDLE_TYPE_FILE, "FILE"},
    {HANDLE_TYPE_RECORD, "RECORD"},
    {HANDLE_TYPE_INDEX, "INDEX"},
    {HANDLE_TYPE_CURSOR, "CURSOR"},
    {HANDLE_TYPE_DISK, "DISK"},
    {HANDLE_TYPE_PARTITION, "PARTITION"},
    {HANDLE_TYPE_CONNECTION, "CONNECTION"},
    {HANDLE_TYPE_SESSION, "SESSION"},
    {HANDLE_TYPE_WORK, "WORK"},
    {HANDLE_TYPE_ENTCTX, "ENTCTX"},
    {HANDLE_TYPE_ENTVIEW, "ENTVIEW"},
    {HANDLE_TYPE_ENTMON, "ENTMON"},
    {HANDLE_TYPE_ODSSCAN, "ODSSCAN"},
    {HANDLE_TYPE_ODSOBJECT, "ODSOBJECT"},
    {HANDLE_TYPE_ODSEXEC, "ODSEXEC"},
    {HANDLE_TYPE_ODSTSK, "ODSTSK"},
    {HANDLE_TYPE_DCSCTX, "DCSCTX"},
    {HANDLE_TYPE_DCS_ALLOC, "DCS_ALLOC"},
    {HANDLE_TYPE_VIEW, "VIEW"},
    {HANDLE_TYPE_MEDIA, "MEDIA"},
    {HANDLE_TYPE_DTBCUR, "DTBCUR"},
    {HANDLE_TYPE_CVT_FILE, "CVT_FILE"},
    {HANDLE_TYPE_LOADER_ENTRY, "LOADER_ENTRY"},
    {HANDLE_TYPE_DEVICE_CLASS_INFO, "DEVICE_CLASS_INFO"},
    {HANDLE_TYPE_LOADER_CLASS_INFO, "LOADER_CLASS_INFO"},
    {HANDLE_TYPE_TASK, "TASK"},
    {HANDLE_TYPE_QUEUE, "QUEUE"},
    {HANDLE_TYPE_TASK_DEVICE, "TASK_DEVICE"},
    {HANDLE_TYPE_REGISTERED_OBJECT, "REGISTERED_OBJECT"},
    {HANDLE_TYPE_ALERT, "ALERT"},
    {HANDLE_TYPE_DTB_SESSION, "DTB_SESSION"},
    {HANDLE_TYPE_DRMIMAGE, "DRMIMAGE"},
    {HANDLE_TYPE_DR6_RECOVERY_CONTEXT, "DR6_RECOVERY_CONTEXT"},
    {HANDLE_TYPE_K_ENTOBJENUM, "K_ENTOBJENUM"},
    {HANDLE_TYPE_K_ENTJOB, "K_ENTJOB"},
    {HANDLE_TYPE_K_ENTODSOBJECT, "K_ENTODSOBJECT"},
    {HANDLE_TYPE_K_SYSIO, "K_SYSIO"},
    {HANDLE_TYPE_K_FILE, "K_FILE"},
    {HANDLE_TYPE_K_FILEENUM, "K_FILEENUM"},
    {HANDLE_TYPE_K_MEMORY, "K_MEMORY"},
    {HANDLE_TYPE_K_CONNECTION, "K_CONNECTION"},
    {HANDLE_TYPE_K_SIMGR, "K_SIMGR"},
    {HANDLE_TYPE_K_SYSOBJIMP, "K_SYSOBJIMP"},
    {HANDLE_TYPE_K_CLIENTCTX, "K_CLIENTCTX"},
};

constexpr uint32_t HighWord(SVC_HANDLE handle) {
  return static_cast<uint32_t>(handle >> 32);
}
constexpr uint32_t LowWord(SVC_HANDLE handle) {
  return static_cast<uint32_t>(handle);
}
constexpr uint32_t GroupOf(uint32_t type) {
  return type >> 16;
}
constexpr bool IsGroupNumber(uint32_t group) {
  return group >= 1 && group <= kGroupCount;
}
constexpr uint32_t BucketOf(uint32_t low) {
  return low >> kBucketShift;
}
constexpr uint32_t SlotOf(uint32_t low) {
  return (low >> kSlotShift) & kSlotMask;
}
constexpr uint32_t SlotWord(uint32_t bucket, uint32_t slot) {
  return bucket << kBucketShift | slot << kSlotShift;
}
constexpr SVC_HANDLE MakeHandle(uint32_t type, uint32_t low) {
  return SVC_HANDLE{type} << 32 | low;
}

// The wait of that test point, the default without a test's.
uint32_t WaitTime(const char* point, uint32_t fallback) {
  return static_cast<uint32_t>(PrvProbeAt(point, 0, 0, fallback));
}

Clock::duration ReportPeriod() {
  return std::chrono::milliseconds(WaitTime(kPrvHandleReportPeriodPoint, kDefaultReportPeriodMs));
}

// Rounded up, so a wait never ends just short of its deadline and spins.
uint32_t MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

Group* ReadyGroup(uint32_t type) {
  Group& group = g_groups[GroupOf(type) - 1];
  return group.ready.load(std::memory_order_acquire) ? &group : nullptr;
}

// Holds a group lock for its scope.
class SUP_SCOPED_CAPABILITY GroupLock {
 public:
  explicit GroupLock(Group& group) SUP_ACQUIRE(group.lock) : group_(group) {
    PrvLockOrDie(&group_.lock);
  }
  ~GroupLock() SUP_RELEASE() { PrvUnlockOrDie(&group_.lock); }
  GroupLock(const GroupLock&) = delete;
  GroupLock& operator=(const GroupLock&) = delete;

 private:
  Group& group_;
};

void WakeWaiters(Group& group) {
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&group.changed));
}

// A handle resolved to its descriptor; the descriptor's state is checked separately.
struct Target {
  Group* group;
  Descriptor* descriptor;
  uint32_t type;
  uint32_t low;
};

// A type of 0 stands for the handle's own type; any other type must be it.
uint32_t ResolveType(uint32_t type, SVC_HANDLE handle, uint32_t* resolved) {
  uint32_t high = HighWord(handle);
  if (type == 0) type = high;
  if (type != high || !IsGroupNumber(GroupOf(type))) return SVC_TYPE_MISMATCH;
  *resolved = type;
  return SVC_OK;
}

uint32_t Locate(uint32_t type, SVC_HANDLE handle, Target* target) {
  uint32_t status = ResolveType(type, handle, &target->type);
  if (status != SVC_OK) return status;
  target->group = ReadyGroup(target->type);
  if (target->group == nullptr) return SVC_NOT_HANDLED;
  target->low = LowWord(handle);
  uint32_t bucket = BucketOf(target->low);
  uint32_t slot = SlotOf(target->low);
  if (bucket == 0 || slot == 0) return SVC_INVALID_HANDLE;
  Descriptor* descriptors = target->group->buckets[bucket].load(std::memory_order_acquire);
  if (descriptors == nullptr) return SVC_INVALID_HANDLE;
  target->descriptor = &descriptors[slot];
  return SVC_OK;
}

// The handle names the descriptor's current allocation and its type.
uint32_t CheckState(const Target& target, uint64_t state) {
  if (!HasFlag(state, HANDLE_FLAG_ALLOCATED)) return SVC_INVALID_HANDLE;
  if (SequenceOf(state) != (target.low & kSequenceMask)) return SVC_INVALID_HANDLE;
  if (target.descriptor->type.load(std::memory_order_acquire) != target.type) {
    // A release clears the state before the type: when the state has moved on, the handle
    // was released while this call looked at it, it does not name another type.
    uint64_t now = target.descriptor->state.load(std::memory_order_acquire);
    if (!HasFlag(now, HANDLE_FLAG_ALLOCATED) || SequenceOf(now) != SequenceOf(state)) {
      return SVC_INVALID_HANDLE;
    }
    return SVC_TYPE_MISMATCH;
  }
  return SVC_OK;
}

// Runs `action(target, state, lock)` under the group lock on the descriptor the handle names.
template <typename Action>
uint32_t WithDescriptor(uint32_t type, SVC_HANDLE handle, Action action) {
  Target target;
  uint32_t status = Locate(type, handle, &target);
  if (status != SVC_OK) return status;
  GroupLock lock(*target.group);
  uint64_t state = target.descriptor->state.load(std::memory_order_acquire);
  status = CheckState(target, state);
  if (status != SVC_OK) return status;
  return action(target, state, lock);
}

// The tag of the handle's own memory block, else `fallback`. Under the group lock, so the
// block cannot be released meanwhile.
void Describe(const Descriptor& descriptor, uint64_t state, char* text, const char* fallback) {
  std::snprintf(text, kDescriptionBytes, "%s", fallback);
  if (!HasFlag(state, HANDLE_FLAG_OWNS_MEMORY)) return;
  void* block = descriptor.object.load(std::memory_order_relaxed);
  if (SvcGetMemoryDescription(block, kDescriptionBytes, text, nullptr) != SVC_OK) {
    std::snprintf(text, kDescriptionBytes, "%s", fallback);
  }
}

uint32_t AddBucket(Group& group) SUP_REQUIRES(group.lock) {
  if (group.nextBucket > kLastBucket) return SVC_GROUP_FULL;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(kBucketBytes, 0, kBucketTag, &block);
  if (status != SVC_OK) return status;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + kCacheLine - 1) & ~(kCacheLine - 1);
  auto* descriptors = reinterpret_cast<Descriptor*>(aligned);
  for (uint32_t slot = 0; slot < kSlotsPerBucket; ++slot) new (&descriptors[slot]) Descriptor();
  uint32_t bucket = group.nextBucket++;
  for (uint32_t slot = 1; slot < kLastSlot; ++slot) {
    descriptors[slot].nextFree = SlotWord(bucket, slot + 1);
  }
  group.bucketBlocks[bucket] = block;
  group.buckets[bucket].store(descriptors, std::memory_order_release);
  group.freeHead = SlotWord(bucket, 1);
  group.freeTail = SlotWord(bucket, kLastSlot);
  return SVC_OK;
}

Descriptor& FreeSlot(Group& group, uint32_t slotWord) SUP_REQUIRES(group.lock) {
  return group.buckets[BucketOf(slotWord)].load(std::memory_order_relaxed)[SlotOf(slotWord)];
}

void AppendFreeSlot(Group& group, Descriptor& descriptor, uint32_t slotWord)
    SUP_REQUIRES(group.lock) {
  descriptor.nextFree = 0;
  if (group.freeTail == 0) {
    group.freeHead = slotWord;
  } else {
    FreeSlot(group, group.freeTail).nextFree = slotWord;
  }
  group.freeTail = slotWord;
}

uint32_t TakeDescriptor(Group& group, uint32_t type, void* object, bool ownsObject, uint32_t* low) {
  GroupLock lock(group);
  if (group.freeHead == 0) {
    uint32_t status = AddBucket(group);
    if (status != SVC_OK) return status;
  }
  uint32_t slotWord = group.freeHead;
  Descriptor& descriptor = FreeSlot(group, slotWord);
  uint32_t sequence =
      (SequenceOf(descriptor.state.load(std::memory_order_relaxed)) + 1) & kSequenceMask;
  group.freeHead = descriptor.nextFree;
  if (group.freeHead == 0) group.freeTail = 0;
  descriptor.nextFree = 0;
  descriptor.ownerType = 0;
  descriptor.owner = 0;
  descriptor.type.store(type, std::memory_order_relaxed);
  descriptor.object.store(object, std::memory_order_relaxed);
  uint32_t flags = HANDLE_FLAG_ALLOCATED | (ownsObject ? uint32_t{HANDLE_FLAG_OWNS_MEMORY} : 0u);
  descriptor.state.store(MakeState(sequence, flags), std::memory_order_release);
  ++group.allocatedCount;
  *low = slotWord | sequence;
  return SVC_OK;
}

void ReportNotPut(const Target& target) SUP_REQUIRES(target.group->lock) {
  uint64_t state =
      target.descriptor->state.fetch_or(StateFlag(HANDLE_FLAG_REPORTED), std::memory_order_acq_rel);
  char description[kDescriptionBytes];
  Describe(*target.descriptor, state, description, kUnknownDescription);
  PrvUnlockOrDie(&target.group->lock);
  Msg(TRACE_CRITICAL, "Sup: Handle not put Type: %s Desc: %s Ref: %ld",
      SvcGetHandleTypeName(target.type), description, static_cast<long>(PinsOf(state)));
  PrvLockOrDie(&target.group->lock);
}

// An unpin without a pin means some caller unpins twice, or another's pin: the count stays 0
// and the fault is reported.
uint32_t ReportPutWithoutPin(const Target& target) {
  char description[kDescriptionBytes];
  {
    GroupLock lock(*target.group);
    uint64_t state = target.descriptor->state.load(std::memory_order_acquire);
    Describe(*target.descriptor, state, description, kUnknownDescription);
  }
  Msg(TRACE_CRITICAL, "Sup: Handle put without a pin Type: %s Desc: %s",
      SvcGetHandleTypeName(target.type), description);
  return SVC_BAD_ARGUMENT;
}

// A pin is never dropped: the wait reports once per period and goes on until the pins are
// gone (0), the handle was released meanwhile (4), the group stops (3) or the deadline passes
// (52).
uint32_t WaitForPins(const Target& target, Clock::time_point deadline = Clock::time_point::max())
    SUP_REQUIRES(target.group->lock) {
  uint32_t status = SVC_OK;
  ++target.group->pinWaiters;
  Clock::time_point nextReport = Clock::now() + ReportPeriod();
  for (;;) {
    uint64_t state = target.descriptor->state.load(std::memory_order_acquire);
    // Released by another thread once the pins were gone: the object may be gone with it.
    if (CheckState(target, state) != SVC_OK) {
      status = SVC_INVALID_HANDLE;
      break;
    }
    if (PinsOf(state) == 0) break;
    if (!target.group->ready.load(std::memory_order_relaxed)) {
      status = SVC_NOT_HANDLED;
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      status = SVC_TIMEOUT;
      break;
    }
    if (now >= nextReport) {
      ReportNotPut(target);
      nextReport = Clock::now() + ReportPeriod();
      continue;
    }
    SUP_IGNORE_STATUS(OsdWaitConditionFor(&target.group->changed, &target.group->lock,
                                          MillisecondsUntil(std::min(nextReport, deadline), now)));
  }
  --target.group->pinWaiters;
  if (!target.group->ready.load(std::memory_order_relaxed)) WakeWaiters(*target.group);
  return status;
}

// Owner pairs are compared in one form: the owner's type is its handle's high word.
uint32_t NormaliseOwner(uint32_t* ownerType, SVC_HANDLE* owner) {
  uint32_t high = HighWord(*owner);
  if (*ownerType != 0 && *ownerType != high) return SVC_TYPE_MISMATCH;
  *ownerType = high;
  if (high == 0) *owner = 0;
  return SVC_OK;
}

struct HandleFilter {
  uint32_t type;  // 0: every type of the group
  bool byOwner;
  uint32_t ownerType;
  SVC_HANDLE owner;
};

bool Accepts(const Descriptor& descriptor, uint64_t state, const HandleFilter& filter) {
  if (!HasFlag(state, HANDLE_FLAG_ALLOCATED)) return false;
  if (filter.type != 0 && descriptor.type.load(std::memory_order_relaxed) != filter.type) {
    return false;
  }
  if (!filter.byOwner) return true;
  return descriptor.ownerType == filter.ownerType && descriptor.owner == filter.owner;
}

// Under the group lock: the first accepted handle in slot order after the position `after`
// (the low word of a handle, 0 to start).
bool FindNext(Group& group, uint32_t after, const HandleFilter& filter, SVC_HANDLE* found)
    SUP_REQUIRES(group.lock) {
  uint32_t bucket = BucketOf(after);
  uint32_t slot = SlotOf(after);
  if (bucket == 0) {
    bucket = 1;
    slot = 0;
  }
  for (; bucket < group.nextBucket; ++bucket, slot = 0) {
    Descriptor* descriptors = group.buckets[bucket].load(std::memory_order_relaxed);
    for (uint32_t next = slot + 1; next <= kLastSlot; ++next) {
      uint64_t state = descriptors[next].state.load(std::memory_order_acquire);
      if (!Accepts(descriptors[next], state, filter)) continue;
      uint32_t type = descriptors[next].type.load(std::memory_order_relaxed);
      *found = MakeHandle(type, SlotWord(bucket, next) | SequenceOf(state));
      return true;
    }
  }
  return false;
}

uint32_t NextHandle(uint32_t type, SVC_HANDLE* handle, bool wholeGroup) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE start = *handle;
  uint32_t high = HighWord(start);
  if (start != 0 && type == 0) type = high;
  bool sameType = wholeGroup ? GroupOf(high) == GroupOf(type) : high == type;
  if (start != 0 && !sameType) return SVC_TYPE_MISMATCH;
  if (!IsGroupNumber(GroupOf(type))) return SVC_TYPE_MISMATCH;
  Group* group = ReadyGroup(type);
  if (group == nullptr) return SVC_NOT_HANDLED;
  HandleFilter filter{wholeGroup ? 0 : type, false, 0, 0};
  SVC_HANDLE found = 0;
  bool any;
  {
    GroupLock lock(*group);
    any = FindNext(*group, LowWord(start), filter, &found);
  }
  *handle = found;
  return any ? SVC_OK : SVC_NO_MORE;
}

// The group lock is dropped around each callback.
uint32_t EnumerateGroup(Group& group, const HandleFilter& filter,
                        SVC_HANDLE_ENUM_CALLBACK callback) {
  uint32_t after = 0;
  for (;;) {
    SVC_HANDLE found = 0;
    bool any;
    {
      GroupLock lock(group);
      any = FindNext(group, after, filter, &found);
    }
    if (!any) return SVC_OK;
    uint32_t result = callback(HighWord(found), found);
    if (result != SVC_OK) return result;
    after = LowWord(found);
  }
}

// Under the group lock.
bool HasWithdrawnHandle(Group& group) SUP_REQUIRES(group.lock) {
  for (uint32_t bucket = 1; bucket < group.nextBucket; ++bucket) {
    Descriptor* descriptors = group.buckets[bucket].load(std::memory_order_relaxed);
    for (uint32_t slot = 1; slot <= kLastSlot; ++slot) {
      uint64_t state = descriptors[slot].state.load(std::memory_order_acquire);
      if (HasFlag(state, HANDLE_FLAG_ALLOCATED) && !HasFlag(state, HANDLE_FLAG_READY)) {
        return true;
      }
    }
  }
  return false;
}

// After the group stopped: nobody else reaches it.
void ReportUnreleased(Group& group) SUP_NO_THREAD_SAFETY_ANALYSIS {
  for (uint32_t bucket = 1; bucket < group.nextBucket; ++bucket) {
    Descriptor* descriptors = group.buckets[bucket].load(std::memory_order_relaxed);
    for (uint32_t slot = 1; slot <= kLastSlot; ++slot) {
      const Descriptor& descriptor = descriptors[slot];
      uint64_t state = descriptor.state.load(std::memory_order_acquire);
      if (!HasFlag(state, HANDLE_FLAG_ALLOCATED)) continue;
      char description[kDescriptionBytes];
      Describe(descriptor, state, description, kUnknownDescription);
      Msg(TRACE_RESOURCE,
          "Sup: The handle '%s' (Type %8.8lx) was not released (referenced %d times)", description,
          static_cast<unsigned long>(descriptor.type.load(std::memory_order_relaxed)),
          static_cast<int>(PinsOf(state)));
    }
  }
}

// Before the group is ready or after it stopped: nobody else reaches it.
void ReleaseGroupResources(Group& group) SUP_NO_THREAD_SAFETY_ANALYSIS {
  for (uint32_t bucket = 1; bucket < group.nextBucket; ++bucket) {
    group.buckets[bucket].store(nullptr, std::memory_order_relaxed);
    SUP_IGNORE_STATUS(SvcReleaseMemory(group.bucketBlocks[bucket]));
    group.bucketBlocks[bucket] = nullptr;
  }
  group.nextBucket = 1;
  group.freeHead = 0;
  group.freeTail = 0;
  group.allocatedCount = 0;
  SUP_IGNORE_STATUS(OsdDestroyCondition(&group.changed));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&group.lock));
}

// Before the group is ready: nobody else reaches it.
uint32_t StartGroup(Group& group) SUP_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &group.lock);
  if (status != SVC_OK) return status;
  status = OsdCreateCondition(&group.changed);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&group.lock));
    return status;
  }
  group.nextBucket = 1;
  group.freeHead = 0;
  group.freeTail = 0;
  group.allocatedCount = 0;
  group.pinWaiters = 0;
  group.ready.store(true, std::memory_order_release);
  return SVC_OK;
}

// Handles being torn down get until the deadline to be released; what is left then is
// reported and its buckets freed.
void StopGroup(Group& group, Clock::time_point deadline) {
  if (!group.ready.load(std::memory_order_acquire)) return;
  {
    GroupLock lock(group);
    for (Clock::time_point now = Clock::now(); now < deadline && HasWithdrawnHandle(group);
         now = Clock::now()) {
      SUP_IGNORE_STATUS(
          OsdWaitConditionFor(&group.changed, &group.lock, MillisecondsUntil(deadline, now)));
    }
    group.ready.store(false, std::memory_order_release);
    WakeWaiters(group);
    while (group.pinWaiters != 0) {
      SUP_IGNORE_STATUS(
          OsdWaitConditionFor(&group.changed, &group.lock,
                              WaitTime(kPrvHandleReportPeriodPoint, kDefaultReportPeriodMs)));
    }
  }
  ReportUnreleased(group);
  ReleaseGroupResources(group);
}

}  // namespace

uint32_t PrvInitHandleManager(void) {
  for (uint32_t index = 0; index < kGroupCount; ++index) {
    uint32_t status = StartGroup(g_groups[index]);
    if (status == SVC_OK) continue;
    while (index-- > 0) {
      g_groups[index].ready.store(false, std::memory_order_release);
      ReleaseGroupResources(g_groups[index]);
    }
    return status;
  }
  return SVC_OK;
}

uint32_t PrvDeinitHandleManager(void) {
  Clock::time_point deadline =
      Clock::now() +
      std::chrono::milliseconds(WaitTime(kPrvHandleShutdownWaitPoint, kDefaultShutdownWaitMs));
  for (Group& group : g_groups) StopGroup(group, deadline);
  return SVC_OK;
}

uint32_t SvcAllocateHandle(uint32_t type, uint32_t size, const char* tag, SVC_HANDLE* handle,
                           void** object) {
  if (handle == nullptr || (size != 0 && object == nullptr)) return SVC_BAD_ARGUMENT;
  *handle = 0;
  if (!IsGroupNumber(GroupOf(type))) return SVC_TYPE_MISMATCH;
  Group* group = ReadyGroup(type);
  if (group == nullptr) return SVC_NOT_HANDLED;
  void* block = object != nullptr ? *object : nullptr;
  if (size != 0) {
    uint32_t status = SvcAllocateMemory(size, 0, tag, &block);
    if (status != SVC_OK) return status;
  }
  uint32_t low = 0;
  uint32_t status = TakeDescriptor(*group, type, block, size != 0, &low);
  if (status != SVC_OK) {
    if (size != 0) SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  if (size != 0) *object = block;
  *handle = MakeHandle(type, low);
  return SVC_OK;
}

uint32_t SvcSetHandleReady(uint32_t type, SVC_HANDLE handle) {
  return WithDescriptor(
      type, handle, [](const Target& target, uint64_t state, GroupLock&) -> uint32_t {
        if (HasFlag(state, HANDLE_FLAG_READY)) return SVC_ALREADY_READY;
        target.descriptor->state.fetch_or(StateFlag(HANDLE_FLAG_READY), std::memory_order_acq_rel);
        return SVC_OK;
      });
}

uint32_t SvcGetPointerEx(void* unused1, uint32_t unused2, uint32_t type, SVC_HANDLE handle,
                         void** object) {
  static_cast<void>(unused1);
  static_cast<void>(unused2);
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  *object = nullptr;
  Target target;
  uint32_t status = Locate(type, handle, &target);
  if (status != SVC_OK) return status;
  std::atomic<uint64_t>& word = target.descriptor->state;
  uint64_t state = word.load(std::memory_order_acquire);
  do {
    status = CheckState(target, state);
    if (status != SVC_OK) return status;
    if (!HasFlag(state, HANDLE_FLAG_READY)) return SVC_NOT_READY;
  } while (!word.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  *object = target.descriptor->object.load(std::memory_order_relaxed);
  return SVC_OK;
}

uint32_t SvcPutPointerEx(void* unused1, uint32_t unused2, uint32_t type, SVC_HANDLE handle,
                         void** object) {
  static_cast<void>(unused1);
  static_cast<void>(unused2);
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  Target target;
  uint32_t status = Locate(type, handle, &target);
  if (status != SVC_OK) return status;
  std::atomic<uint64_t>& word = target.descriptor->state;
  uint64_t state = word.load(std::memory_order_acquire);
  uint64_t next;
  do {
    status = CheckState(target, state);
    if (status != SVC_OK) return status;
    if (target.descriptor->object.load(std::memory_order_relaxed) != *object) {
      return SVC_POINTER_MISMATCH;
    }
    if (PinsOf(state) == 0) return ReportPutWithoutPin(target);
    next = state - 1;
  } while (!word.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  *object = nullptr;
  if (PinsOf(next) == 0 && !HasFlag(next, HANDLE_FLAG_READY)) {
    GroupLock lock(*target.group);
    WakeWaiters(*target.group);
  }
  return SVC_OK;
}

uint32_t SvcSetHandleNotReady(uint32_t type, SVC_HANDLE handle, void** object) {
  if (object != nullptr) *object = nullptr;
  return WithDescriptor(
      type, handle,
      // Runs under WithDescriptor's group lock, which the analysis cannot carry into the action.
      [object](const Target& target, uint64_t state,
               GroupLock&) SUP_NO_THREAD_SAFETY_ANALYSIS -> uint32_t {
        if (!HasFlag(state, HANDLE_FLAG_READY)) return SVC_NOT_READY;
        target.descriptor->state.fetch_and(~StateFlag(HANDLE_FLAG_READY),
                                           std::memory_order_acq_rel);
        void* withdrawn = target.descriptor->object.load(std::memory_order_relaxed);
        uint32_t status = WaitForPins(target);
        if (status == SVC_OK && object != nullptr) *object = withdrawn;
        return status;
      });
}

uint32_t SvcSetHandleNotReadyEx(uint32_t type, SVC_HANDLE handle, void** object) {
  if (object != nullptr) *object = nullptr;
  return WithDescriptor(
      type, handle, [object](const Target& target, uint64_t state, GroupLock&) -> uint32_t {
        if (!HasFlag(state, HANDLE_FLAG_READY)) return SVC_NOT_READY;
        if (object != nullptr) *object = target.descriptor->object.load(std::memory_order_relaxed);
        std::atomic<uint64_t>& word = target.descriptor->state;
        do {
          if (PinsOf(state) != 0) return SVC_STILL_PINNED;
        } while (!word.compare_exchange_weak(state, state & ~StateFlag(HANDLE_FLAG_READY),
                                             std::memory_order_acq_rel, std::memory_order_acquire));
        return SVC_OK;
      });
}

// The handle is withdrawn for the wait, so no new pin keeps it; a wait that times out makes it
// ready again, leaving the handle as the caller found it.
uint32_t SvcSetHandleNotReadyTimeout(uint32_t type, SVC_HANDLE handle, uint32_t timeoutMs,
                                     void** object) {
  if (object != nullptr) *object = nullptr;
  return WithDescriptor(
      type, handle,
      // Runs under WithDescriptor's group lock, which the analysis cannot carry into the action.
      [object, timeoutMs](const Target& target, uint64_t state,
                          GroupLock&) SUP_NO_THREAD_SAFETY_ANALYSIS -> uint32_t {
        if (!HasFlag(state, HANDLE_FLAG_READY)) return SVC_NOT_READY;
        target.descriptor->state.fetch_and(~StateFlag(HANDLE_FLAG_READY),
                                           std::memory_order_acq_rel);
        void* withdrawn = target.descriptor->object.load(std::memory_order_relaxed);
        uint32_t status = WaitForPins(target, Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (status == SVC_TIMEOUT) {
          target.descriptor->state.fetch_or(StateFlag(HANDLE_FLAG_READY),
                                            std::memory_order_acq_rel);
        }
        if (status == SVC_OK && object != nullptr) *object = withdrawn;
        return status;
      });
}

uint32_t SvcReleaseHandle(uint32_t type, SVC_HANDLE handle) {
  if (handle == 0) return SVC_OK;
  void* ownedBlock = nullptr;
  uint32_t status = WithDescriptor(
      type, handle,
      // Runs under WithDescriptor's group lock, which the analysis cannot carry into the action.
      [&ownedBlock](const Target& target, uint64_t state,
                    GroupLock&) SUP_NO_THREAD_SAFETY_ANALYSIS -> uint32_t {
        if (HasFlag(state, HANDLE_FLAG_READY)) return SVC_ALREADY_READY;
        Descriptor& descriptor = *target.descriptor;
        do {
          if (PinsOf(state) != 0) return SVC_STILL_PINNED;
        } while (!descriptor.state.compare_exchange_weak(state, MakeState(SequenceOf(state), 0),
                                                         std::memory_order_acq_rel,
                                                         std::memory_order_acquire));
        if (HasFlag(state, HANDLE_FLAG_OWNS_MEMORY)) {
          ownedBlock = descriptor.object.load(std::memory_order_relaxed);
        }
        descriptor.object.store(nullptr, std::memory_order_relaxed);
        descriptor.type.store(0, std::memory_order_release);
        descriptor.ownerType = 0;
        descriptor.owner = 0;
        Group& group = *target.group;
        AppendFreeSlot(group, descriptor, target.low & ~kSequenceMask);
        --group.allocatedCount;
        WakeWaiters(group);
        return SVC_OK;
      });
  if (ownedBlock != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(ownedBlock));
  return status;
}

uint32_t SvcGetHandleReferenceCount(uint32_t type, SVC_HANDLE handle, uint32_t* count) {
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  return WithDescriptor(type, handle,
                        [count](const Target&, uint64_t state, GroupLock&) -> uint32_t {
                          *count = PinsOf(state);
                          return SVC_OK;
                        });
}

uint32_t SvcGetHandleInfo(uint32_t type, SVC_HANDLE handle, SVC_HANDLE_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  return WithDescriptor(type, handle,
                        [info](const Target& target, uint64_t state, GroupLock&) -> uint32_t {
                          const Descriptor& descriptor = *target.descriptor;
                          info->pinCount = PinsOf(state);
                          info->type = target.type;
                          info->flags = FlagsOf(state);
                          info->ownerType = descriptor.ownerType;
                          info->owner = descriptor.owner;
                          Describe(descriptor, state, info->description, "");
                          return SVC_OK;
                        });
}

uint32_t SvcSetOwner(uint32_t type, SVC_HANDLE handle, uint32_t ownerType, SVC_HANDLE owner) {
  uint32_t status = NormaliseOwner(&ownerType, &owner);
  if (status != SVC_OK) return status;
  return WithDescriptor(type, handle, [=](const Target& target, uint64_t, GroupLock&) -> uint32_t {
    target.descriptor->ownerType = ownerType;
    target.descriptor->owner = owner;
    return SVC_OK;
  });
}

uint32_t SvcGetOwner(uint32_t type, SVC_HANDLE handle, uint32_t* ownerType, SVC_HANDLE* owner) {
  if (ownerType == nullptr || owner == nullptr) return SVC_BAD_ARGUMENT;
  return WithDescriptor(type, handle, [=](const Target& target, uint64_t, GroupLock&) -> uint32_t {
    *ownerType = target.descriptor->ownerType;
    *owner = target.descriptor->owner;
    return SVC_OK;
  });
}

uint32_t SvcCheckOwner(uint32_t type, SVC_HANDLE handle, uint32_t ownerType, SVC_HANDLE owner) {
  uint32_t status = NormaliseOwner(&ownerType, &owner);
  if (status != SVC_OK) return status;
  return WithDescriptor(type, handle, [=](const Target& target, uint64_t, GroupLock&) -> uint32_t {
    const Descriptor& descriptor = *target.descriptor;
    bool same = descriptor.ownerType == ownerType && descriptor.owner == owner;
    return same ? SVC_OK : SVC_BAD_ARGUMENT;
  });
}

uint32_t SvcSetMonitoredHandle(uint32_t type, SVC_HANDLE handle) {
  uint32_t resolved = 0;
  uint32_t status = ResolveType(type, handle, &resolved);
  if (status != SVC_OK) return status;
  return SVC_NOT_HANDLED;
}

uint32_t SvcGetNextHandle(uint32_t type, SVC_HANDLE* handle) {
  return NextHandle(type, handle, false);
}

uint32_t SvcGetNextHandleInGroup(uint32_t type, SVC_HANDLE* handle) {
  return NextHandle(type, handle, true);
}

uint32_t SvcEnumHandlesEx(uint32_t type, uint32_t ownerType, SVC_HANDLE owner,
                          SVC_HANDLE_ENUM_CALLBACK callback) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  HandleFilter filter{type, owner != 0, ownerType, owner};
  if (filter.byOwner) {
    uint32_t status = NormaliseOwner(&filter.ownerType, &filter.owner);
    if (status != SVC_OK) return status;
  }
  if (type != 0) {
    if (!IsGroupNumber(GroupOf(type))) return SVC_TYPE_MISMATCH;
    Group* group = ReadyGroup(type);
    if (group == nullptr) return SVC_NOT_HANDLED;
    return EnumerateGroup(*group, filter, callback);
  }
  for (Group& group : g_groups) {
    if (!group.ready.load(std::memory_order_acquire)) return SVC_NOT_HANDLED;
    uint32_t result = EnumerateGroup(group, filter, callback);
    if (result != SVC_OK && result != SVC_NO_MORE) return result;
  }
  return SVC_OK;
}

uint32_t SvcEnumHandles(uint32_t type, SVC_HANDLE_ENUM_CALLBACK callback) {
  return SvcEnumHandlesEx(type, 0, 0, callback);
}

uint32_t SvcGetTotalAllocatedHandleCount(uint32_t* count) {
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t total = 0;
  for (Group& group : g_groups) {
    if (!group.ready.load(std::memory_order_acquire)) return SVC_NOT_HANDLED;
    GroupLock lock(group);
    total += group.allocatedCount;
  }
  *count = total;
  return SVC_OK;
}

uint32_t SvcGetHandleCountOfType(uint32_t type, uint32_t* count) {
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  if (!IsGroupNumber(GroupOf(type))) return SVC_TYPE_MISMATCH;
  Group* group = ReadyGroup(type);
  if (group == nullptr) return SVC_NOT_HANDLED;
  HandleFilter filter{type, false, 0, 0};
  uint32_t counted = 0;
  GroupLock lock(*group);
  for (SVC_HANDLE found = 0; FindNext(*group, LowWord(found), filter, &found);) ++counted;
  *count = counted;
  return SVC_OK;
}

const char* SvcGetHandleTypeName(uint32_t type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "UNKNOWN";
}
