// Console output of the formatter: each byte goes to the receiver that the event manager
// installs (it raises the console events); with none installed the output goes nowhere.
#pragma once

#include <cstdint>

enum : uint32_t {
  PRV_EVENT_CONSOLE_BYTE = 0x10003,  // one byte of console output
  PRV_EVENT_CONSOLE_DONE = 0x10004,  // the whole output of one call is through
};

// Called with PRV_EVENT_CONSOLE_BYTE for each byte and PRV_EVENT_CONSOLE_DONE (byte 0) once
// after the last one.
typedef void (*PRV_CONSOLE_OUTPUT_HOOK)(uint32_t event, uint8_t byte, void* context);

// Installs the receiver of console output; null removes it.
void PrvSetConsoleOutputHook(PRV_CONSOLE_OUTPUT_HOOK hook, void* context);
