// Internals of the data stream module: the module globals, the request table and its gate, the
// task record, the filter lists and the job commands.
//
// Lock order (outermost first): the filter list lock "Ods: Filter list lock", then a task's
// lock "Ods: Task Lock". Neither is held across a catalog request, a command run or a wait for
// pins; dummy and private tasks have no lock and keep their flags in atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "ods/protocol.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/service.h"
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
void PrvOdsFirstToken(const char* line, char* token, uint32_t tokenBytes);
// 1 when a restricted run refuses the line (its program given with a directory).
uint32_t PrvOdsIsRestrictedRefused(const char* line);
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

// ---- The other side's (objects and class drivers) ----
uint32_t PrvRpl_ODS_OBJECT(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_WRITE_OBJECT(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvReleaseObjectHandle(SVC_HANDLE object);
// Ends every object made on the task, whichever connection allocated it; a task's release
// calls it before it waits for the task's pins.
uint32_t PrvReleaseObjectsOfTask(SVC_HANDLE task);
uint32_t PrvReleaseScanHandle(SVC_HANDLE scan);
extern "C" {
SUP_EXPORT uint32_t OdsClsAddFilterMessage(SVC_VARIANT* arguments);
SUP_EXPORT uint32_t OdsClsRemoveFilterMessage(SVC_VARIANT* arguments);
}
