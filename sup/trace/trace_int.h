// Internals of trace messages and the log manager: the message mask as the line writer reads
// it, the settings the kernel start-up hands over, the receiver hook of tests, and the Linux
// calls behind the log file.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup/trace.h"

// Start flags the log manager reads.
enum : uint32_t {
  LOG_FLAG_DR_MODE = 0x100000,           // disaster recovery: reopen after every line
  LOG_FLAG_FORCED_SECONDARY = 0x200000,  // the instance number search begins at 1
  LOG_FLAG_INSTALLER = 0x40000000,       // the log is "setuplog", without generations
  LOG_FLAG_EMBEDDED = 0x80000000u,       // no log file and no log lock
};

// The mask: one flag per class number, read without a lock.
extern std::atomic<uint8_t> g_traceMask[TRACE_CLASS_COUNT];

inline bool PrvIsTraceClassEnabled(uint32_t traceClass) {
  uint32_t number = traceClass & ~TRACE_CONTINUATION;
  if (number >= TRACE_CLASS_COUNT) return false;
  if (g_traceMask[number].load(std::memory_order_relaxed) != 0) return true;
  return number != TRACE_SESSION && g_traceMask[TRACE_ALL].load(std::memory_order_relaxed) != 0;
}

// Receives every formatted line (the text without its date header), whatever the mask says,
// while it is installed; lines of disabled classes are cut to 2047 bytes. Null removes it.
typedef void (*PRV_TRACE_SINK)(uint32_t traceClass, const char* line, void* context);
void PrvSetTraceSink(PRV_TRACE_SINK sink, void* context);

// Settings the kernel start-up hands over. The instance search and the embedded mode follow
// the flags of the next PrvInitLogManager; the installer name, recovery mode and the reopen
// after each line follow them at once.
void PrvSetLogStartFlags(uint32_t flags);
uint32_t PrvGetLogStartFlags(void);
// The log directory (path map 7); null or "" restores the default, the directory of the
// running program. A new value makes the next line rotate the generations in the new
// directory; the same value again changes nothing.
void PrvSetLogDirectory(const char* directory);

// The log lock for the mask's own bookkeeping: taken unless the manager is not running or the
// calling thread holds it already; PrvReleaseLogLock is given what PrvTakeLogLock answered.
// Trace lines written meanwhile by the holder go out without taking the lock again.
bool PrvTakeLogLock(void);
void PrvReleaseLogLock(bool taken);

// Linux calls behind the log file (osuxlog.cpp).
// Writes all bytes at the offset: the OS error mapped, or 19 when no progress is made.
[[nodiscard]] uint32_t OsdWriteLogFile(int32_t descriptor, uint64_t offset, const void* data,
                                       uint32_t count);
// One read at the offset; *done 0 at the end of the file.
[[nodiscard]] uint32_t OsdReadLogFile(int32_t descriptor, uint64_t offset, void* buffer,
                                      uint32_t count, uint32_t* done);
// The directory of the running program, without a trailing separator (except "/").
[[nodiscard]] uint32_t OsdGetProgramDirectory(uint32_t size, char* directory);
