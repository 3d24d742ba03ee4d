// Internals of the device controller module: the device and loader records that every drive
// and loader instance carries behind the kernel's instance record, the connection references
// of an allocation, the module globals and the request table.
//
// Lock order (outermost first): pin the record, then its tape-format lock "Dcs: Ltf Lock",
// then the pump's lock "Dcs: Svc Lock", then the device lock "Dcs: Dev Lock"; a drive's device
// lock before its loader's. No kernel wait (closing a connection, releasing a timer, stopping
// an instance, waiting for an event) runs while a device lock is held.
#pragma once

#include <atomic>
#include <cstdint>

#include "dcs/driver.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/status.h"
#include "dcs/stream.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/thread.h"
#include "sup/ticket.h"

// ---- Module ----
enum : uint32_t {
  DCS_MODULE_TYPE = 0x500,
  DCS_MESSAGE_GROUP = 0x20,
  DCS_SERVICE_SLOTS = DCS_REQUEST_SLOTS,
  DCS_TRACE = 305,
  DCS_TRACE_LOADER = 325,
  DCS_TRACE_DEBUG = 1950,
  DCS_EVENT_SCSI_CHANGED = 0x40001,
  DCS_EVENT_VOLUMES_CHANGED = 0x40002,
  DCS_RESCAN_DEFAULT_DELAY = 5,  // seconds, for a device-change event without a record
};

// The running instance and what its start created. Set and cleared by the start and stop on
// the kernel's start thread; `instance` is read by timers, events and clean-ups on theirs.
struct DCS_GLOBALS {
  std::atomic<_tagSYSINS*> instance;          // DCSInstance
  std::atomic<SVC_HANDLE> instanceHandle;     // its INSTANCE handle, the owner of every drive
  SVC_HANDLE deviceChangeEvent;               // DeviceChangeEvent
  std::atomic<SVC_HANDLE> deviceChangeTimer;  // DeviceChangeTimer, read by the event handler
  std::atomic<uint32_t> busRescan;            // BusRescan
  uint32_t messagesLoaded;
  uint32_t serviceRegistered;
};
DCS_GLOBALS& DcsGlobals();

extern const SVC_REQUEST_HANDLER DeviceServiceTable[DCS_SERVICE_SLOTS];

// The module descriptor; the library's load entries register it.
_tagSYSMOD* PrvDcsModuleInfo();
uint32_t PrvDcsIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
uint32_t PrvDcsLoadMessage();
uint32_t PrvDcsUnloadMessage();

// ---- Records ----
enum : uint32_t {
  DCS_RECORD_MAGIC_DEVICE = 0x44435344,  // "DSCD": a drive record set up by the drive's start
  DCS_RECORD_MAGIC_LOADER = 0x4C435344,  // "DSCL"
  DCS_DEVICE_ACTION_DEPTH = 64,
  DCS_TEXT_VENDOR_BYTES = 16,
  DCS_TEXT_PRODUCT_BYTES = 32,
  DCS_TEXT_REVISION_BYTES = 8,
  DCS_TEXT_MODEL_BYTES = DCS_TEXT_VENDOR_BYTES + 1 + DCS_TEXT_PRODUCT_BYTES,
  DCS_LOADER_DRIVE_ELEMENTS = 100,  // element numbers of drives
  DCS_LOADER_ELEMENT_GROUPS = 4,
  DCS_NO_CONNECTION = 0xFFFFFFFFu,  // adding or removing a reference with it does nothing
  DCS_RIGHTS_WITHOUT_TICKET = 127,
  DCS_DEFAULT_MAX_TRANSFER = 0x100000,
  DCS_MIN_TRANSFER = 512,
  DCS_DEFAULT_BLOCK_SIZE = 0x100000,
  DCS_DEFAULT_LOGICAL_BLOCK = 4096,
  DCS_DEFAULT_MIN_BLOCK = 512,
  DCS_DEFAULT_MAX_BLOCK = 0x100000,
  DCS_DEFAULT_FRAMES = 4,
  DCS_MIN_FRAMES = 2,
  DCS_MAX_FRAMES = 256,
  DCS_FRAME_BYTES = 0x100000,
};

