// Windows layer of the semaphore record: a resource lock is a critical section, which its holder
// may take again; a signal event is a Windows semaphore; a condition is a Windows condition
// variable bound to the resource lock at each wait. The record's OS part holds the Windows
// objects in place of the Linux ones. A failing wait or signal is a CRITICAL trace line, and its
// status goes to the kernel, which ends the process where one of its own locks failed.
#include <new>

#include "oswin_int.h"
#include "semaphore_int.h"
#include "sup/status.h"

namespace {

// A signal event's count has no use beyond what a wait can take; the Windows maximum.
constexpr LONG kMostSignals = 32768;

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(pthread_mutex_t));
static_assert(sizeof(HANDLE) <= sizeof(sem_t));
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(pthread_cond_t));

CRITICAL_SECTION* SectionOf(SVC_SEMAPHORE* record) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(&record->mutex));
}

HANDLE& SemaphoreOf(SVC_SEMAPHORE* record) {
  return *std::launder(reinterpret_cast<HANDLE*>(&record->event));
}

CONDITION_VARIABLE* ConditionOf(PRV_CONDITION* condition) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(&condition->condition));
}

bool IsSignalEvent(const SVC_SEMAPHORE* record) {
  return record->kind == SEMAPHORE_KIND_SIGNAL_EVENT;
}

uint32_t Failed(const char* call) {
  Msg(TRACE_CRITICAL, "Osd: %s failed (%lu)", call, static_cast<unsigned long>(GetLastError()));
  return SVC_SEM_WAIT;
}

}  // namespace

uint32_t OsdCreateSemaphore(SVC_SEMAPHORE* record) {
  if (IsSignalEvent(record)) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, kMostSignals, nullptr);
    if (semaphore == nullptr) return SVC_SEM_CREATE;
    new (&record->event) HANDLE(semaphore);
    return SVC_OK;
  }
  auto* section = new (&record->mutex) CRITICAL_SECTION{};
  return InitializeCriticalSectionAndSpinCount(section, 0) ? SVC_OK : SVC_SEM_CREATE;
}

uint32_t OsdDestroySemaphore(SVC_SEMAPHORE* record) {
  if (record->valid == 0) return SVC_BAD_ARGUMENT;
  if (IsSignalEvent(record)) return CloseHandle(SemaphoreOf(record)) ? SVC_OK : SVC_OS_ERROR;
  DeleteCriticalSection(SectionOf(record));
  return SVC_OK;
}

// The primitive itself: the analysis takes its annotation on trust.
uint32_t OsdWaitSemaphore(SVC_SEMAPHORE* record) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (record->valid == 0) return SVC_BAD_ARGUMENT;
  if (!IsSignalEvent(record)) {
    EnterCriticalSection(SectionOf(record));
    return SVC_OK;
  }
  if (WaitForSingleObject(SemaphoreOf(record), INFINITE) == WAIT_OBJECT_0) return SVC_OK;
  return Failed("WaitForSingleObject");
}

uint32_t OsdWaitSignalEventTimeout(SVC_SEMAPHORE* record, uint32_t milliseconds) {
  if (record->valid == 0 || !IsSignalEvent(record)) return SVC_BAD_ARGUMENT;
  // The kernel's timed waits end in time: a wait of 0xFFFFFFFF is one of that many ms, never
  // one without a limit.
  const DWORD wait = milliseconds == INFINITE ? INFINITE - 1 : milliseconds;
  switch (WaitForSingleObject(SemaphoreOf(record), wait)) {
    case WAIT_OBJECT_0:
      return SVC_OK;
    case WAIT_TIMEOUT:
      return SVC_TIMEOUT;
    default:
      return Failed("WaitForSingleObject");
  }
}

// The primitive itself: the analysis takes its annotation on trust.
uint32_t OsdSignalSemaphore(SVC_SEMAPHORE* record) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (record->valid == 0) return SVC_BAD_ARGUMENT;
  if (!IsSignalEvent(record)) {
    LeaveCriticalSection(SectionOf(record));
    return SVC_OK;
  }
  return ReleaseSemaphore(SemaphoreOf(record), 1, nullptr) ? SVC_OK : Failed("ReleaseSemaphore");
}

uint32_t OsdCreateCondition(PRV_CONDITION* condition) {
  InitializeConditionVariable(new (&condition->condition) CONDITION_VARIABLE{});
  condition->valid = 1;
  return SVC_OK;
}

uint32_t OsdDestroyCondition(PRV_CONDITION* condition) {
  if (condition->valid == 0) return SVC_BAD_ARGUMENT;
  condition->valid = 0;
  return SVC_OK;
}

uint32_t OsdBroadcastCondition(PRV_CONDITION* condition) {
  if (condition->valid == 0) return SVC_BAD_ARGUMENT;
  WakeAllConditionVariable(ConditionOf(condition));
  return SVC_OK;
}

uint32_t OsdWaitConditionFor(PRV_CONDITION* condition, SVC_SEMAPHORE* lock, uint32_t milliseconds) {
  if (condition->valid == 0 || lock->valid == 0) return SVC_BAD_ARGUMENT;
  const DWORD wait = milliseconds == INFINITE ? INFINITE - 1 : milliseconds;
  if (SleepConditionVariableCS(ConditionOf(condition), SectionOf(lock), wait)) return SVC_OK;
  return GetLastError() == ERROR_TIMEOUT ? SVC_TIMEOUT : SVC_SEM_WAIT;
}
