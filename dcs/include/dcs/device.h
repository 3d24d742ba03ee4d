// The device controller's procedural client: the calls the task runners, the storage
// operations and the recovery programs make on devices, loaders and media of a node's device
// controller (service 0x34050505). A device handle is the device controller's handle of one
// allocated device, held with its connection; each call returns 0 or the service's status.
// A device handle is a device context of the client: the context holds the catalog view it
// was allocated through and its own connection, which it closes when it ends.
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/protocol.h"
#include "sup/base.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/taglist.h"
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
  DCS_STATUS_MEDIA_UNKNOWN = 4054,  // IDENTIFY: media the catalog does not know
  DCS_STATUS_MEDIA_NOT_CHANGED = 4417,
  DCS_STATUS_DESTINATION_REFUSED = 4418,
  DCS_STATUS_LOADER_INITIALIZED = 4464,
  DCS_STATUS_LOADER_RESET_CHECKS = 4465,
  DCS_STATUS_RETURNED_TEXT = 6026,
};

// Called for each tape alert; a non-zero result ends the walk and is returned.
typedef uint32_t (*DCS_TAPE_ALERT_CALLBACK)(const DCS_TAPE_ALERT* alert, void* arguments);

// ---- Allocation ----
// Allocates the device (a loader's first free drive for a loader object) for the task through
// the catalog view, on a connection to the object's node; 4000 while another client holds it.
// The handle is 0 on failure, and nothing (context, connection) is left behind. The plain
// form sends reservation key 0; its fourth argument is not used.
SUP_STATUS EntDcsAllocateDevice(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE task,
                                uint32_t unused, SVC_HANDLE* handle);
SUP_STATUS EntDcsAllocateDeviceEx(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE task,
                                  uint32_t reservationKey, SVC_HANDLE* handle);
// Attaches to a drive another client allocated.
SUP_STATUS EntDcsConnectDevice(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE* handle);
// Asks on a connection of its own whether the drive is allocated (nonzero); no context.
SUP_STATUS EntDcsDeviceAllocated(SVC_HANDLE view, const SVC_GUID* device, uint32_t* allocated);
// Release the allocation and close the device connection; the handle becomes invalid even
// when the device controller answers an error. A nonzero `localOnly` sends nothing (for a
// connection already dead).
SUP_STATUS EntDcsReleaseDevice(SVC_HANDLE device);
SUP_STATUS EntDcsReleaseDeviceEx(SVC_HANDLE device, uint32_t localOnly);
SUP_STATUS EntDcsDisconnectDevice(SVC_HANDLE device);
// A library's loader, through a catalog view; BIND_DEVICES and the allocation count go on a
// connection of their own (the task argument of the bind is not used).
SUP_STATUS EntDcsBindLoaderDevices(SVC_HANDLE view, const SVC_GUID* loader, SVC_HANDLE unused);
SUP_STATUS EntDcsGetLoaderAllocCount(SVC_HANDLE view, const SVC_GUID* loader, uint32_t* count);
SUP_STATUS EntDcsAllocateLoader(SVC_HANDLE view, const SVC_GUID* loader, SVC_HANDLE task,
                                SVC_HANDLE* handle);
SUP_STATUS EntDcsReleaseLoader(SVC_HANDLE loader);
SUP_STATUS EntDcsReleaseLoaderEx(SVC_HANDLE loader, uint32_t localOnly);
SUP_STATUS EntDcsDisconnectLoader(SVC_HANDLE loader);
// The context's connection: 51 from the first when it is dead.
SUP_STATUS EntDcsIsConnectionDead(SVC_HANDLE device);
SUP_STATUS EntDcsMarkConnectionDead(SVC_HANDLE device);
SUP_STATUS EntDcsSetConnectionEventHandler(SVC_HANDLE device, SVC_HANDLE owner,
                                           SVC_CONNECTION_HANDLER handler, const SVC_VARIANT* user);

// ---- Device control ----
// CONTROL_OBJECT with the caller's 20 variants; the array comes back as the reply left it,
// and empty (all zero) when the reply was not a whole one. A data pointer variant (type 107)
// with a value other than 0 gives 36 before anything is sent. The calls below fill the
// variants of one code each; their outs are written on 0 unless said otherwise.
SUP_STATUS EntDcsControlDevice(SVC_HANDLE device, uint32_t code, SVC_VARIANT* variants);
SUP_STATUS EntDcsAllocateStreamBuffer(SVC_HANDLE device);
SUP_STATUS EntDcsReleaseStreamBuffer(SVC_HANDLE device);
SUP_STATUS EntDcsOpenDevice(SVC_HANDLE device, uint32_t mode);
// `expected`: the media object id the open expects (none: the invalid id); `opened` the
// secondary status of the open.
SUP_STATUS EntDcsOpenDeviceEx(SVC_HANDLE device, uint32_t mode, const SVC_GUID* expected,
                              uint32_t* opened);
