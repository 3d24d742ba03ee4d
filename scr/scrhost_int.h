// What the engine's built-in host modules share: the rows through which the layers above the
// engine (the catalog client) add their host classes to the engine's start and stop, and the
// run parameters a host hands a script.
#pragma once

#include <cstdint>

#include "scr/script.h"
#include "sup/variant.h"

// Started in this order after the system module and stopped in reverse; a row nobody
// registered starts and stops nothing.
enum PRV_SCRIPT_HOST_ROW : uint32_t {
  PRV_SCRIPT_HOST_CATALOG = 0,  // catalog connection, objects, history and media
  PRV_SCRIPT_HOST_REPORT = 1,   // report stream, report module and report class
  PRV_SCRIPT_HOST_ROWS = 2,
};

typedef uint32_t (*PRV_SCRIPT_HOST_START)(void);
typedef uint32_t (*PRV_SCRIPT_HOST_STOP)(void);

// Called while the library loads, before any kernel start.
void PrvRegisterScriptHost(PRV_SCRIPT_HOST_ROW row, PRV_SCRIPT_HOST_START start,
                           PRV_SCRIPT_HOST_STOP stop);

// The indexes of a report's run parameters.
enum : uint32_t {
  SCR_PARAMETER_VIEW = 0,    // handle variant: the catalog view
  SCR_PARAMETER_ROOT = 1,    // object-id variant: the report's root object
  SCR_PARAMETER_DETAIL = 2,  // number variant: the detail level
  SCR_PARAMETER_STREAM = 3,  // handle variant: the report stream
  SCR_REPORT_PARAMETERS = 4,
};

// The run parameter at the index: 64 when the context holds none, 36 when the index is not
// below their count.
[[nodiscard]] uint32_t PrvGetRunParameter(const _tagSCR_CONTEXT* context, uint32_t index,
                                          const _tagVariant** parameter);
// A script names a handle by its low word; only the context's own report view or stream (the
// handle parameter at the index) is adopted, as its full handle. 36 for any other word, and
// *handle is not written.
[[nodiscard]] uint32_t PrvAdoptReportHandle(const _tagSCR_CONTEXT* context, uint32_t index,
                                            int32_t lowWord, SVC_HANDLE* handle);
// Hands the report's callback the event and its variant; 0 when the context has no callback.
[[nodiscard]] uint32_t PrvReportProgress(_tagSCR_CONTEXT* context, uint32_t event,
                                         const _tagVariant* variant);

// The system module, first of the built-in modules.
uint32_t PrvSys_GeneralInit(void);
uint32_t PrvSys_GeneralDeinit(void);
