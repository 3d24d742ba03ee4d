// The bundle engine's size thread (bndsize.h).
//
// Locking. The size lock's mutex guards the state word; it is a leaf, and neither the routine
// nor a trace line runs under it. The waiter sleeps on its condition, which the thread
// broadcasts as its last step, and looks at the kernel's clock once per poll period.
#include "bndsize.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "bnd.h"
#include "bnd_int.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

struct BND_SIZE_LOCK_SYNC {
  std::mutex mutex;
  std::condition_variable ended;
};

namespace {

constexpr uint32_t kPollMs = 1000;
constexpr char kThreadName[] = "Bnd: Thread Get Size Info";

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

uint32_t Load(uint32_t* state) {
  return std::atomic_ref<uint32_t>(*state).load();
}

void Store(uint32_t* state, uint32_t value) {
  std::atomic_ref<uint32_t>(*state).store(value);
}

}  // namespace

uint32_t BndInitSizeLock(BND_SIZE_LOCK* lock) {
  if (lock == nullptr) return BND_STATUS_BAD_ARGUMENT;
  lock->sync = new (std::nothrow) BND_SIZE_LOCK_SYNC;
  return lock->sync != nullptr ? SVC_OK : SVC_NO_MEMORY;
}

void BndFreeSizeLock(BND_SIZE_LOCK* lock) {
  if (lock == nullptr) return;
  delete lock->sync;
  lock->sync = nullptr;
}

uint32_t BndStartSizeThread(BND_SIZE_ROUTINE routine, SVC_HANDLE userValue, BND_SIZE_LOCK* lock,
                            uint32_t* state) {
  if (routine == nullptr || state == nullptr || lock == nullptr || lock->sync == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> hold(lock->sync->mutex);
    if (Load(state) != BND_SIZE_IDLE) return BND_STATUS_BAD_ARGUMENT;
    Store(state, BND_SIZE_RUNNING);
  }
  SVC_VARIANT variants[4]{};
  variants[0].type = SVC_VT_POINTER;
  variants[0].value.pointer = reinterpret_cast<void*>(routine);
  variants[1].type = SVC_VT_HANDLE;
  variants[1].value.handle = userValue;
  variants[2].type = SVC_VT_POINTER;
  variants[2].value.pointer = lock;
  variants[3].type = SVC_VT_PUINT32;
  variants[3].value.pu32 = state;
  const uint32_t status =
      SvcAllocateThread(BndSizeThreadBody, kThreadName, SVC_STACK_SERVICE, 4, variants);
  if (status != SVC_OK) {
    std::lock_guard<std::mutex> hold(lock->sync->mutex);
    Store(state, BND_SIZE_IDLE);
  }
  return status;
}

uint32_t BndSizeThreadBody(uint32_t count, SVC_VARIANT* variants) {
  if (count != 4 || variants == nullptr || variants[0].type != SVC_VT_POINTER ||
      variants[0].value.pointer == nullptr || variants[2].type != SVC_VT_POINTER ||
      variants[2].value.pointer == nullptr || variants[3].type != SVC_VT_PUINT32 ||
      variants[3].value.pu32 == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  auto routine = reinterpret_cast<BND_SIZE_ROUTINE>(variants[0].value.pointer);
  auto* lock = static_cast<BND_SIZE_LOCK*>(variants[2].value.pointer);
  uint32_t* state = variants[3].value.pu32;
  uint64_t bytes = 0;
  uint32_t objects = 0;
  const uint32_t status = routine(&bytes, &objects, variants[1].value.handle, state);
  {
    std::lock_guard<std::mutex> hold(lock->sync->mutex);
    Store(state, BND_SIZE_IDLE);
    // Notified under the mutex: once the waiter sees 0 it may free the lock.
    lock->sync->ended.notify_all();
  }
  return status;
}

uint32_t BndWaitSizeThread(BND_SIZE_LOCK* lock, uint32_t* state) {
  if (state == nullptr || lock == nullptr || lock->sync == nullptr) return BND_STATUS_BAD_ARGUMENT;
  const uint32_t start = Now();
  std::unique_lock<std::mutex> hold(lock->sync->mutex);
  const uint32_t was = Load(state);
  Store(state, BND_SIZE_STOP);
  if (was != BND_SIZE_RUNNING) return SVC_OK;
  while (Load(state) != BND_SIZE_IDLE) {
    // Unsigned difference: a clock that went backwards looks like a wait far too long.
    if (Now() - start >= BND_SIZE_WAIT_MS) {
      hold.unlock();
      Msg(BND_TRACE_CRITICAL, "Bnd: Size thread did not end, (%lu)",
          static_cast<unsigned long>(BND_STATUS_TIMED_OUT));
      return BND_STATUS_TIMED_OUT;
    }
    lock->sync->ended.wait_for(hold, std::chrono::milliseconds(kPollMs));
  }
  return SVC_OK;
}