SUP_STATUS EntDcsCloseDevice(SVC_HANDLE device);
SUP_STATUS EntDcsLockMedia(SVC_HANDLE device);
SUP_STATUS EntDcsUnlockMedia(SVC_HANDLE device);
SUP_STATUS EntDcsMountMedia(SVC_HANDLE device, SVC_GUID* media);
SUP_STATUS EntDcsDismountMedia(SVC_HANDLE device);
// The three outs are written whatever the status: the invalid id and zeros when the reply
// held no variants.
SUP_STATUS EntDcsIdentifyElement(SVC_HANDLE device, uint32_t element, uint32_t option,
                                 SVC_GUID* media, uint32_t* value, uint32_t* elementStatus);
SUP_STATUS EntDcsEjectMedia(SVC_HANDLE device);
SUP_STATUS EntDcsEraseMedia(SVC_HANDLE device, uint32_t mode);
SUP_STATUS EntDcsRetensionMedia(SVC_HANDLE device);
// 4418 and 4467 to 4470 for a refused destination.
SUP_STATUS EntDcsMoveMedia(SVC_HANDLE device, uint32_t source, uint32_t destination);
SUP_STATUS EntDcsFlushWrite(SVC_HANDLE device);
SUP_STATUS EntDcsWriteMarks(SVC_HANDLE device, uint32_t count, uint32_t kind);
SUP_STATUS EntDcsDoesDeviceNeedCleaning(SVC_HANDLE device, uint32_t* needed);
SUP_STATUS EntDcsCleanDevice(SVC_HANDLE device, uint32_t option);
SUP_STATUS EntDcsGetPosition(SVC_HANDLE device, uint32_t kind, DCS_POSITION* position);
// No position sends two zero words.
SUP_STATUS EntDcsSetPosition(SVC_HANDLE device, const DCS_POSITION* position);
// The count is replaced by the marks actually skipped whatever the status.
SUP_STATUS EntDcsSkipMarks(SVC_HANDLE device, uint32_t* count, uint32_t kind);
SUP_STATUS EntDcsSetReturnMarksMode(SVC_HANDLE device, uint32_t mode);
// 4464 and 4465 are successes; 4465 asks for the element checks to be reset.
SUP_STATUS EntDcsInitializeLoader(SVC_HANDLE device, uint32_t full);
SUP_STATUS EntDcsQueueEjectMedia(SVC_HANDLE device);
SUP_STATUS EntDcsGetMaxMinLogicalBlockSize(SVC_HANDLE device, uint32_t* largest,
                                           uint32_t* smallest);
SUP_STATUS EntDcsGetLogicalBlockSize(SVC_HANDLE device, uint32_t* size);
SUP_STATUS EntDcsSetLogicalBlockSize(SVC_HANDLE device, uint32_t size);
SUP_STATUS EntDcsPhyOpenDevice(SVC_HANDLE device, uint32_t mode, SVC_GUID* expected);
SUP_STATUS EntDcsPhyCloseDevice(SVC_HANDLE device);
SUP_STATUS EntDcsGetSpanMode(SVC_HANDLE device, uint32_t* mode);
SUP_STATUS EntDcsGetConnectedCount(SVC_HANDLE device, uint32_t* count);
// 4007 when the drive reported a media change, 0 when not.
SUP_STATUS EntDcsCheckMediaChanged(SVC_HANDLE device);
// 0 when the medium changed, 4417 when it did not.
SUP_STATUS EntDcsCheckMediaNotChanged(SVC_HANDLE device);
SUP_STATUS EntDcsSetCapacity(SVC_HANDLE device, uint32_t capacity);
// Names the task that owns the device; 4422 when the device is not allocated.
SUP_STATUS EntDcsSetTaskInfo(SVC_HANDLE device, SVC_HANDLE task);
// Tape-format positions are 64-bit: the low word in `first`, the high one in `second`.
SUP_STATUS EntDcsLtfSeekHeader(SVC_HANDLE device, uint32_t first, uint32_t second, uint32_t third,
                               DCS_POSITION* position);
SUP_STATUS EntDcsLtfWriteContinuationHeader(SVC_HANDLE device, uint32_t sequence,
                                            DCS_POSITION* position);
SUP_STATUS EntDcsLtfSeekContinuationHeader(SVC_HANDLE device, DCS_POSITION* position);
SUP_STATUS EntDcsLtfBeginSession(SVC_HANDLE device, uint32_t spanFlags);
SUP_STATUS EntDcsLtfEndSession(SVC_HANDLE device);
SUP_STATUS EntDcsPadToBlockPosition(SVC_HANDLE device, uint32_t block);

