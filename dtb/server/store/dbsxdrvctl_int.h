// The catalog's hold on driver instances of other nodes: driver control (stop, start,
// re-register, unload) through the node's support service, and object configuration, the
// configuration properties (id bit 0x08000000) that live in the driver as well as in the
// catalog. Both are called with the database lock held and give it up while the node answers.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/status.h"

enum : uint32_t {
  DTB_DRIVER_STOP = 1,
  DTB_DRIVER_START = 2,
  DTB_DRIVER_REREGISTER = 3,
  DTB_DRIVER_UNLOAD = 4,
  DTB_CONFIG_GET = 1,
  DTB_CONFIG_SET = 2,
  // Other-information words of a driver's object.
  DTB_INFO_INSTANCE_LOW = 0,  // the low half of the instance handle; its high half is the type
  DTB_INFO_CONFIG_VALUE = 1,  // handed to the driver with every configuration command
  DTB_INFO_CONFIG_PROPERTY = 2,
  DTB_INFO_CONFIG_LENGTH = 3,
  DTB_GET_STORED_CONFIGURATION = 0x200,  // a get that reads the catalog's copy alone
};

// Runs a call to another node with the database lock given up, when the caller holds it, and
// taken again afterwards; the call's status, else the status of taking the lock again.
template <typename Call>
uint32_t PrvCallNodeUnlocked(Call call) {
  PrvDatabaseUnlockedIfHeld unlocked;
  const uint32_t status = call();
  const uint32_t relock = unlocked.Relock();
  return status != SVC_OK ? status : relock;
}

// The caller needs the modify right on the driver's machine (1001, nothing is sent); a driver
// without a registration entry fails with the lookup's status before any connection is opened.
[[nodiscard]] uint32_t LclControlDriver(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                        uint32_t code) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t LclStopDriver(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t LclStartDriver(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t LclReregisterDriver(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t LclUnloadDriver(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());

// Sends the configuration to the driver and stores it only once the driver accepted it (put
// with 0x200, so it is not sent again). A connection of 0 opens one of its own. 64 when the
// driver is not registered, 1037 when its host cannot be reached.
[[nodiscard]] uint32_t DtbClsSetObjectConfiguration(const _tagDTBRQU* request,
                                                    SVC_HANDLE connection, const SVC_GUID* objectId,
                                                    uint32_t propertyId, uint32_t length,
                                                    uint32_t options, const void* data)
    SUP_REQUIRES(PrvDatabaseLock());
// The driver's configuration as it answers it; the buffer is written only on success.
[[nodiscard]] uint32_t DtbClsGetObjectConfiguration(const _tagDTBRQU* request,
                                                    const SVC_GUID* objectId, uint32_t propertyId,
                                                    uint32_t length, void* data)
    SUP_REQUIRES(PrvDatabaseLock());
// The common step: one command to the object's driver, on the caller's connection or one of
// its own; the data comes back as the driver left it.
[[nodiscard]] uint32_t LclConfigureObject(const _tagDTBRQU* request, SVC_HANDLE connection,
                                          const SVC_GUID* objectId, uint32_t operation,
                                          uint32_t length, uint32_t options, void* data)
    SUP_REQUIRES(PrvDatabaseLock());
// After a registration: pushes the catalog's stored configuration to the driver, or, when told
// to take it from the driver or nothing is stored, stores the driver's.
[[nodiscard]] uint32_t PrvConfigureObject(SVC_HANDLE connection, uint32_t takeFromDriver,
                                          const SVC_GUID* objectId) SUP_REQUIRES(PrvDatabaseLock());
