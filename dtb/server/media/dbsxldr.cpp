// The loader manager: one entry per library being initialised, its work on the work pool, the
// restow of media left in drives and the timer that retries failures and drops released
// entries. Entries, ticks and starts change under the database lock; the work holds it only
// around catalog calls, never across a device controller call.
#include <atomic>
#include <cstring>

#include "dbsxctl_int.h"
#include "dbsxelem_int.h"
#include "dbsxldr_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/status.h"
#include "sup/handle.h"
#include "sup/pinned.h"
#include "sup/timer.h"
#include "sup/work.h"

namespace {

constexpr char kEntryTag[] = "Dtb: Loader entry";
constexpr char kTimerName[] = "Dtb: Loader manager";
constexpr char kWorkName[] = "Dtb: Loader init worker thread";
// The robot is a drive of the library allocated beside the loader's own allocation: the device
// controller counts such a drive on its loader only under a nonzero reservation key, which
// also lets it be allocated before the library is initialised.
constexpr uint32_t kRobotReservationKey = 1;

enum : uint32_t {
  ENTRY_FAILED = 0x1,   // the timer retries it
  ENTRY_RELEASE = 0x2,  // the timer releases it
};

struct LoaderEntry {
  SVC_HANDLE handle;
  std::atomic<uint32_t> flags;
  _tagDTBOBJECT loader;  // read when the entry is made: its id and element counts
};

using EntryPin = PrvPinned<LoaderEntry, HANDLE_TYPE_LOADER_ENTRY>;

std::atomic<SVC_HANDLE> g_timer{0};
std::atomic<DTB_LOADER_WORK_OBSERVER> g_observer{nullptr};

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

bool Stopping() {
  return DtbGlobals().databaseDeiniting.load() != 0;
}

// The first entry the visitor accepts, pinned; 64 when none.
template <typename Visit>
uint32_t FindEntry(Visit visit, SVC_HANDLE* found) {
  for (SVC_HANDLE handle = 0; SvcGetNextHandle(HANDLE_TYPE_LOADER_ENTRY, &handle) == SVC_OK;) {
    bool match = false;
    {
      EntryPin entry(handle);
      if (!entry.held()) continue;
      match = visit(*entry.get());
    }
    if (match) {
      *found = handle;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

uint32_t FindEntryOf(const SVC_GUID& loaderId, SVC_HANDLE* found) {
  return FindEntry(
      [&](const LoaderEntry& entry) { return DtbSameObjectId(entry.loader.objectId, loaderId); },
      found);
}

// Waits, with the database lock given up, until no work has the entry pinned.
uint32_t LclReleaseLoaderEntry(SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  void* object = nullptr;
  const uint32_t status =
      DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_LOADER_ENTRY, handle, 1, &object);
  if (status != SVC_OK) return status;
  return SvcReleaseHandle(HANDLE_TYPE_LOADER_ENTRY, handle);
}

// A registered loader's counts are the ones its registration reported last.
void TakeRegisteredCounts(_tagDTBOBJECT* loader) SUP_REQUIRES(PrvDatabaseLock()) {
  const PrvLoaderClassInfoPin info(loader->objectId);
  if (info.get() == nullptr) return;
  for (uint32_t word : {DTB_LOADER_DRIVES_WORD, DTB_LOADER_SLOTS_WORD, DTB_LOADER_PORTS_WORD})
    loader->otherInfo[word] = info->loader.words[word];
}

uint32_t MakeEntry(const SVC_GUID& loaderId, SVC_HANDLE* made) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_LOADER_ENTRY, sizeof(LoaderEntry), kEntryTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* entry = new (object) LoaderEntry{};
  entry->handle = handle;
  status = DtbClsGetObject(Engine(), &loaderId, 0, &entry->loader);
  if (status == SVC_OK) TakeRegisteredCounts(&entry->loader);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_LOADER_ENTRY, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_LOADER_ENTRY, handle));
    return status;
  }
  *made = handle;
  return SVC_OK;
}

