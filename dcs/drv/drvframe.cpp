// The driver frame (drvframe.h): the load entries, the start and stop sequences and the
// guarded dispatch that every driver and formatter module shares.
#include "drvframe.h"

#include <cxxabi.h>

#include <atomic>
#include <new>

#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Out of memory is 14; any other exception a CRITICAL line and 36.
template <typename Call>
uint32_t Guarded(const DRV_MODULE* module, uint32_t code, Call call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds as this exception under glibc; swallowing it here instead of
    // passing it on would abort the process.
    throw;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Drv: %s: I/O command %8.8x ended by an exception",
        module->descriptor.shortName, code);
    return SVC_BAD_ARGUMENT;
  }
}

// Set once the message catalog is loaded and cleared when it is given back, so that loads and
// unloads pair up per instance.
constexpr uint32_t kCatalogHeld = 0x1;

// The frame's word of the instance, read and changed as an atomic; null when there is no room.
uint32_t* FrameWordOf(const DRV_MODULE* module, _tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  // The sum is taken in 64 bits so that a large offset cannot wrap past the check; an offset of
  // 100 needs at least 108 bytes of data.
  if (facts.data == nullptr || uint64_t{module->frameOffset} + DRV_FRAME_BYTES > facts.dataBytes) {
    return nullptr;
  }
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(facts.data) + module->frameOffset);
}

void ReleaseCatalog(const DRV_MODULE* module, _tagSYSINS* instance) {
  uint32_t* word = FrameWordOf(module, instance);
  if (word == nullptr) return;
  // fetch_and yields the word as it was, so when two stops meet, just the one that still saw the
  // bit set unloads the catalog.
  const uint32_t was = std::atomic_ref<uint32_t>(*word).fetch_and(~kCatalogHeld);
  if ((was & kCatalogHeld) != 0) SUP_IGNORE_STATUS(SvcUnloadMessage(module->messageGroup));
}

// Base stop and the module's release, then the catalog and state 0 whatever became of them,
// so the kernel's stop never waits for a state that does not come.
uint32_t Stop(const DRV_MODULE* module, _tagSYSINS* instance) {
  // This guard lies inside the one in DrvIoCommand so that an ordinary exception from the base
  // class or the release ends here and the two steps below still run.
  uint32_t status = Guarded(module, IOCMD_STOP, [&] {
    uint32_t base = SVC_OK;
    // A failing base stop does not keep the module from releasing; its status is held back and
    // returned at the end.
    if (module->base != nullptr) base = module->base(instance, IOCMD_STOP, nullptr);
    if (module->release != nullptr) module->release(instance);
    return base;
  });
  ReleaseCatalog(module, instance);
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
  return status;
}

uint32_t Start(const DRV_MODULE* module, _tagSYSINS* instance, SVC_VARIANT* arguments) {
  uint32_t* word = FrameWordOf(module, instance);
  if (word == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcLoadMessage(module->messageGroup, module->catalog);
  if (status != SVC_OK) return status;
  // Marked before the base class starts, so that the Stop after a failed start finds the bit and
  // gives the catalog back. A failed load returned earlier with nothing to undo.
  std::atomic_ref<uint32_t>(*word).fetch_or(kCatalogHeld);
  status = Guarded(module, IOCMD_START, [&] {
    uint32_t started = SVC_OK;
    if (module->base != nullptr) started = module->base(instance, IOCMD_START, arguments);
    if (started == SVC_OK && module->start != nullptr) started = module->start(instance);
    return started;
  });
  if (status != SVC_OK) {
    // The undo also runs the base stop and the module's release when the base start itself failed.
    // Its status is dropped, since the caller needs the reason for the failed start.
    SUP_IGNORE_STATUS(Stop(module, instance));
    return status;
  }
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
  return SVC_OK;
}

uint32_t Dispatch(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                  SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_AUTODETECT:
      // Answered from the descriptor alone, as a probe may come with a null instance.
      return module->probe;
    case IOCMD_START:
      return Start(module, instance, arguments);
    case IOCMD_STOP:
      return Stop(module, instance);
    default:
      if (instance == nullptr) return SVC_BAD_ARGUMENT;
      return module->serve != nullptr ? module->serve(instance, code, arguments)
                                      : DrvDefer(module, instance, code, arguments);
  }
}

}  // namespace

uint32_t DrvLoadModule(DRV_MODULE* module) {
  SUP_IGNORE_STATUS(SvcRegisterModule(&module->descriptor));
  return SVC_OK;
}

uint32_t DrvUnloadModule(DRV_MODULE* module) {
  SUP_IGNORE_STATUS(SvcDeregisterModule(&module->descriptor));
  return SVC_OK;
}

uint32_t DrvIoCommand(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                      SVC_VARIANT* arguments) {
  return Guarded(module, code, [&] { return Dispatch(module, instance, code, arguments); });
}

uint32_t DrvDefer(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                  SVC_VARIANT* arguments) {
  if (module->base == nullptr) return SVC_NOT_HANDLED;
  return module->base(instance, code, arguments);
}

void* DrvModuleData(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t bytes) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  // The module's part begins behind the frame's 8 bytes: with a frame offset of 100 it starts at
  // 108, and a request for 20 bytes needs 128 in the instance.
  const uint64_t offset = uint64_t{module->frameOffset} + DRV_FRAME_BYTES;
  if (facts.data == nullptr || offset + bytes > facts.dataBytes) return nullptr;
  return static_cast<uint8_t*>(facts.data) + offset;
}
