// The restore and verify runner and the automatic verify after a backup: hosts are connected
// and begun, the sorted image's restore groups run one after the other, each on every device
// that can read one of its media, and whatever was left unread is counted not attempted, so
// that completed, failed and not attempted add up to selected for the task, every group,
// medium and host.
//
// Waits (the group loop, the device-end wait, a media change met by a signal) are bounded
// waits on the task's wake event, which a stop, a released stream and an ended device signal.
// Host names and other outside texts reach trace and log lines as arguments only; the task's
// ticket is wiped after each use and never traced.
#include <atomic>
#include <cstring>

#include "dbsx_int.h"
#include "dbsxarch_int.h"
#include "dbsxbkl_int.h"
#include "dbsxbkp_int.h"
#include "dbsxbkpobj_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxobj_int.h"
#include "dbsxrights_int.h"
#include "dbsxrvr_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/device.h"
#include "dtb/alert.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "ods/stream.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/fault.h"
#include "sup/message.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

// The RELEASE values are bit sets that build on each other: 7 is 3 with bit 4 added, 15 is 7 with
// bit 8, and 23 is 7 with bit 16. LclRstVerEndDevice can therefore OR DTB_RELEASE_DISCONNECT into
// whichever one it has chosen.
enum : uint32_t {
  TASK_STATE_RUNNING = 2,
  TRACE_JOB = 101,
  TASK_STATE_CANCELLING = 3,
  TASK_STATE_STARTING_HOSTS = 13,
  TASK_STATE_DEVICE_BUSY = 35,
  MODE_CHECK_ALL = 0,
  MODE_CHECK_OPEN = 1,
  MOUNT_READ = 1,
  RIGHT_READ = 0x20,
  RELEASE_STREAMS = 3,
  RELEASE_MEDIUM = 7,
  RELEASE_ALL = 15,
  RELEASE_EJECT = 23,
  ALERT_KIND_DEVICE = 0x1040005,
  SEVERITY_PROMPT = 3,
  STATUS_DEVICE_BUSY = 4000,
  STATUS_PREPARING = 1043,
  STATUS_MEDIA_FAILED = 4039,
  STATUS_NO_MEDIUM = 4038,
  STATUS_NOT_CHANGED = 4417,
  STATUS_SKIPPED = 1045,
  STATUS_USED = 1046,
  STATUS_UNLISTED = 1417,
  ALERT_INSERT_ANY = 1401,
  ALERT_INSERT_WANTED = 1403,
  ALERT_CHANGE_MEDIUM = 1414,
  ALERT_PROMPT_OTHER = 1415,
  ALERT_NOT_CHANGED = 1416,
  MSG_VERIFY_STARTED = 0x1E0045,
  MSG_VERIFY_ENDED = 0x1E0046,
  MSG_RESTORE_STARTED = 0x1E0047,
  MSG_RESTORE_ENDED = 0x1E0048,
  MSG_PASS_LABEL = 0x280338,
  MSG_PASS_VERIFY = 0x280335,
  MSG_PASS_BACKUP = 0x280336,
  // The byte offset in the object record becomes an index into otherInfo: with otherInfo at 180,
  // the media type is word (196 - 180) / 4 = 4 and the device type is word (220 - 180) / 4 = 10.
  MEDIA_TYPE_WORD = (196 - offsetof(_tagDTBOBJECT, otherInfo)) / 4,
  DEVICE_TYPE_WORD = (220 - offsetof(_tagDTBOBJECT, otherInfo)) / 4,
};
// A change in the record's layout stops the build here; otherwise the two word indexes above would
// quietly read other fields.
static_assert(offsetof(_tagDTBOBJECT, otherInfo) == 180);

constexpr char kPurpose[] = "Dtb: Rst/Ver Control";

// Null means the automatic verify runs LclRstVerProcess; a set pointer replaces it for that path
// alone, since restore and verify jobs call LclRstVerProcess directly.
std::atomic<DTB_RV_PROCESS> g_testProcess{nullptr};

// Read afresh from the option bytes on each call, so a change RunJob makes to the options is seen
// by everything that asks later, such as SetUpMount.
uint32_t JobMode(const DTBTSK_BVR& bvr) {
  return bytes::GetU32(bvr.jobOptions);
}

bool Restore(const DTBTSK_BVR& bvr) {
  return bvr.task->jobClass == CNT_JOB_RESTORE;
}

// An automatic verify runs inside the backup's own task, so the phase field tells it apart, not
// the job class.
bool AutoVerify(const DTBTSK_BVR& bvr) {
  return bvr.autoVerifyPhase != 0;
}

// Waiters test their condition again after each wait, so a signal that comes early or without need
// costs one more pass and nothing else.
void Wake(DTBTASK* task) {
  SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
}

void Trace(const char* format, const char* name) {
  Msg(DTB_RV_TRACE_RESTORE, format, name);
}

// The sum is built in 64 bits so that three 32-bit counts cannot wrap, and an overcount gives 0
// instead of a huge difference. Selected 10 with 6, 1 and 0 done leaves 3; selected 10 with 8, 3
// and 0 leaves 0.
uint32_t RemainingCount(uint32_t selected, uint32_t c, uint32_t f, uint32_t n) {
  const uint64_t done = uint64_t{c} + f + n;
  return done >= selected ? 0 : static_cast<uint32_t>(selected - done);
}

// There is no wider type to sum in here, so each part is taken off in turn and the first one that
// reaches the rest ends at 0. Selected 1000 with 600, 100 and 0 goes 400, 300, 300.
uint64_t RemainingBytes(uint64_t selected, uint64_t c, uint64_t f, uint64_t n) {
  for (uint64_t part : {c, f, n}) {
    if (part >= selected) return 0;
    selected -= part;
  }
  return selected;
}

// Equality is asked for, so an overcount does not pass: 4 + 1 + 1 against a selection of 5 is
// false. Counts that are all zero do add up, which makes a group without objects complete from the
// start.
bool AddsUp(const DTBTSK_COUNTS& counts) {
  return uint64_t{counts.count[DTB_COUNT_COMPLETED]} + counts.count[DTB_COUNT_FAILED] +
             counts.count[DTB_COUNT_NOT_ATTEMPTED] ==
         counts.count[DTB_COUNT_SELECTED];
}

// The cast is unchecked: Item must be the type the list really holds. Every failed lookup comes
// back as null, and the id is copied because the list call takes a pointer to a key that is not
// const. The caller keeps the lock that guards the list for as long as it uses the pointer.
template <typename Item>
Item* FindItem(SVC_TAGGED_LIST* list, const SVC_GUID& id) {
  void* item = nullptr;
  SVC_GUID key = id;
  if (SvcFindTaggedItemInLockedList(list, &key, &item) != SVC_OK) return nullptr;
  return static_cast<Item*>(item);
}

// The status form lets callers chain several lookups behind one status test.
uint32_t FindMedia(SVC_TAGGED_LIST* list, const SVC_GUID& id, DTBTSK_MEDIA** media) {
  *media = FindItem<DTBTSK_MEDIA>(list, id);
  return *media != nullptr ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
}

// Callers hold the task lock while the database lock is taken here, so the order is task lock
// first, then database lock. Code that took them the other way round could deadlock with this.
uint32_t LogError(DTBTSK_BVR* bvr, uint32_t status, const char* name) {
  DTBTASK* task = bvr->task;
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, status, name);
  });
}

uint32_t LogTime(DTBTSK_BVR* bvr, uint32_t message) {
  DTBTASK* task = bvr->task;
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogDateString(&task->request, task->log, DTB_LOG_SECTION_TIMES, 0,
                               SvcGetMessagePtr(message));
  });
}

// The object record word of a catalog object read with the task's view.
uint32_t ObjectWord(DTBTSK_BVR* bvr, const SVC_GUID& id, uint32_t word, uint32_t* value) {
  _tagDTBOBJECT object{};
  const uint32_t status = EntGetObject(bvr->task->clientView, &id, 0, &object);
  // The output is written on success alone; callers have to go by the status before they use it.
  if (status == SVC_OK) *value = object.otherInfo[word];
  return status;
}

// This has to run before code that reads bvr->mount.task, such as the lock assertions in RunGroup
// and LclRstVerEndDevice. The media list starts as null because RunGroup points it at one group's
// media at a time.
void SetUpMount(DTBTSK_BVR* bvr) {
  DTBMNT_CTX& mount = bvr->mount;
  mount.task = bvr->task;
  mount.options = JobMode(*bvr);
  mount.mode = MOUNT_READ;
  mount.openSessions = 0;
  mount.mediaList = nullptr;
  mount.rules = DTBMNT_RULES{};
  mount.rules.useOnce = 1;
  mount.alertHandler = LclRstVerSignalAlert;
}