// The element's state as its object's element status property tells it.
uint32_t ElementState(const SVC_GUID& loaderId, uint32_t element, uint32_t* state)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID id{};
  uint32_t status = DtbClsGetElementObjectId(Engine(), &loaderId, element, &id);
  uint8_t part[DTB_INV_STATUS_BYTES] = {};
  if (status == SVC_OK)
    status = DtbClsGetProperty(Engine(), &id, DTB_ELEMENT_STATUS_PROPERTY, sizeof part, 0, part);
  if (status == SVC_OK) *state = bytes::GetU32(part);
  return status;
}

// Moves the drive's medium into the first empty element of [first, first + count): 0 once
// moved, 1616 when none took it, else the failure that ended the search.
uint32_t MoveToFirstEmpty(const SVC_GUID& loaderId, SVC_HANDLE robot, uint32_t drive,
                          uint32_t first, uint32_t count) {
  for (uint32_t element = first; element < first + count; ++element) {
    uint32_t state = 0;
    uint32_t status = SVC_OK;
    {
      PrvDatabaseGuard lock;
      status = ElementState(loaderId, element, &state);
    }
    if (status != SVC_OK) return status;
    if (state != DTB_ELEMENT_STATE_EMPTY) continue;
    status = EntDcsMoveMedia(robot, drive, element);
    if (status == DTB_STATUS_ELEMENT_BUSY) continue;
    return status;
  }
  return DTB_STATUS_NO_FREE_ELEMENT;
}

