// Control of a node's devices: the CONTROL_OBJECT dispatch, the node-control check, the loader
// requests and the device rescans (dcsxctl.cpp, dcsxscan.cpp).
#pragma once

#include <cstdint>

#include "dcs/record.h"
#include "dcs/stream.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/variant.h"

// ---- Device control dispatch and driver identification (dcsxctl.cpp) ----
// One control code of CONTROL_OBJECT on a pinned drive, for the caller's connection, with the
// 20 variants in host form; results are written back into them (types 5, 6, 12, 13, 15).
// The dispatch holds the drive's tape-format lock around the formatter flush (15), the
// continuation header write (67) and seek (68) and the session begin (69) and end (70); the
// header seek (66) takes it itself.
uint32_t DcsClsControlDevice(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t code,
                             SVC_VARIANT* variants);

// What the dispatch calls in the other parts, one entry per operation; tests put a recorder in
// their place. Null puts the parts' own calls back.
struct DCS_CONTROL_CALLS {
  uint32_t (*allocateStreamBuffer)(_tagDCSDEV* device);
  uint32_t (*releaseStreamBuffer)(_tagDCSDEV* device);
  uint32_t (*open)(_tagDCSDEV* device, uint32_t openFlags, uint32_t* secondaryStatus);
  uint32_t (*close)(_tagDCSDEV* device);
  uint32_t (*lockMedia)(_tagDCSDEV* device);
  uint32_t (*unlockMedia)(_tagDCSDEV* device);
  uint32_t (*mount)(_tagDCSDEV* device, SVC_GUID* mediaObject);
  uint32_t (*dismount)(_tagDCSDEV* device);
  uint32_t (*identify)(_tagDCSDEV* device, SVC_GUID* mediaObject);
  uint32_t (*eject)(_tagDCSDEV* device);
  uint32_t (*erase)(_tagDCSDEV* device, uint32_t mode);
  uint32_t (*retension)(_tagDCSDEV* device);
  uint32_t (*flushStream)(_tagDCSDEV* device);
  uint32_t (*ltfFlush)(_tagDCSDEV* device);
  uint32_t (*writeMarks)(_tagDCSDEV* device, uint32_t count, uint32_t kind);
  uint32_t (*needsCleaning)(_tagDCSDEV* device, uint32_t* flag);
  uint32_t (*getPosition)(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
  uint32_t (*setPosition)(_tagDCSDEV* device, const DCS_POSITION* position);
  uint32_t (*skipMarks)(_tagDCSDEV* device, uint32_t* count, uint32_t kind);
  uint32_t (*setReturnMarks)(_tagDCSDEV* device, uint32_t mode);
  uint32_t (*blockSizeLimits)(_tagDCSDEV* device, uint32_t* maximum, uint32_t* minimum);
  uint32_t (*getBlockSize)(_tagDCSDEV* device, uint32_t* size);
  uint32_t (*setBlockSize)(_tagDCSDEV* device, uint32_t size);
  uint32_t (*phyOpen)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*phyClose)(_tagDCSDEV* device);
  uint32_t (*spanMode)(_tagDCSDEV* device, uint32_t* mode);
  uint32_t (*connectedCount)(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t* count);
  uint32_t (*padToBlock)(_tagDCSDEV* device, uint32_t block);
  uint32_t (*checkMediaChanged)(_tagDCSDEV* device);
  uint32_t (*setCapacity)(_tagDCSDEV* device, uint64_t capacity);
  uint32_t (*ltfSeekHeader)(_tagDCSDEV* device, uint32_t tag, uint32_t limit, uint32_t options,
                            DCS_POSITION* position);
  uint32_t (*ltfWriteContinuation)(_tagDCSDEV* device, uint32_t value);
  uint32_t (*framePosition)(_tagDCSDEV* device, DCS_POSITION* position);
  uint32_t (*ltfSeekContinuation)(_tagDCSDEV* device, DCS_POSITION* position);
  uint32_t (*ltfBeginSession)(_tagDCSDEV* device, uint32_t sessionTime);
  uint32_t (*ltfEndSession)(_tagDCSDEV* device);
  uint32_t (*bindLoaderDevices)(_tagDCSLDR* loader);
};
const DCS_CONTROL_CALLS& PrvDcsControlCalls();
void PrvDcsSetControlCalls(const DCS_CONTROL_CALLS* calls);

// Who may bind a loader's drives (BIND_DEVICES): a caller in this process, or a connection
// whose accepted ticket's login holds the node-control right (0x40) on the node's machine
// object; 1001 for anyone else, never judged by the peer's address.
[[nodiscard]] uint32_t PrvDcsCheckNodeControl(SVC_HANDLE connection);

uint32_t PrvRpl_DCS_CONTROL_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet);
uint32_t PrvRpl_DCS_BIND_DEVICES(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DCS_GET_ALLOC_COUNT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);

// ---- Device rescan (dcsxscan.cpp) ----
// Queues a scan `delay` seconds from now (0 counts as 1), counting a bus rescan when asked;
// with both `busRescan` and `wait` returns once a scan covering this request has run (38 when
// the service stops first).
[[nodiscard]] uint32_t DcsClsQueueRescan(uint32_t delay, uint32_t busRescan, uint32_t wait);
// The scan: broadcast of 0x3000001 to every controller, with 1 when a bus rescan is pending.
uint32_t PrvScanDevicesWork();
// The device-change timer's expiry: idles the timer and submits the scan.
uint32_t PrvDcsDeviceChangeExpired(SVC_HANDLE timer);
// The rescan event, made at service start and released at its stop.
[[nodiscard]] uint32_t PrvDcsInitRescan();
void PrvDcsDeinitRescan();
uint32_t PrvRpl_DCS_RESCAN_DEVICES(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet);
uint32_t PrvRpl_DCS_GET_DEVICE_RESCAN_STATUS(_tagSYSINS* instance, SVC_HANDLE connection,
                                             uint32_t length, uint8_t* packet);
