// Device preparation and release threads, the device status word, device alerts and the
// reservation of a runner context for asynchronous signal handlers. Lock order and waits are
// described in dbsxmnt_int.h.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "dbsxalert_int.h"
#include "dbsxcut_int.h"
#include "dbsxjlog_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxrights_int.h"
#include "dbsxsess_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/device.h"
#include "dcs/stream.h"
#include "dtb/class.h"
#include "dtb/object.h"
#include "dtb/render.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/txtutil.h"

namespace {

constexpr const char* kReadyThread = "Dtb: BVR Device ready thread";
constexpr const char* kReleaseThread = "Dtb: BVR Device release thread";
constexpr uint32_t kReadyCells = 5;
constexpr uint32_t kReleaseCells = 3;
// The recipient text takes bytes 516 to 771 of the task's log options; LclEmailAlert copies it
// into a buffer one byte longer, so a text that fills all 256 bytes still ends in a zero.
constexpr uint32_t kRecipientsAt = 516;
constexpr uint32_t kRecipientsBytes = 256;
// Two bits of the first log options word choose the mail format: 0x20005 masks to 0x20000 and
// gives stream kind 6, while 0x10000 or 0 gives kind 1.
constexpr uint32_t kMailFormatMask = 0x30000;
constexpr uint32_t kMailFormatOther = 0x20000;
constexpr uint32_t kMailStreamOther = 6;
constexpr uint32_t kMailStream = 1;
constexpr uint32_t kAlertMediumObject = 3;
constexpr uint32_t kClassBackupFirst = CNT_JOB_BACKUP;
constexpr uint32_t kClassBackupLast = CNT_JOB_BACKUP + 2;
constexpr uint32_t kClassImport = 0x351;
constexpr uint32_t kClassRestoreCatalog = 0x35A;

// The change signal every wait of the mount code waits on: a generation that moves on at
// every device thread's end and every reservation's release.
std::mutex g_changeMutex;
std::condition_variable g_changed;
// Read and written only under g_changeMutex. One signal serves the whole process, so a waiter may
// be woken by another task's device and has to test its own condition again after each wake.
uint64_t g_generation = 0;

// Waits with the task lock held while `busy` holds, one bounded step after the other; a long
// wait is traced every three minutes.
template <typename Busy>
void WaitWhileLocked(DTBTASK* task, const DTBTSK_DEVICE* device, uint32_t stepMs, Busy busy)
    SUP_REQUIRES(task->pMutex) {
  const auto start = std::chrono::steady_clock::now();
  auto report = start + std::chrono::seconds(DTB_MNT_REPORT_SECONDS);
  // The condition is tested with the task lock held, but the lock is dropped inside each step, so
  // other threads can change the device and its list meanwhile. Callers must not rely on anything
  // they read under the lock before this wait.
  while (busy()) {
    PrvMNTWaitForChangeLocked(task, stepMs);
    const auto now = std::chrono::steady_clock::now();
    if (now >= report) {
      Msg(DTB_TRACE_DTBDEV, "Mnt: Still waiting for device %s", device->head.name);
      report = now + std::chrono::seconds(DTB_MNT_REPORT_SECONDS);
    }
  }
}

bool Has(const DTBTSK_DEVICE* device, uint32_t bits) {
  return (device->state & bits) != 0;
}

// One step of the wait for other users of a device, task lock not held. The task's wake event
// serves all its waiters (the runner's own waits, its signals, ended preparations), so a wake
// ends the step early only for a stop, pause or suspension; otherwise the rest of the step is
// waited out, and the device controller is not asked again before the step's time.
void WaitConnectionStep(DTBTASK* task, uint32_t stepMs) {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + std::chrono::milliseconds(stepMs);
  for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
    // Rounding up keeps the last wait from becoming zero: with 0.4 ms left the timeout is 1 ms,
    // where truncation would give 0 and spin until the end time passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (SvcWaitForEventTimeout(task->wakeEvent, static_cast<uint32_t>(left.count())) != SVC_OK)
      return;
    const PrvTaskGuard lock(task);
    if ((task->flags & (DTB_TASK_FLAG_STOP | DTB_TASK_FLAG_PAUSE | DTB_TASK_FLAG_SUSPEND)) != 0)
      return;
  }
}

// Catalog engine calls go under the database lock, inside the task lock when it is held.
template <typename Call>
uint32_t InCatalog(Call call) {
  return PrvWithDatabaseLock(call);
}

// The starter takes this reference before the thread exists, so the device record outlives the
// thread's use of it. The thread's wrapper gives it back after the body; when the thread can't be
// started, the starter gives it back itself.
uint32_t PinDevice(DTBTSK_DEVICE* device) {
  void* object = nullptr;
  return SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, device->head.item.handle, &object);
}
void UnpinDevice(DTBTSK_DEVICE* device) {
  void* object = device;
  SUP_IGNORE_STATUS(
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, device->head.item.handle, &object));
}

void SetPointer(SVC_VARIANT* cell, void* pointer) {
  cell->type = SVC_VT_POINTER;
  cell->value.pointer = pointer;
}

bool ReadCells(uint32_t count, SVC_VARIANT* arguments, DTBMNT_CTX** context,
               DTBTSK_DEVICE** device) {
  // The count is tested before the cells are read, and a context without a task is refused here,
  // so the bodies can use context->task without a test of their own.
  if (count < 2 || arguments == nullptr) return false;
  *context = static_cast<DTBMNT_CTX*>(arguments[0].value.pointer);
  *device = static_cast<DTBTSK_DEVICE*>(arguments[1].value.pointer);
  return *context != nullptr && *device != nullptr && (*context)->task != nullptr;
}

// The preparation thread as started: the body, then the pin the starter took goes.
uint32_t ReadyThread(uint32_t count, SVC_VARIANT* arguments) {
  DTBMNT_CTX* context = nullptr;
  DTBTSK_DEVICE* device = nullptr;
  if (!ReadCells(count, arguments, &context, &device)) return SVC_BAD_ARGUMENT;
  const uint32_t status = PrvMNTInitDeviceThread(count, arguments);
  UnpinDevice(device);
  return status;
}

uint32_t ReleaseThread(uint32_t count, SVC_VARIANT* arguments) {
  DTBMNT_CTX* context = nullptr;
  DTBTSK_DEVICE* device = nullptr;
  if (!ReadCells(count, arguments, &context, &device)) return SVC_BAD_ARGUMENT;
  // The body is kept apart from the pin because PrvMNTDeinitLockedTaskDevice also calls it
  // directly when no thread can be had, and in that case no pin is held.
  const uint32_t status = LclMNTDeinitDeviceThread(count, arguments);
  UnpinDevice(device);
  return status;
}

