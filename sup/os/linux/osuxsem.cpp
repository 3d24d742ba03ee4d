// Linux layer of the semaphore record: resource locks are POSIX mutexes, signal events are
// process-private unnamed semaphores. Every operating-system failure writes one critical
// line to the system log.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "kernel_int.h"
#include "osux_int.h"
#include "semaphore_int.h"
#include "sup/macro.h"
#include "sup/status.h"

namespace {

constexpr size_t kIdentityBytes = 1024;
constexpr size_t kLogLineBytes = 256;

struct OsLogSinkState {
  std::atomic<PRV_OS_LOG_SINK> sink;
  std::atomic<void*> context;
};

OsLogSinkState g_osLogSink;

// Set while this thread expands the identity: the expander takes semaphores of its own, and a
// failure among them logs with the identity unexpanded rather than recursing.
thread_local bool t_expandingIdentity = false;

void ExpandLogIdentity(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", "Osd: $product$ os ");
  if (t_expandingIdentity) return;
  t_expandingIdentity = true;
  SUP_IGNORE_STATUS(SvcExpandString(static_cast<uint32_t>(size), buffer));
  t_expandingIdentity = false;
}

__attribute__((format(printf, 1, 2))) void WriteOsLog(const char* format, ...) {
  char identity[kIdentityBytes];
  ExpandLogIdentity(identity, sizeof identity);
  char line[kLogLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  PRV_OS_LOG_SINK sink = g_osLogSink.sink.load();
  if (sink != nullptr) {
    sink(identity, line, g_osLogSink.context.load());
    return;
  }
  openlog(identity, LOG_PID | LOG_CONS, LOG_DAEMON);
  syslog(LOG_CRIT | LOG_DAEMON, "%s", line);
  closelog();
}

bool IsSignalEvent(const SVC_SEMAPHORE* record) {
  return record->kind == SEMAPHORE_KIND_SIGNAL_EVENT;
}

}  // namespace

void PrvSetOsLogSink(PRV_OS_LOG_SINK sink, void* context) {
  g_osLogSink.context.store(context);
  g_osLogSink.sink.store(sink);
}

uint32_t OsdCreateSemaphore(SVC_SEMAPHORE* record) {
  if (IsSignalEvent(record)) {
    if (sem_init(&record->event, 0, 0) == 0) return SVC_OK;
    WriteOsLog("sem_init returns error: %ld\n", static_cast<long>(errno));
    return SVC_SEM_CREATE;
  }
  int result = pthread_mutex_init(&record->mutex, nullptr);
  if (result == 0) return SVC_OK;
  WriteOsLog("pthread_mutex_init error: %ld\n", static_cast<long>(result));
  return SVC_SEM_CREATE;
}

uint32_t OsdDestroySemaphore(SVC_SEMAPHORE* record) {
  if (record->valid == 0) return SVC_BAD_ARGUMENT;
  if (IsSignalEvent(record)) {
    int result;
    do {
      result = sem_destroy(&record->event);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return SVC_OK;
    WriteOsLog("sem_destroy returns error: %ld\n", static_cast<long>(result));
    return SVC_OS_ERROR;
  }
  int result = pthread_mutex_destroy(&record->mutex);
  if (result == 0) return SVC_OK;
  WriteOsLog("pthread_mutex_destroy error: %ld\n", static_cast<long>(result));
  return SVC_OS_ERROR;
}

// The primitive itself: the analysis takes its annotation on trust.
uint32_t OsdWaitSemaphore(SVC_SEMAPHORE* record) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (record->valid == 0) return SVC_BAD_ARGUMENT;
  if (IsSignalEvent(record)) {
    if (osux::SpinBeforeSleep([record] { return sem_trywait(&record->event) == 0; })) {
      return SVC_OK;
    }
    while (sem_wait(&record->event) != 0) {
      if (errno == EINTR) continue;
      WriteOsLog("sem_wait returns errno: %ld\n", static_cast<long>(errno));
      return SVC_SEM_WAIT;
    }
    return SVC_OK;
  }
  int result = pthread_mutex_lock(&record->mutex);
  if (result == 0) return SVC_OK;
  WriteOsLog("pthread_mutex_lock returns error: %ld\n", static_cast<long>(result));
  return SVC_SEM_WAIT;
}

uint32_t OsdWaitSignalEventTimeout(SVC_SEMAPHORE* record, uint32_t milliseconds) {
  if (record->valid == 0 || !IsSignalEvent(record)) return SVC_BAD_ARGUMENT;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // The deadline is taken before the spin, so that the spin never lengthens the wait.
  if (milliseconds != 0 &&
      osux::SpinBeforeSleep([record] { return sem_trywait(&record->event) == 0; })) {
    return SVC_OK;
  }
  while (sem_clockwait(&record->event, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) return SVC_TIMEOUT;
    WriteOsLog("sem_clockwait returns errno: %ld\n", static_cast<long>(errno));
    return SVC_SEM_WAIT;
  }
  return SVC_OK;
}

// The primitive itself: the analysis takes its annotation on trust.
uint32_t OsdSignalSemaphore(SVC_SEMAPHORE* record) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (record->valid == 0) return SVC_BAD_ARGUMENT;
  if (IsSignalEvent(record)) {
    int result = sem_post(&record->event);
    if (result == 0) return SVC_OK;
    WriteOsLog("sem_post returns error: %ld\n", static_cast<long>(result));
    return SVC_SEM_WAIT;
  }
  int result = pthread_mutex_unlock(&record->mutex);
  if (result == 0) return SVC_OK;
  WriteOsLog("pthread_mutex_unlock error: %ld\n", static_cast<long>(result));
  return SVC_SEM_WAIT;
}

