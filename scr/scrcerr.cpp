// Script compile errors: one line in the context's message text, raised as the compile-error
// event for the program to show.
#include "sup/scrcerr.h"

#include "scrcontext_int.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kLineMask = 0xFFFFFF;

// The formatter cuts at a whole character and always terminates.
void FormatLine(_tagSCR_CONTEXT* context, uint32_t position, uint32_t status, const char* token) {
  const char* name = "";
  SUP_IGNORE_STATUS(PrvGetScriptName(context, position, &name));
  const char* text = SvcGetErrorMessage(status);
  uint32_t line = position & kLineMask;
  if (token == nullptr || token[0] == '\0') {
    Txtsnprintf(context->message, sizeof context->message, "%s(%d): error C%d: %s", name, line,
                status, text);
    return;
  }
  Txtsnprintf(context->message, sizeof context->message, "%s(%d): error C%d: %s : '%s'", name, line,
              status, text, token);
}

}  // namespace

// The context travels as a data pointer: the event stays inside this process.
uint32_t PrvCompileError(_tagSCR_CONTEXT* context, uint32_t position, uint32_t status,
                         const char* token) {
  if (status == SVC_OK) return SVC_OK;
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  FormatLine(context, position, status, token);
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = context;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = context->message;
  return SvcRaiseEvent(SVC_EVENT_SCRIPT_COMPILE_ERROR, arguments);
}
