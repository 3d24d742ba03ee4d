// The process clock: the local wall clock with the settings' time offset, or a set time that
// advances on the kernel's monotonic clock (clock_int.h).
#include <atomic>

#include "clock_int.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

using sup::BeginSettingsRead;
using sup::BeginSettingsWrite;
using sup::EndSettingsRead;
using sup::EndSettingsWrite;

constexpr uint64_t kLastTime = 0xFFFFFFFFu;

// The set clock: 0 while it runs free; otherwise the value given to SvcSetTime, with the
// kernel clock and the time offset of that moment. It advances by the kernel's monotonic
// clock, so a step of the wall clock does not move it; a later offset change still does.
struct SetClock {
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> time;
  std::atomic<uint64_t> millisecondsBase;
  std::atomic<uint32_t> offsetBase;
};

constinit SetClock gSetClock{};
constinit std::atomic<uint32_t> gTimeOffset{0};

uint32_t ReadLocalClock(uint32_t* time) {
  PRV_LOCAL_CLOCK clock = PrvGetKernelLocalClock();
  return clock != nullptr ? clock(time) : OsdGetLocalSystemTime(time);
}

uint32_t ClampToTime(int64_t value) {
  if (value < 0) return 0;
  if (static_cast<uint64_t>(value) > kLastTime) return static_cast<uint32_t>(kLastTime);
  return static_cast<uint32_t>(value);
}

}  // namespace

void PrvStoreTimeOffset(uint32_t seconds) {
  gTimeOffset.store(seconds, std::memory_order_relaxed);
}

uint32_t SvcGetLocalSystemTime(uint32_t* time) {
  uint32_t local = 0;
  uint32_t status = ReadLocalClock(&local);
  if (status == SVC_OK) {
    local = ClampToTime(static_cast<int64_t>(local) + gTimeOffset.load(std::memory_order_relaxed));
  }
  *time = local;
  return status;
}

uint32_t SvcGetTime(uint32_t* time) {
  uint32_t setTime = 0;
  uint64_t millisecondsBase = 0;
  uint32_t offsetBase = 0;
  uint32_t version = 0;
  do {
    version = BeginSettingsRead(gSetClock.version);
    setTime = gSetClock.time.load(std::memory_order_relaxed);
    millisecondsBase = gSetClock.millisecondsBase.load(std::memory_order_relaxed);
    offsetBase = gSetClock.offsetBase.load(std::memory_order_relaxed);
  } while (!EndSettingsRead(gSetClock.version, version));
  if (setTime == SVC_TIME_NONE) {
    SUP_IGNORE_STATUS(SvcGetLocalSystemTime(time));
    return SVC_OK;
  }
  int64_t elapsed = static_cast<int64_t>(PrvGetKernelMilliseconds() - millisecondsBase) / 1000;
  int64_t offsetChange =
      static_cast<int64_t>(gTimeOffset.load(std::memory_order_relaxed)) - offsetBase;
  *time = ClampToTime(setTime + elapsed + offsetChange);
  return SVC_OK;
}

uint32_t SvcGetTimeEx(void) {
  uint32_t time = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&time));
  return time;
}

uint32_t SvcSetTime(uint32_t time) {
  uint64_t millisecondsBase = time == SVC_TIME_NONE ? 0 : PrvGetKernelMilliseconds();
  uint32_t offsetBase = time == SVC_TIME_NONE ? 0 : gTimeOffset.load(std::memory_order_relaxed);
  uint32_t version = BeginSettingsWrite(gSetClock.version);
  gSetClock.time.store(time, std::memory_order_relaxed);
  gSetClock.millisecondsBase.store(millisecondsBase, std::memory_order_relaxed);
  gSetClock.offsetBase.store(offsetBase, std::memory_order_relaxed);
  EndSettingsWrite(gSetClock.version, version);
  return SVC_OK;
}
