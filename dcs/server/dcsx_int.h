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
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/status.h"
#include "dcs/stream.h"
#include "dtb/records.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/service.h"
#include "sup/taglist.h"
#include "sup/thread.h"
#include "sup/ticket.h"
#include "sup/variant.h"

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

  // Device lock "Dcs: Dev Lock" and what it guards. The record keeps the lock pinned from its
  // allocation to its release, so that taking it looks up no handle (null: looked up).
  SVC_HANDLE deviceLock;
  SVC_SEMAPHORE* deviceLockPin;
  std::atomic<uint32_t> deviceLockOwner;  // thread id of the holder, 0 when free
  SVC_HANDLE referenceEvent;              // signalled when a reference goes
  SVC_HANDLE allocationHandle;            // type 0x80002, one pin per allocation reference
  DCS_CONNECTION_REF* references;         // newest first
  SVC_HANDLE taskHandle;

  // Tape alerts (dcsxalrt.cpp), under the device lock: per index the last alert the driver
  // reported there, with the local time it was seen; code 0 is an empty entry.
  DCS_TAPE_ALERT alerts[DCS_TAPE_ALERTS_PER_AREA];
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
  // Clients waiting for the pause lock, and whether the pump waits for them to have it: the
  // pump lets a waiting client in before it takes the lock for its next frame.
  std::atomic<uint32_t> pauseWanted;
  std::atomic<uint32_t> pumpYields;
  // A read stream's client asked for bytes: the read-ahead starts there, so that a seek or an
  // options change between the open and the first read throws nothing away.
  std::atomic<uint32_t> readWanted;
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
  SVC_HANDLE pumpWake;      // a waiting client has the pause lock, the first read, a stop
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
  // Set, under the device lock, when the close begins: a record or transfer that gets the
  // tape-format lock after it gives up, so nothing reaches the frames beside or after the
  // close's flush.
  uint32_t streamClosing;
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

  // 9a. Open and close: what the open made and the close still owes, so that a failed open
  // and the close undo exactly that. Written by the open, the close and the physical open and
  // close on the thread that holds the drive.
  uint32_t readSignalled;         // a begin-read went to the catalog; its end is owed
  uint32_t writeSignalled;        // a begin-write went to the catalog; its end is owed
  uint32_t pumpStarted;           // the pump thread was started and is not yet joined
  uint32_t ltfOpened;             // the formatter's open succeeded; its close is owed
  _tagSYSINS* formatterInstance;  // the formatter pinned by the open (formatterPinned its handle)
  // Signals to the catalog, under the device lock.
  uint32_t throughputSent;  // the last data rate signalled, KB per second
  // 9a. Stream frames, pump and positions (strm): the used list's tail, the current and pump
  // frames, counters, the data-rate sampler and the pump thread.
  DCS_STREAM stream;

  // 10. Cleaning: set by the tape-alert filter of the device commands, on their threads.
  std::atomic<uint32_t> needsCleaning;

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

  // Loader base class (dcsxldr.cpp, dcsxldrinv.cpp). The geometry is elementCounts (flags in
  // the last word); geometry, drive table, bound drives, init state and status change under
  // the loader's device lock, which binding always takes. The inventory lock "Dcs: Loader
  // inventory lock" serialises inventories and cleaning cycles and is taken before the device
  // lock; the flags below are read and set without it.
  SVC_HANDLE inventoryLock;
  SVC_HANDLE reinitTimer;
  std::atomic<uint32_t> inventoryChanged;
  uint32_t disableVolumeTag;
  uint32_t disableSeviceIdentifier;
  std::atomic<uint32_t> disableMoveEject;  // also set by moves at run time
  std::atomic<uint32_t> disableMagazineEject;
  std::atomic<uint32_t> magazineEjectSecondFormRefused;
};

// Loader internals shared by the base class and the loader jobs. The element status reads go
// to the driver's physical command directly (barcode trimmed and terminated); the locked form
// and the loader move run with the loader's device lock held.
void PrvLdrCopyElementStatus(const DCS_IOPB* iopb, uint32_t* full, uint32_t* source,
                             uint32_t length, char* text);
[[nodiscard]] uint32_t PrvLdrElementStatus(_tagDCSLDR* loader, uint32_t element, uint32_t* full,
                                           uint32_t* source, uint32_t length, char* text);
[[nodiscard]] uint32_t PrvLdrElementStatusLocked(_tagDCSLDR* loader, uint32_t element,
                                                 uint32_t* full, uint32_t* source,
                                                 uint32_t length, char* text);
[[nodiscard]] uint32_t PrvLdrLoaderMove(_tagDCSLDR* loader, DCS_IOPB* iopb);
// How the loader jobs reach the catalog's element status records and media maps: a move of a
// drive with a catalog context reads source and destination, the inventory reads and writes
// every element. The client's calls by default; null puts them back.
struct DCS_ELEMENT_RECORD_CALLS {
  uint32_t (*elementObject)(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                            SVC_GUID* elementId);
  uint32_t (*getProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t size, uint32_t options, void* buffer);
  uint32_t (*putProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t length, uint32_t options, const void* bytes);
  uint32_t (*mapBarcode)(SVC_HANDLE view, const char* barcode, SVC_GUID* mediaId);
  uint32_t (*mapSerial)(SVC_HANDLE view, const char* serial, SVC_GUID* mediaId);
};
void PrvLdrSetElementRecordCalls(const DCS_ELEMENT_RECORD_CALLS* calls);
// The variants loader commands carry: the IOPB first (a data pointer), a handle second.
inline SVC_VARIANT PrvLdrIopbArgument(DCS_IOPB* iopb) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = iopb;
  return variant;
}
inline SVC_VARIANT PrvLdrHandleArgument(SVC_HANDLE handle) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = handle;
  return variant;
}
inline DCS_IOPB* PrvLdrIopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

