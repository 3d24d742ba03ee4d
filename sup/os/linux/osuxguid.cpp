// Linux services of the GUID maker: yielding the processor and the millisecond clock.
#include <sched.h>
#include <time.h>

#include "guid_int.h"

void OsdGuidDispatch(void) {
  sched_yield();
}

uint32_t OsdGuidMilliseconds(void) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}
