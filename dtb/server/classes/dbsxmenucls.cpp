// The context menus of the classes with commands of their own: jobs (run, stop, pause and the
// schedule's hold, by the state of the job's task and queued object), backup and media jobs,
// users and their home containers, storage objects, scripts, reports and shadow-copy agents.
// Each handler edits the list its base class built, except the user's, which builds its own;
// the engine prunes the list again by rights, flags, lock and view afterwards.
#include <openssl/crypto.h>

#include <cstring>

#include "dbsx_int.h"
#include "dbsxclass_int.h"
#include "dbsxins_int.h"
#include "dbsxlock_int.h"
#include "dbsxlogin_int.h"
#include "dbsxmenu_int.h"
#include "dbsxque_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/class.h"
#include "dtb/schedule.h"
#include "sup/bytes.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

// Commands of the command table that these classes offer.
enum : uint32_t {
  CMD_OPEN_FOLDER = 0xFF3008,
  CMD_DELETE_LISTED = 0xFF3009,
  CMD_STOP = 0xFFF000,
  CMD_PAUSE = 0xFFF003,
  CMD_RUN = 0xFFF004,
  CMD_CONTINUE = 0xFFF005,
  CMD_TASK_PROPERTIES = 0xFFF006,
  CMD_PAUSE_SCHEDULE = 0xFFF008,
  CMD_CONTINUE_SCHEDULE = 0xFFF009,
  CMD_RUN_SCHEDULED = 0xFFF00A,
  CMD_PASSWORD = 0xFFF012,
  CMD_PRINT_REPORT = 0xFFF018,
  CMD_VIEW_LOG = 0xFFF01B,
  // Task-band commands, kept by the engine only in a view of the instance kind.
  CMD_BAND_OBJECT = 0xFF8004,
  CMD_BAND_INSTANCES = 0xFF8101,
  CMD_BAND_INSTANCE_AGENT = 0xFF8201,
};

enum : uint32_t {
  VIEW_KIND_TASKS = 5,
  VIEW_KIND_INSTANCES = 7,
  OBJECT_FLAG_NO_PAGES = 0x80000,
  OBJECT_FLAG_NO_BAND = 0x400,
  INFO_LAST_START = 1,  // object record word: the start time of the job's last run
  VAM_KIND_NO_AGENT_BAND = 6,
  VAM_KIND_MOVABLE = 20,
  ROTATION_NAMING_MASK = 0xF,
};

constexpr char kConfiguration[] = "configuration";
constexpr char kMovableAgentKey[] = "enableHyperVMove";

DTB_CONTEXT_CALL* Call(void* block) {
  return static_cast<DTB_CONTEXT_CALL*>(block);
}

void Add(DTB_CONTEXT_CALL* call, uint32_t command) {
  SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
}

void Remove(DTB_CONTEXT_CALL* call, uint32_t command) {
  SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, command));
}

bool SameObject(const SVC_GUID& a, const SVC_GUID& b) {
  return a.data[0] == b.data[0] && a.data[3] == b.data[3];
}

// The caller's login, when the request is a user's.
bool CallerLogin(const _tagDTBRQU* request, DTB_LOGIN* login) {
  return request->connection != 0 && PrvGetConnectionLogin(request->connection, login) == SVC_OK;
}

// A job the caller may start: not locked, or locked by the caller's own connection. A lock
// state that cannot be read does not keep the commands away.
bool FreeForCaller(const DTB_CONTEXT_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t locked = 0;
  if (DtbClsGetObjectLock(call.request, call.objectId, &locked, 0, nullptr, 0, nullptr) != SVC_OK ||
      locked == 0)
    return true;
  uint32_t own = 0;
  if (DtbClsGetObjectLockByConn(call.request, call.objectId, &own, 0, nullptr, 0, nullptr) !=
      SVC_OK)
    return true;
  return own != 0;
}

bool Idle(uint32_t state) {
  return state == 0 || state == DTB_TASK_ENDED;
}

