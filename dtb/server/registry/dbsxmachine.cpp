// The machine manager's scan on the kernel's timer, the drop of machines that no longer
// answer, their alerts, and the request to every known node to register again at start.
// Connections are tried with the database lock given up; it is taken per step of the walk.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "dbsx_int.h"
#include "dbsxalert_int.h"
#include "dbsxmachine_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxreg_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "sup/connection.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"

namespace {

constexpr char kTimerName[] = "Sup: Machine timer";
constexpr char kRetryTimerName[] = "Mac: Retry timer";
constexpr char kScanPurpose[] = "Dtb: Host scanner";
constexpr char kReregisterPurpose[] = "Dtb: Reregister nodes";
constexpr char kThreadName[] = "Dtb: Host re-registration thread";
constexpr uint32_t kThreadStack = 0x20000;
constexpr uint32_t kTraceMachine = 119;
constexpr uint32_t kWaitReportMs = 60000;
constexpr uint32_t kNodeAddressBytes = 64;
// The address starts 16 bytes into the 64 property bytes KnownNodes reads, so a _tagSYSADR has to
// fit in the 48 bytes that remain.
constexpr uint32_t kNodeAddressOffset = 16;

// State shared by the timer routines, the re-registration thread and the callers that start and
// stop the manager. They read it without the database lock, so each field is atomic. A handle of 0
// means the timer or event does not exist at the moment.
struct MachineManager {
  std::atomic<SVC_HANDLE> timer{0};
  std::atomic<SVC_HANDLE> wake{0};  // a pause between tries and the thread's end signal it
  std::atomic<uint32_t> stopping{0};
  std::atomic<uint32_t> retryDue{0};
  std::atomic<uint32_t> threadActive{0};
  std::atomic<uint64_t> scans{0};
  std::atomic<DTB_MACHINE_PROBE> probe{nullptr};
  std::atomic<DTB_NODE_REREGISTER> reregister{nullptr};
};
MachineManager g_machines;

// True once either the manager alone or the whole database goes down. The loops here ask it again
// after each wait or connection attempt, because either can take long.
bool Stopping() {
  return g_machines.stopping.load() != 0 || DtbGlobals().databaseDeiniting.load() != 0;
}

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// Opening the connection is the whole test: nothing is sent, and the connection is given back at
// once. The status of the allocation is the verdict on the machine.
uint32_t RealProbe(const _tagSYSADR* address, const char* purpose) {
  SVC_HANDLE connection = 0;
  const uint32_t status = SvcAllocateConnection(address, purpose, &connection);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// Asks the node at the address to renew the registration of all its instances.
uint32_t RealReregister(const _tagSYSADR* address, const SVC_GUID* machineId, const char* purpose) {
  SVC_HANDLE connection = 0;
  const uint32_t status = SvcAllocateConnection(address, purpose, &connection);
  if (status != SVC_OK) return status;
  SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
  // The node renews its registration only for a caller a ticket check authenticated, and the
  // ticket goes only to the node that proves the key bound to the machine.
  uint32_t sent = PrvAuthenticateWithNode(connection, *machineId);
  // The control request goes out only after the authentication succeeded; otherwise its failure is
  // returned. The connection is released on both paths.
  if (sent == SVC_OK) sent = SvcControl(connection, SYS_CONTROL_UPDATE_REGISTRATION, variants);
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return sent;
}

uint32_t Probe(const _tagSYSADR* address, const char* purpose) {
  // Loaded once into a local, so the pointer tested for null is the one called even if
  // PrvSetMachineProbe changes it meanwhile.
  const DTB_MACHINE_PROBE probe = g_machines.probe.load();
  return (probe != nullptr ? probe : RealProbe)(address, purpose);
}

uint32_t RetryDue(uint32_t, SVC_VARIANT*) {
  // The flag is set before the event is signalled, so the pause that wakes finds it already set
  // and does not go back to waiting.
  g_machines.retryDue.store(1);
  const SVC_HANDLE wake = g_machines.wake.load();
  if (wake != 0) SUP_IGNORE_STATUS(SvcSignalEvent(wake));
  return SVC_OK;
}

// The pause runs on the kernel's timer, so it follows the kernel clock; shutdown ends it.
void PauseBeforeRetry() {
  // Cleared before the timer exists. Clearing it afterwards could wipe out a call of RetryDue that
  // had already come, and the pause would go on waiting for it.
  g_machines.retryDue.store(0);
  SVC_HANDLE timer = 0;
  // Without a timer there is no pause at all: the caller goes straight on to its next try.
  if (SvcAllocateTimerEx(RetryDue, kRetryTimerName, DTB_MACHINE_RETRY_MS, 1, 0, nullptr, &timer) !=
      SVC_OK)
    return;
  const SVC_HANDLE wake = g_machines.wake.load();
  // The event alone proves nothing, since the end of the re-registration thread and the shutdown
  // signal it too. Only the flag or Stopping() ends the loop; the 60000 ms time-out merely writes
  // a trace line and waits again.
  while (g_machines.retryDue.load() == 0 && !Stopping()) {
    if (SvcWaitForEventTimeout(wake, kWaitReportMs) == SVC_TIMEOUT)
      Msg(kTraceMachine, "Mac: Still waiting to try a host again");
  }
  SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
}

// Gives a machine two tries with a pause of 5000 ms between them and returns the status of the
// last failed one. If the first try fails and the second succeeds, the trace says "try count 2"
// and the result is SVC_OK. A stop before the first probe also leaves SVC_OK, so the caller must
// ask Stopping() before it reads the result as an answer.
uint32_t CheckHostConnection(const _tagSYSADR& address, const char* name) {
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < DTB_MACHINE_TRIES && !Stopping(); ++attempt) {
    if (attempt != 0) PauseBeforeRetry();
    // The pause may have ended because of a shutdown; without this second look another connection
    // would be tried while the manager is being stopped.
    if (Stopping()) break;
    status = Probe(&address, kScanPurpose);
    if (status == SVC_OK) {
      if (attempt != 0)
        Msg(TRACE_CRITICAL, "Mac: Host %s is online, try count %lu", name,
            static_cast<unsigned long>(attempt + 1));
      return SVC_OK;
    }
  }
  return status;
}

// The next machine entry after `after` whose object can be read; 64 at the end.
uint32_t NextMachine(SVC_HANDLE after, DTB_REG_FACTS* machine, _tagDTBOBJECT* object) {
  const PrvDatabaseGuard lock;
  // ScanMachines takes any status but SVC_OK as the end of its walk, so a lock that cannot be had
  // ends the scan early.
  if (!lock.held()) return SVC_NOT_HANDLED;
  for (;;) {
    const uint32_t status = PrvRegNextFacts(after, machine);
    if (status != SVC_OK) return status;
    // The position moves on before the entry is judged, so entries of other classes and machines
    // whose object cannot be read are passed over instead of being found again.
    after = machine->entry;
    if (machine->classId == CNT_DRV_MACHINE &&
        DtbClsGetObject(Engine(), &machine->objectId, 0, object) == SVC_OK)
      return SVC_OK;
  }
}

// The status of the last cancel, 0 when there was none.
uint32_t ClearMachineDroppedAlerts(const SVC_GUID& machineId) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = SVC_OK;
  SVC_HANDLE alert = 0;
  _tagDTBALERT_RQU record{};
  while (DtbClsGetNextAlertRequest(Engine(), &alert, &record) == SVC_OK) {
    // Both codes DropMachine can raise are matched, 1608 and 1611, and the machine is recognised
    // by objectIds[0], the slot PrvRaiseMachineDroppedAlert fills.
    if ((record.code == DTB_ALERT_MACHINE_DROPPED || record.code == DTB_ALERT_MACHINE_BUILD) &&
        DtbSameObjectId(record.objectIds[0], machineId))
      status = DtbClsCancelAlert(Engine(), alert);
  }
  return status;
}

