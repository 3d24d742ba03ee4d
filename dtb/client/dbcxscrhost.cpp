// The report row of the script engine's start: the stream class, then the report module and
// class, handed to the engine when the library loads.
#include "dbcxscrhost_int.h"
#include "scrhost_int.h"
#include "sup/status.h"

namespace {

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
