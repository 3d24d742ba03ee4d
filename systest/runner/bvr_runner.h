// The backup runner of the catalog's test programs (never installed): stood in the backup
// runner's place, it gets the runner context set up from the job and runs a backup job's device
// side only. It sets up the mount context for writing with no device-alert handler, builds the
// task's lists with the task-list builders, prepares every device of its list in parallel
// through the mount code, writes the plan's records on every device that became ready, tells
// the test, waits until the test lets it go (or the task is stopped), releases the devices in
// mode 15 and deletes its lists. The data stream's signals reach the catalog's own handlers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dbsxbvr_int.h"

namespace bvr_runner {

// What a run does; set by the test before it runs the job.
struct Plan {
  std::vector<SVC_GUID> devices;  // the device options' device ids
  std::vector<SVC_GUID> media;    // the device options' media targets
  uint32_t deviceFlags = 0x100 | 0x200;
  uint32_t options = 0;       // the job's mode flags
  uint32_t mediaOptions = 0;  // the device options' flags: bits 0x3 the auto-format mode
  SVC_GUID mediaFolder{};
  std::string baseName = "Weekly";
  std::string mediaText;
  uint32_t records = 0;       // records written on every ready device
  uint32_t recordBytes = 64;  // bytes of each
  bool hold = false;          // wait for Let() before the release
};

// What one device saw.
struct DeviceOutcome {
  std::string name;
  uint32_t prepared = 3;  // the device status after its preparation
  uint32_t stateReady = 0;
  uint32_t stateReleased = 0;
  uint32_t written = 0;  // records written
  uint32_t writeStatus = 0;
  SVC_GUID medium{};
};

struct Outcome {
  bool started = false;
  bool prepared = false;  // every preparation ended
  bool ended = false;
  uint32_t listStatus = 3;
  uint32_t releaseStatus = 3;
  uint32_t status = 3;  // the run's
  std::vector<DeviceOutcome> devices;
  DTBTASK* task = nullptr;
  DTBTSK_BVR* runner = nullptr;  // valid from prepared until released
};

struct Run {
  std::mutex mutex;
  std::condition_variable changed;
  Plan plan;
  Outcome outcome;
  bool let = false;
};

// The run's steps, for runners of other programs built on this one: the mount context set up
// from the plan; the task's lists built (task lock held) and deleted.
void SetUpMount(DTBTSK_BVR& bvr, const Plan& plan);
uint32_t BuildLists(DTBTSK_BVR& bvr, const Plan& plan);
void DeleteLists(DTBTSK_BVR& bvr);

// Stands the runner in the backup runner's place for the run's life.
class Installed {
 public:
  explicit Installed(Run* run);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

// Waits (bounded) until the run has prepared its devices, or ended.
bool WaitPrepared(Run& run);
bool WaitEnded(Run& run);
// Lets a holding run go on to its release.
void Let(Run& run);

}  // namespace bvr_runner
