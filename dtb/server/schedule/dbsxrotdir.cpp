// The rotation folder work of backup jobs: when a rotating job's schedule changes, the set
// folders of the new schedule are made below the job and the empty ones the old schedule had
// are removed. The work is queued by the schedule write, under the database lock, and done by
// the folder thread, which the folder timer wakes, so the request that changed the schedule
// never waits for it.
//
// Locking: the work list is changed under the database lock only. The folder thread takes the
// database lock for its work and gives it up now and then, so requests are served meanwhile.
// The pending counter and the thread's record are read without the lock and are atomics or
// the kernel's own.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxrot_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/schedule.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"

namespace {

constexpr char kWorkTag[] = "Dtb: Internal rotation folder context";
constexpr char kTimerName[] = "Dtb: Rotation folder timer";
constexpr char kThreadName[] = "Thr: Rotation folder timer";
constexpr char kDoneName[] = "Dtb: Rotation folder work done";

enum : uint32_t {
  kThreadStack = 0x20000,
  kSetsBetweenYields = 50,
  kNameBytes = DTB_QUEUE_NAME_BYTES,
  kFolderDepth = 3,  // main folder, set group folder, set folder
};

// One queued change of a job's schedule: the schedule as it was stored and the new one.
struct FolderWork {
  FolderWork* next;
  SVC_GUID jobId;
  _tagDTBPRP_QUEUE stored;
  _tagDTBPRP_QUEUE changed;
};

struct RotationManager {
  SVC_HANDLE timer;
  SVC_SERVICE_THREAD thread;
  uint32_t threadStarted;
  SVC_HANDLE done;
  FolderWork* first SUP_GUARDED_BY(PrvDatabaseLock());
  FolderWork* last SUP_GUARDED_BY(PrvDatabaseLock());
  std::atomic<uint32_t> pending;  // queued and not yet finished
};
RotationManager g_rotation;

DTB_GLOBALS& G() {
  return DtbGlobals();
}
const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}
bool Deiniting() {
  return G().databaseDeiniting.load() != 0;
}

void ReleaseWork(FolderWork* work) {
  void* memory = work;
  SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
}

// The work entry at the head of the list, taken off it.
FolderWork* TakeWork() SUP_REQUIRES(PrvDatabaseLock()) {
  FolderWork* work = g_rotation.first;
  if (work == nullptr) return nullptr;
  g_rotation.first = work->next;
  if (g_rotation.first == nullptr) g_rotation.last = nullptr;
  return work;
}

void Finished() {
  g_rotation.pending.fetch_sub(1);
  if (g_rotation.done != 0) SUP_IGNORE_STATUS(SvcSignalEvent(g_rotation.done));
}

// A set's folder below the job: the set group's name and the set's name.
struct SetFolder {
  char group[kNameBytes];
  char set[kNameBytes];
};
using FolderList = std::vector<SetFolder>;

bool SameFolder(const SetFolder& a, const SetFolder& b) {
  return std::strcmp(a.group, b.group) == 0 && std::strcmp(a.set, b.set) == 0;
}
bool Lists(const FolderList& list, const SetFolder& folder) {
  for (const SetFolder& listed : list)
    if (SameFolder(listed, folder)) return true;
  return false;
}

// The folder thread gives its hold on the database lock up now and then, so requests get a
// turn; false when the work must stop. A take back that fails leaves the lock free, which
// PrvHoldsDatabaseLock() then says.
bool GiveWay() SUP_REQUIRES(PrvDatabaseLock()) {
  PrvDatabaseUnlocked unlocked;
  SUP_IGNORE_STATUS(SvcPollingDispatch());
  return unlocked.Relock() == SVC_OK && !Deiniting();
}

// Every set folder the schedule's runs use, once each; a run that appends to the last weekly
// run's media has no folder of its own. False when the pass must stop or the schedule could
// not be followed to its end.
bool LclBuildRotationFolderList(const _tagDTBPRP_QUEUE& schedule, FolderList* list)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (EntQueueIsQueueRotation(&schedule) == 0) return true;
  _tagDTBQUEUE_SET_ENUM state{};
  uint32_t sets = 0;
  for (;;) {
    const uint32_t status = EntQueueEnumSets(&schedule, &state);
    if (status == SVC_BAD_ARGUMENT) return true;  // past the last run
    if (status != SVC_OK) return false;
    SetFolder folder{};
    std::memcpy(folder.group, state.setKindName, kNameBytes);
    std::memcpy(folder.set, state.setName, kNameBytes);
    if (state.append != 1 && !Lists(*list, folder)) list->push_back(folder);
    if (++sets % kSetsBetweenYields == 0 && !GiveWay()) return false;
  }
}

