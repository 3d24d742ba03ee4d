// The storage engine's internals shared by its backup and restore calls: the world's instances
// and databases, their logs, and the contexts the client hands out.
//
// Lock order: the engine lock, then the world lock. The engine holds its lock across its file
// calls (which take the world lock themselves) and takes the world lock only to read or save
// the world's "ese" file.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "w32sim/ese.h"
#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim_int.h"

// The context record; the handle points at it.
struct W32EseContext {
  bool restore = false;
  std::string annotation;
  // Backup: the instance set up, its type, the generation at setup, the logs listed and the
  // generation below which they may be truncated, and the files open.
  bool setUp = false;
  std::string instance;
  DWORD type = 0;
  uint32_t startGeneration = 0;
  bool listed = false;
  std::vector<std::u16string> logs;
  uint32_t truncateBelow = 0;
  std::set<HANDLE> files;
  // Restore: the restore log folder, the instances, the databases added with their GUIDs and
  // destinations, and the files written through the client (handle: temporary, target).
  std::u16string logPath;
  std::string source;
  std::string target;
  struct Added {
    std::string name;
    GUID guid{};
    std::vector<std::u16string> destinations;
  };
  std::vector<Added> added;
  std::map<HANDLE, std::pair<std::u16string, std::u16string>> writing;
  // Exchange 5.5's client: the one file open, and the registered restore: its log folder,
  // generations and the files restored.
  HANDLE current = nullptr;
  bool registered = false;
  bool completed = false;  // completed in any state: nothing kept at the end
  std::u16string registeredLogPath;
  uint32_t lowGeneration = 0;
  uint32_t highGeneration = 0;
  std::vector<std::u16string> restored;
};