// Cuts the text so that it ends after a whole UTF-8 character within `size` bytes.
void CutAtCharacter(char* text, uint32_t size) {
  size_t length = std::strlen(text);
  if (length < size) return;
  // Steps back from the cut position over UTF-8 continuation bytes (10xxxxxx). With size 8 and six
  // letters followed by a two-byte character, the cut starts at 7, finds the second byte of the
  // pair, moves to 6 and drops the whole character. The size must be at least 1.
  length = size - 1;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  text[length] = '\0';
}

// A failed session end or close in a release is kept as the device's release result, the
// run's status when the run has none.
void KeepReleaseFailure(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t status) {
  DTBTASK* task = context->task;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Release of device %s failed (%ld)", device->head.name,
      static_cast<long>(status));
  PrvTaskGuard lock(task);
  device->lastResult = status;
  // The first failure stays in releaseResult, where PrvMNTDeinitializeDevicesLocked looks for it,
  // while lastResult takes the newest one and is what PrvMNTGetDeviceStatus reports next.
  if (device->releaseResult == SVC_OK) device->releaseResult = status;
  SUP_IGNORE_STATUS(InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, status,
                                device->head.name);
  }));
}

struct TapeAlertWalk {
  DTBMNT_CTX* context;
  DTBTSK_DEVICE* device;
};

// The mount contexts a reservation counts on for the task's job class: none for the classes
// that count nothing; false for a class without reservations.
bool ReservedContexts(DTBTASK* task, DTBMNT_CTX** contexts, uint32_t* count) {
  *count = 0;
  // The class is tested before runnerData is cast, since only the three backup classes are taken
  // to have a DTBTSK_BVR there. Import and catalog restore return true with a count of 0: a
  // reservation is allowed but nothing is counted. Callers test runnerData for null first.
  const uint32_t jobClass = task->jobClass;
  if (jobClass >= kClassBackupFirst && jobClass <= kClassBackupLast) {
    contexts[0] = &static_cast<DTBTSK_BVR*>(task->runnerData)->mount;
    *count = 1;
    return true;
  }
  return jobClass == kClassImport || jobClass == kClassRestoreCatalog;
}

}  // namespace

void PrvMNTSignalChange() {
  std::lock_guard<std::mutex> hold(g_changeMutex);
  ++g_generation;
  g_changed.notify_all();
}

void PrvMNTWaitForChangeLocked(DTBTASK* task, uint32_t milliseconds) {
  uint64_t seen = 0;
  {
    // The generation is read while the task lock is still held. A device thread changes its bits
    // under that lock and signals afterwards, so its signal can't fall unseen between the caller's
    // test and the wait: if 7 was read and the thread ends now, the generation is 8 and the wait
    // returns at once.
    std::lock_guard<std::mutex> hold(g_changeMutex);
    seen = g_generation;
  }
  // Declared before the change mutex is taken, so on return the mutex goes first and the task lock
  // is taken back after it. The other order would take the task lock inside g_changeMutex, against
  // the order used a few lines above, and could deadlock.
  PrvTaskUnlocked unlocked(task);
  std::unique_lock<std::mutex> hold(g_changeMutex);
  g_changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                     [&] { return g_generation != seen; });
}

DTB_MNT_DEVICE_VIEW PrvMNTReadDevice(DTBTASK* task, const DTBTSK_DEVICE* device) {
  // State and handle are copied in one hold of the lock, so they belong together. The copy can be
  // out of date as soon as it is returned; callers use it to decide on a step, not to hold the
  // device in that state.
  return PrvWithTaskLock(task, [&] {
    return DTB_MNT_DEVICE_VIEW{device->state, device->deviceHandle};
  });
}

void PrvMNTSetDeviceBits(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t bits) {
  PrvWithTaskLock(task, [&] { return device->state |= bits; });
}

void PrvMNTClearDeviceBits(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t bits) {
  PrvWithTaskLock(task, [&] { return device->state &= ~bits; });
}

// ---- Status and preparation ----

uint32_t PrvMNTGetDeviceStatus(DTBMNT_CTX*, DTBTSK_DEVICE* device) {
  // The order of the tests matters because the bits overlap. A release may be waiting for a
  // preparation, with both bits set, and the ready bit stays set until a release has finished, so
  // testing it first would offer a device that is being closed.
  if (Has(device, DTB_DEV_PREPARING)) return DTB_MNT_STATUS_PREPARING;
  if (Has(device, DTB_DEV_RELEASING)) return DTB_MNT_STATUS_RELEASING;
  if (Has(device, DTB_DEV_READY)) return SVC_OK;
  if (Has(device, DTB_DEV_DEAD)) return DTB_MNT_STATUS_DEAD;
  // A kept failure is reported only when no state bit decides. PrvMNTInitializeDevice clears it,
  // after which the device counts as not prepared.
  if (device->lastResult != SVC_OK) return device->lastResult;
  return DTB_MNT_STATUS_NOT_PREPARED;
}

