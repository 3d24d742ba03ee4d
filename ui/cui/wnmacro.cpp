// Keyboard macros: playback of a file of key names, quoted texts and delays into the pushed
// keys, one line per empty queue, recording of every key read as one line, and the macro menu.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "wnint.h"

namespace {

constexpr uint32_t kLineBytes = 511;
constexpr uint32_t kPathBytes = 256;
constexpr uint64_t kMostDelaySeconds = 86400;
constexpr uint32_t kProgramMap = 3;

struct KeyName {
  const char* name;
  uint32_t code;
};

constexpr KeyName kKeyNames[] = {
    {"KEYF1", 0x3B00},    {"KEYF2", 0x3C00},   {"KEYF3", 0x3D00},  {"KEYF4", 0x3E00},
    {"KEYF5", 0x3F00},    {"KEYF6", 0x4000},   {"KEYF7", 0x4100},  {"KEYF8", 0x4200},
    {"KEYF9", 0x4300},    {"KEYF10", 0x4400},  {"KEYF11", 0x5400}, {"KEYF12", 0x5500},
    {"KEYF13", 0x5600},   {"KEYF14", 0x5700},  {"KEYF15", 0x5800}, {"KEYF16", 0x5900},
    {"KEYF17", 0x5A00},   {"KEYF18", 0x5B00},  {"KEYF19", 0x5C00}, {"KEYF20", 0x5D00},
    {"KEYENTER", 13},     {"KEYBACKSPACE", 8}, {"KEYUP", 0x4800},  {"KEYDOWN", 0x5000},
    {"KEYINS", 0x5200},   {"KEYFIELDNEXT", 9}, {"KEYSTOP", 27},    {"KEYLEFT", 0x4B00},
    {"KEYRIGHT", 0x4D00}, {"KEYHOME", 0x4700}, {"KEYEND", 0x4F00}, {"KEYPGUP", 0x4900},
    {"KEYPGDN", 0x5100},  {"KEYDEL", 0x5300},  {"KEYALERT", 1},
};

FILE* playFile = nullptr;
FILE* recordFile = nullptr;
uint32_t paused = 0;
uint64_t delayEnd = 0;
bool delayPending = false;

void Close(FILE*& file) {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

uint32_t Open(FILE*& file, uint32_t map, const char* name, const char* mode) {
  Close(file);
  char path[kPathBytes];
  uint32_t status = SvcGetPathName(map == 0 ? kProgramMap : map, name, sizeof path, path);
  if (status != SVC_OK) return status;
  file = std::fopen(path, mode);
  return file != nullptr ? SVC_OK : WIN_MACRO_NOT_OPENED;
}

// One line of at most kLineBytes; a longer one is consumed whole and skipped, never split.
// False at the end of the file.
bool ReadLine(char* line) {
  for (;;) {
    char buffer[kLineBytes + 2];
    if (std::fgets(buffer, sizeof buffer, playFile) == nullptr) return false;
    size_t length = std::strlen(buffer);
    bool ended = length > 0 && buffer[length - 1] == '\n';
    if (ended || length <= kLineBytes) {
      std::memcpy(line, buffer, length + 1);
      return true;
    }
    int c = 0;
    while ((c = std::fgetc(playFile)) != EOF && c != '\n') {
    }
    Msg(TRACE_DEVELOPER, "Win: a macro line over %u bytes is skipped", kLineBytes);
  }
}

char* Trimmed(char* line) {
  char* end = std::strchr(line, '\n');
  if (end != nullptr) *end = '\0';
  while (*line == ' ' || *line == '\t' || *line == '\r') ++line;
  size_t length = std::strlen(line);
  while (length > 0 &&
         (line[length - 1] == ' ' || line[length - 1] == '\t' || line[length - 1] == '\r')) {
    line[--length] = '\0';
  }
  return line;
}

bool KeyOfName(const char* text, uint32_t* code) {
  for (const KeyName& entry : kKeyNames) {
    if (strcasecmp(entry.name, text) == 0) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

// Handles one line; false for a line that produces nothing (comment, empty).
bool PlayLine(char* line) {
  char* text = Trimmed(line);
  if (*text == '\0' || *text == ';') return false;
  if (strncasecmp(text, "DELAY", 5) == 0) {
    uint64_t seconds = std::strtoull(text + 5, nullptr, 10);
    if (seconds > kMostDelaySeconds) seconds = kMostDelaySeconds;
    delayEnd = PrvGetKernelMilliseconds() + seconds * 1000;
    delayPending = true;
    return true;
  }
  uint32_t code = 0;
  if (KeyOfName(text, &code)) {
    SUP_IGNORE_STATUS(WinPushKeyStroke(code));
    return true;
  }
  size_t length = std::strlen(text);
  if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
    text[length - 1] = '\0';
    ++text;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    SUP_IGNORE_STATUS(WinPushKeyStroke(static_cast<uint8_t>(*p)));
  }
  return true;
}

enum : uint32_t {
  kMsgPlayPrompt = 0x2A004B,
  kMsgRecordPrompt = 0x2A004C,
  kMsgCommentPrompt = 0x2A004D,
  kMsgDelayPrompt = 0x2A004E,
  kMsgPlayFailed = 0x2A004F,
  kMsgRecordFailed = 0x2A0050,
  kMsgStartTitle = 0x2A0057,
  kMsgRecordingTitle = 0x2A005C,
  kHelpStart = 0x2A8002,
  kHelpRecording = 0x2A8003,
};

constexpr uint32_t kMenuStyle = 0x453;
constexpr uint32_t kNameCharacters = 48;
constexpr uint32_t kDelayCharacters = 7;
constexpr uint32_t kCommentDashes = 45;
constexpr const char* kPresetName = "Macro.Mac";

struct MenuOption {
  uint32_t value;
  uint32_t text;
  uint32_t help;
};

constexpr MenuOption kStartOptions[] = {{0, 0x2A0058, 0x2A0059}, {1, 0x2A005A, 0x2A005B}};
constexpr MenuOption kRecordingOptions[] = {{0, 0x2A005D, 0x2A005E},
                                            {1, 0x2A005F, 0x2A0060},
                                            {2, 0x2A0061, 0x2A0062},
                                            {3, 0x2A0063, 0x2A0064}};

bool menuBusy = false;

// Runs a menu of the options; false when it was left without a choice.
template <size_t N>
bool Choose(uint32_t title, uint32_t help, const MenuOption (&options)[N], uint32_t* choice) {
  SVC_HANDLE menu = 0;
  if (WinAllocateMenu(SvcGetMessagePtr(title), kMenuStyle, &menu) != SVC_OK) return false;
  for (const MenuOption& option : options) {
    SUP_IGNORE_STATUS(WinAddMenuOption(menu, SvcGetMessagePtr(option.text),
                                       SvcGetMessagePtr(option.help), option.value));
  }
  SUP_IGNORE_STATUS(WinSetMenuHelp(menu, help));
  *choice = 0;
  bool chosen = WinMenuCreateError(menu) == SVC_OK && WinEditMenu(menu, choice) == SVC_OK;
  SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  return chosen;
}

// Asks for a text in the input box; false when it was cancelled or left empty.
bool Ask(uint32_t prompt, uint32_t flags, uint32_t characters, char* text) {
  return WinInputString(-1, -1, flags, SvcGetMessagePtr(prompt), characters, characters, text) ==
             SVC_OK &&
         text[0] != '\0';
}

void WriteLine(const char* text) {
  std::fputs(text, recordFile);
  std::fflush(recordFile);
}

void RecordingMenu() {
  uint32_t choice = 0;
  if (!Choose(kMsgRecordingTitle, kHelpRecording, kRecordingOptions, &choice)) return;
  char text[kNameCharacters + 1] = "";
  switch (choice) {
    case 1:
      SUP_IGNORE_STATUS(WinStopMacroRecord());
      return;
    case 2:
      if (!Ask(kMsgDelayPrompt, WIN_STRING_DIGITS, kDelayCharacters, text)) return;
      std::fprintf(recordFile, "DELAY %ld\n", std::strtol(text, nullptr, 10));
      std::fflush(recordFile);
      return;
    case 3: {
      if (!Ask(kMsgCommentPrompt, 0, kNameCharacters, text)) return;
      char separator[kCommentDashes + 3] = ";";
      std::memset(separator + 1, '-', kCommentDashes);
      separator[kCommentDashes + 1] = '\n';
      separator[kCommentDashes + 2] = '\0';
      WriteLine(separator);
      std::fprintf(recordFile, "; %s\n", text);
      WriteLine(separator);
      return;
    }
    default:
      return;
  }
}

void StartMenu() {
  uint32_t choice = 0;
  if (!Choose(kMsgStartTitle, kHelpStart, kStartOptions, &choice)) return;
  char name[kNameCharacters + 1] = {};
  std::strcpy(name, kPresetName);
  bool play = choice == 0;
  if (!Ask(play ? kMsgPlayPrompt : kMsgRecordPrompt, 0, kNameCharacters, name)) return;
  uint32_t status =
      play ? WinStartMacroPlay(kProgramMap, name) : WinStartMacroRecord(kProgramMap, name);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(
        WinErrorBox(nullptr, SvcGetMessagePtr(play ? kMsgPlayFailed : kMsgRecordFailed), name));
  }
}

}  // namespace

uint32_t WinMacro() {
  if (menuBusy) return SVC_OK;
  menuBusy = true;
  SUP_IGNORE_STATUS(WinPauseMacro());
  if (recordFile != nullptr) {
    RecordingMenu();
  } else {
    StartMenu();
  }
  SUP_IGNORE_STATUS(WinContinueMacro());
  menuBusy = false;
  return SVC_OK;
}

void PrvReadMacroFile() {
  if (playFile == nullptr || paused != 0) return;
  if (delayPending) {
    if (PrvGetKernelMilliseconds() < delayEnd) return;
    delayPending = false;
  }
  char line[kLineBytes + 2];
  while (ReadLine(line)) {
    if (PlayLine(line)) return;
  }
  Close(playFile);
}

void PrvWriteMacroFile(uint32_t key) {
  if (recordFile == nullptr || paused != 0) return;
  for (const KeyName& entry : kKeyNames) {
    if (entry.code == key) {
      std::fprintf(recordFile, "%s\n", entry.name);
      std::fflush(recordFile);
      return;
    }
  }
  std::fprintf(recordFile, "\"%c\"\n", static_cast<char>(key));
  std::fflush(recordFile);
}

uint32_t WinStartMacroPlay(uint32_t map, const char* name) {
  delayPending = false;
  uint32_t status = Open(playFile, map, name, "re");
  if (status == SVC_OK) PrvReadMacroFile();
  return status;
}

uint32_t WinStartMacroRecord(uint32_t map, const char* name) {
  return Open(recordFile, map, name, "we");
}

uint32_t WinStopMacroPlay() {
  Close(playFile);
  delayPending = false;
  return SVC_OK;
}

uint32_t WinStopMacroRecord() {
  Close(recordFile);
  return SVC_OK;
}

uint32_t WinPauseMacro() {
  paused = 1;
  return SVC_OK;
}

uint32_t WinContinueMacro() {
  paused = 0;
  return SVC_OK;
}
