// The system-state agents' one object (the boot and protected files, the event logs, the COM+
// catalog): listed below the system-state container, opened with its attributes and the
// module's exclusive class lock, backed up and restored as a bundle by the agent's own
// routines. The agent gives its facts and routines in an SST_AGENT and hands its commands to
// SstServe. Restores go to the very places the agent's backup reads; SstCheckPlace tells
// whether a recorded path is one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "bndsize.h"
#include "sup/semaphore.h"
#include "sup/threadsafety.h"
#include "sup/variant.h"

struct _tagODSOBJECT;
struct _tagSYSINS;
struct ODS_SCAN_HEAD;

enum : uint32_t {
  SST_CLASS_CONTAINER = 1808,
  SST_ATTRIBUTE_45 = 16,
  SST_WORDS = 32,  // object record words 76 and 84
  SST_NAME_SPACE = 5,
  SST_RESTART_NEEDED = 0x4,  // restoreEndFlags: a restart finishes the restore
  SST_STATUS_MISSING = 3135,
  SST_STATUS_BAD_RECORD = 3136,
  SST_STATUS_NOT_HANDLED = 3,
};

struct SST_AGENT {
  uint32_t classId;
  uint32_t nameMessage;
  uint32_t value44;
  uint32_t word76;  // 0 leaves it
  uint32_t traceClass;
  // Whether the container lists the object; null: always.
  bool (*present)();
  // The object's size for a scan.
  uint64_t (*size)();
  // The object's backup and restore once the bundle context is open; each returns the result
  // the data stream gets (3085 for a backup's normal end).
  uint32_t (*backup)(_tagODSOBJECT* object, BND_CTX* ctx);
  uint32_t (*restore)(_tagODSOBJECT* object, BND_CTX* ctx);
  bool answersConfiguration;  // 0x1000004 gives 0
  bool answersBeginRestore;   // 0x602000F gives 0
};

uint32_t SstServe(const SST_AGENT* agent, _tagSYSINS* instance, uint32_t command,
                  SVC_VARIANT* arguments);
// Gives up every object still open (the module's stop).
void SstReleaseObjects();

// The path as this machine spells the entries of it that exist, the rest as given: the folders
// of a volume may tell names apart by case, so a folder made by another spelling would stand
// beside the live one.
std::string SstLiveSpelling(const std::string& path);
// Places a restore may write: one file, a directory's tree (the directory too), or the files of
// one directory whose names match a pattern ('?' and '*').
struct SST_PLACE {
  enum Kind { kFile, kTree, kPattern } kind;
  std::string path;
  std::string pattern;
};
// 0 when the recorded path is one of the places: whole entries compared without letter case,
// both separators; an entry that is empty, "." or "..", or holds ':' past the drive, refuses
// it (3136), as does every path no place takes. `live` (may be null) receives the place as the
// place spells it, then the recorded entries beneath it.
[[nodiscard]] uint32_t SstCheckPlace(const char* recorded, const std::vector<SST_PLACE>& places,
                                     std::string* live = nullptr);
// The places of a restore with its agent's trace prefix ("Sfp"), as BND_CTX's check takes them:
// SstCheckRecorded is the check, `user` an SST_PLACE_CHECK; a refusal writes a CRITICAL line.
struct SST_PLACE_CHECK {
  std::vector<SST_PLACE> places;
  const char* prefix;
  std::string last;  // the live place the check gave last
  // A staged restore's working names (".SVL.NEW", ".SVL.OLD"): a recorded place ending so is
  // refused, since its file would take the place of another one's staged file.
  std::vector<std::string> workingSuffixes = {};
};
uint32_t SstCheckRecorded(void* user, const char* recorded, uint32_t size, char* target);
// A restore's status as the data stream takes it: the end of the object's data before the
// bundle's last record (3085) is a cut bundle, 3136, never the normal end.
uint32_t SstRestoreResult(uint32_t status);
// Reads the closing record of a section of `type`: 3136 for any other record.
[[nodiscard]] uint32_t SstReadSectionEnd(BND_CTX* ctx, uint16_t type, uint64_t* offset);
// What one restore wrote for its set: files staged beside their targets under `stageSuffix`,
// put in place only once the whole bundle was read, and files left beside their targets for the
// next start. The set goes in whole or not at all.
struct SST_STAGED_SET {
  const char* prefix;                // trace prefix ("Sfp")
  const char* stageSuffix;           // ".SFP.NEW"
  const char* asideSuffix;           // ".SFP.OLD": a live file while the set goes in
  std::vector<std::string> targets;  // staged, in the bundle's order
  std::vector<std::string> sides;
};
// Notes that the restore wrote `target`'s file under its staged name (a directory or a stub
// writes none, and is not noted).
void SstStage(SST_STAGED_SET* set, const std::string& target);
// Ends the restore whose status is `status`: on success each live target goes aside and its
// staged file takes its name; a failure there, or before, puts every live file back and takes
// the staged and side files away. The former files go once the whole set is in place.
[[nodiscard]] uint32_t SstPutStagedSet(SST_STAGED_SET* set, uint32_t status);
// Reads a bundle whose sections are all of `type` back into the places `check` allows: each
// file staged beside its target under `stageSuffix`, the whole set put in place once the bundle
// was read to its end, else nothing of it (SstPutStagedSet). `processed` and `sections` count
// what was read.
[[nodiscard]] uint32_t SstRestoreStagedBundle(BND_CTX* ctx, SST_PLACE_CHECK* check, uint16_t type,
                                              const char* stageSuffix, const char* asideSuffix,
                                              uint32_t* processed, uint32_t* sections);
// Whether a name matches a pattern of '?' and '*', letters of either case alike.
bool SstMatchName(const std::string& name, const std::string& pattern);

// The size an agent measured last, kept for its scans under a resource lock and refreshed by
// the size thread from the module's start to its stop and by every n-th scan.
struct SST_SIZE_CACHE {
  SVC_HANDLE lockHandle;
  SVC_SEMAPHORE* lock;
  uint64_t bytes SUP_GUARDED_BY(lock);
  uint32_t scans SUP_GUARDED_BY(lock);
  // Each measurement takes a ticket as it begins; a size is kept only when no measurement begun
  // later has been kept already, so a slow one cannot put back an older size.
  uint64_t tickets SUP_GUARDED_BY(lock);
  uint64_t keptTicket SUP_GUARDED_BY(lock);
  // The measurement; its failure leaves 0.
  uint32_t (*measure)(uint64_t* bytes, const uint32_t* stop);
  BND_SIZE_LOCK thread;
  uint32_t threadState;
};
// Makes the lock (a failure only logged, with `failureText` and its status), forgets what an
// earlier start measured (the first scan measures afresh) and starts the size thread.
void SstStartSizeCache(SST_SIZE_CACHE* cache, const char* lockName, uint32_t traceClass,
                       const char* failureText);
void SstStopSizeCache(SST_SIZE_CACHE* cache);
// Waits for the start's size thread to end, as the stop does (it starts once per start).
uint32_t SstWaitSizeThread(SST_SIZE_CACHE* cache);
// A scan's size: measured afresh at the first and every `every`-th scan, else the cached one.
uint64_t SstScanSize(SST_SIZE_CACHE* cache, uint32_t every);
// Measures now and keeps what was measured (0 on failure).
uint64_t SstMeasureSize(SST_SIZE_CACHE* cache, const uint32_t* stop);
// Keeps a size measured elsewhere (a backup's own count).
void SstStoreSize(SST_SIZE_CACHE* cache, uint64_t bytes);
