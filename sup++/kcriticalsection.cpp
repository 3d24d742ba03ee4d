// Recursive critical sections and the scope lock that can give a section up for one polling
// pass and take it back to the same depth.
#include "sup++/kcriticalsection.h"

#include "sup/thread.h"

namespace KB {

KCriticalSectionBase::KCriticalSectionBase(char const* name) : KBase(name, true), m_lockCount(0) {}

KCriticalSectionBase::~KCriticalSectionBase() = default;

void KCriticalSectionBase::Lock() const {
  LockOsd();
  m_lockCount.fetch_add(1, std::memory_order_relaxed);
}

void KCriticalSectionBase::Unlock() const {
  m_lockCount.fetch_sub(1, std::memory_order_relaxed);
  UnlockOsd();
}

unsigned int KCriticalSectionBase::GetLockCount() const {
  return m_lockCount.load(std::memory_order_relaxed);
}

KCriticalSection::KCriticalSection(char const* name) : KCriticalSectionBase(name) {}

KCriticalSection::~KCriticalSection() {
  while (GetLockCount() != 0) Unlock();
}

void KCriticalSection::LockOsd() const {
  m_mutex.lock();
}

void KCriticalSection::UnlockOsd() const {
  m_mutex.unlock();
}

KCritSecScopeLock::KCritSecScopeLock(KCriticalSectionBase const& section, char const* name)
    : KBase(name, true), m_section(&section), m_held(0), m_releasedForeign(0), m_releasedOwn(0) {
  Lock();
}

KCritSecScopeLock::~KCritSecScopeLock() {
  FastForward();
  while (m_held != 0) Unlock();
}

void KCritSecScopeLock::Lock() const {
  m_section->Lock();
  ++m_held;
}

void KCritSecScopeLock::Unlock() const {
  if (m_held == 0) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    return;
  }
  --m_held;
  m_section->Unlock();
}

void KCritSecScopeLock::ReWind() const {
  if (m_held == 0) return;
  unsigned int depth = m_section->GetLockCount();
  while (m_held != 0) {
    Unlock();
    ++m_releasedOwn;
  }
  // What is left was taken by this thread outside this object.
  for (unsigned int level = m_releasedOwn; level < depth; ++level) {
    m_section->Unlock();
    ++m_releasedForeign;
  }
}

void KCritSecScopeLock::FastForward() const {
  for (; m_releasedForeign != 0; --m_releasedForeign) m_section->Lock();
  for (; m_releasedOwn != 0; --m_releasedOwn) Lock();
}

void KCritSecScopeLock::PollingDispatch() const {
  ReWind();
  SUP_IGNORE_STATUS(SvcPollingDispatch());
  FastForward();
}

}  // namespace KB
