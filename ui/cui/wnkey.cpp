// Reading keys: pushed keys first (macro playback refills them), then the driver; hot keys,
// the library's special keys and the idle handler on the way. Waiting never sleeps a fixed
// time: it waits on the driver until a key may be there or the idle period is over.
#include "cui/keys.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "wnint.h"

namespace {

constexpr uint32_t kIdlePeriodMs = 100;
constexpr uint32_t kShiftF1 = 0x5400;
constexpr uint32_t kShiftF2 = 0x5500;
constexpr uint32_t kF9 = 0x4300;

uint32_t keyStack[WIN_KEY_STACK];
uint32_t keyStackCount = 0;
uint32_t hotValue[WIN_HOT_KEYS];
WIN_KEY_HANDLER hotFunction[WIN_HOT_KEYS];
WIN_KEY_HANDLER nullKey = nullptr;
uint32_t ignoreSpecialKeys = 0;

bool TakePushed(uint32_t* key) {
  if (keyStackCount == 0) return false;
  *key = keyStack[0];
  --keyStackCount;
  for (uint32_t i = 0; i < keyStackCount; ++i) keyStack[i] = keyStack[i + 1];
  return true;
}

}  // namespace

uint32_t WinPushKeyStroke(uint32_t key) {
  if (key == 0 || keyStackCount >= WIN_KEY_STACK) return SVC_OK;
  keyStack[keyStackCount++] = key;
  return SVC_OK;
}

uint32_t WinPopKeyStroke(uint32_t* key) {
  if (keyStackCount == 0) PrvReadMacroFile();
  uint32_t taken = 0;
  if (!TakePushed(&taken)) return WIN_NO_KEY;
  if (key != nullptr) *key = taken;
  return SVC_OK;
}

uint32_t WinInstallHotKey(uint32_t key, WIN_KEY_HANDLER handler) {
  for (uint32_t i = 0; i < WIN_HOT_KEYS; ++i) {
    if (hotValue[i] != 0) continue;
    hotValue[i] = key;
    hotFunction[i] = handler;
    return SVC_OK;
  }
  return WIN_NO_KEY;
}

uint32_t WinRemoveHotKey(uint32_t key) {
  for (uint32_t i = 0; i < WIN_HOT_KEYS; ++i) {
    if (hotValue[i] != key) continue;
    hotValue[i] = 0;
    hotFunction[i] = nullptr;
  }
  return SVC_OK;
}

uint32_t WinInstallNullKey(WIN_KEY_HANDLER handler) {
  nullKey = handler;
  return SVC_OK;
}

uint32_t WinRemoveNullKey() {
  nullKey = nullptr;
  return SVC_OK;
}

uint32_t WinEnableSpecialKeys(uint32_t flag) {
  ignoreSpecialKeys = flag != 0 ? 0 : 1;
  return SVC_OK;
}

uint32_t WinIsSpecialKey(uint32_t key) {
  static constexpr uint32_t kSpecial[] = {1,      5,      8,      9,      12,     13,
                                          27,     0x0F00, 0x4700, 0x4800, 0x4900, 0x4B00,
                                          0x4D00, 0x4F00, 0x5000, 0x5100, 0x5200, 0x5300};
  for (uint32_t special : kSpecial) {
    if (key == special) return 1;
  }
  bool function = key >= WIN_KEY_F1 && key <= WIN_KEY_F10 && (key & 0xFF) == 0;
  bool shifted = key >= WIN_KEY_F11 && key <= WIN_KEY_F20 && (key & 0xFF) == 0;
  return function || shifted ? 1 : 0;
}

uint32_t WinGetKey(SVC_HANDLE window, uint32_t* key) {
  SUP_IGNORE_STATUS(WinRefreshKey());
  for (;;) {
    if (window != 0) SUP_IGNORE_STATUS(WinUpdateCursor(window));
    uint32_t read = 0;
    if (WinPopKeyStroke(&read) != SVC_OK && (PrvPhyIn(&read) != SVC_OK || read == 0)) {
      if (nullKey != nullptr) SUP_IGNORE_STATUS(nullKey(0));
      return WIN_KEY_NONE_WAITING;
    }
    bool special = ignoreSpecialKeys == 0;
    // Shift-F1 opens the macro menu and is never returned or recorded.
    if (read == kShiftF1) {
      if (special) SUP_IGNORE_STATUS(WinMacro());
      continue;
    }
    PrvWriteMacroFile(read);
    if (special) {
      for (uint32_t i = 0; i < WIN_HOT_KEYS; ++i) {
        if (hotValue[i] != read || hotValue[i] == 0) continue;
        if (hotFunction[i] != nullptr) SUP_IGNORE_STATUS(hotFunction[i](read));
        return WIN_NO_KEY;
      }
    }
    // Shift-F2 opens the palette editor; like Shift-F1 it is never returned.
    if (read == kShiftF2) {
      if (special) SUP_IGNORE_STATUS(WinSetPalette());
      continue;
    }
    if (read == kF9) {
      if (special) SUP_IGNORE_STATUS(WinPanKey());
      continue;
    }
    if (key != nullptr) *key = read;
    return SVC_OK;
  }
}

uint32_t WinWaitKey(SVC_HANDLE window, uint32_t* key) {
  for (;;) {
    uint32_t status = WinGetKey(window, key);
    if (status == SVC_OK) return SVC_OK;
    // A hot key handled ends no wait; another key may already be there.
    if (status == WIN_NO_KEY) continue;
    PrvPhyWait(kIdlePeriodMs);
  }
}

uint32_t WinFlushKeyboard() {
  SUP_IGNORE_STATUS(WinPauseMacro());
  uint32_t key = 0;
  while (WinPopKeyStroke(&key) == SVC_OK || PrvPhyIn(&key) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcDispatch());
  }
  SUP_IGNORE_STATUS(WinContinueMacro());
  return SVC_OK;
}
