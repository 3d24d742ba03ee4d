// The catalog service module: its descriptor, load and unload entries, message catalogue, the
// I/O entry the kernel drives its one instance through, and the catalog service's
// registration.
#include <array>
#include <atomic>

#include "dbsx_int.h"
#include "dbsxmod_int.h"
#include "dtb/status.h"
#include "sup/event.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/module.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kStateWord = 0x500;
constexpr char kMessageName[] = "xxxdtb";
constexpr char kServiceName[] = "Dtb: Catalog Service";
constexpr uint32_t kServiceValue = 1;

_tagSYSMOD ModuleInfo = {0,
                         kStateWord,
                         0,
                         "dtb",
                         0,
                         "$product$ Catalog Services",
                         "$copyright1$",
                         "$copyright2$",
                         PrvDtbIoCommand,
                         nullptr,
                         nullptr,
                         0,
                         nullptr,
                         nullptr};

// Set while a start-up repair runs: the service is registered for that time and answers every
// request with 1621. It is set before the registration and cleared after the deregistration,
// which waits for the requests in flight, so a request reaches either this answer or the
// normal table, never a catalog half made. The start-up thread alone changes them.
constinit std::atomic<bool> g_repairing{false};
constinit bool g_repairRegistered = false;

uint32_t AnswerRepairing(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SVC_PACKET_HEADER_BYTES));
  return DTB_STATUS_REPAIRING;
}

constexpr std::array<SVC_REQUEST_HANDLER, DTB_SERVICE_SLOTS> kRepairingTable = [] {
  std::array<SVC_REQUEST_HANDLER, DTB_SERVICE_SLOTS> table{};
  table.fill(AnswerRepairing);
  return table;
}();

const SVC_REQUEST_HANDLER* RequestTable() {
  return g_repairing.load() ? kRepairingTable.data() : DatabaseServiceTable;
}

uint64_t StartArgument(const SVC_VARIANT* arguments) {
  return arguments != nullptr ? arguments[0].value.u64 : 0;
}

uint32_t Stop(_tagSYSINS* instance) {
  // Waits for the request or task step that holds the lock before shut-down starts.
  if (SvcIsDatabaseServer() != 0 && DtbGlobals().databaseLock != 0) {
    const PrvDatabaseGuard drained;
  }
  return PrvDeinitDatabaseServer(instance);
}

}  // namespace

uint32_t PrvDtbIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return PrvInitDatabaseServer(instance, StartArgument(arguments));
    case IOCMD_STOP:
      return Stop(instance);
    case SVC_IOCMD_SERVICE_REQUEST:
      return SvcDispatchService(instance, DTB_SERVICE_SLOTS, RequestTable(), arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvDtbLoadMessage() {
  return SvcLoadMessage(DTB_MESSAGE_GROUP, kMessageName);
}

uint32_t PrvDtbUnloadMessage() {
  return SvcUnloadMessage(DTB_MESSAGE_GROUP);
}

uint32_t PrvRegisterDatabaseService() {
  uint32_t status = SvcRegisterService(DtbGlobals().databaseInstance, kServiceName,
                                       SVC_SERVICE_CATALOG, kServiceValue);
  if (status == SVC_OK) Msg(DTB_TRACE, "Dtb: Registered catalog service");
  return status;
}

// A registration that fails leaves the repair to run unseen, as a start without this answer.
void PrvServeDuringRepair(bool repairing) {
  if (repairing) {
    g_repairing.store(true);
    const uint32_t status = SvcRegisterService(DtbGlobals().databaseInstance, kServiceName,
                                               SVC_SERVICE_CATALOG, kServiceValue);
    g_repairRegistered = status == SVC_OK;
    if (g_repairRegistered) {
      Msg(DTB_TRACE, "Dtb: Catalog service answers that the catalog is being repaired");
    } else {
      Msg(TRACE_CRITICAL, "Dtb: Catalog service cannot answer during the repair %e", status);
    }
    return;
  }
  if (g_repairRegistered) {
    SUP_IGNORE_STATUS(SvcDeregisterService(DtbGlobals().databaseInstance));
    Msg(DTB_TRACE, "Dtb: Catalog service repair answers ended");
  }
  g_repairRegistered = false;
  g_repairing.store(false);
}

uint32_t PrvDeregisterDatabaseService() {
  SUP_IGNORE_STATUS(SvcDeregisterService(DtbGlobals().databaseInstance));
  Msg(DTB_TRACE, "Dtb: Deregistered catalog service");
  return SVC_OK;
}

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(&ModuleInfo);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(&ModuleInfo);
}
