// Fuzzes the copy task's signals: any 228-byte record of kind 64, 66 or 67 reaches a copy
// task's handlers with the task lock held, naming the task's drives and media or anything else.
// The answer is a status; a copied object counts once when answered 0 and not at all when
// refused, and an end signal changes only the drive it names. The restore and verify kinds (32
// to 39) are not the copy task's: they are answered 3 and change nothing. The task image has no
// hive here (no catalog files): a write fails, except for the fixed objects the image never
// keeps.
//
// Input: byte 0 the kind (mod the table), byte 1 which ids the record names (bits: source
// drive, target drive, target medium), the rest the record from byte 4 on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "dbsx_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxrvr_int.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "fuzz_files.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace {

using fuzz_files::Require;

constexpr uint32_t kKinds[] = {
    DTB_SIGNAL_TASK_FLAGS,     DTB_SIGNAL_COPY_OBJECT,     DTB_SIGNAL_COPY_END,
    DTB_SIG_RV_GET_TASK_FLAGS, DTB_SIG_RV_ALLOCATE_STREAM, DTB_SIG_RV_RELEASE_STREAM,
    DTB_SIG_RV_DEVICE_END,     DTB_SIG_RV_NEXT_ITEM,       DTB_SIG_RV_SET_OBJECT,
    DTB_SIG_RV_OBJECT_FAIL,    DTB_SIG_RV_OBJECT_COMPLETE};
constexpr SVC_GUID kSource{{0x1002, 1, 1, 1}};
constexpr SVC_GUID kTarget{{0x1002, 1, 1, 2}};
constexpr SVC_GUID kMedium{{0x1002, 1, 1, 3}};
constexpr SVC_GUID kCopy{{0x1002, 1, 1, 4}};
char g_folder[] = "/tmp/krcopysigXXXXXX";

DTBTASK* g_task = nullptr;
DTBTSK_COPY* g_copy = nullptr;
DTBTSK_DEVICE* g_source = nullptr;
DTBTSK_DEVICE* g_target = nullptr;
DTBTSK_MEDIA* g_medium = nullptr;

template <typename Item>
Item* AddItem(SVC_TAGGED_LIST* list, const SVC_GUID& id) {
  void* item = nullptr;
  Require(SvcAddTaggedItemToList(list, &id, &item) == SVC_OK);
  return static_cast<Item*>(item);
}

void Start() {
  fuzz_files::StartKernelForFiles(g_folder);
  Require(PrvInitDatabaseLocks(0) == SVC_OK);
  g_task = new DTBTASK();
  Require(SvcAllocateResourceLockEx("Fuzz task lock", &g_task->mutex, &g_task->pMutex) == SVC_OK);
  g_task->jobClass = CNT_JOB_COPY;
  g_copy = new DTBTSK_COPY();
  g_copy->task = g_task;
  for (SVC_TAGGED_LIST* list : {&g_copy->sourceDevices, &g_copy->destinationDevices})
    Require(SvcInitializeTaggedList(0, DTB_TSK_DEVICE_BYTES, list) == SVC_OK);
  for (SVC_TAGGED_LIST* list : {&g_copy->sourceMedia, &g_copy->destinationMedia})
    Require(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, list) == SVC_OK);
  g_source = AddItem<DTBTSK_DEVICE>(&g_copy->sourceDevices, kSource);
  g_target = AddItem<DTBTSK_DEVICE>(&g_copy->destinationDevices, kTarget);
  g_medium = AddItem<DTBTSK_MEDIA>(&g_copy->sourceMedia, kMedium);
  AddItem<DTBTSK_MEDIA>(&g_copy->destinationMedia, kCopy);
  g_source->currentMedium = kMedium;
  g_target->currentMedium = kCopy;
  g_copy->figures.push_back(DTBCPY_FIGURES{g_source, SVC_GUID{}, 0, 0, {}});
  g_copy->listsBuilt = true;
  g_task->runnerData = g_copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (Start(), true);
  Require(started);
  if (size < 2) return 0;
  std::vector<uint8_t> bytes(DTB_TSK_SIG_BYTES, 0);
  std::memcpy(bytes.data() + 4, data + 2, std::min(size - 2, bytes.size() - 4));
  DTBTSK_SIG signal{};
  Require(DtbClsGet_DTBTSK_SIG(bytes.data(), DTB_TSK_SIG_BYTES, &signal) == SVC_OK);
  signal.code = kKinds[data[0] % std::size(kKinds)];
  if ((data[1] & 0x1) != 0) signal.streamId = kSource;
  if ((data[1] & 0x2) != 0) DtbPutObjectId(signal.specific68, kTarget);
  if ((data[1] & 0x4) != 0) signal.signalObjectId2 = kCopy;
  g_source->state = (data[1] & 0x8) != 0 ? uint32_t{DTB_DEV_DROPPED} : 0u;
  g_source->alertCode = 0;
  g_medium->counts = DTBTSK_COUNTS{};
  g_copy->figures[0].objects = 0;
  const uint32_t targetState = g_target->state;

  {
    const PrvTaskGuard lock(g_task);
    uint32_t status = SVC_OK;
    switch (signal.code) {
      case DTB_SIGNAL_TASK_FLAGS:
        status = PrvCatch_ICRGetTaskFlags(g_task, &signal);
        Require(status == SVC_OK);
        break;
      case DTB_SIGNAL_COPY_OBJECT: {
        status = PrvCatch_CpyCompletedObject(g_task, &signal);
        // Counted once when answered 0 (the image keeps no record of fixed objects, so those
        // pass), else not at all.
        const uint32_t counted = status == SVC_OK ? 1 : 0;
        Require(g_medium->counts.count[1] == counted && g_copy->figures[0].objects == counted);
        break;
      }
      case DTB_SIGNAL_COPY_END: {
        const bool named = DtbSameObjectId(signal.streamId, kSource);
        const bool dropped = (g_source->state & DTB_DEV_DROPPED) != 0;
        status = PrvCatch_CpyDeviceEnd(g_task, &signal);
        Require(status == SVC_OK);
        Require(((g_source->state & DTB_DEV_PROCESS) != 0) == (named && !dropped));
        break;
      }
      default: {
        const uint32_t sourceState = g_source->state;
        status = PrvCatch_RstVerSignal(g_task, &signal);
        Require(status == SVC_NOT_HANDLED);
        Require(g_source->state == sourceState && g_medium->counts.count[1] == 0 &&
                g_copy->figures[0].objects == 0);
        break;
      }
    }
    Require(g_target->state == targetState);
  }
  return 0;
}
