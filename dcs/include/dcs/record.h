// The drive and loader records that every drive and loader instance carries behind the
// kernel's instance record: what the device controller, the device base class and the driver
// modules share of a device (identity, block sizes, media state, device options, the stream
// and the loader binding), with the connection references of an allocation and the frames
// of a stream.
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
#include "dcs/stream.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/semaphore.h"
#include "sup/thread.h"
#include "sup/threadsafety.h"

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
  DCS_CONNECTION_REF* references SUP_GUARDED_BY(deviceLockPin);  // newest first
  SVC_HANDLE taskHandle;

  // Tape alerts (dcsxalrt.cpp), under the device lock: per index the last alert the driver
  // reported there, with the local time it was seen; code 0 is an empty entry.
  DCS_TAPE_ALERT alerts[DCS_TAPE_ALERTS_PER_AREA] SUP_GUARDED_BY(deviceLockPin);
};

// ---- Stream frames and the pump ----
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

static_assert(sizeof(_tagDCSDEV) <= DCS_DEVICE_RECORD_BYTES);
static_assert(sizeof(_tagDCSLDR) <= DCS_LOADER_RECORD_BYTES);
