// Internals of the data stream module: the module globals, the request table and its gate, the
// task record, the filter lists, the job commands, the class-driver registry, the objects with
// their buffers and the calls each part makes of the others.
//
// Lock order (outermost first): the filter list lock "Ods: Filter list lock", then a task's
// lock "Ods: Task Lock". Neither is held across a catalog request, a command run or a wait for
// pins; dummy and private tasks have no lock and keep their flags in atomics. A task's lock
// comes before an object's lock. The object lock is never held while a class driver runs,
// while waiting on an event or while a buffer is handed to another party. Registry slots and
// class begin bits are atomics and take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dtb/alert.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "ods/protocol.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/service.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/ticket.h"
#include "sup/variant.h"

// ---- Module (odsxmod.cpp) ----
enum : uint32_t {
  ODS_MODULE_TYPE = 0x500,
  ODS_AGENT_INSTANCE_TYPE = 0x501,
  ODS_MESSAGE_GROUP = 31,
  ODS_SERVICE_SLOTS = ODS_REQUEST_SLOTS,
  ODS_HANDLE_SCAN = 0x70001,
  ODS_HANDLE_OBJECT = 0x70002,
  ODS_HANDLE_COMMAND = 0x70003,
  ODS_HANDLE_TASK = 0x70004,
  ODS_OWNER_CONNECTION = 0x40001,
  ODS_EVENT_CONNECTION_CLOSED = 0x1000f,
  ODS_EVENT_SHUTDOWN = 0x10013,
  ODS_EVENT_DRIVERS_STOP = 0x10019,
  ODS_EVENT_TASK_RELEASED = 0x70002,
  ODS_IOCMD_ADD_FILTER = 0x6000013,
  ODS_IOCMD_REMOVE_FILTER = 0x6000014,
  ODS_JOB_STATUS_ABORTED = 47,
  ODS_STATUS_CANCELLED = 66,
  ODS_STATUS_NO_RIGHTS = 1001,
  ODS_STATUS_BAD_HANDLE = 3022,
  ODS_STATUS_COMMAND_REFUSED = 173,
  ODS_STATUS_JOB_STOPPED = 1626,
  ODS_STATUS_POLL_BUSY = 1037,
  ODS_RIGHT_SUPERVISOR = 0x40,
  ODS_TRACE_FILTER = 218,
  ODS_TRACE_EXEC = 204,
};

// Steps of the start, in order; a test hook fails one of them with a status of its choosing.
enum : uint32_t {
  ODS_START_NONE = 0,
  ODS_START_MESSAGES = 1,
  ODS_START_FILTERS = 2,
  ODS_START_SERVICE = 3,
  ODS_START_LOAD_STATE = 4,
  ODS_START_AGENTS = 5,
  ODS_START_EVENT_HANDLER = 6,
};
void PrvOdsSetStartFault(uint32_t step, uint32_t status);

// Set and cleared by start and stop on the kernel's start thread; read everywhere.
struct ODS_GLOBALS {
  std::atomic<_tagSYSINS*> instance;     // ODSInstance
  std::atomic<SVC_HANDLE> eventHandler;  // HEventHandler
  std::atomic<uint32_t> serviceRegistered;
  std::atomic<uint32_t> messagesLoaded;
};
ODS_GLOBALS& OdsGlobals();

extern const SVC_REQUEST_HANDLER DataStreamServiceTable[ODS_SERVICE_SLOTS];

_tagSYSMOD* PrvOdsModuleInfo();
uint32_t PrvDataStreamIoControl(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
// Releases a handle by type: scans, and tasks with job status 47. Always 0.
uint32_t LclHandleCleanup(uint32_t type, SVC_HANDLE handle);

// ---- Who may ask (odsxgate.cpp) ----
// What a connection may do with the handles a request names: the caller's facts, taken once
// per request.
struct ODS_CALLER {
  SVC_HANDLE connection;
  bool local;          // in-process, or no connection at all
  bool authenticated;  // a ticket the catalog accepted is recorded on the connection
  _tagDTBTKT ticket;   // that ticket when authenticated
};
[[nodiscard]] uint32_t PrvOdsGetCaller(SVC_HANDLE connection, ODS_CALLER* caller);
// 0 when the connection owns the handle (owner type 0x40001), else 1001.
[[nodiscard]] uint32_t PrvOdsCheckOwner(uint32_t type, SVC_HANDLE handle, SVC_HANDLE connection);
// The host's own data (a dummy task, task 0): an in-process caller, or a login holding 0x40 on
// this node's machine object; else 1001.
[[nodiscard]] uint32_t PrvOdsCheckHostRight(const ODS_CALLER& caller);
// The gate of every slot: 0 lets the request through to its handler, anything else is the
// reply's status with nothing done.
[[nodiscard]] uint32_t PrvOdsGate(uint32_t command, SVC_HANDLE connection, uint32_t length,
                                  const uint8_t* packet);

// ---- Catalog calls of a task (odsxtask.cpp) ----
// Behind one table: the client calls by default, the test's own in tests.
struct ODS_CATALOG_CALLS {
  uint32_t (*allocateContext)(SVC_HANDLE* context);
  uint32_t (*authenticate)(SVC_HANDLE context, const _tagDTBTKT* ticket);
  uint32_t (*connectView)(SVC_HANDLE context, SVC_HANDLE view, SVC_HANDLE* taskView);
  uint32_t (*getObject)(SVC_HANDLE view, const SVC_GUID* objectId, DTBOBJECT* object);
  uint32_t (*getProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t property,
                          uint32_t size, void* value);
  uint32_t (*objectRights)(const _tagDTBTKT* ticket, const SVC_GUID* objectId, uint32_t* rights);
  uint32_t (*stopJob)(SVC_HANDLE view, const SVC_GUID* job, uint32_t code);
  uint32_t (*logCommandResult)(SVC_HANDLE view, SVC_HANDLE catalogTask, uint32_t type,
                               const SVC_GUID* objectId, const SVC_GUID* hostId,
                               const BVR_PREPOSTCMD_RESULT* result);
  uint32_t (*releaseView)(SVC_HANDLE view);
  uint32_t (*releaseContext)(SVC_HANDLE context);
  // GET_PATH of the object, from the catalog's root.
  uint32_t (*getPath)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t size, DTBPATH* path);
  // One host report request on the connection of the view: `packet` is the whole request of
  // `length` bytes, its 20-byte header left for the sender.
  uint32_t (*hostReport)(SVC_HANDLE view, uint32_t command, const uint8_t* packet, uint32_t length);
};
const ODS_CATALOG_CALLS& PrvOdsCatalog();
// Null puts the client calls back.
void PrvOdsSetCatalogCalls(const ODS_CATALOG_CALLS* calls);

// ---- Commands (odsxcmd.cpp) ----
enum : uint32_t {
  ODS_COMMAND_PRE = 0,
  ODS_COMMAND_POST = 1,
  ODS_COMMAND_FAIL = 2,
  ODS_COMMAND_TYPES = 3,
  ODS_COMMAND_LINE_BYTES = 255,
  ODS_COMMAND_BUFFER_BYTES = 8192,
  ODS_COMMAND_PROPERTY = 0x20010400,
  ODS_COMMAND_PROPERTY_BYTES = 809,
  ODS_JOB_CLASS_FIRST = 816,
  ODS_JOB_CLASS_LAST = 863,
  ODS_MACRO_KEYS = 7,
  ODS_MACRO_VALUE_BYTES = 4097,
};

