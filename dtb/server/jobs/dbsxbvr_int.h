// The records the backup, restore, verify and copy runners share with the mount code: the
// mount context with its media rules and encryption settings, the runner context of backup,
// restore and verify tasks and its stream entries. The device, media and host entries of the
// task lists (dbsxtsklist_int.h) carry the runners' per-entry fields.
//
// Every field is guarded by the task lock unless its comment says otherwise.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsximg_int.h"
#include "dbsxjob_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklist_int.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "sup/taglist.h"

enum : uint32_t {
  DTB_MNT_PASSPHRASE_BYTES = 384,
  DTB_MNT_HINT_BYTES = 512,
  DTB_MNT_MEDIA_NAME_BYTES = 256,
  DTB_MNT_MEDIA_TEXT_BYTES = 128,
  DTB_BVR_COPY_POLICY_BYTES = 10204,
  DTB_BVR_PERFORMANCE_BYTES = 20,
  // Device state bits.
  DTB_DEV_IN_USE = 0x1,
  DTB_DEV_IN_LOADER = 0x2,
  DTB_DEV_CONNECTED = 0x4,
  DTB_DEV_LOADED = 0x8,
  DTB_DEV_LOCKED = 0x10,
  DTB_DEV_MOUNTED = 0x20,
  DTB_DEV_PREPARED = 0x40,
  DTB_DEV_BUFFER = 0x80,
  DTB_DEV_LTF_SESSION = 0x200,
  DTB_DEV_OPEN = 0x400,
  DTB_DEV_PREPARING = 0x800,
  DTB_DEV_RELEASING = 0x1000,
  DTB_DEV_READY = 0x2000,
  DTB_DEV_CLEANING_CHECKED = 0x4000,
  DTB_DEV_CHANGING = 0x8000,
  DTB_DEV_CHANGED = 0x10000,
  DTB_DEV_EJECTED = 0x20000,
  DTB_DEV_DROPPED = 0x800000,
  DTB_DEV_DEAD = 0x1000000,
  DTB_DEV_PROCESS = 0x2000000,
  DTB_DEV_HELD_STREAM = 0x4000000,
  DTB_DEV_CONNECTION_DEAD = 0x8000000,
  DTB_DEV_CHANGE_FAILED = 0x10000000,
  // Release modes.
  DTB_RELEASE_CLOSE = 0x1,
  DTB_RELEASE_BUFFER = 0x2,
  DTB_RELEASE_DISMOUNT = 0x4,
  DTB_RELEASE_DISCONNECT = 0x8,
  DTB_RELEASE_EJECT = 0x10,
  DTB_RELEASE_NO_WAIT = 0x20,
  // Media state bits.
  DTB_MEDIA_RUNNING = 0x1,
  DTB_MEDIA_FINISHED = 0x2,
  DTB_MEDIA_SKIPPED = 0x4,
  DTB_MEDIA_UNLISTED_TAKEN = 0x8,
  DTB_MEDIA_USED = 0x20,
  DTB_MEDIA_COUNTED = 0x40,
  DTB_MEDIA_FORMATTED = 0x80,
  DTB_MEDIA_MOUNTED = 0x200,
  DTB_MEDIA_USED_MASK = 0x65,
};

// The job's media rules; a device may carry its own copy.
struct DTBMNT_RULES {
  uint32_t acceptUnlisted;
  uint32_t mediaOptions;  // bits 0x3: auto-format mode
  uint32_t useOnce;
  uint32_t checkParameterFlag;
  uint32_t checkPredecessor;
  uint32_t importForeign;
  uint32_t renameOnOverwrite;
  uint32_t moveOnOverwrite;
  SVC_GUID requestedMedium;  // all zero: any medium
};
static_assert(sizeof(DTBMNT_RULES) == 48);

// The job's media encryption settings, laid out as the job's encryption property. The
// passphrase is a secret: wiped before the record is freed, never traced, logged or mailed.
struct DTBMNT_ENCRYPTION {
  uint32_t type;  // 0 none, 1 software, 2 hardware, 255 automatic
  uint32_t algorithm;
  char passphrase[DTB_MNT_PASSPHRASE_BYTES];
  char hint[DTB_MNT_HINT_BYTES];
};
static_assert(sizeof(DTBMNT_ENCRYPTION) == 904);

