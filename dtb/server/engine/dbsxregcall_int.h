// What the registration table of driver instances tells the rest of the engine: driver
// control, object configuration, the machine manager and the menus read entries through this
// table, which the registration table installs when it starts. Until it does no instance
// counts as registered (64), and a machine is neither checked nor dropped.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/netaddr.h"

enum : uint32_t {
  DTB_REG_FLAG_ACCEPTED = 0x10000,
  DTB_REG_FLAG_READY = 0x20000,
  DTB_REG_FLAG_PENDING = 0x40000,
  DTB_REG_FLAG_CONFIGURE = 0x800000,
};

// A copy of one entry, taken under the database lock.
struct DTB_REG_FACTS {
  SVC_HANDLE entry;     // the entry's own handle; walks go on from it
  SVC_GUID node;        // the registering node
  SVC_GUID objectId;    // the catalog object standing for the instance
  SVC_GUID machineId;   // the machine the entry belongs to; its own id for a machine
  SVC_HANDLE instance;  // the driver instance's handle on its node
  uint32_t classId;
  uint32_t serviceId;
  uint32_t flags;
  _tagSYSADR address;  // the node's address as its registering socket reported it
};

// Every call runs with the database lock held and answers 64 when no entry matches.
struct DTB_REGISTRATION_CALLS {
  uint32_t (*findByObjectId)(const SVC_GUID* objectId, DTB_REG_FACTS* facts);
  uint32_t (*findByNodeAndInstance)(const SVC_GUID* node, SVC_HANDLE instance,
                                    DTB_REG_FACTS* facts);
  // The entry after `after` in handle order; 0 starts at the first.
  uint32_t (*next)(SVC_HANDLE after, DTB_REG_FACTS* facts);
  // The pass that drops a machine's entries: begin, each object's removal, end.
  uint32_t (*beginPass)(const SVC_GUID* node);
  uint32_t (*deregisterByObjectId)(const SVC_GUID* objectId);
  uint32_t (*endPass)(const SVC_GUID* node);
};

// Null removes the table again.
void PrvSetRegistrationCalls(const DTB_REGISTRATION_CALLS* calls);

[[nodiscard]] uint32_t PrvRegFindFactsByObjectId(const SVC_GUID* objectId, DTB_REG_FACTS* facts);
[[nodiscard]] uint32_t PrvRegFindFactsByNodeAndInstance(const SVC_GUID* node, SVC_HANDLE instance,
                                                        DTB_REG_FACTS* facts);
[[nodiscard]] uint32_t PrvRegNextFacts(SVC_HANDLE after, DTB_REG_FACTS* facts);
[[nodiscard]] uint32_t PrvRegBeginPass(const SVC_GUID* node);
[[nodiscard]] uint32_t PrvRegDeregisterByObjectId(const SVC_GUID* objectId);
[[nodiscard]] uint32_t PrvRegEndPass(const SVC_GUID* node);
