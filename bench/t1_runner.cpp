// The backup runner of the task runner's benchmark, built into a bench-only copy of the catalog
// module that the benchmark's node loads in place of the product's (never installed). It stands
// in the backup runner's place from the module's load: a backup job's run reads the plan the
// benchmark wrote (KR_T1_BENCH_PLAN), sets up the mount context and builds the task's lists with
// the selected device and its media through the test runner's steps, prepares the device
// through the mount code and times that from the connect to the begun session; a change plan
// then signals the end of the medium (49) as the device controller does, at once again each
// time the change signal says the device's bits moved, until the answer is 1056, and times
// that. The devices are released in mode 15, and the figures go to KR_T1_BENCH_OUT, written
// whole and renamed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bvr_runner.h"
#include "dbsxbkp_int.h"
#include "dbsxeom_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklist_int.h"
#include "sup/status.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReleaseAll = 15;
constexpr uint32_t kChanging = 1055;
constexpr uint32_t kChanged = 1056;
constexpr uint32_t kSpan = 0x10000;
constexpr auto kChangeBound = std::chrono::seconds(120);

struct Plan {
  bool change = false;
  bvr_runner::Plan run;  // one device, its media, no records
};

struct Figures {
  uint32_t listStatus = SVC_NOT_HANDLED;
  uint32_t prepared = SVC_NOT_HANDLED;
  double prepareMs = 0;
  uint32_t changeAnswer = 0;
  double changeMs = 0;
  uint32_t signals = 0;
  uint32_t released = SVC_NOT_HANDLED;
  uint32_t otherMedium = 0;  // 1 when the change mounted another medium than the one that ended
};

// "change|prepare W0 W1 W2 W3 MEDIAOPTIONS BASENAME COUNT" and COUNT media ids of four words.
bool ReadPlan(Plan* plan) {
  const char* path = std::getenv("KR_T1_BENCH_PLAN");
  if (path == nullptr) return false;
  std::ifstream in(path);
  std::string kind;
  SVC_GUID device{};
  uint32_t count = 0;
  in >> kind;
  for (uint32_t& word : device.data) in >> word;
  in >> plan->run.mediaOptions >> plan->run.baseName >> count;
  plan->run.devices = {device};
  plan->run.media.resize(in ? count : 0);
  for (SVC_GUID& medium : plan->run.media) {
    for (uint32_t& word : medium.data) in >> word;
  }
  plan->run.options = kSpan;
  plan->change = kind == "change";
  return static_cast<bool>(in);
}

void WriteFigures(const Figures& f) {
  const char* path = std::getenv("KR_T1_BENCH_OUT");
  if (path == nullptr) return;
  const std::string fresh = std::string(path) + ".new";
  {
    std::ofstream out(fresh);
    out << f.listStatus << ' ' << f.prepared << ' ' << f.prepareMs << ' ' << f.changeAnswer << ' '
        << f.changeMs << ' ' << f.signals << ' ' << f.released << ' ' << f.otherMedium << '\n';
    if (!out.flush()) return;
  }
  std::rename(fresh.c_str(), path);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Task lock held. The signal as the device controller sends it while the change runs: again at
// once whenever the device's bits move, until the answer is no longer 1055.
void ChangeMedium(DTBTSK_BVR& bvr, DTBTSK_DEVICE& device, Figures* f) {
  DTBTASK* task = bvr.task;
  // As a stream handed the device marks it: a medium written to is not taken again.
  DTBTSK_MEDIA* written = PrvMNTFindMedia(&bvr.mount, &device.currentMedium);
  if (written != nullptr) written->state |= DTB_MEDIA_USED;
  DTBTSK_SIG signal{};
  signal.code = DTB_SIG_END_OF_MEDIA;
  signal.task = task->handle;
  signal.streamId = device.head.item.tag;
  signal.signalObjectId2 = device.currentMedium;
  const auto start = Clock::now();
  const auto deadline = start + kChangeBound;
  uint32_t answer = PrvCatch_LtfEndOfMedia(task, &signal);
  ++f->signals;
  while (answer == kChanging && Clock::now() < deadline) {
    if ((device.state & DTB_DEV_CHANGING) != 0)
      PrvMNTWaitForChangeLocked(task, DTB_MNT_HANDOFF_STEP_MS);
    answer = PrvCatch_LtfEndOfMedia(task, &signal);
    ++f->signals;
  }
  f->changeMs = MsSince(start);
  f->changeAnswer = answer;
  f->otherMedium = std::memcmp(&device.currentMedium, &signal.signalObjectId2,
                               sizeof signal.signalObjectId2) != 0;
}

uint32_t RunBackup(DTBTSK_BVR* bvr) {
  DTBTASK* task = bvr->task;
  Plan plan;
  Figures f;
  if (!ReadPlan(&plan)) {
    WriteFigures(f);
    return SVC_BAD_ARGUMENT;
  }
  bvr_runner::SetUpMount(*bvr, plan.run);
  {
    const PrvTaskGuard lock(task);
    f.listStatus = bvr_runner::BuildLists(*bvr, plan.run);
    SVC_LIST_ITEM* first = bvr->devices.list.first;
    if (f.listStatus == SVC_OK && first == nullptr) f.listStatus = SVC_NOT_FOUND;
    if (f.listStatus == SVC_OK) {
      auto& device = *reinterpret_cast<DTBTSK_DEVICE*>(first);
      const auto start = Clock::now();
      SUP_IGNORE_STATUS(PrvMNTInitializeDevice(&bvr->mount, &device, 1));
      while ((device.state & DTB_DEV_PREPARING) != 0)
        PrvMNTWaitForChangeLocked(task, DTB_MNT_HANDOFF_STEP_MS);
      f.prepareMs = MsSince(start);
      f.prepared = PrvMNTGetDeviceStatus(&bvr->mount, &device);
      if (plan.change && f.prepared == SVC_OK) ChangeMedium(*bvr, device, &f);
      f.released = PrvMNTDeinitializeDevicesLocked(&bvr->mount, &bvr->devices, kReleaseAll);
    }
    bvr_runner::DeleteLists(*bvr);
  }
  WriteFigures(f);
  if (f.listStatus != SVC_OK) return f.listStatus;
  return f.prepared != SVC_OK ? f.prepared : f.released;
}

// The module's load stands the runner in; nothing of the product does.
__attribute__((constructor)) void Install() {
  PrvSetTestRunner_Backup(RunBackup);
}

}  // namespace
