// The script module "rpt" of the console administrator: a small status window in which a
// report script shows what it does and how far it got, and from which Escape stops it.
#pragma once

#include <cstdint>

#include "sup/base.h"

// Registered for the program's life, after the kernel started and before it stops.
uint32_t PrvRptInit();
uint32_t PrvRptDeinit();

// The status window of a report run (a script's or a report print's): opened with its title and
// the run's key prompts, given the focus and shown. A message on its first line, the progress
// (at most 100 percent) on its third, each centred and cut to the window's width and followed
// by one poll of the keyboard: 66 when that read Escape.
uint32_t PrvOpenStatusWindow(const char* title, SVC_HANDLE* form);
uint32_t PrvStatusMessage(SVC_HANDLE form, const char* text);
uint32_t PrvStatusProgress(SVC_HANDLE form, int64_t percent);
