// Page lists of the small classes: a script adds its script page, a report (a kind of script)
// its report page after the script's, and a printer its printer page. A printer's settings
// name the program the service runs to print, so only a supervisor of the printer sets them;
// a script's or report's page names the file of its text, which runs with the rights of
// whoever runs or prints it, so only a supervisor of the object sets that page too.
#include "dbsxclass_int.h"
#include "dbsxpage_int.h"
#include "dbsxsmall_int.h"
#include "dbsxstore_int.h"
#include "dtb/status.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kScriptPage = 0x20010C00;
constexpr uint32_t kReportPage = 0x20010C01;

uint32_t AddAfterBase(uint32_t classId, void* block, uint32_t pageId, bool pageMode) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(classId, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, pageMode ? call->pageFlag : 0, pageId));
  return SVC_OK;
}

uint32_t PutScriptPage(uint32_t classId, void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (call->propertyId == kScriptPage && (call->rights & DTB_RIGHT_SUPERVISOR) == 0)
    return DTB_STATUS_NO_RIGHTS;
  return PrvCallBaseClass(classId, dtb_slot::PUT_PROPERTY, call);
}

}  // namespace

uint32_t PrvGetPages_OBJ_SCRIPT(void* call) {
  return AddAfterBase(OBJ_SCRIPT, call, kScriptPage, true);
}

uint32_t PrvGetPages_OBJ_REPORT(void* call) {
  return AddAfterBase(OBJ_REPORT, call, kReportPage, true);
}

uint32_t PrvGetPages_OBJ_PRINTER(void* call) {
  return AddAfterBase(OBJ_PRINTER, call, DTB_PAGE_PRINTER, false);
}

uint32_t PrvPutProperty_OBJ_SCRIPT(void* block) {
  return PutScriptPage(OBJ_SCRIPT, block);
}

uint32_t PrvPutProperty_OBJ_REPORT(void* block) {
  return PutScriptPage(OBJ_REPORT, block);
}

uint32_t PrvPutProperty_OBJ_PRINTER(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  const uint32_t id = call->propertyId;
  const bool settings =
      id == DTB_PROPERTY_LARGE ||
      (id >= DTB_PROPERTY_LARGE_PART && id < DTB_PROPERTY_LARGE_PART + DTB_PROPERTY_LARGE_PARTS);
  if (settings && (call->rights & DTB_RIGHT_SUPERVISOR) == 0) return DTB_STATUS_NO_RIGHTS;
  return PrvCallBaseClass(OBJ_PRINTER, dtb_slot::PUT_PROPERTY, call);
}