// The task's macro keys, as the command runner hands them to the child's environment.
enum : uint32_t {
  ODS_KEY_JOBNAME = 0,
  ODS_KEY_JOBPATH = 1,
  ODS_KEY_ROTATION_SET = 2,
  ODS_KEY_COPY_SET = 3,
  ODS_KEY_JOB_OBJECT_ID = 4,
  ODS_KEY_HOST_OBJECT_ID = 5,
  ODS_KEY_JOBCCODE = 6,
};
extern const char* const OdsMacroKeyNames[ODS_MACRO_KEYS];
struct ODS_MACRO_VALUES {
  uint8_t set[ODS_MACRO_KEYS];
  char value[ODS_MACRO_KEYS][ODS_MACRO_VALUE_BYTES];
};

// The 809-byte command property, decoded field by field.
struct ODS_COMMAND_PROPERTY_RECORD {
  char line[ODS_COMMAND_TYPES][ODS_COMMAND_LINE_BYTES];
  uint32_t timeout[ODS_COMMAND_TYPES];
  uint32_t allHosts[ODS_COMMAND_TYPES];
  uint32_t stopIfNotRun;
  uint32_t stopOnExitCode;
  uint32_t rangeCheck;
  uint32_t boundA;
  uint32_t boundB;
};
void PrvOdsDecodeCommandProperty(const uint8_t* bytes, ODS_COMMAND_PROPERTY_RECORD* out);

// The script the shell gets for a command line: a key of the task's table becomes a quoted
// reference to the variable of that name, set in the child; any other "$name$" stays as
// written. 36 when the line is not terminated in its 255 bytes or the script would pass
// 8,192 bytes; nothing is cut.
[[nodiscard]] uint32_t PrvOdsPrepareCommand(const char* line, uint32_t lineBytes, char* script,
                                            uint32_t scriptBytes);
// The first token of the line: up to the first blank outside quotes; leading blanks kept.
// Nothing past lineBytes is read, whether or not the line ends before.
void PrvOdsFirstToken(const char* line, uint32_t lineBytes, char* token, uint32_t tokenBytes);
// 1 when a restricted run refuses the line (its program given with a directory).
uint32_t PrvOdsIsRestrictedRefused(const char* line, uint32_t lineBytes);
// 1 when a pre command's run stops its job.
uint32_t PrvOdsShouldJobStop(const ODS_COMMAND_PROPERTY_RECORD& property, uint32_t runStatus,
                             uint32_t exitCode);
// 1 when the command of the type runs on this node.
uint32_t PrvOdsShouldRunOnHost(const ODS_COMMAND_PROPERTY_RECORD& property, uint32_t classId,
                               uint32_t type, uint32_t databaseServer);
// Runs the prepared script with the keys in the child's environment, no other expansion;
// time-out in ms (0xFFFFFFFF none). The exit code, the output (up to 8,192 bytes) and the run
// status go into the result.
void PrvOdsRunCommand(const char* script, const ODS_MACRO_VALUES& keys, uint32_t timeoutMs,
                      BVR_PREPOSTCMD_RESULT* result);

struct _tagODSTSK;
// The command record behind a handle of type 0x70003.
struct ODS_PREPOST_CMD {
  SVC_HANDLE handle;
  SVC_HANDLE task;
  SVC_HANDLE macroContext;
  SVC_GUID objectId;
  uint64_t initialFailedCount;
  DTBOBJECT object;
  char displayPath[ODS_PATH_MAX_BYTES];
  BVR_PREPOSTCMD_RESULT result[ODS_COMMAND_TYPES];
  ODS_COMMAND_PROPERTY_RECORD property;
};

extern "C" {
SUP_EXPORT uint32_t OdsClsExecAllocateCommand(const SVC_GUID* objectId, _tagODSTSK* task,
                                              SVC_HANDLE macroContext, SVC_HANDLE* command);
SUP_EXPORT uint32_t OdsClsExecReleaseCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecPreCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecPostCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecFailCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecPreCommandByTask(SVC_HANDLE task);
SUP_EXPORT uint32_t OdsClsExecPostCommandByTaskPtr(_tagODSTSK* task);
SUP_EXPORT uint32_t OdsClsExecFailCommandByTaskPtr(_tagODSTSK* task);
SUP_EXPORT uint32_t OdsClsExecLogCommand(SVC_HANDLE command);
SUP_EXPORT uint32_t OdsClsExecLogCommandByTask(SVC_HANDLE task);
SUP_EXPORT uint32_t OdsClsExecLogCommandByTaskPtr(_tagODSTSK* task);
}

// ---- Filters (odsxflt.cpp) ----
enum : uint32_t {
  ODS_FILTER_OBJECT_EXCLUDE = 0,
  ODS_FILTER_PATH_EXCLUDE = 1,
  ODS_FILTER_OBJECT_INCLUDE = 2,
  ODS_FILTER_PATH_INCLUDE = 3,
  ODS_FILTER_RECURSIVE_EXCLUDE = 6,
  ODS_FILTER_RECURSIVE_INCLUDE = 7,
  ODS_FILTER_ALL_OF_OWNER = 0xFFFFFFFF,
  ODS_FILTER_TEXT_ANCHOR = 1536,
  ODS_FILTER_OWNER_NAME_BYTES = 256,
};

struct ODS_FILTER {
  ODS_FILTER* next;
  ODS_FILTER* previous;
  uint32_t type;
  uint32_t anchorClass;
  SVC_HANDLE owner;
  char ownerName[ODS_FILTER_OWNER_NAME_BYTES];
  SVC_GUID ownerId;
  _tagDTBPATH path;
};

struct ODS_FILTER_LIST {
  ODS_FILTER* first;
  ODS_FILTER* last;
};

extern "C" {
SUP_EXPORT uint32_t OdsClsAddFilter(_tagODSTSK* task, uint32_t type, const char* text,
                                    SVC_HANDLE owner);
SUP_EXPORT uint32_t OdsClsAddFilterByDtbPath(_tagODSTSK* task, uint32_t type, uint32_t anchorClass,
                                             const _tagDTBPATH* path, SVC_HANDLE owner);
SUP_EXPORT uint32_t OdsClsRemoveFilter(_tagODSTSK* task, uint32_t type, const char* text,
                                       SVC_HANDLE owner);
SUP_EXPORT uint32_t OdsClsCheckPathFilter(_tagODSTSK* task, const _tagDTBPATH* parent,
                                          const char* name, uint32_t classId);
SUP_EXPORT ODS_FILTER_LIST* OdsClsGetGlobalExcludeList(void);
}
uint32_t PrvCheckObjectFilter(_tagODSTSK* task, const _tagDTBPATH* parent, const DTBOBJECT* object);
[[nodiscard]] uint32_t PrvInitFilters(SVC_HANDLE systemProfile);
uint32_t PrvDeinitFilters();
// Empties a task's lists.
void PrvOdsReleaseFilterList(ODS_FILTER_LIST* list);
[[nodiscard]] uint32_t PrvLockFilters_Read();
uint32_t PrvUnlockFilters_Read();
[[nodiscard]] uint32_t PrvLockFilters_Modify();
uint32_t PrvUnlockFilters_Modify();
// The filters of one profile section, broadcast as add-filter commands.
[[nodiscard]] uint32_t LclLoadFilterSection(SVC_HANDLE profile, const char* section,
                                            uint32_t exclude);