static_assert(sizeof(_tagDCSDEV) <= DCS_DEVICE_RECORD_BYTES);
static_assert(sizeof(_tagDCSLDR) <= DCS_LOADER_RECORD_BYTES);

// The device's object in the catalog as registration last set it (all zero before).
SVC_GUID PrvDcsObjectId(const _tagDCSCOMMON* record);
// The instance of the device with that catalog object: one the service made, or one that an
// instance it made made in turn (a virtual library's drives, a controller's devices); 64 when
// there is none, as for the all-zero id.
uint32_t PrvDcsFindDeviceInstance(const SVC_GUID& objectId, SVC_HANDLE* handle);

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

// ---- Barcode filter and job allowance (dcsxbcf.cpp) ----
enum : uint32_t {
  DCS_BCF_RECORD_BYTES = 8148,  // property 0x4001021E
  DCS_BCF_LIST_BYTES = 4072,
  DCS_BCF_MAX_ENTRIES = 509,
  DCS_BCF_OWN_FILTER = 0x1,
  DCS_BCF_REFUSE_NO_BARCODE = 0x2,
  DCS_STATUS_BARCODE_REFUSED = 4467,
  DCS_STATUS_JOB_NOT_ALLOWED = 4468,
  DCS_STATUS_NO_BARCODE = 4469,
};
// A job's filter with both lists parsed in place: the entries point into the texts.
struct DCS_BARCODE_FILTER {
  uint32_t flags;
  uint32_t includedCount;
  uint32_t excludedCount;
  char includedText[DCS_BCF_LIST_BYTES];
  char excludedText[DCS_BCF_LIST_BYTES];
  char* included[DCS_BCF_MAX_ENTRIES];
  char* excluded[DCS_BCF_MAX_ENTRIES];
};
// 36 for a record shorter than 8148 bytes or a list that does not end inside its field.
[[nodiscard]] uint32_t PrvBcfParseFilter(const uint8_t* record, uint32_t length,
                                         DCS_BARCODE_FILTER* filter);
// 0 when the barcode may be used, 4467 refused by the lists, 4469 no barcode where one is
// needed; a null filter or one with both lists empty lets everything pass.
[[nodiscard]] uint32_t PrvBcfCheckBarcode(const DCS_BARCODE_FILTER* filter, const char* barcode);
// The barcode of an element status record (offset 480, ending in its 128 bytes, else 36); a
// record without a barcode passes.
[[nodiscard]] uint32_t PrvBcfCheckElementRecord(const DCS_BARCODE_FILTER* filter,
                                                const uint8_t* record, uint32_t length);
// 0 when a job of the class may use the element's medium, 4468 when the record's allowed-jobs
// list names valid jobs and not this one.
[[nodiscard]] uint32_t PrvJofCheckAllowance(uint32_t jobClass, const SVC_GUID* job,
                                            const uint8_t* record, uint32_t length);

