// Periodic work on a kernel timer, with nesting pauses that a running tick can wait out.
#include "sup++/ktimer.h"

#include "sup/status.h"
#include "sup/timer.h"

namespace KB {

KTimer::KTimer(unsigned int interval, bool delayFirst, char const* name)
    : KThread(name), m_timer(0), m_interval(interval), m_pauseCount(0), m_delayFirst(delayFirst) {}

KTimer::~KTimer() {
  KTimer::Stop();
}

// Every tick runs RunInternal on a work thread through the shared entry point.
void KTimer::StartInternal() {
  _tagVariant self = SelfVariant();
  SVC_HANDLE timer = 0;
  uint32_t status = SvcAllocateTimerEx(EntryPoint, GetDerivedName(), m_interval,
                                       m_delayFirst ? 1 : 0, 0, &self, &timer);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "StartInternal");
  m_timer.store(timer);
}

bool KTimer::IsActive() const {
  return m_timer.load() != 0;
}

void KTimer::Stop(bool) {
  Stop();
}

// From the timer's own tick the kernel refuses the release (36): the handle is kept then, so
// that a later Stop from elsewhere still releases the timer. Any other failure means the
// handle names no timer any more.
void KTimer::Stop() {
  SetTerminate(true);
  SVC_HANDLE timer = m_timer.load();
  if (timer == 0) return;
  if (SvcReleaseTimer(timer) == SVC_BAD_ARGUMENT) return;
  m_timer.compare_exchange_strong(timer, 0);
  SetActive(false);
}

void KTimer::Pause() {
  m_pauseCount.fetch_add(1);
}

void KTimer::Resume() {
  uint32_t count = m_pauseCount.load();
  while (count != 0 && !m_pauseCount.compare_exchange_weak(count, count - 1)) {
  }
  SignalStateChange();
}

bool KTimer::CheckPause() {
  WaitForState([this] { return m_pauseCount.load() == 0 || IsTerminated(); });
  return m_pauseCount.load() != 0;
}

unsigned int KTimer::GetWaitInterval() const {
  SVC_HANDLE timer = m_timer.load();
  if (timer == 0) return 0;
  uint32_t frequency = 0;
  uint32_t status = SvcGetTimerFrequency(timer, &frequency);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "GetWaitInterval");
  return frequency;
}

void KTimer::SetWaitInterval(unsigned int milliseconds) {
  SVC_HANDLE timer = m_timer.load();
  if (timer == 0) return;
  uint32_t status = SvcSetTimerFrequency(timer, milliseconds);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "SetWaitInterval");
}

}  // namespace KB
