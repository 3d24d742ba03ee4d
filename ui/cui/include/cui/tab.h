// Tab windows of the console window library: forms shown as pages behind a row of tabs, one
// edited at a time; Left and Right switch pages, F10 accepts and Escape leaves them all.
#pragma once

#include <cstdint>

#include "cui/screen.h"
#include "sup/base.h"

// The confirmation question a changed page asks when left with Escape.
inline constexpr uint32_t WIN_TAB_CONFIRM = 0x28071D;

// Puts the form into the first free page slot; a 33rd page is not attached.
WIN_STATUS WinAddFormToTab(SVC_HANDLE window, SVC_HANDLE form);
// A slot holding a page becomes the current one; other slots change nothing.
WIN_STATUS WinSetCurrentTabForm(SVC_HANDLE window, uint32_t slot);
// Runs the pages from the current one: 0 when left with F10, 66 with Escape or when there is
// no page.
WIN_STATUS WinEditTab(SVC_HANDLE window);
