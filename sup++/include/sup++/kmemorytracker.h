// Memory tracker of the class layer: which class-layer objects are alive, so that those still
// alive when the class layer stops can be listed. It is the first object the class layer's
// start creates and the last its stop destroys; every class-layer object checks for it.
#pragma once

#include "sup++/khashmap.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace KB {

class KBase;

class KB_EXPORT KMemoryTracker {
 public:
  // Tracking is on only when asked for and the tracker lock could be made.
  explicit KMemoryTracker(bool enabled = false);
  // Lists what is still registered.
  ~KMemoryTracker();
  KMemoryTracker(KMemoryTracker const&) = delete;
  KMemoryTracker& operator=(KMemoryTracker const&) = delete;

  bool IsEnabled() const { return m_enabled; }
  // Registers the object under its trace name; a second call renames it.
  void AddMemoryTrack(KBase const* object);
  void RemoveMemoryTrack(KBase const* object);
  // "Sup++: Unreleased object: %s" under RESOURCE for every entry; takes no lock.
  void LogTrackedEntries() const;

 private:
  KHashMap<KBase const*, KString> m_map;
  SVC_HANDLE m_lock;
  bool m_enabled;
};

}  // namespace KB

// The process's tracker; null while the class layer is not started.
extern KB_EXPORT KB::KMemoryTracker* SupMemoryTracker;
