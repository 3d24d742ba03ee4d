// Internals of modules, driver instances and the driver manager: the instance record's layout,
// the module manager's start and stop, the loader's OS layer and the seams tests use.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup/instance.h"
#include "sup/list.h"
#include "sup/module.h"

// The instance record. A module's allocator may embed it in a larger object; otherwise the
// handle table allocates it zero-filled with the module's instance data size.
//
// The state word, the service-request counter and the call word are changed by several threads
// and only through atomic operations; the load state is tested and set with compare-and-swap, so
// two starts (or stops) of one instance cannot both send their command. The call word counts the
// driver calls in flight through the instance and carries its stop's marks (instance.cpp); it
// stays out of the state word, which goes to the catalog as the instance's flags.
struct _tagSYSINS {
  SVC_HANDLE handle;  // this instance's INSTANCE handle
  SVC_HANDLE owner;   // the creator, or the support instance
  SVC_HANDLE module;  // pinned for the instance's life
  uint32_t instanceType;
  _tagSYSMOD* descriptor;
  char name[INSTANCE_NAME_BYTES];
  uint32_t contextMenu[INSTANCE_CONTEXT_MENU_ENTRIES];
  uint32_t registration[INSTANCE_REGISTRATION_WORDS];
  SVC_IO_ENTRY ioEntry;                   // null for a refused duplicate
  std::atomic<uint32_t> serviceRequests;  // requests being served through the registry
  std::atomic<uint32_t> stateWord;        // load state in the low byte, flags above it
  std::atomic<uint32_t> calls;            // driver calls in flight, and the stop's marks
  uint32_t lastStatus;                    // of the last start, or of the refusal
  uint32_t dataSize;                      // size used for the allocation
  SVC_GUID guid;                          // new for every allocation
  SVC_LIST diagnostics;                   // locked list of diagnostic items
  char secondText[INSTANCE_SECOND_TEXT_BYTES];
  SVC_GUID objectId;  // the catalog object's id; all zero when not known
};

// Trace classes of this component.
enum : uint32_t {
  TRACE_REGISTRAR = 2,
  TRACE_MODULE = 3,
};

// Support texts of this component.
enum : uint32_t {
  MSG_INSTANCE_STATUS = 0x2800B3,  // takes the status and its error text
  MSG_DRIVER_REMOVED = 0x28003E,   // appended to the name of a removed driver
  MSG_OS_PREFIX = 0x280006,        // exclusion base common to every OS
  MSG_SECTION_SUFFIX_FIRST = 0x280008,
  MSG_AUTODETECT_PROFILE = 0x280027,
};

// The module manager: the module lock and the wait of instance stops. Counted, so that every
// manager that allocates instances may start it; the last stop releases it.
[[nodiscard]] uint32_t PrvInitModuleManager(void);
uint32_t PrvDeinitModuleManager(void);

// The module lock serialises finding, loading and unloading modules and allocating instances.
// The holding thread may take it again (a module's load or unload entry, or an event handler
// of a module event, may allocate or release).
// False when the module manager is not running; the lock is then not taken.
bool PrvLockModules(void);
void PrvUnlockModules(void);

// The hand-over between SvcRegisterModule inside a module's load entry and the loader.
void PrvForgetRegisteredModule(void);
_tagSYSMOD* PrvGetRegisteredModule(void);

// The instance manager's part of the module manager: the wait of stops for their drivers.
[[nodiscard]] uint32_t PrvInitInstanceManager(void);
void PrvDeinitInstanceManager(void);

// Stops and releases every instance of the module.
void PrvReleaseInstancesOfModule(SVC_HANDLE module);

// The built-in modules "sup" and "unk" (driver manager).
_tagSYSMOD* PrvGetBuiltInModule(const char* shortName);

// The Linux loader. Loads the library at the full path, calls its "_ModuleLoad" and stores
// the library handle in the descriptor it registered: 40 when the library cannot be opened,
// 41 when it exports no "_ModuleLoad" or that entry returned 0 without registering, else the
// entry's status.
[[nodiscard]] uint32_t OsdLoadModule(const char* path);
// Calls the library's "_ModuleUnload" when it has one and closes it. Always 0.
uint32_t OsdUnloadModule(_tagSYSMOD* descriptor);

// Test point (sup/fault.h) of the bound of a stop waiting for its driver to report load
// state 0 (default 60,000 ms).
constexpr char kPrvInstanceStopWaitPoint[] = "instance stop wait";

// Support service of the built-in driver "sup" and the fallback driver "unk".
uint32_t PrvSupIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
uint32_t PrvUnkIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