// ---- Data ----
// Copying transfers in pieces of the connection's maximum buffer length less 92 (reads) or
// 108 (writes); the total moved before a failure or a piece that moved nothing is reported.
// A WRITE reply names no position: the write's position out is cleared.
SUP_STATUS EntDcsReadFromDevice(SVC_HANDLE device, uint32_t mode, uint32_t count, void* into,
                                uint32_t* total, uint32_t* rate);
SUP_STATUS EntDcsWriteToDevice(SVC_HANDLE device, uint32_t mode, uint32_t length,
                               const void* buffer, uint32_t* written, DCS_POSITION* position);
// In place: the caller's I/O buffer is lent to the connection and the packet built around its
// data at 92; afterwards *buffer is the buffer the connection held (it may have grown), on
// every path. A data size (or a record's cmpSize) beyond the buffer's capacity, or a record
// above 1 MiB, gives 36 before anything is sent. The LTF record's header and data come back
// in the returned buffer.
SUP_STATUS EntDcsReadBuffer(SVC_HANDLE device, uint32_t mode, uint32_t wanted, _tagSYSIO** buffer,
                            uint32_t* read, uint32_t* rate);
SUP_STATUS EntDcsWriteBuffer(SVC_HANDLE device, uint32_t size, _tagSYSIO** buffer,
                             uint32_t* written, uint32_t* rate);
SUP_STATUS EntDcsLtfReadBuffer(SVC_HANDLE device, uint32_t mode, _tagSYSIO** buffer,
                               uint32_t* rate);
SUP_STATUS EntDcsLtfWriteBuffer(SVC_HANDLE device, _tagSYSIO** buffer, uint32_t* rate);
// The answer of a record write sent without waiting: `answered` is called once for each
// EntDcsLtfPostBuffer that returned 0, on the thread that reads the reply (the next request on
// the device's connection, EntDcsSettleDeviceRequests or the connection's release), and must not
// use the connection. `rate` is the reply's data rate when `status` is 0.
struct DCS_WRITE_ANSWER {
  void (*answered)(DCS_WRITE_ANSWER* answer, uint32_t status, uint32_t rate);
};
// EntDcsLtfWriteBuffer without waiting for the reply: the buffer is sent whole before the call
// returns and is the caller's again (the one the connection held, as the in-place calls hand
// it back). An in-process device controller answers at once. The status of the send.
SUP_STATUS EntDcsLtfPostBuffer(SVC_HANDLE device, _tagSYSIO** buffer, DCS_WRITE_ANSWER* answer);
// Reads the reply of every request posted on the device's connection, each told to its owner.
// 0, or the connection's failure, which each owner still waiting was told.
SUP_STATUS EntDcsSettleDeviceRequests(SVC_HANDLE device);
// The answer of a header record sent without waiting, told as DCS_WRITE_ANSWER's is; `media`
// and `position` are the reply's (reply offsets 36 and 28) when `status` is 0, else null and 0.
struct DCS_HEADER_ANSWER {
  void (*answered)(DCS_HEADER_ANSWER* answer, uint32_t status, const SVC_GUID* media,
                   uint64_t position);
};
// EntDcsLtfWriteHeader without waiting for the reply. The status of the send.
SUP_STATUS EntDcsLtfPostHeader(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                               uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                               DCS_HEADER_ANSWER* answer);
// A tape-format record without data (116 bytes, cmpSize 0).
SUP_STATUS EntDcsLtfWriteHeader(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                                uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                                SVC_GUID* media, uint64_t* position);

// ---- Device requests ----
// Formats the mounted medium: creates its media object in the folder (read through the
// context's view first) and writes the tape format header. The key text (at most 383 bytes)
// and the plain password (at most 63 bytes, sent scrambled) are refused with 36 when longer,
// never cut; the name and the one-time text are cut to their fields.
SUP_STATUS EntDcsFormatMedia(SVC_HANDLE device, uint32_t flags, uint32_t logicalFormat,
                             uint32_t physicalFormat, uint32_t encryptionMode, uint32_t algorithm,
                             const char* keyText, const char* password, const SVC_GUID* folder,
                             const char* name, const char* text, const SVC_GUID* mediaSet,
                             SVC_GUID* media);
SUP_STATUS EntDcsGetMediaParameters(SVC_HANDLE device, DCSMED* parameters);
SUP_STATUS EntDcsEnumTapeAlerts(SVC_HANDLE device, uint32_t selector,
                                DCS_TAPE_ALERT_CALLBACK callback, void* arguments);