// Starts the preparation of a device, or reports why none is started. Called with the task lock
// held, which is dropped while waiting. With noWait set, SVC_OK can mean only that the thread was
// started; otherwise it waits for the end of the preparation and returns the device's status then.
uint32_t PrvMNTInitializeDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t noWait) {
  if (context == nullptr || device == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  const uint32_t status = PrvMNTGetDeviceStatus(context, device);
  if (status == SVC_OK || status == DTB_MNT_STATUS_PREPARING) return status;
  if (status != DTB_MNT_STATUS_NOT_PREPARED) {
    // A failure is handed out once: the first call returns it and clears it, the next finds the
    // device not prepared and tries again. A missing or unchanged medium is retried in this same
    // call. Dead and releasing devices are refused on every call, because their bits remain.
    device->lastResult = SVC_OK;
    if (status != DTB_MNT_STATUS_NO_MEDIUM && status != DTB_MNT_STATUS_NOT_CHANGED) return status;
  }
  // Set before the thread starts and under the caller's lock, so a second caller gets the
  // preparing status instead of starting a second thread for the same device. A failed start has
  // to take the bit back, or waiters would never see the preparation end.
  device->state |= DTB_DEV_PREPARING;
  uint32_t started = PinDevice(device);
  if (started == SVC_OK) {
    SVC_VARIANT cells[kReadyCells] = {};
    SetPointer(&cells[0], context);
    SetPointer(&cells[1], device);
    started = SvcAllocateThread(ReadyThread, kReadyThread, DTB_MNT_STACK_BYTES, kReadyCells, cells);
    if (started != SVC_OK) UnpinDevice(device);
  }
  if (started != SVC_OK) {
    device->state &= ~uint32_t{DTB_DEV_PREPARING};
    return started;
  }
  if (noWait != 0) return SVC_OK;
  WaitWhileLocked(task, device, DTB_MNT_HANDOFF_STEP_MS,
                  [&] { return Has(device, DTB_DEV_PREPARING); });
  return PrvMNTGetDeviceStatus(context, device);
}

namespace {

// An append goes on only past the furthest position the catalog holds on the medium: where the
// device's end of data lies at or before it, the records of the newest instances never reached
// the medium, and writing there would put other objects where those instances point. Such a
// medium counts as full, in the catalog and for the task. 4008 then, after the log line.
uint32_t CheckEndOfData(DTBMNT_CTX* context, SVC_HANDLE handle, const SVC_GUID& medium) {
  DTBTASK* task = context->task;
  uint64_t last = 0;
  uint32_t status = InCatalog(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvGetMediaLastPosition(&medium, &last); });
  // The catalog has no instance on this medium, so there is no position that an append could fall
  // behind.
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  DCS_POSITION end{};
  status = EntDcsGetPosition(handle, DCS_POSITION_FRAME, &end);
  if (status != SVC_OK) return status;
  const DCS_POSITION recorded = PrvDcsPosition(last);
  char name[DTB_OBJECT_NAME_BYTES] = {};
  PrvWithTaskLock(task, [&] {
    const DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &medium);
    if (entry != nullptr) std::memcpy(name, entry->head.name, sizeof name - 1);
    return 0;
  });
  // Positions of different kinds have no common order, so no verdict is possible; the mismatch is
  // traced and the append goes on.
  if ((end.second >> DTB_MNT_POSITION_KIND_SHIFT) !=
      (recorded.second >> DTB_MNT_POSITION_KIND_SHIFT)) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: End of data on media %s not comparable with its last instance",
        name);
    return SVC_OK;
  }
  // Only a strictly later end of data passes. For positions of one kind, with the last instance at
  // 500, an end at 501 is accepted while 500 or 499 counts the medium as full.
  if (EntDcsComparePosition(&end, &recorded) > 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV,
      "Mnt: End of data %8.8lx:%8.8lx on media %s is not past its last instance %8.8lx:%8.8lx, "
      "media counted as full",
      static_cast<unsigned long>(end.second), static_cast<unsigned long>(end.first), name,
      static_cast<unsigned long>(recorded.second), static_cast<unsigned long>(recorded.first));
  PrvWithTaskLock(task, [&] {
    // Looked up again because the lock was free since the name was copied; the entry found then
    // can't be carried over. The skipped bit set here is also what CountedFull tests.
    DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &medium);
    if (entry != nullptr) entry->state |= DTB_MEDIA_SKIPPED;
    return 0;
  });
  status = EntAddMediaFlags(task->clientView, &medium, DTB_MNT_CATALOG_FULL);
  SUP_IGNORE_STATUS(InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogErrorString(&task->request, task->log, DTB_MNT_LOG_MEDIA, DTB_MNT_END_OF_MEDIA,
                                name);
  }));
  // A failure to set the catalog flag takes the place of 4008. CountedFull then answers false, so
  // OpenAppendable returns the error instead of going on to another medium.
  return status != SVC_OK ? status : uint32_t{DTB_MNT_END_OF_MEDIA};
}

// Whether the open refused the device's medium as full: the check left its entry skipped, and
// no skipped medium is ever mounted.
bool CountedFull(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t status) {
  // The status alone isn't enough, since the open itself might give the same code for another
  // reason; the skipped bit shows that the medium was ruled out for this task.
  if (status != DTB_MNT_END_OF_MEDIA) return false;
  return PrvWithTaskLock(context->task, [&] {
    const DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &device->currentMedium);
    return entry != nullptr && (entry->state & DTB_MEDIA_SKIPPED) != 0;
  });
}

// Opens the device; a medium counted full goes (back to its slot, or out of a stand-alone
// drive for the operator to change) and the mount takes another.
uint32_t OpenAppendable(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  uint32_t status = PrvMNTOpenDevice(context, device);
  // Each round puts away the medium just ruled out, mounts another and opens it. It ends at the
  // first success or at any other failure, including one from the dismount or the mount, which
  // becomes the result of the preparation.
  while (CountedFull(context, device, status)) {
    status = PrvMNTDismountDevice(context, device, 1);
    if (status == SVC_OK) status = PrvMNTMountDevice(context, device);
    if (status == SVC_OK) status = PrvMNTOpenDevice(context, device);
  }
  return status;
}

// The mount code's waiters look again; so does the runner, whose own wait for its devices
// then ends at once instead of at its next look.
void PreparationEnded(DTBTASK* task) {
  PrvMNTSignalChange();
  if (task->wakeEvent != 0) SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
}

}  // namespace

// Body of the preparation: connect, mount, allocate the stream buffer, open, then read the tape
// alerts, each step only if the one before succeeded. The steps run without the task lock, so a
// release may be asked for at any time; that is tested at the start, after the mount and at the
// end.
uint32_t PrvMNTInitDeviceThread(uint32_t count, SVC_VARIANT* arguments) {
  DTBMNT_CTX* context = nullptr;
  DTBTSK_DEVICE* device = nullptr;
  if (!ReadCells(count, arguments, &context, &device)) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  // A release that began meanwhile wins; the preparation bit goes so that it need not wait.
  const bool releasing = PrvWithTaskLock(task, [&] {
    const bool found = Has(device, DTB_DEV_RELEASING);
    if (found) device->state &= ~uint32_t{DTB_DEV_PREPARING};
    return found;
  });
  if (releasing) {
    PreparationEnded(task);
    return DTB_MNT_STATUS_NOT_PREPARED;
  }
  uint32_t status = PrvMNTConnectDevice(context, device);
  if (status == SVC_OK) status = PrvMNTMountDevice(context, device);
  if (status == SVC_OK) {
    // The mount can take long, so the release bit is tested again here. If it is set, the rest is
    // skipped with the medium left mounted: the release thread waits for the preparing bit to go
    // and then does the dismount itself.
    const bool released = PrvWithTaskLock(task, [&] {
      SUP_IGNORE_STATUS(PrvMNTCancelDeviceAlert(context, device));
      return Has(device, DTB_DEV_RELEASING);
    });
    if (!released) {
      status = PrvMNTAllocateStreamBuffer(context, device);
      if (status == SVC_OK) status = OpenAppendable(context, device);
      if (status != SVC_OK) {
        // A failed buffer or open leaves no mounted medium behind; the 0 asks for no eject.
        SUP_IGNORE_STATUS(PrvMNTDismountDevice(context, device, 0));
      } else {
        status = LclMNTCheckTapeAlerts(context, device);
      }
    }
  }
  {
    PrvTaskGuard lock(task);
    device->lastResult = status;
    SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_MNT_STATE_RUNNING));
    // A device being released or marked dead doesn't become ready even when all steps succeeded,
    // and its failure raises no alert.
    if (!Has(device, DTB_DEV_RELEASING | DTB_DEV_DEAD)) {
      if (status == SVC_OK) {
        device->state |= DTB_DEV_READY;
      } else if (status != SVC_STOP_REQUESTED && context->alertHandler != nullptr) {
        // The handler runs with the task lock held and the preparing bit still set. It may start a
        // release but must not wait for one to finish, because the release thread waits for that
        // bit, which is cleared only after the handler returns.
        SUP_IGNORE_STATUS(context->alertHandler(context, device, status, 0));
      }
    }
    device->state &= ~uint32_t{DTB_DEV_PREPARING};
  }
  PreparationEnded(task);
  return status;
}

