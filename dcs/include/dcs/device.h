// The device controller's procedural client: the calls the task runners, the storage
// operations and the recovery programs make on devices, loaders and media of a node's device
// controller (service 0x34050505). A device handle is the device controller's handle of one
// allocated device, held with its connection; each call returns 0 or the service's status.
// Until the device controller is built the library answers 3 to every call that asks it.
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/protocol.h"
#include "sup/base.h"
#include "sup/ticket.h"

enum : uint32_t {
  // Drive control codes the device controller sends a device element's catalog object, the
  // 64-bit argument in variant 0.
  DCS_DRIVE_BEGIN_READ = 0x10000,
  DCS_DRIVE_END_READ = 0x10001,
  DCS_DRIVE_BEGIN_WRITE = 0x10002,
  DCS_DRIVE_END_WRITE = 0x10003,
  DCS_DRIVE_CLEANED = 0x10004,
  DCS_DRIVE_THROUGHPUT = 0x10005,
  DCS_DRIVE_ALLOCATED = 0x10006,
  DCS_DRIVE_RELEASED = 0x10007,
  DCS_TAPE_ALERT_ENTRIES = 128,
  DCS_CLEAN_ANY_CARTRIDGE = 0xFFFFFFFF,  // the cleaning argument for any cartridge
  DCS_LTF_SPAN = 0x10000,                // span flag of a logical tape format session
  // Statuses the callers act on.
  DCS_STATUS_DEVICE_BUSY = 4000,
  DCS_STATUS_MEDIA_CHANGED = 4007,
  DCS_STATUS_MEDIA_NOT_CHANGED = 4417,
  DCS_STATUS_DESTINATION_REFUSED = 4418,
  DCS_STATUS_LOADER_INITIALIZED = 4464,
  DCS_STATUS_LOADER_RESET_CHECKS = 4465,
  DCS_STATUS_RETURNED_TEXT = 6026,
};

// Called for each tape alert; a non-zero result ends the walk and is returned.
typedef uint32_t (*DCS_TAPE_ALERT_CALLBACK)(const DCS_TAPE_ALERT* alert, void* arguments);

// ---- Allocation ----
// Allocates the device for the task through the catalog context; 4000 while another task
// holds it.
SUP_STATUS EntDcsAllocateDevice(SVC_HANDLE context, const SVC_GUID* device, SVC_HANDLE task,
                                uint32_t options, SVC_HANDLE* handle);
SUP_STATUS EntDcsAllocateDeviceEx(SVC_HANDLE context, const SVC_GUID* device, SVC_HANDLE task,
                                  uint32_t options, SVC_HANDLE* handle);
// Release the allocation and close the device connection; the handle becomes invalid.
SUP_STATUS EntDcsReleaseDevice(SVC_HANDLE device);
SUP_STATUS EntDcsReleaseDeviceEx(SVC_HANDLE device, uint32_t mode);
// A library's loader and robot device, through a catalog context.
SUP_STATUS EntDcsBindLoaderDevices(SVC_HANDLE context, const SVC_GUID* loader, SVC_HANDLE task);
SUP_STATUS EntDcsAllocateLoader(SVC_HANDLE context, const SVC_GUID* loader, SVC_HANDLE task,
                                SVC_HANDLE* handle);
SUP_STATUS EntDcsReleaseLoaderEx(SVC_HANDLE loader, uint32_t mode);
// Non-zero when the device controller connection behind the handle is dead.
SUP_STATUS EntDcsIsConnectionDead(SVC_HANDLE device);
SUP_STATUS EntDcsMarkConnectionDead(SVC_HANDLE device);

// ---- Device control (the code of each in the enum above) ----
SUP_STATUS EntDcsAllocateStreamBuffer(SVC_HANDLE device);
SUP_STATUS EntDcsReleaseStreamBuffer(SVC_HANDLE device);
SUP_STATUS EntDcsOpenDevice(SVC_HANDLE device, uint32_t mode);
SUP_STATUS EntDcsOpenDeviceEx(SVC_HANDLE device, uint32_t mode, const SVC_GUID* predecessor,
                              uint32_t* opened);
SUP_STATUS EntDcsCloseDevice(SVC_HANDLE device);
SUP_STATUS EntDcsLockMedia(SVC_HANDLE device);
SUP_STATUS EntDcsUnlockMedia(SVC_HANDLE device);
SUP_STATUS EntDcsMountMedia(SVC_HANDLE device, SVC_GUID* media);
SUP_STATUS EntDcsDismountMedia(SVC_HANDLE device);
SUP_STATUS EntDcsIdentifyElement(SVC_HANDLE device, uint32_t element, uint32_t option,
                                 SVC_GUID* media, uint32_t* loaded, uint32_t* identification);
