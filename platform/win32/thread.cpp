// The stand-in's threads over this machine's: each thread handle is a record that the thread
// signals as it returns, joined when its handle closes after the end.
#include "w32sim/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "process_int.h"
#include "spawn_int.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Every thread reserves this much stack, whatever it commits.
constexpr SIZE_T kReservedStack = 1 << 20;
// GetCurrentThread's pseudo handle.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

struct Thread {
  pthread_t native{};
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  SIZE_T stackSize = 0;
  // Guarded by gThreadsLock.
  bool ended = false;
  bool closed = false;
  DWORD exitCode = STILL_ACTIVE;
};

// The threads by handle; the lock is a leaf of the stand-in's locks (the world lock is never
// taken under it).
std::mutex gThreadsLock;
std::condition_variable gThreadEnded;
std::map<HANDLE, Thread*>* gThreads = nullptr;  // guarded by gThreadsLock

thread_local int tPriority = THREAD_PRIORITY_NORMAL;

Thread* FindLocked(HANDLE handle) {
  if (gThreads == nullptr) return nullptr;
  const auto found = gThreads->find(handle);
  return found == gThreads->end() ? nullptr : found->second;
}

void* Trampoline(void* argument) {
  auto* thread = static_cast<Thread*>(argument);
  const DWORD code = thread->start(thread->parameter);
  bool closed = false;
  {
    const std::lock_guard<std::mutex> lock(gThreadsLock);
    thread->exitCode = code;
    thread->ended = true;
    closed = thread->closed;
    gThreadEnded.notify_all();
  }
  // A handle closed while the thread ran left the record to the thread.
  if (closed) delete thread;
  return nullptr;
}

}  // namespace

namespace w32sim {

bool CloseThread(HANDLE handle) {
  Thread* thread = nullptr;
  bool join = false;
  {
    const std::lock_guard<std::mutex> lock(gThreadsLock);
    thread = FindLocked(handle);
    if (thread == nullptr) return false;
    gThreads->erase(handle);
    join = thread->ended;
    thread->closed = true;
  }
  // An ended thread is joined at once; a running one goes on detached and frees its record as
  // it ends.
  if (join) {
    pthread_join(thread->native, nullptr);
    delete thread;
  } else {
    pthread_detach(thread->native);
  }
  return true;
}

}  // namespace w32sim

HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, DWORD* id) {
  if (security != nullptr || flags != 0 || id != nullptr || start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CreateThread")) {
      SetLastError(error);
      return nullptr;
    }
  }
  auto* thread = new Thread;
  thread->start = start;
  thread->parameter = parameter;
  thread->stackSize = stackSize;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::max(stackSize, kReservedStack));
  const std::lock_guard<std::mutex> lock(gThreadsLock);
  const int error = pthread_create(&thread->native, &attributes, Trampoline, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete thread;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (gThreads == nullptr) gThreads = new std::map<HANDLE, Thread*>;
  (*gThreads)[thread] = thread;
  return thread;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(gThreadsLock);
  Thread* thread = FindLocked(handle);
  if (thread == nullptr) {
    lock.unlock();
    DWORD result = WAIT_FAILED;
    if (WaitForSyncObject(handle, milliseconds, &result)) return result;
    if (WaitForChild(handle, milliseconds, &result)) return result;
    if (WaitForListedProcess(handle, milliseconds, &result)) return result;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const auto ended = [thread] { return thread->ended; };
  if (milliseconds == INFINITE) {
    gThreadEnded.wait(lock, ended);
    return WAIT_OBJECT_0;
  }
  return gThreadEnded.wait_for(lock, std::chrono::milliseconds(milliseconds), ended) ? WAIT_OBJECT_0
                                                                                     : WAIT_TIMEOUT;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* code) {
  const std::lock_guard<std::mutex> lock(gThreadsLock);
  Thread* thread = FindLocked(handle);
  if (thread == nullptr || code == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *code = thread->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId(void) {
  return static_cast<DWORD>(syscall(SYS_gettid));
}

HANDLE GetCurrentThread(void) {
  return kCurrentThread;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != kCurrentThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  tPriority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  return thread == kCurrentThread ? tPriority : 0x7FFFFFFF;
}

BOOL SwitchToThread(void) {
  sched_yield();
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SIZE_T W32SimThreadStackSize(HANDLE handle) {
  const std::lock_guard<std::mutex> lock(gThreadsLock);
  const Thread* thread = FindLocked(handle);
  return thread == nullptr ? 0 : thread->stackSize;
}

uint32_t W32SimThreadCount(void) {
  const std::lock_guard<std::mutex> lock(gThreadsLock);
  return gThreads == nullptr ? 0 : static_cast<uint32_t>(gThreads->size());
}