// ---- Release ----

uint32_t PrvMNTDeinitializeDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t mode,
                                  uint32_t noWait) {
  if (context == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  PrvTaskGuard lock(context->task);
  return PrvMNTDeinitLockedTaskDevice(context, device, mode, noWait);
}

uint32_t PrvMNTDeinitLockedTaskDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t mode,
                                      uint32_t noWait) {
  if (context == nullptr || device == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  // A caller asking for the mode already running joins that release. Any other mode waits for the
  // running one to end and then starts its own, so two releases with different steps don't overlap
  // on one device.
  if (!Has(device, DTB_DEV_RELEASING) || device->releaseMode != mode) {
    LclMNTWaitForDeviceDeinit(context, device);
    device->state |= DTB_DEV_RELEASING;
    device->releaseMode = mode;
    SVC_VARIANT cells[kReleaseCells] = {};
    SetPointer(&cells[0], context);
    SetPointer(&cells[1], device);
    cells[2].type = SVC_VT_NUMBER;
    cells[2].value.u32 = mode;
    uint32_t started = PinDevice(device);
    if (started == SVC_OK) {
      started = SvcAllocateThread(ReleaseThread, kReleaseThread, DTB_MNT_STACK_BYTES, kReleaseCells,
                                  cells);
      if (started != SVC_OK) UnpinDevice(device);
    }
    // Without a thread the release still has to happen, so it runs here on the caller's thread.
    // The body takes the task lock itself, hence the unlocking; the lock is held again on return.
    // The caller waits in this case even with noWait set.
    if (started != SVC_OK) {
      PrvTaskUnlocked unlocked(task);
      return LclMNTDeinitDeviceThread(kReleaseCells, cells);
    }
  }
  if (noWait == 0) LclMNTWaitForDeviceDeinit(context, device);
  return SVC_OK;
}

void LclMNTWaitForDeviceDeinit(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  WaitWhileLocked(context->task, device, DTB_MNT_HANDOFF_STEP_MS,
                  [&] { return Has(device, DTB_DEV_RELEASING); });
}

// Body of the release. It waits for a running preparation, then for other users of the device,
// then carries out the steps the mode names in the reverse order of the preparation. A failing
// step doesn't stop the later ones; failures of the close and of the session end are kept in the
// device, not returned.
uint32_t LclMNTDeinitDeviceThread(uint32_t count, SVC_VARIANT* arguments) {
  DTBMNT_CTX* context = nullptr;
  DTBTSK_DEVICE* device = nullptr;
  if (!ReadCells(count, arguments, &context, &device) || count < kReleaseCells)
    return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  const uint32_t mode = arguments[2].value.u32;
  bool connected = false;
  SVC_HANDLE handle = 0;
  {
    PrvTaskGuard lock(task);
    device->releaseMode = mode;
    // The steps below must not run against a device that the preparation thread is still mounting
    // or opening. That thread sees the releasing bit at its next test and cuts its work short.
    WaitWhileLocked(task, device, DTB_MNT_HANDOFF_STEP_MS,
                    [&] { return Has(device, DTB_DEV_PREPARING); });
    if ((mode & DTB_RELEASE_DISCONNECT) != 0)
      SUP_IGNORE_STATUS(PrvMNTCancelDeviceAlert(context, device));
    // Connection state and handle are read after the wait, because a preparation that ran until
    // now may only just have connected the device.
    connected = Has(device, DTB_DEV_CONNECTED);
    handle = device->deviceHandle;
  }
  // Other users of the device leave first; a stop or pause ends only this wait. Their count
  // lives in the device controller, which tells no one when it falls, so it is asked again soon
  // at first (a task that has just signalled its end is about to disconnect), then every step.
  if ((mode & DTB_RELEASE_NO_WAIT) == 0 && connected) {
    // One user is this task's own connection, so the wait ends at a count of 1 or less. It also
    // ends when the count can't be read or the task's flags ask for a stop or pause. The step
    // doubles from its first value up to the cap.
    const auto start = std::chrono::steady_clock::now();
    auto report = start + std::chrono::seconds(DTB_MNT_REPORT_SECONDS);
    uint32_t stepMs = DTB_MNT_CONNECTION_FIRST_STEP_MS;
    while (DtbClsCheckTaskFlags(task) == SVC_OK) {
      uint32_t users = 0;
      if (EntDcsGetConnectedCount(handle, &users) != SVC_OK || users <= 1) break;
      WaitConnectionStep(task, stepMs);
      stepMs = std::min<uint32_t>(2 * stepMs, DTB_MNT_CONNECTION_STEP_MS);
      const auto now = std::chrono::steady_clock::now();
      if (now >= report) {
        Msg(DTB_TRACE_DTBDEV, "Mnt: Waiting for other connections to device %s", device->head.name);
        report = now + std::chrono::seconds(DTB_MNT_REPORT_SECONDS);
      }
    }
  }
  // Even a stopping task closes, frees and dismounts: the session's end mark follows the last
  // whole record and nothing stays locked.
  if ((mode & DTB_RELEASE_CLOSE) != 0) {
    // The close comes first because it ends the session on the medium, which needs the buffer, the
    // medium and the connection that the following steps take away.
    const uint32_t closed = PrvMNTCloseDevice(context, device);
    if (closed != SVC_OK) KeepReleaseFailure(context, device, closed);
  }
  if ((mode & DTB_RELEASE_BUFFER) != 0)
    SUP_IGNORE_STATUS(PrvMNTReleaseStreamBuffer(context, device));
  if ((mode & DTB_RELEASE_DISMOUNT) != 0)
    SUP_IGNORE_STATUS(
        PrvMNTDismountDevice(context, device, (mode & DTB_RELEASE_EJECT) != 0 ? 1 : 0));
  if ((mode & DTB_RELEASE_DISCONNECT) != 0)
    SUP_IGNORE_STATUS(PrvMNTDisconnectDevice(context, device));
  // Covers a release without the close step. After a close this call finds the session handle
  // already 0 and does nothing.
  const uint32_t sessionClosed = LclMNTCloseMediaSession(context, device);
  if (sessionClosed != SVC_OK) KeepReleaseFailure(context, device, sessionClosed);
  {
    PrvTaskGuard lock(task);
    // The ready bit goes together with the releasing bit, so no one can see the device as ready
    // between the two; it then reads as not prepared, or gives the failure just kept.
    device->state &= ~uint32_t{DTB_DEV_RELEASING | DTB_DEV_READY};
    device->throughput = 0;
    device->releaseMode = 0;
  }
  PrvMNTSignalChange();
  return SVC_OK;
}

uint32_t PrvMNTDeinitializeDevices(DTBMNT_CTX* context, SVC_TAGGED_LIST* devices, uint32_t mode) {
  if (context == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  PrvTaskGuard lock(context->task);
  return PrvMNTDeinitializeDevicesLocked(context, devices, mode);
}

uint32_t PrvMNTDeinitializeDevicesLocked(DTBMNT_CTX* context, SVC_TAGGED_LIST* devices,
                                         uint32_t mode) {
  if (context == nullptr || devices == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  constexpr uint32_t kAll =
      DTB_RELEASE_CLOSE | DTB_RELEASE_BUFFER | DTB_RELEASE_DISMOUNT | DTB_RELEASE_DISCONNECT;
  // Set only for exactly these four steps, without any further mode bit. From then on
  // PrvMNTReserveForAsyncThread refuses new reservations for this context, so the count waited for
  // below can only fall.
  if (mode == kAll) context->finalRelease = 1;
  while (context->reservations != 0) PrvMNTWaitForChangeLocked(task, DTB_MNT_RESERVATION_STEP_MS);
  for (SVC_LIST_ITEM* at = devices->list.first; at != nullptr; at = at->next)
    SUP_IGNORE_STATUS(
        PrvMNTDeinitLockedTaskDevice(context, reinterpret_cast<DTBTSK_DEVICE*>(at), mode, 1));
  // The releases were all started without waiting, so they run side by side and the whole list
  // takes about as long as its slowest device. This tests the list afresh after each wait.
  const auto releasing = [&] {
    for (SVC_LIST_ITEM* at = devices->list.first; at != nullptr; at = at->next)
      if (Has(reinterpret_cast<DTBTSK_DEVICE*>(at), DTB_DEV_RELEASING)) return true;
    return false;
  };
  while (releasing()) {
    // Set again in every round because PrvMNTCloseDevice puts the task back to running after each
    // device it closes.
    SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_MNT_STATE_CLOSING));
    PrvMNTWaitForChangeLocked(task, DTB_MNT_RESERVATION_STEP_MS);
  }
  // The first failed session end or close of the list is the releases' result.
  for (SVC_LIST_ITEM* at = devices->list.first; at != nullptr; at = at->next) {
    auto* device = reinterpret_cast<DTBTSK_DEVICE*>(at);
    if (device->releaseResult != SVC_OK) return device->releaseResult;
  }
  return SVC_OK;
}

// ---- Single steps ----

uint32_t PrvMNTConnectDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  if ((PrvMNTReadDevice(task, device).state & DTB_DEV_CONNECTED) != 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Connecting to device %s", device->head.name);
  const SVC_GUID id = device->head.item.tag;
  SVC_HANDLE handle = 0;
  const uint32_t status = EntDcsAllocateDevice(task->clientView, &id, task->handle, 0, &handle);
  if (status != SVC_OK) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error connecting device %s (%ld)", device->head.name,
        static_cast<long>(status));
    return status;
  }
  // Handle and bit are set in one hold of the lock, so PrvMNTReadDevice never shows a connected
  // device without its handle.
  PrvWithTaskLock(task, [&] {
    device->deviceHandle = handle;
    device->state |= DTB_DEV_CONNECTED;
    return 0;
  });
  return SVC_OK;
}

