// A timer that samples a byte counter and keeps the average bytes per second over its last
// samples. Samples are keyed by whole seconds of the kernel's monotonic clock, so a change of
// the wall clock cannot bend the average.
#include "sup++/kthroughputtimer.h"

#include <cstdint>
#include <map>
#include <typeinfo>

#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kutil.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "thread_int.h"

namespace KB {

namespace {

// A sample that leaves this many points drops the oldest.
constexpr std::size_t kPointLimit = KThroughputTimer::MAX_DATA_POINTS + 1;
constexpr char kTooFewPoints[] = "At least 2 data points required ";

}  // namespace

class KThroughputTimer::KThroughputTimerPrivate {
 public:
  // Second of the clock -> the byte counter then.
  std::map<uint64_t, uint64_t> points;
};

KThroughputTimer::KThroughputTimer(unsigned int interval, char const* name)
    : KTimer(interval, false, name),
      m_bytesProcessed(0),
      m_private(new KThroughputTimerPrivate),
      m_throughput(0),
      m_lock("KCriticalSection") {}

KThroughputTimer::~KThroughputTimer() {
  KThroughputTimer::Stop();
}

void KThroughputTimer::ResetSamples() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_throughput = 0;
  m_private->points.clear();
}

void KThroughputTimer::Start() {
  if (IsActive()) return;
  ResetSamples();
  KThread::Start();
}

// The lock is free while the timer goes, since a running tick takes it; the samples are
// forgotten after that, so no last tick can leave one behind.
void KThroughputTimer::Stop() {
  KTimer::Stop();
  ResetSamples();
}

void KThroughputTimer::Run() {
  CalculateThroughput();
}

void KThroughputTimer::ReportData(unsigned long long bytes) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_bytesProcessed += KQword(bytes);
}

void KThroughputTimer::ReportTotalData(unsigned long long bytes) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_bytesProcessed = KQword(bytes);
}

KQword KThroughputTimer::GetCurrentBytesProcessed() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_bytesProcessed;
}

KQword KThroughputTimer::GetThroughput() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_throughput;
}

unsigned int KThroughputTimer::GetDataPointCount() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return static_cast<unsigned int>(m_private->points.size());
}

void KThroughputTimer::CalculateThroughput() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  AddDataPoint();
  if (m_private->points.size() > 1) UpdateBytesPerSecond(CalculateAverageThroughput());
}

void KThroughputTimer::AddDataPoint() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto& points = m_private->points;
  points[PrvGetKernelMilliseconds() / 1000] = m_bytesProcessed.GetDword64();
  if (points.size() >= kPointLimit) points.erase(points.begin());
}

KQword KThroughputTimer::CalculateAverageThroughput() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_private->points.size() < 2) {
    if (SvcIsMessageEnabled(TRACE_CRITICAL) != 0) {
      KLog* log = SvcGetGlobalLogger();
      if (log != nullptr) {
        *log << TRACE_CRITICAL << typeid(*this) << " " << kTooFewPoints << KLogTypes::ENDL;
      }
    }
    KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "CalculateAverageThroughput");
  }
  return GetDataDelta() / GetTimeDelta();
}

KQword KThroughputTimer::GetDataDelta() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto const& points = m_private->points;
  if (points.empty()) return KQword(0);
  return KQword(points.rbegin()->second) - KQword(points.begin()->second);
}

KQword KThroughputTimer::GetTimeDelta() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto const& points = m_private->points;
  if (points.empty()) return KQword(0);
  return KQword(points.rbegin()->first) - KQword(points.begin()->first);
}

void KThroughputTimer::UpdateBytesPerSecond(KQword const& bytesPerSecond) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_throughput = bytesPerSecond;
}

KString KThroughputTimer::GetThroughputDisplayString(bool perMinute) const {
  KQword perSecond = GetThroughput();
  KString text = KUtil::ConvertToDisplaySize(perSecond);
  if (!perMinute) return text + "/sec";
  KString minute = KUtil::ConvertToDisplaySize(KQword(60 * perSecond.GetDword64()));
  return minute + "/min  (" + text + "/sec)";
}

}  // namespace KB
