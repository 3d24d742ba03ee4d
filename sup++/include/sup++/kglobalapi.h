// Start and stop of the class layer and the process-wide pointers to its three singletons:
// the memory tracker, the critical-section manager and the global object. The kernel's
// start-up and shut-down call the start and stop; every module reaches the objects here.
#pragma once

#include "sup/base.h"

namespace KB {
class KCriticalSectionManager;
class KGlobal;
class KLog;
}  // namespace KB

// Null outside the period between SvcInitializeGlobal and SvcDeinitializeGlobal (the memory
// tracker's pointer, SupMemoryTracker, is in "sup++/kmemorytracker.h").
extern KB_EXPORT KB::KGlobal* SupGlobal;
extern KB_EXPORT KB::KCriticalSectionManager* SupCriticalSectionManager;

// Makes the memory tracker, the critical-section manager and the global object, in this
// order, and registers the global object's event handler. On failure whatever was made is
// destroyed again and the status is returned; 36 while the singletons exist already.
SUP_STATUS SvcInitializeGlobal(void);
// Destroys the global object, the critical-section manager and the memory tracker, in this
// order; does nothing when they do not exist. Always 0.
SUP_STATUS SvcDeinitializeGlobal(void);

SUP_EXPORT KB::KGlobal* SvcGetGlobal(void);
// The global object's logger; valid only while the global object exists.
SUP_EXPORT KB::KLog* SvcGetGlobalLogger(void);
SUP_EXPORT KB::KCriticalSectionManager* SvcGetCriticalSectionManager(void);
