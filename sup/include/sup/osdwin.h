// The Windows build's exported functions that every other Windows function of the library
// shares: Windows, Winsock and run-time errors turned into statuses, operating-system message
// texts and the loading of a DLL. Text is UTF-8 on both sides. Only the Windows build
// (libkrwinsup.so) carries them; on Linux SvcExtMapOsError maps errno values ("sup/osd.h").
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/trace.h"

// Statuses of the Windows functions that the kernel's own table does not name.
enum : uint32_t {
  SVC_WIN_REGISTRY = 85,       // a registry call failed
  SVC_WIN_DELETE_FAILED = 98,  // a file or directory could not be deleted
  SVC_WIN_PRIVILEGE = 97,      // a privilege could not be adjusted
  SVC_WIN_BUFFER_TOO_SMALL = 123,
  SVC_WIN_NO_MORE_ITEMS = 164,
  SVC_WIN_DEVICE_NOT_READY = 3054,
  SVC_WIN_NO_SPECIAL_FOLDER = 8192,    // the shell does not know the special folder
  SVC_WIN_FOLDER_WITHOUT_PATH = 8193,  // the special folder has no file-system path
  SVC_WIN_NO_LINK_OBJECT = 8194,       // the shell's link object or its file interface is missing
};

// A Windows error code as a status; a code the table does not hold gives `defaultCode`.
SUP_STATUS SvcExtMapOsError(uint32_t error, uint32_t defaultCode);
// A Winsock error: 123 for a shortage of buffers, else `defaultCode`.
SUP_STATUS SvcExtMapWSAError(uint32_t error, uint32_t defaultCode);
// An errno value of the run-time library, by its symbolic name, as SvcExtMapOsError maps them
// on Linux; any other value gives `defaultCode`.
SUP_STATUS SvcExtMapErrno(int32_t error, uint32_t defaultCode);

// The text of message `id` from the message module at `modulePath` (null or empty: none), or
// from the system's table when the module has no such message or does not load, into
// `buffer` of `size` bytes. Carriage returns and line feeds become one blank each; the text is
// cut on a character boundary where it does not fit. 0, 64 when neither source knows the id
// (the buffer is left empty), 36 for a path that is not UTF-8. The module loads as a data
// file: its code is never run.
SUP_STATUS SvcExtGetOsErrorMessage(uint32_t id, const char* modulePath, uint32_t size,
                                   char* buffer);

// Loads the DLL at `path` and hands back its module handle (null on failure) where `module`
// is given; 0, or 40 with a line under `traceClass`.
SUP_STATUS SvcExtLoadLibrary(TRACE_MESSAGE traceClass, const char* path, void** module);

// One row of an import table. A library row names its DLL, a file of the system directory, and
// opens a group; each function row behind it names an export of that DLL and the slot that
// receives its address, or null where the DLL does not export it or did not load. Slots are
// written and read atomically.
typedef struct _tagSVCIMPORT {
  const char16_t* library;  // library rows only
  const char* function;     // function rows only
  void** slot;              // function rows only
  uintptr_t module;         // library rows: the DLL's handle; SVC_IMPORT_NOT_LOADED unbound
} SVC_IMPORT;
constexpr uintptr_t SVC_IMPORT_NOT_LOADED = ~uintptr_t{0};

// Binds the rows in order; 0.
SUP_STATUS SvcExtImportTable(SVC_IMPORT* table, uint32_t rows);
// Frees every DLL the table loaded, marks it not loaded and empties every slot; 0.
SUP_STATUS SvcExtUnimportTable(SVC_IMPORT* table, uint32_t rows);

// Reports one event of `type` (1 error, 2 warning, 4 information) and `id` with the UTF-8
// `text` (at most 8,192 UTF-16 units of it) to the Application log, under the product's event
// source. The first argument is not read. 0 also when the report itself is refused (a line
// under OSEVNT says so); a source that cannot be registered fails with its mapped error; 36 for
// text that is not UTF-8.
SUP_STATUS SvcExtLogAlertEvent(const char* unused, uint32_t type, uint32_t id, const char* text);