uint32_t PrvMNTDisconnectDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const auto [state, handle] = PrvMNTReadDevice(task, device);
  if ((state & DTB_DEV_CONNECTED) == 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Disconnecting from device %s", device->head.name);
  uint32_t ejected = SVC_OK;
  // The eject is queued before the device is released because it needs the handle, which is given
  // up in the next step.
  if ((context->options & 0x40000) != 0 && (state & DTB_DEV_LOADED) != 0)
    ejected = EntDcsQueueEjectMedia(handle);
  const uint32_t released = EntDcsReleaseDeviceEx(handle, 1);
  // The device counts as disconnected even when the release call failed, so the handle isn't used
  // again. Of two failures the release's is returned, the eject's only if the release succeeded.
  PrvWithTaskLock(task, [&] {
    device->state &= ~uint32_t{DTB_DEV_CONNECTED};
    device->deviceHandle = 0;
    return 0;
  });
  const uint32_t status = released != SVC_OK ? released : ejected;
  if (status != SVC_OK)
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error disconnecting device %s (%ld)", device->head.name,
        static_cast<long>(status));
  return status;
}

uint32_t PrvMNTAllocateStreamBuffer(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const auto [state, handle] = PrvMNTReadDevice(task, device);
  if ((state & DTB_DEV_BUFFER) != 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Allocating stream buffer on device %s", device->head.name);
  const uint32_t status = EntDcsAllocateStreamBuffer(handle);
  if (status != SVC_OK) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error allocating stream buffer on device %s (%ld)",
        device->head.name, static_cast<long>(status));
    return status;
  }
  PrvMNTSetDeviceBits(task, device, DTB_DEV_BUFFER);
  return SVC_OK;
}

