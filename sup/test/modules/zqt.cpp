// A driver module for the kernel's tests. Its instance names choose what its driver does:
// "fail..." refuses to start, "hang..." never reports that it stopped; every other instance
// starts and stops at once. The probe of autodetection always says yes. Its instances are
// made by its own allocator, which marks them in their second text.
//
// Built in variants whose load entry misbehaves: ZQT_REFUSE registers and then refuses,
// ZQT_SILENT returns success without registering, ZQT_BARE has no load entry at all.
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

uint32_t IoEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  switch (command) {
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
