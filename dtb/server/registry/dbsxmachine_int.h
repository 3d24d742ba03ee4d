// The machine manager: every scan period it checks that each registered machine still opens a
// connection, drops the ones that do not with their objects' registrations and raises an
// alert naming each, and cancels that alert once a scan finds the machine back. At start a
// thread asks every known node to register again.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/netaddr.h"

enum : uint32_t {
  DTB_MACHINE_SCAN_MS = 300000,
  DTB_MACHINE_EARLY_SCAN_MS = 5000,  // after a machine registered
  DTB_MACHINE_RETRY_MS = 5000,       // between the two tries of a machine
  DTB_MACHINE_TRIES = 2,
  DTB_ALERT_MACHINE_DROPPED = 1608,
  DTB_ALERT_MACHINE_BUILD = 1611,  // dropped for a build the catalog does not take
  DTB_STATUS_WRONG_BUILD = 128,
  DTB_MACHINE_ALERT_FLAGS = 0x00040001,  // an error, answered with continue
};

[[nodiscard]] uint32_t PrvInitMachineManager(uint64_t startArgument);
uint32_t PrvDeinitMachineManager();

// Registration calls it when a machine registered: the next scan comes early and cancels the
// machine's alert once it reaches the machine.
void PrvMachineRegistered(const SVC_GUID* machineId);

// Database lock held. Raises the machine-dropped alert with the engine's own request.
[[nodiscard]] uint32_t PrvRaiseMachineDroppedAlert(const SVC_GUID* machineId, uint32_t code)
    SUP_REQUIRES(PrvDatabaseLock());

// Tests: opens and closes a connection to the machine's address; null restores the real one.
typedef uint32_t (*DTB_MACHINE_PROBE)(const _tagSYSADR* address, const char* purpose);
void PrvSetMachineProbe(DTB_MACHINE_PROBE probe);
// Tests: asks the node of the machine at the address to register again (connection, the
// node's proof of its key with the engine's ticket, control request); null restores the real
// one.
typedef uint32_t (*DTB_NODE_REREGISTER)(const _tagSYSADR* address, const SVC_GUID* machineId,
                                        const char* purpose);
void PrvSetNodeReregistration(DTB_NODE_REREGISTER reregister);
// Tests: waits until the start-up walk that asks the known nodes to register again has
// ended; SVC_TIMEOUT when it still runs after the time-out.
[[nodiscard]] uint32_t PrvWaitNodeReregistration(uint32_t timeoutMs);
// Scans completed since the manager started.
uint64_t PrvGetMachineScanCount();