struct DTBMNT_CTX;
// The runner's device-alert hook: (context, device entry, status, severity) -> status.
typedef uint32_t (*DTB_MNT_ALERT_HANDLER)(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                          uint32_t status, uint32_t severity);

// A name a device of the task formats a medium under, from its choice until the medium stands
// in the catalog: no other device of the task takes it meanwhile.
struct DTBMNT_NAMING {
  char name[DTB_MNT_MEDIA_NAME_BYTES];
  DTBMNT_NAMING* next;
};

// The mount context, embedded in a runner's context (the copy runner holds two).
struct DTBMNT_CTX {
  DTBTASK* task;
  uint32_t finalRelease;  // 1 after every device was released in mode 15
  uint32_t reservations;  // asynchronous signal handlers working on the context now
  uint32_t options;       // the job's mode flags
  uint32_t mode;          // low byte the mount mode, upper bytes extra open flags
  uint32_t openSessions;  // 1: opening a device opens a media and a tape-format session
  SVC_TAGGED_LIST* mediaList;
  DTBMNT_RULES rules;
  DTBMNT_ENCRYPTION encryption;
  DTB_MNT_ALERT_HANDLER alertHandler;  // may be null
  uint32_t nameCounter;
  DTBMNT_NAMING* naming;  // the names claimed now (task lock), null when none
  SVC_GUID mediaFolder;
  char mediaBaseName[DTB_MNT_MEDIA_NAME_BYTES];
  char mediaText[DTB_MNT_MEDIA_TEXT_BYTES];
};

// One stream of a backup list.
struct DTBTSK_STREAM {
  DTBTSK_ITEM head;  // key: the stream id {0x1001, 0, 0, stream number}
  int32_t slot;      // the device's stream slot, -1 when none
  uint32_t forkCount;
  uint32_t catalogDatabase;  // the fork point is the catalog database (class 0x670)
  uint32_t claimed;
  uint32_t reason;  // why the backup list opened the stream
  SVC_GUID device;  // invalid when none
  SVC_GUID host;
  SVC_GUID currentRoot;
  SVC_GUID currentObject;
  uint64_t progress[2];
  _tagDTBOBJECT* forkPoints;  // "Dtb: Stream fork point array"
  DTBTSK_STREAM* parent;      // used while the backup list is built
  uint64_t selectedCount;
  uint64_t selectedBytes;
  uint64_t peerLevel;  // tree levels entered below the opening object
};
static_assert(sizeof(DTBTSK_STREAM) <= DTB_TSK_STREAM_BYTES);

// The runner context of backup, restore and verify tasks ("Dtb: BVR Task"), the task's runner
// data while it runs.
struct DTBTSK_BVR {
  DTBTASK* task;
  SVC_HANDLE job;
  _tagDTBRQU request;  // carries the task image handle
  uint32_t lastConnectionCheck;
  uint32_t devicePass;     // 0..4; throughput sampled at 0
  uint32_t hostsBuilding;  // hosts inside their backup-list build
  uint32_t hostFailure;    // a backup's first failure that left a host not attempted
  SVC_TAGGED_LIST devices;
  SVC_TAGGED_LIST streams;
  SVC_TAGGED_LIST hosts;
  SVC_TAGGED_LIST groups;
  SVC_TAGGED_LIST media;
  uint32_t streamCounter;
  uint32_t autoVerifyPhase;
  uint32_t selectedThreshold;
  uint32_t instanceThreshold;
  uint32_t startTimeMs;
  DTBMNT_CTX mount;
  _tagDTBPRP_DEV_OPTIONS deviceOptions;
  uint8_t jobOptions[DTB_BVR_OPTIONS_BYTES];
  DTBMNT_ENCRYPTION encryption;
  uint8_t copyPolicy[DTB_BVR_COPY_POLICY_BYTES];
  uint32_t performance[DTB_BVR_PERFORMANCE_BYTES / 4];
  DTB_TASK_IMAGE image;  // the task image control of the job
};

