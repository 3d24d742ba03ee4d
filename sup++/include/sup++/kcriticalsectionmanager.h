// The process's record of which thread holds or waits for which critical section, filled only
// by code that signals it around its own lock operations. It spots a thread starting to wait
// for a section whose holder waits for a section the first thread holds, and can write the
// whole record to the log.
#pragma once

#include <memory>

#include "sup++/kcriticalsection.h"
#include "sup/semaphore.h"

namespace KB {

class KB_EXPORT KCriticalSectionManager {
 public:
  static constexpr unsigned int NO_THREAD = 0xFFFFFFFFu;

  // Throws KError CRITICAL/status when the manager lock cannot be made.
  KCriticalSectionManager();
  ~KCriticalSectionManager();
  KCriticalSectionManager(KCriticalSectionManager const&) = delete;
  KCriticalSectionManager& operator=(KCriticalSectionManager const&) = delete;

  // A section enters the record when it is first signalled.
  void RegisterCriticalSection(KCriticalSectionBase const* section);
  void DeRegisterCriticalSection(KCriticalSectionBase const* section);
  // Before the calling thread waits for the section.
  void SignalCriticalSectionLockAttempt(KCriticalSectionBase const* section);
  // Once the calling thread holds the section.
  void SignalCriticalSectionLock(KCriticalSectionBase const* section);
  void SignalCriticalSectionUnlock(KCriticalSectionBase const* section);

  // The first holder in the record's order, or NO_THREAD.
  unsigned int GetLockedThreadId(KCriticalSectionBase const* section) const;
  bool IsThreadInWaiting(KCriticalSectionBase const* section, unsigned int thread) const;
  // Whether other waits for the first section, in the record's order, that thread holds.
  bool CheckForCommonLock(unsigned int thread, unsigned int other) const;
  // One CRITICAL line per section and one per thread in it.
  void DumpLocks() const;

  class KCriticalSectionManagerPrv;

 private:
  class ScopeLock;

  std::unique_ptr<KCriticalSectionManagerPrv> m_private;
  // Lock order: the manager lock is the innermost; nothing else is taken while it is held
  // except the kernel's log lock.
  SVC_HANDLE m_lock;
  SVC_SEMAPHORE* m_lockRecord;
};

}  // namespace KB

// Dumps the process-wide manager's record; nothing while the class layer is not started.
SUP_EXPORT void CriticalSectionManagerDumpLocks(void);