// The figures the image merge gave groups and media become their selected counts.
void TakeSelectedCounts(DTBTSK_BVR* bvr) {
  // Clearing the whole structure first drops completed, failed and not attempted figures, so the
  // remainder worked out later starts from the full selection.
  auto select = [](DTBTSK_COUNTS* counts, uint32_t count, uint64_t bytes) {
    *counts = DTBTSK_COUNTS{};
    counts->count[DTB_COUNT_SELECTED] = count;
    counts->bytes[DTB_COUNT_SELECTED] = bytes;
  };
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_MEDIA>(&bvr->media, [&](DTBTSK_MEDIA& media) {
    select(&media.counts, media.objectCount, media.byteCount);
    return uint32_t{SVC_OK};
  }));
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_GROUP>(&bvr->groups, [&](DTBTSK_GROUP& group) {
    select(&group.counts, group.objectCount, group.byteCount);
    return PrvForEachTaskItem<DTBTSK_MEDIA>(&group.media, [&](DTBTSK_MEDIA& media) {
      select(&media.counts, media.objectCount, media.byteCount);
      return uint32_t{SVC_OK};
    });
  }));
}

// Media nobody may read (skipped) end at once: their objects are not attempted.
void CountSkippedMedia(DTBTSK_BVR* bvr) {
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_GROUP>(&bvr->groups, [&](DTBTSK_GROUP& group) {
    return PrvForEachTaskItem<DTBTSK_MEDIA>(&group.media, [&](DTBTSK_MEDIA& media) SUP_REQUIRES(
                                                              bvr->task->pMutex) {
      // A medium has one entry in each group that needs it and one in the task's list. The skipped
      // mark is looked up on the task's entry, while the finished mark is set on the group's.
      DTBTSK_MEDIA* taskMedia = FindItem<DTBTSK_MEDIA>(&bvr->media, media.head.item.tag);
      if (taskMedia == nullptr || (taskMedia->state & DTB_MEDIA_SKIPPED) == 0)
        return uint32_t{SVC_OK};
      // The finished mark keeps PrvRstVerStartMedia from giving this medium to a device and makes
      // the closing sweep in LclRstVerAllMediaNotAttemptedLocked pass over it.
      media.state |= DTB_RV_MEDIA_FINISHED;
      SUP_IGNORE_STATUS(
          LclRstVerMediaNotAttemptedLocked(bvr, &group, taskMedia, &media, DTB_STATUS_NO_RIGHTS));
      return uint32_t{SVC_OK};
    });
  }));
}

}  // namespace

// Besides tracing, this takes media without selected objects out of the task's list. Later lookups
// in that list can therefore come back empty for a medium, and callers have to handle that.
void LclRstVerTraceMedia(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  Msg(DTB_RV_TRACE_RESTORE, "DtbRst: Job %s will use the following media:", task->name);
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_MEDIA>(&bvr->media, [&](DTBTSK_MEDIA& media) {
    if (media.objectCount != 0) {
      Msg(DTB_RV_TRACE_RESTORE, "DtbRst: %s with %10d selected", media.head.name,
          static_cast<int>(media.objectCount));
      return uint32_t{SVC_OK};
    }
    Trace("DtbRst: %s removed because no selected objects", media.head.name);
    // A backup's verify finds the backup's media still in its drives: the drive forgets the
    // entry before it goes, and a later dismount has none to update.
    SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& device) {
      if (device.mountedEntry == &media) device.mountedEntry = nullptr;
      return uint32_t{SVC_OK};
    }));
    // The tag lies inside the entry being removed, so the removal works from a copy of it.
    SVC_GUID id = media.head.item.tag;
    // The passphrase is wiped while the entry still exists; after the removal there is no pointer
    // left to reach it by.
    PrvWipe(media.passphrase, sizeof media.passphrase);
    SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromLockedList(&bvr->media, &id));
    return uint32_t{SVC_OK};
  }));
}

namespace {

// ---- Hosts ----

void ConnectHosts(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex) {
        // The id is copied and the new handles are gathered in locals because the task lock is
        // given up during the allocation; the host entry itself is written again with the lock
        // held.
        const SVC_GUID hostId = host.head.item.tag;
        SVC_HANDLE connection = 0;
        SVC_HANDLE streamTask = 0;
        const uint32_t status = PrvWithoutTaskLock(task, [&] {
          // Checked for each host, so after a stop the remaining hosts get the stop status as
          // their error without another connection being tried.
          const uint32_t s = DtbClsCheckTaskFlags(task);
          return s != SVC_OK
                     ? s
                     : PrvBVRAllocateHostTask(bvr, hostId, kPurpose, &connection, &streamTask);
        });
        host.connection = connection;
        host.task = streamTask;
        if (status != SVC_OK) {
          SUP_IGNORE_STATUS(PrvBVRSetHostError(&host, status));
          // A failed allocation can still hand back a connection, which is released here. Zero in
          // host.connection is then the mark by which SendRestoreSelections and StartHosts pass
          // over the host, so one unreachable host does not end the run.
          if (host.connection != 0)
            SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(host.connection));
          host.connection = 0;
          host.task = 0;
        }
        return uint32_t{SVC_OK};
      }));
}

// Each connected host is sent its selection even after another has failed; the first failure is
// what the caller gets, and LclRstVerProcess then builds no image.
uint32_t SendRestoreSelections(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  uint32_t first = SVC_OK;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex) {
        if (host.connection == 0) return uint32_t{SVC_OK};
        const SVC_HANDLE connection = host.connection;
        const SVC_HANDLE streamTask = host.task;
        const uint32_t status = PrvWithoutTaskLock(
            task, [&] { return EntOdsRestoreSelection(connection, streamTask); });
        if (first == SVC_OK) first = status;
        return uint32_t{SVC_OK};
      }));
  return first;
}

// The end calls go out only to a host that was begun and has no error recorded. The flag is
// cleared in either case, so a second call for the same host sends nothing.
void StopHost(DTBTSK_BVR* bvr, DTBTSK_HOST* host) SUP_REQUIRES(bvr->task->pMutex) {
  if ((host->flags & DTB_HOST_TASK_BEGUN) != 0 && host->firstError == SVC_OK) {
    const SVC_HANDLE connection = host->connection;
    const SVC_HANDLE streamTask = host->task;
    const bool restore = Restore(*bvr);
    SUP_IGNORE_STATUS(PrvWithoutTaskLock(bvr->task, [&] {
      if (restore) return EntOdsRestoreEnd(connection, streamTask);
      // The snap is ended before the verify, the reverse of the order in which StartHosts begins
      // them.
      SUP_IGNORE_STATUS(EntOdsSnapEnd(connection, streamTask));
      return EntOdsVerifyEnd(connection, streamTask);
    }));
  }
  host->flags &= ~uint32_t{DTB_HOST_TASK_BEGUN};
}

// Two kinds of failure are kept apart: a stop or similar task flag ends the walk and becomes the
// result, while a host that refuses to begin is logged and finished on its own and the walk goes
// on to the next.
uint32_t StartHosts(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_STARTING_HOSTS));
  return PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(task->pMutex, bvr->task->pMutex) {
        if (host.connection == 0) return uint32_t{SVC_OK};
        const uint32_t flags = DtbClsCheckLockedTaskFlags(task);
        if (flags != SVC_OK) return flags;
        PrvBVRSetHostState(&host, DTB_HOST_STARTING);
        const SVC_HANDLE connection = host.connection;
        const SVC_HANDLE streamTask = host.task;
        const bool restore = Restore(*bvr);
        const uint32_t status = PrvWithoutTaskLock(task, [&] {
          if (restore) return EntOdsRestoreBegin(connection, streamTask);
          const uint32_t s = EntOdsVerifyBegin(connection, streamTask);
          return s == SVC_OK ? EntOdsSnapBegin(connection, streamTask) : s;
        });
        if (status == SVC_OK) {
          host.flags |= DTB_HOST_TASK_BEGUN;
          PrvBVRSetHostState(&host, DTB_HOST_RUNNING);
          return uint32_t{SVC_OK};
        }
        SUP_IGNORE_STATUS(PrvBVRSetHostError(&host, status));
        StopHost(bvr, &host);
        SUP_IGNORE_STATUS(LogError(bvr, status, host.head.name));
        PrvBVRSetHostState(&host, DTB_HOST_FINISHED);
        return uint32_t{SVC_OK};
      });
}

