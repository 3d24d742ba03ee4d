// The Linux screen driver: ncurses, wide build. Every curses call is made under the resource
// lock "unxWinLock", because the kernel's timer thread refreshes the terminal while the user
// interface thread writes cells and reads keys. A resize only raises a flag and wakes the key
// wait; the key read on the user-interface thread redraws, never the signal handler.
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "cui/screen.h"
#include "cui/win.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "wnint.h"

extern char** environ;

namespace {

constexpr uint32_t kRefreshDelayMs = 250;
constexpr uint32_t kFirstRefreshMs = 1000;
constexpr int kResetWaitMs = 5000;

// Set only between start and stop, on the user-interface thread.
SVC_HANDLE winLock = 0;
// The lock stays pinned while the screen runs: every cell takes it, and a pin per cell cost
// more than the cell's curses calls.
SVC_SEMAPHORE* winLockPin = nullptr;
SVC_HANDLE refreshTimer = 0;
uint32_t supportAltChars = 1;
uint32_t lastColor = 0xFFFFF;
uint32_t lastCursorOn = 1;
bool functionKeys24 = false;
int resizeFd = -1;
// The terminal's modes before the library started: "reset" sets sane ones, which need not be
// the user's, so these are given back after it.
termios startModes = {};
bool startModesSaved = false;
sigset_t previousMask;

// Written by the writer and the refresh timer; the lock orders their curses calls, these
// need no lock of their own.
std::atomic<uint32_t> refreshDeadline{0};
std::atomic<bool> refreshArmed{false};

class SUP_SCOPED_CAPABILITY CursesLock {
 public:
  CursesLock() SUP_ACQUIRE(winLockPin) {
    SUP_IGNORE_STATUS(SvcLockResourceEx(winLock, winLockPin));
  }
  ~CursesLock() SUP_RELEASE() { SUP_IGNORE_STATUS(SvcUnlockResourceEx(winLock, winLockPin)); }
  CursesLock(const CursesLock&) = delete;
  CursesLock& operator=(const CursesLock&) = delete;
};

uint32_t NowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

// "reset" gives the terminal back its sane modes. It is run by path with an argument vector,
// waited for at most a bounded time (then killed) and always reaped.
void ResetTerminal() {
  static constexpr const char* kResetPaths[] = {"/bin/reset", "/usr/bin/reset", "/usr/sbin/reset"};
  const char* path = nullptr;
  for (const char* candidate : kResetPaths) {
    if (access(candidate, X_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path == nullptr) return;
  char* const argv[] = {const_cast<char*>("reset"), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, path, nullptr, nullptr, argv, environ) != 0) return;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    pollfd wait = {pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&wait, 1, kResetWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) kill(child, SIGKILL);
    close(pidfd);
  } else {
    kill(child, SIGKILL);
  }
  int childStatus = 0;
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
}

// The character type comes from the environment; a plain "C" or "POSIX" there would show no
// character beyond ASCII, so UTF-8 is taken then.
void ChooseLocale() {
  const char* chosen = setlocale(LC_CTYPE, "");
  if (chosen == nullptr || std::strcmp(chosen, "C") == 0 || std::strcmp(chosen, "POSIX") == 0) {
    setlocale(LC_CTYPE, "C.UTF-8");
  }
}

void ChooseTerm() {
  const char* term = getenv("TERM");
  if (term == nullptr) return;
  if (std::strcmp(term, "dtterm") == 0 || std::strcmp(term, "ansi") == 0 ||
      std::strcmp(term, "xterm") == 0) {
    setenv("TERM", "xterm-color", 1);
  }
}

short CursesColor(uint32_t pc) {
  static constexpr short kMap[] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
  return pc < 8 ? kMap[pc] : COLOR_WHITE;
}

// Every foreground (0-7) on every background (0-15) has its pair, so a colour that the
// palette editor picks later has one too. Pair 0 is the terminal's own and is not set.
void InitColorPairs() {
  for (uint32_t background = 0; background < 16; ++background) {
    for (uint32_t foreground = 0; foreground < 8; ++foreground) {
      int pair = static_cast<int>(((background << 3) & 0x7F) | foreground);
      if (pair == 0 || pair >= COLOR_PAIRS) continue;
      init_pair(static_cast<short>(pair), CursesColor(foreground), CursesColor(background));
    }
  }
}

const cchar_t* GraphicGlyph(uint32_t number) {
  switch (number) {
    case 1:
    case 14:
      return WACS_ULCORNER;
    case 2:
    case 15:
      return WACS_TTEE;
    case 3:
    case 16:
      return WACS_URCORNER;
    case 4:
    case 17:
      return WACS_LTEE;
    case 5:
    case 18:
      return WACS_PLUS;
    case 6:
    case 19:
      return WACS_RTEE;
    case 7:
    case 20:
      return WACS_LLCORNER;
    case 8:
    case 21:
      return WACS_BTEE;
    case 9:
    case 22:
      return WACS_LRCORNER;
    case 11:
    case 23:
      return WACS_HLINE;
    case 12:
    case 24:
      return WACS_VLINE;
    case 25:
    case 29:
      return WACS_UARROW;
    case 26:
    case 30:
      return WACS_DARROW;
    case 27:
      return WACS_LARROW;
    case 28:
      return WACS_RARROW;
    default:
      return WACS_CKBOARD;
  }
}

wchar_t GraphicSubstitute(uint32_t number) {
  if (number == 0 || number == 10 || number == 13) return L':';
  if (number == 11 || number == 23) return L'-';
  if (number == 12 || number == 24) return L'|';
  if (number == 25 || number == 29) return L'^';
  if (number == 26 || number == 30) return L'v';
  if (number == 27) return L'<';
  if (number == 28) return L'>';
  return L'+';
}

void SetAttribute(uint32_t attribute) {
  if (attribute == lastColor) return;
  wattrset(stdscr, A_NORMAL);
  if (PrvPhyIsColorMonitor() != 0 && COLOR_PAIRS > 0) {
    int pair = static_cast<int>(((attribute & 7) | ((attribute & 0xF0) >> 1)) %
                                static_cast<uint32_t>(COLOR_PAIRS));
    wattron(stdscr, COLOR_PAIR(pair));
  }
  if ((attribute & WIN_ATTR_BRIGHT) != 0) wattron(stdscr, A_BOLD);
  lastColor = attribute;
}

void ArmRefresh() {
  refreshDeadline.store(NowMs() + kRefreshDelayMs, std::memory_order_relaxed);
  if (!refreshArmed.exchange(true))
    SUP_IGNORE_STATUS(SvcQueueTimerCall(refreshTimer, kRefreshDelayMs));
}

// One deadline and one timer: each cell only moves the deadline; the timer, when it comes
// early, waits out the rest and then refreshes once.
uint32_t RefreshTimer(uint32_t, SVC_VARIANT*) {
  uint32_t now = NowMs();
  uint32_t deadline = refreshDeadline.load(std::memory_order_relaxed);
  int32_t left = static_cast<int32_t>(deadline - now);
  if (refreshArmed.load() && left > 0) {
    SUP_IGNORE_STATUS(SvcQueueTimerCall(refreshTimer, static_cast<uint32_t>(left)));
    return 0;
  }
  refreshArmed.store(false);
  {
    CursesLock hold;
    wrefresh(stdscr);
  }
  if (!refreshArmed.load()) SUP_IGNORE_STATUS(SvcSetTimerFrequency(refreshTimer, 0));
  return 0;
}

// The kernel keeps every asynchronous signal blocked in all its threads, so a resize signal
// is taken from a descriptor that the key wait watches, never by a handler: the read on the
// user-interface thread redraws, where the curses lock can be taken.
uint32_t WatchResizes() {
  sigset_t resize;
  sigemptyset(&resize);
  sigaddset(&resize, SIGWINCH);
  if (pthread_sigmask(SIG_BLOCK, &resize, &previousMask) != 0) return SVC_OPEN_FAILED;
  resizeFd = signalfd(-1, &resize, SFD_NONBLOCK | SFD_CLOEXEC);
  if (resizeFd >= 0) return SVC_OK;
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return SVC_OPEN_FAILED;
}

void StopWatchingResizes() {
  if (resizeFd < 0) return;
  close(resizeFd);
  resizeFd = -1;
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void Stop() {
  if (refreshTimer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(refreshTimer));
  refreshTimer = 0;
  {
    CursesLock hold;
    werase(stdscr);
    wrefresh(stdscr);
    endwin();
  }
  ResetTerminal();
  if (startModesSaved) SUP_IGNORE_STATUS(tcsetattr(STDIN_FILENO, TCSADRAIN, &startModes));
  startModesSaved = false;
  StopWatchingResizes();
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(winLock, &winLockPin));
  winLock = 0;
  winLockPin = nullptr;
  refreshArmed.store(false);
}

uint32_t Init(uint32_t* rows, uint32_t* columns, uint32_t* isColor) {
  uint32_t status = SvcAllocateResourceLockEx("unxWinLock", &winLock, &winLockPin);
  if (status != 0) return status;
  status = WatchResizes();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(winLock, &winLockPin));
    winLock = 0;
    winLockPin = nullptr;
    return status;
  }
  startModesSaved = tcgetattr(STDIN_FILENO, &startModes) == 0;
  ChooseTerm();
  ChooseLocale();
  // Escape arrives at once; a function key's sequence comes in one piece from the terminal.
  set_escdelay(0);
  ResetTerminal();
  {
    CursesLock hold;
    initscr();
    *isColor = has_colors() ? 1 : 0;
    if (*isColor != 0) {
      start_color();
      InitColorPairs();
    }
    scrollok(stdscr, FALSE);
    noecho();
    cbreak();
    raw();
    nodelay(stdscr, TRUE);
    keypad(stdscr, TRUE);
    wrefresh(stdscr);
    wclear(stdscr);
    char kf24[] = "kf24";
    const char* described = tigetstr(kf24);
    functionKeys24 = described != nullptr && described != reinterpret_cast<char*>(-1);
    *rows = static_cast<uint32_t>(LINES);
    *columns = static_cast<uint32_t>(COLS);
  }
  supportAltChars = 1;
  lastColor = 0xFFFFF;
  lastCursorOn = 1;
  status = SvcAllocateTimer(RefreshTimer, "WnIo: Refresh timer", kFirstRefreshMs, 0, nullptr,
                            &refreshTimer);
  if (status != 0) {
    refreshTimer = 0;
    Stop();
    return status;
  }
  return 0;
}

