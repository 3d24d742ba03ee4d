// Driver instances: named, running uses of a module, reached through INSTANCE handles and
// driven through their module's I/O entry; the instances of a profile and of autodetection;
// the registration data each instance keeps for the catalog.
#pragma once

#include "sup/base.h"
#include "sup/module.h"
#include "sup/variant.h"

// I/O command codes of the module and instance class; the top byte is the class.
enum : uint32_t {
  IOCMD_AUTODETECT = 0x1000001,     // 14 profile, 5 OS version, 5 OS type; no instance
  IOCMD_START = 0x1000002,          // 14 the start handle
  IOCMD_STOP = 0x1000003,           // no arguments
  IOCMD_CONFIGURATION = 0x1000004,  // 5 kind first, 107 data pointer fourth
  IOCMD_PRE_REGISTER = 0x1040007,
  IOCMD_POST_REGISTER = 0x1040008,  // 13 status, 14 connection
  IOCMD_FLAG_ANY_STATE = 0x40000,   // may reach an instance that is not running
};

// Load states (low byte of the state word) and the state flags above it.
enum : uint32_t {
  INSTANCE_STOPPED = 0,
  INSTANCE_RUNNING = 1,  // set by the driver
  INSTANCE_STOPPING = 2,
  INSTANCE_STARTING = 3,
  INSTANCE_LOAD_STATE_MASK = 0xFF,
  INSTANCE_FLAG_ENABLED = 0x100,  // without it: a refused duplicate
  INSTANCE_FLAG_REMOVED = 0x200,
  INSTANCE_FLAG_OBJECT_ID_VALID = 0x10000,
  INSTANCE_FLAG_UPDATE_PENDING = 0x400000,
};

enum : uint32_t {
  INSTANCE_NAME_BYTES = 256,
  INSTANCE_SECOND_TEXT_BYTES = 64,
  INSTANCE_CONTEXT_MENU_ENTRIES = 32,
  INSTANCE_REGISTRATION_WORDS = 24,
  INSTANCE_FIRST_REGISTRATION_WORD = 5,  // words below it are not the caller's
  INSTANCE_WORD_OS_TYPE = 5,
  INSTANCE_ANY = 0xFFFFFFFFu,  // a mask, type, type filter or command that matches every one
  // A module's own instance data begins this far into the record; a module that keeps data of
  // its own sets its descriptor's instance data size to this plus what it needs.
  SVC_INSTANCE_RECORD_BYTES = 1024,
};

// What a module may read of an instance's record.
struct SVC_INSTANCE_FACTS {
  SVC_HANDLE handle;
  SVC_HANDLE owner;  // the instance that created it (the support instance by default)
  uint32_t type;     // the module's driver type: for devices, the class id
  uint32_t state;    // the state word as it was read: load state in the low byte
  const char* name;  // valid while the instance is pinned
  SVC_GUID objectId;
  SVC_GUID guid;  // the instance id
  void* data;     // the module's part beyond SVC_INSTANCE_RECORD_BYTES; null when none
  uint32_t dataBytes;
};