void StopHosts(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(
      &bvr->hosts, [&](DTBTSK_HOST& host) SUP_REQUIRES(bvr->task->pMutex) {
        // Read before StopHost, which clears the flag; hosts that were not begun keep the state
        // they already have.
        const bool begun = (host.flags & DTB_HOST_TASK_BEGUN) != 0;
        StopHost(bvr, &host);
        if (begun) PrvBVRSetHostState(&host, DTB_HOST_FINISHED);
        return uint32_t{SVC_OK};
      }));
}

// ---- Devices ----

_tagDTBALERT_RQU DeviceAlert(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t code) {
  _tagDTBALERT_RQU alert{};
  alert.code = code;
  alert.flags = ALERT_KIND_DEVICE;
  // Slot 3 stays empty here; LclRstVerSignalAlert puts the id of the medium to insert into it.
  alert.objectIds[0] = task->runJobId;
  alert.objectIds[2] = device->head.item.tag;
  return alert;
}

// An operator prompt: the alert is kept until the operator answers it.
uint32_t Raise(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t code) {
  // The code is stored on the device as well, since LclRstVerSignalAlert compares a new status
  // with it and LclRstProcessDevices chooses its action by it.
  device->alertCode = code;
  _tagDTBALERT_RQU alert = DeviceAlert(bvr->task, device, code);
  return PrvMNTRaiseAlert(&bvr->mount, device, SEVERITY_PROMPT, &alert);
}

// Whether some group still holds the medium unfinished.
bool StillNeeded(DTBTSK_BVR* bvr, const SVC_GUID& medium) {
  bool needed = false;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_GROUP>(&bvr->groups, [&](DTBTSK_GROUP& group) {
    const DTBTSK_MEDIA* media = FindItem<DTBTSK_MEDIA>(&group.media, medium);
    // The group entries are asked, not the task's entry, because PrvRstVerEndMedia marks the
    // task's entry finished as soon as one group is done with the medium, even if a later group
    // still has to read it.
    needed = needed || (media != nullptr && (media->state & DTB_RV_MEDIA_FINISHED) == 0);
    return uint32_t{SVC_OK};
  }));
  return needed;
}

bool AnyDeviceRunning(DTBTSK_BVR* bvr) {
  bool running = false;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& d) {
    running = running || (d.state & DTB_DEV_IN_USE) != 0;
    return uint32_t{SVC_OK};
  }));
  return running;
}

// Goes by the groups' figures alone, without looking at devices or open streams, so
// LclRstVerEndDevice can already use it while it is ending the last device.
bool TaskComplete(DTBTSK_BVR* bvr) {
  bool complete = true;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_GROUP>(&bvr->groups, [&](DTBTSK_GROUP& group) {
    complete = complete && AddsUp(group.counts);
    return uint32_t{SVC_OK};
  }));
  return complete;
}

// Called once per turn of the group loop. It returns early with success when there is nothing to
// start: the group is complete, or the media are already running. Otherwise it deals with a device
// that waits for attention before it offers the group to each live device.
uint32_t StartDevices(DTBTSK_BVR* bvr, DTBTSK_GROUP* group) {
  PrvTaskLockHeld(bvr->mount.task);
  if (LclRstVerGroupComplete(bvr, group)) return SVC_OK;
  uint32_t status = LclCheckMediaDevice(bvr, MODE_CHECK_OPEN);
  if (status != SVC_OK) return status;
  if (PrvMNTAreAllMediaRunningLocked(&bvr->mount, 0) != 0) return SVC_OK;
  SUP_IGNORE_STATUS(LclRstProcessDevices(bvr));
  uint32_t counted = 0;
  status = PrvForEachTaskItem<DTBTSK_DEVICE>(
      &bvr->devices, [&](DTBTSK_DEVICE& device) SUP_REQUIRES(bvr->task->pMutex) {
        if ((device.state & (DTB_DEV_DROPPED | DTB_DEV_DEAD)) != 0) return uint32_t{SVC_OK};
        const uint32_t started = LclRstVerStartDevice(bvr, &device, group);
        // LclRstVerStartDevice also returns success for a device that is already busy or waiting,
        // so this counts usable devices, not new starts. With one dead device and one still
        // reading, the count is 1; DTB_STATUS_NO_DEVICE comes out when every device is dropped or
        // dead.
        if (started == SVC_OK) ++counted;
        return started;
      });
  if (status != SVC_OK) return status;
  return counted != 0 ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_NO_DEVICE};
}

// Task lock held on entry and on return.
uint32_t RunGroup(DTBTSK_BVR* bvr, DTBTSK_GROUP* group) SUP_REQUIRES(bvr->task->pMutex) {
  PrvTaskLockHeld(bvr->mount.task);
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  // From here the mount context works with this group's media; LclRstVerProcess points it at the
  // task's list again at its end.
  bvr->mount.mediaList = &group->media;
  PrvMNTResetMediaCheck(&bvr->mount, &bvr->devices, RIGHT_READ);
  uint32_t status = SVC_OK;
  bool stopping = false;
  while (!LclRstVerGroupComplete(bvr, group)) {
    const uint32_t flags = DtbClsCheckLockedTaskFlags(task);
    if (flags != SVC_OK) {
      PrvBVRTerminateTaskLocked(bvr);
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_CANCELLING));
      status = flags;
      // With no streams left there is nothing to wait for. Otherwise the loop goes on without
      // starting devices, so that the running ones can report their end, and status keeps the
      // reason for the stop.
      if (task->streams == 0) break;
      stopping = true;
    }
    if (!stopping) {
      status = StartDevices(bvr, group);
      // Other devices may still be reading when this breaks out; LclRstVerProcess waits for them
      // in WaitForDeviceEnd before it counts what is left.
      if (status != SVC_OK) break;
    }
    PrvProbeAt(kDtbGroupPassPoint, group->head.item.tag.data[3], 0, 0);
    // The wait is bounded so that the connection check below also runs when no signal comes, for
    // instance because a device or host has gone away silently.
    PrvBVRWaitLocked(bvr, DTB_RV_WAIT_MS);
    PrvBVRCheckConnections(bvr, LclRstVerCleanupHost, LclRstVerCleanupDevice);
    PrvBVRProcessDevices(bvr);
  }
  return status;
}

void WaitForDeviceEnd(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  PrvTaskLockHeld(bvr->mount.task);
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  while (AnyDeviceRunning(bvr)) {
    // A cancelled task is not waited for, so the caller can go on while devices are still marked
    // in use.
    if (DtbClsCheckLockedTaskCancelled(task) != SVC_OK) return;
    PrvBVRWaitLocked(bvr, DTB_RV_WAIT_MS);
    PrvBVRCheckConnections(bvr, LclRstVerCleanupHost, LclRstVerCleanupDevice);
    PrvBVRProcessDevices(bvr);
  }
}

// Task lock held.
uint32_t RunTask(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  const bool restore = Restore(*bvr);
  SUP_IGNORE_STATUS(LogTime(bvr, restore ? MSG_RESTORE_STARTED : MSG_VERIFY_STARTED));
  task->traceClass = restore ? DTB_RV_TRACE_RESTORE : DTB_RV_TRACE_VERIFY;
  uint32_t status = PrvBVRBuildLists(bvr);
  if (status == SVC_OK) status = LclCheckMediaDevice(bvr, MODE_CHECK_ALL);
  if (status == SVC_OK) {
    // LclRstVerProcess takes the task lock itself, so it is given up for the call. The result is
    // kept but does not stop the log lines below: a failed run still gets its end time and its
    // device, media and host logs.
    status = PrvWithoutTaskLock(task, [&] { return LclRstVerProcess(bvr); });
    SUP_IGNORE_STATUS(LogTime(bvr, restore ? MSG_RESTORE_ENDED : MSG_VERIFY_ENDED));
    SUP_IGNORE_STATUS(PrvWithDatabaseLock(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvBVRBuildDeviceLog(bvr); }));
    SUP_IGNORE_STATUS(PrvWithDatabaseLock(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvBVRBuildMediaLog(bvr); }));
    SUP_IGNORE_STATUS(PrvWithDatabaseLock(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvBVRBuildHostLog(bvr); }));
  }
  // Runs on each path, also when building the lists failed part of the way, and comes after the
  // logs because those are built from the same bvr.
  PrvBVRReleaseLists(bvr);
  return status;
}

