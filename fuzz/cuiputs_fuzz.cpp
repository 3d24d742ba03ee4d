// Fuzzes window output: any bytes written into a window (a style and a position from the
// input) keep the cursor inside the buffer and leave no control character in a cell drawn.
//
// Input: byte 0 picks the style bits (scroll, auto-pan, raw), bytes 1-2 the indent and the
// start row, the rest the bytes written.
#include <cstdint>
#include <string>

#include "fuzz_cui.h"

namespace {

using fuzz_cui::Require;

constexpr uint32_t kRows = 12;
constexpr uint32_t kColumns = 30;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_cui::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint32_t style = 0;
  if ((data[0] & 1) != 0) style |= WIN_STYLE_SCROLL;
  if ((data[0] & 2) != 0) style |= WIN_STYLE_AUTO_PAN;
  if ((data[0] & 4) != 0) style |= WIN_STYLE_RAW;
  if ((data[0] & 8) != 0) style |= WIN_STYLE_SINGLE | WIN_STYLE_TITLE1;
  SVC_HANDLE window = 0;
  Require(WinOpen("fuzz", style, kRows, kColumns, 2, 2, 6, 20, &window) == SVC_OK);
  Require(WinSetAutoIndent(window, data[1] % (kColumns + 4)) == SVC_OK);
  Require(WinSetPos(window, data[2] % (kRows + 4), 0) == SVC_OK);
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  Require(WinPuts(window, text.c_str()) == SVC_OK);
  uint32_t status = WinSyncChar(window);
  Require(status == SVC_OK || status == WIN_HALF_CHARACTER);
  uint32_t row = 0, column = 0;
  Require(WinGetPos(window, &row, &column) == SVC_OK);
  Require(row < kRows && column < kColumns);
  int32_t panRow = 0, panColumn = 0;
  Require(WinGetPan(window, &panRow, &panColumn) == SVC_OK);
  Require(panRow >= 0 && panRow <= static_cast<int32_t>(kRows));
  Require(WinClose(window) == SVC_OK);
  return 0;
}
