// A screen driver over memory for the library's tests: the cells and attributes the library
// drew, the driver cursor, and keys a test scripts in advance.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cui/screen.h"

namespace memory_driver {

struct Cell {
  uint32_t attribute = 0;
  uint32_t character = 0;
  uint32_t writes = 0;
};

struct Screen {
  uint32_t rows = 25;
  uint32_t columns = 80;
  uint32_t isColor = 1;
  uint32_t initStatus = 0;
  bool running = false;
  uint32_t clears = 0;
  std::vector<Cell> cells;
  std::deque<uint32_t> keys;
  bool cursorOn = true;
  uint32_t cursorRow = 0;
  uint32_t cursorColumn = 0;

  Cell& At(uint32_t row, uint32_t column) { return cells[row * columns + column]; }
  // The characters of a row as text: code points below 0x80 as they are, graphics as "#",
  // other characters as "*".
  std::string Row(uint32_t row, uint32_t from = 0, uint32_t count = UINT32_MAX);
  // Forgets how often each cell was written.
  void ClearWrites();
};

// The screen the driver draws on; a test sets its size and keys before the library starts.
Screen& Current();
const WinScreenDriver* Driver();

}  // namespace memory_driver
