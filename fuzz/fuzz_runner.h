// A running backup's runner context for the fuzz targets over the mount code and its signals:
// a task that holds a real task handle (so reservations pin it), a media list, and a device
// list of ready device handles (so the preparation, release and change threads pin them and a
// drive sees the other drives of its loader): two drives in one loader, a stand-alone drive
// and a virtual tape. No device controller or catalog answers: every call out fails with its
// status, as for a connection that went.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbsx_int.h"
#include "dbsxbootres_int.h"
#include "dbsxbvr_int.h"
#include "dbsxmnt_int.h"
#include "dbsxtsklist_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "fuzz_files.h"
#include "sup/handle.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace fuzz_runner {

using fuzz_files::Require;

constexpr uint32_t kDevices = 4;  // loader drives 0 and 1, stand-alone 2, virtual tape 3
constexpr uint32_t kMedia = 3;
constexpr uint32_t kLoaderDrives = 2;
constexpr uint32_t kTapeDrive = 0x251;
constexpr SVC_GUID kLoader{{0x1002, 0x55, 0, 1}};
constexpr SVC_GUID kHost{{0x1002, 0x33, 0, 1}};
constexpr SVC_GUID kStranger{{0x1002, 0x77, 0, 7}};

inline SVC_GUID DeviceId(uint32_t n) {
  return SVC_GUID{{0x1002, 0x44, 0, n + 1}};
}
inline SVC_GUID MediumId(uint32_t n) {
  return SVC_GUID{{0x1002, 0x66, 0, n + 1}};
}

template <typename Item, typename Visit>
void Each(SVC_TAGGED_LIST* list, Visit visit) {
  for (SVC_LIST_ITEM* at = list->list.first; at != nullptr; at = at->next)
    visit(*reinterpret_cast<Item*>(at));
}

template <typename Item>
Item* Find(SVC_TAGGED_LIST* list, const SVC_GUID& id) {
  void* item = nullptr;
  if (SvcFindTaggedItemInList(list, &id, &item) != SVC_OK) return nullptr;
  return static_cast<Item*>(item);
}

// The kernel with its thread manager (the device and change threads run), the support catalog
// and the catalog's database locks, once per process.
inline void Start(char* folder) {
  fuzz_files::StartKernelForFiles(folder);
  Require(PrvInitThreadManager() == SVC_OK);
  Require(PrvInitDatabaseLocks(0) == SVC_OK);
}

class Backup {
 public:
  Backup() {
    Require(SvcAllocateHandle(HANDLE_TYPE_TASK, sizeof(DTBTASK), "Fuzz task", &handle_,
                              reinterpret_cast<void**>(&task_)) == SVC_OK);
    std::memset(task_, 0, sizeof *task_);
    task_->handle = handle_;
    task_->state = DTB_TASK_RUNNING;
    task_->jobClass = CNT_JOB_BACKUP;
    Require(SvcAllocateResourceLockEx("Fuzz task lock", &task_->mutex, &task_->pMutex) == SVC_OK);
    Require(SvcAllocateSignalEvent("Fuzz task wake", &task_->wakeEvent) == SVC_OK);
    Require(SvcSetHandleReady(HANDLE_TYPE_TASK, handle_) == SVC_OK);
    bvr_.task = task_;
    bvr_.mount.task = task_;
    bvr_.mount.mediaList = &bvr_.media;
    Require(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &bvr_.media) == SVC_OK);
    Require(SvcInitializeTaggedListEx(0, HANDLE_TYPE_TASK_DEVICE, DTB_TSK_DEVICE_BYTES,
                                      &bvr_.devices) == SVC_OK);
    for (uint32_t m = 0; m < kMedia; ++m) {
      void* item = nullptr;
      const SVC_GUID id = MediumId(m);
      Require(SvcAddTaggedItemToList(&bvr_.media, &id, &item) == SVC_OK);
      auto* entry = static_cast<DTBTSK_MEDIA*>(item);
      entry->head.classId = OBJ_MEDIA;
      std::memcpy(entry->head.name, "Weekly", 7);
    }
    for (uint32_t d = 0; d < kDevices; ++d) {
      void* item = nullptr;
      const SVC_GUID id = DeviceId(d);
      Require(SvcAddTaggedItemToList(&bvr_.devices, &id, &item) == SVC_OK);
      auto* device = static_cast<DTBTSK_DEVICE*>(item);
      device->task = handle_;
      device->host = kHost;
      device->head.classId = d == 3 ? uint32_t{DTB_CLASS_VIRTUAL_TAPE} : kTapeDrive;
      std::memcpy(device->head.name, "Drive", 6);
      device->state = DTB_DEV_CONNECTED | DTB_DEV_READY | DTB_DEV_PREPARED | DTB_DEV_OPEN;
      if (d < kLoaderDrives) {
        device->state |= DTB_DEV_IN_LOADER;
        device->loader = kLoader;
        device->driveElement = 1 + d;
      }
      device->currentMedium = MediumId(d % kMedia);
      Require(SvcSetHandleReady(HANDLE_TYPE_TASK_DEVICE, device->head.item.handle) == SVC_OK);
    }
    task_->runnerData = &bvr_;
  }

  ~Backup() {
    {
      const PrvTaskGuard lock(task_);
      Settle();
      Require(PrvTSKDeinitDeviceList(task_, &bvr_.devices) == SVC_OK);
    }
    Require(SvcDeinitializeTaggedList(&bvr_.media) == SVC_OK);
    void* object = nullptr;
    Require(SvcSetHandleNotReady(HANDLE_TYPE_TASK, handle_, &object) == SVC_OK);
    Require(SvcReleaseSignalEvent(task_->wakeEvent) == SVC_OK);
    Require(SvcReleaseResourceLockEx(task_->mutex, &task_->pMutex) == SVC_OK);
    Require(SvcReleaseHandle(HANDLE_TYPE_TASK, handle_) == SVC_OK);
  }

  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  DTBTASK* Task() { return task_; }
  DTBTSK_BVR* Runner() { return &bvr_; }
  DTBMNT_CTX* Mount() { return &bvr_.mount; }
  DTBTSK_DEVICE* Device(uint32_t n) {
    return Find<DTBTSK_DEVICE>(&bvr_.devices, DeviceId(n % kDevices));
  }
  DTBTSK_MEDIA* Medium(uint32_t n) { return Find<DTBTSK_MEDIA>(&bvr_.media, MediumId(n % kMedia)); }

  // Task lock held: until no handler works on the context and no device thread runs. Each
  // thread's calls out fail at once, so the wait is short; a stop ends any retry.
  void Settle() {
    const uint32_t busy = DTB_DEV_PREPARING | DTB_DEV_RELEASING | DTB_DEV_CHANGING;
    for (;;) {
      bool running = bvr_.mount.reservations != 0;
      Each<DTBTSK_DEVICE>(&bvr_.devices,
                          [&](DTBTSK_DEVICE& d) { running = running || (d.state & busy) != 0; });
      if (!running) return;
      PrvMNTWaitForChangeLocked(task_, DTB_MNT_HANDOFF_STEP_MS);
    }
  }

 private:
  SVC_HANDLE handle_ = 0;
  DTBTASK* task_ = nullptr;
  DTBTSK_BVR bvr_{};
};

}  // namespace fuzz_runner
