// The stand-in's events and semaphores: each object a count under a lock of its own, its
// waiters woken through a condition variable. The objects by handle sit under gSyncLock, a leaf
// of the stand-in's locks; an object's own lock is taken after it, never the other way.
// Critical sections are recursive locks; a condition variable's sleepers wait on its own wake
// count (a futex), so that a wake reaches its own sleepers only.
#include "w32sim/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "w32sim/thread.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

struct SyncObject {
  std::mutex lock;
  std::condition_variable changed;
  bool event = false;
  bool manualReset = false;
  // An event's state is a count of 0 or 1; a semaphore's runs from 0 to its maximum.
  LONG count = 0;  // guarded by lock
  LONG maximum = 0;
};

std::mutex gSyncLock;
std::map<HANDLE, std::shared_ptr<SyncObject>>* gObjects = nullptr;  // guarded by gSyncLock

struct SectionLock {
  std::recursive_mutex lock;
};
std::atomic<uint32_t> gSections{0};

std::shared_ptr<SyncObject> Find(HANDLE handle) {
  const std::lock_guard<std::mutex> lock(gSyncLock);
  if (gObjects == nullptr) return nullptr;
  const auto found = gObjects->find(handle);
  return found == gObjects->end() ? nullptr : found->second;
}

HANDLE Create(const char* call, std::shared_ptr<SyncObject> object) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall(call)) {
      SetLastError(error);
      return nullptr;
    }
  }
  HANDLE handle = object.get();
  const std::lock_guard<std::mutex> lock(gSyncLock);
  if (gObjects == nullptr) gObjects = new std::map<HANDLE, std::shared_ptr<SyncObject>>;
  (*gObjects)[handle] = std::move(object);
  return handle;
}

BOOL SetEventState(HANDLE handle, LONG count) {
  const std::shared_ptr<SyncObject> object = Find(handle);
  if (object == nullptr || !object->event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(object->lock);
  object->count = count;
  if (count != 0) object->changed.notify_all();
  return TRUE;
}

}  // namespace

namespace w32sim {

bool WaitForSyncObject(HANDLE handle, DWORD milliseconds, DWORD* result) {
  const std::shared_ptr<SyncObject> object = Find(handle);
  if (object == nullptr) return false;
  std::unique_lock<std::mutex> lock(object->lock);
  const auto ready = [&object] { return object->count > 0; };
  const bool signalled =
      milliseconds == INFINITE
          ? (object->changed.wait(lock, ready), true)
          : object->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
  if (!signalled) {
    *result = WAIT_TIMEOUT;
    return true;
  }
  if (!object->event || !object->manualReset) --object->count;
  *result = WAIT_OBJECT_0;
  return true;
}

bool CloseSyncObject(HANDLE handle) {
  const std::lock_guard<std::mutex> lock(gSyncLock);
  return gObjects != nullptr && gObjects->erase(handle) == 1;
}

}  // namespace w32sim

HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  if (security != nullptr || name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<SyncObject>();
  object->event = true;
  object->manualReset = manualReset != FALSE;
  object->count = initialState != FALSE ? 1 : 0;
  object->maximum = 1;
  return Create("CreateEventW", std::move(object));
}

BOOL SetEvent(HANDLE event) {
  return SetEventState(event, 1);
}

BOOL ResetEvent(HANDLE event) {
  return SetEventState(event, 0);
}

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* security, LONG initial, LONG maximum, LPCSTR name) {
  if (security != nullptr || name != nullptr || maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<SyncObject>();
  object->count = initial;
  object->maximum = maximum;
  return Create("CreateSemaphoreA", std::move(object));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  const std::shared_ptr<SyncObject> object = Find(semaphore);
  if (object == nullptr || object->event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(object->lock);
  if (count > object->maximum - object->count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previous != nullptr) *previous = object->count;
  object->count += count;
  object->changed.notify_all();
  return TRUE;
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("InitializeCriticalSectionAndSpinCount")) {
      SetLastError(error);
      return FALSE;
    }
  }
  section->lock = new (std::nothrow) SectionLock;
  if (section->lock == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  ++gSections;
  return TRUE;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  static_cast<SectionLock*>(section->lock)->lock.lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  static_cast<SectionLock*>(section->lock)->lock.unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  delete static_cast<SectionLock*>(section->lock);
  section->lock = nullptr;
  --gSections;
}

void InitializeConditionVariable(CONDITION_VARIABLE* condition) {
  condition->generation = 0;
}

BOOL SleepConditionVariableCS(CONDITION_VARIABLE* condition, CRITICAL_SECTION* section,
                              DWORD milliseconds) {
  // The count is read with the section held; a wake between the section's leaving and the sleep
  // has moved it, and the futex then does not sleep.
  std::atomic_ref<uint32_t> generation(condition->generation);
  const uint32_t seen = generation.load();
  std::recursive_mutex& lock = static_cast<SectionLock*>(section->lock)->lock;
  timespec wait{};
  if (milliseconds != INFINITE) {
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  }
  lock.unlock();
  const long slept = syscall(SYS_futex, &condition->generation, FUTEX_WAIT_PRIVATE, seen,
                             milliseconds == INFINITE ? nullptr : &wait, nullptr, 0);
  const int error = errno;
  lock.lock();
  // Any other end, a signal's or the count moved before the sleep, counts as a wake, which a
  // condition variable may give without a wake call.
  if (slept != 0 && error == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

void WakeAllConditionVariable(CONDITION_VARIABLE* condition) {
  std::atomic_ref<uint32_t>(condition->generation).fetch_add(1);
  syscall(SYS_futex, &condition->generation, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t W32SimSyncObjectCount(void) {
  const std::lock_guard<std::mutex> lock(gSyncLock);
  return (gObjects == nullptr ? 0 : static_cast<uint32_t>(gObjects->size())) + gSections.load();
}
