// The certificate services agent "crt": the certificate authority's database, logs and
// checkpoint as one system-state object, backed up online through the certificate server's
// backup library (certadm.dll) as an EDB run with the database locations recorded, inside a
// one-section bundle; a restore stops the certificate service and its dependents and registers
// the restored files with the library, to be taken at the service's next start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "edb.h"
#include "frame.h"
#include "sstobj.h"
#include "sup/sysctl.h"

namespace crt {

enum : uint32_t {
  kClass = 1824,
  kNameMessage = 0x42000E,
  kValue44 = 29990,
  kValue44Logs = 29991,
  kTrace = 243,
  kTraceCritical = 1952,
  kModuleValue = 0x1824,
  kPageId = 0x80F4501,
  // The catalog's configuration request names no page: its second variant counts the one
  // property record it carries. The agent has one page, which such a request then names.
  kPageRequestRecords = SYS_CONFIG_ONE_RECORD,
  kPageBytes = 12,
  kPageIncremental = 0,
  kPageDifferential = 4,
  kPageThird = 8,
  kConfigGet = 1,
  kConfigSet = 2,
  kPrepareLogsPrepared = 5,  // attribute 20 of a logs-only backup
  kPrepareFullPrepared = 4,  // and of a full one
  kAttribute45Modes = 0x700,
  kStatusNotApplicable = 59,
  kStatusMissingCall = 40,
  kStatusBadPage = 36,
  kStatusBadOperation = 3,
  kStatusBadArgument = 3022,
  kStatusEndOfObject = 3085,
  kStatusRead = 3131,
  kStatusPrepare = 3133,
  kStatusClose = 3134,
  kStatusBadRecord = 3136,
  kStatusReadEnd = 3003,
  kRestartNeeded = 0x4,
  kOpenBackup = 1,
  kOpenVerify = 2,
  kOpenRestore = 3,
};

enum : uint16_t { kSection = 0x252 };

inline constexpr char kService[] = "CertSvc";
inline constexpr char kLibrary[] = "certadm.dll";
inline constexpr char kConfigurationKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\CertSvc\\Configuration";

// One open object: its bundle, its EDB context over its own copy of the parameters, and what a
// restore checks of the locations the backup recorded.
struct CRT_OBJECT {
  BND_CTX bnd;
  EDB_CONTEXT edb;
  EDB_PARAMETERS parameters;
  bool restore;
  // The restore's run: its header (the recorded block's size), then the library's locations
  // now, then the recorded block (or the first record after an empty one) checked against them.
  enum Phase { kHeader, kAwaitLive, kLive, kChecked } phase;
  uint32_t recordedBytes;
  std::vector<uint8_t> live;
  // The layer's registration and completion of the restore wait for the bundle's closing
  // record: only a bundle read whole registers and completes, and one whose files then do not
  // go in place is withdrawn.
  struct Registration {
    std::u16string checkpointPath, logPath, backupLogPath;
    std::vector<std::pair<std::u16string, std::u16string>> map;
    uint32_t lowLog, highLog;
  };
  bool registerPending;
  Registration registration;
  bool completePending;
  // The files written, each beside its target until the whole bundle was read.
  SST_STAGED_SET staged;
};

inline constexpr char kStageSuffix[] = ".CRT.NEW";
inline constexpr char kAsideSuffix[] = ".CRT.OLD";

// Registers the restore the layer asked to register (once the whole bundle was read): 0, or
// the library's failure (3134). Completes the restore the layer asked to complete with a
// status: 0 keeps the registration for the next start, a failure (also after an earlier 0)
// leaves nothing registered.
uint32_t RegisterWaiting(CRT_OBJECT* state);
uint32_t CompleteRegistered(CRT_OBJECT* state, uint32_t status);

// The open object of a data stream object; null for none. Track makes `state` the open object
// of `object` (one tracked before without a close goes), Untrack forgets it.
CRT_OBJECT* Find(const _tagODSOBJECT* object);
void Track(const _tagODSOBJECT* object, CRT_OBJECT* state);
void Untrack(const _tagODSOBJECT* object);
// The module's parameters as its start sets them, the configuration's modes 0.
void DefaultParameters(EDB_PARAMETERS* parameters);
// The restore of the object's bundle (its EDB context initialised for it): 0, or the first
// failure; on success the object's restart flag is set.
uint32_t RestoreObject(_tagODSOBJECT* object, CRT_OBJECT* state);
// The table of the library's calls and the bundle's stream (crtlib.cpp).
const EDB_API_TABLE* ApiTable();
// The fifteen calls are in the library (certadm.dll loads and exports them): 0, or the load's
// failure or 40, each logged.
uint32_t CheckApi();
// The library answers that this machine's authority is online.
bool IsOnline();
// The local machine's name as the library takes it.
std::u16string ServerName();
// The recorded location block names the same locations as the library's list now (entries by
// type, paths without letter case); `spelled` is then the recorded block with the live
// spellings, of its length.
bool SameLocations(const std::vector<uint8_t>& recorded, const std::vector<uint8_t>& live,
                   std::vector<uint8_t>* spelled);

}  // namespace crt

AGENT_MODULE* PrvCrtModule();
