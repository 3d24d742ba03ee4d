// Recursive critical sections of the class layer and the scope lock every method locks through.
// A scope lock can give the section up completely for one polling pass and take it back to
// the same depth, which is how class-layer waits let other threads in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sup++/kbase.h"

namespace KB {

// Counts how deep the holding thread has locked; the locking itself is the derived class's.
class KB_EXPORT KCriticalSectionBase : public KBase {
 public:
  explicit KCriticalSectionBase(char const* name);
  ~KCriticalSectionBase() override;
  KCriticalSectionBase(KCriticalSectionBase const&) = delete;
  KCriticalSectionBase& operator=(KCriticalSectionBase const&) = delete;

  void Lock() const;
  void Unlock() const;
  // Meaningful only to the thread that holds the section.
  unsigned int GetLockCount() const;

 protected:
  virtual void LockOsd() const = 0;
  virtual void UnlockOsd() const = 0;

 private:
  // Changed only while the section is held; atomic so that a stray reader is no data race.
  mutable std::atomic<uint32_t> m_lockCount;
};

class KB_EXPORT KCriticalSection : public KCriticalSectionBase {
 public:
  explicit KCriticalSection(char const* name);
  // Gives back every level the destroying thread still holds.
  ~KCriticalSection() override;

 protected:
  void LockOsd() const override;
  void UnlockOsd() const override;

 private:
  mutable std::recursive_mutex m_mutex;
};

// Owned by one thread. Unlocks what it locked when it goes out of scope.
class KB_EXPORT KCritSecScopeLock : public KBase {
 public:
  KCritSecScopeLock(KCriticalSectionBase const& section, char const* name);
  ~KCritSecScopeLock() override;
  KCritSecScopeLock(KCritSecScopeLock const&) = delete;
  KCritSecScopeLock& operator=(KCritSecScopeLock const&) = delete;

  void Lock() const;
  // Ignored when this object holds nothing.
  void Unlock() const;
  // Releases every level the thread holds, this object's and others'.
  void ReWind() const;
  // Takes back what ReWind released: the other levels first, then this object's.
  void FastForward() const;
  // ReWind, one pass of the kernel's polling dispatch, FastForward.
  void PollingDispatch() const;

 private:
  KCriticalSectionBase const* m_section;
  mutable uint32_t m_held;
  mutable uint32_t m_releasedForeign;
  mutable uint32_t m_releasedOwn;
};

}  // namespace KB
