// The screen driver contract of the console window library: the only calls that reach the
// terminal. The library works on its own model of the screen and hands the driver one cell at
// a time, each with a physical attribute and a character word; keys come back as key codes.
#pragma once

#include <cstdint>

#define WIN_STATUS extern "C" [[nodiscard]] uint32_t

// Statuses of the console window library.
enum : uint32_t {
  WIN_NO_KEY = 2002,
  WIN_HALF_CHARACTER = 36,
  WIN_SELF_PINNED = 83,
};

// Attribute word bits: the low byte is a physical colour in the PC text-screen order.
enum : uint32_t {
  WIN_ATTR_BRIGHT = 0x08,
  WIN_ATTR_LEFT_HALF = 0x10000,
  WIN_ATTR_RIGHT_HALF = 0x20000,
};

// Character words from this value up are graphic characters; the low byte is the number.
inline constexpr uint32_t WIN_GRAPHIC = 0xFFFFFF00;
inline constexpr uint32_t WIN_GRAPHIC_NOTHING = 31;

// Key codes.
enum : uint32_t {
  WIN_KEY_ALERT = 1,
  WIN_KEY_BACKSPACE = 8,
  WIN_KEY_TAB = 9,
  WIN_KEY_CTRL_L = 12,
  WIN_KEY_ENTER = 13,
  WIN_KEY_ESCAPE = 27,
  WIN_KEY_SHIFT_TAB = 0x0F00,
  WIN_KEY_F1 = 0x3B00,
  WIN_KEY_F10 = 0x4400,
  WIN_KEY_HOME = 0x4700,
  WIN_KEY_UP = 0x4800,
  WIN_KEY_PAGE_UP = 0x4900,
  WIN_KEY_LEFT = 0x4B00,
  WIN_KEY_RIGHT = 0x4D00,
  WIN_KEY_END = 0x4F00,
  WIN_KEY_DOWN = 0x5000,
  WIN_KEY_PAGE_DOWN = 0x5100,
  WIN_KEY_INSERT = 0x5200,
  WIN_KEY_DELETE = 0x5300,
  WIN_KEY_F11 = 0x5400,
  WIN_KEY_F20 = 0x5D00,
};

// The operations a screen driver gives. `in` never blocks: WIN_NO_KEY when no key waits.
// `columns`/`rows` answer the terminal's size as the driver found it at start.
struct WinScreenDriver {
  uint32_t (*init)(uint32_t* rows, uint32_t* columns, uint32_t* isColor);
  void (*deinit)();
  void (*out)(uint32_t offset, uint32_t attribute, uint32_t character);
  uint32_t (*in)(uint32_t* key);
  void (*cursorOn)();
  void (*cursorOff)();
  void (*cursorPosition)(uint32_t row, uint32_t column);
  // Returns once a key may be waiting or a resize came, or after the milliseconds.
  void (*wait)(uint32_t milliseconds);
  // Clears the terminal, so that the next drawing of every cell reaches it afresh.
  void (*clear)();
};

// The library's screen size: 25 by 80 until a driver starts, then the driver's terminal size
// with a floor of 24 by 80. They do not follow later resizes.
extern "C" uint32_t WinRows;
extern "C" uint32_t WinColumns;

// The terminal driver of this platform (ncurses, wide build).
extern "C" const WinScreenDriver* WinCursesDriver();

// Chooses the driver that the next PrvInitScreenDriver starts; null chooses the terminal's.
extern "C" void WinUseScreenDriver(const WinScreenDriver* driver);

WIN_STATUS PrvInitScreenDriver();
extern "C" void PrvDeinitScreenDriver();
extern "C" void PrvPhyOut(uint32_t offset, uint32_t attribute, uint32_t character);
WIN_STATUS PrvPhyIn(uint32_t* key);
extern "C" void PrvPhyCursorOn();
extern "C" void PrvPhyCursorOff();
extern "C" void PrvPhyCursorPosition(uint32_t row, uint32_t column);
extern "C" uint32_t PrvPhyIsColorMonitor();
extern "C" void PrvPhyWait(uint32_t milliseconds);
extern "C" void PrvPhyClear();
WIN_STATUS PrvInstallErrorHandlers();
WIN_STATUS PrvRemoveErrorHandlers();