// ---- Tasks (odsxtask.cpp) ----
enum : uint32_t {
  ODS_TASK_PAUSED = 0x1,
  ODS_TASK_CANCELLED = 0x2,
  ODS_CLASS_IDS = 4096,
  ODS_JOB_OPTIONS_PROPERTY = 0x10208,
  ODS_JOB_OPTIONS_BYTES = 31,
  ODS_CATALOG_SETTING_PROPERTY = 0x1022B,
  ODS_SET_PROPERTY = 0x20010880,
  ODS_SET_PROPERTY_BYTES = 1568,
  ODS_ROTATION_SET_AT = 272,
  ODS_COPY_SET_AT = 1056,
  ODS_PAUSE_STEP_MS = 1000,
};

struct ODS_BACKUP_STREAM;

enum : uint32_t {
  ODS_TASK_SPARE_BUFFERS = 5,  // one object's pool
};

struct _tagODSTSK {
  SVC_HANDLE handle;
  SVC_HANDLE lock;  // 0 in a dummy task
  std::atomic<uint32_t> released;
  std::atomic<uint32_t> releaseBegun;  // set before the release waits, so TASK gives 66
  std::atomic<uint32_t> enforceOrder;
  std::atomic<uint32_t> flags;
  uint32_t startTime;
  SVC_HANDLE catalogTask;
  SVC_HANDLE view;
  SVC_HANDLE context2;
  SVC_HANDLE context1;
  SVC_HANDLE taskView;
  SVC_HANDLE jobLog;
  SVC_GUID jobId;
  uint32_t verify;
  uint32_t jobClass;
  DTBOBJECT job;
  uint8_t jobOptions[ODS_JOB_OPTIONS_BYTES];
  uint32_t catalogSetting;
  std::atomic<uint32_t> runningStreams;
  _tagDTBTKT ticket;
  std::atomic<uint32_t> restoreEndFlags;
  std::atomic<uint32_t> classBits[ODS_CLASS_IDS];
  SVC_VARIANT classData[ODS_CLASS_IDS];  // a class driver's own value per task
  SVC_HANDLE command;
  SVC_HANDLE macroContext;
  ODS_MACRO_VALUES keys;
  DTBOBJECT host;
  SVC_GUID hostId;
  uint32_t displayPaths;
  ODS_FILTER_LIST exclude;
  ODS_FILTER_LIST include;
  uint32_t dummy;
  uint32_t foreign;  // a host task the catalog started here: served to its own ticket only
  SVC_HANDLE wake;   // signal event that a cancel sets, so a pause step ends at once
  // The backup: the stream list under the task lock, the backup threads other than the streams
  // (throttlers and machine post commands) and the event each ending backup thread signals,
  // which the release waits on.
  ODS_BACKUP_STREAM* streams;
  std::atomic<uint32_t> throttlers;
  SVC_HANDLE backupEnded;
  // Pool buffers a released object of the task left for its next objects, which take them
  // rather than allocating and clearing fresh ones; a slot is filled or emptied by one
  // exchange, so no lock guards them. The task's end frees what is left.
  std::atomic<_tagSYSIO*> spareBuffers[ODS_TASK_SPARE_BUFFERS];
};

[[nodiscard]] uint32_t PrvAllocateOdsTask(SVC_HANDLE connection, const SVC_GUID* job,
                                          SVC_HANDLE catalogTask, SVC_HANDLE view,
                                          SVC_HANDLE jobLog, uint32_t startTime,
                                          const _tagDTBTKT* ticket, SVC_HANDLE* handle);
[[nodiscard]] uint32_t PrvAllocateDummyOdsTask(SVC_HANDLE connection, SVC_HANDLE view,
                                               const _tagDTBTKT* ticket, SVC_HANDLE* handle);
uint32_t PrvReleaseOdsTask(SVC_HANDLE handle, uint32_t jobStatus);
uint32_t PrvReleaseDummyOdsTask(SVC_HANDLE handle);
[[nodiscard]] uint32_t PrvGetOdsTaskEx(SVC_HANDLE handle, _tagODSTSK** task);
uint32_t PrvPutOdsTaskEx(SVC_HANDLE handle, _tagODSTSK** task);
// Sets the cancel bit and wakes a paused check.
void LclTaskCancel(_tagODSTSK* task);
// The pause step's clock: tests shorten it.
void PrvOdsSetPauseStep(uint32_t milliseconds);
extern "C" {
SUP_EXPORT uint32_t OdsClsCheckTaskCancel(_tagODSTSK* task, uint32_t poll);
SUP_EXPORT uint32_t OdsClsCheckTaskCancelByHandle(SVC_HANDLE handle, uint32_t poll);
}

// The task requests.
uint32_t PrvRpl_ODS_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_ALLOCATE_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_RELEASE_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_ALLOCATE_DUMMY_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_RELEASE_DUMMY_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_RUN_BACKUP_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_SCAN(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);

// ---- Scans and the class drivers' filter messages ----
// What a class driver sees of a scan record, the pointer variant of the scan commands: the
// object it fills, then scratch in which it keeps its position between the calls of one scan
// (cleared when a scan starts on a path).
enum : uint32_t { ODS_SCAN_SCRATCH_BYTES = 64 };
struct ODS_SCAN_HEAD {
  DTBOBJECT current;
  uint8_t scratch[ODS_SCAN_SCRATCH_BYTES];
};
extern "C" {
// The path whose children the scan lists; null for a null scan.
SUP_EXPORT const _tagDTBPATH* OdsClsGetScanPath(const void* scan);
}
uint32_t PrvReleaseScanHandle(SVC_HANDLE scan);
// Ends the scans made on the task, whichever connection made them.
uint32_t PrvReleaseScansOfTask(SVC_HANDLE task);
extern "C" {
SUP_EXPORT uint32_t OdsClsAddFilterMessage(SVC_VARIANT* arguments);
SUP_EXPORT uint32_t OdsClsRemoveFilterMessage(SVC_VARIANT* arguments);
// A class driver filling a scanned object sets its configuration-page words (other-info 0 to
// 3): the low word of the driver's instance handle, then a, b and c. `scan` is the pointer
// variant of the scan command; a null one gives 36.
SUP_EXPORT uint32_t OdsClsUpdateConfigPageEx(void* scan, uint32_t a, uint32_t b, uint32_t c);
SUP_EXPORT uint32_t OdsClsUpdateConfigPage(void* scan, uint32_t b, uint32_t c);
}

// ---- Statuses and limits of the objects and class drivers ----
enum : uint32_t {
  ODS_STATUS_BAD_CLASS = 3000,
  ODS_STATUS_END_OF_STREAM = 3003,
  ODS_STATUS_CLASS_TAKEN = 3033,
  ODS_STATUS_BUSY = 3161,
  ODS_CLASS_COUNT = ODS_CLASS_IDS,
  ODS_DEFAULT_STREAMS = 16,
  ODS_JOB_CLASS_RESTORE = 833,
};

