// Inside the console window library: the window record, the screen mask and the gates through
// which every cell reaches the driver. Used by one user-interface thread at a time.
#pragma once

#include <cstdint>

#include "cui/win.h"
#include "sup/handle.h"
#include "sup/pinned.h"
#include "sup/variant.h"

inline constexpr uint32_t WIN_TITLE_LINES = 3;
inline constexpr uint32_t WIN_COLUMN_DIVIDERS = 132;
inline constexpr uint32_t WIN_ROW_DIVIDERS = 80;
inline constexpr uint32_t WIN_TAB_FORMS = 32;
inline constexpr uint32_t WIN_PENDING_BYTES = 8;

// The single and double line sets: graphic numbers by line index (corners, tees, lines,
// arrows, shades).
inline constexpr uint32_t WIN_LINE_SET = 19;
extern const uint8_t kLineSingle[WIN_LINE_SET];
extern const uint8_t kLineDouble[WIN_LINE_SET];

// Mask flags of a screen cell.
enum : uint32_t {
  WIN_MASK_CLIENT = 1,
  WIN_MASK_FRAME = 2,
};

struct WinCell {
  uint32_t color;
  uint32_t character;
};

struct WinMaskEntry {
  SVC_HANDLE owner;
  uint32_t flags;
};

struct WinCtl {
  SVC_HANDLE handle;
  char* titles[WIN_TITLE_LINES];
  uint32_t style;
  uint32_t bufferRows;
  uint32_t bufferColumns;
  uint32_t indent;
  int32_t panRow;
  int32_t panColumn;
  uint32_t row;
  uint32_t column;
  uint32_t viewRows;
  uint32_t viewColumns;
  int32_t deferCount;
  uint32_t cursorRow;
  uint32_t cursorColumn;
  uint32_t color;
  uint32_t baseColor;
  WinCell* cells;
  uint32_t pendingLength;
  uint32_t pendingCount;
  char pending[WIN_PENDING_BYTES];
  SVC_HANDLE tabForms[WIN_TAB_FORMS];
  uint32_t currentTab;
  uint8_t columnDividers[WIN_COLUMN_DIVIDERS];
  uint8_t rowDividers[WIN_ROW_DIVIDERS];
};

using WinPin = PrvPinned<WinCtl, HANDLE_TYPE_WINDOW>;

// Library state.
extern "C" SVC_HANDLE WinZOrder[WIN_ZORDER_SLOTS];
extern "C" SVC_HANDLE WinFocus;
extern "C" WinMaskEntry* WinMask;
extern "C" uint32_t WinMaskSize;
extern "C" uint32_t WinTopLine;
extern "C" uint32_t WinBottomLine;
extern "C" SVC_HANDLE WinHeader;
extern "C" SVC_HANDLE WinKey;
inline constexpr uint32_t WIN_BACKGROUND_CHAR = WIN_GRAPHIC | 13;
inline constexpr uint32_t WIN_BACKGROUND_ATTRIB = 0x0409;

// Starts the screen driver and the mask; stops them after closing every window left.
[[nodiscard]] uint32_t PrvStartWindows();
void PrvStopWindows();

// Frame geometry of a style: title lines, frame rows above the client area, and the side
// width (1 when bordered).
uint32_t PrvTitleLines(uint32_t style);
bool PrvBordered(uint32_t style);
uint32_t PrvFrameAbove(uint32_t style);

// The gates: a cell reaches the driver only where the mask names the window as its owner
// with that flag. Cells off the screen have no entry and are never drawn.
void PrvClientOut(const WinCtl* window, int64_t row, int64_t column, uint32_t color,
                  uint32_t character);
void PrvFrameOut(const WinCtl* window, int64_t row, int64_t column, uint32_t color,
                 uint32_t character);
// The physical attribute of a colour word: its palette entry's value, the half bits kept.
uint32_t PrvScreenOut(uint32_t color);
void PrvRecomputeMask();

