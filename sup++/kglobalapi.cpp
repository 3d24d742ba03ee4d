// Start and stop of the class layer's three singletons and the exported ways to reach them.
#include "sup++/kglobalapi.h"

#include <new>

#include "sup++/kcriticalsectionmanager.h"
#include "sup++/kerror.h"
#include "sup++/kglobalbase.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"
#include "sup/trace.h"

KB::KGlobal* SupGlobal = nullptr;
KB::KCriticalSectionManager* SupCriticalSectionManager = nullptr;

namespace {

// The pointer goes first, so nothing reaches an object while it is being destroyed.
template <typename T>
void Destroy(T*& pointer) {
  T* object = pointer;
  pointer = nullptr;
  delete object;
}

// Every class-layer object checks for the tracker, so it comes first.
void CreateSingletons() {
  SupMemoryTracker = new KB::KMemoryTracker();
  SupCriticalSectionManager = new KB::KCriticalSectionManager();
  SupGlobal = KB::CreateGlobal();
  SupGlobal->Initialize();
}

uint32_t TryCreateSingletons() {
  try {
    CreateSingletons();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup++: The class layer failed to start");
    return SVC_BAD_ARGUMENT;
  }
}

}  // namespace

uint32_t SvcInitializeGlobal(void) {
  if (SupGlobal != nullptr || SupCriticalSectionManager != nullptr || SupMemoryTracker != nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t status = TryCreateSingletons();
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcDeinitializeGlobal());
  return status;
}

uint32_t SvcDeinitializeGlobal(void) {
  Destroy(SupGlobal);
  Destroy(SupCriticalSectionManager);
  Destroy(SupMemoryTracker);
  return SVC_OK;
}

KB::KGlobal* SvcGetGlobal(void) {
  return SupGlobal;
}

KB::KLog* SvcGetGlobalLogger(void) {
  return SupGlobal != nullptr ? &SupGlobal->GetLogger() : nullptr;
}

KB::KCriticalSectionManager* SvcGetCriticalSectionManager(void) {
  return SupCriticalSectionManager;
}