// The job media folder `depth` steps down the set's way from the job. 64 when one is missing.
uint32_t FindFolder(const SVC_GUID& jobId, const char* main, const SetFolder& folder,
                    uint32_t depth, SVC_GUID* found) SUP_REQUIRES(PrvDatabaseLock()) {
  const char* names[kFolderDepth] = {main, folder.group, folder.set};
  SVC_GUID at = jobId;
  for (uint32_t i = 0; i < depth; ++i) {
    const uint32_t status =
        DtbClsFindObjectEx(Engine(), &at, names[i], DTB_CLASS_JOB_MEDIA, 0, &at);
    if (status != SVC_OK) return status;
  }
  *found = at;
  return SVC_OK;
}

// Every child counts, whatever a filter or the hidden flag would keep out of sight.
constexpr uint32_t kChildWalk =
    uint32_t{DTB_ENUM_PRIVATE_CURSOR} | uint32_t{DTB_WALK_UNFILTERED} | uint32_t{DTB_WALK_HIDDEN};

uint32_t StopAtChild(const _tagDTBRQU*, _tagDTBOBJECT*, SVC_VARIANT* data) {
  data->value.u32 = 1;
  return 2;
}

// A folder holds nothing when it has no image and no child of any kind: its media stay.
bool HoldsNothing(const SVC_GUID& folderId) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT folder{};
  if (DtbClsGetObject(Engine(), &folderId, 0, &folder) != SVC_OK) return false;
  if ((folder.imageFlags & 0x1) != 0) return false;
  SVC_VARIANT child{};
  child.type = SVC_VT_UINT32;
  const uint32_t status =
      DtbClsEnumObjectChildren(Engine(), &folderId, kChildWalk, StopAtChild, &child);
  return status == SVC_OK && child.value.u32 == 0;
}

// The folders of a set the new schedule no longer uses go, from the set's folder up to the main
// folder, each only while it holds nothing.
bool RemoveFolders(const SVC_GUID& jobId, const char* main, const SetFolder& folder)
    SUP_REQUIRES(PrvDatabaseLock()) {
  for (uint32_t depth = kFolderDepth; depth > 0; --depth) {
    SVC_GUID found{};
    if (FindFolder(jobId, main, folder, depth, &found) == SVC_OK && HoldsNothing(found))
      SUP_IGNORE_STATUS(DtbClsDeleteObject(Engine(), &found, 0));
    if (!GiveWay()) return false;
  }
  return true;
}

bool MakeFolders(const SVC_GUID& jobId, const char* main, const SetFolder& folder)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const char* names[kFolderDepth] = {main, folder.group, folder.set};
  SVC_GUID at = jobId;
  for (const char* name : names) {
    SVC_GUID made{};
    if (PrvRotAddRotationComponent(Engine(), &at, name, &made) != SVC_OK) return GiveWay();
    at = made;
    if (!GiveWay()) return false;
  }
  return true;
}

// One queued change: the old schedule's folders that the new one does not use are removed
// while empty, then the new schedule's folders are made. Only a new schedule followed to its
// end tells which folders it no longer uses; otherwise nothing is removed. False when the pass
// must stop.
bool LclAddRemoveRotationFolders(const FolderWork& work) SUP_REQUIRES(PrvDatabaseLock()) {
  FolderList changed;
  const bool whole = LclBuildRotationFolderList(work.changed, &changed);
  if (!PrvHoldsDatabaseLock() || Deiniting()) return false;
  char main[kNameBytes] = {};
  EntQueueGetMainRotationFolderName(sizeof main, main);
  if (whole) {
    FolderList stored;
    // What could be followed of the old schedule is enough to know what it had.
    LclBuildRotationFolderList(work.stored, &stored);
    if (!PrvHoldsDatabaseLock() || Deiniting()) return false;
    for (const SetFolder& folder : stored) {
      if (Lists(changed, folder)) continue;
      if (!RemoveFolders(work.jobId, main, folder)) return false;
    }
  }
  for (const SetFolder& folder : changed)
    if (!MakeFolders(work.jobId, main, folder)) return false;
  return true;
}

// Every queued change in order; what is left when the catalog stops is dropped at shut-down.
void LclRotationFolderPass() {
  PrvDatabaseGuard lock;
  while (PrvHoldsDatabaseLock() && !Deiniting()) {
    FolderWork* work = TakeWork();
    if (work == nullptr) return;
    bool goOn = false;
    try {
      goOn = LclAddRemoveRotationFolders(*work);
    } catch (...) {
      // Out of memory for the folder lists: the change is left as it is.
      goOn = PrvHoldsDatabaseLock();
    }
    ReleaseWork(work);
    Finished();
    if (!goOn) return;
  }
}

uint32_t LclRotationFolderTimerThread(uint32_t, SVC_VARIANT*) {
  while (SvcWaitForService(&g_rotation.thread) == SVC_OK && !Deiniting()) LclRotationFolderPass();
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&g_rotation.thread));
  return SVC_OK;
}

// Fires once per burst of queued work: stops again, then wakes the folder thread. Work queued
// after the stop starts the timer anew, and work queued before it is there for the thread.
uint32_t LclRotationFolderTimer(uint32_t, SVC_VARIANT* arguments) {
  SUP_IGNORE_STATUS(SvcQueueTimerCall(arguments[1].value.handle, 0));
  if (!Deiniting() && g_rotation.threadStarted != 0)
    SUP_IGNORE_STATUS(SvcSignalServiceThread(&g_rotation.thread));
  return SVC_OK;
}

