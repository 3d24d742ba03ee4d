// Element jobs: jobs that work on library elements and drives rather than on data (format,
// import, erase, identify, catalog restore, retension, eject, clean, move, insert, remove).
// The job's selections become an element list; the runner starts one device thread per target
// element, which allocates the element's device for the task and runs the job's operation as
// operation(context, element). Every element ends complete, failed or not attempted, once.
//
// Locks: the element list and every entry's fields are guarded by the task lock, except what
// the entry's own device thread alone uses while it runs (the device handle once allocated,
// mount context, device list, imported bytes). Operations run with neither the task lock nor
// the database lock held and make their device controller calls so; they take the task lock
// only around element and task updates (the outcome calls below take it themselves).
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxtsk_int.h"
#include "dtb/records.h"

struct DTBMNT_CTX;
struct SVC_TAGGED_LIST;

enum : uint32_t {
  // Job classes of the element jobs; the storage jobs' are with their operations
  // (dbsxstor_int.h).
  DTB_JOB_SORT = 0x353,
  DTB_JOB_EJECT = 0x354,
  DTB_JOB_MOVE = 0x355,
  DTB_JOB_INSERT = 0x356,
  DTB_JOB_REMOVE = 0x357,
  DTB_JOB_CLEAN = 0x358,
  DTB_ELEMENT_NAME_BYTES = 256,
  DTB_ELEMENT_TEXT_BYTES = 256,
  // Element flags.
  DTB_ELEMENT_OUT_OF_USE = 0x1,  // failed while not one of the job's selections
  DTB_ELEMENT_DONE = 0x2,        // complete or failed; only the first outcome counts
  DTB_ELEMENT_TAKEN = 0x4,       // a drive works on the element's medium
  DTB_ELEMENT_MOVED_IN = 0x8,    // the medium was moved into the drive by this job
  DTB_ELEMENT_LOCKED = 0x10,     // the medium was locked in the drive by this job
  DTB_ELEMENT_WAITING = 0x20,    // waiting for a busy device
  DTB_ELEMENT_ATTACHED = 0x40,   // allocated in the device controller
  // Stream states of an entry.
  DTB_ELEMENT_STREAM_NONE = 0,
  DTB_ELEMENT_STREAM_STARTED = 2,
  // Element categories: which element classes selections (or implied entries) may name.
  DTB_ELJ_LOADERS = 0x1,
  DTB_ELJ_DRIVES = 0x2,
  DTB_ELJ_STORAGE = 0x4,  // storage elements and import/export ports
  DTB_ELJ_PORTS = 0x8,    // import/export ports only, when 0x4 is not set
  DTB_ELJ_CLASS_LIMIT = 16,
  // Target kinds: which entries get a device thread and which are counted as selected.
  DTB_ELJ_TARGET_DRIVES = 1,
  DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE = 2,
  DTB_ELJ_TARGET_LOADERS_COUNT_STORAGE = 3,
  DTB_ELJ_TARGET_LOADERS = 4,
  // The move job's table of elements: 127 object ids of 16 bytes.
  DTB_PROPERTY_MOVE_TABLE = 0x10210,
  DTB_MOVE_TABLE_BYTES = 4064,
  DTB_MOVE_TABLE_ENTRIES = 127,
  DTB_MOVE_DESTINATIONS_AT = 2032,  // entry i of this half is the destination of source i
  // Fields of an element's object record.
  DTB_OBJECT_ADDRESS_AT = 216,
  DTB_OBJECT_LOADER_AT = 228,
  // Job-log section of element lines.
  DTB_LOG_SECTION_ELEMENTS = 0xC000000,
  // Task state while the only stream waits for a busy device.
  DTB_TASK_WAITING_DEVICE = 35,
  DTB_ELJ_RUN_STEP_MS = 1000,
  DTB_ELJ_BUSY_RETRY_MS = 5000,
};

// One entry of an element job's element list: an element or device of the job's selections,
// or one the job needs to serve them, keyed by the element's object id.
struct DTBELJ_ELEMENT {
  SVC_GUID key;
  char name[DTB_ELEMENT_NAME_BYTES];
  uint32_t streamState;  // DTB_ELEMENT_STREAM_*
  uint32_t flags;        // DTB_ELEMENT_* flags
  uint32_t classId;
  uint32_t inLoader;       // 1: the element sits in a loader
  uint32_t target;         // 1: a device thread is started for it
  SVC_HANDLE device;       // the allocation in the device controller, 0 when none
  SVC_GUID loader;         // the loader it belongs to (a loader: its own id)
  uint32_t address;        // its address inside the loader
  SVC_GUID secondId;       // import: the object last imported
  uint32_t loadedElement;  // the element address the medium now in this drive came from
  char resultText[DTB_ELEMENT_TEXT_BYTES];  // text an import or catalog restore returned
  uint32_t notCounted;  // 1: only serves the job, not one of its selected objects
  uint32_t cleaningArgument;
  uint32_t result;  // the status the element failed with (the first); 0 while it has not
  // A drive's asynchronous import or catalog restore (guarded by the task lock): the bytes
  // imported, the mount context and device list of media changes, and the reported end.
  uint64_t importedBytes;
  DTBMNT_CTX* mount;
  SVC_TAGGED_LIST* devices;
  uint32_t finished;
  uint32_t finishedStatus;
  DTBELJ_ELEMENT* next;  // list order
};