uint32_t RunJob(DTBTSK_BVR* bvr, uint32_t phase) {
  DTBTASK* task = bvr->task;
  PrvTaskGuard lock(bvr->task);
  PrvTaskLockHeld(task);
  task->taskPhase = phase;
  // The merge option is cleared in the stored bytes before RunTask builds the lists and before
  // SetUpMount copies the options, so both see a restore without it.
  if (phase == DTB_RV_PHASE_RESTORE)
    bytes::PutU32(bvr->jobOptions, JobMode(*bvr) & ~uint32_t{DTB_JOB_OPTION_MERGE_ORDERS});
  return RunTask(bvr);
}

// The figures of one pass into the job log. Task lock held.
uint32_t LogPassCounts(DTBTSK_BVR* bvr, uint32_t pass, uint32_t date) {
  DTBTASK* task = bvr->task;
  uint8_t entry[DTB_HISTORY_ENTRY_BYTES] = {};
  // The figures are encoded before the database lock is taken, as a snapshot of the task at this
  // moment. PrvRunTask_AutoVerify relies on that when it zeroes or merges the figures right after
  // the call.
  PrvEncodeTaskStatus(*task, task->flags, entry);
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    uint32_t status =
        DtbClsLogStringString(&task->request, task->log, DTB_LOG_SECTION_JOB,
                              SvcGetMessagePtr(MSG_PASS_LABEL), SvcGetMessagePtr(pass));
    const uint32_t lines = PrvTSKLogDtbStatus(task, task->flags, DTB_LOG_SECTION_JOB, entry);
    // Each later line is still written after a failure, and the first failure is the one returned.
    if (status == SVC_OK) status = lines;
    const uint32_t blank = DtbClsLogBlank(&task->request, task->log, DTB_LOG_SECTION_JOB);
    if (status == SVC_OK) status = blank;
    const uint32_t dated = DtbClsLogStringDate(&task->request, task->log, DTB_LOG_SECTION_TIMES, 0,
                                               SvcGetMessagePtr(date));
    return status == SVC_OK ? dated : status;
  });
}

// Rights on the devices and media before the verify reads: a device without the read right is
// dead, a medium without it skipped; any other failure is the status.
uint32_t CheckVerifyRights(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  auto check = [&](const SVC_GUID& id) {
    return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsCheckRights(&task->request, nullptr, &id, RIGHT_READ);
    });
  };
  uint32_t status = PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& device) {
    const uint32_t checked = check(device.head.item.tag);
    if (checked == DTB_STATUS_NO_RIGHTS) {
      device.state |= DTB_DEV_DEAD;
      return uint32_t{SVC_OK};
    }
    // A device that has the right loses a dead mark set earlier, so it can serve the verify even
    // if the backup had given it up. A dropped mark is left as it is.
    if (checked == SVC_OK) device.state &= ~uint32_t{DTB_DEV_DEAD};
    return checked;
  });
  if (status != SVC_OK) return status;
  return PrvForEachTaskItem<DTBTSK_MEDIA>(&bvr->media, [&](DTBTSK_MEDIA& media) {
    if (check(media.head.item.tag) != SVC_OK) {
      media.state |= DTB_MEDIA_SKIPPED;
    } else {
      // The marks from the backup pass are cleared together: a medium still marked finished would
      // count as done before the verify had read it.
      media.state &= ~(uint32_t{DTB_MEDIA_SKIPPED} | uint32_t{DTB_RV_MEDIA_FINISHED});
    }
    // The verify's sort counts the media's selected objects afresh.
    media.counts = DTBTSK_COUNTS{};
    media.objectCount = 0;
    media.byteCount = 0;
    return uint32_t{SVC_OK};
  });
}

}  // namespace

void PrvSetTestProcess_RstVer(DTB_RV_PROCESS process) {
  g_testProcess.store(process);
}

// The mode bits count for verifying jobs alone; a restore with the same bits set is not quick. In
// quick mode LclRstVerProcess neither connects nor begins hosts, and LclRstVerCleanupHost does
// nothing.
bool PrvRstVerQuickMode(const DTBTSK_BVR* bvr) {
  const uint32_t jobClass = bvr->task->jobClass;
  const bool verifying =
      jobClass == CNT_JOB_VERIFY || (jobClass == CNT_JOB_BACKUP && bvr->autoVerifyPhase != 0);
  return verifying && (JobMode(*bvr) & DTB_RV_VERIFY_MODE_MASK) == DTB_RV_VERIFY_QUICK;
}

// A medium without selected objects is complete whatever its state. Any other needs both the
// finished mark and matching figures: with 4 selected and 4 completed it stays open until
// PrvRstVerEndMedia has marked it.
bool LclRstVerMediaComplete(const DTBTSK_MEDIA* media) {
  if (media->counts.count[DTB_COUNT_SELECTED] == 0) return true;
  return (media->state & DTB_RV_MEDIA_FINISHED) != 0 && AddsUp(media->counts);
}

// The device test covers the whole task, not this group's devices alone, so the next group does
// not begin while any device is in use, and open streams hold it back in the same way.
bool LclRstVerGroupComplete(DTBTSK_BVR* bvr, const DTBTSK_GROUP* group) {
  return AddsUp(group->counts) && group->openStreams == 0 && !AnyDeviceRunning(bvr);
}

// Looks for at least one pair of medium and live device that fit. SVC_NO_MORE serves as the signal
// for a match and ends both walks. A type of 0 on either side fits anything: a medium of type 3
// with devices of types 2 and 0 is matched by the second device.
uint32_t LclCheckMediaDevice(DTBTSK_BVR* bvr, uint32_t mode) {
  if (bvr->devices.list.first == nullptr) return DTB_STATUS_NO_DEVICE;
  if (bvr->media.list.first == nullptr) return DTB_RV_STATUS_NO_MEDIA;
  bool checked = false;
  bool lookedAtLive = false;
  uint32_t status = PrvForEachTaskItem<DTBTSK_MEDIA>(&bvr->media, [&](DTBTSK_MEDIA& media) {
    if ((media.state & DTB_MEDIA_RUNNING) != 0) return uint32_t{SVC_OK};
    // During the group loop, media that are complete no longer matter; in the check before the run
    // every medium that is not running is looked at.
    if (mode == MODE_CHECK_OPEN && LclRstVerMediaComplete(&media)) return uint32_t{SVC_OK};
    uint32_t mediaType = 0;
    if (ObjectWord(bvr, media.head.item.tag, MEDIA_TYPE_WORD, &mediaType) != SVC_OK)
      return uint32_t{SVC_OK};
    checked = true;
    if (mediaType == 0) return uint32_t{SVC_NO_MORE};
    return PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& device) {
      if ((device.state & (DTB_DEV_DROPPED | DTB_DEV_DEAD)) != 0) return uint32_t{SVC_OK};
      uint32_t deviceType = 0;
      if (ObjectWord(bvr, device.head.item.tag, DEVICE_TYPE_WORD, &deviceType) != SVC_OK)
        return uint32_t{SVC_OK};
      lookedAtLive = true;
      return deviceType == 0 || deviceType == mediaType ? uint32_t{SVC_NO_MORE} : uint32_t{SVC_OK};
    });
  });
  // If no medium's type could be looked at, because each was running, complete or without a
  // readable record, there is no evidence of a mismatch and the check passes.
  if (status == SVC_NO_MORE || !checked) return SVC_OK;
  // The two failures differ: live devices were seen but none fits, or no live device could be
  // looked at.
  return lookedAtLive ? uint32_t{DTB_RV_STATUS_WRONG_MEDIA_TYPE} : uint32_t{DTB_STATUS_NO_DEVICE};
}

// The index is a position in the sorted file. Counting up from a medium's firstRecord walks its
// records in reading order, and a failed read is passed back for the caller to end its walk.
uint32_t PrvRstVerReadSorted(DTBTSK_BVR* bvr, uint32_t index, DTB_IMAGE_RECORD* record) {
  uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
  const uint32_t status = SvcReadRecord(bvr->image.sortedFile, index, bytes);
  if (status != SVC_OK) return status;
  return PrvGetImageRecord(bytes, sizeof bytes, record);
}

uint32_t LclRstVerFindGroup(DTBTSK_BVR* bvr, const SVC_GUID& key, DTBTSK_GROUP** group) {
  *group = FindItem<DTBTSK_GROUP>(&bvr->groups, key);
  return *group != nullptr ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
}