// Reference kinds (Connection tracking entry).
enum : uint32_t {
  DCS_REF_ALLOCATION = 0,
  DCS_REF_CONNECTION = 1,
  DCS_REF_REMOVING = 0xFFFFFFFFu,
};

// One holder of an allocated drive or loader, on the record's list under the device lock.
struct DCS_CONNECTION_REF {
  DCS_CONNECTION_REF* next;
  uint32_t kind;
  SVC_HANDLE connection;  // 0 for an internal reservation of the device controller's tasks
  uint32_t cleanupSet;    // a clean-up of this reference is registered with the kernel
};

// The stream buffer: a word that stays 0, the data area, the frame descriptors.
struct DCS_BUFFER {
  uint32_t reserved;
  uint8_t* data;
  void* frames;
};

// What drives and loaders share; the first part of both records.
struct _tagDCSCOMMON {
  uint32_t magic;  // DCS_RECORD_MAGIC_*: the record was set up and is a whole one
  _tagSYSINS* instance;
  SVC_HANDLE instanceHandle;
  uint32_t classId;
  SVC_GUID instanceId;  // the kernel's id of the instance
  char name[INSTANCE_NAME_BYTES];
  char model[DCS_TEXT_MODEL_BYTES];  // vendor, a blank and product; names the model section

  // Device lock "Dcs: Dev Lock" and what it guards.
  SVC_HANDLE deviceLock;
  std::atomic<uint32_t> deviceLockOwner;  // thread id of the holder, 0 when free
  SVC_HANDLE referenceEvent;              // signalled when a reference goes
  SVC_HANDLE allocationHandle;            // type 0x80002, one pin per allocation reference
  DCS_CONNECTION_REF* references;         // newest first
  SVC_HANDLE taskHandle;
};

// ---- Stream frames and the pump (dcsxstrm.cpp, dcsxpump.cpp, dcsxpos.cpp) ----
// One 1 MiB frame of a stream: on exactly one of the stream's lists, or the client's current
// frame, or the pump's.
struct DCS_FRAME {
  DCS_FRAME* next;
  uint32_t blockCount;  // write: blocks still to write; read: blocks read
  uint32_t blockSize;
  uint32_t blocksDone;  // blocks moved by device commands
  uint32_t options;     // transfer options of the frame's bytes
  uint32_t dataSize;
  uint32_t dataOffset;  // bytes the client filled (write) or consumed (read)
  uint8_t* data;
};

enum : uint32_t { DCS_RATE_SAMPLES = 18 };

// What a stream keeps beside the record's stream group. Lists, bytes queued, the deferred
// error, positions read by the other side and the sampler are under the device lock; the
// counters are atomics read without it.
struct DCS_STREAM {
  DCS_FRAME* usedTail;
  DCS_FRAME* current;    // the client's frame
  DCS_FRAME* pumpFrame;  // the frame the pump is moving
  uint32_t currentOptions;
  std::atomic<uint32_t> paused;
  std::atomic<uint32_t> pausedBy;  // thread id of the client holding the pause
  uint32_t lastReadBlockSize;
  uint32_t noNullBlock;  // disk-like drives: a mark is dropped, not shown as a zero block
  std::atomic<uint32_t> readAheadFull;
  std::atomic<uint32_t> writeStarved;
  std::atomic<uint64_t> bytesTransferred;
  std::atomic<uint32_t> blocksRead;
  std::atomic<uint32_t> blocksWritten;
  std::atomic<uint32_t> filemarksWritten;
  std::atomic<uint32_t> setmarksWritten;
  // Active time of the pump, in seconds of the stream clock.
  uint64_t rateStart;
  uint64_t activeSeconds;
  uint32_t rateState;  // 1 reset, 2 filling, 3 full
  uint32_t rateIndex;
  uint64_t rateLastTime;
  uint64_t rateLastKb;
  uint32_t rateSamples[DCS_RATE_SAMPLES];
  // The pump thread (joined at stop); the error handshake and the flush wait on these.
  SVC_SERVICE_THREAD pump;
  SVC_HANDLE errorCleared;  // the client took the deferred error, or the pump is to stop
  SVC_HANDLE frameDone;     // the pump finished a frame or parked an error
};

