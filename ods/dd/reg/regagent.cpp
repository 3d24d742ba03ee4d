// The registry agent's module (reg_int.h): its descriptor and I/O handler, the probe, the start
// and stop, the scan of the system-state container, and the open, backup, restore and close of
// the registry object.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "reg_int.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"
#include "utlwin.h"

namespace {

using namespace reg;

// The open registry objects, each with its bundle context; the lock guards the map alone (a
// backup or restore runs on the object's own context outside it).
struct Objects {
  std::mutex lock;
  std::map<_tagODSOBJECT*, BND_CTX*> open;
};

Objects& TheObjects() {
  static Objects objects;
  return objects;
}

BND_CTX* ContextOf(_tagODSOBJECT* object) {
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  const auto found = objects.open.find(object);
  return found == objects.open.end() ? nullptr : found->second;
}

uint32_t Probe() {
  return UtlIsNtFamily() != 0 && UtlIsOsVersionBetween(kVersionLow, kVersionHigh) != 0
             ? uint32_t{SVC_OK}
             : uint32_t{kStatusNotApplicable};
}

uint32_t Start(_tagSYSINS* instance) {
  Msg(kTraceMerge, "Reg: Registry merge type set to:%08X dr:%ld safe:%ld", 0u,
      static_cast<long>(SvcIsDrMode()), static_cast<long>(UtlIsSafeBoot()));
  SVC_HANDLE handle = 0;
  if (SvcGetInstanceHandle(instance, &handle) == SVC_OK) {
    uint64_t size = 0;
    uint32_t count = 0;
    RegMeasure(&size, &count, handle);
  }
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  FreeAddedList();
}

uint32_t Scan(uint32_t command, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
  if (arguments[0].value.u32 != kClassSystemState || command != IOCMD_ODS_SCAN_BEGIN) {
    return SVC_NO_MORE;
  }
  if (arguments[1].type != SVC_VT_POINTER || arguments[1].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  DTBOBJECT* object = &static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer)->current;
  std::memset(object, 0, sizeof *object);
  object->classId = kClassRegistry;
  object->kind = kScanKind;
  object->attributes = kScanFlags;
  const char* name = SvcGetMessagePtr(kMessageName);
  std::snprintf(object->name, sizeof object->name, "%s", name != nullptr ? name : "");
  uint64_t size = 0;
  uint32_t count = 0;
  RegMeasure(&size, &count, 0);
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
  return SVC_OK;
}

uint32_t Open(_tagODSOBJECT* object) {
  if (object->openMode == kOpenModeBackup || object->openMode == kOpenModeVerify) {
    object->value20 = 0;
    object->value45 = kAttribute45;
    object->value44 = kAttribute44;
  }
  auto* ctx = new BND_CTX{};
  BndInitContext(ctx, object, BndDataStreamCalls());
  // One registry object at a time on the machine.
  const uint32_t status = BndOpenObject(ctx, object->classId, 0);
  if (status != SVC_OK) {
    BndCloseContext(ctx);
    delete ctx;
    return status;
  }
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  BND_CTX*& slot = objects.open[object];
  if (slot != nullptr) {
    SUP_IGNORE_STATUS(BndCloseObject(slot, object->classId, 0));
    delete slot;
  }
  slot = ctx;
  return SVC_OK;
}

uint32_t Close(_tagODSOBJECT* object) {
  BND_CTX* ctx = nullptr;
  {
    Objects& objects = TheObjects();
    const std::lock_guard<std::mutex> hold(objects.lock);
    const auto found = objects.open.find(object);
    if (found == objects.open.end()) return SVC_OK;
    ctx = found->second;
    objects.open.erase(found);
  }
  const uint32_t status = BndCloseObject(ctx, object->classId, 0);
  delete ctx;
  return status;
}

uint32_t Backup(_tagODSOBJECT* object) {
  BND_CTX* ctx = ContextOf(object);
  if (ctx == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  uint64_t offset = 0;
  return RegBackupBundle(ctx, &offset);
}

uint32_t Restore(_tagODSOBJECT* object) {
  BND_CTX* ctx = ContextOf(object);
  return ctx == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : RegRestore(ctx, object);
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return Scan(command, arguments);
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[0].value.pointer == nullptr) {
        return SVC_BAD_ARGUMENT;
      }
      auto* object = static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
      if (command == IOCMD_ODS_OBJECT_OPEN) return Open(object);
      if (command == IOCMD_ODS_SERVICE_READ) return Backup(object);
      if (command == IOCMD_ODS_SERVICE_WRITE) return Restore(object);
      return Close(object);
    }
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE:
      return 3;
    case UTL_IOCMD_PROTECT_VALUE:
      if (arguments == nullptr || arguments[0].type != SVC_VT_PUTF8 ||
          arguments[1].type != SVC_VT_PUTF8) {
        return kStatusBadArgument;
      }
      return RegAddKeyNotToRestore(arguments[0].value.text, arguments[1].value.text);
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {kClassRegistry};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "reg", MODULE_FLAG_REENTRANT,
     "$product$ Registry Connector", "$copyright1$", "$copyright2$", AgtEntry<&g_module>, nullptr,
     nullptr, 0, nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

namespace reg {

uint32_t RegRestore(BND_CTX* ctx, _tagODSOBJECT* object) {
  uint64_t offset = 0;
  // The task record carries no registry option word of its own: the merge takes none.
  const uint32_t status = RegRestoreBundle(ctx, 0, &offset);
  if (status == SVC_OK) object->restoreEndFlags |= kRestartNeeded;
  return status;
}

}  // namespace reg

AGENT_MODULE* PrvRegModule() {
  return &g_module;
}