// Sets the running mark on both the group's and the task's entry for the medium in the drive. The
// device's restoreGroup and currentMedium must be set beforehand. SVC_NO_MORE means there is no
// work on this medium for the group, which LclRstVerStartDevice does not treat as a failure.
uint32_t PrvRstVerStartMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device) {
  DTBTSK_GROUP* group = nullptr;
  uint32_t status = LclRstVerFindGroup(bvr, device->restoreGroup, &group);
  if (status != SVC_OK) return status;
  DTBTSK_MEDIA* groupMedia = FindItem<DTBTSK_MEDIA>(&group->media, device->currentMedium);
  // A medium this group has finished with is no work for it either.
  if (groupMedia == nullptr || (groupMedia->state & DTB_RV_MEDIA_FINISHED) != 0) return SVC_NO_MORE;
  DTBTSK_MEDIA* taskMedia = FindItem<DTBTSK_MEDIA>(&bvr->media, device->currentMedium);
  // The task's list can lack the medium, as LclRstVerTraceMedia takes out entries without selected
  // objects. A new entry gets its id and name here.
  if (taskMedia == nullptr) {
    void* item = nullptr;
    SVC_GUID id = device->currentMedium;
    status = SvcAddTaggedItemToLockedList(&bvr->media, &id, &item);
    if (status != SVC_OK) return status;
    taskMedia = static_cast<DTBTSK_MEDIA*>(item);
    std::memcpy(taskMedia->head.name, groupMedia->head.name, sizeof taskMedia->head.name);
  }
  groupMedia->state |= DTB_MEDIA_RUNNING;
  taskMedia->state |= DTB_MEDIA_RUNNING;
  Trace("DtbRst: Media %s marked as running", groupMedia->head.name);
  return SVC_OK;
}

// Both entries are looked up before either is changed, so a failed lookup leaves the running marks
// as they were and not half cleared.
uint32_t PrvRstVerEndMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device) {
  DTBTSK_GROUP* group = nullptr;
  uint32_t status = LclRstVerFindGroup(bvr, device->restoreGroup, &group);
  DTBTSK_MEDIA* groupMedia = nullptr;
  DTBTSK_MEDIA* taskMedia = nullptr;
  if (status == SVC_OK) status = FindMedia(&group->media, device->currentMedium, &groupMedia);
  if (status == SVC_OK) status = FindMedia(&bvr->media, device->currentMedium, &taskMedia);
  if (status != SVC_OK) return status;
  for (DTBTSK_MEDIA* media : {groupMedia, taskMedia}) {
    media->state &= ~uint32_t{DTB_MEDIA_RUNNING};
    media->state |= DTB_RV_MEDIA_FINISHED;
  }
  Trace("DtbRst: Media %s no longer running", groupMedia->head.name);
  return SVC_OK;
}

uint32_t LclRstVerFindDevice(DTBTSK_BVR* bvr, const SVC_GUID& deviceId, DTB_RV_DEVICE* found) {
  *found = DTB_RV_DEVICE{};
  DTBTSK_DEVICE* device = FindItem<DTBTSK_DEVICE>(&bvr->devices, deviceId);
  if (device == nullptr) return SVC_NOT_FOUND;
  DTBTSK_GROUP* group = nullptr;
  uint32_t status = LclRstVerFindGroup(bvr, device->restoreGroup, &group);
  if (status != SVC_OK) return status;
  // A media change ends with the device thread, which wakes the mount code's waits; a stop
  // ends the wait at once.
  while ((device->state & DTB_DEV_CHANGING) != 0) {
    // Checked on each turn, so a cancelled task leaves with SVC_STOP_REQUESTED even if the change
    // never ends.
    if (DtbClsCheckLockedTaskCancelled(bvr->task) != SVC_OK) return SVC_STOP_REQUESTED;
    PrvMNTWaitForChangeLocked(bvr->task, DTB_RV_SKIP_PAUSE_MS);
  }
  // Looked up again because the wait can let the device's group and medium change; the media
  // pointers are taken only now, when currentMedium has settled.
  status = LclRstVerFindGroup(bvr, device->restoreGroup, &group);
  if (status == SVC_OK)
    status = FindMedia(&group->media, device->currentMedium, &found->groupMedia);
  if (status == SVC_OK) status = FindMedia(&bvr->media, device->currentMedium, &found->taskMedia);
  if (status != SVC_OK) return status;
  found->device = device;
  found->group = group;
  return SVC_OK;
}

// Either hands the medium in the drive to the device as a read task for this group or, when the
// drive has nothing usable yet, moves the mount on so that a later turn of the group loop can
// start it.
uint32_t LclRstVerStartDevice(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, DTBTSK_GROUP* group) {
  // A device in use is already reading, and one marked for processing is waiting for
  // LclRstProcessDevices; both count as success so that StartDevices does not end the group.
  if ((device->state & (DTB_DEV_IN_USE | DTB_DEV_PROCESS)) != 0) return SVC_OK;
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  PrvTaskLockHeld(bvr->mount.task);
  if (PrvMNTGetDeviceStatus(&bvr->mount, device) == SVC_OK) {
    _tagDTBTKT ticket{};
    uint32_t status = PrvWithoutTaskLock(task, [&] { return PrvGetTaskTicket(task, &ticket); });
    if (status != SVC_OK) return status;
    const SVC_GUID key = group->head.item.tag;
    // Set before PrvRstVerStartMedia, which finds the group through this field.
    device->restoreGroup = key;
    status = PrvRstVerStartMedia(bvr, device);
    if (status == SVC_OK) {
      // The in-use mark and the stream count are set before the call because the lock is given up
      // during it: an end report that arrives before the call returns would otherwise find the
      // device idle in LclRstVerEndDevice and be dropped.
      device->state |= DTB_DEV_IN_USE;
      SUP_IGNORE_STATUS(DtbClsAddLockedTaskStream(task));
      // Everything the call needs from the device is copied while the lock is still held.
      const SVC_HANDLE handle = device->deviceHandle;
      const SVC_GUID deviceId = device->head.item.tag;
      const uint32_t jobClass = task->jobClass;
      status = PrvWithoutTaskLock(task, [&] {
        return EntDcsRunRstVerTask(handle, &task->jobId, task->handle, bvr->job, task->log,
                                   task->figures.startTime, &ticket, jobClass, &deviceId, &key);
      });
      if (status != SVC_OK) {
        Msg(task->traceClass, "DtbRst: Device %s refused the task (%e)", device->head.name, status);
        device->state &= ~uint32_t{DTB_DEV_IN_USE};
        // The medium's objects end here, not attempted with the refusal.
        DTB_RV_DEVICE found{};
        if (LclRstVerFindDevice(bvr, deviceId, &found) == SVC_OK) {
          SUP_IGNORE_STATUS(PrvRstVerEndMedia(bvr, device));
          SUP_IGNORE_STATUS(LclRstVerMediaNotAttemptedLocked(bvr, found.group, found.taskMedia,
                                                             found.groupMedia, status));
        }
        SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
      }
    }
    PrvWipe(&ticket, sizeof ticket);
    // The group id stays only on a device that was really started, since later lookups go from the
    // device to its group through it.
    if (status != SVC_OK || (device->state & DTB_DEV_IN_USE) == 0)
      device->restoreGroup = SVC_GUID{};
    // SVC_NO_MORE falls through to the mount call below, which gets the device ready for other
    // work; other failures end the walk over the devices and with it the group.
    if (status != SVC_OK && status != SVC_NO_MORE) return status;
  }
  SUP_IGNORE_STATUS(PrvMNTInitializeDevice(&bvr->mount, device, 1));
  return SVC_OK;
}