// The begin bits of a task's classes.
enum : uint32_t {
  ODS_BEGIN_BACKUP = 0x1,
  ODS_BEGIN_RESTORE = 0x2,
  ODS_BEGIN_VERIFY = 0x4,
  ODS_BEGIN_SNAPSHOT = 0x8,
  ODS_BEGIN_RESTORE_SELECTION = 0x10,
};

// The flags word of the job options, which a deferred open adds to its object's flags.
inline uint32_t PrvJobOptionFlags(const _tagODSTSK* task) {
  return bytes::GetU32(task->jobOptions);
}
// The compression type of the job's buffers: the fifth word of the job options.
inline uint32_t PrvJobOptionCompression(const _tagODSTSK* task) {
  return bytes::GetU32(task->jobOptions + 16);
}

// ---- Class-driver registry and class commands ----
enum : uint32_t {
  IOCMD_ODS_SCAN_BEGIN = 0x6020000,
  IOCMD_ODS_SCAN_NEXT = 0x6000001,
  IOCMD_ODS_SCAN_END = 0x6000002,
  IOCMD_ODS_OBJECT_OPEN = 0x6020003,
  IOCMD_ODS_OBJECT_READ = 0x6020004,
  IOCMD_ODS_NEXT_STREAM = 0x6000005,
  IOCMD_ODS_OBJECT_WRITE = 0x6020006,
  IOCMD_ODS_OBJECT_CLOSE = 0x6000007,
  IOCMD_ODS_SERVICE_READ = 0x6000008,
  IOCMD_ODS_SERVICE_WRITE = 0x6000009,
  IOCMD_ODS_WALK_OBJECT = 0x600000a,
  IOCMD_ODS_BEGIN_BACKUP = 0x602000b,
  IOCMD_ODS_END_BACKUP = 0x600000c,
  IOCMD_ODS_BEGIN_SNAPSHOT = 0x602000d,
  IOCMD_ODS_END_SNAPSHOT = 0x600000e,
  IOCMD_ODS_BEGIN_RESTORE = 0x602000f,
  IOCMD_ODS_END_RESTORE = 0x6000010,
  IOCMD_ODS_BEGIN_VERIFY = 0x6020011,
  IOCMD_ODS_END_VERIFY = 0x6000012,
  IOCMD_ODS_ADD_FILTER = 0x6000013,
  IOCMD_ODS_REMOVE_FILTER = 0x6000014,
  IOCMD_ODS_RESTORE_SELECTION = 0x600001b,
};

SUP_STATUS OdsClsRegisterClass(const SVC_HANDLE* instance, uint32_t classId);
SUP_STATUS OdsClsDeregisterClass(const SVC_HANDLE* instance, uint32_t classId);
SUP_EXPORT SVC_HANDLE OdsClsGetClassDriverHandle(uint32_t classId);
[[nodiscard]] uint32_t PrvGetClassDriver(uint32_t classId, SVC_HANDLE* instance);
// Pins the class driver's instance; `pin` is null on failure.
SUP_STATUS OdsClsGetClassEx(void* owner, uint32_t ownerPart, uint32_t classId, _tagSYSINS** pin);
SUP_STATUS OdsClsPutClassEx(void* owner, uint32_t ownerPart, uint32_t classId, _tagSYSINS** pin);
// Begin bits may be null (no bit kept, every class is sent the command).
[[nodiscard]] uint32_t PrvSendBeginClassMessage(uint32_t command, _tagODSTSK* task,
                                                std::atomic<uint32_t>* bits, uint32_t bit);
[[nodiscard]] uint32_t PrvSendEndClassMessage(uint32_t command, _tagODSTSK* task,
                                              std::atomic<uint32_t>* bits, uint32_t bit);
SUP_STATUS OdsClsClassIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
SUP_STATUS OdsClsSetClassData(_tagODSTSK* task, uint32_t classId, uint64_t value);
SUP_STATUS OdsClsGetClassData(_tagODSTSK* task, uint32_t classId, uint64_t* value);
// Catalog reads through the task's view: the catalog client's status, 36 for a task without
// one. The finds walk the parent's children until the name (bytes of UTF-8) or the class
// matches: 64 at the end; the class find with cursor 0 uses a cursor of its own.
SUP_STATUS OdsClsGetObject(_tagODSTSK* task, const SVC_GUID* objectId, _tagDTBOBJECT* record);
SUP_STATUS OdsClsGetPath(_tagODSTSK* task, const SVC_GUID* objectId, uint32_t size,
                         _tagDTBPATH* path);
SUP_STATUS OdsClsGetFirstChildObject(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                     _tagDTBOBJECT* record);
SUP_STATUS OdsClsGetNextChildObject(_tagODSTSK* task, uint64_t cursor, _tagDTBOBJECT* record);
SUP_STATUS OdsClsFindObjectByName(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                  const char* name, _tagDTBOBJECT* record);
SUP_STATUS OdsClsFindObjectByClassIdEx(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                       uint32_t classId, uint32_t childFlags,
                                       _tagDTBOBJECT* record);
SUP_STATUS OdsClsFindObjectByClassId(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                     uint32_t classId, _tagDTBOBJECT* record);
// Empties the registry (module start and stop).
void PrvResetClassRegistry(void);

// ---- Objects ----
enum : uint32_t {
  ODS_POOL_BUFFERS = 5,
  ODS_LIST_SLOTS = 8,  // a list never holds more than the object's buffers
  // A buffer of the pool: 1 MiB of data and what stands before it (the I/O buffer's header as
  // a 64-bit build lays it out and the 92 packet bytes).
  ODS_POOL_CAPACITY = 0x100074,
  ODS_BUFFER_DATA_BYTES = SYSDATA_MAX_DATA,
  ODS_SYSDATA_AT = 60,
  // The block compressor can write up to N + 34 bytes before it falls back to a stored block.
  ODS_COMPRESS_WORK_BYTES = 34,
  ODS_ATTRIBUTE_BLOCK_MAX = 16u * 1024 * 1024,
  ODS_DEFAULT_OBJECT_CAP = 256,
  ODS_OPEN_VALUE_44_DEFAULT = 15000,
  ODS_ATTRIBUTE_SIGNATURE = 0x57128712,
  // Attribute block tags.
  ODS_TAG_SIGNATURE = 1,
  ODS_TAG_PATH = 4,
  ODS_TAG_VERSION = 5,
  ODS_TAG_CLASS = 3,
  ODS_TAG_VALUE_20 = 20,
  ODS_TAG_VALUE_44 = 44,
  ODS_TAG_VALUE_45 = 45,
  // Stop flags.
  ODS_STOP_READ = 0x1,
  ODS_STOP_WRITE = 0x2,
  // Service thread states.
  ODS_THREAD_NONE = 0,
  ODS_THREAD_RUNNING = 1,
  // Service states.
  ODS_SERVICE_IDLE = 0,
  ODS_SERVICE_READING = 1,
  ODS_SERVICE_WRITING = 2,
  ODS_SERVICE_COMPLETE = 3,
  ODS_SERVICE_ACKNOWLEDGED = 4,
  // Open modes and states.
  ODS_MODE_NONE = 0,
  ODS_OPEN_CLOSED = 0,
  ODS_OPEN_OPEN = 1,
  ODS_OPEN_DEFERRED = 2,
  ODS_COMPRESS_ON = 1,
  ODS_BUILD_VERSION = 0x00050000,
  ODS_TRACE_BUFFERS = 200,
};
static_assert(uint32_t{ODS_TASK_SPARE_BUFFERS} == uint32_t{ODS_POOL_BUFFERS});

