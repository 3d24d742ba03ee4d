// Host connections, object monitors, media signals and the template rebuild: a connection to
// the machine that holds a catalog object, a timer that watches objects for change, and the
// requests SIGNAL_NEW_MEDIA and REBUILD_PROFILE.
#include <atomic>
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxhost_int.h"
#include "dtb/client.h"
#include "dtb/hive.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/netaddr.h"
#include "sup/status.h"
#include "sup/timer.h"

namespace {

constexpr char kMonitorTag[] = "Dtb: Object monitor handle";
constexpr char kMonitorTimer[] = "Dtb: Object monitor timer";
constexpr char kInfoPurpose[] = "Dtb: Get Connection Info";
constexpr uint32_t kAddressAt = 16;

constinit std::atomic<DTB_HOST_PROVER> g_prover{nullptr};

// The monitor record behind its handle: the set-up, the timer, and per object the last known
// record and room for a fresh one.
struct MonitoredObject {
  SVC_GUID id;
  _tagDTBOBJECT lastKnown;
  _tagDTBOBJECT fresh;
};

struct DTB_MONITOR {
  SVC_HANDLE view;
  SVC_HANDLE instance;
  DTB_MONITOR_CALLBACK callback;
  uint8_t data[DTB_MONITOR_DATA_BYTES];
  SVC_HANDLE timer;
  uint32_t count;
  MonitoredObject objects[1];
};

using PinnedMonitor = PrvPinned<DTB_MONITOR, HANDLE_TYPE_ENTMON>;

uint32_t MonitorBytes(uint32_t count) {
  return static_cast<uint32_t>(offsetof(DTB_MONITOR, objects) + count * sizeof(MonitoredObject));
}

// Records compare in their wire form, so padding or stale bytes behind a name never count.
bool Differs(const _tagDTBOBJECT& a, const _tagDTBOBJECT& b) {
  uint8_t wireA[sizeof(_tagDTBOBJECT) + 8] = {};
  uint8_t wireB[sizeof(_tagDTBOBJECT) + 8] = {};
  uint32_t lengthA = 0;
  uint32_t lengthB = 0;
  if (DtbClsPut_DTBOBJECT(&a, sizeof wireA, wireA, &lengthA) != SVC_OK ||
      DtbClsPut_DTBOBJECT(&b, sizeof wireB, wireB, &lengthB) != SVC_OK)
    return std::memcmp(&a, &b, sizeof a) != 0;
  return lengthA != lengthB || std::memcmp(wireA, wireB, lengthA) != 0;
}

void ReleaseMonitor(SVC_HANDLE handle) {
  void* object = nullptr;
  if (SvcSetHandleNotReady(HANDLE_TYPE_ENTMON, handle, &object) != SVC_OK) return;
  const auto* monitor = static_cast<DTB_MONITOR*>(object);
  if (monitor != nullptr && monitor->timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(monitor->timer));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ENTMON, handle));
}

// Opens a connection of the purpose to the object's machine, runs `use` on it and releases it.
template <typename Use>
uint32_t WithObjectConnection(SVC_HANDLE view, const SVC_GUID* objectId, Use use) {
  SVC_HANDLE connection = 0;
  uint32_t status = EntAllocateObjectConnection(view, objectId, kInfoPurpose, &connection);
  if (status != SVC_OK) return status;
  status = use(connection);
  SUP_IGNORE_STATUS(EntReleaseObjectConnection(connection));
  return status;
}

}  // namespace

_tagSYSADR PrvGetMachineAddress(const uint8_t* property) {
  const uint8_t* at = property + kAddressAt;
  _tagSYSADR address{};
  std::memcpy(address.address, at, sizeof address.address);
  address.family = bytes::GetU32(at + 32);
  address.port = bytes::GetU32(at + 36);
  return address;
}

uint32_t EntAllocateObjectConnection(SVC_HANDLE view, const SVC_GUID* objectId, const char* purpose,
                                     SVC_HANDLE* connection) {
  if (objectId == nullptr || connection == nullptr) return SVC_BAD_ARGUMENT;
  *connection = 0;
  _tagDTBOBJECT object{};
  uint32_t status = EntGetObject(view, objectId, 0, &object);
  if (status != SVC_OK) return status;
  SVC_GUID hostId{};
  status = EntGetHostObjectId(view, objectId, &hostId);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT machine{};
  status = EntGetObject(view, &hostId, 0, &machine);
  if (status != SVC_OK) return status;
  if ((machine.flags & DTB_MACHINE_REACHABLE) == 0) return DTB_STATUS_MACHINE_UNREACHABLE;
  uint8_t property[DTB_PROPERTY_ADDRESS_BYTES] = {};
  status = EntGetProperty(view, &hostId, DTB_PROPERTY_ADDRESS, sizeof property, 0, property);
  if (status != SVC_OK) return status;
  const _tagSYSADR address = PrvGetMachineAddress(property);
  status = SvcAllocateConnection(&address, purpose, connection);
  if (status != SVC_OK) {
    *connection = 0;
    return status == DTB_STATUS_CONNECTION_LOST ? uint32_t{DTB_STATUS_MACHINE_UNREACHABLE} : status;
  }
  return PrvBindObjectConnection(hostId, connection);
}