struct DTBELJ_CTX;
// A job's operation on one target entry, on the entry's device thread once its device is
// allocated. It records the outcome of every entry it worked on (the target and the storage
// entries it served) through the outcome calls; the status is traced by the runner only.
typedef uint32_t (*DTB_ELEMENT_OPERATION)(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);

// How a job class runs: its context flags, the categories its selections and implied entries
// may name, its target kind and its operation (null: the class has none, it ends with 1040).
struct DTBELJ_CLASS {
  uint32_t jobClass;
  uint32_t flags;
  uint32_t categories;
  uint32_t implied;
  uint32_t targetKind;
  DTB_ELEMENT_OPERATION operation;
};

// The element job's runner data while the job runs ("Dtb: Element Task").
struct DTBELJ_CTX {
  DTBTASK* task;
  SVC_HANDLE jobObject;
  _tagDTBRQU jobRequest;     // the job object's request context: selections show in it
  DTBELJ_ELEMENT* elements;  // the list's first entry
  uint32_t flags;            // 0x1 import job, 0x2 identify job
  uint32_t categories;
  uint32_t implied;
  uint32_t targetKind;
  DTB_ELEMENT_OPERATION operation;
  uint32_t attachedTargets;  // targets whose device was attached in this run (task lock)
  // Catalog restore across the job's media (task lock): the sequence number of the last copy
  // restored whole, the copy restored now (0 none) and the drive restoring it.
  uint32_t lastCopy;
  uint32_t currentCopy;
  DTBELJ_ELEMENT* copyDrive;
};

// ---- Runner (dbsxelmrun.cpp) ----
// The job class's row; an unknown class gets flags, categories and kind 0 and no operation.
DTBELJ_CLASS PrvClassifyElementJob(uint32_t jobClass);
// PrvRunTask_Element (dbsxtsk_int.h) runs the task of an element job on the task thread. The
// run ends once the task is complete, every target is out of use or no device thread runs with
// no target left to start; a run that attached no target's device ends with the first target's
// failure (list order), and one in which no selected element completed and some failed with the
// first selected element's failure, as the job cannot have done what it was selected for.
// The element job's action entries of a task status reply; task lock held. 0.
uint32_t PrvGetTaskStatus_Element(DTBTASK* task, DTBTSK_STATUS* status);

// Outcomes of an element: the first one counts, once, in the task's figures, with its job-log
// line (completed lines with log option 0x2 and not for imports, failed lines with 0x1). An
// entry that only serves the job is marked out of use when it fails and counts nothing. The
// locked forms want the task lock held (and give it up around the device controller's media
// parameters and the log); the others take it.
uint32_t PrvSignalLockedElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element)
    SUP_REQUIRES(context->task->pMutex);
uint32_t PrvSignalLockedElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, uint32_t status)
    SUP_REQUIRES(context->task->pMutex);
uint32_t PrvSignalElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);
uint32_t PrvSignalElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, uint32_t status);
// An error line of the element (section 0xC000000, the status, the element's name) that
// changes no outcome; a failed write is traced. Neither lock held.
void PrvLogElementError(DTBELJ_CTX* context, const DTBELJ_ELEMENT* element, uint32_t status);

// ---- Element lists (dbsxelmlist.cpp) ----
// Builds the context's element list from the job's selections (its class row already in the
// context) and adds the counted entries to the task's selected objects. Task lock held. 0,
// the first failing step's status, or 1040 when the job would run no device thread.
[[nodiscard]] uint32_t PrvGetJobSelections(DTBELJ_CTX* context) SUP_REQUIRES(context->task->pMutex);
// The pieces of the build, over the list alone (task lock held): the entry of the id, added
// at the end when the list has none (null when out of memory); an entry's class, loader,
// address and name from the element's object record; the valid ids among a move table's
// first 127 entries within `length` bytes, in table order, into room for 127; which entries
// get a device thread and which count as selected, by the context's target kind (36 for an
// unknown one), the counted ones added to the task's selected objects; and how many device
// threads that makes, at most one per selected object.
DTBELJ_ELEMENT* PrvAddElement(DTBELJ_CTX* context, const SVC_GUID* id);
void PrvSetElementFromObject(DTBELJ_ELEMENT* element, const _tagDTBOBJECT& object);
uint32_t PrvGetMoveTableIds(const uint8_t* table, uint32_t length, SVC_GUID* ids);
[[nodiscard]] uint32_t PrvMarkElementTargets(DTBELJ_CTX* context)
    SUP_REQUIRES(context->task->pMutex);
uint32_t PrvCountElementStreams(DTBELJ_CTX* context);
// The entry of the object id; null when the list has none. Task lock held.
DTBELJ_ELEMENT* PrvFindElement(DTBELJ_CTX* context, const SVC_GUID* id);
// Frees every entry of the list.
void PrvDeleteElementList(DTBELJ_CTX* context);
// Whether the class is one of the drive classes (0x251, 0x252, 0x261, 0x503, 0x256), storage
// element or port classes (0x253, 0x262, 0x254, 0x263) or loader classes (0x250, 0x260).
bool PrvIsDriveClass(uint32_t classId);
bool PrvIsStorageClass(uint32_t classId);
bool PrvIsLoaderClass(uint32_t classId);
