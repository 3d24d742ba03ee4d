// Start and stop operations of the kernel's managers, called by the kernel start-up in its
// tables' order (tests of a single manager call them directly), and the start-up's test seam.
#pragma once

#include <cstdint>

#include "sup/base.h"

[[nodiscard]] uint32_t OsdInitSemaphoreManager(void);
uint32_t OsdDeinitSemaphoreManager(void);
[[nodiscard]] uint32_t OsdInitMemoryManager(void);
uint32_t OsdDeinitMemoryManager(void);
[[nodiscard]] uint32_t PrvInitMemoryManager(void);
uint32_t PrvDeinitMemoryManager(void);
[[nodiscard]] uint32_t PrvInitHandleManager(void);
uint32_t PrvDeinitHandleManager(void);
[[nodiscard]] uint32_t PrvInitSemaphoreManager(void);
uint32_t PrvDeinitSemaphoreManager(void);
[[nodiscard]] uint32_t OsdInitEnvironmentManager(void);
uint32_t OsdDeinitEnvironmentManager(void);
[[nodiscard]] uint32_t OsdInitSecurityManager(void);
uint32_t OsdDeinitSecurityManager(void);
[[nodiscard]] uint32_t PrvInitThreadManager(void);
uint32_t PrvDeinitThreadManager(void);
// Socket settings to their defaults, then network support unless in disaster-recovery mode
// (the start succeeds without it there).
[[nodiscard]] uint32_t PrvInitSocketManager(void);
uint32_t PrvDeinitSocketManager(void);
[[nodiscard]] uint32_t PrvInitEventManager(void);
uint32_t PrvDeinitEventManager(void);
[[nodiscard]] uint32_t PrvInitLogManager(void);
uint32_t PrvDeinitLogManager(void);
[[nodiscard]] uint32_t PrvInitWorkManager(void);
uint32_t PrvDeinitWorkManager(void);
[[nodiscard]] uint32_t PrvInitTimerManager(void);
uint32_t PrvDeinitTimerManager(void);
// The current language: "eng", then the system profile's setting. A profile that cannot be
// opened fails the start with its status. The stop has nothing to do.
[[nodiscard]] uint32_t PrvInitLanguageManager(void);
uint32_t PrvDeinitLanguageManager(void);
// Diagnostic items: the start sets the sequence counter to 1; the stop has nothing to do.
[[nodiscard]] uint32_t PrvInitDiagnosticManager(void);
uint32_t PrvDeinitDiagnosticManager(void);
// Attribute buffers keep no process-wide state: both answer 0.
[[nodiscard]] uint32_t PrvInitAttributeManager(void);
uint32_t PrvDeinitAttributeManager(void);
// Shell-command records: the start registers the handler that releases a connection's records
// when it ends; the stop gives up every record that is not detached.
[[nodiscard]] uint32_t PrvInitShellCommands(void);
uint32_t PrvDeinitShellCommands(void);

// Managers of the kernel start-up itself.
[[nodiscard]] uint32_t PrvInitMutexManager(void);
uint32_t PrvDeinitMutexManager(void);
[[nodiscard]] uint32_t PrvInitEnvironmentManager(void);
uint32_t PrvDeinitEnvironmentManager(void);
[[nodiscard]] uint32_t PrvInitBasicServices(void);
uint32_t PrvDeinitBasicServices(void);
[[nodiscard]] uint32_t PrvInitSecurityManager(SVC_HANDLE profile);
uint32_t PrvDeinitSecurityManager(void);
// Starts the record files' cache rover and reads their free-space floor from the profile.
[[nodiscard]] uint32_t PrvInitRecordManager(SVC_HANDLE profile);
uint32_t PrvDeinitRecordManager(void);
// The node's identity and directories from the system profile; a failing start undoes itself.
[[nodiscard]] uint32_t PrvInitSystemManager(SVC_HANDLE profile);
uint32_t PrvDeinitSystemManager(void);
// Loads and starts the instances of the system profile and of autodetection for the owner
// "sup"; the stop stops and releases every instance allocated while it ran.
[[nodiscard]] uint32_t PrvInitDriverManager(SVC_HANDLE profile);
uint32_t PrvDeinitDriverManager(void);
// The stop takes instances down from the head of the list: when `moved` stands before
// `anchor`, it goes directly behind it, so that `anchor` stops first. 0 when it moved, 64
// when either is not in the list or `moved` stands behind `anchor` already; 3 while the
// manager does not run or has begun its stop.
[[nodiscard]] uint32_t PrvKeepInstanceBehind(SVC_HANDLE anchor, SVC_HANDLE moved);
// Transport settings, the node's security level, the master socket and the session manager;
// the stop releases every connection still allocated.
[[nodiscard]] uint32_t PrvInitConnectionManager(SVC_HANDLE profile);
uint32_t PrvDeinitConnectionManager(void);
// The registration manager: its service thread and timer on a primary, nothing on a
// secondary; the stop deregisters the node's instances on that thread before it ends.
[[nodiscard]] uint32_t PrvInitRegistrationManager(SVC_HANDLE profile);
uint32_t PrvDeinitRegistrationManager(void);
// The handler that applies the profile's version overrides once the start-up completes.
[[nodiscard]] uint32_t PrvInitVersionManager(void);
uint32_t PrvDeinitVersionManager(void);

// Steps of the start-up that the seam sees. A basic service is named by its place in the
// start order (1 to PRV_BASIC_SERVICE_COUNT), a manager row by its start-flag bit.
enum : uint32_t {
  PRV_BASIC_SERVICE_COUNT = 27,
  PRV_STEP_START_SERVICE = 1,
  PRV_STEP_STOP_SERVICE = 2,
  PRV_STEP_START_MANAGER = 3,
  PRV_STEP_STOP_MANAGER = 4,
};

// Test points of the start-up (sup/fault.h). The step point is probed before every start and
// after every stop of a basic service or a manager row, with the step and its number, so that
// tests can watch the order. A fault armed at a start point for a number makes that start fail
// with its status, without the start being called.
constexpr char kPrvKernelStepPoint[] = "kernel step";
constexpr char kPrvServiceStartFault[] = "kernel service start";
constexpr char kPrvManagerStartFault[] = "kernel manager start";