namespace {

// A thread's id never changes, and lock-owner checks ask for it many times an object: it is
// asked of the kernel once per thread and kept (no thread id is 0).
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_threadId = 0;

// A forked child's one thread has an id of its own: the parent's kept id is dropped there.
void ForgetThreadId() {
  t_threadId = 0;
}
[[maybe_unused]] const int g_forgetThreadIdOnFork =
    pthread_atfork(nullptr, nullptr, ForgetThreadId);

}  // namespace

uint32_t OsdGetCurrentThreadId(void) {
  if (t_threadId == 0) t_threadId = static_cast<uint32_t>(gettid());
  return t_threadId;
}

uint32_t OsdInitSemaphoreManager(void) {
  return SVC_OK;
}

uint32_t OsdDeinitSemaphoreManager(void) {
  return SVC_OK;
}

uint32_t OsdCreateCondition(PRV_CONDITION* condition) {
  condition->valid = 0;
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return SVC_SEM_CREATE;
  int result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (result == 0) result = pthread_cond_init(&condition->condition, &attributes);
  pthread_condattr_destroy(&attributes);
  if (result != 0) return SVC_SEM_CREATE;
  condition->valid = 1;
  return SVC_OK;
}

uint32_t OsdDestroyCondition(PRV_CONDITION* condition) {
  if (condition->valid == 0) return SVC_BAD_ARGUMENT;
  condition->valid = 0;
  return pthread_cond_destroy(&condition->condition) == 0 ? SVC_OK : SVC_OS_ERROR;
}

uint32_t OsdBroadcastCondition(PRV_CONDITION* condition) {
  if (condition->valid == 0) return SVC_BAD_ARGUMENT;
  return pthread_cond_broadcast(&condition->condition) == 0 ? SVC_OK : SVC_SEM_WAIT;
}

uint32_t OsdWaitConditionFor(PRV_CONDITION* condition, SVC_SEMAPHORE* lock, uint32_t milliseconds) {
  if (condition->valid == 0 || lock->valid == 0) return SVC_BAD_ARGUMENT;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int result = pthread_cond_timedwait(&condition->condition, &lock->mutex, &deadline);
  if (result == 0) return SVC_OK;
  return result == ETIMEDOUT ? SVC_TIMEOUT : SVC_SEM_WAIT;
}
