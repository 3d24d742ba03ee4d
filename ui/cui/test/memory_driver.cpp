// The memory screen driver of the library's tests.
#include "memory_driver.h"

#include "sup/thread.h"

namespace memory_driver {

namespace {

// Allocated at first use and not deleted, so no static destructor can take it away while the
// library may still draw.
Screen& TheScreen() {
  static Screen* screen = new Screen;
  return *screen;
}

uint32_t Init(uint32_t* rows, uint32_t* columns, uint32_t* isColor) {
  Screen& s = TheScreen();
  // A test sets initStatus to make the start fail; cells, running and the outputs then stay as
  // they were.
  if (s.initStatus != 0) return s.initStatus;
  // The cells take their size here, so rows and columns must not change while the driver runs:
  // At() computes its index from them.
  s.cells.assign(static_cast<size_t>(s.rows) * s.columns, Cell{});
  s.running = true;
  *rows = s.rows;
  *columns = s.columns;
  *isColor = s.isColor;
  return 0;
}

void Deinit() {
  TheScreen().running = false;
}

void Out(uint32_t offset, uint32_t attribute, uint32_t character) {
  Screen& s = TheScreen();
  if (offset >= s.cells.size()) return;
  // A graphic with a low byte from WIN_GRAPHIC_NOTHING on leaves the cell and its write count
  // alone.
  if (character >= WIN_GRAPHIC && (character & 0xFF) >= WIN_GRAPHIC_NOTHING) return;
  Cell& cell = s.cells[offset];
  cell.attribute = attribute;
  cell.character = character;
  ++cell.writes;
}

uint32_t In(uint32_t* key) {
  Screen& s = TheScreen();
  // An empty queue answers at once instead of blocking, and *key is not touched.
  if (s.keys.empty()) return WIN_NO_KEY;
  *key = s.keys.front();
  s.keys.pop_front();
  return 0;
}

void CursorOn() {
  TheScreen().cursorOn = true;
}
void CursorOff() {
  TheScreen().cursorOn = false;
}
void CursorPosition(uint32_t row, uint32_t column) {
  TheScreen().cursorRow = row;
  TheScreen().cursorColumn = column;
}

// A wait goes through the kernel's pause, which a test's clock turns into moving on.
void Wait(uint32_t milliseconds) {
  SUP_IGNORE_STATUS(SvcDelay(milliseconds));
}

void Clear() {
  Screen& s = TheScreen();
  // Resets the write counts along with the contents.
  s.cells.assign(s.cells.size(), Cell{});
  ++s.clears;
}

constexpr WinScreenDriver kDriver = {Init,      Deinit,         Out,  In,   CursorOn,
                                     CursorOff, CursorPosition, Wait, Clear};

}  // namespace

std::string Screen::Row(uint32_t row, uint32_t from, uint32_t count) {
  std::string text;
  // Comparing the difference avoids an overflow: with from 5 and the default count, from + count
  // would wrap round to 4.
  for (uint32_t c = from; c < columns && c - from < count; ++c) {
    uint32_t character = At(row, c).character;
    if (character >= WIN_GRAPHIC) {
      text += '#';
    } else if (character < 0x80) {
      text += static_cast<char>(character);
    } else {
      text += '*';
    }
  }
  return text;
}

void Screen::ClearWrites() {
  for (Cell& cell : cells) cell.writes = 0;
}

Screen& Current() {
  return TheScreen();
}

const WinScreenDriver* Driver() {
  return &kDriver;
}

}  // namespace memory_driver
