// The backup runner itself on backup jobs that select machines: the start checks of the device
// options, the root's host limits and their defaults, the performance trace's steps, the
// node-wide limit of hosts building a backup list shared by two tasks and a host refused a slot
// just as it comes free, a sequential workgroup whose name differs only in case, a cancel that
// waits for a build in progress, a host that deregisters while it runs, and a host's walk through
// the job's selection view. The stand-in serves the hosts' data streams; the test plays the data
// stream's part of releasing a host's streams with the runner's own signal handler, under the task
// lock as the dispatcher holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbsxbkp_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxjob_int.h"
#include "dbsxload_int.h"
#include "dbsxobj_int.h"
#include "dbsxregcall_int.h"
#include "dbsxroot_int.h"
#include "dbsxsel_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklist_int.h"
#include "dbsxtsklog_int.h"
#include "joblog_records.h"
#include "mount_fixture.h"
#include "node_fixture.h"
#include "ods/stream.h"
#include "sup/profile.h"
#include "sup/trace.h"
#include "thread_int.h"

namespace {

using namespace mount_fixture;

constexpr uint32_t kSequential = 1;
constexpr uint32_t kWriteAppend = 0;
constexpr uint32_t kWriteOverwrite = 2;
constexpr uint32_t kNoMediumForAppend = 1047;
constexpr uint32_t kNoRights = 1001;
constexpr auto kBound = std::chrono::seconds(20);
// Shorter than the scan time-out: a host that gets its slot only by that time-out misses it.
constexpr auto kSoonerThanTheScanTimeOut = std::chrono::milliseconds(DTB_BKP_WAIT_SCAN_MS / 2);

using node_fixture::Eventually;

// What the runs saw: the real backup runner, wrapped so the test knows each run's context
// while it runs and its status when it ends.
struct Runs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DTBTSK_BVR*> running;  // cleared once a run ends
  std::vector<uint32_t> performance[2];
  std::vector<std::vector<uint32_t>> steps;  // selected and instance steps, start time noted
  std::vector<uint32_t> statuses;
  std::vector<std::vector<uint32_t>> overwrite;  // the mount rules' rename and move, at the end
  uint32_t ended = 0;
};

// Builds of a host's list pass the machine class's load; the test may hold them there, with
// the database lock given up as a host scan gives it up.
struct Builds {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  SVC_GUID only{};  // the one object whose build is held; none: every build
  uint32_t inside = 0;
  uint32_t most = 0;
  uint32_t entered = 0;
  uint32_t scanning = 0;  // the node's count of hosts building, the most a build saw
  DTB_CLASS_OPERATION load = nullptr;
};

// The host threads a scan slot turned away, as its test point saw them; while the test holds
// them, a refused host stays there, between its refusal and its wait.
struct Refusals {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  bool holding = false;

  static uint64_t Note(void* context, uint64_t, uint64_t, uint64_t value) {
    auto* self = static_cast<Refusals*>(context);
    std::unique_lock<std::mutex> hold(self->mutex);
    self->threads.insert(std::this_thread::get_id());
    self->changed.notify_all();
    self->changed.wait_for(hold, kBound, [&] { return !self->holding; });
    return value;
  }
  void Hold() {
    std::lock_guard<std::mutex> hold(mutex);
    holding = true;
  }
  void Let() {
    std::lock_guard<std::mutex> hold(mutex);
    holding = false;
    changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kBound, [&] { return threads.size() >= count; });
  }
};

// The kernel's clock stands still while it lives: a wait timed on it never ends by itself.
class FrozenKernelClock {
 public:
  FrozenKernelClock() : at_(PrvGetKernelMilliseconds()) { PrvSetKernelClock(&Read, this); }
  ~FrozenKernelClock() { PrvSetKernelClock(nullptr, nullptr); }
  FrozenKernelClock(const FrozenKernelClock&) = delete;
  FrozenKernelClock& operator=(const FrozenKernelClock&) = delete;

 private:
  static uint64_t Read(void* context) { return static_cast<FrozenKernelClock*>(context)->at_; }
  const uint64_t at_;
};

Runs* g_runs = nullptr;
Builds* g_builds = nullptr;

class BackupRunTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (HasFatalFailure()) return;
    installed_.reset();  // the real runner, wrapped
    g_runs = &runs_;
    PrvSetTestRunner_Backup(&BackupRunTest::Wrapped);
    machineClass_ = EntGetClassEx(CNT_DRV_MACHINE);
    ASSERT_NE(machineClass_, nullptr);
    builds_.load = machineClass_->LoadObject;
    g_builds = &builds_;
    machineClass_->LoadObject = &BackupRunTest::HeldLoad;
    ASSERT_EQ(SvcGetNodeGuid(&node_), SVC_OK);
    client_ = Client(kFullRights);
  }

  void TearDown() override {
    LetBuilds();
    refusals_.Let();
    for (const SVC_GUID& job : jobs_) SUP_IGNORE_STATUS(Stop(job));
    EXPECT_TRUE(WaitEnded(static_cast<uint32_t>(jobs_.size())));
    PrvClearTestPoint(kDtbScanSlotRefusedPoint);
    if (machineClass_ != nullptr) machineClass_->LoadObject = builds_.load;
    PrvSetTestRunner_Backup(nullptr);
    g_builds = nullptr;
    g_runs = nullptr;
    MountTest::TearDown();
  }

  static uint32_t Wrapped(DTBTSK_BVR* bvr) {
    {
      std::lock_guard<std::mutex> hold(g_runs->mutex);
      g_runs->running.push_back(bvr);
      for (int w = 0; w < 2; ++w) g_runs->performance[w].push_back(bvr->performance[w]);
      g_runs->steps.push_back(
          {bvr->selectedThreshold, bvr->instanceThreshold, bvr->startTimeMs != 0 ? 1u : 0u});
      g_runs->changed.notify_all();
    }
    const uint32_t status = PrvRunTask_Backup(bvr);
    std::lock_guard<std::mutex> hold(g_runs->mutex);
    auto& running = g_runs->running;
    running.erase(std::remove(running.begin(), running.end(), bvr), running.end());
    g_runs->statuses.push_back(status);
    g_runs->overwrite.push_back(
        {bvr->mount.rules.renameOnOverwrite, bvr->mount.rules.moveOnOverwrite});
    ++g_runs->ended;
    g_runs->changed.notify_all();
    return status;
  }

  static uint32_t HeldLoad(void* block) {
    Builds& builds = *g_builds;
    {
      std::unique_lock<std::mutex> hold(builds.mutex);
      ++builds.entered;
      builds.most = std::max(builds.most, ++builds.inside);
      builds.scanning = std::max(builds.scanning, PrvBkpHostScanningCount());
      builds.changed.notify_all();
      const auto* context = static_cast<const DTB_LOAD_CONTEXT*>(block);
      if (builds.hold && (EntCheckObjectId(&builds.only) != SVC_OK ||
                          DtbSameObjectId(builds.only, context->objectId))) {
        // The catalog's lock is taken back only after the builds' mutex is given up.
        const PrvDatabaseUnlocked unlocked;
        builds.changed.wait_for(hold, kBound, [&] { return !builds.hold; });
        hold.unlock();
      }
    }
    const uint32_t status = builds.load(block);
    std::lock_guard<std::mutex> hold(builds.mutex);
    --builds.inside;
    return status;
  }

  void HoldBuilds(const SVC_GUID& only = SVC_GUID{}) {
    std::lock_guard<std::mutex> hold(builds_.mutex);
    builds_.hold = true;
    builds_.only = only;
  }
  void LetBuilds() {
    std::lock_guard<std::mutex> hold(builds_.mutex);
    builds_.hold = false;
    builds_.changed.notify_all();
  }
  // The node's one scan slot, held by the build of a first task's host; `host` is named for a
  // second task, not yet run, whose host's data stream is scripted too.
  void HoldTheOneScanSlot(const char* name, SVC_GUID* host) {
    Limits(100, 1);
    const SVC_GUID building = Host("building");
    *host = Host(name);
    for (uint64_t task = 1; task <= 2; ++task) ScriptHost(0x5100 + task);
    HoldBuilds(building);
    Run(Job("Building", {building}, {tape_}, {}));
    ASSERT_TRUE(WaitBuildsEntered(1));
  }
  bool WaitBuildsEntered(uint32_t count,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(kBound)) {
    std::unique_lock<std::mutex> hold(builds_.mutex);
    return builds_.changed.wait_for(hold, bound, [&] { return builds_.entered >= count; });
  }

  bool WaitEnded(uint32_t count,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(kBound)) {
    std::unique_lock<std::mutex> hold(runs_.mutex);
    return runs_.changed.wait_for(hold, bound, [&] { return runs_.ended >= count; });
  }
  bool WaitRunning(uint32_t count) {
    std::unique_lock<std::mutex> hold(runs_.mutex);
    return runs_.changed.wait_for(hold, kBound, [&] { return runs_.running.size() >= count; });
  }
  DTBTSK_BVR* Running(size_t index = 0) {
    std::lock_guard<std::mutex> hold(runs_.mutex);
    return index < runs_.running.size() ? runs_.running[index] : nullptr;
  }

  // A machine below the parent, registered; on the catalog's own node when `catalog`.
  SVC_GUID Host(const char* name, const SVC_GUID* parent = nullptr, bool catalog = false) {
    const SVC_GUID id = Add(parent != nullptr ? *parent : network_, kMachine, name);
    const SVC_GUID node = catalog ? node_ : SVC_GUID{{0x1001, 0, 0, ++otherNodes_}};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      for (uint32_t word = 0; word < 4; ++word)
        EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &id, DTB_HOST_NODE_WORD + word, node.data[word]),
                  SVC_OK);
    }
    MarkRegistered(id);
    return id;
  }

  SVC_GUID Workgroup(const char* name, uint32_t value, const SVC_GUID* parent = nullptr) {
    const SVC_GUID id = Add(parent != nullptr ? *parent : network_, CNT_WORKGROUP, name);
    std::vector<uint8_t> word(4);
    Put32(word.data(), value);
    EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_WORKGROUP_VALUE, word), SVC_OK);
    return id;
  }

  void Limits(uint32_t hosts, uint32_t selections) {
    std::vector<uint8_t> limits(DTB_BVR_PERFORMANCE_BYTES);
    Put32(limits.data(), hosts);
    Put32(limits.data() + 4, selections);
    ASSERT_EQ(Put(engine_, root_, DTB_ROOT_LIMITS, limits), SVC_OK);
  }

  // A backup job of the device options given that selects the machines.
  SVC_GUID Job(const char* name, const std::vector<SVC_GUID>& hosts,
               const std::vector<SVC_GUID>& devices, const std::vector<SVC_GUID>& media,
               uint32_t writeMode = kWriteOverwrite) {
    const SVC_GUID job = AddJob(name);
    _tagDTBPRP_DEV_OPTIONS options{};
    options.options = writeMode | DTB_DEVICE_TAPE;
    for (size_t i = 0; i < devices.size(); ++i) options.devices[i] = devices[i];
    for (size_t i = 0; i < media.size(); ++i) options.mediaTargets[i] = media[i];
    std::vector<uint8_t> bytes(sizeof options);
    std::memcpy(bytes.data(), &options, sizeof options);
    EXPECT_EQ(Put(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, bytes), SVC_OK);
    if (hosts.empty()) return job;
    const _tagDTBRQU caller = ClientRequest(client_);
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsControlObject(&caller, &job, DTB_CONTROL_OPEN, variants), SVC_OK);
      const SVC_HANDLE view = variants[0].value.u64;
      _tagDTBRQU bound{};
      EXPECT_EQ(DtbClsGetRequest(client_, view, &bound), SVC_OK);
      for (const SVC_GUID& host : hosts) EXPECT_EQ(DtbClsSelectObject(&bound, &host, 0), SVC_OK);
      SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
      EXPECT_EQ(DtbClsControlObject(&bound, &job, DTB_CONTROL_SAVE, none), SVC_OK);
      SUP_IGNORE_STATUS(DtbClsPutRequest(&bound));
      SVC_VARIANT close[DTB_CONTROL_VARIANTS] = {};
      close[0].type = SVC_VT_HANDLE;
      close[0].value.u64 = view;
      EXPECT_EQ(DtbClsControlObject(&caller, &job, DTB_CONTROL_CLOSE, close), SVC_OK);
    }
    return job;
  }

  void Run(const SVC_GUID& job) {
    jobs_.push_back(job);
    ASSERT_EQ(ControlJob(job, DTB_CONTROL_RUN), SVC_OK);
  }
  uint32_t Stop(const SVC_GUID& job) { return ControlJob(job, DTB_CONTROL_STOP); }

  // One reply of a host's scan: the found objects as wire records, each padded to 32 bytes.
  static std::vector<uint8_t> Page(const std::vector<_tagDTBOBJECT>& objects) {
    std::vector<uint8_t> page(4);
    Put32(page.data(), static_cast<uint32_t>(objects.size()));
    for (const _tagDTBOBJECT& object : objects) {
      uint8_t record[uint32_t{DTB_OBJECT_MAX_BYTES} + ZSD_SCAN_RECORD_ALIGN] = {};
      uint32_t length = 0;
      EXPECT_EQ(DtbClsPut_DTBOBJECT(&object, DTB_OBJECT_MAX_BYTES, record, &length), SVC_OK);
      length = (length + ZSD_SCAN_RECORD_ALIGN - 1) / ZSD_SCAN_RECORD_ALIGN * ZSD_SCAN_RECORD_ALIGN;
      page.insert(page.end(), record, record + length);
    }
    return page;
  }

  // The data stream's side of one host that runs; its scan finds what is given.
  void ScriptHost(uint64_t streamTask, const std::vector<_tagDTBOBJECT>& found = {}) {
    standIn_.Script(ZSD_CALL_ODS_ALLOCATE_TASK, {SVC_OK, {streamTask}, {}, 0, 0, 0});
    for (uint32_t call : {ZSD_CALL_ODS_BACKUP_BEGIN, ZSD_CALL_ODS_SNAP_BEGIN})
      standIn_.Script(call, {});
    standIn_.Script(ZSD_CALL_ODS_ALLOCATE_SCAN, {SVC_OK, {streamTask + 0x1000}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_ODS_AUTHENTICATE, {});
    standIn_.Script(ZSD_CALL_ODS_SCAN_OBJECTS, {ODS_STATUS_END_OF_SCAN, {}, Page(found), 0, 0, 0});
    for (uint32_t call :
         {ZSD_CALL_ODS_RELEASE_SCAN, ZSD_CALL_ODS_RUN_BACKUP_TASK, ZSD_CALL_ODS_SNAP_END,
          ZSD_CALL_ODS_BACKUP_END, ZSD_CALL_ODS_RELEASE_TASK})
      standIn_.Script(call, {});
  }

  template <typename Call>
  auto OnTask(DTBTSK_BVR* bvr, Call call) {
    const PrvTaskGuard lock(bvr->task);
    return call();
  }

  static DTBTSK_HOST* HostEntry(DTBTSK_BVR* bvr, const SVC_GUID& id) {
    for (SVC_LIST_ITEM* at = bvr->hosts.list.first; at != nullptr; at = at->next) {
      auto* host = reinterpret_cast<DTBTSK_HOST*>(at);
      if (DtbSameObjectId(host->head.item.tag, id)) return host;
    }
    return nullptr;
  }

  uint32_t HostState(DTBTSK_BVR* bvr, const SVC_GUID& id) {
    return OnTask(bvr, [&] {
      const DTBTSK_HOST* host = HostEntry(bvr, id);
      return host != nullptr ? host->state : 0u;
    });
  }

  // The hosts in state 75 as their names.
  std::vector<std::string> RunningHosts(DTBTSK_BVR* bvr) {
    return OnTask(bvr, [&] {
      std::vector<std::string> names;
      for (SVC_LIST_ITEM* at = bvr->hosts.list.first; at != nullptr; at = at->next) {
        const auto* host = reinterpret_cast<const DTBTSK_HOST*>(at);
        if (host->state == DTB_HOST_RUNNING) names.push_back(host->head.name);
      }
      return names;
    });
  }

  // The data stream ends the host: each of its streams released by signal 18.
  void ReleaseStreams(DTBTSK_BVR* bvr, const SVC_GUID& hostId) {
    OnTask(bvr, [&] {
      std::vector<SVC_GUID> ids;
      for (SVC_LIST_ITEM* at = bvr->streams.list.first; at != nullptr; at = at->next) {
        const auto* stream = reinterpret_cast<const DTBTSK_STREAM*>(at);
        if (DtbSameObjectId(stream->host, hostId)) ids.push_back(stream->head.item.tag);
      }
      for (const SVC_GUID& id : ids) {
        DTBTSK_SIG signal{};
        signal.code = DTB_SIG_RELEASE_STREAM;
        signal.signalObjectId = hostId;
        signal.deviceId = id;
        EXPECT_EQ(PrvCatch_BkpStreamSignal(bvr->task, &signal), SVC_OK);
      }
      return uint32_t{SVC_OK};
    });
  }

  uint32_t TaskState(DTBTSK_BVR* bvr) {
    return OnTask(bvr, [&] {
      uint32_t state = 0;
      SUP_IGNORE_STATUS(DtbClsGetLockedTaskState(bvr->task, &state));
      return state;
    });
  }

  std::vector<uint32_t> Statuses() {
    std::lock_guard<std::mutex> hold(runs_.mutex);
    return runs_.statuses;
  }

  Runs runs_;
  Builds builds_;
  Refusals refusals_;
  _tagDTBCLS* machineClass_ = nullptr;
  SVC_GUID node_{};
  uint32_t otherNodes_ = 0;
  SVC_HANDLE client_ = 0;
  std::vector<SVC_GUID> jobs_;
};