// A list of buffers: a small ring, first in first out, with a push to the front for a buffer
// that must be handed out next.
struct ODS_BUFFER_LIST {
  _tagSYSIO* slots[ODS_LIST_SLOTS];
  uint32_t first;
  uint32_t count;
};

struct ODS_EVENT {
  SVC_HANDLE handle;
  SVC_SEMAPHORE* pinned;
};

// The compressors of an object that compresses, made at its first buffer worth handing off:
// kernel threads that compress consecutive buffers at once while the producer fills the next.
// Each buffer is compressed on its own, so the bytes are those of a compress on the
// producer's thread. A job is numbered as the producer hands it in (its filled buffer and the
// second buffer the block goes into, both taken on the producer's thread); the buffer that
// goes on joins the in-use list only once every earlier job's has, the other one goes back to
// the free list. The object lock guards the jobs and the counts; each job holds its buffers
// until it is committed, so the object never has more buffers than its pool.
enum : uint32_t {
  ODS_COMPRESSORS_PER_OBJECT = 2,  // two jobs hold four of the five buffers, the fifth fills
  ODS_COMPRESS_HAND_OFF_BYTES = 64 * 1024,  // smaller buffers compress on the producer's thread
  ODS_WAIT_SLICE_MS = 1000,                 // a bounded wait looks again this often
  ODS_WAIT_REPORT_MS = 180000,              // and reports at this period
};

struct ODS_COMPRESS_JOB {
  _tagSYSIO* filled;  // the data, until compressed
  _tagSYSIO* second;  // room for its block, until compressed
  _tagSYSIO* result;  // the buffer that goes on, once compressed and until committed
};

struct ODS_COMPRESSORS {
  // Under the object lock. Jobs by number modulo the slots: committed <= started <= submitted,
  // and submitted - committed < ODS_LIST_SLOTS.
  ODS_COMPRESS_JOB jobs[ODS_LIST_SLOTS];
  uint64_t submitted;
  uint64_t started;
  uint64_t committed;
  uint32_t stopping;
  uint32_t drainWaiters;
  // Set before the threads start, cleared after they are joined.
  uint32_t threads;
  ODS_EVENT jobEvent;      // one count per job handed in, one per thread at the stop
  ODS_EVENT drainedEvent;  // one count per waiter when the last job handed in is committed
  SVC_HANDLE context[ODS_COMPRESSORS_PER_OBJECT];
  void* work[ODS_COMPRESSORS_PER_OBJECT];
  SVC_SERVICE_THREAD thread[ODS_COMPRESSORS_PER_OBJECT];
};

// The object record handed to class drivers as the pointer variant of every object command.
// The lock guards everything from the stop flags on that the service thread shares.
struct _tagODSOBJECT {
  SVC_HANDLE handle;
  SVC_ATTRIBUTE_BUFFER* attributes;
  SVC_HANDLE taskHandle;
  _tagODSTSK* task;
  SVC_HANDLE compressHandle;
  void* compressWork;
  SVC_HANDLE lockHandle;
  SVC_SEMAPHORE* lock;
  uint32_t stopFlags;
  uint32_t threadState;
  SVC_SERVICE_THREAD service;  // its wake-up event is the run event
  uint32_t serviceState;
  uint32_t completion;
  ODS_EVENT freeEvent;
  ODS_BUFFER_LIST freeList;
  ODS_EVENT inUseEvent;
  ODS_BUFFER_LIST inUseList;
  uint32_t fillPosition;
  uint32_t roomLeft;
  _tagSYSIO* partial;
  uint32_t classId;
  SVC_HANDLE driverHandle;
  _tagSYSINS* driver;
  uint32_t openMode;
  uint32_t objectFlags;
  uint32_t compType;
  uint32_t openState;
  uint32_t readFlag;
  uint32_t writeFlag;
  uint32_t value20;
  uint32_t restoreEndFlags;
  uint32_t value45;
  uint32_t value44;
  uint32_t openArgument;
  uint32_t counters[5];
  _tagDTBPATH path;
  // Beyond the drivers' contract: who may use the object, the waits of its opener and closer,
  // and whether its task is its own.
  SVC_HANDLE allocator;  // the connection that allocated it; 0 in-process
  ODS_EVENT stateEvent;  // signalled at every service state change of the service thread
  uint32_t privateTask;
  uint32_t deferredFailed;
  uint64_t dataOffset;  // where the next buffer of OdsClsReadPutData starts in its stream
  // Written under the lock by the producer that makes them; freed once the object's threads
  // are joined.
  ODS_COMPRESSORS* compressors;
};

enum : uint32_t { ODS_OBJECT_INFO_WORDS = 10 };

[[nodiscard]] uint32_t PrvAllocateObjectHandle(SVC_HANDLE task, SVC_HANDLE* handle);
[[nodiscard]] uint32_t PrvAllocateObjectHandleFor(SVC_HANDLE connection, SVC_HANDLE task,
                                                  SVC_HANDLE* handle);
[[nodiscard]] uint32_t PrvOpenObject(SVC_HANDLE handle, const _tagDTBPATH* path, uint32_t mode,
                                     uint32_t flags, uint32_t compType, uint32_t argument);
[[nodiscard]] uint32_t PrvDeferredOpenObject(_tagODSOBJECT* object);
[[nodiscard]] uint32_t PrvCloseObject(SVC_HANDLE handle, uint32_t closeFlags);
[[nodiscard]] uint32_t PrvReleaseObjectHandle(SVC_HANDLE handle);
[[nodiscard]] uint32_t PrvGetObjectInfo(SVC_HANDLE handle, uint32_t* info);
// Releases every object the connection allocated (its clean-up when it ends).
[[nodiscard]] uint32_t PrvReleaseObjectsOfConnection(SVC_HANDLE connection);
// Ends every object made on the task, whichever connection allocated it; a task's release
// calls it before it waits for the task's pins.
uint32_t PrvReleaseObjectsOfTask(SVC_HANDLE task);
// The most objects one connection may hold; 0 restores the default.
void PrvSetObjectCap(uint32_t cap);
SUP_STATUS OdsClsCheckObjectFlags(_tagODSOBJECT* object);
// Pins an object for a request of the connection: 1001 for an object another connection
// allocated.
[[nodiscard]] uint32_t PrvGetObjectFor(SVC_HANDLE connection, SVC_HANDLE handle,
                                       _tagODSOBJECT** object);
[[nodiscard]] uint32_t PrvPutObject(SVC_HANDLE handle, _tagODSOBJECT** object);