struct _tagDCSDEV {
  _tagDCSCOMMON common;

  // 0. Identity.
  uint32_t elementNumber;
  uint32_t deviceAction;
  char vendor[DCS_TEXT_VENDOR_BYTES];
  char product[DCS_TEXT_PRODUCT_BYTES];
  char revision[DCS_TEXT_REVISION_BYTES];
  std::atomic<uint32_t> commandsIssued;
  std::atomic<uint32_t> commandsCompleted;
  std::atomic<uint32_t> commandsThird;

  // 1. Transfer.
  uint32_t maximumTransferSize;

  // 2. Allocation's task.
  DTBOBJECT taskObject;

  // 3. Block sizes.
  uint32_t blockSize;
  uint32_t logicalBlockSize;
  uint32_t minimumBlockSize;
  uint32_t maximumBlockSize;

  // 4. Stream buffer.
  uint32_t bufferAllocated;
  uint32_t frameCount;
  DCS_BUFFER buffer;
  uint64_t bufferBytes;
  uint64_t bytesQueued;

  // 5. Media state.
  uint32_t physicalParamsValid;
  uint32_t logicalParamsValid;
  uint32_t sessionOpen;
  uint32_t mediaMounted;
  uint32_t mediaLocked;
  uint32_t mediaChanged;
  SVC_GUID lastMediaId;

  // 6. Media parameter record.
  DCSMED media;
  uint32_t publishedPhysicalFormat;  // registration word 10 as last published

  // 7. Formatter and encryption.
  SVC_HANDLE formatter;
  SVC_HANDLE formatterPinned;
  SVC_HANDLE encryptionContext;
  SVC_HANDLE encryptionPinned;

  // 8. Device actions.
  uint32_t actionStack[DCS_DEVICE_ACTION_DEPTH];
  uint32_t actionDepth;

  // 9. Stream.
  SVC_HANDLE ltfLock;
  std::atomic<uint32_t> ltfLockOwner;
  uint32_t openFlags;
  uint32_t streamMode;
  uint32_t physicallyOpen;
  uint32_t returnMarks;
  uint32_t pumpState;
  uint64_t physicalPosition;
  uint64_t logicalPosition;
  uint64_t maximumBlockPosition;  // 0 = no limit
  uint32_t dataRate;              // KB per second
  SVC_HANDLE throughputTimer;
  SVC_HANDLE svcLock;
  SVC_HANDLE usedSignal;
  SVC_HANDLE freeSignal;
  void* usedFrames;
  void* freeFrames;
  uint32_t deferredError;
  DCS_LTF_STATE ltf;  // the formatter's fields, under the tape-format lock

  // 9a. Stream frames, pump and positions (strm): the used list's tail, the current and pump
  // frames, counters, the data-rate sampler and the pump thread.
  DCS_STREAM stream;

  // 10. Cleaning.
  uint32_t needsCleaning;

  // 11. Loader binding.
  SVC_HANDLE loader;
  uint32_t boundToLoader;
  uint32_t mediaMoved;
  uint32_t loaderElement;
  uint32_t homeElement;
  uint32_t movedByConnection;  // DCS_NO_CONNECTION for none

  // 12. Allocation state.
  SVC_HANDLE ownerConnection;
  SVC_HANDLE catalogContext;
  SVC_HANDLE catalogView;
  uint32_t allocationRights;  // the login's rights on the drive's object; 127 without ticket
  uint32_t allocated;
  uint32_t allocating;  // an allocation has claimed the drive and is making its resources
  uint32_t releaseInProgress;
  uint32_t accessStarted;
  _tagSYSINS* ownPin;  // the drive's pin on its own instance, held while allocated