// ---- Before any host starts ----

struct StartCase {
  const char* name;
  bool device;
  bool medium;
  uint32_t writeMode;
  uint32_t status;
};

class StartCheckTest : public BackupRunTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartCheckTest, TheDeviceOptionsDecideWhetherTheRunStarts) {
  const StartCase& c = GetParam();
  std::vector<SVC_GUID> devices;
  std::vector<SVC_GUID> media;
  if (c.device) devices.push_back(tape_);
  if (c.medium) media.push_back(Medium("Weekly"));
  Run(Job("Nightly", {}, devices, media, c.writeMode));
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{c.status});
  // The task manager records the run's status in the job once the runner is done.
  EXPECT_TRUE(Eventually(
      [&] { return Read(jobs_[0]).otherInfo[DTB_JOB_INFO_STATE] == uint32_t{DTB_TASK_ENDED}; }));
  EXPECT_EQ(Read(jobs_[0]).otherInfo[DTB_JOB_INFO_COMPLETION], c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Options, StartCheckTest,
    ::testing::Values(StartCase{"AppendWithoutMedium", true, false, kWriteAppend,
                                kNoMediumForAppend},
                      StartCase{"AppendToAMedium", true, true, kWriteAppend, SVC_OK},
                      StartCase{"OverwriteWithoutMedium", true, false, kWriteOverwrite, SVC_OK},
                      StartCase{"NoDevice", false, true, kWriteAppend, DTB_STATUS_NO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

// The words at 984 and 988 of the device options decide whether a medium that is overwritten
// gets a new name and is moved into the job's media folder. A job's own options, as the job
// class builds them when none are stored, keep the name and move; a copy's options rename too.
TEST_F(BackupRunTest, RenameAndMoveOnOverwriteComeFromTheDeviceOptions) {
  constexpr uint32_t kRenameAt = 984;
  constexpr uint32_t kMoveAt = 988;
  Run(AddJob("Built"));  // no device options stored: the job class's defaults
  ASSERT_TRUE(WaitEnded(1));
  const struct { uint32_t rename, move; } stored[] = {{1, 1}, {0, 0}, {1, 0}};
  for (const auto& c : stored) {
    const std::string name = "Stored " + std::to_string(jobs_.size());
    const SVC_GUID job = Job(name.c_str(), {}, {tape_}, {});
    std::vector<uint8_t> bytes(DTB_DEVICE_OPTIONS_BYTES);
    ASSERT_EQ(Get(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, &bytes), SVC_OK);
    Put32(bytes.data() + kRenameAt, c.rename);
    Put32(bytes.data() + kMoveAt, c.move);
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, bytes), SVC_OK);
    // No verify after the backup: it reads with rules of its own.
    std::vector<uint8_t> mode(DTB_BVR_OPTIONS_BYTES);
    ASSERT_EQ(Get(engine_, job, DTB_PROPERTY_BVR_OPTIONS, &mode), SVC_OK);
    Put32(mode.data(), Get32(mode.data()) & ~uint32_t{0xC});
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_BVR_OPTIONS, mode), SVC_OK);
    Run(job);
    ASSERT_TRUE(WaitEnded(static_cast<uint32_t>(jobs_.size())));
  }
  std::lock_guard<std::mutex> hold(runs_.mutex);
  EXPECT_EQ(runs_.overwrite, (std::vector<std::vector<uint32_t>>{{0, 1}, {1, 1}, {0, 0}, {1, 0}}));
}