// The palettes' titles, entry names (null for an entry not in use) and values: the default is
// built in, the saved one was last committed, the current one is shown.
const char* PrvPaletteTitle(uint32_t palette);
const char* PrvPaletteEntryName(uint32_t palette, uint32_t index);
uint32_t PrvPaletteDefault(uint32_t palette, uint32_t index);
uint32_t PrvPaletteSaved(uint32_t palette, uint32_t index);
// Sets the saved and the current value.
void PrvSetPaletteSaved(uint32_t palette, uint32_t index, uint32_t value);
// Every current value back to its saved value.
void PrvRestoreSavedColors();

// The test point at the allocation of the screen mask.
inline constexpr const char* kWinMaskPoint = "cui.mask";
void PrvUpdateClient(const WinCtl* window);
void PrvDrawBorder(const WinCtl* window);

// Draws the window's client cell at buffer position (row, column) if it is in the viewport,
// or records the pending redraw when deferred.
void PrvShowCell(WinCtl* window, uint32_t row, uint32_t column);

// Stores one cell of the buffer and shows it; a cell outside the buffer is dropped.
void PrvStoreCell(WinCtl* window, uint32_t row, uint32_t column, uint32_t color,
                  uint32_t character);

// One character (a code point or a graphic word) stored at a buffer position in the window's
// colour and shown; the cursor does not move, and a position outside the buffer writes nothing.
uint32_t PrvPutCharacterAt(SVC_HANDLE window, int32_t row, int32_t column, uint32_t character);

uint32_t PrvGetBufferSize(SVC_HANDLE window, uint32_t* rows, uint32_t* columns);
// Drops a character cut short at the end of a text.
void PrvCutToCharacter(char* text);
// Copies a text into a buffer of `size` bytes, cut on a character boundary when it is longer.
void PrvCopyText(char* out, uint32_t size, const char* text);

// A frame of the single (0x10) or double (0x20) line set with a title on its top row, or
// blanks on the same cells without those bits; used by list and box fields.
void PrvDrawBox(SVC_HANDLE window, const char* title, int32_t top, int32_t left, int32_t height,
                int32_t width, uint32_t flags);

// The code point of the first UTF-8 character of a text, "#" when it is not valid.
uint32_t PrvGetChar(const char* text);
// The length a UTF-8 lead byte announces; 1 for a byte that starts no sequence.
uint32_t PrvLeadLength(uint8_t byte);
// The text after its first character, never past the terminator.
const char* PrvNextChar(const char* text);
// The display width of a code point (1 or 2).
uint32_t PrvCharWidth(uint32_t codePoint);
// A control character shown in a cell is "?": no byte of a text reaches the terminal as a
// control sequence.
uint32_t WinPrintableCharacter(uint32_t character);

// Nonzero while a text field reads its key: the printable characters that stand for function
// keys are typed then.
uint32_t PrvTextKeys();
void PrvSetTextKeys(uint32_t on);

// Macro playback queues its next line while no pushed key is left; recording writes a key.
void PrvReadMacroFile();
void PrvWriteMacroFile(uint32_t key);

// Sets form bits of a form's style word (a tab page's Left and Right ending its edit).
uint32_t PrvSetFormStyleBits(SVC_HANDLE form, uint32_t bits);
// The key the form's last edit or view ended with.
uint32_t PrvGetFormExitKey(SVC_HANDLE form, uint32_t* key);

// The yes/no menu (options 1 and 0) the yes/no question and fields use.
uint32_t PrvAllocateYesNoMenu(SVC_HANDLE* menu);

// Where and how a string editor works for a kind built on it.
struct WinStringEdit {
  SVC_HANDLE window;
  int32_t row;
  int32_t column;
  uint32_t flags;
  uint32_t capacity;
  uint32_t width;
};
// Draws a UTF-8 text as a string field shows it.
void PrvDisplayGenericString(const WinStringEdit& at, const char* text);
// Edits a UTF-8 text of `capacity` bytes in place from the first key; returns the key the
// editor ended with.
uint32_t PrvEditGenericString(const WinStringEdit& at, char* text, uint32_t key);
// Reads a key as the string editors do, with the characters that stand for function keys
// typed as characters.
uint32_t PrvReadTextKey(SVC_HANDLE window);

// A number variant (type 5), as events and item data carry them.
inline SVC_VARIANT PrvNumberVariant(uint32_t value) {
  SVC_VARIANT v = {};
  v.type = SVC_VT_NUMBER;
  v.value.u32 = value;
  return v;
}
