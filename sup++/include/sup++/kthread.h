// Background work on kernel threads: a class derives, overrides Run and calls Start. Run
// executes once on a thread of its own; Stop asks it to end (Run polls IsTerminated) and can
// wait for it. An error Run throws is kept, so the owner can rethrow it with CheckRunError.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup/variant.h"

namespace KB {

// A derived class whose Run reaches its own members calls Stop() in its own destructor: the
// base's destructor waits too, but only after those members are gone.
class KB_EXPORT KThread : public KBase {
 public:
  static constexpr uint32_t STACK_SIZE = 0x20000;

  explicit KThread(char const* name);
  ~KThread() override;
  KThread(KThread const&) = delete;
  KThread& operator=(KThread const&) = delete;

  // Does nothing while active. A KError from StartInternal clears active and is thrown on.
  virtual void Start();
  // Sets terminate; with `wait`, returns once the run has ended. That wait has no limit (Run
  // must poll IsTerminated to end promptly) and is reported while it lasts; called from the
  // run itself it does not wait, as the run could never end.
  virtual void Stop(bool wait);
  virtual void Stop();
  virtual void Run();
  virtual bool IsTerminated() const;
  virtual bool IsActive() const;

  void SetActive(bool active);
  void SetTerminate(bool terminate);
  bool IsThreadActive() const;
  bool IsThreadTerminated() const;
  // Throws a copy of the error the last run threw, if it threw one.
  void CheckRunError() const;
  // The thread that last entered Run; 0 before the first run and after a run that failed.
  unsigned int GetRunThreadId() const;

 protected:
  // Resets the run error, runs Run and clears active. Nothing Run throws leaves it: a KError
  // becomes the run error as it is, anything else a CRITICAL error of its own.
  virtual void RunInternal();
  // Called by RunInternal once the run's error is kept and before active clears: the last
  // moment a run may touch its object, since the owner may destroy it once the run has ended.
  // Nothing it throws leaves RunInternal.
  virtual void RunEnding();
  // Asks the kernel for a detached thread that calls EntryPoint with this object.
  virtual void StartInternal();

  // Entry of kernel threads, work items and timer ticks alike: the first argument is a data
  // pointer to the object. Always 0.
  static uint32_t EntryPoint(uint32_t count, _tagVariant* args);
  // The data-pointer variant the entry point expects.
  _tagVariant SelfVariant();

  // Wakes waiters of WaitForState; call after changing what they wait for.
  void SignalStateChange() const;
  // Waits, without a limit and without reporting, until `done()` is true; rechecked at every
  // SignalStateChange.
  template <typename Done>
  void WaitForState(Done done) const {
    std::unique_lock<std::mutex> hold(m_stateMutex);
    m_stateChanged.wait(hold, done);
  }

 private:
  void StoreRunError(KError const& error);
  void WaitForRunEnd() const;
  bool IsCurrentRun() const;

  // Guards the run error.
  KCriticalSection m_lock;
  KError m_runError;
  std::atomic<uint32_t> m_runThreadId;
  std::atomic<bool> m_active;
  std::atomic<bool> m_terminate;
  // Only the wake-ups of waiters for the flags above (and a derived class's state); never held
  // while anything else is taken.
  mutable std::mutex m_stateMutex;
  mutable std::condition_variable m_stateChanged;
};

}  // namespace KB