TEST_F(BackupRunTest, WithoutThePerformancePropertyTheLimitsAre100And4) {
  Run(Job("Defaults", {}, {tape_}, {}));
  ASSERT_TRUE(WaitEnded(1));
  Limits(7, 2);
  Run(Job("Set", {}, {tape_}, {}));
  ASSERT_TRUE(WaitEnded(2));
  EXPECT_EQ(runs_.performance[0], (std::vector<uint32_t>{100, 7}));
  EXPECT_EQ(runs_.performance[1], (std::vector<uint32_t>{4, 2}));
}

void PutSteps(const char* selected, const char* instance) {
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "performance", "selectedThreshold", selected), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "performance", "instanceThreshold", instance), SVC_OK);
  EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
}

// The performance trace's steps come from the system profile, and only while that trace is on.
TEST_F(BackupRunTest, ThePerformanceStepsAreReadOnlyWithThePerformanceTrace) {
  PutSteps("3", "7");
  Run(Job("Untraced", {}, {tape_}, {}));
  ASSERT_TRUE(WaitEnded(1));
  const uint32_t wasEnabled = SvcIsMessageEnabled(DTB_TRACE_PERF);
  ASSERT_EQ(SvcEnableMessage(DTB_TRACE_PERF), SVC_OK);
  Run(Job("Traced", {}, {tape_}, {}));
  ASSERT_TRUE(WaitEnded(2));
  if (wasEnabled == 0) {
    EXPECT_EQ(SvcDisableMessage(DTB_TRACE_PERF), SVC_OK);
  }
  PutSteps("", "");
  EXPECT_EQ(runs_.steps, (std::vector<std::vector<uint32_t>>{{0, 0, 0}, {3, 7, 1}}));
}

