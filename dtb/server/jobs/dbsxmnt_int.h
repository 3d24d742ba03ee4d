// Device preparation and release, the device status word, device alerts and the reservation
// of a runner context for asynchronous signal handlers (dbsxmnt.cpp); the mount sequence of a
// stand-alone drive or a drive in a loader and its reverse steps (dbsxmntseq.cpp).
//
// Locks: the task lock guards every device entry's bits and fields and the mount context's
// counts; the database lock is taken inside it, around catalog engine calls only. Neither is
// held across a device controller or catalog client call, nor across a wait. Waits for a
// device thread, for the reservations and for the end of all releases wait on the module's
// own change signal in bounded steps; the wait for other connections on a device waits on
// the task's wake event, which a stop signals.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dcs/protocol.h"
#include "dtb/alert.h"

enum : uint32_t {
  DTB_TRACE_DTBDEV = 124,
  DTB_MNT_STACK_BYTES = 0x40000,
  DTB_MNT_HANDOFF_STEP_MS = 250,
  DTB_MNT_CONNECTION_STEP_MS = 500,
  DTB_MNT_CONNECTION_FIRST_STEP_MS = 25,  // doubled after each ask up to the step
  DTB_MNT_RESERVATION_STEP_MS = 1000,
  DTB_MNT_REPORT_SECONDS = 180,
  DTB_MNT_MAIL_AFTER_SECONDS = 3600,
  DTB_MNT_TAPE_ALERT_SELECTOR = 7,
  DTB_MNT_RENDER_BYTES = 32768,
  DTB_MNT_LOG_TAPE_ALERT = 0x7000000,
  DTB_MNT_LOG_CLEANING = 0xB000000,
  DTB_MNT_LOG_MEDIA = 0x8000000,
  DTB_MNT_POSITION_KIND_SHIFT = 24,  // a device position's kind: the top byte of its second word
  DTB_MNT_STATUS_NOT_PREPARED = 3,
  DTB_MNT_STATUS_PREPARING = 1043,
  DTB_MNT_STATUS_DEAD = 1051,
  DTB_MNT_STATUS_RELEASING = 4000,
  DTB_MNT_STATUS_NO_MEDIUM = 4038,
  DTB_MNT_STATUS_NOT_CHANGED = 4417,
  DTB_MNT_STATUS_NOT_ALLOCATED = 4422,
  DTB_MNT_STATUS_POOL_FULL = 4067,  // a virtual library has no cluster left it may take
  DTB_MNT_STATUS_LOST_MEDIUM = 1607,
  DTB_MNT_REPLY_CANCEL = 4,
  DTB_MNT_TAPE_ALERT_FIRST = 4072,
  DTB_MNT_TAPE_ALERT_LAST = 4199,
  // Task states set by the mount code.
  DTB_MNT_STATE_RUNNING = 2,
  DTB_MNT_STATE_CLEANING = 24,
  DTB_MNT_STATE_MOUNTING = 25,
  DTB_MNT_STATE_OPENING = 27,
  DTB_MNT_STATE_CLOSING = 28,
  DTB_MNT_STATE_LOADING = 36,
  DTB_MNT_STATE_UNLOADING = 37,
  DTB_MNT_STATE_IDENTIFYING = 38,
  DTB_MNT_STATE_RETENSIONING = 40,
};

// ---- Preparation and release (dbsxmnt.cpp) ----
// Task lock held. With `noWait` 0 waits for the preparation and returns the device status.
[[nodiscard]] uint32_t PrvMNTInitializeDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                              uint32_t noWait) SUP_REQUIRES(context->task->pMutex);
// Task lock held: 1043 preparing, 4000 releasing, 0 ready, 1051 dead, the kept result, else 3.
[[nodiscard]] uint32_t PrvMNTGetDeviceStatus(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// The preparation thread's body (cells 0 and 1: the context and the device); the media change
// calls it directly. Neither lock held.
uint32_t PrvMNTInitDeviceThread(uint32_t count, SVC_VARIANT* arguments);
uint32_t PrvMNTDeinitializeDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t mode,
                                  uint32_t noWait);
// Task lock held.
uint32_t PrvMNTDeinitLockedTaskDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t mode,
                                      uint32_t noWait) SUP_REQUIRES(context->task->pMutex);
// The release thread's body (cells: context, device, mode). Neither lock held.
uint32_t LclMNTDeinitDeviceThread(uint32_t count, SVC_VARIANT* arguments);
// Task lock held: waits while a release runs.
void LclMNTWaitForDeviceDeinit(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex);
uint32_t PrvMNTDeinitializeDevices(DTBMNT_CTX* context, SVC_TAGGED_LIST* devices, uint32_t mode);
// Task lock held.
uint32_t PrvMNTDeinitializeDevicesLocked(DTBMNT_CTX* context, SVC_TAGGED_LIST* devices,
                                         uint32_t mode) SUP_REQUIRES(context->task->pMutex);

