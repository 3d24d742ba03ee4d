// Paired rows: a product's pass and its yardstick's taken in turn in every iteration (which
// goes first alternates), each timed on its own. Rows run one after the other see the machine
// differently (where the processes' threads run, the file system's state), by more than the
// difference a ratio to a yardstick is meant to show; a pair sees the same machine.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

namespace paired {

// The time of one pass, which leaves out what Pause to Resume spans.
class Stopwatch {
 public:
  void Pause() { seconds_ += Since(); }
  void Resume() { begun_ = std::chrono::steady_clock::now(); }
  double Seconds() const { return seconds_ + Since(); }

 private:
  double Since() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
  }
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  double seconds_ = 0;
};

// A pass gives an empty text when it went through, else what failed; `watch` leaves out what
// is no part of it.
using Pass = std::function<std::string(Stopwatch& watch)>;

// The seconds of all the row's passes of each kind.
struct Seconds {
  double product = 0;
  double yardstick = 0;
  // The yardstick's time as a share of the product's: the product's rate against the
  // yardstick's.
  double Share() const { return product > 0 ? yardstick / product : 0; }
};

// Runs the row, for a benchmark registered with UseManualTime: an iteration's time is its
// product pass's. A failed pass skips the row with its text; false then.
inline bool Run(benchmark::State& state, const Pass& product, const Pass& yardstick,
                Seconds* total) {
  bool productFirst = true;
  for (auto _ : state) {
    for (const bool isProduct : {productFirst, !productFirst}) {
      Stopwatch watch;
      const std::string failed = isProduct ? product(watch) : yardstick(watch);
      const double seconds = watch.Seconds();
      if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return false;
      }
      if (isProduct) {
        total->product += seconds;
        state.SetIterationTime(seconds);
      } else {
        total->yardstick += seconds;
      }
    }
    productFirst = !productFirst;
  }
  return true;
}

// `units` per pass (bytes or objects) over the seconds of all passes, divided by `scale`.
inline double Rate(const benchmark::State& state, double units, double seconds, double scale) {
  return seconds > 0 ? static_cast<double>(state.iterations()) * units / seconds / scale : 0;
}

}  // namespace paired
