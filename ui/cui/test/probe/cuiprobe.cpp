// A console program for the terminal test (never installed): starts the kernel and the window
// library on its terminal, draws a framed window and the key line, and reports on descriptor 3
// "ready", then the code of every key it reads, in hexadecimal, one a line. "m" switches the
// text-field key mode on; "q" ends it.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cui/keys.h"
#include "cui/win.h"
#include "sup/kernel.h"
#include "wnint.h"

namespace {

constexpr int kReport = 3;

void Report(const char* text) {
  SUP_IGNORE_STATUS(write(kReport, text, std::strlen(text)));
}

}  // namespace

int main(int, char** argv) {
  const char* arguments[] = {argv[0]};
  if (SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments) != 0) return 2;
  if (WinInitialize() != 0) return 3;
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
  SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
  Report("done\n");
  return 0;
}