// Takes a device out of use after its read task has ended or its connection was lost, counts what
// it left unread and decides how much of the mount to let go. LclRstVerCleanupDevice uses it as
// well as a normal end.
uint32_t LclRstVerEndDevice(DTBTSK_BVR* bvr, const SVC_GUID& deviceId, uint32_t status) {
  PrvTaskLockHeld(bvr->mount.task);
  DTB_RV_DEVICE found{};
  uint32_t result = LclRstVerFindDevice(bvr, deviceId, &found);
  if (result != SVC_OK) return result;
  DTBTSK_DEVICE* device = found.device;
  // A second end for the same device stops here with success, so its stream and its unread objects
  // are not counted twice.
  if ((device->state & DTB_DEV_IN_USE) == 0) return SVC_OK;
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(bvr->task));
  device->state |= DTB_DEV_HELD_STREAM;
  device->state &= ~uint32_t{DTB_DEV_IN_USE};
  Wake(bvr->task);
  result = PrvRstVerEndMedia(bvr, device);
  if (result != SVC_OK) return result;
  DTBTSK_MEDIA* taskMedia = found.taskMedia;
  DTBTSK_MEDIA* groupMedia = found.groupMedia;
  // A valid firstMedium means that the medium was changed while the device was reading. What is
  // left unread then belongs to that first medium, so the count below goes to its entries and not
  // to those of the medium now in the drive.
  const bool changed = EntCheckObjectId(&device->firstMedium) == SVC_OK;
  if (changed) {
    result = FindMedia(&bvr->media, device->firstMedium, &taskMedia);
    if (result == SVC_OK) result = FindMedia(&found.group->media, device->firstMedium, &groupMedia);
    if (result != SVC_OK) return result;
  }
  uint32_t mode = RELEASE_MEDIUM;
  // PrvRstVerEndMedia has already finished the medium for this group, so this asks about the other
  // groups. If one still needs it, the release is the smaller RELEASE_STREAMS, without the bit
  // that RELEASE_MEDIUM adds.
  if (StillNeeded(bvr, device->currentMedium)) {
    PrvBVRMarkDeviceProcess(bvr, device, STATUS_USED);
    mode = RELEASE_STREAMS;
  }
  result = LclRstVerMediaNotAttemptedLocked(bvr, found.group, taskMedia, groupMedia, status);
  if (changed) {
    taskMedia->state &= ~uint32_t{DTB_MEDIA_SKIPPED};
    // Cleared so that the next end of this device is not taken for another media change.
    device->firstMedium = SVC_GUID{};
  }
  // Further work is possible unless the task is cancelled or each group's figures add up, so the
  // device connection is given up in those two cases alone.
  if (DtbClsCheckLockedTaskCancelled(bvr->task) != SVC_OK || TaskComplete(bvr))
    mode |= DTB_RELEASE_DISCONNECT;
  SUP_IGNORE_STATUS(PrvMNTDeinitLockedTaskDevice(&bvr->mount, device, mode, 1));
  return result;
}

// Closes one stream and takes it off the device's and the group's counts. LclRstVerGroupComplete
// waits for the group's openStreams to reach 0, which is why the wake at the end follows the
// change.
uint32_t LclRstVerReleaseStream(DTBTSK_BVR* bvr, const SVC_GUID& deviceId, const SVC_GUID& hostId,
                                const SVC_GUID& streamId) {
  DTB_RV_DEVICE found{};
  uint32_t status = LclRstVerFindDevice(bvr, deviceId, &found);
  if (status != SVC_OK) return status;
  DTBTSK_HOST* host = FindItem<DTBTSK_HOST>(&bvr->hosts, hostId);
  if (host == nullptr) return DTB_RV_STATUS_HOST_MISSING;
  status = PrvBVRReleaseStream(bvr, host, &streamId);
  if (status != SVC_OK) return status;
  DTBTSK_DEVICE* device = found.device;
  // Each counter stops at 0, so a release that comes after the counts were already cleared cannot
  // wrap them round.
  if (device->streamAllocations != 0) --device->streamAllocations;
  if (device->streamsInitialised != 0) --device->streamsInitialised;
  if (found.group->openStreams != 0) --found.group->openStreams;
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  const uint32_t period = Restore(*bvr) ? DTB_TSK_PERIOD_RESTORE : DTB_TSK_PERIOD_VERIFY;
  // Each release overwrites the period's second time, so the last stream to go leaves the final
  // value for the task and the host.
  bvr->task->periods[period][1] = now;
  host->periods[period][1] = now;
  Wake(bvr->task);
  return SVC_OK;
}

// Counts one record that was not handed out. The flag written to the image record makes the count
// happen once: a second call for the same object finds it and returns success without adding
// anything.
uint32_t LclRstVerAddNotAttemptedImage(DTBTSK_BVR* bvr, DTBTSK_GROUP* group,
                                       const DTB_IMAGE_RECORD& record) {
  DTBTSK_HOST* host = FindItem<DTBTSK_HOST>(&bvr->hosts, record.hostId);
  if (host == nullptr) return DTB_RV_STATUS_HOST_MISSING;
  DTBTSK_MEDIA* groupMedia = nullptr;
  DTBTSK_MEDIA* taskMedia = nullptr;
  uint32_t status = FindMedia(&group->media, record.mediaId, &groupMedia);
  if (status == SVC_OK) status = FindMedia(&bvr->media, record.mediaId, &taskMedia);
  // The mark keeps the final count from counting the record for its host again.
  DTB_IMAGE_RECORD image{};
  if (status == SVC_OK)
    status = PrvReadTaskImageRecord(&bvr->image, bvr->task, &record.objectId, &image);
  if (status != SVC_OK) return status;
  // A record reported failed or complete before the hand-out reached it has its final state.
  const uint32_t done = uint32_t{DTB_IMAGE_RESTORED} | uint32_t{DTB_IMAGE_HANDED_NOT_ATTEMPTED};
  if ((image.flags & done) != 0 || image.restoreStatus != 0) return SVC_OK;
  image.flags |= DTB_IMAGE_HANDED_NOT_ATTEMPTED;
  // The mark is written before the counts are touched, so a failed write leaves the figures
  // unchanged.
  status = PrvWriteTaskImageRecord(&bvr->image, bvr->task, &record.objectId, &image);
  if (status != SVC_OK) return status;
  const uint64_t size = record.size;
  // One object of 4096 bytes adds 1 and 4096 to the host, the group, both entries of the medium
  // and, through the call below, the task, so that the sums stay equal at every level.
  for (DTBTSK_COUNTS* counts :
       {&host->counts, &group->counts, &groupMedia->counts, &taskMedia->counts})
    PrvBkpAddCount(counts, DTB_COUNT_NOT_ATTEMPTED, 1, size);
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskNotAttempted(bvr->task, 1, &size));
  return SVC_OK;
}

// Closes a medium's figures: what is selected but neither completed, failed nor already not
// attempted is added as not attempted. With 10 selected, 6 completed and 1 failed, 3 are added to
// the group, both media entries and the task. A second call finds a remainder of 0 and adds
// nothing.
uint32_t LclRstVerMediaNotAttemptedLocked(DTBTSK_BVR* bvr, DTBTSK_GROUP* group,
                                          DTBTSK_MEDIA* taskMedia, DTBTSK_MEDIA* groupMedia,
                                          uint32_t status) {
  DTBTASK* task = bvr->task;
  PrvTaskLockHeld(task);
  // A reference to the live counts, so the remainders of objects and bytes must both be worked out
  // before the loop below adds to them.
  const DTBTSK_COUNTS& own = groupMedia->counts;
  const uint32_t n =
      RemainingCount(own.count[DTB_COUNT_SELECTED], own.count[DTB_COUNT_COMPLETED],
                     own.count[DTB_COUNT_FAILED], own.count[DTB_COUNT_NOT_ATTEMPTED]);
  const uint64_t b =
      RemainingBytes(own.bytes[DTB_COUNT_SELECTED], own.bytes[DTB_COUNT_COMPLETED],
                     own.bytes[DTB_COUNT_FAILED], own.bytes[DTB_COUNT_NOT_ATTEMPTED]);
  for (DTBTSK_COUNTS* counts : {&group->counts, &taskMedia->counts, &groupMedia->counts})
    PrvBkpAddCount(counts, DTB_COUNT_NOT_ATTEMPTED, n, b);
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskNotAttempted(task, n, &b));
  uint32_t counted = 0;
  // The totals above are added in one go, but a medium's records can belong to different hosts, so
  // the hosts' share is found record by record. The walk ends at a record without a valid object
  // id, and is not begun at all when nothing was left.
  for (uint32_t at = groupMedia->firstRecord; n != 0; ++at) {
    DTB_IMAGE_RECORD sorted{};
    const uint32_t read = PrvRstVerReadSorted(bvr, at, &sorted);
    if (read != SVC_OK) {
      Msg(TRACE_CRITICAL, "Rst: Failed to read ordered hive id %lu %e",
          static_cast<unsigned long>(at), read);
      break;
    }
    if (EntCheckObjectId(&sorted.objectId) != SVC_OK) break;
    DTB_IMAGE_RECORD image{};
    if (PrvReadTaskImageRecord(&bvr->image, task, &sorted.objectId, &image) != SVC_OK) continue;
    const uint32_t done = uint32_t{DTB_IMAGE_RESTORED} | uint32_t{DTB_IMAGE_HANDED_NOT_ATTEMPTED};
    // Objects restored, failed or already marked have been counted for their host elsewhere;
    // adding them here would push the host above its selection.
    if ((image.flags & done) != 0 || image.restoreStatus != 0) continue;
    DTBTSK_HOST* host = FindItem<DTBTSK_HOST>(&bvr->hosts, sorted.hostId);
    if (host == nullptr) continue;
    PrvBkpAddCount(&host->counts, DTB_COUNT_NOT_ATTEMPTED, 1, sorted.size);
    // Signals wait meanwhile; the walk goes on after a stop, so the host's counts add up.
    if (++counted % DTB_RV_YIELD_EVERY == 0) {
      PrvTaskUnlocked unlocked(task);
      SUP_IGNORE_STATUS(SvcPollingDispatch());
    }
  }
  // Passing SVC_OK counts the rest without an error line, as the closing sweep after a run without
  // failure does.
  if (status != SVC_OK) SUP_IGNORE_STATUS(LogError(bvr, status, taskMedia->head.name));
  return SVC_OK;
}

