// Periodic work on a kernel timer: Run executes at every tick, at a fixed interval in
// milliseconds, on a kernel work thread, until Stop. Ticks can be paused; a Run that calls
// CheckPause waits while paused.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup++/kthread.h"

namespace KB {

class KB_EXPORT KTimer : public KThread {
 public:
  // With `delayFirst` the first tick comes one interval after the start, else at the kernel
  // timer service's next pass. An interval of 0 never ticks.
  KTimer(unsigned int interval, bool delayFirst, char const* name);
  ~KTimer() override;

  // Sets terminate, releases the kernel timer (waiting for a tick that is running) and clears
  // active. From the timer's own Run the kernel keeps the timer, so it stays active.
  void Stop(bool wait) override;
  void Stop() override;
  // True exactly while a kernel timer is held.
  bool IsActive() const override;

  // Pauses nest; Resume without a Pause leaves the count at 0.
  virtual void Pause();
  virtual void Resume();
  // Only while running: they change or read the kernel timer, never the interval the next
  // start uses. SetWaitInterval does nothing and GetWaitInterval is 0 when not running.
  virtual void SetWaitInterval(unsigned int milliseconds);
  virtual unsigned int GetWaitInterval() const;
  // For Run: waits while paused. True at once when terminated while paused, false once the
  // pause count is 0. The wait has no limit of its own: a Resume or a Stop ends it.
  virtual bool CheckPause();
  // Whether a Pause is outstanding.
  bool IsPaused() const { return m_pauseCount.load() != 0; }

 protected:
  void StartInternal() override;

 private:
  std::atomic<SVC_HANDLE> m_timer;
  unsigned int const m_interval;
  std::atomic<uint32_t> m_pauseCount;
  bool const m_delayFirst;
};

}  // namespace KB
