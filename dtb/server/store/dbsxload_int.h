// Loading objects: a storage container is filled from its host's object data stream by a scan
// whose found objects are merged into the catalog (new ones added, changed ones updated,
// vanished ones marked deleted); a load may recurse into child containers and call back for
// each child. Callers of the engine calls hold the database lock unless a name says Unlocked.
//
// LOAD_OBJECT (61), offsets from the packet's start: 20 view (64-bit); 28 object id; 44 options
// (a client's lie in bits 0 to 15). Reply: the header.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbsx_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_LOAD_RECURSE = 0x1,
  DTB_LOAD_FORCE_SCAN = 0x2,
  DTB_LOAD_CLIENT_OPTIONS = 0x10000,  // a client's options lie below
  DTB_LOAD_RESCAN_SECONDS = 30,
  DTB_LOAD_SKIP_CHILD = 1399,  // a callback's answer: do not descend into this child
  DTB_LOAD_DEFAULT_LIMIT = 10000000,
  DTB_LOAD_BATCH_OBJECTS = 512,  // found objects that wait for one merge of their batch
  DTB_LOAD_STEP_MS = 5,          // merging before a waiting request gets the database lock
  // The load merged as many objects as its limit allows; what it merged stays.
  DTB_STATUS_LOAD_LIMIT = 1008,
  DTB_TRACE_LOAD = 102,
  DTB_TRACE_LOAD_PATH = 1952,
  DTB_CLASS_CATALOG_DATABASE = 0x670,
  // Scan bits of a found object's child-information word.
  DTB_SCAN_KEEP_NONZERO_SIZE = 0x8,
  DTB_SCAN_KEEP_SIZE = 0x10,
  DTB_SCAN_FORCE_UPDATE = 0x20,
};

// Called for each child the load walks: 0 go on, 1399 do not descend, any other ends the load.
typedef uint32_t (*DTB_LOAD_CALLBACK)(const _tagDTBRQU* request, const _tagDTBOBJECT* child,
                                      void* data);

struct DtbGuidEqual {
  bool operator()(const SVC_GUID& a, const SVC_GUID& b) const {
    return a.data[0] == b.data[0] && a.data[1] == b.data[1] && a.data[2] == b.data[2] &&
           a.data[3] == b.data[3];
  }
};

// The children of a container that a merge has not been told of yet: their ids as the walk
// met them and a bit per primary record, which the report of an object of that record clears.
// The walk meets children by the object index, whose ids name records of the object file,
// numbered from 0: the bits stay small beside the catalog, and a report costs no allocation. A
// child whose record holds another object by the time that object is reported is gone already, so
// its bit goes with the report.
class DtbUnreported {
 public:
  void Clear() {
    ids_.clear();
    bits_.clear();
  }
  void Add(const SVC_GUID& id) {
    const uint32_t record = id.data[3];
    if (record / 64 >= bits_.size()) bits_.resize(record / 64 + 1);
    bits_[record / 64] |= uint64_t{1} << (record % 64);
    ids_.push_back(id);
  }
  void Report(const SVC_GUID& id) {
    const uint32_t record = id.data[3];
    if (record / 64 < bits_.size()) bits_[record / 64] &= ~(uint64_t{1} << (record % 64));
  }
  bool Holds(const SVC_GUID& id) const {
    const uint32_t record = id.data[3];
    return record / 64 < bits_.size() && (bits_[record / 64] >> (record % 64) & 1) != 0;
  }
  const std::vector<SVC_GUID>& Met() const { return ids_; }

 private:
  std::vector<SVC_GUID> ids_;
  std::vector<uint64_t> bits_;
};

