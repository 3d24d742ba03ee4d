// Handlers of the small classes: scripts, reports and printers.
#pragma once

#include <cstdint>

enum : uint32_t {
  DTB_PAGE_PRINTER = 0x20010B00,
};

uint32_t PrvGetPages_OBJ_SCRIPT(void* call);
uint32_t PrvGetPages_OBJ_REPORT(void* call);
uint32_t PrvGetPages_OBJ_PRINTER(void* call);
// Writing the script page needs the supervisor right on the script or report.
uint32_t PrvPutProperty_OBJ_SCRIPT(void* call);
uint32_t PrvPutProperty_OBJ_REPORT(void* call);
// Writing the settings (the large property or its parts) needs the supervisor right.
uint32_t PrvPutProperty_OBJ_PRINTER(void* call);
