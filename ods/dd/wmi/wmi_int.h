// The WMI repository agent "wmi": the repository of the management service as one system-state
// object, its files bundled while the service holds the repository paused (the extended
// interface), else the one file the service exports (the basic interface); a restore puts the
// files beside the live ones for the next start, or hands the exported file back to the service.
#pragma once

#include <cstdint>
#include <string>

#include "bnd.h"
#include "frame.h"
#include "sstobj.h"

struct IWbemBackupRestore;
struct IWbemBackupRestoreEx;

namespace wmi {

enum : uint32_t {
  kClass = 1856,
  kNameMessage = 0x42000F,
  kValue44 = 29990,
  kTrace = 251,
  kTraceCritical = 1952,
  kModuleValue = 0x2D8,
  kStatusNotApplicable = 59,
  kStatusInvalid = 3022,
  kStatusHivePending = 3014,
  kStatusRetry = 3013,
  kStatusDiskFull = 3026,
  kStatusPause = 3164,
  kStatusResume = 3165,
  kStatusExport = 3166,
  kStatusImport = 3167,
  kStatusNothing = 16,
  kStatusEndOfObject = 3085,
};

// The kinds of a context, which are also the bundle's section types.
enum : uint16_t {
  kCopy = 0x212,    // the repository's files, paused through the extended interface
  kExport = 0x213,  // one file the service exported through the basic interface
};

// Capability bits of an instance.
enum : uint32_t {
  kHasExtended = 0x1,
  kHasBasic = 0x2,
};

// One use of the service's class: a size calculation, a backup or a restore.
struct Context {
  IWbemBackupRestoreEx* extended = nullptr;
  IWbemBackupRestore* basic = nullptr;
  uint32_t capability = 0;
  bool paused = false;
  uint16_t kind = 0;
  std::string directory;    // the repository folder
  std::string all;          // the folder with "* /s": the filter other agents leave out
  std::string temporaries;  // the folder with "*.WMITMP /s": left out of a copy
};

// The status of a service result, `fallback` for one the table does not know.
uint32_t MapResult(uint32_t result, uint32_t fallback);
// Which interfaces the service's class can be created for (bits above).
uint32_t Capabilities();
// A context of the instance's capabilities: in disaster-recovery mode no interface, else the
// extended one where the instance has it, otherwise the basic one, each with its proxy security
// set; and the paths. 0 or the mapped failure (the context then closed).
[[nodiscard]] uint32_t OpenContext(uint32_t capability, Context* ctx);
// Resumes a paused repository and releases the interfaces: 0 or the resume's failure.
uint32_t CloseContext(Context* ctx);
[[nodiscard]] uint32_t Pause(Context* ctx);
[[nodiscard]] uint32_t Resume(Context* ctx);
// The service's export of the repository into `path`: 0 (a warning of the service included), or
// the mapped failure; 3013 and 3026 earn another attempt.
[[nodiscard]] uint32_t Export(Context* ctx, const std::string& path);
// The service's import of an exported file; on a context of the extended interface the basic
// one is created for it.
[[nodiscard]] uint32_t Import(Context* ctx, const std::string& path);
// The repository folder: the registry's value, expanded, else the system folder's
// "wbem\repository".
std::string RepositoryDirectory();

// Files and bytes of the repository tree without its temporaries; with an instance the folder
// is announced as that instance's filter. 0 in disaster-recovery mode, 59 while the service
// does not run.
[[nodiscard]] uint32_t GetSize(SVC_HANDLE instance, uint32_t capability, uint64_t* bytes,
                               uint32_t* count);

[[nodiscard]] uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx);
[[nodiscard]] uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);
// The restore with the capabilities an instance learned (Restore takes the object's instance's).
[[nodiscard]] uint32_t RestoreWith(_tagODSOBJECT* object, BND_CTX* ctx, uint32_t capability);

}  // namespace wmi

AGENT_MODULE* PrvWmiModule();
