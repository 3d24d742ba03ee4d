// The object filter manager: the size thread that keeps, for every shadow-copy object, the file
// filter its last sizing produced (the object's file ids per volume and their bytes), the sizes
// catalog records show, the totals a backup reports, and the cached filters of objects a backup
// does not select. The cache lives in "vamvolumefilter.xml" of the temporary directory: read at
// the manager's start, written when the filter manager goes.
//
// A pass sizes the objects without a filter first, in one snapshot, then those whose filter is
// older than a day, giving way to any task before each of them. A pass that leaves every object
// cached sleeps a day; a new object brings the next pass within a minute.
//
// Lock order: the manager's lock, then the filter cache's (this manager's lock), then a client
// context's, an object context's, a filter's. Object code that may take a container's (the
// manager's) lock runs without the cache's, unless the manager's is held already.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kclientctx.h"
#include "kfilter.h"
#include "kfiltercache.h"
#include "kvssobjptr.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/ktimer.h"

struct _tagDTBOBJECT;
struct _tagODSTSK;

namespace vam {

class KManager;
class KSysObjImp;

enum : uint32_t {
  // The interval after every object construction, after a complete pass, and when sizing
  // cannot apply (never).
  kSizeIntervalMs = 60000,
  kSizeIntervalDoneMs = 86400000,
  kSizeIntervalNever = 0xFFFFFFFF,
  // Counts the size pass gives an object's filtering when its profile section names none.
  kSizeFilterEntries = 256,
  kSizeFilterThreads = 1,
  // Flags of a catalog record whose size is the object's estimate: a non-zero one, or zero.
  kRecordSizeEstimated = 0x08,
  kRecordSizeUnknown = 0x10,
};

class KObjectFilterManager : public KB::KTimer {
 public:
  explicit KObjectFilterManager(KManager* owner, char const* name = "KObjectFilterManager");
  // Cancels a running pass, stops the timer and saves the cache.
  ~KObjectFilterManager() override;
  KObjectFilterManager(KObjectFilterManager const&) = delete;
  KObjectFilterManager& operator=(KObjectFilterManager const&) = delete;

  // The size context is cancelled first, so a running pass stops at its next cancel check; the
  // timer's stop then waits for it. The timer's Stop with a flag comes here too.
  using KTimer::Stop;
  void Stop() override;
  // True while the owner runs a task, or once stopped.
  bool IsTerminated() const override;
  // One pass of the size thread.
  void Run() override;

  // Reads the cache file and merges it into the owner's global filter; nothing is thrown.
  void InitializeCache();
  void LoadFilterCache();
  // False (after a CRITICAL line) when the file could not be written; the old one then stays.
  [[nodiscard]] bool SaveFilterCache() const;

  void ProcessObjects();
  // Sizes the objects in one snapshot of the client context. With `checkTerminate` a task
  // ends the pass before the next object; with `resetGlobal` (and a target holding ids) the
  // target is emptied at the end and refilled from the objects' new filters, else each
  // object's filter is merged into the target as it is done.
  void UpdateCachedObjects(KClientCtx& context, std::vector<KSysObjImp*> const& objects,
                           bool checkTerminate, bool resetGlobal, KFilter& target);
  void UpdateCachedObject(KClientCtx& context, KSysObjImp* object, bool checkTerminate,
                          bool resetGlobal, KFilter& target);
  // A failure is traced and not passed on.
  void CalculateObjectSize(KClientCtx& context, KSysObjImp* object);
  // Whether the object is to be sized: it can fill its record and has no filter, or one older
  // than a day.
  bool IsObjectReady(KSysObjImp* object) const;
  // The filter becomes the object's entry, stamped now; the cache shares it.
  void UpdateObject(KSysObjImp const* object, std::shared_ptr<KFilter> filter);
  // 64 (VAM_EXC) when the object has no entry.
  void GetMergedCachedObjectFilters(KSysObjImp const* object, KFilter& target) const;
  void MergeAllCachedFilters(KFilter& target) const;
  // The cached filters of the objects join the target; an object without one is sized at once
  // for the task. The manager's lock, then the cache's, are held for the whole walk.
  void GetObjectFilters(_tagODSTSK* task, std::vector<KSysObjImp*> const& objects, KFilter& target);
  void GetObjectFilter(_tagODSTSK* task, KSysObjImp* object, KFilter& target);
  // True when every available object has an entry (also when there is none).
  bool AllObjectsCached() const;
  KB::KQword GetFilterTotals() const;
  uint64_t GetFilterFileCount() const;
  // The record's size from the object's entry; without one the object's estimate, flagged.
  void PopulateObjectSize(KSysObjImp const* object, _tagDTBOBJECT* record) const;
  bool HasCachedFilter(KSysObjImp const* object) const;

  KClientCtx& GetSizeCtx() { return *m_sizeCtx; }

 private:
  void MergeCachedFilter(KSysObjImp const* object, KFilter& target) const;
  // The objects of the owner's tree that can be backed up, in the tree's order, each pinned in
  // `pins` for as long as the caller keeps them: a pass outlasts the manager's lock.
  std::vector<KSysObjImp*> AvailableObjects(std::vector<KSysObjPtr>* pins) const;

  KManager* const m_owner;
  std::unique_ptr<KClientCtx> m_sizeCtx;
  KFilterCache m_cache;
};

// The text of the object's relative catalog path: its key in the cache and its name in lines.
KB::KString FilterKeyOf(KSysObjImp const& object);

}  // namespace vam