// The single steps; neither lock held.
[[nodiscard]] uint32_t PrvMNTConnectDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t PrvMNTDisconnectDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t PrvMNTAllocateStreamBuffer(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t PrvMNTReleaseStreamBuffer(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t PrvMNTOpenDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t PrvMNTCloseDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t LclMNTCloseMediaSession(DTBMNT_CTX* context, DTBTSK_DEVICE* device);

// Tape alerts of the drive, each handed to the context's alert handler and logged.
[[nodiscard]] uint32_t LclMNTCheckTapeAlerts(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t PrvMNTCheckTapeAlerts(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// One entry of the walk (arguments: the context and the device); its handler's status.
uint32_t LclMNTEnumTapeAlertsCallback(const DCS_TAPE_ALERT* alert, void* arguments);

// Device alerts. Task lock held for all but the e-mail step, which takes what it needs.
[[nodiscard]] uint32_t PrvMNTProcessDefaultAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                                 uint32_t status, uint32_t* severity,
                                                 _tagDTBALERT_RQU* record)
    SUP_REQUIRES(context->task->pMutex);
void LclMNTSetupTapeAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t severity,
                          _tagDTBALERT_RQU* record);
[[nodiscard]] uint32_t PrvMNTRaiseAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                        uint32_t severity, _tagDTBALERT_RQU* record);
// 0 answered, 2 answered with cancel (the device is dead), else the read's error.
[[nodiscard]] uint32_t PrvMNTProcessDeviceAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex);
uint32_t LclEmailAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t PrvMNTCancelDeviceAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
void LclMntMarkDeviceAsDead(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
void PrvMNTResetMediaCheck(DTBMNT_CTX* context, SVC_TAGGED_LIST* devices, uint32_t right);

// Task lock held. On 0 the task is pinned into *pin until the release.
[[nodiscard]] uint32_t PrvMNTReserveForAsyncThread(DTBTASK* task, DTBTASK** pin)
    SUP_REQUIRES(task->pMutex);
void PrvMNTReleaseAsyncThreadReservation(DTBTASK* task, DTBTASK** pin);

// A device's state bits and device-controller handle, read together under the task lock.
struct DTB_MNT_DEVICE_VIEW {
  uint32_t state;
  SVC_HANDLE handle;
};
// Each takes the task lock, which must not be held.
DTB_MNT_DEVICE_VIEW PrvMNTReadDevice(DTBTASK* task, const DTBTSK_DEVICE* device);
void PrvMNTSetDeviceBits(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t bits);
void PrvMNTClearDeviceBits(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t bits);

// Wakes every wait of the mount code (a device thread ended, a reservation went).
void PrvMNTSignalChange();
// Task lock held: gives it up and waits one bounded step (at most `milliseconds`) for a change.
void PrvMNTWaitForChangeLocked(DTBTASK* task, uint32_t milliseconds) SUP_REQUIRES(task->pMutex);

// ---- Mount sequence (dbsxmntseq.cpp) ----
// None of these expects a lock held.
[[nodiscard]] uint32_t PrvMNTMountDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t PrvMNTDismountDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t eject);
[[nodiscard]] uint32_t LclMNTMountDevice_Single(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t LclMNTMountDevice_Loader(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// 0 or 4465 from the loader's initialisation resets the device's element checks.
[[nodiscard]] uint32_t LclMNTCheckLoaderInit(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// The loader record's storage and (when the loader scans them) import/export element counts;
// 36 beyond the inventory's element map (1,200 and 204), nothing written then.
[[nodiscard]] uint32_t PrvMNTGetLoaderCounts(const _tagDTBOBJECT& loader, uint32_t* storage,
                                             uint32_t* importExport);
// An element state record's status code and the medium the inventory saw in it; a record
// shorter than its layout is 18, nothing written then.
[[nodiscard]] uint32_t PrvMNTGetElementState(const uint8_t* record, uint32_t length, uint32_t* code,
                                             SVC_GUID* medium);
// The scan's choice of an element in one step: false when this or another drive of the task in
// the loader has it marked; else marked when it is taken (a candidate of the pass) or can never
// be (status 1, 2, 255). Whether it was taken. Task lock held.
[[nodiscard]] bool PrvMNTTakeElementLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                           uint32_t pass, uint32_t element, uint32_t code,
                                           const SVC_GUID& medium);
// *skip = 1 unless the element is a candidate of the pass. Task lock held.
uint32_t LclMNTCheckPassElemStatus(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t pass,
                                   uint32_t elementStatus, const SVC_GUID* medium, uint32_t* skip);
[[nodiscard]] uint32_t LclMNTIdentifyElement(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                             uint32_t element, uint32_t* skip);
[[nodiscard]] uint32_t LclMNTLoadElement(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                         uint32_t element);
uint32_t LclMNTUnloadElement(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t eject);
[[nodiscard]] uint32_t LclMNTLockMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t LclMNTUnlockMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t LclMNTMountMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t LclMNTDismountMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// Its result does not stop a mount.
uint32_t LclMNTCleanDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t LclMNTRetensionMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
