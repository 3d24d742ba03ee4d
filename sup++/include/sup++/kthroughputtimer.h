// A timer that samples a byte counter other threads feed and keeps the average bytes per
// second over its last samples, for display.
#pragma once

#include <memory>

#include "sup++/kcriticalsection.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/ktimer.h"

namespace KB {

class KB_EXPORT KThroughputTimer : public KTimer {
 public:
  // A sample is kept per whole second; after each sample at most this many are left.
  static constexpr unsigned int MAX_DATA_POINTS = 29;

  KThroughputTimer(unsigned int interval, char const* name);
  ~KThroughputTimer() override;

  // Forgets throughput and samples, then starts; the byte counter goes on from where it is.
  void Start() override;
  // Stops the timer, then forgets throughput and samples.
  void Stop() override;
  using KTimer::Stop;
  // One sample of the counter; with two or more samples the throughput is recomputed.
  void Run() override;

  void ReportData(unsigned long long bytes);
  void ReportTotalData(unsigned long long bytes);
  KQword GetCurrentBytesProcessed() const;
  // Bytes per second.
  KQword GetThroughput() const;
  unsigned int GetDataPointCount() const;
  // "<size>/sec", or with `perMinute` "<size of 60 s>/min  (<size>/sec)".
  KString GetThroughputDisplayString(bool perMinute) const;

 protected:
  void CalculateThroughput();
  void AddDataPoint();
  // The oldest to the newest sample; throws KError CRITICAL/36 with fewer than two.
  KQword CalculateAverageThroughput() const;
  KQword GetDataDelta() const;
  KQword GetTimeDelta() const;
  void UpdateBytesPerSecond(KQword const& bytesPerSecond);

 private:
  class KThroughputTimerPrivate;

  void ResetSamples();

  // All guarded by m_lock.
  KQword m_bytesProcessed;
  std::unique_ptr<KThroughputTimerPrivate> m_private;
  KQword m_throughput;
  KCriticalSection m_lock;
};

}  // namespace KB
