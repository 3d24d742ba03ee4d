// Fuzzes a running restore or verify task's signals: arbitrary 228-byte records of kinds 32 to
// 39, 64, 66 and 67, from the task's data mover or a stranger, reach the catalog's signal
// request with a task whose runner holds one restore group of two media, two drives reading
// them, two hosts (the first with its data stream begun) and a laid-out sorted image. Every
// signal answers with a status; after each, no level counts more completed, failed and not
// attempted objects than it selected, and the completed and failed counts of the task, the
// hosts and the media are those the image records show; once the rest is counted not
// attempted, completed + failed + not attempted = selected everywhere.
//
// Input: byte 0 the job (bits 0-1: restore, verify, quick verify, a backup's verify) and the
// mover's rights (bit 2: without the restore and backup rights); then per signal 226 bytes:
// the kind (mod the table), which ids the record names (bits: device, stream, host, object,
// the task's handle cleared, sent by the stranger), and the record from byte 4 on.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dbsxbkpobj_int.h"
#include "dbsxbvr_int.h"
#include "dbsxcpy_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxmnt_int.h"
#include "dbsxrvr_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklist_int.h"
#include "dtb/objectid.h"
#include "fuzz_catalog.h"
#include "sup/bytes.h"
#include "sup/record.h"
#include "sup/taglist.h"

namespace {

using fuzz_catalog::AddItem;
using fuzz_catalog::EachItem;
using fuzz_catalog::Require;

constexpr uint32_t kKinds[] = {
    DTB_SIG_RV_GET_TASK_FLAGS, DTB_SIG_RV_ALLOCATE_STREAM, DTB_SIG_RV_RELEASE_STREAM,
    DTB_SIG_RV_DEVICE_END,     DTB_SIG_RV_NEXT_ITEM,       DTB_SIG_RV_SET_OBJECT,
    DTB_SIG_RV_OBJECT_FAIL,    DTB_SIG_RV_OBJECT_COMPLETE, DTB_SIGNAL_TASK_FLAGS,
    DTB_SIGNAL_COPY_OBJECT,    DTB_SIGNAL_COPY_END};
constexpr size_t kSignalBytes = 2 + fuzz_catalog::kRecordInputBytes;
constexpr size_t kMaxSignals = 24;
constexpr uint32_t kAllRights = 0x7F;
constexpr uint32_t kHosts = 2;
constexpr uint32_t kMedia = 2;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint64_t kHostTask = 0xA1A2A3A4A5A6ull;
const SVC_GUID kGroup{{0, 0, 0, 1}};
// Each medium's run: the host of each object; sizes grow with the object's number.
constexpr uint32_t kRuns[kMedia][4] = {{0, 1, 0, 1}, {0, 0, 1, 0}};
constexpr uint32_t kObjects = 8;

SVC_GUID HostId(uint32_t n) {
  return SVC_GUID{{0x1002, 0x33, 0, n + 1}};
}
SVC_GUID DeviceId(uint32_t n) {
  return SVC_GUID{{0x1002, 0x44, 0, n + 1}};
}
SVC_GUID MediumId(uint32_t n) {
  return SVC_GUID{{0x1002, 0x55, 0, n + 1}};
}
SVC_GUID ObjectId(uint32_t n) {
  return SVC_GUID{{0x1002, 0, 0, 100 + n}};
}
uint64_t SizeOf(uint32_t n) {
  return 1000 + 17 * uint64_t{n};
}

DTBTASK* g_task = nullptr;
// One task image for the whole run: each input lays out every record it reads.
DTB_TASK_IMAGE g_image{};

struct Level {
  uint32_t count[4];
  uint64_t bytes[4];
};

Level Of(const DTBTSK_COUNTS& c) {
  Level level{};
  for (int i = 0; i < 4; ++i) {
    level.count[i] = c.count[i];
    level.bytes[i] = c.bytes[i];
  }
  return level;
}

// The restore runner of one input: lists, image and counts as the runner leaves them when its
// group starts.
struct Restore {
  std::unique_ptr<DTBTSK_BVR> bvr = std::make_unique<DTBTSK_BVR>();
  DTBTSK_GROUP* group = nullptr;
  DTBTSK_MEDIA* groupMedia[kMedia] = {};
  DTBTSK_MEDIA* taskMedia[kMedia] = {};
  DTBTSK_HOST* hosts[kHosts] = {};

