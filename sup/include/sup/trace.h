// Trace messages: one formatted line per call, written to the process's log file when the
// message's trace class is enabled; the message mask, the class names and the log file's
// flush, rotation and read-back.
#pragma once

#include <cstdarg>

#include "sup/base.h"
#include "sup/pathmap.h"

// A trace class: number 0 to 2047 in the low 31 bits; the top bit marks a continuation line,
// whose header is printed as blanks. Numbers of 2048 and above are invalid.
typedef uint32_t TRACE_MESSAGE;

// Trace classes the support library writes or treats specially.
enum : uint32_t {
  TRACE_SIGNON_MAIN = 0,
  TRACE_SESSION = 6,  // not covered by ALL: enabled only by itself
  TRACE_SOFTBUS = 9,  // kernel requests, processes and the OS layer
  TRACE_OSEVNT = 10,  // operating-system events: signals, mounts, network changes
  TRACE_INIT = 16,    // start and stop of the kernel's managers
  TRACE_TIMER = 23,   // timer service calls
  TRACE_MACHINE_INFO = 36,
  TRACE_DEVELOPER = 1950,
  TRACE_ALL = 1951,
  TRACE_CRITICAL = 1952,
  TRACE_RESOURCE = 1953,
  TRACE_CONTINUATION = 0x80000000u,
  TRACE_CLASS_COUNT = 2048,
};

// Writing lines. All of them always return 0: tracing never fails its caller.
SUP_EXPORT uint32_t Msg(TRACE_MESSAGE traceClass, const char* format, ...);
SUP_EXPORT uint32_t MsgV(TRACE_MESSAGE traceClass, const char* format, va_list args);
// Holds the log lock across several lines when the class is enabled; the holder writes them
// with MsgLocked and ends with MsgUnlock. The lock is not re-entrant.
SUP_EXPORT uint32_t MsgLock(TRACE_MESSAGE traceClass);
SUP_EXPORT uint32_t MsgLocked(TRACE_MESSAGE traceClass, const char* format, ...);
SUP_EXPORT uint32_t MsgUnlock(TRACE_MESSAGE traceClass);

// The message mask. ALL enables every class except SESSION; SIGNON_MAIN and CRITICAL stay
// enabled once the log manager has started.
SUP_EXPORT uint32_t SvcIsMessageEnabled(TRACE_MESSAGE traceClass);
// Enables the class and its group. Always 0, an invalid number included.
SUP_EXPORT uint32_t SvcEnableMessage(TRACE_MESSAGE traceClass);
// 36 for a number above 2047.
SUP_STATUS SvcDisableMessage(TRACE_MESSAGE traceClass);
// Always 0.
SUP_EXPORT uint32_t SvcClearMessageMask(void);
// Enables the classes named in a comma-separated list (at most 64 names, the first 1023 bytes
// of the text); unknown names are skipped. With `store` set the text as given is also written
// to the system profile (section "debug", key "debugOutput"), and a failure to write it is
// the result. 36 for a null text or an unterminated quote.
SUP_STATUS SvcEnableMessageStrings(const char* text, uint32_t store);
// The node's stored mask text (not the live mask) from the system profile, cut to the buffer
// at a whole character; empty, with the profile's status, when it cannot be read.
SUP_STATUS SvcGetMessageMask(uint32_t size, char* buffer);
// Clears the mask, then enables and stores the classes named in the text.
SUP_STATUS SvcSetMessageMask(const char* text);

// The same on the node behind a connection, through the support service's command 9. The
// text field of the request is 1024 bytes; a longer text is cut at a whole character. Setting
// needs the right to change the node (99 otherwise).
enum : uint32_t {
  SVC_SYS_GETSET_MSG_MASK = 9,
  SVC_MSG_MASK_TEXT_BYTES = 1024,
  SVC_MSG_MASK_REQUEST_BYTES = 20 + 4 + SVC_MSG_MASK_TEXT_BYTES,
};
SUP_STATUS SvcGetMessageMaskEx(SVC_HANDLE connection, uint32_t size, char* buffer);
SUP_STATUS SvcSetMessageMaskEx(SVC_HANDLE connection, const char* text);
// Enables the classes named in section "debug", key "debugOutput" of the profile (its first
// 1023 bytes; none when the key is missing), without storing them. The status of
// SvcEnableMessageStrings.
SUP_STATUS SvcEnableProfileTraceMessages(SVC_HANDLE profile);

// Class table look-ups. The buffers and the flag may be null. 36 for a number of 2048 or more,
// 64 when no class has the number.
SUP_STATUS SvcMapTraceValue(TRACE_MESSAGE traceClass, uint32_t nameSize, char* name,
                            uint32_t descriptionSize, char* description, uint32_t* common);
// Case-insensitive, blanks at both ends ignored; 64 for an unknown name. Outputs are set to 0
// first.
SUP_STATUS SvcMapTraceName(const char* name, TRACE_MESSAGE* traceClass);
SUP_STATUS SvcMapTraceNameEx(const char* name, TRACE_MESSAGE* traceClass, uint32_t* common);

// The log file: both return 3 while the log manager runs without a log (not started, or
// embedded). A write that failed since the last flush or rotation is their result.
// Closes and reopens the log, keeping its contents; 2 when the log is not open.
SUP_STATUS SvcFlushLog(void);
// Starts a new generation: the current log becomes generation 1, and so on up to 9; a
// generation that cannot move stops the shift, and the current log is then kept.
SUP_STATUS SvcRotateLog(void);

// Copies the current log under the first instance's name (krtrace.txt) into the directory
// of the path map and path, and goes on logging there without a rotation; path map 7 then
// names that directory. A failed copy is the result, and the log stays closed until its
// directory changes or it rotates. 3 as for SvcFlushLog.
SUP_STATUS SvcMoveLog(PATH_MAP map, const char* path);

// Called for each line of the log read back: its header (date and time, trimmed) and its text.
// A nonzero result ends the walk and becomes its result. After the line limit is exceeded it
// is called once more with a null header and the too-large notice.
typedef uint32_t (*SVC_ENUM_LOG_ROUTINE)(const char* header, const char* text, void* user);
// Reads back the first instance's current log of the log directory, also without a running
// log manager. 36 without a routine.
SUP_STATUS SvcEnumLogEx(SVC_ENUM_LOG_ROUTINE routine, void* user, uint32_t maximumLines);
SUP_STATUS SvcEnumLog(SVC_ENUM_LOG_ROUTINE routine, void* user);
