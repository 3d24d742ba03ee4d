// Typed handles: every kernel object that outlives a call is named, pinned and released by handle.
#pragma once

#include "sup/base.h"

// Handle types: group number in bits 16-31, type number in bits 0-15.
enum : uint32_t {
  // The high half selects the group and the low half the type within it: 0x10001 >> 16 is 1 and
  // 0x10001 & 0xFFFF is 1. Both halves are needed to tell types apart, because the low number
  // starts again in the next group.
  HANDLE_TYPE_INSTANCE = 0x10001,
  HANDLE_TYPE_TIMER = 0x10002,
  HANDLE_TYPE_CRS = 0x10003,
  HANDLE_TYPE_PROFILE = 0x10004,
  HANDLE_TYPE_MODULE = 0x10005,
  HANDLE_TYPE_COMPRESS = 0x10006,
  // Numbers within a group are not contiguous (0x10006 is followed by 0x10009), so a loop over a
  // group must tolerate values that have no type.
  HANDLE_TYPE_STREAM = 0x10009,
  HANDLE_TYPE_FAT = 0x1000A,
  HANDLE_TYPE_HELP = 0x1000B,
  HANDLE_TYPE_EVENT = 0x1000C,
  HANDLE_TYPE_WINDOW = 0x1000D,
  HANDLE_TYPE_FORM = 0x1000E,
  HANDLE_TYPE_MENU = 0x1000F,
  HANDLE_TYPE_TEST = 0x10010,
  HANDLE_TYPE_BROWSE = 0x10011,
  HANDLE_TYPE_ASYNC_CONTEXT = 0x10012,
  HANDLE_TYPE_MACRO = 0x10013,
  HANDLE_TYPE_SHELL_COMMAND = 0x10014,
  HANDLE_TYPE_HTTP = 0x10015,
  HANDLE_TYPE_PACK = 0x10016,
  HANDLE_TYPE_SIGNING = 0x10017,
  HANDLE_TYPE_SHA1 = 0x10018,
  HANDLE_TYPE_MD5 = 0x10019,
  HANDLE_TYPE_SEM = 0x20001,
  // Same low half as HANDLE_TYPE_INSTANCE and HANDLE_TYPE_SEM; only group 3 in the high half sets
  // it apart.
  HANDLE_TYPE_FILE = 0x30001,
  HANDLE_TYPE_RECORD = 0x30002,
  HANDLE_TYPE_INDEX = 0x30003,
  HANDLE_TYPE_CURSOR = 0x30004,
  HANDLE_TYPE_DISK = 0x30005,
  HANDLE_TYPE_PARTITION = 0x30006,
  HANDLE_TYPE_CONNECTION = 0x40001,
  HANDLE_TYPE_SESSION = 0x40002,
  HANDLE_TYPE_WORK = 0x50001,
  HANDLE_TYPE_ENTCTX = 0x60001,
  HANDLE_TYPE_ENTVIEW = 0x60002,
  HANDLE_TYPE_ENTMON = 0x60003,
  HANDLE_TYPE_ODSSCAN = 0x70001,
  HANDLE_TYPE_ODSOBJECT = 0x70002,
  HANDLE_TYPE_ODSEXEC = 0x70003,
  HANDLE_TYPE_ODSTSK = 0x70004,
  HANDLE_TYPE_DCSCTX = 0x80001,
  HANDLE_TYPE_DCS_ALLOC = 0x80002,
  HANDLE_TYPE_VIEW = 0x90001,
  HANDLE_TYPE_MEDIA = 0x90002,
  HANDLE_TYPE_DTBCUR = 0x90003,
  HANDLE_TYPE_CVT_FILE = 0x90004,
  HANDLE_TYPE_LOADER_ENTRY = 0x90005,
  HANDLE_TYPE_DEVICE_CLASS_INFO = 0x90006,
  HANDLE_TYPE_LOADER_CLASS_INFO = 0x90007,
  HANDLE_TYPE_TASK = 0xA0001,
  HANDLE_TYPE_QUEUE = 0xA0002,
  HANDLE_TYPE_TASK_DEVICE = 0xA0003,
  HANDLE_TYPE_REGISTERED_OBJECT = 0xB0001,
  HANDLE_TYPE_ALERT = 0xC0001,
  HANDLE_TYPE_DTB_SESSION = 0xD0001,
  HANDLE_TYPE_DRMIMAGE = 0xE0001,
  HANDLE_TYPE_DR6_RECOVERY_CONTEXT = 0xE0002,
  HANDLE_TYPE_K_ENTOBJENUM = 0xF0001,
  HANDLE_TYPE_K_ENTJOB = 0xF0002,
  HANDLE_TYPE_K_ENTODSOBJECT = 0xF0003,
  HANDLE_TYPE_K_SYSIO = 0xF0004,
  HANDLE_TYPE_K_FILE = 0xF0005,
  HANDLE_TYPE_K_FILEENUM = 0xF0006,
  HANDLE_TYPE_K_MEMORY = 0xF0007,
  // Another gap: 0xF0007 is followed by 0xF0009, and further down 0xF000A by 0xF000E.
  HANDLE_TYPE_K_CONNECTION = 0xF0009,
  HANDLE_TYPE_K_SIMGR = 0xF000A,
  HANDLE_TYPE_K_SYSOBJIMP = 0xF000E,
  HANDLE_TYPE_K_CLIENTCTX = 0xF000F,
};

