// Fuzzes a running backup from its data streams and devices: any sequence of the signals they
// send (kinds 16 to 27, 30, 50 and 51) and of the host reports (requests 70 to 72), from the
// task's data mover or a stranger, reaches the catalog's own request handlers for a task whose
// runner has two hosts with three streams each, three ready devices (two with a media
// session), two media and files listed below the first host, one unlisted file below it and
// one file elsewhere. Each answers with a status, and afterwards the counts add up:
// - the task's stream count is the table's, a host's bound streams are its entries, a
//   device's allocation count is the streams it was given and its slot map the slots its
//   streams hold;
// - the task's, each host's and each medium's selected, completed and failed objects are
//   those the image records show, and no level has more completed and failed than selected;
// - a host report changes the provisional counts only, never the runner's own.
//
// Input: byte 0 the job (bit 0: spanning). Then per signal 226 bytes: the kind (mod the
// table), which ids the record names (bits: stream, device, host, object, medium, the task's
// handle cleared, sent by the stranger, a status worth meeting), and the record from byte 4
// on; a media change's ended medium stands where other kinds name their object, and a host
// report's body is the record's first bytes, cut to the length its byte 4 gives. Sizes (188)
// are cut to 48 bits.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dbsx_int.h"
#include "dbsxbkl_int.h"
#include "dbsxbkpobj_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxcut_int.h"
#include "dbsxins_int.h"
#include "dbsxmnt_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "fuzz_catalog.h"
#include "sup/bytes.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace {

using fuzz_catalog::AddItem;
using fuzz_catalog::EachItem;
using fuzz_catalog::Require;

constexpr uint32_t kHostSetState = 70;
constexpr uint32_t kHostFilterTotals = 71;
constexpr uint32_t kHostFilterDelta = 72;
constexpr uint32_t kKinds[] = {DTB_SIG_GET_TASK_FLAGS,
                               DTB_SIG_ALLOCATE_STREAM,
                               DTB_SIG_RELEASE_STREAM,
                               DTB_SIG_ALLOCATE_DEVICE,
                               DTB_SIG_RELEASE_DEVICE,
                               DTB_SIG_INIT_DEVICE,
                               DTB_SIG_DEINIT_DEVICE,
                               DTB_SIG_SET_STREAM_ROOT,
                               DTB_SIG_SET_CURRENT_OBJECT,
                               DTB_SIG_OBJECT_FAIL,
                               DTB_SIG_OBJECT_COMPLETE,
                               DTB_SIG_STREAM_STOP,
                               DTB_SIG_STREAM_CREATION_ERROR,
                               DTB_SIG_UPDATE_POSITIONS,
                               DTB_SIG_DEVICE_ERROR,
                               kHostSetState,
                               kHostFilterTotals,
                               kHostFilterDelta};
// Statuses worth meeting often: those that mark a device or a medium, and the rest.
constexpr uint32_t kStatuses[] = {0, 4010, 4008, 45, 1037, 131, 2, 66};
constexpr size_t kSignalBytes = 2 + fuzz_catalog::kRecordInputBytes;
constexpr size_t kMaxSignals = 24;
constexpr uint32_t kAllRights = 0x7F;
constexpr uint32_t kHosts = 2;
constexpr uint32_t kDevices = 3;
constexpr uint32_t kMedia = 2;
constexpr uint32_t kStreamsPerHost = 3;
constexpr uint32_t kListed = 4;   // files below the first host in the backup list
constexpr uint32_t kObjects = 6;  // then one unlisted below it and one elsewhere
constexpr uint32_t kFileClass = 0x603;
constexpr uint32_t kStatusWord = (212 - 156) / 4;
constexpr uint32_t kSizeWord = (188 - 156) / 4;
constexpr uint32_t kSpanSplit = 0x10000;
constexpr uint32_t kSessionFlags = 0x5F000000;

