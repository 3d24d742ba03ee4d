// The Windows build's device discovery: device sets and their interfaces and instances, and the
// configuration manager's device nodes. A device list is a set of SetupAPI's, device data its
// SP_DEVINFO_DATA (32 bytes); each returns 0, 105 when Windows lacks its function, or the mapped
// error (default 122).
#pragma once

#include "sup/base.h"
#include "sup/osdwin.h"

// A set of the devices of `classGuid` (null for all) under `flags` (DIGCF_*); 36 when Windows
// hands out no set.
SUP_STATUS SvcExtSetDiGetClassDevs(const SVC_GUID* classGuid, uint32_t flags, void** list);
// 0 when destroyed, 4 when destroying fails.
SUP_STATUS SvcExtSetDiDestroyDeviceInfoList(void* list);
// The `index`th interface of `interfaceGuid` in the set: its device path as UTF-8 into `path`
// (at most `pathSize` bytes) and, when asked, its device's data. 164 past the last.
SUP_STATUS SvcExtSetDiEnumDeviceInterfaces(void* list, const SVC_GUID* interfaceGuid,
                                           uint32_t index, uint32_t pathSize, char* path,
                                           void* deviceData);
// The `index`th device of the set; 164 past the last.
SUP_STATUS SvcExtSetDiEnumDeviceInfo(void* list, uint32_t index, void* deviceData);
// The device's instance id as UTF-8, at most `size` bytes.
SUP_STATUS SvcExtSetDiGetDeviceInstanceId(void* list, void* deviceData, uint32_t size, char* id);
// The device's class drivers: the list built, the `index`th driver's data (SP_DRVINFO_DATA_V2_W,
// 1568 bytes; 164 past the last) and its detail (SP_DRVINFO_DETAIL_DATA_W, 1584 bytes and its
// hardware ids) into `detail` of `*size` bytes, `*size` then the bytes it needs (123 when more).
SUP_STATUS SvcExtSetDiBuildDriverInfoList(void* list, void* deviceData, uint32_t, uint32_t);
SUP_STATUS SvcExtSetDiEnumDriverInfo(void* list, void* deviceData, uint32_t index,
                                     void* driverData);
SUP_STATUS SvcExtSetDiGetDriverInfoDetail(void* list, void* deviceData, void* driverData,
                                          uint32_t* size, void* detail);
// The device's hardware key (DIREG_DEV, 1) or driver key (DIREG_DRV, 2) with `access`, to be
// closed with SvcExtRegCloseKey.
SUP_STATUS SvcExtSetDiOpenDevRegKey(void* list, void* deviceData, uint32_t keyType, uint32_t access,
                                    SVC_HKEY* key);
// The device of instance id `id` (UTF-8) into `deviceData` when given.
SUP_STATUS SvcExtSetDiOpenDeviceInfo(void* list, const char* id, uint32_t flags, void* deviceData);
// A device property (SPDRP_*) as Windows answers it: its type, its bytes into `buffer` of `size`
// and the bytes it needs (123 when more than `size`).
SUP_STATUS SvcExtSetDiGetDeviceRegistryProperty(void* list, void* deviceData, uint32_t property,
                                                uint32_t* type, uint8_t* buffer, uint32_t size,
                                                uint32_t* needed);

// A device node's driver key name, instance id and parent; 122 on failure.
SUP_STATUS SvcExtCMGetDeviceDriverKey(uint32_t device, uint32_t size, char* key);
SUP_STATUS SvcExtCMGetDeviceId(uint32_t device, uint32_t size, char* id);
SUP_STATUS SvcExtCMGetParent(uint32_t device, uint32_t* parent);
// Re-enumerates the device tree from its root so new devices appear; 0 at once before
// Windows 2000, 122 when the root cannot be located or re-enumerated.
SUP_STATUS SvcExtRescanForDevices(void);

// Removable Storage. The information record (NTMS_OBJECTINFORMATIONW, 1408 bytes) of the object
// `object` of `type` in the session; its size and type set here. 0, or 36 when it is not read.
SUP_STATUS SvcExtNtmGetObjectInfo(void* session, const SVC_GUID* object, uint32_t type,
                                  void* information);
// Called with each object's information record and the caller's value; nonzero ends the walk.
typedef uint32_t (*SVC_NTM_CALLBACK)(const void* information, void* user);
// Each object of `type` in the container (null: the top level), in the service's order, handed
// to `callback`; objects whose record cannot be read are passed over, and with `skipUnusable`
// those that need service or are not present. 0, 64 when there is none (no call), 36 when the
// service fails or its list keeps growing, 14, or the status a callback ended the walk with.
SUP_STATUS SvcExtNtmEnumObjects(void* session, const SVC_GUID* container, uint32_t type,
                                SVC_NTM_CALLBACK callback, uint32_t skipUnusable, void* user);