// A view of the task list deletes a job's link with its own command and moves nothing.
void EditTaskList(DTB_CONTEXT_CALL* call) {
  if (SvcIsDebugBuild() != 0) Add(call, CMD_OPEN_FOLDER);
  Remove(call, DTB_COMMAND_DELETE);
  Add(call, CMD_DELETE_LISTED);
  for (const uint32_t command :
       {DTB_COMMAND_RENAME, DTB_COMMAND_MOVE, DTB_COMMAND_CUT, DTB_COMMAND_COPY, DTB_COMMAND_PASTE})
    Remove(call, command);
}

}  // namespace

uint32_t PrvGetContextInfo_OBJ_PUR_TASK(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  if (PrvContextViewKind(call->request) == VIEW_KIND_TASKS) EditTaskList(call);

  const bool free = FreeForCaller(*call);
  uint32_t state = 0;
  const bool hasTask =
      PrvWithTaskOfJob(call->objectId, [&state](DTBTASK* task) { state = task->state; }) == SVC_OK;
  if (hasTask) {
    if (Idle(state) && free) Add(call, CMD_RUN);
    Add(call, CMD_TASK_PROPERTIES);
    if (state == DTB_TASK_PAUSED) {
      Add(call, CMD_CONTINUE);
      Add(call, CMD_STOP);
    } else if (!Idle(state)) {
      Add(call, CMD_PAUSE);
      Add(call, CMD_STOP);
    }
  } else if (free) {
    Add(call, CMD_RUN);
    if (call->object->otherInfo[INFO_LAST_START] != 0) Add(call, CMD_VIEW_LOG);
  }

  DTB_QUEUE_INFO queue{};
  if (PrvGetQueueInfo(call->objectId, &queue) == SVC_OK && queue.scheduleType != DTB_QUEUE_NOW) {
    Add(call, (queue.flags & DTB_QUEUE_HELD) != 0 ? CMD_CONTINUE_SCHEDULE : CMD_PAUSE_SCHEDULE);
    if ((!hasTask || Idle(state)) && free) Add(call, CMD_RUN_SCHEDULED);
  }

  if ((call->rights & DTB_RIGHT_MODIFY) == 0) {
    for (const uint32_t command : {CMD_RUN, CMD_CONTINUE, CMD_STOP, CMD_PAUSE,
                                   CMD_CONTINUE_SCHEDULE, CMD_PAUSE_SCHEDULE, CMD_RUN_SCHEDULED})
      Remove(call, command);
  }
  return SVC_OK;
}

// The second run command starts a rotation's next set; only a rotation without fixed naming
// offers it.
uint32_t PrvGetContextInfo_CNT_JOB_BACKUP(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  uint32_t status = PrvCallBaseClass(CNT_JOB_BACKUP, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  uint8_t header[DTB_QUEUE_HEADER_BYTES] = {};
  status = DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_SCHEDULE_HEADER,
                             sizeof header, 0, header);
  if (status != SVC_OK) return status;
  if (SvcIsDebugBuild() != 0) return SVC_OK;
  const auto* schedule = reinterpret_cast<const _tagDTBPRP_QUEUE*>(header);
  const bool rotation = EntQueueIsQueueRotation(schedule) != 0 &&
                        (schedule->rotationFlags & ROTATION_NAMING_MASK) == 0;
  if (!rotation) Remove(call, CMD_RUN_SCHEDULED);
  return SVC_OK;
}

// A media job is started from its wizard, not by the run command, and has no property pages.
uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT_JOB(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_JOB, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  Remove(call, CMD_RUN);
  call->object->flags |= OBJECT_FLAG_NO_PAGES;
  if (PrvWithTaskOfJob(call->objectId, [](DTBTASK*) {}) != SVC_OK) Add(call, CMD_VIEW_LOG);
  return SVC_OK;
}