struct Ids {
  SVC_GUID hosts[kHosts];
  SVC_GUID devices[kDevices];
  SVC_GUID media[kMedia];
  SVC_GUID objects[kObjects];
};
Ids g_ids{};
DTBTASK* g_task = nullptr;
// One task image and one media session per medium for the run; each input writes every
// image record it reads and deletes the instances it added.
DTB_TASK_IMAGE g_image{};
SVC_HANDLE g_sessions[kMedia] = {};

uint32_t IndexOf(const SVC_GUID* ids, uint32_t count, const SVC_GUID& id) {
  for (uint32_t i = 0; i < count; ++i)
    if (DtbSameObjectId(ids[i], id)) return i;
  return count;
}

template <typename Call>
uint32_t WithDatabase(Call call) {
  PrvDatabaseGuard lock;
  Require(lock.held());
  return call();
}

struct Level {
  uint64_t count[3];
};

// One backup's runner context as it stands once its backup lists are built.
struct Backup {
  std::unique_ptr<DTBTSK_BVR> bvr = std::make_unique<DTBTSK_BVR>();
  DTBTSK_HOST* hosts[kHosts] = {};
  DTBTSK_MEDIA* media[kMedia] = {};

  explicit Backup(uint8_t job) {
    DTBTSK_BVR& r = *bvr;
    fuzz_catalog::InitRunner(&r, g_task);
    r.image = g_image;
    if ((job & 0x1) != 0) {
      bytes::PutU32(r.jobOptions, kSpanSplit);
      r.mount.options = kSpanSplit;
    }
    for (uint32_t m = 0; m < kMedia; ++m)
      media[m] = AddItem<DTBTSK_MEDIA>(&r.media, g_ids.media[m]);
    for (uint32_t d = 0; d < kDevices; ++d) {
      auto* device = AddItem<DTBTSK_DEVICE>(&r.devices, g_ids.devices[d]);
      device->host = g_ids.hosts[d < 2 ? 0 : 1];
      device->state = DTB_DEV_CONNECTED | DTB_DEV_READY;
      device->slotCount = 4;
      if (d >= kMedia) continue;
      device->currentMedium = g_ids.media[d];
      device->mediaSession = g_sessions[d];
    }
    const PrvTaskGuard lock(g_task);
    g_task->jobClass = CNT_JOB_BACKUP;
    g_task->figures = DTB_TASK_FIGURES{};
    g_task->flags = DTB_TASK_FLAGS_CREATED;
    g_task->streams = 0;
    for (uint32_t h = 0; h < kHosts; ++h) {
      hosts[h] = AddItem<DTBTSK_HOST>(&r.hosts, g_ids.hosts[h]);
      hosts[h]->state = DTB_HOST_RUNNING;
      for (uint32_t s = 0; s < kStreamsPerHost; ++s) {
        DTBTSK_STREAM* stream = nullptr;
        Require(PrvBVRAllocateStream(&r, hosts[h], 0, 0, 0, nullptr, 0, &stream) == SVC_OK);
      }
    }
    static const DTB_IMAGE_RECORD kNone{};
    for (uint32_t n = 0; n < kObjects; ++n)
      Require(PrvWriteTaskImageRecord(&r.image, g_task, &g_ids.objects[n], &kNone) == SVC_OK);
    for (uint32_t n = 0; n < kListed; ++n) {
      _tagDTBOBJECT object{};
      Require(WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) {
                return DtbClsGetObject(&Node().engine, &g_ids.objects[n], 0, &object);
              }) == SVC_OK);
      object.dataSizeLow = 1000 + 17 * n;
      Require(LclBkpLockedAddSelectedObject(&r, &object, hosts[0]) == SVC_OK);
    }
    g_task->hosts = &r.hosts;
    g_task->runnerData = &r;
  }

  ~Backup() {
    DTBTSK_BVR& r = *bvr;
    std::vector<SVC_GUID> instances;
    {
      const PrvTaskGuard lock(g_task);
      g_task->runnerData = nullptr;
      g_task->hosts = nullptr;
      fuzz_catalog::EndDeviceWork(&r);
      for (const SVC_GUID& id : g_ids.objects) {
        DTB_IMAGE_RECORD record{};
        if (PrvReadTaskImageRecord(&r.image, g_task, &id, &record) == SVC_OK &&
            EntCheckObjectId(&record.instanceId) == SVC_OK)
          instances.push_back(record.instanceId);
      }
    }
    g_image = r.image;
    // The instances the input made go, so the catalog does not grow from input to input.
    for (SVC_HANDLE session : g_sessions)
      SUP_IGNORE_STATUS(
          WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvFlushSession(session); }));
    for (const SVC_GUID& id : instances)
      SUP_IGNORE_STATUS(WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsDeleteInstance(&Node().engine, &id);
      }));
    fuzz_catalog::DeinitRunner(&r);
  }

  static fuzz_catalog::Catalog& Node() { return fuzz_catalog::Node(); }

  // One that is not in the table past its end.
  SVC_GUID StreamId(uint32_t n) {
    return fuzz_catalog::NthStream(bvr.get(), n, SVC_GUID{{0x1001, 0, 0, 0x7FFFFFFF}});
  }

  // Task lock held.
  void CheckStreams() {
    uint32_t streams = 0;
    uint32_t bound[kHosts] = {};
    uint32_t given[kDevices] = {};
    uint32_t slots[kDevices] = {};
    EachItem<DTBTSK_STREAM>(&bvr->streams, [&](DTBTSK_STREAM& s) {
      ++streams;
      const uint32_t h = IndexOf(g_ids.hosts, kHosts, s.host);
      if (h < kHosts) ++bound[h];
      const uint32_t d = IndexOf(g_ids.devices, kDevices, s.device);
      if (d == kDevices) return;
      ++given[d];
      if (s.slot >= 0) ++slots[d];
    });
    Require(g_task->streams == streams);
    for (uint32_t h = 0; h < kHosts; ++h) Require(hosts[h]->streamsBound == bound[h]);
    uint32_t d = 0;
    EachItem<DTBTSK_DEVICE>(&bvr->devices, [&](DTBTSK_DEVICE& device) {
      Require(device.streamAllocations == given[d]);
      uint32_t used = 0;
      for (uint32_t word : device.slotMap) used += static_cast<uint32_t>(std::popcount(word));
      Require(used == slots[d]);
      Require(device.streamsInitialised == slots[d]);
      ++d;
    });
  }

  // Task lock held. Selected [0], completed [1] and failed [2] of each level against the
  // image records.
  void CheckObjects() {
    Level task{};
    Level host[kHosts] = {};
    Level medium[kMedia] = {};
    for (const SVC_GUID& id : g_ids.objects) {
      DTB_IMAGE_RECORD record{};
      Require(PrvReadTaskImageRecord(&bvr->image, g_task, &id, &record) == SVC_OK);
      const uint32_t h = IndexOf(g_ids.hosts, kHosts, record.hostId);
      const uint32_t m = IndexOf(g_ids.media, kMedia, record.mediaId);
      const bool completed = (record.flags & DTB_IMAGE_BACKED_UP) != 0;
      const bool failed = !completed && record.backupStatus != 0;
      if ((record.flags & DTB_IMAGE_SELECTED) != 0) {
        ++task.count[0];
        if (h < kHosts) ++host[h].count[0];
      }
      if (!completed && !failed) continue;
      // Nothing is done that was not selected, under a host of the task.
      Require((record.flags & DTB_IMAGE_SELECTED) != 0 && h < kHosts);
      const uint32_t which = completed ? 1 : 2;
      ++task.count[which];
      ++host[h].count[which];
      if (completed) {
        Require(m < kMedia);
        ++medium[m].count[1];
      }
    }
    const DTB_TASK_FIGURES& f = g_task->figures;
    Require(f.selectedCount == task.count[0] && f.completedCount == task.count[1] &&
            f.failedCount == task.count[2]);
    Require(f.completedBytes + f.failedBytes <= f.selectedBytes);
    for (uint32_t h = 0; h < kHosts; ++h) {
      const DTBTSK_COUNTS& c = hosts[h]->counts;
      for (uint32_t which = 0; which < 3; ++which) Require(c.count[which] == host[h].count[which]);
      Require(c.bytes[1] + c.bytes[2] <= c.bytes[0]);
    }
    for (uint32_t m = 0; m < kMedia; ++m) Require(media[m]->counts.count[1] == medium[m].count[1]);
  }
};