uint32_t PrvBindObjectConnection(const SVC_GUID& hostId, SVC_HANDLE* connection) {
  const DTB_HOST_PROVER prover = g_prover.load();
  const uint32_t status = prover != nullptr ? prover(*connection, &hostId) : uint32_t{SVC_OK};
  if (status == SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseConnection(*connection));
  *connection = 0;
  return status;
}

DTB_HOST_PROVER EntSetHostProver(DTB_HOST_PROVER prover) {
  return g_prover.exchange(prover);
}

uint32_t EntReleaseObjectConnection(SVC_HANDLE connection) {
  return SvcReleaseConnection(connection);
}

uint32_t EntEnumConnections(SVC_HANDLE view, const SVC_GUID* objectId,
                            SVC_CONNECTION_ENUM_CALLBACK callback, void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  return WithObjectConnection(view, objectId, [&](SVC_HANDLE connection) {
    return SvcEnumConnections(connection, callback, user);
  });
}

uint32_t EntGetConnectionInfo(SVC_HANDLE view, const SVC_GUID* objectId, SVC_HANDLE remote,
                              SYSCONINF* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  return WithObjectConnection(view, objectId, [&](SVC_HANDLE connection) {
    return SvcGetConnectionInfo(connection, remote, info);
  });
}

uint32_t LclMonitorService(uint32_t, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return SVC_OK;
  PinnedMonitor monitor(arguments[0].value.handle);
  if (monitor.status() != SVC_OK) return SVC_OK;
  if (monitor->instance != 0 && SvcIsInstanceRunningByHandle(monitor->instance) == 0) return SVC_OK;
  for (uint32_t i = 0; i < monitor->count; ++i) {
    MonitoredObject& watched = monitor->objects[i];
    if (EntGetObject(monitor->view, &watched.id, 0, &watched.fresh) != SVC_OK) continue;
    if (!Differs(watched.lastKnown, watched.fresh)) continue;
    SUP_IGNORE_STATUS(monitor->callback(0, &watched.lastKnown, &watched.fresh, monitor->data));
    watched.lastKnown = watched.fresh;
  }
  return SVC_OK;
}

uint32_t EntAllocateMonitoredObject(SVC_HANDLE view, const DTB_MONITOR_SETUP* setup, uint32_t count,
                                    const SVC_GUID* objectIds, uint32_t interval,
                                    SVC_HANDLE timerOwner, SVC_HANDLE* monitor) {
  if (monitor == nullptr) return SVC_BAD_ARGUMENT;
  *monitor = 0;
  if (view == 0 || count == 0 || objectIds == nullptr || setup == nullptr ||
      setup->callback == nullptr)
    return SVC_BAD_ARGUMENT;
  if (count > (UINT32_MAX - offsetof(DTB_MONITOR, objects)) / sizeof(MonitoredObject))
    return SVC_NO_MEMORY;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_ENTMON, MonitorBytes(count), kMonitorTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTB_MONITOR*>(object);
  record->view = view;
  record->instance = setup->instance;
  record->callback = setup->callback;
  std::memcpy(record->data, setup->data, sizeof record->data);
  record->count = count;
  for (uint32_t i = 0; i < count && status == SVC_OK; ++i) {
    record->objects[i].id = objectIds[i];
    status = EntGetObject(view, &objectIds[i], 0, &record->objects[i].lastKnown);
  }
  SVC_VARIANT user{};
  user.type = SVC_VT_HANDLE;
  user.value.handle = handle;
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_ENTMON, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ENTMON, handle));
    return status;
  }
  status = SvcAllocateTimer(LclMonitorService, kMonitorTimer, interval, timerOwner, &user,
                            &record->timer);
  if (status != SVC_OK) {
    ReleaseMonitor(handle);
    return status;
  }
  *monitor = handle;
  return SVC_OK;
}

uint32_t EntReleaseMonitoredObject(SVC_HANDLE* monitor) {
  if (monitor == nullptr || *monitor == 0) return SVC_BAD_ARGUMENT;
  ReleaseMonitor(*monitor);
  *monitor = 0;
  return SVC_OK;
}

uint32_t EntSignalNewMediaCreated(SVC_HANDLE view, uint32_t signal, const DCSMED* media) {
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  if (signal != DTB_SIGNAL_MEDIA_FORMATTED && signal != DTB_SIGNAL_MEDIA_IMPORTED)
    return SVC_BAD_ARGUMENT;
  DCSMED wire = *media;
  DcsClsByteOrder_DCSMED(&wire);
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DTB_SIGNAL_NEW_MEDIA_BYTES] = {};
    bytes::PutU64(body, serverView);
    bytes::PutU32(body + 8, signal);
    const uint32_t status = DcsClsPut_DCSMED(&wire, DCS_MEDIA_RECORD_BYTES, body + 12);
    if (status != SVC_OK) return status;
    return PrvDtbRequest(connection, DTB_REQUEST_SIGNAL_NEW_MEDIA, body, sizeof body,
                         {nullptr, 0, false, true});
  });
}

uint32_t EntRebuildProfile(SVC_HANDLE view) {
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[8] = {};
    bytes::PutU64(body, serverView);
    return PrvDtbRequest(connection, DTB_REQUEST_REBUILD_PROFILE, body, sizeof body,
                         {nullptr, 0, false});
  });
}
