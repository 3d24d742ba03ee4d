// CPU seconds a benchmark's timed passes cost, reported per GiB they moved: every thread of the
// process, and the children it waited for, so that a tool run as a yardstick is charged alike.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

namespace cpu_meter {

class CpuMeter {
 public:
  void Begin() { start_ = Now(); }
  void End() { spent_ += Now() - start_; }
  double seconds() const { return spent_; }

  void Report(benchmark::State& state, uint64_t bytes) const {
    if (bytes == 0) return;
    state.counters["cpu_s_per_GiB"] = spent_ / (static_cast<double>(bytes) / (1ull << 30));
  }

 private:
  static double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  static double Now() {
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
           Seconds(children.ru_stime);
  }

  double start_ = 0;
  double spent_ = 0;
};

}  // namespace cpu_meter
