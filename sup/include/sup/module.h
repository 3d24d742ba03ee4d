// Modules: the descriptor a module registers from its load entry, finding and loading a module
// by its short name, its shared use by instances, and the process's fatal-error status.
#pragma once

#include "sup/base.h"
#include "sup/variant.h"

// The driver instance record; its layout belongs to the instance manager.
struct _tagSYSINS;
struct _tagSYSMOD;

// The driver routine of a module: serves one I/O command for an instance (null for the
// autodetection probe) and returns its status; 3 for a command it does not serve.
typedef uint32_t (*SVC_IO_ENTRY)(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
// Optional pair: the allocator creates the object that embeds the instance record, the
// releaser destroys it. The kernel uses them only when both are present.
typedef uint32_t (*SVC_INSTANCE_ALLOCATOR)(_tagSYSMOD* module, _tagSYSINS** instance);
typedef uint32_t (*SVC_INSTANCE_RELEASER)(_tagSYSINS* instance);

enum : uint32_t {
  MODULE_FLAG_REENTRANT = 0x1,  // more than one instance may be allocated
  MODULE_FLAG_BUILT_IN = 0x2,   // set by the loader; never unloaded
  MODULE_NAME_BYTES = 256,
  DRIVER_TYPE_SUPPORT = 0x403,
  DRIVER_TYPE_UNKNOWN = 0x508,  // also the type of a refused duplicate instance
};

// Owned by the module, usually a static record of its library.
struct _tagSYSMOD {
  SVC_HANDLE moduleHandle;    // filled by SvcRegisterModule, cleared by SvcDeregisterModule
  uint32_t driverType;        // instance type of every instance of the module
  uint32_t instanceDataSize;  // raised by the kernel to at least its instance record
  const char* shortName;      // compared without regard to case
  uint32_t flags;
  const char* description;  // with placeholders, e.g. "$product$ Software Bus"
  const char* notice1;      // "$copyright1$"
  const char* notice2;      // "$copyright2$"
  SVC_IO_ENTRY ioEntry;
  SVC_INSTANCE_ALLOCATOR allocateInstance;
  SVC_INSTANCE_RELEASER releaseInstance;
  uint32_t reserved;
  void* driverObject;  // the class library's driver object; not used by the kernel
  void* library;       // the loader's handle; null for built-in modules
};

// Called from a module's "_ModuleLoad", exactly once: a MODULE handle for the descriptor.
// 36 for a descriptor without a short name or one that is registered already.
SUP_STATUS SvcRegisterModule(_tagSYSMOD* module);
// Stops and releases every instance of the module and releases its handle. Always 0.
SUP_EXPORT uint32_t SvcDeregisterModule(_tagSYSMOD* module);
// Finds or loads the module (placeholders in the name are expanded) and hands out its handle
// and descriptor, pinned. A module that cannot be loaded gives the fallback module "unk".
SUP_STATUS SvcAllocateModule(const char* name, SVC_HANDLE* module, _tagSYSMOD** descriptor);
// Drops the caller's pin (the descriptor pointer is cleared) and unloads the module when it
// was the last.
SUP_STATUS SvcReleaseModule(SVC_HANDLE module, _tagSYSMOD** descriptor);
// A status other than 0 becomes the process's fatal error; 0 is ignored. Always 0.
SUP_EXPORT uint32_t SvcSetFatalError(uint32_t status);
SUP_EXPORT uint32_t SvcGetFatalError(void);
