// Memory tracker of the class layer.
#include "sup++/kmemorytracker.h"

#include "semaphore_int.h"
#include "sup++/kbase.h"
#include "sup++/kerrorbase.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

KB::KMemoryTracker* SupMemoryTracker = nullptr;

namespace KB {

namespace {

constexpr char kLockName[] = "Sup++: Memory tracker lock";

// Holds the tracker lock for one map change, also when the change throws.
class TrackerLock {
 public:
  explicit TrackerLock(SVC_HANDLE lock) : m_lock(lock) { PrvLockResourceOrDie(m_lock); }
  ~TrackerLock() { PrvUnlockResourceOrDie(m_lock); }
  TrackerLock(TrackerLock const&) = delete;
  TrackerLock& operator=(TrackerLock const&) = delete;

 private:
  SVC_HANDLE m_lock;
};

}  // namespace

KMemoryTracker::KMemoryTracker(bool enabled) : m_lock(0), m_enabled(false) {
  // Without its lock the tracker could not serialise threads, so it stays off.
  if (SvcAllocateResourceLock(kLockName, &m_lock) != SVC_OK) return;
  m_enabled = enabled;
}

KMemoryTracker::~KMemoryTracker() {
  if (m_lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(m_lock));
  LogTrackedEntries();
}

void KMemoryTracker::AddMemoryTrack(KBase const* object) {
  if (!m_enabled) return;
  TrackerLock hold(m_lock);
  m_map[object] = object->GetDerivedName();
}

void KMemoryTracker::RemoveMemoryTrack(KBase const* object) {
  if (!m_enabled) return;
  TrackerLock hold(m_lock);
  m_map.erase(object);
}

void KMemoryTracker::LogTrackedEntries() const {
  for (auto const& entry : m_map) {
    Msg(TRACE_RESOURCE, "Sup++: Unreleased object: %s", static_cast<char const*>(entry.second));
  }
}

}  // namespace KB