// ---- Hosts ----

// One active selection on the node: of two tasks' six hosts only one builds its list at a
// time, and none of the others gets as far as its data stream while it does. The kernel's clock
// stands still: each host gets its slot from the one given back before it, never from the scan
// time-out.
TEST_F(BackupRunTest, TwoTasksShareTheNodesLimitOfActiveSelections) {
  const FrozenKernelClock frozen;
  Limits(100, 1);
  std::vector<SVC_GUID> first, second;
  for (const char* name : {"a1", "a2", "a3"}) first.push_back(Host(name));
  for (const char* name : {"b1", "b2", "b3"}) second.push_back(Host(name));
  for (uint64_t task = 1; task <= 6; ++task) ScriptHost(0x5000 + task);
  HoldBuilds();
  PrvSetTestProbe(kDtbScanSlotRefusedPoint, &Refusals::Note, &refusals_);
  Run(Job("First", first, {tape_}, {}));
  Run(Job("Second", second, {tape_}, {}));
  ASSERT_TRUE(WaitRunning(2));
  ASSERT_TRUE(WaitBuildsEntered(1));
  // While one build is held, every other host of either task is turned away from the slot, and
  // none gets as far as its data stream.
  EXPECT_TRUE(refusals_.WaitFor(5));
  EXPECT_LE(CountOf(ZSD_CALL_ODS_ALLOCATE_TASK), 1u);
  EXPECT_EQ(PrvBkpHostScanningCount(), 1u);
  LetBuilds();
  ASSERT_TRUE(Eventually([&] { return CountOf(ZSD_CALL_ODS_RUN_BACKUP_TASK) == 6; }));
  {
    std::lock_guard<std::mutex> hold(builds_.mutex);
    EXPECT_EQ(builds_.most, 1u);
    EXPECT_EQ(builds_.scanning, 1u) << "the node's count while a build ran";
    EXPECT_EQ(builds_.entered, 6u);
  }
  EXPECT_EQ(PrvBkpHostScanningCount(), 0u);
}

// A host of another task refused the one slot just before the build that holds it ends: the
// slot given back wakes that host, whatever else its task waits for, though it came free before
// the host began to wait. The kernel's clock stands still, so the scan time-out never ends the
// host's wait, and the test waits less than that time-out besides.
TEST_F(BackupRunTest, AHostRefusedJustBeforeTheSlotComesFreeIsWokenByIt) {
  const FrozenKernelClock frozen;
  SVC_GUID refused{};
  ASSERT_NO_FATAL_FAILURE(HoldTheOneScanSlot("refused", &refused));
  refusals_.Hold();
  PrvSetTestProbe(kDtbScanSlotRefusedPoint, &Refusals::Note, &refusals_);
  Run(Job("Refused", {refused}, {tape_}, {}));
  ASSERT_TRUE(refusals_.WaitFor(1));
  LetBuilds();
  ASSERT_TRUE(Eventually([] { return PrvBkpHostScanningCount() == 0; }));
  refusals_.Let();
  EXPECT_TRUE(WaitBuildsEntered(2, kSoonerThanTheScanTimeOut)) << "the refused host's build";
  ASSERT_TRUE(Eventually([&] { return CountOf(ZSD_CALL_ODS_RUN_BACKUP_TASK) == 2; }));
  std::lock_guard<std::mutex> hold(builds_.mutex);
  EXPECT_EQ(builds_.most, 1u);
}

