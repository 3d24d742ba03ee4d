// The agent module frame (frame.h).
#include "frame.h"

#include <cxxabi.h>

#include <atomic>
#include <new>

#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"

namespace {

template <typename Call>
uint32_t Guarded(const AGENT_MODULE* module, uint32_t command, Call call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(UTL_TRACE_CRITICAL, "Agt: %s: I/O command %8.8x ended by an exception",
        module->descriptor.shortName, command);
    return SVC_BAD_ARGUMENT;
  }
}

void DeregisterClasses(const AGENT_MODULE* module, _tagSYSINS* instance) {
  SVC_HANDLE handle = 0;
  if (SvcGetInstanceHandle(instance, &handle) != SVC_OK) return;
  // A class another instance holds stays with it (3000).
  for (uint32_t at = module->classCount; at > 0; --at) {
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, module->classes[at - 1]));
  }
}

void UnloadCatalog(const AGENT_MODULE* module) {
  if (module->catalog != nullptr) SUP_IGNORE_STATUS(SvcUnloadMessage(module->messageGroup));
}

// The frame's word of the instance, changed as an atomic: set once its start went through, so
// that only such an instance gives back a share of the class lock and its catalog. Null when the
// descriptor left no room for it.
uint32_t* StartedWord(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK || facts.data == nullptr ||
      facts.dataBytes < sizeof(uint32_t)) {
    return nullptr;
  }
  return static_cast<uint32_t*>(facts.data);
}

// The agent's own undoing of its setup, guarded like its other calls.
void StopAgent(const AGENT_MODULE* module, _tagSYSINS* instance) {
  if (module->stop == nullptr) return;
  SUP_IGNORE_STATUS(Guarded(module, IOCMD_STOP, [&] {
    module->stop(instance);
    return uint32_t{SVC_OK};
  }));
}

uint32_t Start(AGENT_MODULE* module, _tagSYSINS* instance) {
  uint32_t* word = StartedWord(instance);
  if (word == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  if (module->catalog != nullptr) {
    const uint32_t status = SvcLoadMessage(module->messageGroup, module->catalog);
    if (status != SVC_OK) return status;
  }
  SVC_HANDLE handle = 0;
  uint32_t status = SvcGetInstanceHandle(instance, &handle);
  // A class that another instance holds already (3033) stays with it; this one still runs.
  for (uint32_t at = 0; status == SVC_OK && at < module->classCount; ++at) {
    SUP_IGNORE_STATUS(OdsClsRegisterClass(&handle, module->classes[at]));
  }
  if (status == SVC_OK && module->start != nullptr) {
    status = Guarded(module, IOCMD_START, [&] { return module->start(instance); });
  }
  // The kernel starts and stops instances one at a time, so the first one makes the lock.
  if (status == SVC_OK && module->classLock && module->running.load() == 0) {
    status = BndInitClassLock(&module->lock);
    if (status != SVC_OK) StopAgent(module, instance);
  }
  if (status != SVC_OK) {
    DeregisterClasses(module, instance);
    UnloadCatalog(module);
    return status;
  }
  module->running.fetch_add(1);
  std::atomic_ref<uint32_t>(*word).store(1);
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

uint32_t Stop(AGENT_MODULE* module, _tagSYSINS* instance) {
  uint32_t* word = StartedWord(instance);
  const bool wasRunning = word != nullptr && std::atomic_ref<uint32_t>(*word).exchange(0) != 0;
  DeregisterClasses(module, instance);
  StopAgent(module, instance);
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
  if (wasRunning && module->running.fetch_sub(1) == 1 && module->classLock) {
    BndFreeClassLock(&module->lock);
  }
  // A failed start has given its catalog back already.
  if (wasRunning) UnloadCatalog(module);
  return SVC_OK;
}

// [0] number: shared; [1] pointer: the object.
uint32_t ClassLockCommand(AGENT_MODULE* module, uint32_t command, SVC_VARIANT* arguments) {
  if (!module->classLock || arguments == nullptr || arguments[0].type != SVC_VT_NUMBER ||
      arguments[1].type != SVC_VT_POINTER) {
    return UTL_STATUS_BAD_ARGUMENT;
  }
  auto* object = static_cast<_tagODSOBJECT*>(arguments[1].value.pointer);
  const uint32_t shared = arguments[0].value.u32;
  if (command == AGENT_IOCMD_LOCK) return BndAcquireClassLock(object, shared, &module->lock);
  return BndReleaseClassLock(object, shared, &module->lock);
}

}  // namespace

uint32_t AgtLoadModule(AGENT_MODULE* module) {
  return SvcRegisterModule(&module->descriptor);
}

uint32_t AgtUnloadModule(AGENT_MODULE* module) {
  return SvcDeregisterModule(&module->descriptor);
}

uint32_t AgtDefer(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return OdsClsClassIoCommand(instance, command, arguments);
}

uint32_t AgtIoCommand(AGENT_MODULE* module, _tagSYSINS* instance, uint32_t command,
                      SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
      return module->probe != nullptr ? Guarded(module, command, module->probe) : SVC_OK;
    case IOCMD_START:
      return Start(module, instance);
    case IOCMD_STOP:
      return Stop(module, instance);
    case AGENT_IOCMD_LOCK:
    case AGENT_IOCMD_UNLOCK:
      if (module->classLock) return ClassLockCommand(module, command, arguments);
      break;
    default:
      break;
  }
  return Guarded(module, command, [&] { return module->serve(instance, command, arguments); });
}