uint32_t PrvMNTReleaseStreamBuffer(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const auto [state, handle] = PrvMNTReadDevice(task, device);
  if ((state & DTB_DEV_BUFFER) == 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Releasing stream buffer on device %s", device->head.name);
  const uint32_t status =
      (state & DTB_DEV_CONNECTED) != 0 ? EntDcsReleaseStreamBuffer(handle) : uint32_t{SVC_OK};
  // After a failure the buffer bit stays, so a later release tries again. Without a connection
  // there is no controller call to make and only the bit is cleared.
  if (status != SVC_OK) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error releasing stream buffer on device %s (%ld)",
        device->head.name, static_cast<long>(status));
    return status;
  }
  PrvMNTClearDeviceBits(task, device, DTB_DEV_BUFFER);
  return SVC_OK;
}

// Opens the device and, if the context asks for sessions, begins one on the medium. Each half is
// skipped when its bit is already set, so a repeated call completes what is missing. Any failure
// goes through PrvMNTCloseDevice, which undoes just the parts whose bits are set.
uint32_t PrvMNTOpenDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  uint32_t status = SVC_OK;
  if ((PrvMNTReadDevice(task, device).state & DTB_DEV_OPEN) == 0) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Opening device %s", device->head.name);
    uint32_t mode = 0;
    SVC_HANDLE handle = 0;
    SVC_GUID predecessor{};
    SVC_GUID medium{};
    bool appending = false;
    {
      PrvTaskGuard lock(task);
      // Medium, open mode, handle and predecessor are taken in one hold of the lock, so they
      // describe the same mount; the open itself runs without the lock.
      medium = device->currentMedium;
      const DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &medium);
      status = entry != nullptr ? uint32_t{SVC_OK} : uint32_t{DTB_MNT_STATUS_LOST_MEDIUM};
      if (status == SVC_OK) {
        SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_MNT_STATE_OPENING));
        status = PrvMNTGetDeviceOpenModeLocked(context, device, entry, &mode);
      }
      // What this task formatted holds nothing the catalog knows of.
      appending = status == SVC_OK && (mode & 0xFF) == DTB_MNT_OPEN_APPEND &&
                  (entry->state & DTB_MEDIA_FORMATTED) == 0;
      handle = device->deviceHandle;
      predecessor = device->expectedPredecessor;
    }
    uint32_t opened = 0;
    if (status == SVC_OK) status = EntDcsOpenDeviceEx(handle, mode, &predecessor, &opened);
    if (status == SVC_OK) {
      // The open bit is set before the end of data is checked, so a refused medium leads to a real
      // close in the failure path below.
      PrvWithTaskLock(task, [&] {
        ++device->openCount;
        device->state |= DTB_DEV_OPEN;
        return 0;
      });
      if (appending) status = CheckEndOfData(context, handle, medium);
    }
  }
  if (status == SVC_OK && context->openSessions != 0 &&
      (PrvMNTReadDevice(task, device).state & DTB_DEV_LTF_SESSION) == 0) {
    const SVC_GUID medium = PrvWithTaskLock(task, [&] { return device->currentMedium; });
    SVC_HANDLE session = 0;
    status = InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsOpenSession(0, &medium, task->figures.startTime, &session);
    });
    DTB_SESSION_CONTEXT* pinned = nullptr;
    if (status == SVC_OK) {
      status = PrvGetSession(0, session, &pinned);
      if (status != SVC_OK) {
        // The catalog session was opened but couldn't be pinned. The device doesn't know its
        // handle yet, so the cleanup below wouldn't find it and it has to be closed here.
        SUP_IGNORE_STATUS(InCatalog(
            [&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsCloseSession(session); }));
        session = 0;
      }
    }
    if (status == SVC_OK) {
      // Stored before the session is begun on the device, because LclMNTCloseMediaSession takes
      // both from the device record if that step fails.
      PrvWithTaskLock(task, [&] {
        device->mediaSession = session;
        device->sessionRecord = pinned;
        return 0;
      });
      status = EntDcsLtfBeginSession(PrvMNTReadDevice(task, device).handle,
                                     context->options & DCS_LTF_SPAN);
      if (status != SVC_OK) {
        SUP_IGNORE_STATUS(LclMNTCloseMediaSession(context, device));
      } else {
        PrvMNTSetDeviceBits(task, device, DTB_DEV_LTF_SESSION);
      }
    }
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvMNTCloseDevice(context, device));
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error opening device %s (%ld)", device->head.name,
        static_cast<long>(status));
  }
  return status;
}

uint32_t PrvMNTCloseDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const auto [state, handle] = PrvMNTReadDevice(task, device);
  const bool connected = (state & DTB_DEV_CONNECTED) != 0;
  uint32_t status = SVC_OK;
  // The session ends before the device closes, while the device can still take the end mark. The
  // catalog session is closed even if ending it on the device failed, and the first failure is the
  // one returned.
  if ((state & DTB_DEV_LTF_SESSION) != 0) {
    if (connected) status = EntDcsLtfEndSession(handle);
    const uint32_t closed = LclMNTCloseMediaSession(context, device);
    if (status == SVC_OK) status = closed;
    PrvMNTClearDeviceBits(task, device, DTB_DEV_LTF_SESSION);
  }
  if ((state & DTB_DEV_OPEN) != 0) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Closing device %s", device->head.name);
    SUP_IGNORE_STATUS(DtbClsSetTaskState(task, DTB_MNT_STATE_CLOSING));
    const uint32_t closed = connected ? EntDcsCloseDevice(handle) : uint32_t{SVC_OK};
    if (status == SVC_OK) status = closed;
    SUP_IGNORE_STATUS(DtbClsSetTaskState(task, DTB_MNT_STATE_RUNNING));
    PrvMNTClearDeviceBits(task, device, DTB_DEV_OPEN);
  }
  if (status != SVC_OK)
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error closing device %s (%ld)", device->head.name,
        static_cast<long>(status));
  return status;
}

uint32_t LclMNTCloseMediaSession(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  SVC_HANDLE session = 0;
  PrvWithTaskLock(task, [&] {
    // The pin is given back before the session is closed. The handle is taken out of the device
    // under the lock, so of two callers only one closes the session and the other gets 0 and
    // returns SVC_OK.
    if (device->sessionRecord != nullptr) {
      SUP_IGNORE_STATUS(PrvPutSession(device->mediaSession,
                                      static_cast<DTB_SESSION_CONTEXT*>(device->sessionRecord)));
      device->sessionRecord = nullptr;
    }
    session = device->mediaSession;
    device->mediaSession = 0;
    return 0;
  });
  if (session == 0) return SVC_OK;
  return InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsCloseSession(session); });
}