// ---- Calling and testing ----
// 38 when the command lacks IOCMD_FLAG_ANY_STATE and the instance is not running or its stop
// has begun (which waits for calls in flight), 3 without an I/O entry, else the entry's status.
SUP_STATUS SvcCallDriver(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
SUP_STATUS SvcCallDriverByHandle(SVC_HANDLE instance, uint32_t command, SVC_VARIANT* arguments);
SUP_STATUS SvcIsValidInstanceIocmd(_tagSYSINS* instance, uint32_t command);
// 1 when the record exists and its load state is running, starting or stopping, else 0.
SUP_EXPORT uint32_t SvcIsInstanceRunning(_tagSYSINS* instance);
SUP_EXPORT uint32_t SvcIsValidInstance(_tagSYSINS* instance);
SUP_EXPORT uint32_t SvcIsInstanceRunningByHandle(SVC_HANDLE instance);
SUP_EXPORT uint32_t SvcIsValidInstanceByHandle(SVC_HANDLE instance);
// 1 when the handle can be pinned, else 0.
SUP_EXPORT uint32_t SvcIsInstanceHandleValid(SVC_HANDLE instance);
SUP_STATUS SvcGetInstanceTypeByHandle(SVC_HANDLE instance, uint32_t* type);
// The first instance in handle order that matches every key given: a null text or GUID,
// INSTANCE_ANY for mask, type and command, and owner 0 match all. 64 when none matches.
SUP_STATUS SvcFindInstanceEx(const char* name, const char* moduleName, const char* secondText,
                             const SVC_GUID* objectId, const SVC_GUID* guid, uint32_t mask,
                             uint32_t type, uint32_t command, SVC_VARIANT* arguments,
                             SVC_HANDLE owner, SVC_HANDLE* instance);

// ---- Life of an instance ----
// 36 for a missing name; 62 and the existing handle when an instance of that name (and type,
// unless the filter is INSTANCE_ANY) exists.
SUP_STATUS SvcAllocateInstance(SVC_HANDLE owner, uint32_t typeFilter, const char* moduleName,
                               const char* instanceName, SVC_HANDLE* instance);
// An instance whose I/O entry and type are the caller's; it pins the module "unk".
SUP_STATUS SvcAllocateVirtualInstance(SVC_HANDLE owner, const char* instanceName, uint32_t type,
                                      uint32_t dataSize, SVC_IO_ENTRY routine,
                                      SVC_HANDLE* instance);
// 37 for a refused duplicate; 0 without a call when the instance runs already.
SUP_STATUS SvcStartInstance(SVC_HANDLE instance, SVC_HANDLE startHandle);
// Refuses new calls, waits for those in flight elsewhere (reported every 180 s), then until the
// driver reports load state 0; one that does not do so within the stop bound gives 52 (traced).
SUP_STATUS SvcStopInstance(SVC_HANDLE instance);
// Stops the instance, releases the instances it owns (depth first), then itself.
SUP_STATUS SvcReleaseInstance(SVC_HANDLE instance);
SUP_STATUS SvcAllocateAndStartInstance(SVC_HANDLE startHandle, SVC_HANDLE owner,
                                       uint32_t typeFilter, const char* moduleName,
                                       const char* instanceName, SVC_HANDLE* instance);
SUP_STATUS SvcStopAndReleaseInstance(SVC_HANDLE instance);
// Always 0.
SUP_EXPORT uint32_t SvcStopAllInstancesOfType(uint32_t type);
SUP_EXPORT uint32_t SvcReleaseAllInstancesOfType(uint32_t type);
SUP_EXPORT uint32_t SvcStartAllInstancesOfType(uint32_t type, SVC_HANDLE startHandle);
// Allocates and starts the instances of the profile's section "modules" ("ioModules" when bit
// 1 of the OS flags is set) that belong to the owner name; the fatal error, or 0.
SUP_STATUS SvcLoadProfileInstances(SVC_HANDLE owner, SVC_HANDLE profile, const char* ownerName);
// Asks the module whether it applies (0: yes) and then allocates and starts the instance; the
// probe's answer.
SUP_STATUS SvcAutodetect(SVC_HANDLE profile, SVC_HANDLE owner, const char* moduleName,
                         const char* instanceName);
// Autodetects the candidates of the autodetection profile that belong to the owner name.
SUP_STATUS SvcAutodetectProfileInstances(SVC_HANDLE owner, SVC_HANDLE profile,
                                         const char* ownerName);

// ---- Registration data ----
// The record's own INSTANCE handle, for a module that names its instance as an owner. 36 for a
// null record or output.
SUP_STATUS SvcGetInstanceHandle(const _tagSYSINS* instance, SVC_HANDLE* handle);
// 36 for a null record or output.
SUP_STATUS SvcGetInstanceFacts(_tagSYSINS* instance, SVC_INSTANCE_FACTS* facts);
// Each change marks a registration update. Always 0 unless said otherwise.
SUP_EXPORT uint32_t SvcUpdateLoadState(_tagSYSINS* instance, uint32_t loadState);
// 3 for an index below 5, 36 for one above 23.
SUP_STATUS SvcUpdateRegistrationInfo(_tagSYSINS* instance, uint32_t index, uint32_t value);
SUP_STATUS SvcGetRegistrationInfo(_tagSYSINS* instance, uint32_t index, uint32_t* value);
// 36 for more than 32 entries.
SUP_STATUS SvcUpdateContextMenu(_tagSYSINS* instance, uint32_t count, const uint32_t* entries);
SUP_EXPORT uint32_t SvcUpdateConfigPage(_tagSYSINS* instance, uint32_t kind, uint32_t pageId,
                                        uint32_t recordSize);
SUP_EXPORT uint32_t SvcSetDriverRemoved(_tagSYSINS* instance);
