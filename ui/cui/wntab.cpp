// Tab windows: page forms attached to a tab window's slots and edited one at a time over its
// client area, with Left and Right moving between the pages.
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/tab.h"
#include "sup/message.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr uint32_t kFrameBits = WIN_STYLE_SINGLE | WIN_STYLE_DOUBLE;
constexpr uint32_t kTitleBits = WIN_STYLE_TITLE1 | WIN_STYLE_TITLE2 | WIN_STYLE_TITLE3;

struct Page {
  uint32_t slot;
  SVC_HANDLE form;
};

// Lays a page's window over the tab window's client area in its palette, without a frame of
// its own; false when the page's window is gone.
bool PreparePage(const WinCtl* tab, SVC_HANDLE form) {
  SVC_HANDLE page = 0;
  uint32_t style = 0, rows = 0, columns = 0;
  if (WinGetFormWindow(form, &page) != SVC_OK || WinGetWindowStyle(page, &style) != SVC_OK ||
      WinGetWindowSize(page, &rows, &columns) != SVC_OK) {
    return false;
  }
  SUP_IGNORE_STATUS(WinSetWindowStyle(page, style & ~(kFrameBits | kTitleBits)));
  SUP_IGNORE_STATUS(WinSetFormConfirm(form, nullptr));
  SUP_IGNORE_STATUS(PrvSetFormStyleBits(form, WIN_FORM_LEFT_RIGHT_END));
  SUP_IGNORE_STATUS(WinResizeViewport(
      page, static_cast<int32_t>(rows < tab->viewRows ? rows : tab->viewRows),
      static_cast<int32_t>(columns < tab->viewColumns ? columns : tab->viewColumns)));
  SUP_IGNORE_STATUS(WinSetWindowPos(page, tab->row, tab->column));
  SUP_IGNORE_STATUS(WinSetWindowPalette(page, tab->style & WIN_STYLE_PALETTE));
  return true;
}

}  // namespace

uint32_t WinAddFormToTab(SVC_HANDLE window, SVC_HANDLE form) {
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    WinCtl* w = pin.get();
    for (SVC_HANDLE& slot : w->tabForms) {
      if (slot != 0) continue;
      slot = form;
      break;
    }
  }
  return WinUpdateScreen();
}

uint32_t WinSetCurrentTabForm(SVC_HANDLE window, uint32_t slot) {
  if (slot >= WIN_TAB_FORMS) return SVC_OK;
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    if (pin.get()->tabForms[slot] == 0) return SVC_OK;
    pin.get()->currentTab = slot;
  }
  return WinUpdateScreen();
}

uint32_t WinEditTab(SVC_HANDLE window) {
  Page pages[WIN_TAB_FORMS];
  uint32_t count = 0;
  uint32_t current = 0;
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    WinCtl* w = pin.get();
    for (uint32_t slot = 0; slot < WIN_TAB_FORMS; ++slot) {
      SVC_HANDLE form = w->tabForms[slot];
      if (form == 0) continue;
      uint32_t locked = 0;
      if (WinIsFormLocked(form, &locked) != SVC_OK) {
        w->tabForms[slot] = 0;
        continue;
      }
      if (!PreparePage(w, form)) continue;
      if (slot == w->currentTab) current = count;
      pages[count++] = {slot, form};
    }
  }
  if (count == 0) return WIN_ESCAPED;
  SUP_IGNORE_STATUS(WinShowWindow(window));
  uint32_t result = WIN_ESCAPED;
  for (;;) {
    SUP_IGNORE_STATUS(WinSetFormConfirm(pages[current].form, SvcGetMessagePtr(WIN_TAB_CONFIRM)));
    uint32_t status = WinEditForm(pages[current].form);
    uint32_t key = 0;
    if (status == SVC_OK || status == WIN_ESCAPED) {
      status = PrvGetFormExitKey(pages[current].form, &key);
    }
    if (status != SVC_OK) {
      result = status;
      break;
    }
    if (key == WIN_KEY_ESCAPE || key == WIN_KEY_F10) {
      result = key == WIN_KEY_F10 ? SVC_OK : WIN_ESCAPED;
      break;
    }
    if (key != WIN_KEY_LEFT && key != WIN_KEY_RIGHT) continue;
    current = key == WIN_KEY_LEFT ? (current + count - 1) % count : (current + 1) % count;
    SUP_IGNORE_STATUS(WinSetCurrentTabForm(window, pages[current].slot));
  }
  SUP_IGNORE_STATUS(WinHideWindow(window));
  return result;
}