  // 13. Device options.
  uint32_t disableCompression;
  uint32_t disableLockUnlock;
  uint32_t disableRetension;
  uint32_t eraseRestricted;  // set by the driver module, never by the settings
  uint32_t disableEject;
  uint32_t disableEraseLong;
  uint32_t disableMediaChangeDetect;
  uint32_t disableObdr;
  uint32_t disableSpaceSetmark;
  uint32_t disableSpaceBlock;
  uint32_t disableSpaceFilemark;
  uint32_t disableSpaceEndOfData;
  uint32_t disableSpaceSequFilemark;
  uint32_t disableSpaceSequSetmark;
  uint32_t disableSetmark;
  uint32_t disableFilemark;
  uint32_t disableWormMedia;
  uint32_t disableEjectAfterClean;
  uint32_t limit1BlockTransfers;

  // 14. Queued eject.
  uint32_t queuedEject;

  // Inventory and signalling flags the allocation resets.
  uint32_t inventoryChanged;
  uint32_t endOfWriteValue;
};

struct _tagDCSLDR {
  _tagDCSCOMMON common;
  uint32_t elementCounts[DCS_LOADER_ELEMENT_GROUPS];  // drive elements first
  uint32_t driveAllocations;
  uint32_t boundDrives;
  SVC_HANDLE driveHandles[DCS_LOADER_DRIVE_ELEMENTS];
  uint32_t inventoryDrives;
  uint32_t initState;
  uint32_t initStatus;
  uint32_t allocated;
};

static_assert(sizeof(_tagDCSDEV) <= DCS_DEVICE_RECORD_BYTES);
static_assert(sizeof(_tagDCSLDR) <= DCS_LOADER_RECORD_BYTES);

// The device's object in the catalog as registration last set it (all zero before).
SVC_GUID PrvDcsObjectId(const _tagDCSCOMMON* record);

// Class of an instance class id: drive, loader or neither.
bool PrvDcsIsDriveClass(uint32_t classId);
bool PrvDcsIsLoaderClass(uint32_t classId);
// The settings section of the class ("class.tape" ...; "class.other" for any other class).
const char* PrvDcsClassSection(uint32_t classId);

// Sets up and tears down a record in its instance's data: identity from the kernel's record,
// the device lock, the reference event and the allocation handle. The drive's or loader's
// start calls the set-up before anything else, its stop the tear-down last.
[[nodiscard]] uint32_t PrvDcsInitRecord(_tagSYSINS* instance, uint32_t magic);
void PrvDcsDeinitRecord(_tagSYSINS* instance);

// Device lock; the owner word says which thread holds it.
void PrvDcsLockDevice(_tagDCSCOMMON* record);
void PrvDcsUnlockDevice(_tagDCSCOMMON* record);

// Reads the device settings of a drive's start from the profile; `driverTransfer` is the
// driver's own maximum transfer size in bytes.
void PrvDcsReadDeviceSettings(SVC_HANDLE profile, _tagDCSDEV* device, uint32_t driverTransfer);
// "limit1BlockTransfers" default for a kernel release text.
uint32_t PrvDcsLimitOneBlockDefault(const char* release);

// Registration word 10 of a drive is the physical format its driver last reported in the
// media record; published again only when it changed. Device lock held.
void PrvDcsPublishPhysicalFormat(_tagDCSDEV* device);
enum : uint32_t { DCS_REGISTRATION_PHYSICAL_FORMAT = 10 };

// ---- Allocation ----
[[nodiscard]] uint32_t PrvDcsGetAllocationReference(_tagDCSCOMMON* record);
void PrvDcsPutAllocationReference(_tagDCSCOMMON* record);
// Executes one device command on the drive (0x3000002 start access, 0x302000b reserve,
// 0x300000c release, 0x3000003 stop access); a driver's 3 is an absent, optional feature.
[[nodiscard]] uint32_t PrvDcsDeviceCommand(_tagDCSDEV* device, uint32_t command);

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
uint32_t DcsClsReleaseLockedDevice(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t returnMedia);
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