// A stop reaches a host that waits for a scan slot another task holds: the run ends with 66
// without the host's list ever being built, long before the scan time-out would end its wait.
TEST_F(BackupRunTest, AStopEndsAHostsWaitForAScanSlot) {
  const FrozenKernelClock frozen;
  SVC_GUID waiting{};
  ASSERT_NO_FATAL_FAILURE(HoldTheOneScanSlot("waiting", &waiting));
  PrvSetTestProbe(kDtbScanSlotRefusedPoint, &Refusals::Note, &refusals_);
  Run(Job("Stopped", {waiting}, {tape_}, {}));
  ASSERT_TRUE(refusals_.WaitFor(1));
  ASSERT_EQ(Stop(jobs_[1]), SVC_OK);
  ASSERT_TRUE(WaitEnded(1, kSoonerThanTheScanTimeOut));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{SVC_STOP_REQUESTED});
  std::lock_guard<std::mutex> hold(builds_.mutex);
  EXPECT_EQ(builds_.entered, 1u) << "the stopped host's list was built";
}

// A sequential workgroup: "Sales" and "sales" are one, served by one thread that takes each
// of its hosts once, one after the other, the catalog's own machine last. A host outside the
// workgroup keeps the run going until the test ends it.
TEST_F(BackupRunTest, OneThreadServesAWorkgroupWhateverTheCaseOfItsName) {
  // Names are unique without case among siblings: the second workgroup stands in another.
  const SVC_GUID upper = Workgroup("Sales", kSequential);
  const SVC_GUID branch = Workgroup("Branch", 0);
  const SVC_GUID lower = Workgroup("sales", kSequential, &branch);
  const std::vector<std::pair<std::string, SVC_GUID>> hosts = {
      {"server", Host("server", &upper, true)},
      {"s2", Host("s2", &upper)},
      {"s3", Host("s3", &lower)}};
  const SVC_GUID keeper = Host("keeper");
  for (uint64_t task = 1; task <= 4; ++task) ScriptHost(0x6000 + task);
  Run(Job("Sales", {hosts[0].second, hosts[1].second, hosts[2].second, keeper}, {tape_}, {}));
  ASSERT_TRUE(WaitRunning(1));
  DTBTSK_BVR* bvr = Running();
  ASSERT_TRUE(Eventually([&] { return HostState(bvr, keeper) == DTB_HOST_RUNNING; }));
  std::vector<std::string> order;
  for (uint32_t turn = 1; turn <= 3; ++turn) {
    std::vector<std::string> running;
    ASSERT_TRUE(Eventually([&] {
      running = RunningHosts(bvr);
      running.erase(std::remove(running.begin(), running.end(), "keeper"), running.end());
      return !running.empty();
    })) << turn;
    EXPECT_EQ(running.size(), 1u) << turn;
    EXPECT_EQ(CountOf(ZSD_CALL_ODS_ALLOCATE_TASK), turn + 1) << "the next host waits";
    order.push_back(running[0]);
    for (const auto& [name, id] : hosts)
      if (name == running[0]) ReleaseStreams(bvr, id);
  }
  // The workgroup is done: no host of it runs again.
  ASSERT_TRUE(Eventually([&] {
    return OnTask(bvr, [&] {
      for (const auto& [name, id] : hosts)
        if ((HostEntry(bvr, id)->flags & DTB_HOST_WAITS_GROUP) != 0) return false;
      return true;
    });
  }));
  EXPECT_EQ(RunningHosts(bvr), std::vector<std::string>{"keeper"});
  ReleaseStreams(bvr, keeper);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{SVC_OK});
  EXPECT_EQ(CountOf(ZSD_CALL_ODS_ALLOCATE_TASK), 4u) << "each host once";
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], "server");
  std::sort(order.begin(), order.end() - 1);
  EXPECT_EQ(order, (std::vector<std::string>{"s2", "s3", "server"}));
}

// A stop while a host builds its list: the runner waits for the build before it marks the
// connections of the other hosts dead, then ends with 66.
TEST_F(BackupRunTest, ACancelWaitsForTheBuildsInProgress) {
  const SVC_GUID ready = Host("ready");
  const SVC_GUID slow = Host("slow");
  for (uint64_t task = 1; task <= 2; ++task) ScriptHost(0x7000 + task);
  HoldBuilds(slow);
  Run(Job("Cancelled", {ready, slow}, {tape_}, {}));
  ASSERT_TRUE(WaitRunning(1));
  DTBTSK_BVR* bvr = Running();
  ASSERT_TRUE(Eventually([&] { return HostState(bvr, ready) == DTB_HOST_RUNNING; }));
  ASSERT_TRUE(Eventually([&] { return OnTask(bvr, [&] { return bvr->hostsBuilding; }) == 1u; }));
  ASSERT_EQ(Stop(jobs_[0]), SVC_OK);
  constexpr uint32_t kCancelling = 3;
  ASSERT_TRUE(Eventually([&] { return TaskState(bvr) == kCancelling; }));
  OnTask(bvr, [&] {
    EXPECT_EQ(bvr->hostsBuilding, 1u);
    const DTBTSK_HOST* host = HostEntry(bvr, ready);
    EXPECT_EQ(host->flags & DTB_HOST_MARKED_DEAD, 0u) << "marked while a build ran";
    EXPECT_EQ(host->firstError, 0u);
    return uint32_t{SVC_OK};
  });
  LetBuilds();
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{SVC_STOP_REQUESTED});
  // Both hosts ended with an error: neither data-stream task was ended or released.
  EXPECT_EQ(CountOf(ZSD_CALL_ODS_BACKUP_END), 0u);
  EXPECT_EQ(CountOf(ZSD_CALL_ODS_RELEASE_TASK), 0u);
  EXPECT_EQ(PrvBkpHostScanningCount(), 0u);
}

