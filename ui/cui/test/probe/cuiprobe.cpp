// A console program for the terminal test (never installed): starts the kernel and the window
// library on its terminal, draws a framed window and the key line, and reports on descriptor 3
// "ready", then the code of every key it reads, in hexadecimal, one a line. "m" switches the
// text-field key mode on; "q" ends it. With the argument "form" it runs a form of a 256-byte
// string field and a masked one instead and reports the form's result, the length of the
// first text and the second text. Before "done" it reports how many window, form and menu
// handles the library left after it stopped.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cui/form.h"
#include "cui/keys.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "wnint.h"

namespace {

constexpr int kReport = 3;

void Report(const char* text) {
  SUP_IGNORE_STATUS(write(kReport, text, std::strlen(text)));
}

// After the library stopped, how many of its windows, forms and menus are left.
void ReportHandles() {
  uint32_t left = 0;
  for (uint32_t type : {HANDLE_TYPE_WINDOW, HANDLE_TYPE_FORM, HANDLE_TYPE_MENU}) {
    uint32_t count = 0;
    if (SvcGetHandleCountOfType(type, &count) == 0) left += count;
  }
  char line[32];
  std::snprintf(line, sizeof line, "handles %u\n", left);
  Report(line);
}

// The form mode: what was typed into the two fields, reported once the form ends.
int RunForm() {
  char text[256] = "";
  char secret[32] = "";
  SVC_HANDLE form = 0;
  if (WinAllocateForm("form", WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, -1, -1, 6, 70, 0, 0, &form) !=
          0 ||
      WinAddStringToForm(form, 1, 0, 1, 1, sizeof text, text) != 0 ||
      WinAddStringToForm(form, 2, WIN_STRING_MASKED, 3, 1, sizeof secret, secret) != 0) {
    return 5;
  }
  Report("ready\n");
  uint32_t status = WinEditForm(form);
  char line[96];
  std::snprintf(line, sizeof line, "%u %zu %s\n", status, std::strlen(text), secret);
  Report(line);
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* arguments[] = {argv[0]};
  if (SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments) != 0) return 2;
  if (WinInitialize() != 0) return 3;
  if (argc > 1 && std::strcmp(argv[1], "form") == 0) {
    int result = RunForm();
    SUP_IGNORE_STATUS(WinDeinitialize());
    ReportHandles();
    SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
    Report("done\n");
    return result;
  }
  SVC_HANDLE window = 0;
  if (WinOpen("\x1b[2J", WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, 5, 30, 3, 5, 5, 30, &window) != 0) {
    return 4;
  }
  SUP_IGNORE_STATUS(WinPutsAt(window, 1, 1, "hello"));
  SUP_IGNORE_STATUS(WinOpenKey());
  SUP_IGNORE_STATUS(WinPushKeyPrompt("<F1>Help<q>Quit"));
  SUP_IGNORE_STATUS(WinRefreshKey());
  Report("ready\n");
  uint32_t key = 0;
  while (WinWaitKey(window, &key) == 0) {
    char line[16];
    std::snprintf(line, sizeof line, "%x\n", key);
    Report(line);
    if (key == 'm') PrvSetTextKeys(1);
    if (key == 'q') break;
  }
  SUP_IGNORE_STATUS(WinDeinitialize());
  ReportHandles();
  SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
  Report("done\n");
  return 0;
}