// ---- Tape alerts ----

namespace {

// Called once per alert of the device. The handler decides the status given back to the
// enumeration; the log line is extra, so a failed allocation or log write changes nothing in that
// status. Without a handler the alert is neither handled nor logged.
uint32_t TapeAlertEntry(const DCS_TAPE_ALERT* alert, void* arguments) {
  auto* walk = static_cast<TapeAlertWalk*>(arguments);
  DTBMNT_CTX* context = walk->context;
  DTBTSK_DEVICE* device = walk->device;
  DTBTASK* task = context->task;
  PrvTaskGuard lock(task);
  uint32_t status = SVC_OK;
  if (context->alertHandler != nullptr) {
    status = context->alertHandler(context, device, alert->code, alert->severity);
    char* text = nullptr;
    if (SvcAllocateMemory(DTB_MNT_RENDER_BYTES, 0, "Dtb: Render Alert",
                          reinterpret_cast<void**>(&text)) == SVC_OK) {
      char name[DTB_OBJECT_NAME_BYTES] = {};
      std::memcpy(name, device->head.name, sizeof name - 1);
      SvcTrim(name);
      char description[DTB_MNT_RENDER_BYTES] = {};
      SvcGetErrorDescription(alert->code, sizeof description, description);
      Txtsnprintf(text, DTB_MNT_RENDER_BYTES, "%s : %s", name, description);
      CutAtCharacter(text, DTB_MNT_RENDER_BYTES);
      SUP_IGNORE_STATUS(InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsLogErrorString(&task->request, task->log, DTB_MNT_LOG_TAPE_ALERT, alert->code,
                                    text);
      }));
      SUP_IGNORE_STATUS(SvcReleaseMemory(text));
    }
  }
  return status;
}

}  // namespace

uint32_t LclMNTEnumTapeAlertsCallback(const DCS_TAPE_ALERT* alert, void* arguments) {
  return TapeAlertEntry(alert, arguments);
}

uint32_t LclMNTCheckTapeAlerts(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  TapeAlertWalk walk{context, device};
  const SVC_HANDLE handle = PrvMNTReadDevice(context->task, device).handle;
  return EntDcsEnumTapeAlerts(handle, DTB_MNT_TAPE_ALERT_SELECTOR, TapeAlertEntry, &walk);
}

uint32_t PrvMNTCheckTapeAlerts(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  return LclMNTCheckTapeAlerts(context, device);
}

// ---- Device alerts ----

void LclMNTSetupTapeAlert(DTBMNT_CTX*, DTBTSK_DEVICE* device, uint32_t severity,
                          _tagDTBALERT_RQU* record) {
  // The severity picks the request's flags, for example 2 gives 0x20001; any other value leaves
  // the flags the caller set. The device's current medium is added to the request in every case.
  switch (severity) {
    case 1:
      record->flags = 0x10001;
      break;
    case 2:
      record->flags = 0x20001;
      break;
    case 3:
      record->flags = 0x1040005;
      break;
    default:
      break;
  }
  record->objectIds[kAlertMediumObject] = device->currentMedium;
}

namespace {

// The storage behind the device cannot take a write: no space, a read-only file system, a pool
// with no cluster left. No other cartridge of the device cures that, so an alert would only
// keep the job waiting; the device ends for the job with the reason in its log.
bool StorageRefusesWrites(uint32_t status) {
  switch (status) {
    case DTB_MNT_STATUS_POOL_FULL:
    case SVC_OS_NO_SPACE:
    case SVC_READ_ONLY:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t PrvMNTProcessDefaultAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t status,
                                   uint32_t* severity, _tagDTBALERT_RQU* record) {
  // Tape alerts of a severity other than 3 only fill in the request and leave the device working.
  // Severity 3, like every status outside the tape alert range, goes on to release the device.
  if (status >= DTB_MNT_TAPE_ALERT_FIRST && status <= DTB_MNT_TAPE_ALERT_LAST) {
    LclMNTSetupTapeAlert(context, device, *severity, record);
    if (*severity != 3) return SVC_OK;
  }
  if (status == DTB_MNT_STATUS_NOT_ALLOCATED || StorageRefusesWrites(status))
    LclMntMarkDeviceAsDead(context, device);
  // Started without waiting, since this may run inside a preparation that the release has to wait
  // for. The disconnect step is left out, so the device stays connected and the release doesn't
  // cancel the alert about to be raised.
  SUP_IGNORE_STATUS(PrvMNTDeinitLockedTaskDevice(
      context, device, DTB_RELEASE_CLOSE | DTB_RELEASE_BUFFER | DTB_RELEASE_DISMOUNT, 1));
  *severity = 3;
  return SVC_OK;
}

void LclMntMarkDeviceAsDead(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  device->state |= DTB_DEV_DEAD;
  // A pending code is written to the job's log as the reason and then cleared, which also makes a
  // following PrvMNTRaiseAlert return without raising anything. Needs the task lock held.
  if (device->alertCode != 0) {
    const uint32_t code = device->alertCode;
    SUP_IGNORE_STATUS(InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, code,
                                  device->head.name);
    }));
  }
  device->alertCode = 0;
}

uint32_t PrvMNTRaiseAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t severity,
                          _tagDTBALERT_RQU* record) {
  if (device->alertCode == 0) return SVC_OK;
  DTBTASK* task = context->task;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Raising alert %ld on device %s", static_cast<long>(record->code),
      device->head.name);
  SVC_HANDLE alert = 0;
  const uint32_t status = InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsRaiseAlert(&task->request, record, &alert);
  });
  if (status != SVC_OK) return status;
  // Only an alert of severity 3 is kept in the device, so only such an alert is later asked for a
  // reply, mailed or cancelled; others are raised and not followed further.
  if (severity == 3) {
    device->alert = alert;
    device->alertCode = record->code;
    device->alertMailed = 0;
  }
  return status;
}

// Asks once whether the device's alert was answered. Any failure to get a reply leaves the alert
// in place and gives the mail its chance, with the task lock dropped for it. A cancel reply ends
// the device for the job with SVC_NO_MORE; other replies let its media elements be checked again.
uint32_t PrvMNTProcessDeviceAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  if (device->alert == 0) return SVC_OK;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  DTBALERT_RPL reply{};
  const SVC_HANDLE alert = device->alert;
  const uint32_t status = InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetAlertReply(&task->request, alert, &reply);
  });
  if (status != SVC_OK) {
    PrvTaskUnlocked unlocked(task);
    SUP_IGNORE_STATUS(LclEmailAlert(context, device));
    return status;
  }
  device->alert = 0;
  device->alertCode = 0;
  device->alertMailed = 0;
  device->state &= ~uint32_t{DTB_DEV_EJECTED};
  if (reply.value == DTB_MNT_REPLY_CANCEL) {
    LclMntMarkDeviceAsDead(context, device);
    return SVC_NO_MORE;
  }
  PrvTSKResetCheckForAllElementsLocked(device);
  return SVC_OK;
}