// A host whose registration goes while it runs is cleaned up at the next connection check,
// once: its streams go and its data-stream task is left alone. Another host keeps the run
// going until the test ends it.
TEST_F(BackupRunTest, AHostThatDeregistersIsCleanedUpOnceWith1037) {
  const SVC_GUID gone = Host("gone");
  const SVC_GUID stays = Host("stays");
  ScriptHost(0x8001);
  ScriptHost(0x8002);
  Run(Job("Lost", {gone, stays}, {tape_}, {}));
  ASSERT_TRUE(WaitRunning(1));
  DTBTSK_BVR* bvr = Running();
  for (const SVC_GUID& id : {gone, stays})
    ASSERT_TRUE(Eventually([&] { return HostState(bvr, id) == DTB_HOST_RUNNING; }));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvRegDeregisterByObjectId(&gone), SVC_OK);
  }
  const auto checkNow = [&] {
    OnTask(bvr, [&] {
      bvr->lastConnectionCheck = 0;  // a minute has passed
      return SvcSignalEvent(bvr->task->wakeEvent);
    });
  };
  checkNow();
  ASSERT_TRUE(Eventually(
      [&] { return OnTask(bvr, [&] { return HostEntry(bvr, gone)->firstError != 0; }); }));
  checkNow();
  ASSERT_TRUE(
      Eventually([&] { return OnTask(bvr, [&] { return bvr->lastConnectionCheck; }) != 0; }));
  OnTask(bvr, [&] {
    const DTBTSK_HOST* lost = HostEntry(bvr, gone);
    EXPECT_EQ(lost->firstError, uint32_t{DTB_STATUS_HOST_UNREACHABLE});
    EXPECT_NE(lost->flags & DTB_HOST_CLEANED_UP, 0u);
    EXPECT_EQ(lost->state, uint32_t{DTB_HOST_FINISHED});
    EXPECT_EQ(HostEntry(bvr, stays)->firstError, 0u);
    EXPECT_EQ(HostEntry(bvr, stays)->state, uint32_t{DTB_HOST_RUNNING});
    uint32_t left = 0;
    for (SVC_LIST_ITEM* at = bvr->streams.list.first; at != nullptr; at = at->next)
      if (DtbSameObjectId(reinterpret_cast<DTBTSK_STREAM*>(at)->host, gone)) ++left;
    EXPECT_EQ(left, 0u) << "the lost host's streams are released";
    return uint32_t{SVC_OK};
  });
  ReleaseStreams(bvr, stays);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{SVC_OK});
  // Only the host that stayed has its backup ended and its data-stream task released.
  EXPECT_EQ(CountOf(ZSD_CALL_ODS_BACKUP_END), 1u);
  const std::vector<Logged> released = standIn_.CallsOf(ZSD_CALL_ODS_RELEASE_TASK);
  ASSERT_EQ(released.size(), 1u);
}