// A host report: the record's first bytes as the body, cut to the length its byte 4 gives
// (the two exact lengths most often).
uint32_t Report(uint32_t command, SVC_HANDLE connection, const uint8_t* record, bool ownTask,
                bool named, uint32_t host) {
  static constexpr uint32_t kLengths[] = {28, 36, 27, 35, 0, 44};
  std::vector<uint8_t> body(record, record + 44);
  const uint32_t length = kLengths[record[4] % std::size(kLengths)];
  if (ownTask) bytes::PutU64(body.data(), g_task->handle);
  if (named) DtbPutObjectId(body.data() + 8, g_ids.hosts[host]);
  std::vector<uint8_t> packet = fuzz_catalog::Packet(command, body.data(), length);
  const uint32_t size = static_cast<uint32_t>(packet.size());
  switch (command) {
    case kHostSetState:
      return PrvRpl_DTB_TASK_HOST_SET_STATE(nullptr, connection, size, packet.data());
    case kHostFilterTotals:
      return PrvRpl_DTB_TASK_HOST_SET_FILTER_TOTALS(nullptr, connection, size, packet.data());
    default:
      return PrvRpl_DTB_TASK_HOST_SET_FILTER_DELTA(nullptr, connection, size, packet.data());
  }
}

bool SameCounts(const DTBTSK_COUNTS& a, const DTBTSK_COUNTS& b) {
  for (int i = 0; i < 4; ++i)
    if (a.count[i] != b.count[i] || a.bytes[i] != b.bytes[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_catalog::StartCatalog("bkpsignal_fuzz");
  const SVC_GUID root = fuzz_catalog::Node().root;
  const SVC_GUID network = fuzz_catalog::Add(root, CNT_NETWORK, "Network");
  for (uint32_t h = 0; h < kHosts; ++h)
    g_ids.hosts[h] = fuzz_catalog::Add(network, CNT_DRV_MACHINE, h == 0 ? "alpha" : "beta");
  for (uint32_t d = 0; d < kDevices; ++d)
    g_ids.devices[d] =
        fuzz_catalog::Add(g_ids.hosts[d < 2 ? 0 : 1], 0x251, d == 1 ? "Drive 2" : "Drive 1");
  for (uint32_t m = 0; m < kMedia; ++m) {
    g_ids.media[m] = fuzz_catalog::Add(root, OBJ_MEDIA, m == 0 ? "Tape 1" : "Tape 2");
    Require(WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) {
              return DtbClsOpenSession(0, &g_ids.media[m], kSessionFlags, &g_sessions[m]);
            }) == SVC_OK);
  }
  const char* names[kObjects] = {"a", "b", "c", "d", "unlisted", "elsewhere"};
  for (uint32_t n = 0; n < kObjects; ++n)
    g_ids.objects[n] =
        fuzz_catalog::Add(n + 1 < kObjects ? g_ids.hosts[0] : root, kFileClass, names[n]);
  const SVC_GUID job = fuzz_catalog::Add(root, OBJ_JOB_OF_JOBS, "Backup job");
  g_task = fuzz_catalog::AllocateTask(CNT_JOB_BACKUP, job);
  fuzz_catalog::LogIn(fuzz_catalog::kMover, kAllRights);
  fuzz_catalog::LogIn(fuzz_catalog::kStranger, kAllRights);
  Require(WithDatabase([]() SUP_REQUIRES(PrvDatabaseLock()) {
            return PrvAllocateImage(g_task, &g_image);
          }) == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kSignalBytes * kMaxSignals) return 0;
  Backup backup(data[0]);
  for (size_t at = 1; at + kSignalBytes <= size; at += kSignalBytes) {
    const uint8_t* in = data + at;
    DTBTSK_SIG signal = fuzz_catalog::RecordFromInput(in + 2);
    signal.code = kKinds[in[0] % std::size(kKinds)];
    const uint8_t names = in[1];
    const bool stranger = (names & 0x40) != 0;
    const bool ownTask = (names & 0x20) == 0;
    const SVC_HANDLE connection = stranger ? fuzz_catalog::kStranger : fuzz_catalog::kMover;
    // Which of the runner's ids a named field takes comes from the field's own first byte.
    {
      const PrvTaskGuard lock(g_task);
      if ((names & 0x01) != 0)
        signal.deviceId = backup.StreamId(signal.deviceId.data[0] % (kHosts * kStreamsPerHost + 1));
    }
    if ((names & 0x02) != 0) signal.streamId = g_ids.devices[signal.streamId.data[0] % kDevices];
    const uint32_t host = signal.signalObjectId.data[0] % kHosts;
    if ((names & 0x04) != 0) signal.signalObjectId = g_ids.hosts[host];
    // A media change names the ended medium where other signals name their object.
    const bool cut = signal.code == DTB_SIG_UPDATE_POSITIONS || signal.code == DTB_SIG_DEVICE_ERROR;
    if ((names & 0x08) != 0)
      signal.currentObjectId = cut ? g_ids.media[signal.currentObjectId.data[0] % kMedia]
                                   : g_ids.objects[signal.currentObjectId.data[0] % kObjects];
    if ((names & 0x10) != 0)
      signal.signalObjectId2 = g_ids.media[signal.signalObjectId2.data[0] % kMedia];
    if ((names & 0x80) != 0)
      signal.words[kStatusWord] = kStatuses[signal.words[kStatusWord] % std::size(kStatuses)];
    // The byte counters are 64 bits wide: sizes are kept below 2^48 so that the sums checked
    // cannot wrap (no medium holds more).
    signal.words[kSizeWord + 1] &= 0xFFFF;
    signal.task = ownTask ? g_task->handle : 0;

    DTB_TASK_FIGURES before{};
    DTBTSK_COUNTS own[kHosts] = {};
    {
      const PrvTaskGuard lock(g_task);
      before = g_task->figures;
      for (uint32_t h = 0; h < kHosts; ++h) own[h] = backup.hosts[h]->counts;
    }
    const uint32_t code = signal.code;
    const bool report = code >= kHostSetState;
    const uint32_t status =
        report ? Report(code, connection, in + 2, ownTask, (names & 0x04) != 0, host)
               : fuzz_catalog::Signal(connection, &signal);
    const PrvTaskGuard lock(g_task);
    if (stranger || !ownTask) {
      // Nothing of the task is touched for anyone else; a short report is refused first.
      Require(status == DTB_STATUS_NO_RIGHTS || (report && status == SVC_BAD_ARGUMENT));
      const DTB_TASK_FIGURES& after = g_task->figures;
      Require(before.completedCount == after.completedCount &&
              before.failedCount == after.failedCount &&
              before.selectedCount == after.selectedCount);
    }
    if (report)
      for (uint32_t h = 0; h < kHosts; ++h) Require(SameCounts(own[h], backup.hosts[h]->counts));
    backup.CheckStreams();
    backup.CheckObjects();
  }
  return 0;
}