// One load call's state, handed to the classes' LoadObject handlers.
struct DTB_LOAD_CONTEXT {
  const _tagDTBRQU* request;
  uint32_t options;
  _tagDTBCLS* descriptor;  // of the current object
  SVC_GUID objectId;       // the current object
  _tagDTBOBJECT object;
  SVC_HANDLE cursor;         // the walk's: the caller's or the load's own
  SVC_HANDLE scanParameter;  // the data-stream task the scan runs in, 0 for none
  DTB_LOAD_CALLBACK callback;
  void* callbackData;
  // The host connection and scan, kept while the containers of one host are loaded.
  bool connected;
  SVC_GUID hostId;
  SVC_HANDLE connection;
  SVC_HANDLE scan;
  bool authenticated;  // the connection carries the engine login's ticket
  bool borrowed;       // the caller's connection to the host, which the load never releases
  // The container being merged and its children not reported yet.
  SVC_GUID containerId;
  DtbUnreported unreported;
  bool hadChildren;  // the container had children, virtual ones included, when the merge began
  // The container's children compare their names without regard to case (a catalog keyed them
  // so before their host kept case): an object of a case-keeping name space found beside them
  // takes the name space of its first child instead, since keys of both kinds in one container
  // would not keep one order. A second such name folding onto one object is refused, never
  // merged into it; the names merged so, by the object's record.
  bool caseBlindChildren;
  uint32_t caseBlindNameSpace;
  std::unordered_map<uint32_t, std::string> foldedNames;
  uint64_t merged;  // found objects merged by this load
  uint64_t limit;
  uint32_t mergeStatus;          // the first failure of a merge, which ended the scan
  DTB_PARENT_CHECK parentCheck;  // the container's check for adds, while the lock stays held
  // How long the last writing step's end took (its commit and syncs, under the lock): the next
  // step leaves it room within DTB_LOAD_STEP_MS while a request waits.
  uint32_t stepEndMs;
  // A walk of the load runs (the root class's handler then asks it to descend instead of
  // walking), and the handler of the child just loaded asked for its children.
  bool walking;
  bool descend;
  // Found objects checked and waiting for their batch's merge, each with its class.
  std::vector<std::pair<_tagDTBCLS*, _tagDTBOBJECT>> pending;
};

[[nodiscard]] uint32_t DtbClsLoadObjectEx(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                          SVC_HANDLE scanParameter, const SVC_GUID* objectId,
                                          uint32_t options, DTB_LOAD_CALLBACK callback,
                                          void* callbackData) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsLoadObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                        uint32_t options) SUP_REQUIRES(PrvDatabaseLock());
// A load whose scans run in the data-stream task `hostTask`, made on `hostConnection`: the
// host serves that task's scans on its own connection alone, which already carries the task's
// ticket. The connection stays the caller's.
[[nodiscard]] uint32_t DtbClsLoadHostObjectEx(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                              SVC_HANDLE hostConnection, SVC_HANDLE hostTask,
                                              const SVC_GUID* objectId, uint32_t options,
                                              DTB_LOAD_CALLBACK callback, void* callbackData)
    SUP_REQUIRES(PrvDatabaseLock());
// The same for a caller that does not hold the database lock.
[[nodiscard]] uint32_t DtbClsLoadObjectUnlockedEx(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                                  SVC_HANDLE scanParameter,
                                                  const SVC_GUID* objectId, uint32_t options,
                                                  DTB_LOAD_CALLBACK callback, void* callbackData);

uint32_t PrvLoadObject_OBJ_PUR_ROOT(void* context) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvLoadObject_OBJ_PUR_STORAGE(void* context);
uint32_t PrvLoadObject_CNT_PUR_STORAGE(void* context) SUP_REQUIRES(PrvDatabaseLock());

// The merge of one found object into the context's container, with the database lock NOT
// held: refused with 22 unless its class is known and its name terminated; added, or compared
// with the catalog's object of its key and updated when it changed. Past the context's limit
// 1008 and nothing merged. A scan calls it for each object. Objects are merged in batches of
// DTB_LOAD_BATCH_OBJECTS (the lock taken for the batch): a status names a failure of this
// object's check or of a batch's merge, the first of which ends the load.
[[nodiscard]] uint32_t PrvMergeFoundObject(DTB_LOAD_CONTEXT* context, const _tagDTBOBJECT* found)
    SUP_EXCLUDES(PrvDatabaseLock());
// Merges what waits for its batch. Database lock held; while a request waits for it, it is
// handed over between steps of DTB_LOAD_STEP_MS, the end of a writing step included as long as
// the last one took, each step's changes reaching the catalog files whole (the files in
// continuous mode for the step), so no reader sees a step's objects before they are written and
// a crash keeps every step that ended or none of it.
[[nodiscard]] uint32_t PrvFlushMerge(DTB_LOAD_CONTEXT* context) SUP_REQUIRES(PrvDatabaseLock());
// The milliseconds a step merges while a request waits, when the last writing step's end took
// `lastEndMs`: what is left of DTB_LOAD_STEP_MS, at least 1 (a step merges one object anyway).
[[nodiscard]] uint32_t PrvLoadStepBudget(uint32_t lastEndMs);
// Starts a merge into the container: its children that are not virtual count as unreported.
// Database lock held (given up between steps of the walk).
[[nodiscard]] uint32_t PrvBeginMerge(DTB_LOAD_CONTEXT* context, const SVC_GUID* containerId)
    SUP_REQUIRES(PrvDatabaseLock());
// Merges what waits, then marks what was not reported removed and deleted. Database lock held.
[[nodiscard]] uint32_t PrvEndMerge(DTB_LOAD_CONTEXT* context) SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_LOAD_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);
