// Keys of the console window library: reading with pushed keys, hot keys, the idle handler
// and macros on the way; the key window's prompts and busy indicator; keyboard macro files.
#pragma once

#include <cstdint>

#include "cui/screen.h"
#include "sup/base.h"

// Called with the key (hot keys) or 0 (idle); the result is not used.
typedef uint32_t (*WIN_KEY_HANDLER)(uint32_t key);

inline constexpr uint32_t WIN_KEY_NONE_WAITING = 1;
inline constexpr uint32_t WIN_KEY_STACK = 128;
inline constexpr uint32_t WIN_HOT_KEYS = 16;
inline constexpr uint32_t WIN_PROMPT_STACK = 128;
inline constexpr uint32_t WIN_KEY_PROMPT_BYTES = 1024;
inline constexpr uint32_t WIN_MACRO_NOT_OPENED = 16;

WIN_STATUS WinGetKey(SVC_HANDLE window, uint32_t* key);
WIN_STATUS WinWaitKey(SVC_HANDLE window, uint32_t* key);
WIN_STATUS WinFlushKeyboard();
WIN_STATUS WinPushKeyStroke(uint32_t key);
WIN_STATUS WinPopKeyStroke(uint32_t* key);
WIN_STATUS WinInstallHotKey(uint32_t key, WIN_KEY_HANDLER handler);
WIN_STATUS WinRemoveHotKey(uint32_t key);
WIN_STATUS WinInstallNullKey(WIN_KEY_HANDLER handler);
WIN_STATUS WinRemoveNullKey();
WIN_STATUS WinEnableSpecialKeys(uint32_t flag);
extern "C" uint32_t WinIsSpecialKey(uint32_t key);

// Key prompts: texts of items "<key>description", referenced, not copied.
WIN_STATUS WinPushKeyPrompt(const char* text);
WIN_STATUS WinPopKeyPrompt();
WIN_STATUS WinRefreshKey();
WIN_STATUS WinPanKey();
WIN_STATUS WinStartWait();
WIN_STATUS WinStopWait();
WIN_STATUS WinUpdateWaitIndicator();

// The prompt shown while the stack is empty. After changing it a caller sets KeyPromptLine
// to 0 and KeyNeedUpdate to 1, then calls WinRefreshKey.
extern "C" char CurrentKeyPrompt[WIN_KEY_PROMPT_BYTES];
extern "C" uint32_t KeyPromptLine;
extern "C" uint32_t KeyNeedUpdate;

// Keyboard macros: files of key names, quoted texts and "DELAY n" lines.
WIN_STATUS WinStartMacroPlay(uint32_t map, const char* name);
WIN_STATUS WinStartMacroRecord(uint32_t map, const char* name);
WIN_STATUS WinStopMacroPlay();
WIN_STATUS WinStopMacroRecord();
WIN_STATUS WinPauseMacro();
WIN_STATUS WinContinueMacro();
// The macro menu (Shift-F1): start playing or recording, or, while recording, stop, insert a
// delay or a comment. Nothing while it is already open.
WIN_STATUS WinMacro();

// A terminal clear for a program's Ctrl+L: the terminal is cleared under the driver's lock
// and the screen drawn again from the window model.
WIN_STATUS WinClearTerminal();
