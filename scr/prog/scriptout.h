// What a program that runs scripts shows of a run: the script's console output and the
// engine's compile and run-time error lines, on standard output.
#pragma once

#include <cstdio>

#include "sup/event.h"
#include "sup/status.h"

namespace program {

// 0 for an event it showed, 3 for any other.
inline uint32_t ShowScriptOutput(uint32_t eventId, const SVC_VARIANT* arguments) {
  switch (eventId) {
    case SVC_EVENT_CONSOLE_BYTE:
      std::fputc(arguments[0].value.u8, stdout);
      return SVC_OK;
    case SVC_EVENT_SCRIPT_COMPILE_ERROR:
    case SVC_EVENT_SCRIPT_RUN_ERROR:
      std::printf("%s\n", arguments[1].value.text);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

}  // namespace program
