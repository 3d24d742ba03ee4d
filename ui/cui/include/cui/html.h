// Simple HTML into a region of a window: help texts and rendered error reports.
#pragma once

#include <cstdint>

#include "cui/screen.h"
#include "sup/base.h"

// Lays the text out into the region (buffer rows and columns of the window); nothing is
// written outside it.
WIN_STATUS WinPutHtml(SVC_HANDLE window, uint32_t top, uint32_t left, uint32_t rows,
                      uint32_t columns, const char* text);
// Lays out the text of a memory stream as WinPutHtml does; a stream whose text cannot be had
// gives its status and nothing is written.
WIN_STATUS WinPutHtmlStream(SVC_HANDLE window, uint32_t top, uint32_t left, uint32_t rows,
                            uint32_t columns, SVC_HANDLE stream);

// The help viewer: a help message rendered into a scrollable window until Escape; 66 when it
// was shown and left, 0 when it could not be. One at a time.
WIN_STATUS WinHtmlBox(uint32_t help);
// The help of the top help context, or the library's own.
WIN_STATUS WinSysHelp();
WIN_STATUS WinPushHelpContext(uint32_t help);
WIN_STATUS WinPopHelpContext();
WIN_STATUS WinSetWizardHelp(uint32_t flag);