SUP_STATUS EntDcsEjectMedia(SVC_HANDLE device);
SUP_STATUS EntDcsEraseMedia(SVC_HANDLE device, uint32_t mode);
SUP_STATUS EntDcsRetensionMedia(SVC_HANDLE device);
// 4418 and 4467 to 4470 for a refused destination.
SUP_STATUS EntDcsMoveMedia(SVC_HANDLE device, uint32_t source, uint32_t destination);
SUP_STATUS EntDcsDoesDeviceNeedCleaning(SVC_HANDLE device, uint32_t* needed);
SUP_STATUS EntDcsCleanDevice(SVC_HANDLE device, uint32_t argument);
SUP_STATUS EntDcsSetPosition(SVC_HANDLE device, const DCS_POSITION* position);
// 4464 and 4465 are successes; 4465 asks for the element checks to be reset.
SUP_STATUS EntDcsInitializeLoader(SVC_HANDLE device, uint32_t full);
SUP_STATUS EntDcsQueueEjectMedia(SVC_HANDLE device);
SUP_STATUS EntDcsPhyOpenDevice(SVC_HANDLE device, uint32_t mode, SVC_GUID* predecessor);
SUP_STATUS EntDcsPhyCloseDevice(SVC_HANDLE device);
SUP_STATUS EntDcsGetConnectedCount(SVC_HANDLE device, uint32_t* count);
// 0 when the medium changed, 4417 when it did not.
SUP_STATUS EntDcsCheckMediaNotChanged(SVC_HANDLE device);
SUP_STATUS EntDcsLtfWriteContinuationHeader(SVC_HANDLE device, uint32_t kind,
                                            DCS_POSITION* position);
SUP_STATUS EntDcsLtfSeekContinuationHeader(SVC_HANDLE device, DCS_POSITION* position);
SUP_STATUS EntDcsLtfBeginSession(SVC_HANDLE device, uint32_t spanFlags);
SUP_STATUS EntDcsLtfEndSession(SVC_HANDLE device);
SUP_STATUS EntDcsPadToBlockPosition(SVC_HANDLE device, uint32_t block);
SUP_STATUS EntDcsWriteToDevice(SVC_HANDLE device, uint32_t mode, uint32_t length,
                               const void* buffer, uint32_t* written, DCS_POSITION* position);

// ---- Device requests ----
// Formats the mounted medium: creates its media object and writes the tape format header.
SUP_STATUS EntDcsFormatMedia(SVC_HANDLE device, uint32_t flags, uint32_t kind, uint32_t argument,
                             uint32_t encryptionType, uint32_t algorithm, const char* passphrase,
                             const char* hint, const SVC_GUID* folder, const char* name,
                             const char* text, const SVC_GUID* predecessor, SVC_GUID* media);
SUP_STATUS EntDcsGetMediaParameters(SVC_HANDLE device, DCSMED* parameters);
SUP_STATUS EntDcsEnumTapeAlerts(SVC_HANDLE device, uint32_t selector,
                                DCS_TAPE_ALERT_CALLBACK callback, void* arguments);
// Copies the mounted medium to the destination device's: each object arrives as task signal
// 66, the end as 67.
SUP_STATUS EntDcsCopyMedia(SVC_HANDLE device, SVC_HANDLE task, const SVC_GUID* job,
                           uint32_t options, const SVC_GUID* destination, uint32_t reserved);
// 4014, 4054 (foreign), 4055 and 4056 (blank) describe an unusable medium.
SUP_STATUS EntDcsIdentifyMedia(SVC_HANDLE device, SVC_GUID* media);
SUP_STATUS EntDcsBindPhyMediaId(SVC_HANDLE device);
SUP_STATUS EntDcsGetElementStatus(SVC_HANDLE device, uint32_t element, uint32_t* full,
                                  uint32_t* status, uint32_t reserved1, uint32_t reserved2);
SUP_STATUS EntDcsSetLoaderInitState(SVC_HANDLE loader, uint32_t state, uint32_t status);
// Asynchronous import and catalog restore; 6026 returns a text in `returned`.
SUP_STATUS EntDcsImportMedia(SVC_HANDLE drive, SVC_HANDLE task, SVC_HANDLE jobLog,
                             const SVC_GUID* job, const char* password, const char* text,
                             const SVC_GUID* object, uint32_t number, uint32_t returnedSize,
                             char* returned);
SUP_STATUS EntDcsRestoreDatabase(SVC_HANDLE drive, SVC_HANDLE task, const SVC_GUID* job,
                                 uint32_t number, const char* shortText, const char* text,
                                 uint32_t returnedSize, char* returned);
// Starts a restore or verify task for one device; the device side then drives the catalog's
// task with task signals 32 to 39, logged in with the ticket.
SUP_STATUS EntDcsRunRstVerTask(SVC_HANDLE connection, const SVC_GUID* job, SVC_HANDLE task,
                               SVC_HANDLE jobHandle, SVC_HANDLE jobLog, uint32_t startTime,
                               const _tagDTBTKT* ticket, uint32_t jobClass, const SVC_GUID* device,
                               const SVC_GUID* restoreGroup);
SUP_STATUS EntDcsGetPhysicalFormatString(uint32_t code, uint32_t size, char* text);
SUP_STATUS EntDcsGetLogicalFormatString(uint32_t code, uint32_t size, char* text);

// Negative, 0 or positive as `a` lies before, at or beyond `b`. Kind 1 compares the first word,
// then the low 24 bits of the second; kind 0 the other way round; positions of different kinds
// compare equal.
SUP_EXPORT int32_t EntDcsComparePosition(const DCS_POSITION* a, const DCS_POSITION* b);