// The machine's own entry goes last, after the objects that belong to it.
void DeregisterMachine(const DTB_REG_FACTS& machine) SUP_REQUIRES(PrvDatabaseLock()) {
  // The ids are collected first and the removals follow, because a removal changes the set being
  // walked and can give up the lock while it waits for pins. An id whose entry has gone in the
  // meantime is simply not found.
  std::vector<SVC_GUID> objects;
  DTB_REG_FACTS entry{};
  SVC_HANDLE after = 0;
  while (PrvRegNextFacts(after, &entry) == SVC_OK) {
    after = entry.entry;
    // The machine's own entry is left out here even if it names itself as its machine, so it is in
    // the list once, at the end. A machine with two drives gives drive, drive, machine.
    if (DtbSameObjectId(entry.machineId, machine.objectId) &&
        !DtbSameObjectId(entry.objectId, machine.objectId))
      objects.push_back(entry.objectId);
  }
  objects.push_back(machine.objectId);
  SUP_IGNORE_STATUS(PrvRegBeginPass(&machine.node));
  for (const SVC_GUID& id : objects) SUP_IGNORE_STATUS(PrvRegDeregisterByObjectId(&id));
  SUP_IGNORE_STATUS(PrvRegEndPass(&machine.node));
}

// A copy of the facts, since the scan reuses its own record for the next machine, together with
// the status that condemned it, from which DropMachine picks the alert code.
struct Dropped {
  DTB_REG_FACTS machine;
  uint32_t status;
};

