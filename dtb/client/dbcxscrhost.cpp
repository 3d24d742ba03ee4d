// The report row of the script engine's start: the stream class, then the report module and
// class, handed to the engine when the library loads.
#include <cstring>

#include "dbcxscrhost_int.h"
#include "scr/status.h"
#include "scrhost_int.h"
#include "sup/status.h"

namespace {

// A "dtbConn" object's record after its header.
struct ConnObject {
  _tagSCR_OBJECT header;
  uint32_t loggedIn;
  SVC_HANDLE context;
  SVC_HANDLE view;
};

uint32_t StartReportRow() {
  uint32_t status = PrvStm_Init();
  if (status == SVC_OK) status = PrvRpt_Init();
  return status;
}

uint32_t StopReportRow() {
  SUP_IGNORE_STATUS(PrvRpt_Deinit());
  return PrvStm_Deinit();
}

__attribute__((constructor)) void RegisterReportRow() {
  PrvRegisterScriptHost(PRV_SCRIPT_HOST_REPORT, StartReportRow, StopReportRow);
}

}  // namespace

uint32_t PrvDtb_ConnView(const _tagSCR_OBJECT* object, SVC_HANDLE* view) {
  if (object == nullptr || object->objectClass == nullptr ||
      std::strcmp(object->objectClass->name, "dtbConn") != 0) {
    return SCR_BAD_ADDRESS;
  }
  *view = reinterpret_cast<const ConnObject*>(object)->view;
  return SVC_OK;
}
