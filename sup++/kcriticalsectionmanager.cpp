// The record of critical-section holders and waiters, its deadlock check and its dump.
#include "sup++/kcriticalsectionmanager.h"

#include "semaphore_int.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/khashmap.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace KB {

namespace {

constexpr char kLockName[] = "Sup++: Critical section manager cs";

}  // namespace

// Queries here take no lock: the manager's public operations hold its lock around them.
class KCriticalSectionManager::KCriticalSectionManagerPrv {
 public:
  // Thread id to true while it holds the section, false while it waits for it.
  using ThreadMap = KHashMap<unsigned int, bool>;

  unsigned int HolderOf(KCriticalSectionBase const* section) const {
    auto found = record.find(section);
    if (found == record.end()) return NO_THREAD;
    for (auto const& [thread, holds] : found->second) {
      if (holds) return thread;
    }
    return NO_THREAD;
  }

  bool Waits(KCriticalSectionBase const* section, unsigned int thread) const {
    auto found = record.find(section);
    if (found == record.end()) return false;
    auto entry = found->second.find(thread);
    return entry != found->second.end() && !entry->second;
  }

  // Only the first section found that thread holds is looked at.
  bool CommonLock(unsigned int thread, unsigned int other) const {
    for (auto const& [section, threads] : record) {
      auto entry = threads.find(thread);
      if (entry != threads.end() && entry->second) return Waits(section, other);
    }
    return false;
  }

  KHashMap<KCriticalSectionBase const*, ThreadMap> record;
};

class KCriticalSectionManager::ScopeLock {
 public:
  explicit ScopeLock(KCriticalSectionManager const& manager) : m_manager(manager) {
    PrvLockResourceOrDie(m_manager.m_lock, m_manager.m_lockRecord);
  }
  ~ScopeLock() { PrvUnlockResourceOrDie(m_manager.m_lock, m_manager.m_lockRecord); }
  ScopeLock(ScopeLock const&) = delete;
  ScopeLock& operator=(ScopeLock const&) = delete;

 private:
  KCriticalSectionManager const& m_manager;
};

KCriticalSectionManager::KCriticalSectionManager()
    : m_private(new KCriticalSectionManagerPrv), m_lock(0), m_lockRecord(nullptr) {
  uint32_t status = SvcAllocateResourceLockEx(kLockName, &m_lock, &m_lockRecord);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "KCriticalSectionManager");
}

KCriticalSectionManager::~KCriticalSectionManager() {
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(m_lock, &m_lockRecord));
}

void KCriticalSectionManager::RegisterCriticalSection(KCriticalSectionBase const*) {}

void KCriticalSectionManager::DeRegisterCriticalSection(KCriticalSectionBase const* section) {
  ScopeLock lock(*this);
  m_private->record.erase(section);
}

void KCriticalSectionManager::SignalCriticalSectionLockAttempt(
    KCriticalSectionBase const* section) {
  ScopeLock lock(*this);
  unsigned int thread = SvcGetCurrentThreadIdEx();
  unsigned int holder = m_private->HolderOf(section);
  if (holder != NO_THREAD && m_private->CommonLock(thread, holder)) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
  }
  m_private->record[section][thread] = false;
}

void KCriticalSectionManager::SignalCriticalSectionLock(KCriticalSectionBase const* section) {
  ScopeLock lock(*this);
  m_private->record[section][SvcGetCurrentThreadIdEx()] = true;
}

void KCriticalSectionManager::SignalCriticalSectionUnlock(KCriticalSectionBase const* section) {
  ScopeLock lock(*this);
  m_private->record[section].erase(SvcGetCurrentThreadIdEx());
}

unsigned int KCriticalSectionManager::GetLockedThreadId(KCriticalSectionBase const* section) const {
  ScopeLock lock(*this);
  return m_private->HolderOf(section);
}

bool KCriticalSectionManager::IsThreadInWaiting(KCriticalSectionBase const* section,
                                                unsigned int thread) const {
  ScopeLock lock(*this);
  return m_private->Waits(section, thread);
}

bool KCriticalSectionManager::CheckForCommonLock(unsigned int thread, unsigned int other) const {
  ScopeLock lock(*this);
  return m_private->CommonLock(thread, other);
}

void KCriticalSectionManager::DumpLocks() const {
  ScopeLock lock(*this);
  for (auto const& [section, threads] : m_private->record) {
    Msg(TRACE_CRITICAL, "CSID: %p", static_cast<void const*>(section));
    for (auto const& [thread, holds] : threads) {
      Msg(TRACE_CRITICAL, "             THRID: %u:%u", thread, holds ? 1u : 0u);
    }
  }
}

}  // namespace KB

void CriticalSectionManagerDumpLocks(void) {
  try {
    KB::KCriticalSectionManager* manager = SvcGetCriticalSectionManager();
    if (manager != nullptr) manager->DumpLocks();
  } catch (...) {
    // Nothing may leave an exported function.
    Msg(TRACE_CRITICAL, "%s", "Sup++: Critical section dump failed");
  }
}
