// The driver contract's calls: each goes to the driver chosen before the screen started, so
// the library above never knows whether cells reach a terminal or a test's memory.
#include "cui/screen.h"

uint32_t WinRows = 25;
uint32_t WinColumns = 80;

namespace {

constexpr uint32_t kMinRows = 24;
constexpr uint32_t kMinColumns = 80;

// The choice for the next start is kept apart from the driver in use, so a new choice does not
// redirect a screen that is already running.
const WinScreenDriver* chosenDriver = nullptr;
const WinScreenDriver* runningDriver = nullptr;
uint32_t isColor = 1;

}  // namespace

void WinUseScreenDriver(const WinScreenDriver* driver) {
  chosenDriver = driver;
}

// Falls back to the curses driver when none was chosen. If init fails, the running driver, the
// colour flag and the screen size stay as they were.
uint32_t PrvInitScreenDriver() {
  const WinScreenDriver* driver = chosenDriver != nullptr ? chosenDriver : WinCursesDriver();
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint32_t color = 1;
  uint32_t status = driver->init(&rows, &columns, &color);
  if (status != 0) return status;
  runningDriver = driver;
  isColor = color;
  // Sizes below the minimum are raised: 20 by 60 is taken as 24 by 80, while 50 by 132 stays.
  WinRows = rows < kMinRows ? kMinRows : rows;
  WinColumns = columns < kMinColumns ? kMinColumns : columns;
  return 0;
}

// A second call does nothing, as the pointer is cleared after the first.
void PrvDeinitScreenDriver() {
  if (runningDriver == nullptr) return;
  runningDriver->deinit();
  runningDriver = nullptr;
  isColor = 1;
}

void PrvPhyOut(uint32_t offset, uint32_t attribute, uint32_t character) {
  if (runningDriver != nullptr) runningDriver->out(offset, attribute, character);
}

uint32_t PrvPhyIn(uint32_t* key) {
  // Without a running driver *key is not written.
  if (runningDriver == nullptr) return WIN_NO_KEY;
  return runningDriver->in(key);
}

void PrvPhyCursorOn() {
  if (runningDriver != nullptr) runningDriver->cursorOn();
}

void PrvPhyCursorOff() {
  if (runningDriver != nullptr) runningDriver->cursorOff();
}

void PrvPhyCursorPosition(uint32_t row, uint32_t column) {
  if (runningDriver != nullptr) runningDriver->cursorPosition(row, column);
}

uint32_t PrvPhyIsColorMonitor() {
  return isColor;
}

void PrvPhyWait(uint32_t milliseconds) {
  if (runningDriver != nullptr) runningDriver->wait(milliseconds);
}

void PrvPhyClear() {
  if (runningDriver != nullptr) runningDriver->clear();
}

uint32_t PrvInstallErrorHandlers() {
  return 0;
}

uint32_t PrvRemoveErrorHandlers() {
  return 0;
}
