// A console program for the real-terminal test (never installed). It starts the kernel below
// the root prefix its argument names and the window library on its terminal, and draws a
// header, three overlapping windows (one titled with an escape sequence, which must be drawn
// as text), the key line and a form whose one field it edits. Once the form ends with F10 it
// shows, in its "Keys" window, a count and the code of every key it reads; "m" switches the
// text-field key mode on and "q" ends it. With "fields" after the root prefix it runs the
// fields scene instead (fields.cpp). It writes its process id to descriptor 3 at the start
// and, after the library stopped, how many window, form and menu handles are left.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cui/form.h"
#include "cui/keys.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "scene.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/svcctl.h"
#include "wnint.h"

namespace {

constexpr int kReport = 3;
constexpr uint32_t kFrame = WIN_STYLE_SINGLE | WIN_STYLE_TITLE1;

void WriteLine(const std::string& line) {
  SUP_IGNORE_STATUS(write(kReport, line.data(), line.size()));
}

}  // namespace

void Report(const char* text, uint32_t value) {
  WriteLine(std::string(text) + " " + std::to_string(value) + "\n");
}

// A line feed in the words is written as "\n", so that each report stays one line.
void ReportText(const char* text, const char* words) {
  std::string line = std::string(text) + " ";
  for (const char* at = words; *at != '\0'; ++at)
    line += *at == '\n' ? std::string("\\n") : std::string(1, *at);
  WriteLine(line + "\n");
}

namespace {

void ReportHandles() {
  uint32_t left = 0;
  for (uint32_t type : {HANDLE_TYPE_WINDOW, HANDLE_TYPE_FORM, HANDLE_TYPE_MENU}) {
    uint32_t count = 0;
    if (SvcGetHandleCountOfType(type, &count) == 0) left += count;
  }
  Report("handles", left);
}

// The screen before the form: every window stays open until the library stops.
bool DrawScreen(SVC_HANDLE* keys) {
  SVC_HANDLE header = 0;
  SVC_HANDLE window = 0;
  if (WinOpenHeader(1) != 0 || WinGetHeaderWindow(&header) != 0 ||
      WinPutsAt(header, 0, 1, "Terminal check") != 0) {
    return false;
  }
  if (WinOpen("Back", kFrame, 8, 40, 4, 2, 8, 40, &window) != 0 ||
      WinPutsAt(window, 1, 1, "lowest window") != 0) {
    return false;
  }
  if (WinOpen("\x1b[2J", kFrame, 6, 30, 7, 20, 6, 30, &window) != 0 ||
      WinPutsAt(window, 1, 1, "middle window") != 0) {
    return false;
  }
  if (WinOpen("Keys", kFrame, 3, 24, 10, 34, 3, 24, keys) != 0 ||
      WinPutsAt(*keys, 0, 1, "no key yet") != 0) {
    return false;
  }
  return WinOpenKey() == 0 && WinPushKeyPrompt("<F10>Done<q>Quit") == 0 && WinRefreshKey() == 0;
}

// A form of one string field; ends with F10.
bool EditForm() {
  char text[24] = "abc";
  SVC_HANDLE form = 0;
  if (WinAllocateForm("Form", kFrame, 18, 10, 3, 30, 0, 0, &form) != 0) return false;
  bool ok = WinAddStringToForm(form, 1, 0, 0, 1, sizeof text, text) == 0 && WinEditForm(form) == 0;
  return WinReleaseForm(form) == 0 && ok;
}

void ShowKeys(SVC_HANDLE keys) {
  uint32_t key = 0;
  for (uint32_t count = 1; WinWaitKey(keys, &key) == 0; ++count) {
    char line[32];
    std::snprintf(line, sizeof line, "key %u: %x", count, key);
    SUP_IGNORE_STATUS(WinEraseLine(keys, 0, 0));
    SUP_IGNORE_STATUS(WinPutsAt(keys, 0, 1, line));
    if (key == 'm') PrvSetTextKeys(1);
    if (key == 'q') return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Report("pid", static_cast<uint32_t>(getpid()));
  bool fields = argc == 3 && std::strcmp(argv[2], "fields") == 0;
  if ((argc != 2 && !fields) || SvcExtSetServiceRoot(argv[1]) != 0) return 1;
  const char* arguments[] = {argv[0]};
  if (SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments) != 0) return 2;
  if (WinInitialize() != 0) return 3;
  SVC_HANDLE keys = 0;
  int result = 0;
  if (fields) {
    if (!RunFields()) result = 6;
  } else if (!DrawScreen(&keys)) {
    result = 4;
  } else if (!EditForm()) {
    result = 5;
  } else {
    ShowKeys(keys);
  }
  SUP_IGNORE_STATUS(WinDeinitialize());
  ReportHandles();
  SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
  return result;
}