// Steps of an allocation that tests make fail with a status of their choosing, one at a time
// (step 0: none); the kernel gives no other way to refuse these resources on demand.
enum : uint32_t {
  DCS_FAULT_NONE = 0,
  DCS_FAULT_ALLOCATION_REFERENCE = 1,
  DCS_FAULT_OWN_PIN = 2,
  DCS_FAULT_TIMER = 3,
};
void PrvDcsSetAllocateFault(uint32_t step, uint32_t status);

uint32_t PrvRpl_DCS_QUERY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                          uint8_t* packet);
uint32_t PrvRpl_DCS_ALLOCATE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DCS_RELEASE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);
// A slot whose handler comes with a later part of the service: 3, the request's length kept.
uint32_t PrvRpl_DCS_NOT_YET(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);

// ---- Stream frames and the pump (dcsxstrm.cpp, dcsxpump.cpp, dcsxpos.cpp) ----
// Physical open and close of the driver (device commands 0x3000004/0x3000005) with the open
// flags; the pump thread "Dcs: Device Service"; one frame between memory and the device.
[[nodiscard]] uint32_t PrvPhyOpenDevice(_tagDCSDEV* device, uint32_t openFlags);
[[nodiscard]] uint32_t PrvPhyCloseDevice(_tagDCSDEV* device, uint32_t openFlags);
// The pump's start makes its two events ("Dcs: Err Sig", "Dcs: Done Sig") and starts the rate
// timer (3 while a pump runs); its stop wakes the pump, joins it and releases them, before the
// stream's events and locks may go.
[[nodiscard]] uint32_t PrvAllocateServiceThread(_tagDCSDEV* device);
void PrvReleaseServiceThread(_tagDCSDEV* device);
void PrvResetDataRate(_tagDCSDEV* device);
void PrvUpdateDataRate(_tagDCSDEV* device);
// One frame between memory and the device: the blocks moved come back in `blocks` also on
// a failure. The pump thread's body.
[[nodiscard]] uint32_t PrvWriteFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
[[nodiscard]] uint32_t PrvReadFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
uint32_t PrvDevStream(uint32_t argumentCount, SVC_VARIANT* arguments);
// Clears the stream state as an open and a close do (mode 0, positions and counters 0, no
// frames, options 1); then puts every frame of the stream buffer on the free list with one
// free signal each (the events must exist). Device lock not held.
void PrvStreamClear(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvStreamFillFreeList(_tagDCSDEV* device);
// Frame lists, device lock held; every put is followed by a signal of its event.
DCS_FRAME* PrvTakeFreeFrame(_tagDCSDEV* device);
void PrvPutFreeFrame(_tagDCSDEV* device, DCS_FRAME* frame);
DCS_FRAME* PrvTakeUsedFrame(_tagDCSDEV* device);
void PrvQueueUsedFrame(_tagDCSDEV* device, DCS_FRAME* frame);
void PrvRequeueUsedFrame(_tagDCSDEV* device, DCS_FRAME* frame);
// Positions and the deferred error as the other side reads and writes them.
uint64_t PrvPhysicalPosition(const _tagDCSDEV* device);
void PrvSetPhysicalPosition(_tagDCSDEV* device, uint64_t block);
uint32_t PrvPumpState(const _tagDCSDEV* device);
void PrvSetDeferredError(_tagDCSDEV* device, uint32_t status);
uint32_t PrvGetDeferredError(_tagDCSDEV* device);
void PrvClearDeferredError(_tagDCSDEV* device);
// The rate timer: active seconds run between start and stop.
void PrvStartRateTimer(_tagDCSDEV* device);
void PrvStopRateTimer(_tagDCSDEV* device);
// The 10 s tick of the drive's throughput timer: samples the rate while the pump runs and
// hands it to the catalog with the device lock dropped.
void PrvStreamThroughputTick(_tagDCSDEV* device);
// The stream's clock in whole seconds of a monotonic clock; null puts the real one back.
typedef uint64_t (*DCS_STREAM_CLOCK)(void);
void PrvDcsSetStreamClock(DCS_STREAM_CLOCK clock);
uint64_t PrvDcsStreamSeconds();
// Client side helpers the positions share (dcsxstrm.cpp).
void PrvClearReadBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvSyncPosition(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvFlushWriteFrame(_tagDCSDEV* device);
// Hands the client's current read frame back when it is passed; 0 after the walk.
void PrvPutReadFrame(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvGetReadFrame(_tagDCSDEV* device);
// Seek of a read stream to a block and a byte offset in it (dcsxpos.cpp).
[[nodiscard]] uint32_t PrvSeek(_tagDCSDEV* device, uint64_t block, uint32_t offset);

// ---- Open and close (dcsxopen.cpp) ----
enum : uint32_t {
  DCS_OPEN_READ = 1,
  DCS_OPEN_APPEND = 2,
  DCS_OPEN_OVERWRITE = 3,
  DCS_OPEN_MODE_MASK = 0xFF,
  DCS_OPEN_RAW = 0x10000,
  DCS_OPEN_RETURN_MARKS = 0x40000,
  DCS_OPEN_NO_MEDIA_SIGNALS = 0x200000,
  DCS_STREAM_NONE = 0,
  DCS_STREAM_READ = 1,
  DCS_STREAM_WRITE = 3,
};
[[nodiscard]] uint32_t DcsClsAllocateStreamBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsReleaseStreamBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsReleaseLockedStreamBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsOpenDevice(_tagDCSDEV* device, uint32_t openFlags,
                                        uint32_t* secondaryStatus);
[[nodiscard]] uint32_t DcsClsCloseDevice(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsPhyOpenDevice(_tagDCSDEV* device, uint32_t openFlags);
[[nodiscard]] uint32_t DcsClsPhyCloseDevice(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsStartDeviceAccess(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsStopDeviceAccess(_tagDCSDEV* device);

// ---- Media lock, mount and identification (dcsxmed.cpp) ----
[[nodiscard]] uint32_t DcsClsLockMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsUnlockMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsMountMediaEx(_tagDCSDEV* device, uint32_t useCatalog,
                                          SVC_GUID* mediaObject);
[[nodiscard]] uint32_t DcsClsMountMedia(_tagDCSDEV* device, SVC_GUID* mediaObject);
uint32_t DcsClsDismountMedia(_tagDCSDEV* device);
uint32_t DcsClsInvalidateMedia(_tagDCSDEV* device);
SUP_EXPORT uint32_t DcsClsMediaStatusChanged(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsCheckMediaChanged(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsIdentifyMedia(_tagDCSDEV* device, SVC_GUID* mediaObject);
[[nodiscard]] uint32_t DcsClsGetMediaParameters(_tagDCSDEV* device, DCSMED* record);
[[nodiscard]] uint32_t DcsClsCheckWriteProtect(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsTestUnitReady(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsReadyDevice(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvUpdatePhyMediaParam(_tagDCSDEV* device, uint32_t reset);
[[nodiscard]] uint32_t PrvUpdateLogMediaParam(_tagDCSDEV* device, uint32_t useCatalog);

// ---- Format, erase, load, eject, retension (dcsxfmt.cpp) ----
[[nodiscard]] uint32_t DcsClsFormatMedia(_tagDCSDEV* device, uint32_t flags,
                                         const SVC_GUID* folder, DCSMED* record);
[[nodiscard]] uint32_t PrvReformatMedia(_tagDCSDEV* device, uint32_t flags);
[[nodiscard]] uint32_t DcsClsEraseMedia(_tagDCSDEV* device, uint32_t longErase);
[[nodiscard]] uint32_t DcsClsLoadMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsEjectMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsRetensionMedia(_tagDCSDEV* device);

// ---- Tape-format sessions and formatter commands (dcsxltf.cpp) ----
[[nodiscard]] uint32_t DcsClsLtfBeginSession(_tagDCSDEV* device, uint32_t sessionTime);
[[nodiscard]] uint32_t DcsClsLtfEndSession(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfFlush(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfOpen(_tagDCSDEV* device, uint32_t openMode, uint32_t* result);
[[nodiscard]] uint32_t DcsClsLtfClose(_tagDCSDEV* device, uint32_t openMode);
[[nodiscard]] uint32_t DcsClsLtfDecodeMediaHeader(_tagDCSDEV* device, const uint8_t* header,
                                                  const uint8_t* second, DCSMED* record);
[[nodiscard]] uint32_t DcsClsLtfWriteMediaHeader(_tagDCSDEV* device, const DCSMED* record,
                                                 uint32_t flags);
[[nodiscard]] uint32_t DcsClsCompareMediaPasswords(_tagDCSDEV* device, const char* password);
[[nodiscard]] uint32_t DcsClsCrsCompareMediaPassphrases(_tagDCSDEV* device, const char* passphrase,
                                                        uint32_t number, const char* second);

// ---- Signals to the catalog and the task (dcsxsig.cpp) ----
// Each goes through the drive's catalog context with the device lock dropped; "skipped" ones
// answer 0 without a context.
uint32_t PrvSig_BeginRead(_tagDCSDEV* device);
uint32_t PrvSig_EndRead(_tagDCSDEV* device, const uint64_t* bytes);
uint32_t PrvSig_BeginWrite(_tagDCSDEV* device);
uint32_t PrvSig_EndWrite(_tagDCSDEV* device, const uint64_t* bytes);
uint32_t PrvSig_Overwrite(_tagDCSDEV* device);
uint32_t PrvSig_CheckOverwrite(_tagDCSDEV* device);
uint32_t PrvSig_Format(_tagDCSDEV* device);
uint32_t PrvSig_Import(_tagDCSDEV* device);
uint32_t PrvSig_GetMediaFlags(_tagDCSDEV* device, uint32_t* flags);
uint32_t PrvSig_SetMediaFlags(_tagDCSDEV* device, uint32_t flags);
uint32_t PrvSig_DeviceCleaned(_tagDCSDEV* device);
uint32_t PrvSig_SetDeviceThroughput(_tagDCSDEV* device, uint32_t kilobytesPerSecond);
uint32_t PrvSig_DeviceAllocated(_tagDCSDEV* device);
uint32_t PrvSig_DeviceReleased(_tagDCSDEV* device);
uint32_t PrvSig_MoveElement(_tagDCSDEV* device, uint32_t destination, uint32_t source);
uint32_t PrvSig_DeviceStatusInvalid(_tagDCSDEV* device, uint32_t status);
uint32_t PrvSig_DeviceStatusObjectId(_tagDCSDEV* device, uint32_t flag, const SVC_GUID* media);
uint32_t PrvSig_ElementStatusObjectId(_tagDCSDEV* device, uint32_t flag, uint32_t element,
                                      const SVC_GUID* media);

// ---- Alerts, cleaning, capacity, compression and encryption parameters (dcsxalrt.cpp) ----
[[nodiscard]] uint32_t DcsClsCheckTapeAlerts(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsDoesDeviceNeedCleaning(_tagDCSDEV* device, uint32_t* flag);
[[nodiscard]] uint32_t DcsClsSetHardwareCompression(_tagDCSDEV* device, uint32_t on);
[[nodiscard]] uint32_t DcsClsSetCapacity(_tagDCSDEV* device, uint64_t capacity);
[[nodiscard]] uint32_t DcsClsCrsEstablishCrsParams(_tagDCSDEV* device, const DCSMED* record);