uint32_t LclAddRotationFolderEntry(const _tagDTBRQU* request, const SVC_GUID& jobId,
                                   const uint8_t* schedule) SUP_REQUIRES(PrvDatabaseLock()) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(FolderWork), 0, kWorkTag, &memory);
  if (status != SVC_OK) return status;
  auto* work = new (memory) FolderWork{};
  status = DtbClsGetProperty(request, &jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, &work->stored);
  // A job that never had a schedule had no folders.
  if (status == SVC_NOT_FOUND) {
    std::memset(&work->stored, 0, sizeof work->stored);
    status = SVC_OK;
  }
  if (status == SVC_OK) status = SvcQueueTimerCall(g_rotation.timer, 1);
  if (status != SVC_OK) {
    ReleaseWork(work);
    return status;
  }
  std::memcpy(&work->changed, schedule, DTB_QUEUE_BYTES);
  work->jobId = jobId;
  if (g_rotation.last != nullptr) {
    g_rotation.last->next = work;
  } else {
    g_rotation.first = work;
  }
  g_rotation.last = work;
  g_rotation.pending.fetch_add(1);
  return SVC_OK;
}

}  // namespace

uint32_t PrvRotUpdateRotationFolders(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                     const uint8_t* schedule) {
  if (request == nullptr || jobId == nullptr || schedule == nullptr) return SVC_BAD_ARGUMENT;
  if (g_rotation.timer == 0) return SVC_NOT_HANDLED;
  _tagDTBOBJECT job{};
  const uint32_t status = DtbClsGetObject(request, jobId, 0, &job);
  if (status != SVC_OK) return status;
  Msg(DTB_TRACE, "Dtb: Building rotation folders for job %s", job.name);
  return LclAddRotationFolderEntry(request, *jobId, schedule);
}

void PrvRotWithdrawRotationFolders(const SVC_GUID* jobId) {
  if (jobId == nullptr) return;
  FolderWork* before = nullptr;
  FolderWork* newest = nullptr;
  for (FolderWork *work = g_rotation.first, *previous = nullptr; work != nullptr;
       previous = work, work = work->next) {
    if (std::memcmp(&work->jobId, jobId, sizeof *jobId) != 0) continue;
    before = previous;
    newest = work;
  }
  if (newest == nullptr) return;
  if (before != nullptr) {
    before->next = newest->next;
  } else {
    g_rotation.first = newest->next;
  }
  if (g_rotation.last == newest) g_rotation.last = before;
  ReleaseWork(newest);
  Finished();
}

uint32_t PrvRotWaitForRotationFolders(uint32_t milliseconds) {
  uint32_t start = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&start));
  while (g_rotation.pending.load() != 0) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
    const uint32_t spent = now - start;
    if (spent >= milliseconds) return SVC_TIMEOUT;
    const uint32_t status = SvcWaitForEventTimeout(g_rotation.done, milliseconds - spent);
    if (status != SVC_OK && status != SVC_TIMEOUT) return status;
  }
  return SVC_OK;
}

uint32_t PrvRotInitRotationManager(uint64_t) {
  {
    PrvDatabaseGuard lock;
    g_rotation.first = nullptr;
    g_rotation.last = nullptr;
  }
  g_rotation.pending.store(0);
  uint32_t status = SvcAllocateSignalEvent(kDoneName, &g_rotation.done);
  if (status == SVC_OK)
    status =
        SvcAllocateTimerEx(LclRotationFolderTimer, kTimerName, 0, 0, 0, nullptr, &g_rotation.timer);
  if (status == SVC_OK) {
    status = SvcAllocateServiceThread(LclRotationFolderTimerThread, kThreadName, kThreadStack, 0,
                                      nullptr, &g_rotation.thread);
    if (status == SVC_OK) g_rotation.threadStarted = 1;
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvRotDeinitRotationManager());
  return status;
}

uint32_t PrvRotDeinitRotationManager() {
  // The timer goes first, so nothing wakes the thread while it stops; a schedule written
  // meanwhile queues no more work. Neither waits with the database lock held, as the timer's
  // call and the thread take it.
  SVC_HANDLE timer = 0;
  {
    PrvDatabaseGuard lock;
    timer = g_rotation.timer;
    g_rotation.timer = 0;
  }
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  if (g_rotation.threadStarted != 0) SUP_IGNORE_STATUS(SvcReleaseServiceThread(&g_rotation.thread));
  g_rotation.threadStarted = 0;
  {
    PrvDatabaseGuard lock;
    while (FolderWork* work = TakeWork()) ReleaseWork(work);
    g_rotation.pending.store(0);
  }
  if (g_rotation.done != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_rotation.done));
  g_rotation.done = 0;
  return SVC_OK;
}