  explicit Restore(uint8_t job) {
    static constexpr uint32_t kClasses[] = {CNT_JOB_RESTORE, CNT_JOB_VERIFY, CNT_JOB_VERIFY,
                                            CNT_JOB_BACKUP};
    DTBTSK_BVR& r = *bvr;
    fuzz_catalog::InitRunner(&r, g_task);
    if (job % 4 == 2) bytes::PutU32(r.jobOptions, DTB_RV_VERIFY_QUICK);
    if (job % 4 == 3) r.autoVerifyPhase = 1;
    Require(PrvTSKInitGroupList(&r.groups) == SVC_OK);
    group = AddItem<DTBTSK_GROUP>(&r.groups, kGroup);
    Require(SvcInitializeTaggedListEx(0, 0, DTB_TSK_MEDIA_BYTES, &group->media) == SVC_OK);
    for (uint32_t h = 0; h < kHosts; ++h) hosts[h] = AddItem<DTBTSK_HOST>(&r.hosts, HostId(h));
    hosts[0]->flags = DTB_HOST_TASK_BEGUN;
    hosts[0]->task = kHostTask;
    for (uint32_t m = 0; m < kMedia; ++m) {
      groupMedia[m] = AddItem<DTBTSK_MEDIA>(&group->media, MediumId(m));
      taskMedia[m] = AddItem<DTBTSK_MEDIA>(&r.media, MediumId(m));
      auto* device = AddItem<DTBTSK_DEVICE>(&r.devices, DeviceId(m));
      device->restoreGroup = kGroup;
      device->currentMedium = MediumId(m);
      device->state = DTB_DEV_IN_USE;
      device->slotCount = 4;
    }
    r.image = g_image;
    const PrvTaskGuard lock(g_task);
    g_task->jobClass = kClasses[job % 4];
    g_task->figures = DTB_TASK_FIGURES{};
    g_task->flags = DTB_TASK_FLAGS_CREATED;
    g_task->runnerData = &r;
    Lay();
  }

  ~Restore() {
    DTBTSK_BVR& r = *bvr;
    {
      const PrvTaskGuard lock(g_task);
      g_task->runnerData = nullptr;
      fuzz_catalog::EndDeviceWork(&r);
    }
    g_image = r.image;
    SUP_IGNORE_STATUS(PrvTSKDeinitGroupList(&r.groups));
    fuzz_catalog::DeinitRunner(&r);
  }

  // The sorted image: a zero record, then each medium's run behind a zero separator and ended
  // by one; every object selected for the task, the group, both media entries and its host.
  void Lay() SUP_REQUIRES(g_task->pMutex) {
    static const uint8_t kZero[DTB_IMAGE_RECORD_BYTES] = {};
    DTBTSK_BVR& r = *bvr;
    uint32_t at = 0;
    uint32_t n = 0;
    Require(SvcWriteRecord(r.image.sortedFile, at++, kZero) == SVC_OK);
    for (uint32_t m = 0; m < kMedia; ++m) {
      Require(SvcWriteRecord(r.image.sortedFile, at++, kZero) == SVC_OK);
      groupMedia[m]->firstRecord = groupMedia[m]->nextRecord = at;
      for (uint32_t host : kRuns[m]) {
        DTB_IMAGE_RECORD record{};
        record.hostId = HostId(host);
        record.objectId = ObjectId(n);
        record.flags = DTB_IMAGE_SELECTED | DTB_IMAGE_BACKED_UP;
        record.mediaId = MediumId(m);
        record.position = DCS_POSITION{0x1000u + n, 0};
        record.size = SizeOf(n);
        uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
        Require(PrvPutImageRecord(record, sizeof bytes, bytes) == SVC_OK);
        Require(SvcWriteRecord(r.image.sortedFile, at++, bytes) == SVC_OK);
        Require(PrvWriteTaskImageRecord(&r.image, g_task, &record.objectId, &record) == SVC_OK);
        for (DTBTSK_COUNTS* counts :
             {&group->counts, &groupMedia[m]->counts, &taskMedia[m]->counts, &hosts[host]->counts})
          PrvBkpAddCount(counts, DTB_COUNT_SELECTED, 1, record.size);
        const uint64_t size = record.size;
        SUP_IGNORE_STATUS(DtbClsAddLockedTaskSelected(g_task, 1, &size));
        ++n;
      }
      Require(SvcWriteRecord(r.image.sortedFile, at, kZero) == SVC_OK);
    }
  }