// Handle descriptor flags.
enum : uint32_t {
  // Each flag is a bit of its own, so they combine: a handle both allocated and ready has 0x3 set.
  HANDLE_FLAG_ALLOCATED = 0x1,
  // Separate from the allocated bit, so a handle can exist while it is not ready.
  HANDLE_FLAG_READY = 0x2,
  HANDLE_FLAG_OWNS_MEMORY = 0x4,
  HANDLE_FLAG_REPORTED = 0x8,
};

struct SVC_HANDLE_INFO {
  uint32_t pinCount;
  uint32_t type;
  uint32_t flags;
  // Read together with owner: a handle is named by its type and value, here as in the calls below.
  uint32_t ownerType;
  SVC_HANDLE owner;
  char description[256];
};

// Enumeration callback: a result other than 0 ends the walk (2 moves on to the next group).
typedef uint32_t (*SVC_HANDLE_ENUM_CALLBACK)(uint32_t type, SVC_HANDLE handle);

// Yields the handle and its object together, so the creator can fill the object before
// SvcSetHandleReady.
SUP_STATUS SvcAllocateHandle(uint32_t type, uint32_t size, const char* tag, SVC_HANDLE* handle,
                             void** object);
SUP_STATUS SvcSetHandleReady(uint32_t type, SVC_HANDLE handle);
// Pairs with SvcPutPointerEx under the same type and handle. A pin that is never put back makes
// SvcSetHandleNotReadyTimeout end with 52.
SUP_STATUS SvcGetPointerEx(void* unused1, uint32_t unused2, uint32_t type, SVC_HANDLE handle,
                           void** object);
SUP_STATUS SvcPutPointerEx(void* unused1, uint32_t unused2, uint32_t type, SVC_HANDLE handle,
                           void** object);
// Hands back the object, so that its contents can be torn down before SvcReleaseHandle.
SUP_STATUS SvcSetHandleNotReady(uint32_t type, SVC_HANDLE handle, void** object);
SUP_STATUS SvcSetHandleNotReadyEx(uint32_t type, SVC_HANDLE handle, void** object);
// Withdraws the handle and waits at most timeoutMs for its pins to go: 0 and the object once
// they are gone; 52 when pins remain, with the handle ready again as before the call.
SUP_STATUS SvcSetHandleNotReadyTimeout(uint32_t type, SVC_HANDLE handle, uint32_t timeoutMs,
                                       void** object);
// Takes no object pointer: whatever the object refers to must be fetched from it before this call.
SUP_STATUS SvcReleaseHandle(uint32_t type, SVC_HANDLE handle);
// With other threads pinning, the count may be out of date as soon as it is returned.
SUP_STATUS SvcGetHandleReferenceCount(uint32_t type, SVC_HANDLE handle, uint32_t* count);
SUP_STATUS SvcGetHandleInfo(uint32_t type, SVC_HANDLE handle, SVC_HANDLE_INFO* info);
SUP_STATUS SvcSetOwner(uint32_t type, SVC_HANDLE handle, uint32_t ownerType, SVC_HANDLE owner);
SUP_STATUS SvcGetOwner(uint32_t type, SVC_HANDLE handle, uint32_t* ownerType, SVC_HANDLE* owner);
SUP_STATUS SvcCheckOwner(uint32_t type, SVC_HANDLE handle, uint32_t ownerType, SVC_HANDLE owner);
SUP_STATUS SvcSetMonitoredHandle(uint32_t type, SVC_HANDLE handle);
// The handle is both input and output: the walk's position lives in the caller's variable.
SUP_STATUS SvcGetNextHandle(uint32_t type, SVC_HANDLE* handle);
// The group comes from the high half of the type: 0x30002 selects group 3.
SUP_STATUS SvcGetNextHandleInGroup(uint32_t type, SVC_HANDLE* handle);
// The callback receives no user pointer, so any state it needs must be kept elsewhere.
SUP_STATUS SvcEnumHandlesEx(uint32_t type, uint32_t ownerType, SVC_HANDLE owner,
                            SVC_HANDLE_ENUM_CALLBACK callback);
SUP_STATUS SvcEnumHandles(uint32_t type, SVC_HANDLE_ENUM_CALLBACK callback);
SUP_STATUS SvcGetTotalAllocatedHandleCount(uint32_t* count);
SUP_STATUS SvcGetHandleCountOfType(uint32_t type, uint32_t* count);
SUP_EXPORT const char* SvcGetHandleTypeName(uint32_t type);