void Out(uint32_t offset, uint32_t attribute, uint32_t character) {
  uint32_t row = offset / WinColumns;
  uint32_t column = offset % WinColumns;
  {
    CursesLock hold;
    auto lines = static_cast<uint32_t>(LINES);
    auto cols = static_cast<uint32_t>(COLS);
    if (row >= lines || column >= cols) return;
    if (row == lines - 1 && column == cols - 1) return;
    // The right half of a double-width character is the left half's second column.
    if ((attribute & WIN_ATTR_RIGHT_HALF) != 0) return;
    if (character >= WIN_GRAPHIC && (character & 0xFF) >= WIN_GRAPHIC_NOTHING) return;
    SetAttribute(attribute);
    if (wmove(stdscr, static_cast<int>(row), static_cast<int>(column)) == ERR) return;
    if (character >= WIN_GRAPHIC) {
      uint32_t number = character & 0xFF;
      if (supportAltChars != 0) {
        wadd_wch(stdscr, GraphicGlyph(number));
        ArmRefresh();
        return;
      }
      character = static_cast<uint32_t>(GraphicSubstitute(number));
    }
    wchar_t text[2] = {static_cast<wchar_t>(WinPrintableCharacter(character)), L'\0'};
    cchar_t cell;
    if (setcchar(&cell, text, A_NORMAL, 0, nullptr) == OK) wadd_wch(stdscr, &cell);
  }
  ArmRefresh();
}