// Object lock and lists (the object's part, for the buffer paths).
void PrvLockObject(_tagODSOBJECT* object);
void PrvUnlockObject(_tagODSOBJECT* object);
void PrvSignal(ODS_EVENT* event);
void PrvWait(ODS_EVENT* event);
[[nodiscard]] bool PrvListPush(ODS_BUFFER_LIST* list, _tagSYSIO* buffer);
[[nodiscard]] bool PrvListPushFront(ODS_BUFFER_LIST* list, _tagSYSIO* buffer);
_tagSYSIO* PrvListPop(ODS_BUFFER_LIST* list);
// Gives a buffer to the free list and signals it.
void PrvFreeBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
// Sends an object command to the object's pinned class driver: 38 when it has none.
[[nodiscard]] uint32_t PrvCallObjectDriver(_tagODSOBJECT* object, uint32_t command,
                                           _tagSYSIO* buffer);
// Hands a buffer back to the head of the in-use list, for the consumer to take next.
void PrvRequeueBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
// One trace line of a buffer's header after `what` (trace class 200).
void PrvTraceBuffer(const char* what, const SYSDATA& header);
// Starts the service thread's pass for the object's open (3161 while one is not acknowledged).
[[nodiscard]] uint32_t PrvSignalServiceStart(_tagODSOBJECT* object);

// A pool buffer's packet, its header and data.
inline uint8_t* PrvPacket(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}
inline uint8_t* PrvBufferData(_tagSYSIO* buffer) {
  return PrvPacket(buffer) + ODS_DATA_HEADER_BYTES;
}
inline SYSDATA PrvGetHeader(_tagSYSIO* buffer) {
  const uint8_t* at = PrvPacket(buffer) + ODS_SYSDATA_AT;
  SYSDATA header{};
  header.tag = bytes::GetU32(at);
  header.logStrId = bytes::GetU32(at + 4);
  header.phyStrId = bytes::GetU32(at + 8);
  header.compType = bytes::GetU32(at + 12);
  header.cmpSize = bytes::GetU32(at + 16);
  header.uncSize = bytes::GetU32(at + 20);
  header.offset = bytes::GetU64(at + 24);
  return header;
}
inline void PrvSetHeader(_tagSYSIO* buffer, const SYSDATA& header) {
  uint8_t* at = PrvPacket(buffer) + ODS_SYSDATA_AT;
  bytes::PutU32(at, header.tag);
  bytes::PutU32(at + 4, header.logStrId);
  bytes::PutU32(at + 8, header.phyStrId);
  bytes::PutU32(at + 12, header.compType);
  bytes::PutU32(at + 16, header.cmpSize);
  bytes::PutU32(at + 20, header.uncSize);
  bytes::PutU64(at + 24, header.offset);
}

// The attribute block a restore writer sends: a piece of it appended at `offset`, which must
// be the block's end (74 otherwise, and for a block growing past 16 MiB); and the open values
// a deferred open takes from the whole block: tag 4 a well-formed path whose last component is
// of `classId` (3000 otherwise), tag 20 required, 44 and 45 defaulted. `values` gets open
// values 20, 44 and 45; the block is rewound.
[[nodiscard]] uint32_t PrvAppendAttributeData(SVC_ATTRIBUTE_BUFFER** block, uint64_t offset,
                                              uint32_t length, const void* data);
[[nodiscard]] uint32_t PrvReadDeferredOpenBlock(SVC_ATTRIBUTE_BUFFER* block, uint32_t classId,
                                                uint32_t values[3]);

// ---- Read path ----
// With the object lock held (held again on return): waits until every buffer handed to the
// object's compressors is on the in-use list or back in the free list.
void PrvDrainCompressors(_tagODSOBJECT* object);
// Once no producer is left: the compressors finish what they hold and are joined, then freed.
void PrvStopCompressors(_tagODSOBJECT* object);
SUP_STATUS OdsClsReadGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsReadPutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsReadReleaseBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsReadPutAttributes(_tagODSOBJECT* object);
SUP_STATUS OdsClsReadPutData(_tagODSOBJECT* object, uint32_t compType, uint32_t length,
                             const void* data);
SUP_STATUS OdsClsReadFlushData(_tagODSOBJECT* object);
SUP_STATUS OdsClsReadStandardIOObject(_tagODSOBJECT* object);
SUP_STATUS OdsClsClientGetObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsClientPutObjectReadBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);

// ---- Write path ----
[[nodiscard]] uint32_t PrvGetObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
[[nodiscard]] uint32_t PrvPutObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
[[nodiscard]] uint32_t PrvReleaseObjectWriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsWriteGetBuffer(_tagODSOBJECT* object, _tagSYSIO** buffer);
SUP_STATUS OdsClsWritePutBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer);
SUP_STATUS OdsClsWriteGetData(_tagODSOBJECT* object, uint32_t length, void* destination);
SUP_STATUS OdsClsWriteFlushData(_tagODSOBJECT* object);
SUP_STATUS OdsClsWriteStandardIOObject(_tagODSOBJECT* object);

// ---- Request handlers of the object slots ----
[[nodiscard]] uint32_t PrvRpl_ODS_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                         uint32_t length, uint8_t* packet);
[[nodiscard]] uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                              uint32_t length, uint8_t* packet);
[[nodiscard]] uint32_t PrvRpl_ODS_WRITE_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection,
                                               uint32_t length, uint8_t* packet);

// ---- Backup streams and the backup queue (odsxstrm.cpp, odsxqueue.cpp, odsxsig.cpp) ----
//
// Lock order: a task's lock, then a stream's queue lock. The queue lock is never held across a
// device or catalog call or an event wait. Fields the signals copy from the stream are written
// either before the queue thread starts or after it has ended (device, stream numbers), or
// under the queue lock (the current root), or are atomics (rates, counters, key).
enum : uint32_t {
  ODS_QUEUE_ENTRIES = 256,
  ODS_STREAMS_LIVE = 51,
  ODS_ROOTS_MAX = 327680,  // the most roots one stream answer may name
  ODS_DEVICE_SLOT_MAX = 127,
  ODS_POLL_THRESHOLD_MAX = 307200,  // KiB
  ODS_THROTTLE_MS = 2500,
  ODS_SIGNAL_REPEAT_MS = 1000,
  ODS_QUEUE_WAIT_MS = 500,
  ODS_QUEUE_WAITS_PER_POLL = 20,
  ODS_STATUS_TOO_SMALL = 123,
  ODS_STATUS_NO_MORE = 64,
  ODS_STATUS_DEVICE_BUSY = 1043,
  ODS_STATUS_NOT_FOUND = 3020,
  ODS_STATUS_STREAMS_FAILED = 5111,
  ODS_RECORD_SBGN = 0x4E474253,
  ODS_RECORD_SEND = 0x444E4553,
  ODS_RECORD_OBGN = 0x4E47424F,
  ODS_RECORD_OEND = 0x444E454F,
  ODS_RECORD_MODE_AT = 56,  // the LTF_WRITE mode word in a buffer's packet
  ODS_SELECT_OBJECT = 0x4000000,
  ODS_SELECT_CHILDREN = 0x8000000,
  ODS_SELECT_SKIP = 0x10000000,
  ODS_SELECT_CONTAINER = 0x20,
  ODS_SELECT_COMMAND = 0x2000,
  ODS_WALK_SKIP = 0x4,
  ODS_CLOSE_COMPLETE = 0x100,
  ODS_QUEUE_STOPPED = 0,
  ODS_QUEUE_RUNNING = 1,
  ODS_QUEUE_STOPPING = 2,
  ODS_TRACE_BACKUP = 203,
  ODS_TRACE_QUEUE = 202,
  ODS_TRACE_WALK = 201,
  ODS_TRACE_CRITICAL = 1952,
  ODS_CLASS_MACHINE = 1027,
  ODS_CLASS_DISPLAY_ROOT = 1025,
  ODS_CLASS_WALK_DISPLAY_ROOT = 384,
  ODS_CLASS_MACHINE_SKIP_A = 1536,
  ODS_CLASS_MACHINE_SKIP_B = 1648,
};

