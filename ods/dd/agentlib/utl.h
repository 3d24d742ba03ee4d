// The agent utility library: the helpers every agent module carries (linked statically):
// mapping system failures to the system's statuses, cutting texts and paths in the Windows
// shapes the agents' records use, temporary names, wide lists, the notice to the registry agent
// and the backup-filter broadcast to the data stream, and version tests. Each module has its own
// copy; the only state is the module's temporary-name counter (an atomic).
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  UTL_STATUS_OK = 0,
  UTL_STATUS_NOT_FOUND = 2,
  UTL_STATUS_NOT_SUPPORTED = 3,
  UTL_STATUS_NO_MEMORY = 14,
  UTL_STATUS_NO_PATH = 16,
  UTL_STATUS_NO_FUNCTION = 40,
  UTL_STATUS_ACCESS_ATTRIBUTES = 99,
  UTL_STATUS_NO_SYSTEM_ERROR = 122,
  UTL_STATUS_EXISTS = 3012,
  UTL_STATUS_SHARING = 3013,
  UTL_STATUS_TIMED_OUT = 3016,
  UTL_STATUS_NOT_IN_LIST = 3020,
  UTL_STATUS_BAD_ARGUMENT = 3022,
  UTL_STATUS_ACCESS_DENIED = 3024,
  UTL_STATUS_UNMAPPED = 3028,
  // Filter scopes of UtlParseFilterPath.
  UTL_SCOPE_THIS = 1,
  UTL_SCOPE_BELOW = 6,
  // Trace classes.
  UTL_TRACE_OFS = 212,
  UTL_TRACE_CRITICAL = 1952,
  // Message texts of the data stream's catalog (group 31).
  UTL_MSG_TEMP_PREFIX = 0x1F0017,
  UTL_MSG_MAP_TRACE = 0x1F0018,
  // The registry agent's class and its notice; the data stream's module kind and filter add.
  UTL_CLASS_REGISTRY = 1864,
  UTL_IOCMD_PROTECT_VALUE = 0x6000017,
  UTL_DATA_STREAM_KIND = 0x500,
  UTL_IOCMD_ADD_FILTER = 0x6000013,
  UTL_FILTER_EXISTING_ONLY = 0x80000000,
  UTL_PATH_BYTES = 4097,
};

// Error maps. A mapping writes one class-212 line with the code and the status (not for codes 2
// and 3); a code the table does not know writes "Utl: Unknown OS Error %ld" (class 1952) and
// gives `fallback`, or 3028 when that is 0.
uint32_t UtlMapOsError(uint32_t code, uint32_t fallback);
uint32_t UtlMapNtStatus(uint32_t status, uint32_t fallback);
uint32_t UtlMapHresult(uint32_t hr, uint32_t fallback);

// Text and path cutting. Positions are pointers into the caller's text.
// The first occurrence of the first character of `set` that occurs in `text` at all (the set is
// tried in its order); null when none does.
const char* UtlFindAnyChar(const char* text, const char* set);
// Drops the leading characters of `set`, shifting the text left: 1 when anything went.
uint32_t UtlTrimLeadingChars(char* text, const char* set);
// The position after `count` separators (-1: all, giving the last component); separators
// default to "\". 3022 for a missing or empty path, empty set or missing output; 3020 (no
// result) when the path has fewer separators.
uint32_t UtlSkipSeparators(const char** out, const char* path, int32_t count,
                           const char* separators);
// The parent and last component: 1 when there is a non-empty name after a separator. A path
// without separator goes whole into the parent. Outputs are cut to their sizes.
uint32_t UtlSplitLastComponent(const char* path, uint32_t parentSize, char* parent,
                               uint32_t nameSize, char* name);
// Drive ("X:"), directory (to the last separator, kept), name and extension (from the last
// ".", kept) of a path; each output is optional (null).
void UtlSplitPath(const char* path, uint32_t driveSize, uint32_t dirSize, uint32_t nameSize,
                  uint32_t extSize, char* drive, char* dir, char* name, char* ext);
// A filter entry in place (`size` bytes): " /s" (any case) at its end becomes scope 6, else
// scope 1; a leading "\\?\" goes; an entry starting "\" gets "*" in front; "%NAME%" variables
// are expanded. 14 when the result does not fit.
uint32_t UtlParseFilterPath(uint32_t size, char* path, uint32_t* scope);
// "%NAME%" of the environment in `text` into `out`; an unset name stays as written. An empty
// result copies the text and gives 122 (with its CRITICAL line); 14 when it does not fit.
uint32_t UtlExpandEnvironment(const char* text, uint32_t size, char* out);
// Puts "\\?\" in front unless present and ends the path with "\"; 14 when it does not fit.
uint32_t UtlAddLongPathPrefix(uint32_t size, char* path);
// 1 when `path` is `plain` (any case) with "\\?\" in front and a trailing separator.
uint32_t UtlIsLongFormOf(const char* path, const char* plain);
// "\\.\" and the volume part of the path, without trailing separator.
uint32_t UtlVolumeDevicePath(const char* volume, uint32_t size, char* out);
// 1 for "X:", "X:\", a UNC share root and a global-root device root of one volume.
uint32_t UtlIsRootPath(const char* path);

// A free name "<prefix><counter %03X>.<ext>" in `dir` (the temporary directory of the product
// when empty) joined to it; prefix defaults to the first 9 bytes of message 0x1F0017, extension
// to "Tmp". 16 after 65536 candidates that all exist; 14 when the result does not fit.
uint32_t UtlMakeTempName(const void* reserved, const char* dir, const char* prefix, const char* ext,
                         uint32_t size, char* out);
// The module's counter of tried names, for tests that start it at a value.
void UtlSetTempNameCounter(uint32_t value);
// A UTF-16 multi-string of `count` units as a UTF-8 multi-string (tag "pthLst", freed by the
// caller with Rel_SvcReleaseMemory) and its size in bytes. With plain = 0 the first unit of each
// string is copied as one byte ahead of the converted rest. 2 for a string that runs past count.
uint32_t UtlWideListToUtf8(uint32_t plain, uint32_t count, const uint16_t* list, uint32_t* size,
                           char** out);

// Asks the registry agent (class 1864) to keep the live value `valuePath` at a registry restore
// (command 0x6000017 with [label, value path]); 0 and nothing sent when no driver serves 1864.
uint32_t UtlNotifyRegistryAgent(uint32_t traceClass, const char* label, const char* valuePath);
// Announces a path the calling agent backs up itself to every data stream instance (command
// 0x6000013 with [scope, path, instance]), so that other agents leave it out. 0 and nothing sent
// without an instance; 3022 for an empty path; with bit 31 of flags 16 for a path that does not
// exist. The low 16 bits of flags give the type, else the parsed scope.
uint32_t UtlAddBackupFilter(const char* path, uint32_t flags, SVC_HANDLE instance);

// Version tests on the support library's OS type and version.
uint32_t UtlIsNtFamily();
uint32_t UtlIsOsVersionAtLeast(uint32_t version);
uint32_t UtlIsOsVersionBetween(uint32_t low, uint32_t high);