// The closing sweep over every group. Finished media are passed over because their remainder was
// counted when they ended, and the mark is set here before counting for the same reason.
uint32_t LclRstVerAllMediaNotAttemptedLocked(DTBTSK_BVR* bvr, uint32_t status) {
  return PrvForEachTaskItem<DTBTSK_GROUP>(&bvr->groups, [&](DTBTSK_GROUP& group) {
    return PrvForEachTaskItem<DTBTSK_MEDIA>(
        &group.media, [&](DTBTSK_MEDIA& media) SUP_REQUIRES(bvr->task->pMutex) {
          if ((media.state & DTB_RV_MEDIA_FINISHED) != 0) return uint32_t{SVC_OK};
          DTBTSK_MEDIA* taskMedia = FindItem<DTBTSK_MEDIA>(&bvr->media, media.head.item.tag);
          if (taskMedia == nullptr) return uint32_t{SVC_OK};
          media.state |= DTB_RV_MEDIA_FINISHED;
          return LclRstVerMediaNotAttemptedLocked(bvr, &group, taskMedia, &media, status);
        });
  });
}

void LclRstVerCleanupHost(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status) {
  if ((host->flags & DTB_HOST_CLEANED_UP) != 0 || PrvRstVerQuickMode(bvr)) return;
  // The assignment replaces every flag, the begun mark included, so StopHosts later sends this
  // host no end call.
  host->flags = DTB_HOST_CLEANED_UP;
  SUP_IGNORE_STATUS(LogError(bvr, status, host->head.name));
  SUP_IGNORE_STATUS(PrvBVRSetHostError(host, status));
  PrvBVRSetHostState(host, DTB_HOST_FINISHED);
  Wake(bvr->task);
}

void LclRstVerCleanupDevice(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status) {
  PrvTaskLockHeld(bvr->mount.task);
  if ((device->state & DTB_DEV_DROPPED) != 0) return;
  const SVC_GUID deviceId = device->head.item.tag;
  // The group id is kept from before the device is ended, so the fallback below can still find the
  // group whose stream count has to come down; a stream left counted would keep that group from
  // ever completing.
  const SVC_GUID group = device->restoreGroup;
  SUP_IGNORE_STATUS(LclRstVerEndDevice(bvr, deviceId, status));
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_STREAM>(
      &bvr->streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(bvr->task->pMutex) {
        if (!DtbSameObjectId(stream.device, deviceId)) return uint32_t{SVC_OK};
        const SVC_GUID hostId = stream.host;
        const SVC_GUID streamId = stream.head.item.tag;
        if (LclRstVerReleaseStream(bvr, deviceId, hostId, streamId) != SVC_OK) {
          // Its group or medium is gone from the device: the stream still goes.
          DTBTSK_GROUP* owner = nullptr;
          if (LclRstVerFindGroup(bvr, group, &owner) == SVC_OK && owner->openStreams != 0)
            --owner->openStreams;
          SUP_IGNORE_STATUS(PrvBVRReleaseStream(bvr, nullptr, &streamId));
        }
        return uint32_t{SVC_OK};
      }));
  // From now on StartDevices and LclCheckMediaDevice pass over the device, and a repeated cleanup
  // returns at its first test.
  device->state |= DTB_DEV_DROPPED;
  Wake(bvr->task);
}

// Acts only when no device can go on by itself, that is when each one is dropped, dead or marked
// for processing. It then handles a single device per call and returns 1; the group loop calls
// again for the next.
uint32_t LclRstProcessDevices(DTBTSK_BVR* bvr) {
  PrvTaskLockHeld(bvr->mount.task);
  bool waiting = true;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& d) {
    waiting = waiting && (d.state & (DTB_DEV_DROPPED | DTB_DEV_DEAD | DTB_DEV_PROCESS)) != 0;
    return uint32_t{SVC_OK};
  }));
  if (!waiting) return 0;
  DTBTSK_DEVICE* device = nullptr;
  if (PrvBVRFindFirstProcessDevice(bvr, 1, &device) == 0 &&
      PrvBVRFindFirstProcessDevice(bvr, 0, &device) == 0)
    return 0;
  switch (device->alertCode) {
    case ALERT_CHANGE_MEDIUM:
    case ALERT_PROMPT_OTHER:
    case ALERT_INSERT_ANY:
      SUP_IGNORE_STATUS(Raise(bvr, device, device->alertCode));
      break;
    case STATUS_SKIPPED:
    case STATUS_USED:
    case STATUS_UNLISTED:
      // The medium is of no more use here, so it is ejected before a new one is asked for.
      SUP_IGNORE_STATUS(PrvMNTDeinitLockedTaskDevice(&bvr->mount, device, RELEASE_EJECT, 1));
      if ((device->state & DTB_DEV_IN_LOADER) != 0) {
        // The loader brings the next medium.
        device->alertCode = 0;
      } else {
        SUP_IGNORE_STATUS(Raise(bvr, device, ALERT_CHANGE_MEDIUM));
      }
      break;
    default:
      break;
  }
  // Cleared after the action so that LclRstVerStartDevice looks at the device again on a following
  // pass.
  device->state &= ~uint32_t{DTB_DEV_PROCESS};
  return 1;
}

// The mount code's handler for a device status: it turns the status into an operator prompt, into
// a mark for LclRstProcessDevices, or into nothing. Setting device->alertCode to 0 on the way
// means that no alert is raised.
uint32_t LclRstVerSignalAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t status,
                              uint32_t severity) {
  if (status == SVC_OK) return SVC_OK;
  // A device has one alert at a time. A different status that arrives meanwhile is traced and
  // dropped, and success tells the mount code to carry on.
  if (device->alert != 0) {
    if (status != device->alertCode) {
      Msg(TRACE_JOB, "Bvr: Device %s already has alert pending", device->head.name);
      Msg(TRACE_JOB, "Bvr:    Pending alert code %e", device->alertCode);
      Msg(TRACE_JOB, "Bvr:    New alert code %e", status);
    }
    return SVC_OK;
  }
  auto* bvr = static_cast<DTBTSK_BVR*>(context->task->runnerData);
  device->alertCode = status;
  _tagDTBALERT_RQU alert = DeviceAlert(context->task, device, status);
  bool prompt = false;
  switch (status) {
    case STATUS_DEVICE_BUSY:
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(context->task, TASK_STATE_DEVICE_BUSY));
      device->alertCode = 0;
      break;
    case STATUS_PREPARING:
    case SVC_STOP_REQUESTED:
    case STATUS_MEDIA_FAILED:
      device->alertCode = 0;
      break;
    case STATUS_NO_MEDIUM:
    case STATUS_NOT_CHANGED: {
      const SVC_GUID wanted = PrvMNTRulesOf(context, device)->requestedMedium;
      // The prompt depends on whether a certain medium was requested. With one, both statuses
      // become 1403; without one, 4038 becomes 1401 and 4417 becomes 1416.
      if (EntCheckObjectId(&wanted) == SVC_OK)
        alert.code = ALERT_INSERT_WANTED;
      else
        alert.code = status == STATUS_NO_MEDIUM ? ALERT_INSERT_ANY : ALERT_NOT_CHANGED;
      prompt = true;
      break;
    }
    case ALERT_CHANGE_MEDIUM:
    case ALERT_NOT_CHANGED:
    case ALERT_INSERT_ANY:
    case ALERT_INSERT_WANTED:
      prompt = true;
      break;
    case STATUS_SKIPPED:
    case STATUS_UNLISTED:
    case STATUS_USED:
      // No alert yet: the device is marked, and LclRstProcessDevices ejects the medium and prompts
      // if needed once the other devices have nothing to do.
      PrvBVRMarkDeviceProcess(bvr, device, status);
      return SVC_OK;
    default: {
      const uint32_t processed =
          PrvMNTProcessDefaultAlert(context, device, status, &severity, &alert);
      if (processed != SVC_OK) return processed;
      break;
    }
  }
  if (prompt) {
    const SVC_GUID wanted = PrvMNTRulesOf(context, device)->requestedMedium;
    // Without a requested medium, the alert names the first unused one as a suggestion; if there
    // is none, the slot stays empty.
    if (EntCheckObjectId(&wanted) != SVC_OK) {
      DTBTSK_MEDIA* unused = nullptr;
      if (PrvMNTFindFirstUnusedMedia(context, device, &unused) != 0)
        alert.objectIds[3] = unused->head.item.tag;
    } else {
      const DTBTSK_MEDIA* media = PrvMNTFindMedia(context, &wanted);
      if (media == nullptr) return SVC_NOT_FOUND;
      alert.objectIds[3] = wanted;
      // A requested medium that is running or skipped is not worth asking for, so the prompt is
      // dropped by clearing the code.
      if ((media->state & (DTB_MEDIA_RUNNING | DTB_MEDIA_SKIPPED)) != 0)
        device->alertCode = 0;
      else
        severity = SEVERITY_PROMPT;
    }
  }
  if (device->alertCode == 0) return SVC_OK;
  // The code really raised is stored, which can differ from the incoming status, so that later
  // comparisons and LclRstProcessDevices see the prompt the operator got.
  device->alertCode = alert.code;
  return PrvMNTRaiseAlert(context, device, severity, &alert);
}