// Task signal codes.
enum : uint32_t {
  ODS_SIG_STREAM_POLL = 16,
  ODS_SIG_ALLOCATE_STREAM = 17,
  ODS_SIG_RELEASE_STREAM = 18,
  ODS_SIG_ALLOCATE_DEVICE = 19,
  ODS_SIG_RELEASE_DEVICE = 20,
  ODS_SIG_INIT_DEVICE = 21,
  ODS_SIG_DEINIT_DEVICE = 22,
  ODS_SIG_SET_STREAM_ROOT = 23,
  ODS_SIG_SET_CURRENT_OBJECT = 24,
  ODS_SIG_OBJECT_FAIL = 25,
  ODS_SIG_OBJECT_COMPLETE = 26,
  ODS_SIG_STREAM_STOP = 27,
  ODS_SIG_TASK_FLAGS = 28,
  ODS_SIG_STREAM_CREATION_ERROR = 30,
};

struct ODS_QUEUE_ENTRY {
  ODS_QUEUE_ENTRY* next;
  ODS_QUEUE_ENTRY* previous;
  uint32_t done;
  uint32_t objectStatus;
  uint32_t deviceStatus;
  SVC_GUID mediaId;
  uint64_t beginPosition;
  uint64_t endPosition;
  uint32_t info[ODS_OBJECT_INFO_WORDS];
  uint64_t key;
  // The data bytes the entry's object sent to the device: its completion is reported later,
  // when the stream's own count already belongs to another object.
  uint64_t bytes;
  SVC_GUID objectId;
  _tagDTBPATH path;
  char displayPath[ODS_PATH_MAX_BYTES];
};

struct ODS_ENTRY_LIST {
  ODS_QUEUE_ENTRY* first;
  ODS_QUEUE_ENTRY* last;
};

struct ODS_BACKUP_STREAM {
  ODS_BACKUP_STREAM* next;  // the task's stream list, under the task lock
  ODS_BACKUP_STREAM* previous;
  _tagODSTSK* task;  // pinned for the stream's life
  SVC_HANDLE taskHandle;
  uint64_t cursor;
  uint32_t deviceAllocated;
  uint32_t deviceInitialised;
  uint32_t streamAllocated;
  std::atomic<uint32_t> orderEnforcement;
  // Under the queue lock.
  SVC_HANDLE queueLock;
  uint32_t queueResult;
  uint32_t queueState;
  uint32_t busy;
  ODS_ENTRY_LIST freeList;
  ODS_ENTRY_LIST queueList;
  uint32_t emptyCount;
  uint32_t noFreeCount;
  uint64_t failedCount;
  SVC_GUID currentRoot;
  // Counting events: free entries, queued entries plus stop requests; one count per object
  // written (the waits for objects), and the queue thread's end (its join).
  SVC_HANDLE freeEvent;
  SVC_HANDLE queueEvent;
  SVC_HANDLE progress;
  SVC_HANDLE queueEnded;
  uint32_t queueStarted;
  SVC_GUID streamId;
  SVC_GUID deviceId;
  uint32_t deviceStream;
  SVC_HANDLE device;
  SVC_GUID nodeId;
  SVC_HANDLE object;
  std::atomic<uint32_t> rate;
  std::atomic<uint32_t> previousRate;
  std::atomic<uint32_t> sinceSignal;  // KiB
  std::atomic<uint32_t> threshold;    // KiB
  std::atomic<uint64_t> bytesWritten;
  std::atomic<uint64_t> bytesRepresented;
  std::atomic<uint64_t> currentKey;
  std::atomic<uint64_t> currentBytes;
  uint32_t rootCount;
  SVC_GUID* roots;
  DTBOBJECT current;  // the walk's, on the stream thread
  _tagDTBPATH path;
  char displayPath[ODS_PATH_MAX_BYTES];
  uint32_t waitForLast;
  std::atomic<uint32_t> activeStreams;
  SVC_HANDLE macroContext;
};

// The catalog and device controller calls of a backup, and the clock of its timed repeats,
// behind one table: the client calls by default, the test's own in tests.
struct ODS_BACKUP_CALLS {
  uint32_t (*taskSignal)(SVC_HANDLE view, DTBTSK_SIG* record);
  uint32_t (*nextStream)(SVC_HANDLE task, SVC_HANDLE view, const SVC_GUID* node, SVC_GUID* cursor,
                         uint32_t* waitForLast, uint32_t* capacity, SVC_GUID* roots);
  uint32_t (*allocateCursor)(SVC_HANDLE view, uint64_t* cursor);
  uint32_t (*releaseCursor)(SVC_HANDLE view, uint64_t cursor);
  uint32_t (*pushCursor)(SVC_HANDLE view, uint64_t cursor);
  uint32_t (*popCursor)(SVC_HANDLE view, uint64_t cursor);
  uint32_t (*getObject)(_tagODSTSK* task, const SVC_GUID* objectId, DTBOBJECT* record);
  uint32_t (*getPath)(_tagODSTSK* task, const SVC_GUID* objectId, uint32_t size, _tagDTBPATH* path);
  uint32_t (*firstChild)(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                         DTBOBJECT* record);
  uint32_t (*nextChild)(_tagODSTSK* task, uint64_t cursor, DTBOBJECT* record);
  uint32_t (*connectDevice)(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE* handle);
  uint32_t (*disconnectDevice)(SVC_HANDLE device);
  uint32_t (*writeHeader)(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                          uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                          SVC_GUID* media, uint64_t* position);
  uint32_t (*writeBuffer)(SVC_HANDLE device, _tagSYSIO** buffer, uint32_t* rate);
  uint32_t (*flushWrite)(SVC_HANDLE device);
  // Waits up to the time, ending at once when the task is cancelled.
  void (*wait)(_tagODSTSK* task, uint32_t milliseconds);
  // The restore's reboot alerts and their job-log lines.
  uint32_t (*raiseAlert)(SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert);
  uint32_t (*logStringError)(SVC_HANDLE view, uint64_t hive, uint32_t section, uint32_t status,
                             const char* text);
  uint32_t (*isDrMode)();
  // Milliseconds of the clock the timed repeats keep to (monotonic).
  uint64_t (*clockMs)();
};
const ODS_BACKUP_CALLS& PrvOdsBackupCalls();
// Null puts the client calls back.
void PrvOdsSetBackupCalls(const ODS_BACKUP_CALLS* calls);

