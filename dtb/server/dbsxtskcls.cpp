// The task class's server handlers: every job class inherits them. The run, stop, pause and
// continue controls reach the task manager; the run-as user of a run is the asking
// connection's login, and only the engine's own request names another (the job's owner).
#include <cstring>

#include "dbsx_int.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/client.h"
#include "sup/status.h"

namespace {

bool IsEngine(const _tagDTBRQU* request) {
  return request->connection == DtbGlobals().globalRequest.connection;
}

// The engine's queue names the job's owner in the first variant; every other caller runs as
// its own login.
uint32_t RunAs(const DTB_CONTROL_CALL& call, SVC_GUID* user) {
  if (IsEngine(call.request)) {
    if (call.variants[0].type != SVC_VT_GUID) return DTB_STATUS_NO_RIGHTS;
    *user = call.variants[0].value.guid;
    return SVC_OK;
  }
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(call.request->connection, &login) != SVC_OK)
    return DTB_STATUS_NO_RIGHTS;
  *user = login.user;
  return SVC_OK;
}

uint32_t Run(DTB_CONTROL_CALL* call) {
  SVC_GUID user{};
  const uint32_t status = RunAs(*call, &user);
  if (status != SVC_OK) return status;
  const uint32_t scheduled = call->variants[1].type != 0 ? call->variants[1].value.u32 : 0;
  return PrvRunTask_Root(call->request, &user, call->objectId, scheduled);
}

bool NeedsModify(uint32_t code) {
  return (code >= DTB_CONTROL_RUN && code <= DTB_CONTROL_CONTINUE) ||
         (code >= DTB_CONTROL_PAUSE_SCHEDULE && code <= DTB_CONTROL_RUN_NEXT_EVENT);
}

}  // namespace

uint32_t PrvControlObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (NeedsModify(call->code) && (call->rights & DTB_RIGHT_MODIFY) == 0)
    return DTB_STATUS_NO_RIGHTS;
  switch (call->code) {
    case DTB_CONTROL_RUN:
      return Run(call);
    case DTB_CONTROL_STOP:
      return PrvStopTask_Root(call->objectId, call->variants[0].value.u32);
    case DTB_CONTROL_PAUSE:
      return PrvPauseTask_Root(call->objectId);
    case DTB_CONTROL_CONTINUE:
      return PrvContinueTask_Root(call->objectId);
    default:
      return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::CONTROL_OBJECT, call);
  }
}