// Registry keys and values. A key is Windows' HKEY; the roots are its predefined keys
// (HKEY_LOCAL_MACHINE ...). Every Windows failure is 85, its error only in the line written
// under `traceClass` (reads write none). Access 0 means KEY_ALL_ACCESS. A machine name that is
// null or empty is the local machine. A name or text that does not fit its buffer whole is
// 85 with the buffer left empty.
typedef void* SVC_HKEY;
SUP_STATUS SvcExtRegOpenKeyEx(TRACE_MESSAGE traceClass, const char* machine, SVC_HKEY root,
                              const char* subkey, uint32_t access, SVC_HKEY* key);
SUP_STATUS SvcExtRegOpenKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                            uint32_t access, SVC_HKEY* key);
// `disposition` (may be null) receives 1 for a key created, 2 for one that existed.
SUP_STATUS SvcExtRegCreateKeyEx(TRACE_MESSAGE traceClass, const char* machine, SVC_HKEY root,
                                const char* subkey, uint32_t access, uint32_t options,
                                uint32_t* disposition, SVC_HKEY* key);
SUP_STATUS SvcExtRegCreateKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                              uint32_t access, uint32_t options, uint32_t* disposition,
                              SVC_HKEY* key);
SUP_STATUS SvcExtRegCloseKey(TRACE_MESSAGE traceClass, SVC_HKEY key);
// The name of the subkey or value at `index` into `name` of `size` bytes; 64 past the end.
SUP_STATUS SvcExtRegEnumKey(TRACE_MESSAGE traceClass, SVC_HKEY key, uint32_t index, uint32_t size,
                            char* name);
SUP_STATUS SvcExtRegEnumValue(TRACE_MESSAGE traceClass, SVC_HKEY key, uint32_t index, uint32_t size,
                              char* name);
// Deletes the subkey and everything beneath it. A child that cannot be deleted is stepped
// over, and the subkey then stays with the Windows error of its own deletion as the result.
// 36 for a null or empty subkey (the root itself is never deleted), 85 for a tree deeper
// than 512 keys.
SUP_STATUS SvcExtRegDeleteKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey);

SUP_STATUS SvcExtRegGetValueDword(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                  uint32_t* value);
SUP_STATUS SvcExtRegSetValueDword(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                  uint32_t value);
// REG_SZ or REG_EXPAND_SZ (references not expanded), into `text` of `size` bytes.
SUP_STATUS SvcExtRegGetValueString(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                   uint32_t size, char* text);
SUP_STATUS SvcExtRegSetValueString(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                   const char* text);
// A multi-string: each string ends in a zero byte, and one more zero byte ends them all.
// `length` receives the stored length in UTF-16 units, terminators included; strings that do
// not fit the buffer are left out, the final zero always written.
SUP_STATUS SvcExtRegGetValueMultiString(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                        uint32_t size, uint32_t* length, char* multi);
SUP_STATUS SvcExtRegSetValueMultiString(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                        const char* multi);
SUP_STATUS SvcExtRegDeleteValue(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name);
// Bytes of a multi-string, its final zero included.
SUP_EXPORT uint32_t SvcExtRegGetMultiStringLength(const char* multi);
// Appends `text` as the last string where the result stays below `size` bytes, else 85 (with a
// line unless `traceClass` is 0).
SUP_STATUS SvcExtRegAppendToMultiString(TRACE_MESSAGE traceClass, const char* text, uint32_t size,
                                        char* multi);

// One-call forms: open the subkey, one value, close. 36 for a null subkey or value name
// (SvcExtRegFetchValueString takes them unchecked). Reads open for reading; the string set
// creates the subkey where it is missing.
SUP_STATUS SvcExtRegGetSubValueDword(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                     const char* name, uint32_t* value);
SUP_STATUS SvcExtRegSetSubValueDword(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                     const char* name, uint32_t value);
SUP_STATUS SvcExtSetSubkeyRegDword(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                   const char* name, uint32_t value);
SUP_STATUS SvcExtRegGetSubValueString(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                      const char* name, uint32_t size, char* text);
SUP_STATUS SvcExtRegSetSubValueString(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                      const char* name, const char* text);
// As SvcExtRegGetSubValueString; after a good read the close's status is the result.
SUP_STATUS SvcExtRegFetchValueString(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                     const char* name, uint32_t size, char* text);

// Hives. A path map number and a relative path name a file beneath the map's directory (36
// for one that would lead out); a file path alone is taken as it is. Windows failures are 85
// with a line (saves and replaces under CRITICAL). A save of a null subkey saves the root; it
// is written beside the target and renamed over it once whole, so that a failed save leaves
// an earlier file as it was, read-only or not. A replace keeps an earlier file at the old
// hive's name until Windows has taken the new hive.
SUP_STATUS SvcExtRegLoadHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* name,
                             PATH_MAP map, const char* path);
