// A driver module for the kernel's tests. Its instance names choose what its driver does:
// "fail..." refuses to start, "hang..." never reports that it stopped; every other instance
// starts and stops at once. The probe of autodetection always says yes. Its instances are
// made by its own allocator, which marks them in their second text.
//
// ZQT_IOCMD_SLOW_CALL (zqt.h) stays inside the driver until the test lets it go, and then reads
// its instance's record, so that a stop or an unload under the call shows.
//
// Built in variants whose load entry misbehaves: ZQT_REFUSE registers and then refuses,
// ZQT_SILENT returns success without registering, ZQT_BARE has no load entry at all.
#include "zqt.h"

#include <cstring>
#include <new>

#include "driver_int.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kDriverType = 0x7001;
constexpr char kMarker[] = "zqt allocated";
constexpr char kMemoryTag[] = "Zqt: Instance";

// The object that embeds the kernel's instance record.
struct ZqtInstance {
  _tagSYSINS record;
  uint32_t starts;
};

bool NameBegins(const _tagSYSINS* instance, const char* prefix) {
  return std::strncmp(instance->name, prefix, std::strlen(prefix)) == 0;
}

uint32_t SlowCall(_tagSYSINS* instance, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* gate = static_cast<ZQT_GATE*>(arguments[0].value.pointer);
  gate->entered.store(1);
  gate->entered.notify_all();
  gate->release.wait(0);
  gate->starts.store(reinterpret_cast<ZqtInstance*>(instance)->starts);
  return SVC_OK;
}

uint32_t IoEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case ZQT_IOCMD_SLOW_CALL:
      return SlowCall(instance, arguments);
    case IOCMD_AUTODETECT:
      return SVC_OK;
    case IOCMD_START:
      if (NameBegins(instance, "fail")) return SVC_ACCESS_DENIED;
      ++reinterpret_cast<ZqtInstance*>(instance)->starts;
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      if (NameBegins(instance, "hang")) return SVC_OK;
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case IOCMD_CONFIGURATION:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t AllocateInstance(_tagSYSMOD*, _tagSYSINS** instance) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(ZqtInstance), 0, kMemoryTag, &memory);
  if (status != SVC_OK) return status;
  auto* object = new (memory) ZqtInstance{};
  Utf8ncpy(object->record.secondText, kMarker, sizeof object->record.secondText);
  *instance = &object->record;
  return SVC_OK;
}

uint32_t ReleaseInstance(_tagSYSINS* instance) {
  return SvcReleaseMemory(reinterpret_cast<ZqtInstance*>(instance));
}

_tagSYSMOD g_descriptor = {0,
                           kDriverType,
                           sizeof(ZqtInstance),
                           ZQT_NAME,
                           MODULE_FLAG_REENTRANT,
                           "Zqt test driver",
                           "$copyright1$",
                           "$copyright2$",
                           IoEntry,
                           AllocateInstance,
                           ReleaseInstance,
                           0,
                           nullptr,
                           nullptr};

}  // namespace

#if !defined(ZQT_BARE)
SUP_EXPORT uint32_t _ModuleLoad(void) {
#if defined(ZQT_SILENT)
  return SVC_OK;
#else
  uint32_t status = SvcRegisterModule(&g_descriptor);
#if defined(ZQT_REFUSE)
  if (status == SVC_OK) status = SVC_ACCESS_DENIED;
#endif
  return status;
#endif
}
#endif

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(&g_descriptor);
}