  SVC_GUID StreamId(uint32_t n) {
    return fuzz_catalog::NthStream(bvr.get(), n, SVC_GUID{{kNoStream}});
  }

  uint32_t Streams() {
    uint32_t count = 0;
    EachItem<DTBTSK_STREAM>(&bvr->streams, [&](DTBTSK_STREAM&) { ++count; });
    return count;
  }

  // Task lock held. With `final`, everything left is counted: the sums are exact.
  void CheckCounts(bool final) {
    Level task{};
    const DTB_TASK_FIGURES& f = g_task->figures;
    task.count[0] = f.selectedCount;
    task.count[1] = f.completedCount;
    task.count[2] = f.failedCount;
    task.count[3] = f.notAttemptedCount;
    task.bytes[0] = f.selectedBytes;
    task.bytes[1] = f.completedBytes;
    task.bytes[2] = f.failedBytes;
    task.bytes[3] = f.notAttemptedBytes;
    // What the image records say is done, per level: completed [1] and failed [2].
    Level shownTask{};
    Level shownHost[kHosts] = {};
    Level shownMedia[kMedia] = {};
    for (uint32_t n = 0; n < kObjects; ++n) {
      DTB_IMAGE_RECORD record{};
      const SVC_GUID id = ObjectId(n);
      Require(PrvReadTaskImageRecord(&bvr->image, g_task, &id, &record) == SVC_OK);
      const bool completed = (record.flags & DTB_IMAGE_RESTORED) != 0;
      const bool failed = !completed && record.restoreStatus != 0;
      if (!completed && !failed) continue;
      const uint32_t which = completed ? 1 : 2;
      const uint32_t host = DtbSameObjectId(record.hostId, HostId(0)) ? 0 : 1;
      const uint32_t medium = DtbSameObjectId(record.mediaId, MediumId(0)) ? 0 : 1;
      for (Level* level : {&shownTask, &shownHost[host], &shownMedia[medium]}) {
        ++level->count[which];
        level->bytes[which] += record.size;
      }
    }
    auto check = [&](const Level& level, const Level* shown) {
      const uint64_t done = uint64_t{level.count[1]} + level.count[2] + level.count[3];
      const uint64_t doneBytes = level.bytes[1] + level.bytes[2] + level.bytes[3];
      Require(final ? done == level.count[0] : done <= level.count[0]);
      Require(final ? doneBytes == level.bytes[0] : doneBytes <= level.bytes[0]);
      if (shown == nullptr) return;
      for (uint32_t which : {1u, 2u}) {
        Require(level.count[which] == shown->count[which]);
        Require(level.bytes[which] == shown->bytes[which]);
      }
    };
    check(task, &shownTask);
    check(Of(group->counts), &shownTask);
    for (uint32_t h = 0; h < kHosts; ++h) check(Of(hosts[h]->counts), &shownHost[h]);
    for (uint32_t m = 0; m < kMedia; ++m) {
      check(Of(groupMedia[m]->counts), &shownMedia[m]);
      check(Of(taskMedia[m]->counts), &shownMedia[m]);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_catalog::StartCatalog("rvrsignal_fuzz");
  const SVC_GUID job = fuzz_catalog::Add(fuzz_catalog::Node().root, OBJ_JOB_OF_JOBS, "Restore job");
  g_task = fuzz_catalog::AllocateTask(CNT_JOB_RESTORE, job);
  fuzz_catalog::LogIn(fuzz_catalog::kMover, kAllRights);
  {
    PrvDatabaseGuard lock;
    Require(lock.held());
    Require(PrvAllocateImage(g_task, &g_image) == SVC_OK);
  }
  fuzz_catalog::LogIn(fuzz_catalog::kStranger, kAllRights);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kSignalBytes * kMaxSignals) return 0;
  const bool rightless = (data[0] & 0x4) != 0;
  fuzz_catalog::LogIn(
      fuzz_catalog::kMover,
      rightless ? kAllRights & ~uint32_t{DTB_RIGHT_RESTORE | DTB_RIGHT_BACKUP} : kAllRights);
  Restore restore(data[0]);
  for (size_t at = 1; at + kSignalBytes <= size; at += kSignalBytes) {
    const uint8_t* in = data + at;
    DTBTSK_SIG signal = fuzz_catalog::RecordFromInput(in + 2);
    signal.code = kKinds[in[0] % std::size(kKinds)];
    const uint8_t names = in[1];
    // Which of the runner's ids a named field takes comes from the field's own first byte.
    if ((names & 0x01) != 0) signal.streamId = DeviceId(signal.streamId.data[0] % kMedia);
    if ((names & 0x02) != 0) {
      const PrvTaskGuard lock(g_task);
      signal.deviceId = restore.StreamId(signal.deviceId.data[0] % 4);
    }
    if ((names & 0x04) != 0) signal.signalObjectId = HostId(signal.signalObjectId.data[0] % kHosts);
    if ((names & 0x08) != 0)
      signal.currentObjectId = ObjectId(signal.currentObjectId.data[0] % (kObjects + 1));
    signal.task = (names & 0x10) != 0 ? 0 : g_task->handle;
    const bool stranger = (names & 0x20) != 0;

    DTB_TASK_FIGURES before{};
    uint32_t streams = 0;
    {
      const PrvTaskGuard lock(g_task);
      before = g_task->figures;
      streams = restore.Streams();
    }
    const uint32_t code = signal.code;
    const uint32_t slot = signal.deviceStream;
    const uint32_t status =
        fuzz_catalog::Signal(stranger ? fuzz_catalog::kStranger : fuzz_catalog::kMover, &signal);
    const PrvTaskGuard lock(g_task);
    if (stranger || signal.task != g_task->handle) {
      // Nothing of the task is touched for anyone else.
      Require(status == DTB_STATUS_NO_RIGHTS);
      const DTB_TASK_FIGURES& after = g_task->figures;
      Require(before.completedCount == after.completedCount &&
              before.failedCount == after.failedCount &&
              before.notAttemptedCount == after.notAttemptedCount);
    }
    if (status == SVC_OK && code == DTB_SIG_RV_SET_OBJECT) Require(!rightless);
    if (code == DTB_SIG_RV_ALLOCATE_STREAM && slot > DTB_RV_MAX_SLOT)
      Require(restore.Streams() == streams);
    if (code == DTB_SIGNAL_COPY_OBJECT || code == DTB_SIGNAL_COPY_END)
      Require(status == SVC_NOT_HANDLED || status == DTB_STATUS_NO_RIGHTS);
    restore.CheckCounts(false);
  }
  {
    const PrvTaskGuard lock(g_task);
    SUP_IGNORE_STATUS(LclRstVerAllMediaNotAttemptedLocked(restore.bvr.get(), 0));
    restore.CheckCounts(true);
  }
  return 0;
}