SUP_STATUS SvcExtRegUnloadHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* name);
SUP_STATUS SvcExtRegSaveKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                            const char* file);
SUP_STATUS SvcExtRegSaveKeyToLocation(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                      PATH_MAP map, const char* path);
// In the latest format after Windows 2000 where the system offers it.
SUP_STATUS SvcExtRegSaveKeyExHive(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                  const char* file);
SUP_STATUS SvcExtRegRestoreKey(TRACE_MESSAGE traceClass, SVC_HKEY key, PATH_MAP map,
                               const char* path, uint32_t flags);
SUP_STATUS SvcExtRegReplaceKey(TRACE_MESSAGE unused, SVC_HKEY root, const char* subkey,
                               const char* newFile, const char* oldFile);
// Gives the token's user and then every user full access to the key.
SUP_STATUS SvcExtRegEnableEveryoneAccessEx(TRACE_MESSAGE traceClass, const char* machine,
                                           SVC_HKEY root, const char* subkey);
SUP_STATUS SvcExtRegEnableEveryoneAccess(TRACE_MESSAGE traceClass, SVC_HKEY root,
                                         const char* subkey);

// Windows services, on the NT family only (3 elsewhere); 59 where the service control
// manager or the service does not open. A stop polls every 100 ms for at most 299 waits and
// is no error when the service is still stopping then; a start waits at most 599 and is 112
// when the service does not run by then. `sent` (may be null) tells whether the control was
// sent. A refused control is its mapped Windows error (default 109 for a stop, 112 for a
// start).
SUP_STATUS SvcExtStopWindowsService(const char* machine, const char* name, uint32_t* sent);
SUP_STATUS SvcExtStartWindowsService(const char* machine, const char* name, uint32_t* sent);
// The size of the dependents buffer of the two functions below.
enum : uint32_t { SVC_DEPENDENTS_BYTES = 4096 };
// Stops the service's running dependents in the order Windows lists them, then the service;
// the dependents land in `dependents` (SVC_DEPENDENTS_BYTES) with their count for the start
// below. Count and flag are cleared first. A listing Windows refuses stops nothing and is its
// mapped error (default 109); otherwise the result is the service's own stop's.
SUP_STATUS SvcExtStopWindowsServiceAndDep(const char* machine, const char* name, uint32_t* count,
                                          void* dependents, uint32_t* sent);
// Starts the dependents of the buffer in its order, then the service; 0 whatever each gave.
SUP_STATUS SvcExtStartWindowsServiceAndDep(const char* machine, const char* name, uint32_t count,
                                           const void* dependents, uint32_t* sent);
// 1 when the service exists and, with `checkState`, runs; else 0.
SUP_EXPORT uint32_t SvcExtIsServiceRunning(uint32_t checkState, const char* name);
// The service's start type (0 boot to 4 disabled); a failure is its mapped error (122).
SUP_STATUS SvcExtGetServiceStartType(const char* name, uint32_t* startType);
// Changes it, with the service database locked, unless it already is that type.
SUP_STATUS SvcExtSetServiceStartType(const char* name, uint32_t startType);
// Enables (attributes 2) or disables (0) a privilege of the process token, by its name
// ("SeShutdownPrivilege"); 97 where the token does not hold it or the change fails.
SUP_STATUS SvcExtAdjustPrivilege(const char16_t* privilege, uint32_t attributes);
// 1 when the environment manager found a domain controller's product type, else 0.
SUP_EXPORT uint32_t SvcExtIsDomainController(void);
// 1 while the process runs in Windows PE mode (the global object's Windows PE state), else 0;
// 0 before the global object exists.
SUP_EXPORT uint32_t SvcExtIsWinpeMode(void);
// Enables the shutdown privilege and asks Windows to shut down with ExitWindowsEx's `flags`
// (2 restarts); 36 when Windows refuses.
SUP_STATUS SvcExtShutdown(uint32_t flags);
// Logs a Windows service's failed start as an error event (0xC0020001) in the Application log:
// the catalog's text 0x1E0020 with the date and time, the status and its text. The first
// argument is not read.
SUP_STATUS SvcExtLogServiceMessage(const char* unused, uint32_t status);
