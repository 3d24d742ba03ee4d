// Compiling script files and handing report scripts their parameters: the compiler is not part
// of this engine yet, so each answers 3 and the catalog client reports that a script could not
// run.
#include "scr/script.h"
#include "sup/status.h"

uint32_t SeCompileFile(_tagSCR_CONTEXT*, const char*) {
  return SVC_NOT_HANDLED;
}

uint32_t SeRpt_SetScriptParameters(_tagSCR_CONTEXT*, SVC_HANDLE, void*, uint32_t, SVC_HANDLE,
                                   SCR_REPORT_CALLBACK, void*) {
  return SVC_NOT_HANDLED;
}
