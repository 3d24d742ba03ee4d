// Linux environment manager: the operating-system identity the kernel records at start-up,
// and the Linux answers to the small environment questions of the portable layer
// (variables, the machine name, clocks, memory figures, running programs, restart).
#pragma once

#include "sup/base.h"
#include "sup/txtutil.h"

enum : uint32_t { SVC_OS_TYPE_LINUX = 8 };

// The operating-system fields of the kernel global record, filled once at start-up.
struct _tagSVCOSIDENTITY {
  uint32_t osType;          // 8 on Linux
  uint32_t osSubType;       // 0 on Linux
  uint32_t osFlags;         // 0 on Linux
  uint32_t osMajorVersion;  // first two numbers of the kernel release; 0 when unknown
  uint32_t osMinorVersion;
  char osName[4];          // "lin"
  char osProcessor[16];    // "x86_64" or "x86"
  char modulePattern[32];  // file-name pattern of modules
  char osIssue[128];       // first non-empty line of the distribution's issue text
};

// The value; whole characters cut to size bytes with the terminator. 2 and an empty text
// when the variable is not set.
SUP_STATUS OsdGetEnvironmentString(const char* name, uint32_t size, char* buffer);
// The running kernel's release text ("6.1.0-18-amd64"), from /proc/sys/kernel/osrelease
// beneath the root prefix, cut as above; 3 and an empty text when it cannot be read.
SUP_STATUS OsdGetKernelRelease(uint32_t size, char* buffer);
// The host name cut as above; 3 and an empty text when the system cannot give it.
SUP_STATUS OsdGetLocalMachineName(uint32_t size, char* buffer);
// The default installation directory: the support catalog's text for it, macros expanded,
// cut to the buffer. The expansion's status; the buffer then holds an empty text.
SUP_STATUS OsdGetDefaultInstallDirectory(uint32_t size, char* buffer);
// Milliseconds of the monotonic clock in 32 bits: it wraps, so callers compare by unsigned
// difference.
SUP_STATUS OsdGetTimeInMilliseconds(uint32_t* milliseconds);
// Minutes to add to local time to reach UTC (west positive), from the zone's offset now.
SUP_STATUS OsdGetUtcBiasTime(int32_t* bias);
// Total and free main memory in bytes; either output may be null. Mapped error (default
// 122) when the figures cannot be read; nothing is written then.
SUP_STATUS OsdGetSystemResources(SVC_QWORD* total, SVC_QWORD* available);
// 1 when a process of the program runs, else 0. With sameSession set and DISPLAY set in
// this process, only processes of the same display count.
SUP_EXPORT uint32_t OsdIsInstanceRunning(const char* name, uint32_t sameSession);
// Ends every process of the program, waiting up to timeoutMs before killing; 0.
SUP_STATUS OsdForceCloseOfInstance(const char* name, uint32_t timeoutMs);
// Flushes the file systems and restarts the machine at once; the mapped error (default 122)
// when the system refuses.
SUP_STATUS OsdRebootMachine(void);
// There is no debugger break on Linux: 3.
SUP_STATUS OsdEnterDebugger(void);
