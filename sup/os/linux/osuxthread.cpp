// Linux layer of the thread manager: joinable POSIX threads, the monotonic clock, yields,
// sleeps and nice values.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "osux_int.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

void* StartRoutine(void* record) {
  PrvRunThread(record);
  return nullptr;
}

int CreateThread(pthread_t* thread, uint32_t stackSize, void* record) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return -1;
  int result = -1;
  if (pthread_attr_setstacksize(&attributes, stackSize) == 0) {
    result = pthread_create(thread, &attributes, StartRoutine, record);
  }
  pthread_attr_destroy(&attributes);
  return result;
}

}  // namespace

uint32_t OsdInitThreadManager(void) {
  return SVC_OK;
}

uint32_t OsdDeinitThreadManager(void) {
  return SVC_OK;
}

uint32_t OsdInitThreadEnvironment(void) {
  return SVC_OK;
}

uint32_t OsdDeinitThreadEnvironment(void) {
  return SVC_OK;
}

uint32_t OsdStartThread(uint32_t stackSize, void* record, uint64_t* osThread) {
  pthread_t thread;
  if (CreateThread(&thread, stackSize, record) != 0 &&
      pthread_create(&thread, nullptr, StartRoutine, record) != 0) {
    return SVC_NO_MEMORY;
  }
  *osThread = static_cast<uint64_t>(thread);
  return SVC_OK;
}

void OsdJoinThread(uint64_t osThread) {
  pthread_join(static_cast<pthread_t>(osThread), nullptr);
}

uint64_t OsdGetMonotonicMilliseconds(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

namespace osux {

bool SpinsBeforeSleep() {
  static const bool spins = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return spins;
}

int64_t SpinClockNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace osux

void OsdYieldProcessor(void) {
  sched_yield();
}

void OsdSleep(uint32_t milliseconds) {
  timespec span;
  span.tv_sec = milliseconds / 1000;
  span.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&span, nullptr);
}

void OsdSetNiceValue(int32_t nice) {
  static_cast<void>(setpriority(PRIO_PROCESS, 0, nice));
}
