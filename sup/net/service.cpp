// Service registry and dispatch: 64 slots binding service ids to the instances that serve
// them, the hand-over of a received request to its instance, and the request-table dispatch
// every service module's I/O entry uses.
//
// Locking. The global-data lock guards the slots. A request finds its slot, pins the instance
// and counts itself on the service record under that lock in one step, so once a
// deregistration has cleared the slot no new request can reach the service, and the
// deregistration waits only for those already counted. A count drops without the lock except
// the last, so the record cannot be freed under a request that is leaving. No lock is held
// while the driver runs. Lock order: the global-data lock, then a handle group lock, then the
// memory lock.
#include "sup/service.h"

#include <atomic>
#include <new>

#include "driver_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "semaphore_int.h"
#include "service_int.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr const char* kRecordTag = "Sup: Service Control";
constexpr uint32_t kDefaultReportMs = 180000;
constexpr uint32_t kRegistrationWordServiceId = 8;
constexpr uint32_t kRegistrationWordArgument = 9;
constexpr uint32_t kCommandIdMask = 0xFFFF;

// Kept by a slot from registration to deregistration; a request in flight holds it past the
// clearing of its slot, so it is freed only once `running` is 0.
struct ServiceRecord {
  uint32_t serviceId;
  uint32_t argument;
  std::atomic<uint32_t> running;  // requests being served through this record
  PRV_CONDITION drained;  // broadcast when `running` drops to 0; bound to the global-data lock
  char name[INSTANCE_NAME_BYTES];
};

struct Slot {
  uint32_t serviceId;  // 0: free
  SVC_HANDLE instance;
  ServiceRecord* record;
};

SVC_SEMAPHORE* GlobalLock() {
  return &SvcGetGlobalDataEx()->globalLock;
}

struct Registry {
  Slot slots[SVC_SERVICE_SLOTS] SUP_GUARDED_BY(GlobalLock());
};

constinit Registry g_registry{};

// PrvLockGlobalData takes the lock GlobalLock() names; the call carries no annotation.
void Lock() SUP_ACQUIRE(GlobalLock()) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PrvLockGlobalData();
}

void Unlock() SUP_RELEASE(GlobalLock()) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PrvUnlockGlobalData();
}

// Under the global-data lock. Id 0 never matches, so a free slot is never taken for a service.
Slot* FindById(uint32_t serviceId) SUP_REQUIRES(GlobalLock()) {
  if (serviceId == 0) return nullptr;
  for (Slot& slot : g_registry.slots) {
    if (slot.serviceId == serviceId) return &slot;
  }
  return nullptr;
}

Slot* FindByInstance(SVC_HANDLE instance) SUP_REQUIRES(GlobalLock()) {
  for (Slot& slot : g_registry.slots) {
    if (slot.serviceId != 0 && slot.instance == instance) return &slot;
  }
  return nullptr;
}

Slot* FindFree() SUP_REQUIRES(GlobalLock()) {
  for (Slot& slot : g_registry.slots) {
    if (slot.serviceId == 0) return &slot;
  }
  return nullptr;
}

// Under the global-data lock.
uint32_t Bind(uint32_t serviceId, SVC_HANDLE instance, ServiceRecord* record)
    SUP_REQUIRES(GlobalLock()) {
  if (FindById(serviceId) != nullptr) return SVC_BAD_ARGUMENT;
  Slot* slot = FindFree();
  if (slot == nullptr) return SVC_REGISTRY_FULL;
  *slot = {serviceId, instance, record};
  return SVC_OK;
}

uint32_t NewRecord(const char* name, uint32_t serviceId, uint32_t argument,
                   ServiceRecord** record) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(ServiceRecord), 0, kRecordTag, &block);
  if (status != SVC_OK) return status;
  ServiceRecord* created = new (block) ServiceRecord{};
  created->serviceId = serviceId;
  created->argument = argument;
  Utf8ncpy(created->name, name != nullptr ? name : "", sizeof created->name);
  status = OsdCreateCondition(&created->drained);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  *record = created;
  return SVC_OK;
}

void FreeRecord(ServiceRecord* record) {
  SUP_IGNORE_STATUS(OsdDestroyCondition(&record->drained));
  SUP_IGNORE_STATUS(SvcReleaseMemory(record));
}

uint32_t ReportPeriod() {
  return static_cast<uint32_t>(PrvProbeAt(kPrvServiceWaitReportPoint, 0, 0, kDefaultReportMs));
}

uint32_t NowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

// Called and returns with the global-data lock held; drops it only to write the report. The
// last request's end broadcasts `drained`, so the wait sleeps until then or the next report.
void WaitForRunning(ServiceRecord* record) SUP_REQUIRES(GlobalLock()) {
  uint32_t since = NowMs();
  while (record->running.load() != 0) {
    uint32_t waited = NowMs() - since;
    uint32_t period = ReportPeriod();
    if (waited < period) {
      SUP_IGNORE_STATUS(OsdWaitConditionFor(&record->drained, GlobalLock(), period - waited));
    }
    if (record->running.load() == 0 || NowMs() - since < ReportPeriod()) continue;
    uint32_t running = record->running.load();
    since = NowMs();
    Unlock();
    Msg(TRACE_CRITICAL, "Sup: Service %s (0x%8.8lX) still serving %u requests, waiting",
        record->name, static_cast<unsigned long>(record->serviceId), running);
    Lock();
  }
}

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