// Takes the lock anew for each machine, so other work can get in between two drops. Without the
// lock the machine stays registered and no alert is raised.
void DropMachine(const Dropped& dropped) {
  const PrvDatabaseGuard lock;
  if (!lock.held()) return;
  DeregisterMachine(dropped.machine);
  // Alerts left from an earlier drop are cancelled before the new one is raised, so they do not
  // pile up for one machine.
  SUP_IGNORE_STATUS(ClearMachineDroppedAlerts(dropped.machine.objectId));
  if (dropped.status != SVC_OK) {
    // Status 128 becomes alert 1611; every other failure, such as a connection that cannot be
    // opened, becomes alert 1608.
    const uint32_t code = dropped.status == DTB_STATUS_WRONG_BUILD ? DTB_ALERT_MACHINE_BUILD
                                                                   : DTB_ALERT_MACHINE_DROPPED;
    const uint32_t raised = PrvRaiseMachineDroppedAlert(&dropped.machine.objectId, code);
    if (raised != SVC_OK)
      Msg(TRACE_CRITICAL, "Mac: The alert of a dropped host could not be raised (%e)", raised);
  }
}

// Works in two phases: the walk probes each machine and only notes the failures, and the drops
// follow once the walk has ended. Removing entries during the walk would disturb the position it
// continues from.
uint32_t ScanMachines(uint32_t, SVC_VARIANT* arguments) {
  Msg(kTraceMachine, "Mac: Scanning host(s) for bi-directional connectivity");
  std::vector<Dropped> dropped;
  uint32_t last = SVC_OK;
  bool complete = true;
  DTB_REG_FACTS machine{};
  _tagDTBOBJECT object{};
  SVC_HANDLE after = 0;
  while (NextMachine(after, &machine, &object) == SVC_OK) {
    after = machine.entry;
    last = CheckHostConnection(machine.address, object.name);
    // Asked before the status is looked at, because a check cut short by a stop says nothing about
    // the machine. The scan then counts as incomplete and drops nobody.
    if (Stopping()) {
      complete = false;
      break;
    }
    if (last != SVC_OK) {
      Msg(TRACE_CRITICAL, "Mac: Unable to communicate with host: %s (%lu) machine dropped",
          object.name, static_cast<unsigned long>(last));
      try {
        dropped.push_back(Dropped{machine, last});
      } catch (const std::bad_alloc&) {
        // With no room to note a failed machine, the whole scan drops nothing; the machines stay
        // registered, and a later scan can probe them again.
        last = SVC_NO_MEMORY;
        complete = false;
        break;
      }
    } else if (const PrvDatabaseGuard lock; lock.held()) {
      SUP_IGNORE_STATUS(ClearMachineDroppedAlerts(machine.objectId));
    }
  }
  if (complete) {
    for (const Dropped& entry : dropped) DropMachine(entry);
  }
  // The status traced is that of the last machine checked, not the worst one. If the first of
  // three fails and the third answers, the line shows success with 1 host dropped.
  Msg(kTraceMachine, "Mac: Scanning of host(s) completed %e, %lu host(s) dropped", last,
      static_cast<unsigned long>(complete ? dropped.size() : 0));
  // The timer's own handle is taken from the second argument. Setting the period at the end of a
  // scan returns to 300000 ms also after a scan that PrvMachineRegistered had brought forward.
  const SVC_HANDLE timer = arguments != nullptr ? arguments[1].value.handle : 0;
  if (timer != 0) SUP_IGNORE_STATUS(SvcSetTimerFrequency(timer, DTB_MACHINE_SCAN_MS));
  g_machines.scans.fetch_add(1);
  // A timer routine that fails is not called again.
  return SVC_OK;
}