// Host entry flags.
enum : uint32_t {
  DTB_HOST_TASK_BEGUN = 0x4,     // the data-stream task was allocated and begun
  DTB_HOST_CLEANED_UP = 0x8,     // cleaned up after a lost connection
  DTB_HOST_REST_COUNTED = 0x10,  // the remaining objects were counted as not attempted
  DTB_HOST_PROCESSING = 0x20,    // a host thread works on it
  DTB_HOST_MARKED_DEAD = 0x40,   // its connection was marked dead
  DTB_HOST_WAITS_GROUP = 0x80,   // a sequential host waiting for its workgroup thread
};

// Host states (the catalog client's host status table) the runners set or test.
enum : uint32_t {
  DTB_HOST_WAITING = 45,
  DTB_HOST_STARTING = 50,
  DTB_HOST_INITIAL = 55,
  DTB_HOST_FILTERING = 63,
  DTB_HOST_BUILDING = 70,
  DTB_HOST_RUNNING = 75,
  DTB_HOST_FINISHED = 100,
};

// ---- The stream list, host entries and the task status (dbsxbvr.cpp); task lock held ----
// Ends the runner's stream list; streams still listed take their fork point arrays with them.
uint32_t PrvTSKDeinitStreamList(SVC_TAGGED_LIST* list);
// Stores the state; leaving the filtering state drops the provisional counts.
void PrvBVRSetHostState(DTBTSK_HOST* host, uint32_t state);
// A host keeps its first nonzero error; returns the error it has afterwards.
uint32_t PrvBVRSetHostError(DTBTSK_HOST* host, uint32_t status);
// The counts a status report shows: the provisional selected and completed ones while the host
// filters, else its own.
DTBTSK_COUNTS PrvBVRHostShownCounts(const DTBTSK_HOST& host);
// The task status filler of backup, restore and verify tasks: the pass entry, then one entry
// per host, the media shown (a backup outside its automatic verify: those written or in use;
// else those with selected objects), and, when all of those fit, every device followed by its
// streams that have a current object. A full table ends the report silently. 0.
uint32_t PrvGetTaskStatus_BVR(DTBTASK* task, DTBTSK_STATUS* status);

// The host's task in its data stream: a connection to it for the job's request, named for the
// purpose, and a task there that acts with the run's ticket. Neither lock held; the ticket
// leaves memory once handed over.
[[nodiscard]] uint32_t PrvBVRAllocateHostTask(DTBTSK_BVR* bvr, const SVC_GUID& hostId,
                                              const char* purpose, SVC_HANDLE* connection,
                                              SVC_HANDLE* streamTask);

// ---- Connection checks and device marks (dbsxbvr.cpp); task lock held ----
// A lost host or device: (runner context, entry, status).
typedef void (*DTB_BVR_HOST_HANDLER)(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status);
typedef void (*DTB_BVR_DEVICE_HANDLER)(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status);
// At most once a minute, and at every call once the task is cancelled: each host whose
// connection died, or whose machine is no longer registered (1037), goes to the host handler;
// each device with a device-controller connection likewise to the device handler. The task
// lock is given up around every test.
void PrvBVRCheckConnections(DTBTSK_BVR* bvr, DTB_BVR_HOST_HANDLER hostHandler,
                            DTB_BVR_DEVICE_HANDLER deviceHandler) SUP_REQUIRES(bvr->task->pMutex);
// Once a second from the wait loops: polls the replies of outstanding device alerts, and on
// every fifth pass samples each device's throughput from its drive object (0 unless it has a
// medium, is not dropped and holds a stream) and the task's rate, their sum, both per minute.
// The database lock is taken for each read.
void PrvBVRProcessDevices(DTBTSK_BVR* bvr);
void PrvBVRClearDeviceThroughput(DTBTSK_BVR* bvr);
// Marks the device for processing with the status as its alert code and now as its mark time.
void PrvBVRMarkDeviceProcess(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status);
// The marked device, neither dropped nor dead and holding no stream, in a loader (`inLoader`
// 1) or not (0), marked earliest (the first on a tie): 1 when found, else 0.
uint32_t PrvBVRFindFirstProcessDevice(DTBTSK_BVR* bvr, uint32_t inLoader, DTBTSK_DEVICE** device);