// A request found its service: the instance pinned and counted, the record held.
struct Served {
  PinnedInstance instance;
  ServiceRecord* record = nullptr;
};

uint32_t Enter(uint32_t serviceId, Served* served) {
  Lock();
  Slot* slot = FindById(serviceId);
  if (slot == nullptr) {
    Unlock();
    return SVC_NO_SERVICE;
  }
  served->instance = PinnedInstance(slot->instance);
  if (served->instance.status() != SVC_OK) {
    Unlock();
    return served->instance.status();
  }
  served->record = slot->record;
  served->instance->serviceRequests.fetch_add(1);
  served->record->running.fetch_add(1);
  Unlock();
  return SVC_OK;
}

// Drops one count unless it is the last: the last one is dropped under the lock, so a
// deregistration that sees 0 there knows nobody still uses the record.
bool DropUnlessLast(std::atomic<uint32_t>& running) {
  uint32_t value = running.load();
  while (value > 1) {
    if (running.compare_exchange_weak(value, value - 1)) return true;
  }
  return false;
}

void Leave(Served& served) {
  served.instance->serviceRequests.fetch_sub(1);
  if (!DropUnlessLast(served.record->running)) {
    Lock();
    if (served.record->running.fetch_sub(1) == 1) {
      SUP_IGNORE_STATUS(OsdBroadcastCondition(&served.record->drained));
    }
    Unlock();
  }
  SUP_IGNORE_STATUS(served.instance.reset());
}

void SetNumber(SVC_VARIANT& variant, uint32_t value) {
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
}

bool AreRequestArguments(const SVC_VARIANT* arguments) {
  return arguments[SVC_REQUEST_ARG_CONNECTION].type == SVC_VT_HANDLE &&
         arguments[SVC_REQUEST_ARG_COMMAND].type == SVC_VT_NUMBER &&
         arguments[SVC_REQUEST_ARG_LENGTH].type == SVC_VT_NUMBER &&
         arguments[SVC_REQUEST_ARG_PACKET].type == SVC_VT_POINTER &&
         arguments[SVC_REQUEST_ARG_PACKET].value.pointer != nullptr;
}

}  // namespace

uint32_t SvcRegisterService(_tagSYSINS* instance, const char* name, uint32_t serviceId,
                            uint32_t argument) {
  if (serviceId == 0 || instance == nullptr) return SVC_BAD_ARGUMENT;
  ServiceRecord* record = nullptr;
  uint32_t status = NewRecord(name, serviceId, argument, &record);
  if (status != SVC_OK) return status;
  Lock();
  status = Bind(serviceId, instance->handle, record);
  Unlock();
  if (status != SVC_OK) {
    FreeRecord(record);
    return status;
  }
  // Outside the lock: a changed word marks a registration update, which writes a trace line.
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, kRegistrationWordServiceId, serviceId));
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, kRegistrationWordArgument, argument));
  return SVC_OK;
}

uint32_t SvcDeregisterService(_tagSYSINS* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  Lock();
  Slot* slot = FindByInstance(instance->handle);
  if (slot == nullptr) {
    Unlock();
    return SVC_BAD_ARGUMENT;
  }
  ServiceRecord* record = slot->record;
  *slot = {};
  WaitForRunning(record);
  Unlock();
  FreeRecord(record);
  return SVC_OK;
}

uint32_t SvcGetServiceInstance(uint32_t serviceId, SVC_HANDLE* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  Lock();
  const Slot* slot = FindById(serviceId);
  if (slot != nullptr) *instance = slot->instance;
  Unlock();
  return slot != nullptr ? SVC_OK : SVC_NO_SERVICE;
}

uint32_t SvcDispatchService(_tagSYSINS* instance, uint32_t slots, const SVC_REQUEST_HANDLER* table,
                            const SVC_VARIANT* arguments) {
  if (arguments == nullptr || !AreRequestArguments(arguments)) return SVC_BAD_ARGUMENT;
  uint32_t command = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  if (command >= slots) return SVC_BAD_ARGUMENT;
  if (table == nullptr || table[command] == nullptr) return SVC_NOT_HANDLED;
  return table[command](instance, arguments[SVC_REQUEST_ARG_CONNECTION].value.handle,
                        arguments[SVC_REQUEST_ARG_LENGTH].value.u32,
                        static_cast<uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer));
}

uint32_t PrvServiceCommand(_tagSYSCON* connection) {
  if (connection == nullptr || connection->ioBuffer == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t* packet = PrvIOBufferPacket(connection->ioBuffer);
  PRV_PACKET_HEADER header{};
  uint32_t status = PrvDecodePacketHeader(packet, connection->ioBuffer->capacity, &header);
  if (status != SVC_OK) return status;
  Served served;
  status = Enter(header.serviceId, &served);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
  arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
  arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection->self;
  SetNumber(arguments[SVC_REQUEST_ARG_COMMAND], header.commandId & kCommandIdMask);
  SetNumber(arguments[SVC_REQUEST_ARG_LENGTH], header.totalLength);
  arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
  arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet;
  status = SvcCallDriver(served.instance.get(), SVC_IOCMD_SERVICE_REQUEST, arguments);
  Leave(served);
  return status;
}
