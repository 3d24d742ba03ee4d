// Validation and repair of the catalog files: the state one run keeps while it goes through
// the files, the record file walk, and the record checks that validation and repair share.
// Callers hold the database lock.
//
// User header fields of a record file read here (little-endian u32): 140 active records,
// 144 record slots, 148 deleted records, 152 first record of the deleted chain, 164
// header-changed flag, 184 repair scheduled (control file only).
// Deleted record: 0 u32 0xF00FE00E, 4 u32 next deleted record (0xFFFFFFFF ends the chain).
// Object list property 0xA0010106: 250 object ids of 16 bytes from the start of its data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dbsxsess_int.h"
#include "dbsxupcall_int.h"
#include "dtb/class.h"

enum : uint32_t {
  DTB_VAL_HEADER_ACTIVE = 140,
  DTB_VAL_HEADER_SLOTS = 144,
  DTB_VAL_HEADER_DELETED = 148,
  DTB_VAL_HEADER_FIRST_DELETED = 152,
  DTB_VAL_HEADER_CHANGED = 164,
  DTB_VAL_DELETED = 0xF00FE00E,
  DTB_VAL_NULL = 0,
  DTB_VAL_WALK_TO_END = 0xFFFFFFFE,  // a walk that runs until a read fails
  DTB_VAL_MAX_LEVELS = 4096,
  DTB_VAL_MAX_GROUPS = 1000,
  DTB_CLASS_CONTROL_CONTAINER = 0x230,
  DTB_CLASS_CONTROL_OBJECT = 0x231,
  DTB_OBJECT_FLAG_REMOVE = 0x400,
  DTB_OBJECT_FLAG_LINK_TARGET = 0x800,
  DTB_PROPERTY_OBJECT_LIST = 0xA0010106,
  DTB_OBJECT_LIST_IDS = 250,
  DTB_VAL_STATUS_BYTES = 1024,
};

// What a check answers for a record that does not check out.
constexpr uint32_t DTB_VAL_FAILED = 2;

// The five control categories, in the order the control lists are sorted into.
enum DTB_VAL_CATEGORY : uint32_t {
  DTB_VAL_NODES,
  DTB_VAL_INVENTORY,
  DTB_VAL_DEVICES,
  DTB_VAL_LOADERS,
  DTB_VAL_SESSIONS,
  DTB_VAL_CATEGORIES,
};

struct DTB_VAL_CONTROL {
  SVC_GUID id;
  SVC_GUID parent;
};

// An active session: its control object, its session property, and the walk state.
struct DTB_VAL_SESSION {
  SVC_GUID id;
  DTB_SESSION_PROPERTY_DATA property;
  uint32_t lastGood;       // sequence of the last sound record of the chain
  uint32_t highest;        // highest sequence seen in the file plus one
  uint32_t lastLink;       // next link of the last sound record
  uint32_t highestRecord;  // record holding the highest sequence
};

struct DTB_VAL_OBJECT_STATS {
  uint32_t active, allocated, deleted, null;
  uint32_t primaryCount, primaryCorrupt, primaryValid;
  uint32_t orphaned, nameLinkages, links, classes, instanceGroups;
  uint32_t nameCount, nameCorrupt, nameValid;
  uint32_t groupCount, groupCorrupt, groupValid;
};

struct DTB_VAL_FILE_STATS {
  uint32_t active, allocated, deleted, null;
  uint32_t count, corrupt, valid, orphaned;
};

struct DTB_VAL_TRACKER {
  SVC_GUID control;
  SVC_GUID categories[DTB_VAL_CATEGORIES];
  std::vector<DTB_VAL_CONTROL> lists[DTB_VAL_CATEGORIES];  // sessions: the unused ones
  std::vector<DTB_VAL_SESSION> sessions;                   // the active ones
  std::vector<SVC_GUID> orphanContainers;
  std::vector<DTB_VAL_CONTROL> orphanObjects;
  DTB_VAL_OBJECT_STATS object;
  DTB_VAL_FILE_STATS property;
  DTB_VAL_FILE_STATS instance;
  uint32_t keys, keysCorrupt, keysValid;
  uint32_t corruptSessions;
  // The latest progress line; while a repair runs another thread reads it under `statusLock`,
  // which belongs to whoever made it: the tracker's init leaves it as it is.
  SVC_HANDLE statusLock = 0;
  char status[DTB_VAL_STATUS_BYTES];
};

