// The stand-in's internals: the world's text files, the text conversions of its calls and the
// per-call log and faults. The world lock guards the world and everything reached through it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "w32sim/win32.h"

// A loaded module, as HMODULE points at it.
struct W32Module {
  std::u16string path;  // as the world names it
  bool dataFile = false;
  uint32_t references = 0;
  void* native = nullptr;  // a real shared library's loader handle (loader.cpp)
};

// An open registry key, as HKEY points at it: its full path (WTF-8, root first) and the
// access its open was granted.
struct W32Key {
  std::string path;
  uint32_t granted = 0;
};

// A service handle, as SC_HANDLE points at it: the manager's, or a service's by name.
struct W32Service {
  bool manager = false;
  std::string name;
  uint32_t access = 0;
};

namespace w32sim {

using Module = ::W32Module;

struct Entry {
  std::string key;
  std::string value;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
};
struct TextFile {
  std::vector<Section> sections;
  const Section* Find(std::string_view name) const;
  // The first value of `key` in `section`, or `fallback`.
  std::string Value(std::string_view section, std::string_view key,
                    std::string_view fallback = {}) const;
};

// Whether two files' sections hold the same names, keys and values in the same order: the
// test of the stand-in's caches of what it read from a file.
bool SameSections(const std::vector<Section>& a, const std::vector<Section>& b);

// The side table of attributes' file: changes are appended to it, so a row cut short by a
// crash is dropped when the world is read.
inline constexpr std::string_view kAttributeTable = "attributes";

// The world's file format (world.h); false for a file that is refused.
bool ParseTextFile(std::string_view bytes, TextFile* file);
std::string FormatTextFile(const TextFile& file);

// UTF-8 with encoded lone surrogates, to and from UTF-16; false for bytes that are neither.
bool Utf16FromWtf8(std::string_view text, std::u16string* out);
std::string Wtf8FromUtf16(std::u16string_view text);
// Folds ASCII letters, as the names the world holds are compared.
std::u16string FoldCase(std::u16string_view text);
// Whether a name matches a pattern of '*' (any run of units) and '?' (any one unit), unit for
// unit: both folded by the caller where case is not to count.
bool MatchesWildcards(std::u16string_view name, std::u16string_view pattern);
// The value of a hexadecimal digit, or -1.
int HexDigit(char c);
// A decimal or 0x-prefixed hexadecimal number; false if `text` is not one that fits 32 bits.
bool ParseNumber(std::string_view text, uint32_t* value);

// A volume's directory, open while the world or a call uses it (filepath.cpp).
struct VolumeDirectory {
  int descriptor = -1;
  ~VolumeDirectory();
};

// A shadow copy's record of the live entries it froze (vss.cpp).
struct ShadowTable;

struct World {
  std::string directory;  // empty: the world was never saved anywhere
  // The stand-in clock's reading at the world's last start: its opening, its reboot, or the
  // test's change of the clock.
  uint64_t bootMs = 0;
  // The volumes' directories by drive letter, each opened at its first use.
  std::map<char16_t, std::shared_ptr<const VolumeDirectory>> volumes;
  std::map<std::string, TextFile> files;
  // The live hives' files held in use while the world runs (worldhive.cpp); attached once after
  // the world opened unless it is offline.
  std::vector<HANDLE> heldHives;
  bool hivesAttached = false;
  // The process's environment, keyed by folded name: the name as set and its value.
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> environment;
  std::vector<Module*> modules;                     // loaded, owned here
  std::vector<std::unique_ptr<char>> deviceSets;    // device information sets handed out
  std::vector<std::unique_ptr<char>> ntmsSessions;  // removable-storage sessions open
  // Event sources registered, and event logs open, by handle: the source's or the log's name.
  std::map<const void*, std::pair<std::unique_ptr<char>, std::string>> eventSources;
  std::map<const void*, std::pair<std::unique_ptr<char>, std::string>> eventLogs;
  // Channel configurations open, by handle: the log file path the channel's key gave (UTF-16).
  std::map<const void*, std::pair<std::unique_ptr<char>, std::u16string>> eventChannels;
  // Kernel transactions open, by handle (ktm.cpp).
  struct Transaction {
    std::unique_ptr<char> handle;
    std::u16string description;
    bool committed = false;
  };
  std::map<const void*, Transaction> transactions;
  // Per call name: calls made, and the faults armed: calls that pass first, calls that fail
  // then, and their error.
  struct Fault {
    uint64_t passing = 0;
    uint32_t failing = 0;
    DWORD error = ERROR_SUCCESS;
  };
  std::map<std::string, uint64_t, std::less<>> calls;
  std::map<std::string, Fault, std::less<>> faults;
  // A test's action at one call, after the calls that pass first (W32SimActAtCall).
  struct Action {
    uint64_t passing = 0;
    void (*act)(void* context) = nullptr;
    void* context = nullptr;
  };
  std::map<std::string, Action, std::less<>> actions;
  // A countdown over the calls whose names begin with its prefix, whatever the name: calls that
  // pass first, then one that fails with its error; disarmed once it fired.
  struct {
    bool armed = false;
    std::string prefix;
    uint64_t passing = 0;
    DWORD error = ERROR_SUCCESS;
  } countdown;
  // The network calls' result buffers handed out and not yet freed (share.cpp).
  std::map<const void*, std::unique_ptr<BYTE[]>> netBuffers;
  // Registry keys open, by handle, and the registry file's sections by folded key path, built
  // afresh after each change (registry.cpp).
  std::map<const void*, std::unique_ptr<W32Key>> keys;
  std::map<std::string, size_t> keyIndex;
  bool keyIndexValid = false;
  // The side table of attributes by drive and path (filepath.cpp), read from its file at the
  // first use; each change is appended to the file, which is written whole again once the
  // appended rows outnumber the table's.
  std::map<char16_t, std::unordered_map<std::string, DWORD>> attributeRows;
  bool attributeRowsValid = false;
  // The shadow copies' records by drive, each read at its first use; the writers disabled by
  // any backup components, instance or class ids as text, in order (vss.cpp).
  std::map<char16_t, std::shared_ptr<const ShadowTable>> shadowTables;
  std::vector<std::string> disabledWriters;
  // What the writers were told at a restore and what they did, a line each (vssrestore.cpp).
  std::vector<std::string> restoreRecord;
  size_t attributeAppends = 0;
  // Service handles open, the starts and stops pending by folded service name (the state they
  // end in and when), and the service database's lock (service.cpp).
  std::map<const void*, std::unique_ptr<W32Service>> services;
  // Status handles of RegisterServiceCtrlHandlerW, each naming its service; never closed.
  std::map<const void*, std::unique_ptr<W32Service>> statusHandles;
  std::map<std::string, std::pair<uint32_t, uint64_t>> servicePending;
  bool serviceDatabaseLocked = false;
  // Token handles open, and the privileges the process has enabled, read from the world's
  // token at first use (token.cpp).
  std::map<const void*, std::unique_ptr<char>> tokens;
  // The user of a token opened for another process's handle; the calling process's names the
  // world token's user.
  std::map<const void*, std::string> tokenUsers;
  bool tokenRead = false;
  std::vector<std::string> enabledPrivileges;
  // The process's COM security, set once (startup.cpp): its levels and the SIDs its DACL allows,
  // one per line.
  struct {
    bool set = false;
    DWORD level = 0;
    DWORD impersonation = 0;
    std::string sids;
  } comSecurity;
  // The volumes' mount, lock and eject state, made at first use (volume.cpp).
  std::shared_ptr<struct VolumeTable> volumeTable;
  // The shell's change notifications, one line each (shell.cpp).
  std::vector<std::string> shellNotifications;
  // Global memory, device contexts, fonts and the recorded pages, made at first use (print.cpp).
  std::shared_ptr<struct PrintState> printState;
  ~World();
};

// One key of a hive file: its path beneath the saved key ("" for that key) and its owner,
// DACL and value entries as the registry file holds them.
struct HiveKey {
  std::string path;
  std::vector<Entry> entries;
};
// A registry value as the world's "registry" file holds it: "<type>\t<data in hex>\t<name>".
struct RegistryValue {
  uint32_t type = 0;
  std::string data;
  std::string name;
};
// False for text that is not a value; the data's hex digits may be of either case.
bool ParseRegistryValue(std::string_view text, RegistryValue* value);
std::string FormatRegistryValue(uint32_t type, std::string_view data, std::string_view name);

// Whether a relative key path has no empty name ("" is the key itself).
bool IsKeyPath(std::string_view path);
// A hive file's bytes (hive.cpp): the saved key first, every other key after its parent.
std::string EncodeHive(const std::vector<HiveKey>& keys);
// False for bytes that are not a whole hive.
bool DecodeHive(std::string_view bytes, std::vector<HiveKey>* keys);

// The live hives of the world (worldhive.cpp, over registry.cpp): the bytes of the hive at a
// key's full path, the replacement file a restart puts in its place ("" for none) and the old
// file that replace named ("" for none); and a key marked as the hive of `file`, its keys read
// from the file with `reload` (its replacement then done), else kept as they are. The world lock
// must not be held.
DWORD LiveHiveBytes(const std::string& path, std::string* bytes, std::string* replacement,
                    std::string* replaced = nullptr);
DWORD AttachLiveHive(const std::string& path, const std::u16string& file, bool reload);
// Attaches the world's live hives once after it opened (a world that is not offline): each key
// of the hive list marked as its file's hive, a missing file written from the registry, and the
// file with its ".LOG" (and ".ALT") held in use. The world lock must not be held.
void AttachLiveHivesOnce();
// Gives back the files a world held (the world lock not held); at its close or before a reboot.
void ReleaseLiveHives();
// Holds the files of the world's databases once after it opened, and gives them back at its
// close (sqlengine.cpp; the world lock not held).
void AttachSqlFilesOnce();
void ReleaseSqlFiles();
// The world's reboot of its hives: every live hive written to its file, each pending replacement
// swapped in (the current file to the old file its replace named, or to the replacement's
// ".OLD" where none is known; the replacement to the current name; the replacement's log, held
// until then, removed), every hive reloaded from its file and held again, and the system hive's
// volatile "CurrentControlSet" link made from its "Select" key's "Current" where it has none.
DWORD RebootLiveHives(const std::function<DWORD()>& atStart);
// The world's save of its hives: each written to its file whole, then held again.
DWORD SaveLiveHives();
// A replacement of the SYSTEM hive holds its new file's ".LOG" in use until the reboot.
void HoldReplacementLog(const std::string& key, const std::u16string& newFile);

// Writes a file through the stand-in's own file calls, flushed: one that must not exist yet
// (ERROR_ALREADY_EXISTS); a file cut short is removed again. The world lock must not be held.
DWORD WriteNewFile(LPCWSTR path, const std::string& bytes);
// Replaces `target` with `bytes` through a new file beside it ("<target>.new") moved over it in
// one rename; the new file goes on failure (sysstate.cpp; the world lock must not be held).
DWORD ReplaceWithNewFile(const std::u16string& target, const std::string& bytes);

// The key of each event log, followed by the log's name, and its value naming the log's file.
inline constexpr char kEventLogKeys[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
inline constexpr char kEventLogFileValue[] = "File";
// ERROR_SHARING_VIOLATION for the file of an event log while the world's event log service
// runs, which holds it; else 0 (eventlog.cpp; the world lock must not be held).
DWORD HeldByEventLog(const std::u16string& path);
// ERROR_SHARING_VIOLATION for a file a running service holds: beneath a "holds" entry of its
// section in "services" (none while the section says "paused" "yes"), or a file of a mounted
// database of the storage engine (ese.cpp; the world lock must not be held).
DWORD HeldByWorldService(const std::u16string& path);
// ERROR_SHARING_VIOLATION for a file of an indexing catalog that is writable or not queried
// while the indexing service runs (query.cpp; the world lock must not be held).
DWORD HeldByIndexing(const std::u16string& path);
// A system DLL of that name with these exports, and a running service of that name, added to
// the world where it has none yet (query.cpp; world lock held; the caller saves the files).
void ListWorldModule(World& world, std::string_view library,
                     const std::vector<std::string_view>& exports);
void ListWorldService(World& world, std::string_view name);
// "%NAME%" of the world's environment expanded, an unset name left as written (world lock held).
std::u16string ExpandWorldText(const World& world, const std::u16string& text);
// A file's bytes through the stand-in's own calls, past the event log service's hold (the world
// lock must not be held); 0 or the open's or read's error.
DWORD ReadWholeFile(const std::u16string& path, std::string* bytes);
// A full registry path with each link key on it replaced by where it leads, as the registry's
// opens follow them (a machine whose hives make CurrentControlSet a link); the path as given
// where the links loop (world lock held).
std::string FollowRegistryLinks(World& world, std::string_view path);
// The registry file's key of a full path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), links followed,
// letters folded, and one of its values by name; null or false for none (world lock held).
const Section* FindRegistryKey(World& world, std::string_view path);
bool FindRegistryValue(const Section& key, std::string_view name, RegistryValue* value);
// A REG_SZ or REG_EXPAND_SZ value's text up to its first NUL; false for another type or an odd
// byte count.
bool RegistryText(const RegistryValue& value, std::u16string* text);

// Lines a test reads back, each ended by a line feed, into `buffer` of `size` bytes: the bytes
// they need with the terminator, nothing written where they do not fit.
DWORD CopyLines(const std::vector<std::string>& lines, char* buffer, DWORD size);

// The world lock; every call holds it while it reads or changes the world.
std::mutex& WorldLock();
// The open world, opening the one KR_W32SIM_WORLD names first (world lock held).
World& CurrentWorld();

// Rewrites one file of the world in its directory, whole; 0 or a Win32 error.
DWORD SaveWorldFile(const World& world, const std::string& name);
// Writes all of `bytes` and flushes them, through the save's fault points, and closes the
// descriptor: 0 or the first error.
DWORD WriteAndFlush(int descriptor, std::string_view bytes);
// The side table's rows put back into its file's form, as a save of the whole world writes it
// (world lock held).
void RefreshAttributeTable(World& world);

// The Win32 error for an errno value of this machine's calls beneath the stand-in.
DWORD ErrorFromErrno(int error);

// A real shared library loaded as a module (the world lock not held: resolving a volume's path
// takes it), its export by name (null for none), and its unload (loader.cpp).
HMODULE LoadNative(const std::u16string& path);
FARPROC NativeExport(const Module& module, const char* name);
void UnloadNative(Module& module);

// Closes a thread handle of CreateThread: false for a handle that is none (thread.cpp).
bool CloseThread(HANDLE handle);
// An event's or semaphore's wait, with its WAIT_* result, and its close: false for a handle
// that is none (sync.cpp).
bool WaitForSyncObject(HANDLE handle, DWORD milliseconds, DWORD* result);
bool CloseSyncObject(HANDLE handle);
// Closes a tool-help snapshot: false for a handle that is none (dbghelp.cpp).
bool CloseSnapshot(HANDLE handle);
// Ends a kernel transaction, committed or not: false for a handle that is none (ktm.cpp).
bool CloseTransaction(HANDLE handle);

// The handles a library of the stand-in hands out, to tell its own from any other pointer.
// Made at first use and never freed, so that it may be a global of a library.
struct HandleSet {
  void Add(const void* handle) {
    const std::lock_guard<std::mutex> guard(lock);
    if (handles == nullptr) handles = new std::set<const void*>;
    handles->insert(handle);
  }
  bool Has(const void* handle) {
    const std::lock_guard<std::mutex> guard(lock);
    return handle != nullptr && handles != nullptr && handles->count(handle) != 0;
  }
  bool Remove(const void* handle) {
    const std::lock_guard<std::mutex> guard(lock);
    return handles != nullptr && handles->erase(handle) != 0;
  }
  std::mutex lock;
  std::set<const void*>* handles = nullptr;  // guarded by lock
};

// The stand-in's own function of that export name, or null.
FARPROC CarriedFunction(std::string_view name);

// Folds ASCII letters of UTF-8 or WTF-8 text, as FoldCase does for UTF-16.
std::string FoldBytes(std::string_view text);

// The process token's user SID (empty where the world names none), all of its SIDs (the user,
// its groups and Everyone), and whether a privilege is held or enabled (token.cpp; world lock
// held).
std::string TokenUserSid(World& world);
// Closes a token handle: false for a handle that is none (takes the world lock).
bool CloseToken(HANDLE handle);
std::vector<std::string> TokenSids(World& world);
bool PrivilegeHeld(World& world, std::string_view name);
bool PrivilegeEnabled(World& world, std::string_view name);
// A binary SID of at most `size` bytes as text ("S-1-5-32-544"; empty for one that is not
// whole), and text as a binary SID (false for text that is not one).
std::string SidText(const BYTE* sid, size_t size);
bool SidBytes(std::string_view text, std::string* out);

// The registry path ("HKEY_LOCAL_MACHINE\\...") of a native key name ("\\Registry\\Machine\\...",
// "\\Registry\\User\\..."); empty for any other name.
std::string RegistryPathOfNative(std::string_view name);

// The world file's entries of the key that `key` has open with `needed` granted: 0 or the Win32
// error (ERROR_ACCESS_DENIED for a root, which holds no entries; world lock held).
DWORD OpenKeyEntries(World& world, HKEY key, uint32_t needed, std::vector<Entry>* entries);

// One entry of an ACL: allowed or denied, its SID as text and its mask.
struct AceText {
  bool allow = false;
  std::string sid;
  DWORD mask = 0;
};
// The entries of an ACL, walked within its own size; false for one that is not whole.
bool ReadAcl(const ACL* acl, std::vector<AceText>* entries);

// Whether `path` names the system directory's kernel32.dll, which a world need not describe,
// and whether that DLL exports `name` when the world does not describe it (startup.cpp).
bool IsBaseKernel(World& world, std::u16string_view path);
bool BaseKernelExports(std::string_view name);
// Whether `path` names the system directory's DLL of that name (startup.cpp).
bool IsSystemDll(World& world, std::u16string_view path, std::string_view name);
// The shadow-copy service's message module, which the stand-in carries where a world does not
// describe it, and the text of one of its messages: false for an id it has none for (vss.cpp).
inline constexpr std::string_view kVssTraceModule = "vsstrace.dll";
// The older shadow-copy library, which the stand-in carries where a world does not describe it:
// it exports its snapshot-property release by ordinal 6 alone (vss51.h).
inline constexpr std::string_view kVssApiModule = "vssapi.dll";
bool VssTraceMessage(DWORD id, std::string* text);

// SetNamedSecurityInfoW of a file (backup.cpp): the owner and the DACL's mode; 0 or the error.
DWORD SetFileSecurity(LPCWSTR path, SECURITY_INFORMATION information, PSID owner, ACL* dacl);
// The mode a file made with the attributes takes (backup.cpp, file.h's rules): `*given` false,
// and `*mode` not written, where they give none and the default holds; 0 or the error that
// refuses the create.
DWORD CreationMode(const SECURITY_ATTRIBUTES* security, bool* given, uint32_t* mode);

// A service's state (SERVICE_RUNNING, ...), a pending start or stop ended once its time has
// passed; 0 for a service the world does not have (service.cpp; world lock held).
DWORD ServiceStateOf(World& world, std::string_view name);
// The stand-in's clock in milliseconds (W32SimSetClock's, else the monotonic clock); the world
// lock held.
uint64_t ClockNow();

// Logs a call and answers its armed fault: 0, or the error it fails with (world lock held).
DWORD EnterCall(std::string_view call);

// A GUID in its "{8-4-4-4-12}" text form (system.cpp); false for any other text.
bool ParseGuidText(std::string_view text, GUID* guid);

}  // namespace w32sim
