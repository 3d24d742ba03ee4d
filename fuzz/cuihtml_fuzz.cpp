// Fuzzes the simple HTML renderer: any text into any region of a window writes no cell of
// the window's buffer outside the region, and every cell drawn lies on the screen.
//
// Input: bytes 0-3 the region (top, left, rows, columns, each taken modulo the buffer's size
// plus a margin, so regions reach past the buffer too), the rest the text.
#include <cstdint>
#include <string>

#include "cui/html.h"
#include "fuzz_cui.h"

namespace {

using fuzz_cui::Require;

constexpr uint32_t kRows = 40;
constexpr uint32_t kColumns = 90;
constexpr uint32_t kMarker = 0x10FFFF;
SVC_HANDLE g_window = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_cui::Start();
  Require(WinOpen(nullptr, 0, kRows, kColumns, 0, 0, 20, 60, &g_window) == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t top = data[0] % (kRows + 8);
  uint32_t left = data[1] % (kColumns + 8);
  uint32_t rows = data[2] % (kRows + 8);
  uint32_t columns = data[3] % (kColumns + 8);
  std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  WinPin pin(g_window);
  WinCtl* w = pin.get();
  Require(w != nullptr);
  for (uint32_t i = 0; i < kRows * kColumns; ++i) w->cells[i] = {0, kMarker};
  Require(WinPutHtml(g_window, top, left, rows, columns, text.c_str()) == SVC_OK);
  for (uint32_t r = 0; r < kRows; ++r) {
    for (uint32_t c = 0; c < kColumns; ++c) {
      bool inside = r >= top && r < top + rows && c >= left && c < left + columns;
      if (!inside) Require(w->cells[r * kColumns + c].character == kMarker);
    }
  }
  Require(w->cursorRow < kRows && w->cursorColumn < kColumns);
  return 0;
}