uint32_t LclRestowMedia(const LoaderEntry& entry, SVC_HANDLE robot) {
  const _tagDTBOBJECT& loader = entry.loader;
  for (uint32_t drive = 0; drive < loader.otherInfo[DTB_LOADER_DRIVES_WORD]; ++drive) {
    uint32_t full = 0;
    uint32_t state = 0;
    uint32_t status = EntDcsGetElementStatus(robot, drive, &full, &state, 0, 0);
    if (status != SVC_OK) return status;
    if (full == 0) continue;
    status = MoveToFirstEmpty(loader.objectId, robot, drive, DTB_ELEMENT_FIRST_SLOT,
                              loader.otherInfo[DTB_LOADER_SLOTS_WORD]);
    if (status == DTB_STATUS_NO_FREE_ELEMENT)
      status = MoveToFirstEmpty(loader.objectId, robot, drive, DTB_ELEMENT_FIRST_PORT,
                                loader.otherInfo[DTB_LOADER_PORTS_WORD]);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Everything between allocating the loader and releasing it, on the work thread.
// The device controller's client resolves the library and the ticket through a catalog view.
// The device controller serves a library's init state, inventory and moves through a drive
// bound to it, never on the loader's own handle: they all go to the robot.
uint32_t RunInitialization(const LoaderEntry& entry, SVC_HANDLE view, SVC_HANDLE* loader,
                           SVC_HANDLE* robot) {
  const SVC_GUID& id = entry.loader.objectId;
  uint32_t status = EntDcsBindLoaderDevices(view, &id, 0);
  if (status == SVC_OK) status = EntDcsAllocateLoader(view, &id, 0, loader);
  if (status == SVC_OK) status = EntDcsAllocateDeviceEx(view, &id, 0, kRobotReservationKey, robot);
  if (status == SVC_OK) status = EntDcsSetLoaderInitState(*robot, DTB_LOADER_INIT_RUNNING, 0);
  if (status == SVC_OK) status = EntDcsInitializeLoader(*robot, 1);
  if (status == SVC_OK) status = LclRestowMedia(entry, *robot);
  if (status == SVC_OK) status = EntDcsSetLoaderInitState(*robot, DTB_LOADER_INIT_DONE, 0);
  if (status != SVC_OK && *robot != 0)
    SUP_IGNORE_STATUS(EntDcsSetLoaderInitState(*robot, DTB_LOADER_INIT_FAILED, status));
  return status;
}

uint32_t LclLdrInitializeWork(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (Stopping()) return SVC_STOP_REQUESTED;
  if (count < 1) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = arguments[0].value.handle;
  EntryPin pin(handle);
  if (!pin.held()) return SVC_OK;
  LoaderEntry* entry = pin.get();
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  uint32_t status = SVC_OK;
  {
    PrvDatabaseGuard lock;
    status = DtbClsAllocateContext(nullptr, &context, &view, nullptr);
  }
  SVC_HANDLE loader = 0;
  SVC_HANDLE robot = 0;
  if (status == SVC_OK) status = RunInitialization(*entry, view, &loader, &robot);
  if (robot != 0) SUP_IGNORE_STATUS(EntDcsReleaseDeviceEx(robot, 1));
  if (loader != 0) SUP_IGNORE_STATUS(EntDcsReleaseLoaderEx(loader, 1));
  const SVC_GUID id = entry->loader.objectId;
  const uint32_t state = status == SVC_OK ? DTB_LOADER_INIT_DONE : DTB_LOADER_INIT_FAILED;
  {
    PrvDatabaseGuard lock;
    if (context != 0) SUP_IGNORE_STATUS(DtbClsReleaseContext(context, view, nullptr));
    if (status != SVC_OK) entry->flags.fetch_or(ENTRY_FAILED);
    SUP_IGNORE_STATUS(PrvSetLoaderInitState(&id, state, status));
  }
  SUP_IGNORE_STATUS(pin.reset());
  const DTB_LOADER_WORK_OBSERVER observer = g_observer.load();
  if (observer != nullptr) observer(&id, state, status);
  return SVC_OK;
}

uint32_t LclInitLoaderEntry(SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  if (Stopping()) return SVC_STOP_REQUESTED;
  EntryPin entry(handle);
  uint32_t status = entry.status();
  if (status != SVC_OK) return status;
  if ((entry->flags.load() & ENTRY_RELEASE) == 0) {
    entry->flags.fetch_and(~uint32_t{ENTRY_FAILED});
    const SVC_GUID& id = entry->loader.objectId;
    status = PrvSetLoaderInitState(&id, DTB_LOADER_INIT_RUNNING, 0);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_HANDLE;
    argument.value.handle = handle;
    SVC_HANDLE item = 0;
    if (status == SVC_OK)
      status = SvcSubmitWork(LclLdrInitializeWork, kWorkName, 0, 1, &argument, &item);
    if (status == SVC_OK) {
      SUP_IGNORE_STATUS(SvcDetachWork(item));
    } else {
      entry->flags.fetch_or(ENTRY_FAILED);
      SUP_IGNORE_STATUS(PrvSetLoaderInitState(&id, DTB_LOADER_INIT_FAILED, status));
    }
  }
  return status;
}

uint32_t LclLoaderManager(uint32_t, SVC_VARIANT*) {
  SUP_IGNORE_STATUS(PrvRunLoaderManagerTick());
  return SVC_OK;
}

// Every entry whose flags carry the bit, in handle order.
template <typename Act>
void ForEachFlagged(uint32_t bit, Act act) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE next = 0;
  while (FindEntry(
             [&](const LoaderEntry& entry) {
               return entry.handle > next && (entry.flags.load() & bit) != 0;
             },
             &next) == SVC_OK)
    act(next);
}

}  // namespace

uint32_t PrvGetLoaderInitState(const SVC_GUID* loaderId, uint32_t* state, uint32_t* status) {
  DTBOBJ_PRI primary{};
  const uint32_t result = DtbClsReadPrimary(Engine(), loaderId, &primary);
  if (result != SVC_OK) return result;
  if (state != nullptr) *state = primary.otherInfo[DTB_LOADER_INIT_STATE_WORD];
  if (status != nullptr) *status = primary.otherInfo[DTB_LOADER_INIT_STATUS_WORD];
  return SVC_OK;
}