void PrvValInitTracker(DTB_VAL_TRACKER* tracker);
void PrvValDeinitTracker(DTB_VAL_TRACKER* tracker);
// Mode 1: the format with the two numbers; else the format as it is.
void PrvValRaiseUiEvent(DTB_VAL_TRACKER* tracker, uint32_t mode, const char* format, uint32_t a,
                        uint32_t b);

// Called for every record the walk reads; the record may be changed and written by the callee.
typedef void (*DTB_VAL_RECORD_CALLBACK)(uint32_t record, uint8_t* bytes, void* context);
// Reads records 0 to count - 1 (0: the header's record slots; DTB_VAL_WALK_TO_END: until a
// read fails, the end of the file then being 18) and hands each to the callback; a progress
// line every `every` records (0: 100,000). The first read failure is the result.
[[nodiscard]] uint32_t PrvValEnumRecordFile(DTB_VAL_TRACKER* tracker, SVC_HANDLE file,
                                            uint32_t count, uint32_t every,
                                            DTB_VAL_RECORD_CALLBACK callback, void* context,
                                            const char* progressFormat);
// A u32 of a record file's user header.
[[nodiscard]] uint32_t PrvValHeaderField(SVC_HANDLE file, uint32_t offset, uint32_t* value);

// The checks: 0 when sound, 2 (or the read's status) otherwise; each failure is traced.
[[nodiscard]] uint32_t PrvValRecordPrimaryName(uint32_t record, const DTBOBJ_PRI& primary);
[[nodiscard]] uint32_t PrvValRecordPrimaryParent(const DTBOBJ_PRI& primary);
[[nodiscard]] uint32_t PrvValRecordPrimaryLink(const DTBOBJ_PRI& primary);
[[nodiscard]] uint32_t PrvValEvaluateRecordClass(DTB_VAL_TRACKER* tracker, uint32_t record,
                                                 const DTBOBJ_PRI& primary);
[[nodiscard]] uint32_t PrvValRecordName(uint32_t record, const uint8_t* bytes);
[[nodiscard]] uint32_t PrvValInitializeSessionControl(DTB_VAL_TRACKER* tracker,
                                                      const SVC_GUID& owner, const uint8_t* data);
// The active session whose key is the instance record's; null when none.
DTB_VAL_SESSION* PrvValFindSession(DTB_VAL_TRACKER* tracker, const uint8_t* instanceRecord);
[[nodiscard]] uint32_t PrvValInstanceChain(DTB_VAL_SESSION* session);
// 0 when the id names a primary record with the id's serial number.
[[nodiscard]] uint32_t PrvValCheckObjectId(const SVC_GUID& id);
// Sorts the orphan control objects whose parent is a category container into its list.
void PrvValUpdateControlLists(DTB_VAL_TRACKER* tracker);

// The whole name of the primary record: its head and the texts of its name segments.
[[nodiscard]] uint32_t PrvValBuildName(const DTBOBJ_PRI& primary, std::string* name);

// ---- Repair and self-healing (dbsxrepair.cpp) ----

SUP_EXPORT uint32_t DtbClsValidateDatabase(void);
SUP_EXPORT uint32_t DtbClsRepairDatabase(void);
// Told when a start-up repair begins (true) and once it has ended (false), so that the catalog
// service can answer while the catalog cannot serve.
using DTB_REPAIR_WINDOW = void (*)(bool repairing);
// Start-up: repairs when a file was not flushed after its last change or a repair was asked
// for, telling `window` around the repair; 0, or 1620 when the repair failed or was declined.
[[nodiscard]] uint32_t PrvInitSelfHealing(DTB_REPAIR_WINDOW window);
// Test point (sup/fault.h) probed on the repair thread before it takes the database lock,
// while the caller waits for the repair.
constexpr char kDtbRepairRunningPoint[] = "catalog repair running";
// Fault point (sup/fault.h) of the repair, keyed by pass (1 index files, 2 object pass 1,
// 3 property pass, 4 object pass 2, 5 instance file, 6 final flush): an armed pass ends with
// its status after running.
constexpr char kDtbRepairPassFault[] = "catalog repair pass";
// Tests: how many damaged records were met.
uint32_t PrvGetRepairRequests();
// Tests: a new process run, whose first damaged record alerts again.
void PrvResetHealingNotified();