// ---- Virtual loaders (dcsxvld.cpp) ----
// A virtual loader's name: terminated within 256 bytes, not empty, one directory entry (no
// "/", a backslash, "..", "=", "[", "]" or control characters) that fits path map 10 joined with it
// in 512 bytes.
bool PrvDcsIsValidVldName(const char* name);
// The clock of the registration wait of an added loader; null puts the kernel's back.
struct DCS_VLD_CLOCK {
  uint32_t (*now)();                      // milliseconds of a monotonic clock
  void (*delay)(uint32_t milliseconds);  // the pause between two looks
};
void PrvDcsSetVldClock(const DCS_VLD_CLOCK* clock);
// The lock of the virtual-loader profile, made at service start and released at its stop.
[[nodiscard]] uint32_t PrvDcsInitVld();
void PrvDcsDeinitVld();
// Starts every loader of "virtualLoaders" (invalid keys skipped with a trace); a failure to
// open the profile is returned, those of single loaders are not.
uint32_t PrvStartVLDs(SVC_HANDLE profile, SVC_HANDLE owner);
uint32_t PrvStartVLD(SVC_HANDLE profile, SVC_HANDLE owner, const char* name, SVC_HANDLE* handle);
// The driver's cartridge commands. The list is one the caller set up with 428-byte items; on
// a failure of the allocation it is released before the failure is returned.
uint32_t DcsClsVldAllocateVtcList(_tagDCSLDR* loader, SVC_TAGGED_LIST* list);
uint32_t DcsClsVldReleaseVtcList(_tagDCSLDR* loader, SVC_TAGGED_LIST* list);
uint32_t DcsClsVldImportVtc(_tagDCSLDR* loader, const SVC_GUID* guid);
uint32_t DcsClsVldExportVtc(_tagDCSLDR* loader, const SVC_GUID* guid);
uint32_t DcsClsVldRepairVtc(_tagDCSLDR* loader, const SVC_GUID* guid);
uint32_t DcsClsVldDeleteVtc(_tagDCSLDR* loader, uint32_t flags, const SVC_GUID* guid);
// ADD_VLD, REMOVE_VLD and GET_VLD_DEFAULT_CONFIG: in-process or node-control callers; 36 for
// an invalid name. The cartridge requests: 36 for a handle that is no virtual loader, 1001
// when the caller's connection does not hold it.
uint32_t PrvRpl_DCS_ADD_VLD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);
uint32_t PrvRpl_DCS_REMOVE_VLD(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_GET_VLD_DEFAULT_CONFIG(_tagSYSINS* instance, SVC_HANDLE connection,
                                           uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DCS_ENUM_VTC_INFO(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
uint32_t PrvRpl_DCS_IMPORT_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_EXPORT_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_REPAIR_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_DCS_DELETE_VTC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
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
// Device lock held: no frame on either list, none the client's or the pump's, nothing queued.
// Every stream's start and end: a frame kept past them would be one of a buffer that may be
// gone by the next open.
void PrvStreamDropFrames(_tagDCSDEV* device);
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
// The logical position and the data rate are written under the device lock, each as one
// atomic store, so that the frame position and the data rate a record carries are read
// without the lock.
inline uint64_t PrvLogicalPosition(const _tagDCSDEV* device) {
  return std::atomic_ref<const uint64_t>(device->logicalPosition).load();
}
inline void PrvSetLogicalPosition(_tagDCSDEV* device, uint64_t block) {
  std::atomic_ref<uint64_t>(device->logicalPosition).store(block);
}
inline uint32_t PrvDataRate(const _tagDCSDEV* device) {
  return std::atomic_ref<const uint32_t>(device->dataRate).load();
}
inline void PrvSetDataRate(_tagDCSDEV* device, uint32_t rate) {
  std::atomic_ref<uint32_t>(device->dataRate).store(rate);
}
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
// Queues the current frame when its data was written with other options, so that the frame
// position is where a write with `options` lands (a write stream only; else 0, nothing done).
[[nodiscard]] uint32_t PrvStartFrameForOptions(_tagDCSDEV* device, uint32_t options);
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

enum : uint32_t {
  DCS_OPEN_END_WRITE_TOO = 0x400000,  // a read stream also reports the end of a write
  DCS_SECONDARY_DEFAULT = 2,
  DCS_STATUS_NOT_MOUNTED = 4011,
};

// `count` frames of DCS_FRAME_BYTES, zero-filled, frame i's data at i x 1 MiB; nothing is
// left behind when one of the two blocks cannot be had. The release frees what is present.
[[nodiscard]] uint32_t DcsClsAllocateBuffer(uint32_t count, DCS_BUFFER* buffer);
void DcsClsReleaseBuffer(DCS_BUFFER* buffer);

// The calls the open, the close, the physical open and close and the direct transfers make
// into the other parts of the device controller and the kernel resources a stream is made
// of. Tests put recording stand-ins in their place; null puts the real calls back.
struct DCS_OPEN_CALLS {
  uint32_t (*allocateEvent)(const char* name, SVC_HANDLE* handle);
  uint32_t (*releaseEvent)(SVC_HANDLE handle);
  uint32_t (*allocateLock)(const char* name, SVC_HANDLE* handle);
  uint32_t (*releaseLock)(SVC_HANDLE handle);
  uint32_t (*phyOpen)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*phyClose)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*startPump)(_tagDCSDEV* device);
  void (*stopPump)(_tagDCSDEV* device);
  uint32_t (*beginRead)(_tagDCSDEV* device);
  uint32_t (*endRead)(_tagDCSDEV* device, const uint64_t* bytes);
  uint32_t (*beginWrite)(_tagDCSDEV* device);
  uint32_t (*endWrite)(_tagDCSDEV* device, const uint64_t* bytes);
  uint32_t (*overwrite)(_tagDCSDEV* device);
  uint32_t (*reformat)(_tagDCSDEV* device, uint32_t flags);
  uint32_t (*dismount)(_tagDCSDEV* device);
  uint32_t (*updatePhysical)(_tagDCSDEV* device, uint32_t reset);
  uint32_t (*pinFormatter)(SVC_HANDLE formatter, _tagSYSINS** instance);
  uint32_t (*unpinFormatter)(_tagSYSINS** instance);
  uint32_t (*ltfOpen)(_tagDCSDEV* device, uint32_t openMode, uint32_t* result);
  uint32_t (*ltfClose)(_tagDCSDEV* device, uint32_t openMode);
  uint32_t (*ltfEndSession)(_tagDCSDEV* device);
  uint32_t (*flushWrite)(_tagDCSDEV* device);
  uint32_t (*deviceCommand)(_tagDCSDEV* device, uint32_t command);
  uint32_t (*getAbsolutePosition)(_tagDCSDEV* device, uint64_t* block);
  uint32_t (*readFrame)(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
  uint32_t (*writeFrame)(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
  uint32_t (*readStream)(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer);
  uint32_t (*writeStream)(_tagDCSDEV* device, uint32_t options, uint32_t* length, const void* data);
};
const DCS_OPEN_CALLS& PrvDcsOpenCalls();
void PrvDcsSetOpenCalls(const DCS_OPEN_CALLS* calls);

// ---- Direct frame transfers and the stream requests (dcsxxfer.cpp) ----
// The exported direct read without the device's block count and size; the media
// identification takes them from the full form, whose two outputs may be null and are written
// only when blocks were read.
[[nodiscard]] uint32_t DcsClsDirectRead(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                                        void* buffer);
[[nodiscard]] uint32_t PrvDcsDirectRead(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                                        uint32_t* blockCount, uint32_t* blockSize, void* buffer);
uint32_t PrvRpl_DCS_READ(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                         uint8_t* packet);
uint32_t PrvRpl_DCS_WRITE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                          uint8_t* packet);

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
[[nodiscard]] uint32_t DcsClsGetMediaGuid(_tagDCSDEV* device, uint32_t element, SVC_GUID* guid);
[[nodiscard]] uint32_t DcsClsSetMediaGuid(_tagDCSDEV* device, uint32_t element,
                                          const SVC_GUID* guid);
// `length` bytes of room in `text`, at most DCS_MEDIA_SERIAL_BYTES are used; always terminated.
[[nodiscard]] uint32_t DcsClsGetMediaSerialNumber(_tagDCSDEV* device, uint32_t element,
                                                  uint32_t length, char* text);
[[nodiscard]] uint32_t DcsClsBindPhyMediaId(_tagDCSDEV* device, const SVC_GUID* mediaObject);
// Statuses of media handling; the media status of DCSMED holds the last three.
enum : uint32_t {
  DCS_MEDIA_STATUS_CHANGED = 4007,
  DCS_MEDIA_STATUS_LOCKED = 4009,  // eject of a locked medium
  DCS_MEDIA_STATUS_NOT_LOCKED = 4010,
  DCS_MEDIA_STATUS_NO_MEDIA_ID = 4011,
  DCS_MEDIA_STATUS_NOT_RECOGNISED = 4014,
  DCS_MEDIA_STATUS_NOT_READY = 4038,
  DCS_MEDIA_STATUS_WRITE_PROTECTED = 4041,
  DCS_MEDIA_STATUS_UNKNOWN = 4054,        // not in the catalog
  DCS_MEDIA_STATUS_NO_FORMATTER = 4055,   // no formatter recognised it
  DCS_MEDIA_STATUS_UNREADABLE = 4056,     // nothing could be read
  DCS_MEDIA_STATUS_BLANK = 4450,          // a first read that found a blank medium
};
// The drive named by a request's handle, pinned, when the connection holds a reference on it
// (else 1001, unpinned).
[[nodiscard]] uint32_t PrvDcsPinHeldDevice(SVC_HANDLE connection, SVC_HANDLE handle,
                                           _tagDCSDEV** device);
enum : uint32_t {
  DCS_MEDIA_SERIAL_BYTES = 64,
  DCS_ACTION_READING = 1,
  DCS_ACTION_WRITING = 2,
  DCS_ACTION_FORMATTING = 5,
  DCS_ACTION_ERASING = 7,
  DCS_ACTION_SHOWN_ONLY = 10,
  DCS_ACTION_IDENTIFYING = 11,
  DCS_ACTION_MOUNTING = 12,
  DCS_ACTION_EJECTING = 13,
  DCS_ACTION_OPENING = 14,
  DCS_ACTION_CLOSING = 15,
  DCS_ACTION_RETENSIONING = 16,
  DCS_ACTION_POSITIONING = 17,
  DCS_CATALOG_DEVICE_ACTION = 0x30000,  // catalog control: element number, action
};
// Element actions: below element 100 the drive's own stack, from 100 shown on the element.
uint32_t DcsClsPushElementAction(_tagDCSDEV* device, uint32_t element, uint32_t action);
uint32_t DcsClsPopElementAction(_tagDCSDEV* device, uint32_t element);

// What mount and format read from the medium and how they open it: the stream's calls by
// default; tests put a medium of their own behind them.
struct DCS_MEDIA_IO_CALLS {
  uint32_t (*phyOpen)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*phyClose)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*getAbsolutePosition)(_tagDCSDEV* device, uint64_t* block);
  uint32_t (*setAbsolutePosition)(_tagDCSDEV* device, uint64_t block);
  uint32_t (*directRead)(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer);
};
const DCS_MEDIA_IO_CALLS& PrvDcsMediaIo();
// Null puts the stream's calls back.
void PrvDcsSetMediaIoCalls(const DCS_MEDIA_IO_CALLS* calls);