// A user's menu is its supervisor's: the root's editing commands are not offered, and no login
// deletes or cuts its own user.
uint32_t PrvGetContextInfo_OBJ_USER(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  if ((call->rights & DTB_RIGHT_SUPERVISOR) != 0) {
    for (const uint32_t command : {DTB_COMMAND_MOVE, DTB_COMMAND_COPY, DTB_COMMAND_PASTE})
      Add(call, command);
    DTB_LOGIN login{};
    if (!CallerLogin(call->request, &login) || !SameObject(login.user, *call->objectId)) {
      Add(call, DTB_COMMAND_DELETE);
      Add(call, DTB_COMMAND_CUT);
    }
  }
  struct Record {
    uint8_t bytes[DTB_USER_RECORD_BYTES] = {};
    ~Record() { OPENSSL_cleanse(bytes, sizeof bytes); }
  } record;
  const uint32_t status = DtbClsGetProperty(call->request, call->objectId, DTB_USER_RECORD_PROPERTY,
                                            sizeof record.bytes, 0, record.bytes);
  if (status != SVC_OK) return status;
  if (bytes::GetU32(record.bytes + DTB_UR_MAY_CHANGE) != 0 &&
      DtbClsCheckRights(call->request, call->primary, call->objectId, DTB_RIGHT_MODIFY) == SVC_OK)
    Add(call, CMD_PASSWORD);
  return SVC_OK;
}

// No login deletes, moves or cuts its own home container.
uint32_t PrvGetContextInfo_CNT_USER(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(CNT_USER, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  DTB_LOGIN login{};
  if (CallerLogin(call->request, &login) && SameObject(login.userContainer, *call->objectId)) {
    for (const uint32_t command : {DTB_COMMAND_DELETE, DTB_COMMAND_MOVE, DTB_COMMAND_CUT})
      Remove(call, command);
  }
  return SVC_OK;
}

uint32_t PrvGetContextInfo_OBJ_PUR_STORAGE(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_STORAGE, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK || PrvContextViewKind(call->request) != VIEW_KIND_INSTANCES) return status;
  if ((call->object->flags & OBJECT_FLAG_NO_BAND) == 0) Add(call, CMD_BAND_OBJECT);
  if (DtbClsHasValidInstance(call->request, call->primary) == SVC_OK) {
    Add(call, CMD_BAND_INSTANCE_AGENT);
    Add(call, CMD_BAND_INSTANCES);
  }
  return SVC_OK;
}

uint32_t PrvGetContextInfo_OBJ_SCRIPT(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(OBJ_SCRIPT, dtb_slot::GET_CONTEXT_INFO, call);
  if (status == SVC_OK) Add(call, CMD_RUN);
  return status;
}

// A report is a script that is printed rather than run.
uint32_t PrvGetContextInfo_OBJ_REPORT(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(OBJ_REPORT, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  Add(call, CMD_PRINT_REPORT);
  Remove(call, CMD_RUN);
  return SVC_OK;
}

// Only the agents of the movable kind are renamed, and only where the system profile allows it.
uint32_t PrvGetContextInfo_OBJ_VAM(void* block) {
  DTB_CONTEXT_CALL* call = Call(block);
  const uint32_t status = PrvCallBaseClass(OBJ_VAM, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  const uint32_t kind = call->primary != nullptr ? call->primary->type : 0;
  if (kind == VAM_KIND_NO_AGENT_BAND) Remove(call, CMD_BAND_INSTANCE_AGENT);
  uint32_t movable = 0;
  if (kind == VAM_KIND_MOVABLE) {
    SVC_HANDLE profile = 0;
    if (SvcOpenSystemProfile(&profile) == SVC_OK) {
      if (SvcGetProfileYesNo(profile, kConfiguration, kMovableAgentKey, 0, &movable) != SVC_OK)
        movable = 0;
      SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    }
  }
  if (movable == 0) Remove(call, DTB_COMMAND_RENAME);
  return SVC_OK;
}