// A host whose data stream refuses the scan of its list is not backed up: the run ends with
// that failure although the other host ran, and the job's history and the closing block of its
// log say so.
TEST_F(BackupRunTest, AHostWhoseListCannotBeBuiltFailsTheRun) {
  // One sequential workgroup serves both, the catalog's own machine last, so the scans come in
  // a known order.
  const SVC_GUID group = Workgroup("Pair", kSequential);
  const SVC_GUID refused = Host("refused", &group);
  Add(refused, CNT_VOLUME, "Data");
  const SVC_GUID ran = Host("ran", &group, true);
  // Each host's task begins and its machine is scanned as a storage container: "refused"'s scan
  // is refused, "ran"'s finds nothing.
  for (uint64_t task : {0xA001, 0xA002}) {
    standIn_.Script(ZSD_CALL_ODS_ALLOCATE_TASK, {SVC_OK, {task}, {}, 0, 0, 0});
    for (uint32_t call : {ZSD_CALL_ODS_BACKUP_BEGIN, ZSD_CALL_ODS_SNAP_BEGIN})
      standIn_.Script(call, {});
  }
  for (uint64_t scan : {0xB001, 0xB002}) {
    standIn_.Script(ZSD_CALL_ODS_ALLOCATE_SCAN, {SVC_OK, {scan}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_ODS_AUTHENTICATE, {});
    standIn_.Script(ZSD_CALL_ODS_RELEASE_SCAN, {});
  }
  standIn_.Script(ZSD_CALL_ODS_SCAN_OBJECTS, {kNoRights, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_ODS_SCAN_OBJECTS, {ODS_STATUS_END_OF_SCAN, {}, {}, 0, 0, 0});
  for (uint32_t call : {ZSD_CALL_ODS_RUN_BACKUP_TASK, ZSD_CALL_ODS_SNAP_END,
                        ZSD_CALL_ODS_BACKUP_END, ZSD_CALL_ODS_RELEASE_TASK})
    standIn_.Script(call, {});
  const SVC_GUID job = Job("Refused", {refused, ran}, {tape_}, {});
  Run(job);
  ASSERT_TRUE(WaitRunning(1));
  DTBTSK_BVR* bvr = Running();
  ASSERT_TRUE(Eventually([&] { return HostState(bvr, ran) == DTB_HOST_RUNNING; }));
  ASSERT_TRUE(Eventually([&] { return HostState(bvr, refused) == DTB_HOST_FINISHED; }));
  OnTask(bvr, [&] {
    EXPECT_EQ(HostEntry(bvr, refused)->firstError, kNoRights);
    EXPECT_EQ(HostEntry(bvr, ran)->firstError, 0u);
    return uint32_t{SVC_OK};
  });
  ReleaseStreams(bvr, ran);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{kNoRights});
  EXPECT_EQ(CountOf(ZSD_CALL_ODS_RUN_BACKUP_TASK), 1u) << "only the listed host ran";
  // Once the task is gone its log is closed and its run recorded.
  ASSERT_TRUE(Eventually([&] { return PrvFindTaskEx(nullptr, 0, &job, nullptr) != SVC_OK; }));
  EXPECT_EQ(Read(job).otherInfo[DTB_JOB_INFO_COMPLETION], kNoRights);
  const std::vector<uint8_t> history = HiveBytes(job, DTB_HISTORY_HIVE);
  ASSERT_GE(history.size(), size_t{DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRY_BYTES});
  const uint32_t last = Get32(history.data());
  ASSERT_LT(last, uint32_t{DTB_HISTORY_ENTRIES});
  const size_t entry = DTB_HISTORY_HEADER_BYTES + size_t{DTB_HISTORY_ENTRY_BYTES} * last;
  ASSERT_LE(entry + DTB_HISTORY_ENTRY_BYTES, history.size());
  EXPECT_EQ(Get32(history.data() + entry + 16), kNoRights);
  // The refused host's error line, and the closing block's result line.
  uint32_t hostLines = 0;
  uint32_t resultLines = 0;
  std::vector<std::string> dated;  // the run's own start and end lines
  for (const auto& line : joblog_records::Lines(HiveBytes(job, 1))) {
    if (line.type == (uint32_t{DTB_LOG_SECTION_TIMES} | DTB_LOG_DATE_STRING))
      dated.push_back(line.first);
    if (line.value != kNoRights) continue;
    if (line.type == (uint32_t{DTB_LOG_SECTION_ERRORS} | DTB_LOG_ERROR_STRING)) ++hostLines;
    if (line.type == (uint32_t{DTB_LOG_SECTION_JOB} | DTB_LOG_STRING_ERROR)) ++resultLines;
  }
  EXPECT_EQ(hostLines, 1u);
  EXPECT_EQ(resultLines, 1u);
  EXPECT_EQ(dated, (std::vector<std::string>{"Backup started", "Backup ended"}));
}

// A host's backup list comes from its walk through the job's selection view: what lies below
// the selected machine, or the selected volume and the machine above it, and what the
// volume's scan found, are selected and counted. The machine is scanned first, as a storage
// container, and finds its volume; then the volume's scan finds the file.
class HostWalkTest : public BackupRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostWalkTest, AHostsListHoldsWhatItsSelectionCovers) {
  const SVC_GUID host = Host("walked");
  const SVC_GUID volume = Add(host, CNT_VOLUME, "Data");
  _tagDTBOBJECT file{};
  file.classId = 0x603;
  std::strncpy(file.name, "report.txt", sizeof file.name - 1);
  file.createTime = file.modifyTime = file.accessTime = 1000;
  file.dataSizeLow = 4096;
  const _tagDTBOBJECT volumeRecord = Read(volume);
  standIn_.Script(ZSD_CALL_ODS_ALLOCATE_TASK, {SVC_OK, {0x9001}, {}, 0, 0, 0});
  for (uint32_t call : {ZSD_CALL_ODS_BACKUP_BEGIN, ZSD_CALL_ODS_SNAP_BEGIN})
    standIn_.Script(call, {});
  for (const _tagDTBOBJECT& found : {volumeRecord, file}) {
    standIn_.Script(ZSD_CALL_ODS_ALLOCATE_SCAN, {SVC_OK, {0x9101}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_ODS_AUTHENTICATE, {});
    standIn_.Script(ZSD_CALL_ODS_SCAN_OBJECTS,
                    {ODS_STATUS_END_OF_SCAN, {}, Page({found}), 0, 0, 0});
    standIn_.Script(ZSD_CALL_ODS_RELEASE_SCAN, {});
  }
  for (uint32_t call : {ZSD_CALL_ODS_RUN_BACKUP_TASK, ZSD_CALL_ODS_SNAP_END,
                        ZSD_CALL_ODS_BACKUP_END, ZSD_CALL_ODS_RELEASE_TASK})
    standIn_.Script(call, {});
  Run(Job("Walked", {GetParam() ? volume : host}, {tape_}, {}));
  ASSERT_TRUE(WaitRunning(1));
  DTBTSK_BVR* bvr = Running();
  ASSERT_TRUE(Eventually([&] { return HostState(bvr, host) == DTB_HOST_RUNNING; }));
  OnTask(bvr, [&] {
    const DTBTSK_HOST* entry = HostEntry(bvr, host);
    EXPECT_EQ(entry->counts.count[0], 3u) << "the machine, its volume and the file";
    EXPECT_EQ(entry->counts.bytes[0], 4096u);
    EXPECT_EQ(bvr->task->figures.selectedCount, 3u);
    return uint32_t{SVC_OK};
  });
  ReleaseStreams(bvr, host);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Statuses(), std::vector<uint32_t>{SVC_OK});
}

INSTANTIATE_TEST_SUITE_P(Selections, HostWalkTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "TheVolume" : "TheMachine");
                         });

}  // namespace
