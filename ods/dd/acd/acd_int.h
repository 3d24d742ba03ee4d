// The directory agent "acd": a domain controller's directory database and its logs as one
// system-state object, saved online through the directory's backup client and restored in the
// directory's restore mode, the data moving through the EDB layer inside a one-section bundle.
// A restore task that selects the directory outside that mode alerts the operator at its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "dtb/alert.h"
#include "dtb/records.h"
#include "edb.h"
#include "frame.h"
#include "sstalert.h"
#include "sstobj.h"

struct _tagODSTSK;

namespace acd {

enum : uint32_t {
  kClass = 1816,
  kNameMessage = 0x42000D,
  kValue44 = 29990,
  kTrace = 238,
  kTraceCritical = 1952,
  kModuleValue = 0x1816,
  kStatusDefault = 59,
  kStatusEndOfObject = 3085,
  kStatusNotOnline = 3127,
  kStatusNotRestoreMode = 3128,
  kStatusRead = 3131,
  kStatusTruncate = 3132,
  kStatusPrepare = 3133,
  kStatusEnd = 3134,
  kStatusBadRecord = 3136,
  kStatusBadArgument = 3022,
  kStatusPutFailed = 3003,
  kValue20Prepared = 4,
  kTagTokenSize = 0x80000001,
  kTagToken = 0x80000002,
  kTokenBytesMax = 4096,
  kRestoreFlags = 4,
  kSelected = SST_SELECTED,
  kRestoreModeBits = 0x3,
};

enum : uint16_t { kSection = 0x242 };

inline constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Ntds\\Parameters";
inline constexpr char kDatabaseValue[] = "DSA Database file";
inline constexpr char kLogPathValue[] = "Database log files path";
inline constexpr char kDefaultDatabase[] = "%systemroot%\\ntds\\ntds.dit";
inline constexpr char kDefaultLogPath[] = "%systemroot%\\ntds\\edb.log";
inline constexpr char kLogName[] = "\\edb.log";
inline constexpr char kSafeBootKey[] = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option";
inline constexpr char kOptionValue[] = "OptionValue";

inline constexpr char kStageSuffix[] = ".ACD.NEW";
inline constexpr char kAsideSuffix[] = ".ACD.OLD";

// What one open object holds beside its bundle context: its EDB context and table, the bundle
// context while a run goes on, the places its restore may write (the library's locations) and
// the files it wrote beside them, which go in place together once the whole bundle was read,
// or not at all, before the directory learns how the restore ended.
struct Object {
  EDB_CONTEXT edb{};
  EDB_API_TABLE api{};
  BND_CTX* bundle = nullptr;
  std::vector<SST_PLACE> places;
  SST_STAGED_SET staged{"Acd", kStageSuffix, kAsideSuffix, {}, {}};
  bool completing = false;  // the layer completed the run: the directory is told at its end
};
// An opened object's state with its EDB context (EdbInit with the object's open flags), and its
// end (EdbClose, which ends the library's handle); Find gives the state, null for an object
// this module has not bound.
[[nodiscard]] uint32_t Bind(_tagODSOBJECT* object);
[[nodiscard]] uint32_t Unbind(_tagODSOBJECT* object);
Object* Find(_tagODSOBJECT* object);

// The module's parameters (filled at start).
const EDB_PARAMETERS& Parameters();
void FillParameters();
// The table of the directory's backup client and the bundle's stream calls.
EDB_API_TABLE FillApiTable();

// The size calculation: the database file and the current log found, summed; nothing in
// disaster-recovery mode.
void DatabaseSize(uint64_t* bytes, uint32_t* count);
// The directory runs on this machine (a domain controller of 5.0 or later, the service online).
bool IsOnline();
// 0 in the directory's restore mode (the boot option's bits 0 and 1, the directory offline),
// else 3128.
uint32_t CheckRestoreMode();

// The object's backup and restore with its bundle context (3085 for a backup's end).
uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx);
uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx);

// What the start of a restore task asks of the catalog and the operator (sstalert.h).
using AlertCalls = SST_ALERT_CALLS;
// The calls in use; null puts the catalog's back.
void SetAlertCalls(const AlertCalls* calls);
// The start of a restore task: 0, or 3128 when the operator cancelled the alert or left it
// unanswered for 1,800 rounds of 1,000 ms on the kernel's clock.
uint32_t BeginRestore(_tagODSTSK* task);

}  // namespace acd

AGENT_MODULE* PrvAcdModule();