// Starts the throttler thread of the task; the status of that start.
[[nodiscard]] uint32_t PrvTask_RunBackup(SVC_HANDLE task, uint32_t enforceOrder);
// Cancelled first by the caller: waits until the task's throttler and stream threads ended.
void PrvOdsJoinBackup(_tagODSTSK* task);

// Task messages to the class drivers (odsxmsg.cpp): the TASK request's message numbers.
enum : uint32_t {
  ODS_MSG_BEGIN_SNAPSHOT = 16,
  ODS_MSG_END_SNAPSHOT = 17,
  ODS_MSG_BEGIN_BACKUP = 32,
  ODS_MSG_END_BACKUP = 33,
  ODS_MSG_BEGIN_RESTORE = 48,
  ODS_MSG_END_RESTORE = 49,
  ODS_MSG_BEGIN_VERIFY = 64,
  ODS_MSG_END_VERIFY = 65,
  ODS_MSG_RESTORE_SELECTION = 80,
  ODS_EVENT_TASK_MESSAGE = 0x70001,
  ODS_ALERT_REBOOT_RESTORE = 3254,
  ODS_ALERT_REBOOT_NODE = 3255,
  ODS_ALERT_REBOOT_RESTORE_FLAGS = 0x11020001,
  ODS_ALERT_REBOOT_NODE_FLAGS = 0x1020001,
  ODS_RESTORE_END_REBOOT_RESTORE = 0x4,
  ODS_RESTORE_END_REBOOT_NODE = 0x2,
  ODS_JOB_LOG_ERROR_SECTION = 0x2000000,
};
[[nodiscard]] uint32_t PrvTask_BeginSnap(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndSnap(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_BeginBackup(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndBackup(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_BeginRestore(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndRestore(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_BeginVerify(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndVerify(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_RestoreSelection(SVC_HANDLE task);
// The handler of a TASK message number; 3 for a number outside the table.
[[nodiscard]] uint32_t PrvOdsTaskMessage(uint32_t message, SVC_HANDLE task);

// Host reports to the catalog (odsxktask.cpp): catalog commands 70 to 72, each the 20-byte
// header, the catalog task handle at 20, the host id at 28 (byte-ordered), a u32 at 44 and, for
// the filter figures, a u64 at 48.
enum : uint32_t {
  ODS_HOST_SET_STATE = 70,
  ODS_HOST_SET_FILTER_TOTALS = 71,
  ODS_HOST_SET_FILTER_DELTA = 72,
  ODS_HOST_REPORT_TASK_AT = 20,
  ODS_HOST_REPORT_HOST_AT = 28,
  ODS_HOST_REPORT_COUNT_AT = 44,
  ODS_HOST_REPORT_TOTAL_AT = 48,
  ODS_HOST_STATE_BYTES = 48,
  ODS_HOST_FILTER_BYTES = 56,
};
// Builds the report of the task into `packet` (`length` bytes, 48 or 56) and sends it through
// the catalog table; 36 for another length, the pin's status for a task being released.
[[nodiscard]] uint32_t PrvOdsSendHostReport(SVC_HANDLE task, uint32_t command, uint32_t length,
                                            uint32_t count, uint64_t total);
// The client side of the table's host report: the view's connection, one scoped command.
[[nodiscard]] uint32_t PrvOdsHostReportRequest(SVC_HANDLE view, uint32_t command,
                                               const uint8_t* packet, uint32_t length);

// Signals (odsxsig.cpp).
void LclSetupTaskSignal(uint32_t code, const _tagODSTSK* task, DTBTSK_SIG* record);
void LclSetupBackupSignal(uint32_t code, ODS_BACKUP_STREAM* stream, DTBTSK_SIG* record);
[[nodiscard]] uint32_t LclSignalDtbTask(_tagODSTSK* task, DTBTSK_SIG* record);
[[nodiscard]] uint32_t LclSignalDtbStream(ODS_BACKUP_STREAM* stream, DTBTSK_SIG* record);
[[nodiscard]] uint32_t PrvSig_BkpGetTaskFlags(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpAllocateStream(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpReleaseStream(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpAllocateDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpReleaseDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpInitDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpDeinitDevice(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpSetStreamRoot(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t PrvSig_BkpSetCurrentObject(ODS_BACKUP_STREAM* stream,
                                                  const ODS_QUEUE_ENTRY* entry);
[[nodiscard]] uint32_t PrvSig_BkpObjectFail(ODS_BACKUP_STREAM* stream, const ODS_QUEUE_ENTRY* entry,
                                            uint32_t status);
[[nodiscard]] uint32_t PrvSig_BkpObjectComplete(ODS_BACKUP_STREAM* stream,
                                                const ODS_QUEUE_ENTRY* entry);
// The catalog's answer to the stream stop is its status: 0 asks for a new pass.
[[nodiscard]] uint32_t PrvSig_BkpStreamStop(ODS_BACKUP_STREAM* stream, uint32_t status);
[[nodiscard]] uint32_t PrvSig_GetTaskFlags(_tagODSTSK* task);
[[nodiscard]] uint32_t PrvSig_StreamCreationError(_tagODSTSK* task, const SVC_GUID* node,
                                                  uint32_t status);

// Queue (odsxqueue.cpp): the lists and events, then the thread; the allocation does both.
[[nodiscard]] uint32_t LclAllocateQueueEntries(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t LclStartQueueThread(ODS_BACKUP_STREAM* stream);
[[nodiscard]] uint32_t LclAllocateQueue(ODS_BACKUP_STREAM* stream);
// Readies an object's read buffer as a data record of the stream: 36 for a tag the device side
// does not know or more than 1 MiB of data.
[[nodiscard]] uint32_t LclPrepareDataRecord(ODS_BACKUP_STREAM* stream, _tagSYSIO* buffer,
                                            SYSDATA* header);
void LclReleaseQueue(ODS_BACKUP_STREAM* stream);
// Device and stream steps of a stream thread (odsxstrm.cpp).
[[nodiscard]] uint32_t LclAllocateDevice(ODS_BACKUP_STREAM* stream);
void LclReleaseDevice(ODS_BACKUP_STREAM* stream);

extern "C" {
SUP_EXPORT uint32_t OdsClsBackupObject(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsSetOrderEnforcement(ODS_BACKUP_STREAM* stream, uint32_t on);
SUP_EXPORT uint32_t OdsClsSignalCompleted(ODS_BACKUP_STREAM* stream, ODS_QUEUE_ENTRY* entry);
SUP_EXPORT uint32_t OdsClsSignalPendingComplete(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsWaitForObjectToComplete(ODS_BACKUP_STREAM* stream,
                                                  const SVC_GUID* objectId);
SUP_EXPORT uint32_t OdsClsWaitForStreamObjects(ODS_BACKUP_STREAM* stream, uint32_t children);
SUP_EXPORT uint32_t OdsClsCheckTaskFlags(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsCheckTaskFlagsEx(ODS_BACKUP_STREAM* stream, uint32_t force);
SUP_EXPORT uint32_t OdsClsProcessBackupObject(ODS_BACKUP_STREAM* stream);
SUP_EXPORT uint32_t OdsClsStandardObjectWalker(ODS_BACKUP_STREAM* stream);
}