// The signals mount, identify, format and erase send: the signal calls by default; tests
// record them and answer for the catalog.
struct DCS_MEDIA_SIGNAL_CALLS {
  uint32_t (*deviceStatusInvalid)(_tagDCSDEV* device, uint32_t status);
  uint32_t (*deviceStatusObjectId)(_tagDCSDEV* device, uint32_t flag, const SVC_GUID* media);
  uint32_t (*checkOverwrite)(_tagDCSDEV* device);
  uint32_t (*format)(_tagDCSDEV* device);
};
const DCS_MEDIA_SIGNAL_CALLS& PrvDcsMediaSignals();
void PrvDcsSetMediaSignalCalls(const DCS_MEDIA_SIGNAL_CALLS* calls);

uint32_t PrvRpl_DCS_GET_MEDIA_PARAM(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
uint32_t PrvRpl_DCS_GET_ELEMENT_STATUS(_tagSYSINS* instance, SVC_HANDLE connection,
                                       uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DCS_IDENTIFY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DCS_BIND_PHY_MEDIA_ID(_tagSYSINS* instance, SVC_HANDLE connection,
                                      uint32_t length, uint8_t* packet);

// ---- Format, erase, load, eject, retension (dcsxfmt.cpp) ----
[[nodiscard]] uint32_t DcsClsFormatMedia(_tagDCSDEV* device, uint32_t flags,
                                         const SVC_GUID* folder, DCSMED* record);
[[nodiscard]] uint32_t PrvReformatMedia(_tagDCSDEV* device, uint32_t flags);
[[nodiscard]] uint32_t DcsClsEraseMedia(_tagDCSDEV* device, uint32_t longErase);
[[nodiscard]] uint32_t DcsClsLoadMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsEjectMedia(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsRetensionMedia(_tagDCSDEV* device);
enum : uint32_t {
  DCS_FORMAT_MOVE_KNOWN = 0x2,  // a known medium's object moves under the folder given
  DCS_FORMAT_DEFAULT = 255,
  DCS_FORMAT_DEFAULT_LOGICAL = 4,
  DCS_FORMAT_DEFAULT_PHYSICAL = 2,
};
uint32_t PrvRpl_DCS_FORMAT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);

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
// A record is an I/O buffer holding an LTF request's packet: the fixed part at 20, the data
// part at DCS_LTF_DATA_AT. A read may grow the buffer and hands the new one back.
enum : uint32_t {
  DCS_LTF_DATA_AT = 92,
  DCS_LTF_MAX_DATA = 0x100000,
  DCS_LTF_SEEK_ANY = 0x100000,  // MiB: a header search without a limit
  DCS_STATUS_NO_FORMATTER_FOR_MEDIA = 4055,
  DCS_STATUS_NO_SESSION = 4453,
  DCS_STATUS_SESSION_OPEN = 4454,
  DCS_STATUS_WRONG_PASSPHRASE = 6026,
};
// The drive's tape-format lock (4006 when the stream has none).
[[nodiscard]] uint32_t PrvLtfLock(_tagDCSDEV* device);
void PrvLtfUnlock(_tagDCSDEV* device);
// Begin and end take the tape-format lock; the locked end is for its holder (the close).
[[nodiscard]] uint32_t DcsClsLtfLockedEndSession(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfWrite(_tagDCSDEV* device, _tagSYSIO* record);
[[nodiscard]] uint32_t DcsClsLtfLockedWrite(_tagDCSDEV* device, _tagSYSIO* record);
[[nodiscard]] uint32_t DcsClsLtfRead(_tagDCSDEV* device, _tagSYSIO** record);
[[nodiscard]] uint32_t DcsClsLtfLockedRead(_tagDCSDEV* device, _tagSYSIO** record);
// The same for a caller that holds the tape-format lock (the control dispatch).
[[nodiscard]] uint32_t DcsClsLtfLockedFlush(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfLockedBeginSession(_tagDCSDEV* device, uint32_t sessionTime);
[[nodiscard]] uint32_t DcsClsLtfWriteContinuationHeader(_tagDCSDEV* device, uint32_t value);
[[nodiscard]] uint32_t DcsClsLtfLockedWriteContinuationHeader(_tagDCSDEV* device, uint32_t value);
// Header searches run the media enumeration (dcsxenum.cpp): the seek finds the next header with
// the tag within `limit` MiB of record data (4409 past it, 4042 at the end of the data) and
// leaves the stream there; the continuation seek leaves it one logical block behind "CSES".
[[nodiscard]] uint32_t DcsClsLtfSeekHeader(_tagDCSDEV* device, uint32_t tag, uint32_t limit,
                                           uint32_t options, DCS_POSITION* position);
[[nodiscard]] uint32_t DcsClsLtfLockedSeekHeader(_tagDCSDEV* device, uint32_t tag,
                                                 uint32_t limit, uint32_t options,
                                                 DCS_POSITION* position);
[[nodiscard]] uint32_t DcsClsLtfSeekContinuationHeader(_tagDCSDEV* device,
                                                       DCS_POSITION* position);
// The same for the control request (68), under the tape-format lock.
[[nodiscard]] uint32_t DcsClsLtfControlSeekContinuationHeader(_tagDCSDEV* device,
                                                              DCS_POSITION* position);
// How formatter commands reach the formatter instance and where a record's position comes
// from; tests record them instead. Null puts the kernel's call and the stream's back.
struct DCS_LTF_CALLS {
  uint32_t (*formatter)(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments);
  uint32_t (*framePosition)(_tagDCSDEV* device, DCS_POSITION* position);
};
void PrvDcsSetLtfCalls(const DCS_LTF_CALLS* calls);

// ---- Media enumeration (dcsxenum.cpp; the exported call in dcs/mediaenum.h) ----
enum : uint32_t {
  DCS_TRACE_MEDIA_DAMAGE = 1952,  // records and objects of a damaged medium passed over
};
// What a walk passed over as damage: stream or object records beyond the 128 slots (the first
// one's position kept) and objects whose attribute data was dropped.
struct DCS_ENUM_DAMAGE {
  uint64_t records;
  uint64_t firstPosition;
  uint64_t objects;
};
// DcsClsEnumMediaObjects that also reports the damage passed over (`damage` may be null); it
// is kept up to date as the walk goes, so a callback sees a damaged record at its next event.
[[nodiscard]] uint32_t PrvDcsEnumMediaObjects(_tagDCSDEV* device, _tagSYSIO** record,
                                              uint32_t (*callback)(uint32_t, SVC_VARIANT*, void*),
                                              uint32_t flags, void* context,
                                              DCS_ENUM_DAMAGE* damage);
// The stream calls of the enumeration and the header seeks; tests put a medium of their own
// behind them. Null puts the stream's calls back.
struct DCS_ENUM_STREAM_CALLS {
  uint32_t (*getPosition)(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
  uint32_t (*setPosition)(_tagDCSDEV* device, const DCS_POSITION* position);
  uint32_t (*skipBytes)(_tagDCSDEV* device, uint32_t count);
  uint32_t (*skipToBlock)(_tagDCSDEV* device);
  uint32_t (*resume)(_tagDCSDEV* device);
};
void PrvDcsSetEnumStreamCalls(const DCS_ENUM_STREAM_CALLS* calls);

// ---- An object's attribute block read from a medium (dcsxinst.cpp) ----
enum : uint32_t {
  DCS_ATTR_CLASS = 0x1,      // tag 3, the class id
  DCS_ATTR_STRUCTURE = 0x2,  // tag 7
  DCS_ATTR_VALUE44 = 0x4,
  DCS_ATTR_VALUE45 = 0x8,
  DCS_ATTR_STRUCTURE_BYTES = 16,
  DCS_ATTR_PATH_BYTES = 4096,  // the most a path record of a medium may take
};
struct DCS_OBJECT_ATTRIBUTES {
  uint32_t present;  // DCS_ATTR_* of the optional tags found
  uint32_t classId;
  uint8_t structure[DCS_ATTR_STRUCTURE_BYTES];
  uint32_t structureLast;  // the structure's last word
  uint32_t value44;
  uint32_t value45;
  uint32_t pathBytes;
  uint8_t path[DCS_ATTR_PATH_BYTES];  // the catalog path record (_tagDTBPATH), checked
};
// Tags 3, 7, 44 and 45 when present (each of its exact size) and tag 4, which must be: a path
// record inside the tag of at most 4096 bytes whose names are terminated, hold no separator,
// are not "." or "..", and name known classes their parents accept. 70 without tag 4, 22 for
// anything else out of shape; `out` is cleared first.
[[nodiscard]] uint32_t PrvDcsReadObjectAttributes(SVC_ATTRIBUTE_BUFFER* buffer,
                                                  DCS_OBJECT_ATTRIBUTES* out);
uint32_t PrvRpl_DCS_LTF_READ(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DCS_LTF_WRITE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet);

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
// The loader element's object gets the 72-byte element status record (property 0x20010a04).
uint32_t PrvSig_ElementStatus(_tagDCSDEV* device, uint32_t element, const uint8_t* record);

// The catalog calls the signals make, behind one table as the allocation's are: the client
// calls by default, a recording catalog in tests. Null puts the client's calls back.
struct DCS_SIGNAL_CALLS {
  uint32_t (*controlObject)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t code,
                            SVC_VARIANT* variants);
  uint32_t (*newMedia)(SVC_HANDLE view, uint32_t signal, const DCSMED* media);
  uint32_t (*putProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t length, uint32_t options, const void* bytes);
  uint32_t (*elementObject)(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                            SVC_GUID* elementId);
  uint32_t (*mapMediaUniqueId)(SVC_HANDLE view, const SVC_GUID* uniqueId, SVC_GUID* mediaId);
  uint32_t (*taskSignal)(SVC_HANDLE view, DTBTSK_SIG* record);
};
const DCS_SIGNAL_CALLS& PrvDcsSignalCalls();
void PrvDcsSetSignalCalls(const DCS_SIGNAL_CALLS* calls);

// The clock of the waits on a task that answers 1055: a monotonic millisecond count and a
// sleep. Null puts the kernel's back.
struct DCS_SIGNAL_CLOCK {
  uint32_t (*milliseconds)();
  void (*sleep)(uint32_t milliseconds);
};
void PrvDcsSetSignalClock(const DCS_SIGNAL_CLOCK* clock);

// Seconds the stream moved data since it opened, kept with the data rate (dcsxpump.cpp).
uint32_t PrvDcsActiveSeconds(_tagDCSDEV* device);

enum : uint32_t {
  DCS_SIG_RECORD_BYTES = 228,
  DCS_SIG_STATUS_RECORD_BYTES = 2272,   // device and element status, property 0x60010a03
  DCS_SIG_ELEMENT_RECORD_BYTES = 72,    // element status part, property 0x20010a04
  DCS_SIG_PROPERTY_DEVICE_STATUS = 0x60010a03,
  DCS_SIG_PROPERTY_ELEMENT_STATUS = 0x20010a04,
  DCS_SIG_RETRY_MS = 3000,              // a task answering 1055 is asked again after this
  DCS_SIG_REPORT_MS = 180000,           // and the wait is reported this often
  DCS_SIG_TRACE_ICR = 110,
  DCS_SIG_TRACE_WRITE = 307,
  // Task signal codes.
  DCS_SIG_RV_GET_FLAGS = 32,
  DCS_SIG_RV_ALLOCATE_STREAM = 33,
  DCS_SIG_RV_RELEASE_STREAM = 34,
  DCS_SIG_RV_DEVICE_END = 35,
  DCS_SIG_RV_NEXT_ITEM = 36,
  DCS_SIG_RV_SET_OBJECT = 37,
  DCS_SIG_RV_OBJECT_FAILED = 38,
  DCS_SIG_RV_OBJECT_COMPLETE = 39,
  DCS_SIG_END_OF_DATA = 48,
  DCS_SIG_END_OF_MEDIA = 49,
  DCS_SIG_UPDATE_POSITION = 50,
  DCS_SIG_DEVICE_ERROR = 51,
  DCS_SIG_BOOT_RESULT = 52,
  DCS_SIG_ICR_GET_FLAGS = 64,
  DCS_SIG_ICR_IMPORTED = 65,
  DCS_SIG_ICR_COPIED = 66,
  DCS_SIG_ICR_SOURCE_END = 67,
  DCS_SIG_ICR_FINISHED = 68,
  DCS_SIG_ICR_MEDIA_CHANGE = 69,
  DCS_SIG_ICR_OBJECT_BEGIN = 80,
  DCS_SIG_ICR_OBJECT_END = 81,
  DCS_SIG_ARCHIVE = 112,
};

// What the restore and verify task's signals carry (codes 32 to 39).
struct DCS_SIG_RESTORE {
  SVC_HANDLE task;
  SVC_GUID firstId;
  SVC_GUID host;
  SVC_GUID device;
  SVC_GUID thirdId;
  SVC_GUID object;
  SVC_GUID stream;
  uint32_t slot;
  uint32_t dataRate;
  uint64_t itemValue;
  uint64_t bytesDone;
  uint32_t status;  // codes 35 and 38
};

// The answer to a next-group-item signal (36); an invalid object id means no more items.
struct DCS_SIG_ITEM {
  SVC_GUID host;
  SVC_HANDLE hostTask;
  SVC_GUID object;
  uint64_t position;
  uint32_t flags;
  uint32_t value;
  uint64_t value64;
};

// What the import, copy and catalog restore signals carry (codes 64 to 81).
struct DCS_SIG_ICR {
  SVC_HANDLE task;
  SVC_GUID device;
  uint32_t dataRate;
  uint32_t status;        // 67, 68, 81
  SVC_GUID object;        // 65, 66
  uint64_t offset;        // 65, 66: the object-end offset value
  SVC_GUID media;         // 69: the new medium; 66: the target medium
  uint32_t endFlags;      // 81 (bit 1: first object restored)
  // The copied object (66).
  SVC_GUID targetDevice;
  uint32_t phyStrId;
  uint64_t targetPosition;
  uint32_t sessionTime;
  uint32_t tag45;
  uint32_t tag44;
  uint32_t tag7;
  SVC_GUID instanceId;
};

// Task signal records in their 228 bytes, little-endian, every other byte zero.
void PrvSigPutRestore(uint32_t code, const DCS_SIG_RESTORE& fields, uint8_t* record);
void PrvSigPutIcr(uint32_t code, const DCS_SIG_ICR& fields, uint8_t* record);
// The answers: 33's stream id, 36's item, every answer's task flags.
SVC_GUID PrvSigGetStream(const uint8_t* record);
void PrvSigGetItem(const uint8_t* record, DCS_SIG_ITEM* item);
uint32_t PrvSigGetTaskFlags(const uint8_t* record);
// A device or element status record: kind 3 (invalid; the name for 4054), 7 or 8.
void PrvSigPutDeviceStatus(uint32_t kind, uint32_t status, const SVC_GUID* media,
                           const char* name, uint8_t* record);
// Sends a built record to the task on the view; on 0 the answer replaces the record. A trace
// class other than 0 traces it first.
uint32_t PrvSigSendTaskRecord(SVC_HANDLE view, uint32_t traceClass, uint8_t* record);
// Traces a built record in the class, as it is about to be sent: its code, task, the ids of its
// root, current object and device, and its device stream.
void PrvSigTraceTaskRecord(uint32_t traceClass, const uint8_t* record);

// ---- Alerts, cleaning, capacity, compression and encryption parameters (dcsxalrt.cpp) ----
[[nodiscard]] uint32_t DcsClsCheckTapeAlerts(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsDoesDeviceNeedCleaning(_tagDCSDEV* device, uint32_t* flag);
[[nodiscard]] uint32_t DcsClsSetHardwareCompression(_tagDCSDEV* device, uint32_t on);
[[nodiscard]] uint32_t DcsClsSetCapacity(_tagDCSDEV* device, uint64_t capacity);
[[nodiscard]] uint32_t DcsClsCrsEstablishCrsParams(_tagDCSDEV* device, const DCSMED* record);
// The 64 entries of a driver's alert list (device command 0x3000028) into the record's table:
// each nonzero code replaces the entry of its index and is traced; code 0 leaves it.
void DcsClsUpdateAlerts(_tagDCSCOMMON* record, const DCS_TAPE_ALERT* list);
// Device command 0x300002a of the device base class, after a cleaning cycle: the drive's
// alerts read with 0x301000a (its failure returned) into the table; a cartridge used up (4093)
// answers 4307, a drive cleaned (4082) 4037, each alert cleared; else 0.
[[nodiscard]] uint32_t DcsClsDetectCleaning(_tagDCSDEV* device);
// Clears every entry with the code; 64 when none has it.
[[nodiscard]] uint32_t DcsClsClearTapeAlert(_tagDCSCOMMON* record, uint32_t code);
// 1 when an entry has the code, else 0.
uint32_t DcsClsDoesTapeAlertExist(_tagDCSCOMMON* record, uint32_t code);
// Modes 2 and 255 of the drive's media record asked of the drive (device command 0x3000033):
// its algorithm id and mode 2, or for 255 on a drive without, software (mode 1).
[[nodiscard]] uint32_t DcsClsCrsEstablishDataModeHwAlgId(_tagDCSDEV* device);
// The drive's hardware algorithm id into the record; 6002 when the drive has none.
[[nodiscard]] uint32_t DcsClsCrsGetHwCrsParams(_tagDCSDEV* device, DCSMED* record);
uint32_t PrvRpl_DCS_GET_TAPE_ALERTS(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);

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

// ---- Task threads of the requests that run on after their reply (dcsxtask.cpp) ----
// A task holds its drive (a pin and an internal connection reference) for its whole life.
// `body` runs on the task's thread, `end` after it with the body's status, on every path once
// the thread started; then the drive is let go. A start that fails calls neither: the caller
// keeps `context`. The module's stop cancels every task and returns once all ended.
struct DCS_TASK;
struct DCS_TASK_KIND {
  const char* threadName;
  uint32_t (*body)(DCS_TASK* task, void* context);
  void (*end)(DCS_TASK* task, void* context, uint32_t status);
};
[[nodiscard]] uint32_t PrvDcsInitTasks();
void PrvDcsStopTasks();
// 3 before the init or once a stop began.
[[nodiscard]] uint32_t PrvDcsStartTask(_tagDCSDEV* device, const DCS_TASK_KIND* kind,
                                       void* context);
_tagDCSDEV* PrvDcsTaskDevice(const DCS_TASK* task);
// 66 once the task was cancelled, else 0.
[[nodiscard]] uint32_t PrvDcsTaskCancelled(const DCS_TASK* task);
// The pause between two looks at a paused job: 0 after `milliseconds`, 66 at once on a cancel.
[[nodiscard]] uint32_t PrvDcsTaskPause(DCS_TASK* task, uint32_t milliseconds);
// Cancels the drive's tasks and returns once they let go of it.
uint32_t PrvDcsStopDeviceTasks(_tagDCSDEV* device);
uint32_t PrvDcsTaskCount();
// The timed wait on a task's cancel event (0 signalled, 52 timed out); null puts the kernel's
// back. Tests run long pauses through a clock of their own.
typedef uint32_t (*DCS_TASK_WAIT)(SVC_HANDLE event, uint32_t milliseconds);
void PrvDcsSetTaskWait(DCS_TASK_WAIT wait);

// ---- Restore and verify task (dcsxrst.cpp) ----
enum : uint32_t {
  DCS_TRACE_RESTORE = 300,
  DCS_TRACE_VERIFY = 301,
  DCS_STATUS_OBJECT_REOPENED = 4408,  // begun again in its slot, or still open at the end
  DCS_STATUS_DAMAGED_MEDIA = 4409,    // no object begins at the item, or a damaged record
  DCS_STATUS_VERIFY_MISMATCH = 4410,
};
// What the task calls in the catalog, on the hosts and on the medium; tests put a scripted
// medium, a recording catalog and host behind it. Null puts the real calls back.
struct DCS_RSTVER_CALLS {
  uint32_t (*allocateContext)(SVC_HANDLE* context);
  uint32_t (*authenticate)(SVC_HANDLE context, const _tagDTBTKT* ticket);
  uint32_t (*connectView)(SVC_HANDLE context, SVC_HANDLE runView, SVC_HANDLE* view);
  uint32_t (*getOption)(SVC_HANDLE view, const SVC_GUID* job, uint32_t* value);
  uint32_t (*getPath)(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, _tagDTBPATH* path);
  void (*releaseCatalog)(SVC_HANDLE context, SVC_HANDLE view);
  uint32_t (*signal)(SVC_HANDLE view, uint8_t* record);  // on 0 the answer replaces the record
  uint32_t (*connectHost)(SVC_HANDLE view, const SVC_GUID* host, const _tagDTBTKT* ticket,
                          SVC_HANDLE* connection, SVC_HANDLE* dummyTask);
  void (*disconnectHost)(SVC_HANDLE connection, SVC_HANDLE dummyTask);
  uint32_t (*allocateObject)(SVC_HANDLE connection, SVC_HANDLE hostTask, SVC_HANDLE* object);
  uint32_t (*openObject)(SVC_HANDLE connection, SVC_HANDLE object, uint32_t mode, uint32_t flags,
                         uint32_t compType, uint32_t value, const _tagDTBPATH* path);
  uint32_t (*writeBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
  uint32_t (*getReadBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
  uint32_t (*putReadBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO* buffer);
  uint32_t (*closeObject)(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags);
  uint32_t (*releaseObject)(SVC_HANDLE connection, SVC_HANDLE object);
  uint32_t (*getPosition)(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
  uint32_t (*setPosition)(_tagDCSDEV* device, const DCS_POSITION* position);
  uint32_t (*read)(_tagDCSDEV* device, _tagSYSIO** record);
  uint32_t (*mediaId)(_tagDCSDEV* device, SVC_GUID* media);
};
void PrvDcsSetRstVerCalls(const DCS_RSTVER_CALLS* calls);
// Proves the ticket, connects the run's view, reads the job's options and starts the task; a
// failure is the request's status with nothing left behind.
[[nodiscard]] uint32_t PrvTask_RunRstVer(_tagDCSDEV* device, const DCS_RSTVER_REQUEST* request);
uint32_t PrvRpl_DCS_RSTVER(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);
// Fields of a tape-format record in its packet, the data header at 60 and the data at 92.
enum : uint32_t {
  DCS_REC_AT_DATA_RATE = 52,
  DCS_REC_AT_TAG = 60,
  DCS_REC_AT_LOG_STR_ID = 64,
  DCS_REC_AT_PHY_STR_ID = 68,
  DCS_REC_AT_COMP_TYPE = 72,
  DCS_REC_AT_CMP_SIZE = 76,
  DCS_REC_AT_UNC_SIZE = 80,
};