struct KnownNode {
  _tagSYSADR address;
  SVC_GUID machineId;
};

// The nodes the catalog knows, with their addresses, read in one step under the lock on the
// engine view's cursor, whose position other engine walks get back.
std::vector<KnownNode> KnownNodes() {
  std::vector<KnownNode> addresses;
  const PrvDatabaseGuard lock;
  if (!lock.held()) return addresses;
  // The position is pushed before the walk moves the cursor and popped only if the push worked.
  // When it fails, the list comes back empty and no node is asked.
  if (PrvPushCursorPosition(Engine(), 0) == SVC_OK) {
    _tagDTBOBJECT child{};
    uint32_t status = DtbClsGetFirstChildObject(Engine(), 0, &DtbWellKnownIds().nodes, 0, &child);
    while (status == SVC_OK && !Stopping()) {
      uint8_t property[kNodeAddressBytes] = {};
      if (DtbClsGetProperty(Engine(), &child.objectId, DTB_PROPERTY_NODE_ADDRESS, sizeof property,
                            0, property) == SVC_OK) {
        KnownNode node{};
        std::memcpy(&node.address, property + kNodeAddressOffset, sizeof node.address);
        // A child may be a link to the machine rather than the machine itself; the id wanted for
        // the authentication is then the one the link points to.
        const bool link = (child.flags & DTB_OBJECT_FLAG_LINK) != 0;
        node.machineId = link ? child.link : child.objectId;
        try {
          addresses.push_back(node);
        } catch (const std::bad_alloc&) {
          Msg(TRACE_CRITICAL, "Mac: Out of memory asking the nodes to register again");
          // Leaves only the walk: the nodes gathered so far are still returned, and the cursor
          // position is still popped below.
          break;
        }
      }
      status = DtbClsGetNextChildObject(Engine(), 0, 0, &child);
    }
    SUP_IGNORE_STATUS(PrvPopCursorPosition(Engine(), 0));
  }
  return addresses;
}

// Each node renews the registration of all its instances; nodes that do not answer register
// by themselves once they are back.
uint32_t ReregistrationThread(uint32_t, SVC_VARIANT*) {
  // KnownNodes has given up the database lock by the time the first connection is opened, so a
  // slow node does not hold up the catalog. The result for one node does not affect the next.
  for (const KnownNode& node : KnownNodes()) {
    if (Stopping()) break;
    const DTB_NODE_REREGISTER reregister = g_machines.reregister.load();
    SUP_IGNORE_STATUS((reregister != nullptr ? reregister : RealReregister)(
        &node.address, &node.machineId, kReregisterPurpose));
  }
  g_machines.threadActive.store(0);
  const SVC_HANDLE wake = g_machines.wake.load();
  if (wake != 0) SUP_IGNORE_STATUS(SvcSignalEvent(wake));
  return SVC_OK;
}

}  // namespace

void PrvSetMachineProbe(DTB_MACHINE_PROBE probe) {
  g_machines.probe.store(probe);
}

void PrvSetNodeReregistration(DTB_NODE_REREGISTER reregister) {
  g_machines.reregister.store(reregister);
}

uint32_t PrvWaitNodeReregistration(uint32_t timeoutMs) {
  const SVC_HANDLE wake = g_machines.wake.load();
  if (wake == 0) return SVC_BAD_ARGUMENT;
  // The event is also signalled by pauses of the scan, so each wake looks at the flag again.
  constexpr uint32_t kStepMs = 50;
  // Counts steps of 50 ms, not measured time. A limit of 120 allows three waits, as the count then
  // reaches 150; waits ended early by a signal count in full, so the time-out can come sooner than
  // 120 ms. A limit of 0 only looks at the flag.
  for (uint32_t waited = 0; g_machines.threadActive.load() != 0; waited += kStepMs) {
    if (waited >= timeoutMs) return SVC_TIMEOUT;
    const uint32_t status = SvcWaitForEventTimeout(wake, kStepMs);
    if (status != SVC_OK && status != SVC_TIMEOUT) return status;
  }
  return SVC_OK;
}