struct KeyEntry {
  int value;
  uint32_t code;
};

// Keys that curses reports as function keys.
constexpr KeyEntry kFunctionKeys[] = {
    {KEY_CANCEL, WIN_KEY_ESCAPE},  {KEY_EXIT, WIN_KEY_ESCAPE},   {KEY_BACKSPACE, 8},
    {KEY_UP, WIN_KEY_UP},          {KEY_DOWN, WIN_KEY_DOWN},     {KEY_LEFT, WIN_KEY_LEFT},
    {KEY_RIGHT, WIN_KEY_RIGHT},    {KEY_HOME, WIN_KEY_HOME},     {KEY_END, WIN_KEY_END},
    {KEY_BTAB, WIN_KEY_SHIFT_TAB}, {KEY_PPAGE, WIN_KEY_PAGE_UP}, {KEY_NPAGE, WIN_KEY_PAGE_DOWN},
    {KEY_IL, WIN_KEY_INSERT},      {KEY_IC, WIN_KEY_INSERT},     {KEY_DL, WIN_KEY_DELETE},
    {KEY_DC, WIN_KEY_DELETE},      {KEY_HELP, WIN_KEY_F1},       {KEY_MARK, 0x3F00},
    {KEY_SAVE, WIN_KEY_F10},       {KEY_ENTER, WIN_KEY_F10},
};

// Characters that stand for keys. The five printable ones are function keys except while a
// field reads text, where they are typed.
constexpr KeyEntry kCharacterKeys[] = {
    {1, WIN_KEY_ALERT},
    {10, WIN_KEY_ENTER},
    {13, WIN_KEY_ENTER},
    {27, WIN_KEY_ESCAPE},
    {17, WIN_KEY_ESCAPE},
    {26, WIN_KEY_ESCAPE},
    {24, WIN_KEY_ESCAPE},
    {3, WIN_KEY_ESCAPE},
    {5, 5},  // Ctrl+E, a program's exit key
    {8, 8},
    {9, 9},
    {12, 12},
    {127, WIN_KEY_DELETE},
};
constexpr KeyEntry kPrintableKeys[] = {
    {'[', 0x3F00}, {']', 0x4000}, {'=', 0x4200}, {'`', WIN_KEY_F10}, {'?', WIN_KEY_F1},
};