uint32_t PrvSetLoaderInitState(const SVC_GUID* loaderId, uint32_t state, uint32_t status) {
  DTBOBJ_PRI primary{};
  const uint32_t result = DtbClsReadPrimary(Engine(), loaderId, &primary);
  if (result != SVC_OK) return result;
  primary.otherInfo[DTB_LOADER_INIT_STATE_WORD] = state;
  primary.otherInfo[DTB_LOADER_INIT_STATUS_WORD] = status;
  return DtbClsWritePrimary(Engine(), loaderId, &primary);
}

uint32_t PrvLoaderInitialize(const SVC_GUID* loaderId, uint32_t force) {
  if (Stopping()) return SVC_OK;
  uint32_t state = 0;
  uint32_t status = PrvGetLoaderInitState(loaderId, &state, nullptr);
  if (status != SVC_OK) return status;
  if (state == DTB_LOADER_INIT_RUNNING || (state == DTB_LOADER_INIT_DONE && force == 0))
    return SVC_OK;
  SVC_HANDLE handle = 0;
  if (FindEntryOf(*loaderId, &handle) == SVC_OK) {
    bool released = false;
    {
      EntryPin entry(handle);
      released = entry.held() && (entry->flags.load() & ENTRY_RELEASE) != 0;
    }
    if (released) {
      status = LclReleaseLoaderEntry(handle);
      if (status != SVC_OK) return status;
      handle = 0;
    }
  }
  if (handle == 0) {
    status = MakeEntry(*loaderId, &handle);
    if (status != SVC_OK) return status;
  }
  return LclInitLoaderEntry(handle);
}

uint32_t PrvLoaderDeinitialize(const SVC_GUID* loaderId) {
  SVC_HANDLE handle = 0;
  if (FindEntryOf(*loaderId, &handle) != SVC_OK) return SVC_NOT_FOUND;
  EntryPin entry(handle);
  if (!entry.held()) return SVC_NOT_FOUND;
  entry->flags.fetch_or(ENTRY_RELEASE);
  return entry.reset();
}

uint32_t PrvRunLoaderManagerTick() {
  if (Stopping()) return SVC_STOP_REQUESTED;
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  ForEachFlagged(ENTRY_RELEASE, [](SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
    SUP_IGNORE_STATUS(LclReleaseLoaderEntry(handle));
  });
  ForEachFlagged(ENTRY_FAILED, [](SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
    SUP_IGNORE_STATUS(LclInitLoaderEntry(handle));
  });
  return SVC_OK;
}

uint32_t PrvInitLoaderManager(uint64_t) {
  SVC_HANDLE timer = 0;
  const uint32_t status =
      SvcAllocateTimerEx(LclLoaderManager, kTimerName, DTB_LOADER_TIMER_MS, 1, 0, nullptr, &timer);
  if (status != SVC_OK) return status;
  g_timer.store(timer);
  return SVC_OK;
}

uint32_t PrvDeinitLoaderManager() {
  const SVC_HANDLE timer = g_timer.exchange(0);
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  PrvDatabaseGuard lock;
  if (!lock.held()) return SVC_OK;
  for (SVC_HANDLE handle = 0; SvcGetNextHandle(HANDLE_TYPE_LOADER_ENTRY, &handle) == SVC_OK;)
    SUP_IGNORE_STATUS(LclReleaseLoaderEntry(handle));
  return SVC_OK;
}

uint32_t PrvInitDeviceManager(uint64_t) {
  return SVC_OK;
}

uint32_t PrvDeinitDeviceManager() {
  return SVC_OK;
}

void PrvSetLoaderWorkObserver(DTB_LOADER_WORK_OBSERVER observer) {
  g_observer.store(observer);
}