uint64_t PrvGetMachineScanCount() {
  return g_machines.scans.load();
}

uint32_t PrvRaiseMachineDroppedAlert(const SVC_GUID* machineId, uint32_t code) {
  if (machineId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBALERT_RQU record{};
  record.code = code;
  record.flags = DTB_MACHINE_ALERT_FLAGS;
  record.objectIds[0] = *machineId;
  return DtbClsRaiseAlert(Engine(), &record, nullptr);
}

void PrvMachineRegistered(const SVC_GUID*) {
  // The handle is 0 before the start and after the stop of the manager; a registration then has no
  // early scan to ask for.
  const SVC_HANDLE timer = g_machines.timer.load();
  if (timer != 0) SUP_IGNORE_STATUS(SvcQueueTimerCall(timer, DTB_MACHINE_EARLY_SCAN_MS));
}

namespace {

void OnMachineRegistered(const SVC_GUID& machineId, const SVC_GUID&, uint32_t) {
  PrvMachineRegistered(&machineId);
}

}  // namespace

uint32_t PrvInitMachineManager(uint64_t) {
  g_machines.stopping.store(0);
  g_machines.scans.store(0);
  SVC_HANDLE wake = 0;
  // The event comes first because the timer routine and the thread started below both use it.
  uint32_t status = SvcAllocateSignalEvent("Dtb: Machine manager", &wake);
  if (status != SVC_OK) return status;
  g_machines.wake.store(wake);
  SVC_HANDLE timer = 0;
  status = SvcAllocateTimerEx(ScanMachines, kTimerName, DTB_MACHINE_SCAN_MS, 1, 0, nullptr, &timer);
  if (status == SVC_OK) {
    g_machines.timer.store(timer);
    PrvSetMachineRegisteredHandler(OnMachineRegistered);
    // Set before the thread exists. If it were set afterwards, a thread that had already finished
    // would have stored its 0 too early, and the stop would wait for it without end.
    g_machines.threadActive.store(1);
    status = SvcAllocateThread(ReregistrationThread, kThreadName, kThreadStack, 0, nullptr);
    if (status != SVC_OK) g_machines.threadActive.store(0);
  }
  // The normal stop also undoes a half-finished start: it skips a timer handle of 0 and does not
  // wait for a thread that was not created.
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitMachineManager());
  return status;
}

// Machines go without alerts: the catalog stops, they did not fail.
uint32_t PrvDeinitMachineManager() {
  // The order matters. The handler goes first, so registrations no longer ask for early scans; the
  // stop flag is set before the signal, so whoever wakes sees it; the event is released last,
  // because the pause and the wait for the thread need it.
  PrvSetMachineRegisteredHandler(nullptr);
  g_machines.stopping.store(1);
  const SVC_HANDLE wake = g_machines.wake.load();
  if (wake != 0) SUP_IGNORE_STATUS(SvcSignalEvent(wake));
  // The exchange takes the handle out in one step, so a registration arriving now finds 0 and a
  // second stop does not release the timer twice.
  const SVC_HANDLE timer = g_machines.timer.exchange(0);
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  while (g_machines.threadActive.load() != 0) {
    if (SvcWaitForEventTimeout(wake, kWaitReportMs) == SVC_TIMEOUT)
      Msg(TRACE_CRITICAL, "Mac: Still waiting for the host re-registration thread");
  }
  if (const PrvDatabaseGuard lock; lock.held()) {
    DTB_REG_FACTS machine{};
    SVC_HANDLE after = 0;
    std::vector<DTB_REG_FACTS> machines;
    try {
      // Gathered before anything is removed, since DeregisterMachine walks and changes the same
      // entries.
      while (PrvRegNextFacts(after, &machine) == SVC_OK) {
        after = machine.entry;
        if (machine.classId == CNT_DRV_MACHINE) machines.push_back(machine);
      }
    } catch (const std::bad_alloc&) {
      // Out of memory, the partial list is thrown away, so no machine is deregistered in this
      // step.
      machines.clear();
    }
    for (const DTB_REG_FACTS& entry : machines) DeregisterMachine(entry);
  }
  if (wake != 0) {
    g_machines.wake.store(0);
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(wake));
  }
  return SVC_OK;
}