bool Lookup(const KeyEntry* table, size_t count, int value, uint32_t* code) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].value == value) {
      *code = table[i].code;
      return true;
    }
  }
  return false;
}

bool MapFunctionKey(int value, uint32_t* code) {
  if (value >= KEY_F(1) && value <= KEY_F(10)) {
    *code = WIN_KEY_F1 + static_cast<uint32_t>(value - KEY_F(1)) * 0x100;
    return true;
  }
  // Where the terminal describes 24 function keys, the shifted ones are 13 to 22.
  int firstShifted = functionKeys24 ? KEY_F(13) : KEY_F(11);
  if (value >= firstShifted && value < firstShifted + 10) {
    *code = WIN_KEY_F11 + static_cast<uint32_t>(value - firstShifted) * 0x100;
    return true;
  }
  return Lookup(kFunctionKeys, std::size(kFunctionKeys), value, code);
}

bool MapCharacter(wint_t value, uint32_t* code) {
  int v = static_cast<int>(value);
  if (Lookup(kCharacterKeys, std::size(kCharacterKeys), v, code)) return true;
  if (PrvTextKeys() == 0 && Lookup(kPrintableKeys, std::size(kPrintableKeys), v, code)) {
    return true;
  }
  if (value < 32 || (value >= 0x80 && value < 0xA0)) return false;
  *code = static_cast<uint32_t>(value);
  return true;
}

// A resize seen since the last read: the terminal's new size is asked for and the screen
// is drawn again from the window model. A failing query changes nothing.
void FollowResize() {
  bool resized = false;
  signalfd_siginfo signal;
  while (read(resizeFd, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal)) {
    resized = true;
  }
  if (!resized) return;
  winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return;
  {
    CursesLock hold;
    resizeterm(size.ws_row, size.ws_col);
    wclear(stdscr);
  }
  SUP_IGNORE_STATUS(WinUpdateScreen());
}

uint32_t In(uint32_t* key) {
  FollowResize();
  for (;;) {
    wint_t value = 0;
    int kind = ERR;
    {
      CursesLock hold;
      kind = wget_wch(stdscr, &value);
    }
    if (kind == ERR) return WIN_NO_KEY;
    if (kind == KEY_CODE_YES) {
      if (static_cast<int>(value) == KEY_RESIZE) continue;
      if (MapFunctionKey(static_cast<int>(value), key)) return 0;
      continue;
    }
    if (MapCharacter(value, key)) return 0;
  }
}

void CursorOn() {
  if (lastCursorOn == 1) return;
  CursesLock hold;
  curs_set(1);
  lastCursorOn = 1;
}

void CursorOff() {
  if (lastCursorOn == 0) return;
  CursesLock hold;
  curs_set(0);
  lastCursorOn = 0;
}

void CursorPosition(uint32_t row, uint32_t column) {
  CursesLock hold;
  auto lines = static_cast<uint32_t>(LINES);
  auto cols = static_cast<uint32_t>(COLS);
  if (row >= lines || column >= cols || (row == lines - 1 && column == cols - 1)) return;
  wmove(stdscr, static_cast<int>(row), static_cast<int>(column));
}

// The terminal hung up: the program ends as the terminal's hangup signal would end it. The
// kernel blocks that signal in every thread, and a key wait on a closed terminal would
// otherwise return at once for ever.
[[noreturn]] void HangUp() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  signal(SIGHUP, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
  raise(SIGHUP);
  _exit(128 + SIGHUP);
}

// Waits on the terminal and the resize pipe, so a key or a resize ends the wait at once.
void Wait(uint32_t milliseconds) {
  pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {resizeFd, POLLIN, 0}};
  if (poll(ready, 2, static_cast<int>(milliseconds)) > 0 &&
      (ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    HangUp();
  }
}

void Clear() {
  {
    CursesLock hold;
    clearok(stdscr, TRUE);
    wclear(stdscr);
    lastColor = 0xFFFFF;
  }
  ArmRefresh();
}

constexpr WinScreenDriver kCursesDriver = {Init,      Stop,           Out,  In,   CursorOn,
                                           CursorOff, CursorPosition, Wait, Clear};

}  // namespace

const WinScreenDriver* WinCursesDriver() {
  return &kCursesDriver;
}