// Shared by restore, verify and automatic verify. The steps up to the groups each run only while
// the status is good; from WaitForDeviceEnd on, everything runs whatever happened, so that figures
// are closed and hosts and devices released after a failure or stop too. The caller must not hold
// the task lock.
uint32_t LclRstVerProcess(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  const bool quick = PrvRstVerQuickMode(bvr);
  const bool autoVerify = AutoVerify(*bvr);
  PrvTaskGuard lock(bvr->task);
  PrvTaskLockHeld(task);
  task->flags |= DTB_TASK_FLAG_SELECTED_FINAL;
  SetUpMount(bvr);
  PrvTaskLockHeld(bvr->mount.task);
  uint32_t status = DtbClsCheckLockedTaskFlags(task);
  // An automatic verify goes on with the hosts of the backup before it, and a quick verify does
  // without hosts.
  if (status == SVC_OK && !autoVerify && !quick) ConnectHosts(bvr);
  if (status == SVC_OK && Restore(*bvr)) status = SendRestoreSelections(bvr);
  if (status == SVC_OK) {
    status = PrvWithoutTaskLock(task, [&] { return PrvBuildRestoreVerifyImage(bvr); });
    LclRstVerTraceMedia(bvr);
    // The order matters: selected counts are set first, since CountSkippedMedia works out the
    // remainder from them and would otherwise count nothing.
    TakeSelectedCounts(bvr);
    CountSkippedMedia(bvr);
  }
  if (status == SVC_OK) status = DtbClsCheckLockedTaskFlags(task);
  if (status == SVC_OK && !quick) status = StartHosts(bvr);
  if (status == SVC_OK) status = DtbClsCheckLockedTaskFlags(task);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_RUNNING));
    // The groups run strictly one after the other, and the first that fails ends the walk; the
    // media of the groups not reached are counted by the sweep below.
    status = PrvForEachTaskItem<DTBTSK_GROUP>(
        &bvr->groups, [&](DTBTSK_GROUP& group) SUP_REQUIRES(bvr->task->pMutex) {
          group.flags |= DTB_RV_GROUP_RUNNING;
          const uint32_t ran = RunGroup(bvr, &group);
          group.flags &= ~uint32_t{DTB_RV_GROUP_RUNNING};
          return ran;
        });
  }
  WaitForDeviceEnd(bvr);
  // Comes after the wait, because a device still reading adds to the completed and failed figures,
  // and objects it was about to finish would be counted as not attempted.
  SUP_IGNORE_STATUS(LclRstVerAllMediaNotAttemptedLocked(bvr, status));
  StopHosts(bvr);
  PrvBVRClearDeviceThroughput(bvr);
  SUP_IGNORE_STATUS(PrvMNTDeinitializeDevicesLocked(&bvr->mount, &bvr->devices, RELEASE_ALL));
  // The hosts of an automatic verify belong to the backup's run and are left open for it.
  if (!autoVerify) LclBkpCloseHosts(bvr, status);
  // The groups' media lists go before the task's.
  bvr->mount.mediaList = &bvr->media;
  return status;
}

uint32_t PrvRunTask_Restore(DTBTSK_BVR* bvr) {
  return RunJob(bvr, DTB_RV_PHASE_RESTORE);
}

uint32_t PrvRunTask_Verify(DTBTSK_BVR* bvr) {
  return RunJob(bvr, DTB_RV_PHASE_VERIFY);
}

// Runs the verify inside a finished backup pass. The backup's figures are logged and set aside,
// the verify counts from zero, and both are merged at the end. Task figures are shared with the
// rest of the task, so the merge happens under the task lock.
uint32_t PrvRunTask_AutoVerify(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  PrvTaskGuard lock(bvr->task);
  PrvTaskLockHeld(task);
  task->taskPhase = DTB_RV_PHASE_AUTO_VERIFY;
  task->traceClass = DTB_RV_TRACE_VERIFY;
  bvr->autoVerifyPhase = 1;
  SUP_IGNORE_STATUS(LogPassCounts(bvr, MSG_PASS_BACKUP, MSG_VERIFY_STARTED));
  DTB_TASK_FIGURES& f = task->figures;
  const DTB_TASK_FIGURES kept = f;
  f.selectedCount = f.completedCount = f.failedCount = f.notAttemptedCount = 0;
  f.selectedBytes = f.completedBytes = f.failedBytes = f.notAttemptedBytes = 0;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_HOST>(&bvr->hosts, [&](DTBTSK_HOST& host) {
    for (uint32_t which : {DTB_COUNT_COMPLETED, DTB_COUNT_FAILED, DTB_COUNT_NOT_ATTEMPTED}) {
      host.counts.count[which] = 0;
      host.counts.bytes[which] = 0;
    }
    host.streamsAllocated = 0;
    // A host already cleaned up keeps its error and finished state, so the verify does not begin
    // it again.
    if ((host.flags & DTB_HOST_CLEANED_UP) == 0) {
      PrvBVRSetHostState(&host, DTB_HOST_INITIAL);
      host.firstError = SVC_OK;
    }
    return uint32_t{SVC_OK};
  }));
  uint32_t status = CheckVerifyRights(bvr);
  if (status != SVC_OK) {
    // Nothing was read: the backup's figures stay the run's.
    f = kept;
    return status;
  }
  const DTB_RV_PROCESS process = g_testProcess.load();
  status = PrvWithoutTaskLock(
      task, [&] { return process != nullptr ? process(bvr) : LclRstVerProcess(bvr); });
  // Logged before the merge below, so this entry shows the verify's own figures and not the
  // combined ones.
  SUP_IGNORE_STATUS(LogPassCounts(bvr, MSG_PASS_VERIFY, MSG_VERIFY_ENDED));
  f.selectedCount = kept.selectedCount;
  f.selectedBytes = kept.selectedBytes;
  f.failedCount = f.failedCount + kept.failedCount;
  f.failedBytes = f.failedBytes + kept.failedBytes;
  f.notAttemptedCount = f.notAttemptedCount + kept.notAttemptedCount;
  f.notAttemptedBytes = f.notAttemptedBytes + kept.notAttemptedBytes;
  // The selection stays the backup's, failures of both passes are added, and completed is what
  // remains. A backup of 100 with 3 failed and 2 not attempted, then a verify with 1 failed and 4
  // not attempted, gives 4 failed, 6 not attempted and 100 - 10 = 90 completed.
  f.completedCount = RemainingCount(f.selectedCount, 0, f.failedCount, f.notAttemptedCount);
  f.completedBytes = RemainingBytes(f.selectedBytes, 0, f.failedBytes, f.notAttemptedBytes);
  return status;
}