namespace w32sim {

struct EseDatabase {
  std::string name;
  GUID guid{};
  std::vector<std::u16string> files;
  bool mounted = false;
};
struct EseInstance {
  std::string name;
  uint64_t id = 0;
  std::string annotation;
  std::string prefix;
  std::string service;
  std::u16string logPath;
  std::u16string systemPath;
  uint32_t generation = 1;
  bool circular = false;
  bool recovery = false;
  bool fullBackup = false;
  bool noLogBackups = false;
  bool noRestoreLocations = false;
  std::vector<EseDatabase> databases;
};

inline constexpr std::string_view kEseFile = "ese";
inline constexpr std::string_view kStoreAnnotation = "Microsoft Information Store";
inline constexpr std::string_view kStoreService = "MSExchangeIS";
inline constexpr std::string_view kStore55Annotation = "Exchange MDB Database";
inline constexpr std::string_view kDirectory55Annotation = "Exchange DS Database";
inline constexpr std::string_view kDirectory55Service = "MSExchangeDS";
inline constexpr std::string_view kDirectoryAnnotation = "NTDS";
inline constexpr std::string_view kDirectoryService = "NTDS";
inline constexpr std::string_view kCertificateAnnotation = "Certificate Services";
inline constexpr std::string_view kCertificateService = "CertSvc";

// The engine lock (see above).
std::mutex& EngineLock();

// The world's instances in their file's order, and the file written back from them; its
// [server] section is kept (world lock held).
std::vector<EseInstance> ReadEseInstances(World& world);
DWORD SaveEseInstances(World& world, const std::vector<EseInstance>& instances);
// The instance of that name, letters folded; null for none.
EseInstance* FindEseInstance(std::vector<EseInstance>& instances, std::string_view name);
EseDatabase* FindEseDatabase(EseInstance& instance, std::string_view name);
// The service an instance lives in runs (world lock held).
bool EseServiceRuns(World& world, const EseInstance& instance);

// A closed log's path, and the generation a log file's name gives for the instance's prefix
// ("<prefix><5 hex digits>.log"); false for any other name.
std::u16string EseLogPath(const std::u16string& folder, const std::string& prefix,
                          uint32_t generation);
std::u16string EseCurrentLogPath(const EseInstance& instance);
bool EseLogGeneration(const std::string& prefix, std::u16string_view name, uint32_t* generation);
// The closed logs of a folder for the prefix, by generation.
std::map<uint32_t, std::u16string> EseClosedLogs(const std::u16string& folder,
                                                 const std::string& prefix);

// Closes the instance's current log: renamed to its generation's name, the generation and
// checkpoint moved on; with circular logging and not `keep`, closed logs below it go (engine
// lock held, world lock not held; the caller saves the instance).
DWORD EseRollLog(EseInstance& instance, bool keep);

// The log's records replayed onto files: `targets` maps a database's GUID to its files. A log
// whose bytes are not whole records, or one reaching past 64 GiB of a file, is refused
// (ERROR_INVALID_DATA) before anything is written.
DWORD EseReplayLog(const std::u16string& path,
                   const std::vector<std::pair<GUID, std::vector<std::u16string>>>& targets);

// Writes `size` bytes at `offset` of a file (made where missing); 0 or the Win32 error.
DWORD EseWriteAt(const std::u16string& path, uint64_t offset, const void* data, DWORD size);

// Makes a folder and its parents; 0 or the Win32 error.
DWORD EseMakeFolders(const std::u16string& path);

// GUIDs as "{8-4-4-4-12}" text.
std::string EseGuidText(const GUID& guid);
bool EseSameGuid(const GUID& a, const GUID& b);

// A list of paths as one block: each ended by a terminator, the list by another (malloc'ed).
LPWSTR EseMultiString(const std::vector<std::u16string>& items);
// The paths of such a list, at most `limit` units read.
std::vector<std::u16string> EseSplitMultiString(LPCWSTR list);

// Marks the calling thread as the engine's own while it lives: its opens pass the holds of
// running services.
struct EseOwnCalls {
  EseOwnCalls();
  ~EseOwnCalls();
  bool outer;
};

// A client call: holds the engine lock for its length and takes the call's scripted fault.
struct EseCall {
  explicit EseCall(std::string_view call);
  std::unique_lock<std::mutex> lock;
  DWORD fault = ERROR_SUCCESS;
};
// A scripted fault's code as a call's result: an HRESULT as it is, a Win32 error wrapped.
HRESULT EseFaultCode(DWORD fault);

// The backup steps both clients share (engine lock held): an instance's backup set up, a file
// of it opened (a database file of a full backup, or a listed log), a read (ESE_END_OF_FILE
// with no bytes at the end), the logs listed after the current one is closed, the listed
// ones truncated, and the end (a full backup ended well counts for later log backups).
void EseSetUp(W32EseContext& context, const EseInstance& instance, DWORD type);
HRESULT EseOpenForBackup(W32EseContext& context, const std::u16string& path, HANDLE* file,
                         uint64_t* size);
HRESULT EseReadForBackup(HANDLE file, void* buffer, DWORD size, DWORD* read);
HRESULT EseListLogs(W32EseContext& context, std::vector<std::u16string>* logs);
HRESULT EseTruncateListed(W32EseContext& context);
HRESULT EseEndInstance(W32EseContext& context, bool success);

// Registers, finds (null for one that is none) and drops a context the client handed out
// (engine lock held).
HCCX EseAddContext(std::unique_ptr<W32EseContext> context);
W32EseContext* EseFindContext(HCCX handle);
void EseDropContext(HCCX handle);

// The restore-registering clients' steps (eseclient.cpp). A local path "C:\dir" as the
// server's administrative share "\\SERVER\C$\dir", and back (world lock held; empty for a
// share of another server); the instance's database files as shares, each typed by its place
// among them (kEseTypeDatabase + 1 up); the instance a context works on (world lock not held);
// a restore's registration checked (the files restored are the instance's, the log folder is
// this machine's and, with `logsThere`, every generation's log is there already) and noted in
// the context; and the replay
// of a registered restore's logs onto the files it restored (engine lock held).
inline constexpr BYTE kEseTypeDatabase = 0x40;
std::u16string EseShare(const std::u16string& machine, const std::u16string& local);
std::u16string EseLocal(World& world, const std::u16string& path);
std::vector<std::pair<BYTE, std::u16string>> EseDatabaseShares(const EseInstance& instance,
                                                               const std::u16string& machine);
HRESULT EseContextInstance(const W32EseContext& context, std::vector<EseInstance>* instances,
                           EseInstance** instance, std::u16string* machine);
HRESULT EseRegister(W32EseContext& context, const std::u16string& logPath,
                    const std::vector<std::u16string>& targets, uint32_t lowGeneration,
                    uint32_t highGeneration, bool logsThere);
HRESULT EseReplayRestore(const std::string& instanceName, const std::u16string& logPath,
                         uint32_t lowGeneration, uint32_t highGeneration,
                         const std::vector<std::u16string>& restored);

// The calls both clients make alike, each under the call's own name for its scripted fault:
// the context of a handle (null for none of that direction), the database files' shares, a
// file opened by its share, read and closed, the logs listed as shares of `type`, truncated,
// the backup's end, the restore locations (the database files, the log and checkpoint folders
// under their types) and the restore's end. The names come back for the client to hand out.
using EseNames = std::vector<std::pair<BYTE, std::u16string>>;
W32EseContext* EseClientContext(HCCX handle, bool restore);
HRESULT EseClientDatabaseNames(const char* name, HCCX handle, EseNames* names);
HRESULT EseClientOpenFile(const char* name, HCCX handle, const std::u16string& given,
                          uint64_t* size);
HRESULT EseClientRead(const char* name, HCCX handle, void* buffer, DWORD size, DWORD* read);
HRESULT EseClientClose(const char* name, HCCX handle);
HRESULT EseClientLogs(const char* name, HCCX handle, BYTE type, EseNames* names);
HRESULT EseClientTruncate(const char* name, HCCX handle);
HRESULT EseClientEnd(const char* name, HCCX handle);
// `onBackup`: the locations are also given on a backup's context.
HRESULT EseClientLocations(const char* name, HCCX handle, BYTE logType, BYTE checkpointType,
                           EseNames* names, bool onBackup = false);
// A restore registered for its service's next start, kept in the world's file `file` (section
// "restore"): the registration checked (EseRegister) and noted on the context, saved at the
// completion, and carried out and dropped at that start (engine lock held, world lock not
// held; one that does not replay stays, ERROR_INVALID_DATA).
HRESULT EseClientRegister(const char* name, HCCX handle, const std::u16string& logPath,
                          const std::vector<std::u16string>& targets, uint32_t lowGeneration,
                          uint32_t highGeneration, bool logsThere);
// The completion: state 0 keeps the registration in `file` for the next start; any other
// state leaves nothing there, nor an earlier registration.
HRESULT EseClientComplete(const char* name, HCCX handle, HRESULT restoreState,
                          const std::string& file);
DWORD EseTakeRegistered(const std::string& file);
// A service of the world started: what the clients registered for its start is carried out
// (world lock not held).
void EseServiceStarted(std::string_view service);
// The restore's end; with `keepFile`, a registration never completed is kept in the world's
// file it names for the instance, for a later restore of it to go on from (EseReadRegistered).
HRESULT EseClientRestoreEnd(const char* name, HCCX handle,
                            std::string (*keepFile)(const std::string& instance) = nullptr);
// A registration kept in the world's file `file`: ERROR_FILE_NOT_FOUND for none,
// ERROR_INVALID_DATA for one that does not parse.
struct EseRegistration {
  std::string instance;
  std::u16string logPath;
  uint32_t low = 0;
  uint32_t high = 0;
  std::vector<std::u16string> files;
};
DWORD EseReadRegistered(const std::string& file, EseRegistration* registration);
// The world's file `file` emptied (world lock not held).
DWORD EseDropRegistered(const std::string& file);

// A service of the world (made or replaced) with its dependencies and the folders it holds in
// use while it runs, and a module of the world's table with its exports and the engine's codes
// in its message table (world lock held; the caller saves the files).
void EsePutService(World& world, const std::u16string& name, bool running,
                   const std::vector<std::u16string>& depends,
                   const std::vector<std::u16string>& holds);
void EsePutModule(World& world, const std::u16string& path,
                  const std::vector<std::string>& exports);

// The machine's name (world lock held).
std::string EseMachineName(World& world);
// Whether `server` names this machine or a node of its tree (world lock held).
bool EseServesName(World& world, std::u16string_view server);

}  // namespace w32sim