// Copies the mounted medium to the destination device's, from the start block: each object
// arrives as task signal 66, the end as 67.
SUP_STATUS EntDcsCopyMedia(SVC_HANDLE device, SVC_HANDLE task, const SVC_GUID* job, uint32_t flags,
                           const SVC_GUID* destination, uint32_t start);
// 4014, 4054 (foreign), 4055 and 4056 (blank) describe an unusable medium. The id is
// invalidated and the name emptied first; on 0 they are the catalog object's (read through
// the context's view), on 4054 the name is the medium's own. The password out is always
// left empty: no client hands out a medium's password.
SUP_STATUS EntDcsIdentifyMedia(SVC_HANDLE device, SVC_GUID* media, uint32_t nameSize, char* name,
                               uint32_t passwordSize, char* password);
SUP_STATUS EntDcsBindPhyMediaId(SVC_HANDLE device);
// The element's two status words and its text cut to `textSize` (0 leaves the text alone).
SUP_STATUS EntDcsGetElementStatus(SVC_HANDLE device, uint32_t element, uint32_t* first,
                                  uint32_t* second, uint32_t textSize, char* text);
SUP_STATUS EntDcsSetLoaderInitState(SVC_HANDLE loader, uint32_t state, uint32_t status);
// Asynchronous import and catalog restore. The import's plain password (at most 63 bytes)
// is sent scrambled, the restore's (at most 127 bytes) as given, each passphrase at most 383
// bytes; longer ones give 36, nothing sent. `returned` gets the import's message text on 0
// and stays empty on 6026 (a password mismatch): the medium's password block is not handed
// out. The import's target folder is read through the context's view first.
SUP_STATUS EntDcsImportMedia(SVC_HANDLE drive, SVC_HANDLE task, SVC_HANDLE jobLog,
                             const SVC_GUID* job, const char* password, const char* passphrase,
                             const SVC_GUID* target, uint32_t flags, uint32_t returnedSize,
                             char* returned);
SUP_STATUS EntDcsRestoreDatabase(SVC_HANDLE drive, SVC_HANDLE task, const SVC_GUID* job,
                                 uint32_t flags, const char* password, const char* passphrase,
                                 uint32_t returnedSize, char* returned);
// Starts a restore or verify task on the context's drive; the device side then drives the
// catalog's task with task signals 32 to 39, logged in with the ticket on the view.
SUP_STATUS EntDcsRunRstVerTask(SVC_HANDLE device, const SVC_GUID* job, SVC_HANDLE task,
                               SVC_HANDLE view, SVC_HANDLE jobLog, uint32_t startTime,
                               const _tagDTBTKT* ticket, uint32_t jobClass, const SVC_GUID* drive,
                               const SVC_GUID* media);
SUP_STATUS EntDcsMakeMediaBootable(SVC_HANDLE device, uint32_t formatWhenNeeded);
// The catalog's text of a format number, cut to `size`; any unknown number has its own text.
SUP_STATUS EntDcsGetPhysicalFormatString(uint32_t code, uint32_t size, char* text);
SUP_STATUS EntDcsGetLogicalFormatString(uint32_t code, uint32_t size, char* text);

// Negative, 0 or positive as `a` lies before, at or beyond `b`. Kind 1 compares the first word,
// then the low 24 bits of the second; kind 0 the other way round; positions of different kinds
// compare equal.
SUP_EXPORT int32_t EntDcsComparePosition(const DCS_POSITION* a, const DCS_POSITION* b);

// ---- Virtual cartridges of a virtual loader ----
// A kernel tagged list of 428-byte cartridge records filed by GUID (record offset 300); each
// item keeps its own list header in bytes 0 to 43 and takes the record from byte 44. On
// failure the allocation frees the list and leaves *list null. A refresh empties the list and
// fills it again, trying up to 15 times 1,000 ms apart while the loader answers 4000.
SUP_STATUS EntDcsVldAllocateVtcList(SVC_HANDLE device, SVC_TAGGED_LIST** list);
SUP_STATUS EntDcsVldRefreshVtcList(SVC_HANDLE device, SVC_TAGGED_LIST* list);
// Frees the items and the list and sets *list to null; a null pointer or list is ignored.
SUP_STATUS EntDcsVldReleaseVtcList(SVC_TAGGED_LIST** list);
SUP_STATUS EntDcsVldImportVtc(SVC_HANDLE device, const SVC_GUID* cartridge);
SUP_STATUS EntDcsVldExportVtc(SVC_HANDLE device, const SVC_GUID* cartridge);
SUP_STATUS EntDcsVldRepairVtc(SVC_HANDLE device, const SVC_GUID* cartridge);
SUP_STATUS EntDcsVldDeleteVtc(SVC_HANDLE device, uint32_t flags, const SVC_GUID* cartridge);
