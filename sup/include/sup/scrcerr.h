// The kernel's reporter of script compile errors: the error line in the script context and the
// compile-error event that carries it to the program's event handler.
#pragma once

#include "sup/base.h"

struct _tagSCR_CONTEXT;

// Status 0 does nothing and answers 0. Otherwise writes "name(line): error Cstatus: text",
// followed by " : 'token'" when a token text is given, into the context's message text and
// raises event 0x50000 with {107, context} and {110, line}; answers the event's result.
SUP_STATUS PrvCompileError(_tagSCR_CONTEXT* context, uint32_t position, uint32_t status,
                           const char* token);
