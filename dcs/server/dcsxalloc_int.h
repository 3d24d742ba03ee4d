// Allocation of drives and loaders: the connection references, the device commands of an
// allocation and its release, the catalog calls of an allocation and the requests
// (dcsxalloc.cpp, dcsxcat.cpp, dcsxcmd.cpp).
#pragma once

#include <cstdint>

#include "dcs/record.h"
#include "dcsxrec_int.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/threadsafety.h"
#include "sup/ticket.h"

// Reference kinds (Connection tracking entry).
enum : uint32_t {
  DCS_REF_ALLOCATION = 0,
  DCS_REF_CONNECTION = 1,
  DCS_REF_REMOVING = 0xFFFFFFFFu,
};

[[nodiscard]] uint32_t PrvDcsGetAllocationReference(_tagDCSCOMMON* record);
void PrvDcsPutAllocationReference(_tagDCSCOMMON* record);
// Executes one device command on the drive (0x3000002 start access, 0x302000b reserve,
// 0x300000c release, 0x3000003 stop access); a driver's 3 is an absent, optional feature.
[[nodiscard]] uint32_t PrvDcsDeviceCommand(_tagDCSDEV* device, uint32_t command);
void PrvDcsReleaseDriveUse(_tagDCSDEV* device);  // device lock not held

enum : uint32_t {
  DCS_CMD_START_ACCESS = 0x3000002,
  DCS_CMD_STOP_ACCESS = 0x3000003,
  DCS_CMD_RELEASE_UNIT = 0x300000c,
  DCS_CMD_RESERVE_UNIT = 0x302000b,
};

uint32_t DcsClsAllocateDevice(_tagDCSCOMMON* record, SVC_HANDLE connection,
                              const _tagDTBTKT* ticket, uint32_t reservationKey, SVC_HANDLE task,
                              SVC_HANDLE* handle);
uint32_t DcsClsAllocateDeviceByHandle(SVC_HANDLE record, SVC_HANDLE connection,
                                      const _tagDTBTKT* ticket, uint32_t reservationKey,
                                      SVC_HANDLE task, SVC_HANDLE* handle);
uint32_t DcsClsAllocateLoader(_tagDCSCOMMON* record, SVC_HANDLE connection,
                              const _tagDTBTKT* ticket, SVC_HANDLE task, SVC_HANDLE* handle);
uint32_t DcsClsConnectDevice(_tagDCSDEV* device, SVC_HANDLE connection, SVC_HANDLE* handle);
uint32_t DcsClsDeviceAllocated(_tagDCSCOMMON* record, uint32_t* allocated);
uint32_t DcsClsGetConnectedCount(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t* count);
uint32_t DcsClsReleaseDevice(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t returnMedia);
uint32_t DcsClsReleaseLockedDevice(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t returnMedia)
    SUP_REQUIRES(device->common.deviceLockPin);
uint32_t DcsClsDisconnectDevice(_tagDCSDEV* device, SVC_HANDLE connection);
uint32_t DcsClsReleaseLoader(_tagDCSLDR* loader, SVC_HANDLE connection);
// 0 when the connection holds a kind-0 or kind-1 reference on the record, else 1001.
uint32_t PrvDcsCheckHolder(_tagDCSCOMMON* record, SVC_HANDLE connection);

// The catalog calls of an allocation: a context logged in with the caller's ticket, a view on
// it, the drive's object and the task's as that login may read them, and their release.
struct DCS_CATALOG_CALLS {
  uint32_t (*allocateContext)(SVC_HANDLE* context);
  uint32_t (*authenticate)(SVC_HANDLE context, const _tagDTBTKT* ticket);
  uint32_t (*allocateView)(SVC_HANDLE context, SVC_HANDLE* view);
  uint32_t (*getObject)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                        DTBOBJECT* object);
  uint32_t (*getTaskObject)(SVC_HANDLE view, SVC_HANDLE task, DTBOBJECT* object);
  uint32_t (*releaseView)(SVC_HANDLE view);
  uint32_t (*logOutAndRelease)(SVC_HANDLE context);
};
const DCS_CATALOG_CALLS& PrvDcsCatalog();
// Null puts the catalog client's calls back.
void PrvDcsSetCatalogCalls(const DCS_CATALOG_CALLS* calls);

// Fault point (sup/fault.h) of an allocation, keyed by its steps, which tests make fail with a
// status of their choosing (step 0: none); the kernel gives no other way to refuse these
// resources on demand.
constexpr char kDcsAllocateFault[] = "device allocation step";
enum : uint32_t {
  DCS_FAULT_NONE = 0,
  DCS_FAULT_ALLOCATION_REFERENCE = 1,
  DCS_FAULT_OWN_PIN = 2,
  DCS_FAULT_TIMER = 3,
};

uint32_t PrvRpl_DCS_QUERY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                          uint8_t* packet);
uint32_t PrvRpl_DCS_ALLOCATE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DCS_RELEASE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);
// A slot whose handler comes with a later part of the service: 3, the request's length kept.
uint32_t PrvRpl_DCS_NOT_YET(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);

// The drive named by a request's handle, pinned, when the connection holds a reference on it
// (else 1001, and `device` holds nothing).
[[nodiscard]] uint32_t PrvDcsPinHeldDevice(SVC_HANDLE connection, SVC_HANDLE handle,
                                           DcsPinnedDevice* device);
