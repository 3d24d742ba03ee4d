// The engine's start and stop with the kernel: the built-in host modules and classes, the
// run budget read at start, and the runs still going when the kernel stops.
#pragma once

#include <cstdint>

// The kernel's "script host modules" row.
uint32_t PrvInitScript(void);
uint32_t PrvDeinitScript(void);

// A run counts itself in and out; the stop waits for the runs it has told to end.
void PrvEnterRun(void);
void PrvLeaveRun(void);
// The instructions a run may execute, 0 for no bound; the engine's start sets it from the
// "script" section.
void PrvSetInstructionLimit(uint32_t limit);
uint32_t PrvGetInstructionLimit(void);
// The kernel is stopping: every run ends at its next instruction.
bool PrvScriptStopping(void);

// The registry class: registered in every build; only the Windows build does registry work.
uint32_t PrvReg_Init(void);
uint32_t PrvReg_Deinit(void);