uint32_t LclEmailAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  char recipients[kRecipientsBytes + 1] = {};
  std::memcpy(recipients, task->logOptions + kRecipientsAt, kRecipientsBytes);
  const uint32_t format = bytes::GetU32(task->logOptions) & kMailFormatMask;
  SVC_HANDLE alert = 0;
  PrvWithTaskLock(task, [&] {
    // An alert already mailed reads as none here, so calls repeated while a reply is awaited do
    // nothing more.
    alert = device->alertMailed == 0 ? device->alert : 0;
    return 0;
  });
  if (alert == 0 || recipients[0] == '\0') return SVC_OK;
  _tagDTBALERT_RQU record{};
  uint32_t status = InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetAlertRequest(&task->request, alert, &record);
  });
  if (status != SVC_OK) return status;
  uint32_t now = 0;
  status = SvcGetLocalSystemTime(&now);
  if (status != SVC_OK) return status;
  // Summed in 64 bits, so a raise time near the top of the 32-bit range can't wrap and make the
  // alert look old. An alert that is too young returns SVC_OK and remains to be mailed by a later
  // call.
  if (uint64_t{now} < uint64_t{record.timeRaised} + DTB_MNT_MAIL_AFTER_SECONDS) return SVC_OK;
  PrvWithTaskLock(task, [&] {
    // Marked before the mail is built, so a failure to render or send isn't retried for this
    // alert.
    device->alertMailed = 1;
    return 0;
  });
  SVC_HANDLE stream = 0;
  status = EntAllocateMemoryStream(
      task->clientView, format == kMailFormatOther ? kMailStreamOther : kMailStream, 0, &stream);
  if (status != SVC_OK) return status;
  // The render reads the alert's objects from the catalog.
  status = InCatalog(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsRenderAlert(stream, &record); });
  if (status == SVC_OK)
    status = InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsSendEmailStream(recipients, stream);
    });
  SUP_IGNORE_STATUS(EntReleaseMemoryStream(stream));
  return status;
}

uint32_t PrvMNTCancelDeviceAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  uint32_t status = SVC_OK;
  if (device->alert != 0) {
    DTBTASK* task = context->task;
    const SVC_HANDLE alert = device->alert;
    status = InCatalog(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsCancelAlert(&task->request, alert); });
  }
  // The device forgets the alert even when the catalog couldn't cancel it; the caller gets that
  // status, but the device is no longer held up by the alert. Called with the task lock held.
  device->alert = 0;
  device->alertCode = 0;
  device->alertMailed = 0;
  device->state &= ~uint32_t{DTB_DEV_EJECTED};
  return status;
}

void PrvMNTResetMediaCheck(DTBMNT_CTX* context, SVC_TAGGED_LIST* devices, uint32_t right) {
  DTBTASK* task = context->task;
  for (SVC_LIST_ITEM* at = devices->list.first; at != nullptr; at = at->next) {
    auto* device = reinterpret_cast<DTBTSK_DEVICE*>(at);
    const SVC_GUID id = device->head.item.tag;
    // A device for which the right check fails keeps its alert and its dead mark. The others lose
    // both and can be prepared again.
    if (InCatalog([&]() SUP_REQUIRES(PrvDatabaseLock()) {
          return DtbClsCheckRights(&task->request, nullptr, &id, right);
        }) != SVC_OK)
      continue;
    SUP_IGNORE_STATUS(PrvMNTCancelDeviceAlert(context, device));
    PrvTSKResetCheckForAllElementsLocked(device);
    device->state &= ~uint32_t{DTB_DEV_DEAD | DTB_DEV_PROCESS};
  }
}

// ---- Asynchronous reservations ----

uint32_t PrvMNTReserveForAsyncThread(DTBTASK* task, DTBTASK** pin) {
  // Each successful reservation holds back device releases of the context until
  // PrvMNTReleaseAsyncThreadReservation is called for it with the same pin.
  if (task == nullptr || pin == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = DtbClsCheckLockedTaskFlags(task);
  if (status != SVC_OK) return status;
  if (task->runnerData == nullptr) return SVC_BAD_ARGUMENT;
  DTBMNT_CTX* contexts[2] = {};
  uint32_t count = 0;
  if (!ReservedContexts(task, contexts, &count)) return SVC_BAD_ARGUMENT;
  // All contexts are tested before any is counted, so a refusal leaves no count behind.
  for (uint32_t i = 0; i < count; ++i)
    if (contexts[i]->finalRelease != 0) return SVC_STOP_REQUESTED;
  for (uint32_t i = 0; i < count; ++i) ++contexts[i]->reservations;
  // The pin goes with the thread, which gives it back through the release below.
  PrvTaskPin taken(task->handle);
  // Without the pin there is no reservation, so the counts just added are taken back; otherwise a
  // release of the devices would wait for them without end.
  status = taken.status();
  if (status != SVC_OK)
    for (uint32_t i = 0; i < count; ++i) --contexts[i]->reservations;
  *pin = taken.release();
  return status;
}

void PrvMNTReleaseAsyncThreadReservation(DTBTASK* task, DTBTASK** pin) {
  if (task == nullptr) return;
  DTBMNT_CTX* contexts[2] = {};
  uint32_t count = 0;
  if (task->runnerData == nullptr || !ReservedContexts(task, contexts, &count)) {
    if (task->runnerData == nullptr) SUP_IGNORE_STATUS(SvcEnterDebugger());
  }
  for (uint32_t i = 0; i < count; ++i) {
    // A count already at 0 means a release without its reservation. It is skipped, since
    // subtracting would wrap to 4294967295 and block every later device release.
    if (contexts[i]->reservations == 0) {
      SUP_IGNORE_STATUS(SvcEnterDebugger());
      continue;
    }
    --contexts[i]->reservations;
  }
  if (pin != nullptr && *pin != nullptr) SUP_IGNORE_STATUS(PrvPutTaskEx(nullptr, 0, pin));
  // Wakes a device release that waits for the count to reach 0. It comes after the pin is given
  // back and uses nothing of the task.
  PrvMNTSignalChange();
}
