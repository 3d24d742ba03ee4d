// Script error lines: a compile or run-time error written into the context's message text and
// raised as the compile-error or run-error event for the program to show.
#include "sup/scrcerr.h"

#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/variant.h"

// The formatter cuts at a whole character and always terminates. The context travels as a
// data pointer: the event stays inside this process.
uint32_t PrvRaiseScriptEvent(_tagSCR_CONTEXT* context, uint32_t eventId) {
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = context;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = context->message;
  return SvcRaiseEvent(eventId, arguments);
}

uint32_t PrvReportScriptError(_tagSCR_CONTEXT* context, uint32_t eventId, char letter,
                              uint32_t position, uint32_t status, const char* detail) {
  const char* name = "";
  SUP_IGNORE_STATUS(PrvGetScriptName(context, position, &name));
  const char* text = SvcGetErrorMessage(status);
  uint32_t line = position & SCR_LINE_MASK;
  if (detail == nullptr || detail[0] == '\0') {
    Txtsnprintf(context->message, sizeof context->message, "%s(%d): error %c%d: %s", name, line,
                letter, status, text);
  } else {
    Txtsnprintf(context->message, sizeof context->message, "%s(%d): error %c%d: %s : '%s'", name,
                line, letter, status, text, detail);
  }
  return PrvRaiseScriptEvent(context, eventId);
}

uint32_t PrvCompileError(_tagSCR_CONTEXT* context, uint32_t position, uint32_t status,
                         const char* token) {
  if (status == SVC_OK) return SVC_OK;
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  return PrvReportScriptError(context, SVC_EVENT_SCRIPT_COMPILE_ERROR, 'C', position, status,
                              token);
}
