// The console window library's screen update against bare ncurses on a 200 x 60 pseudo-terminal:
// 20 overlapping framed windows whose every client cell changes each iteration, then
// WinUpdateScreen, through the library's ncurses driver; against a bare ncurses program (this
// one, started again as the yardstick, newterm on the same terminal) writing the same screen's
// cells and refreshing. A thread drains the terminal so no write blocks. Each iteration takes
// both in turn, which goes first alternating; the yardstick times itself and reports its cell
// writes and its refresh apart.
// The library hands the terminal write to its refresh timer, which coalesces the updates of a
// quarter second into one and so runs off the caller's path: the product pass is the caller's
// cost of an update. Counters: each side's milliseconds per pass, the yardstick's share in cell
// writes, and the product's time over the yardstick's whole pass ("ratio", goal 1.5) and over
// its cell writes alone ("ratio_cells").
#include <benchmark/benchmark.h>
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cui/win.h"
#include "service_tree.h"
#include "sup/kernel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 60;
constexpr int kColumns = 200;
constexpr int kWindows = 20;
constexpr int kViewRows = 16;
constexpr int kViewColumns = 60;
constexpr int kReplyWaitMs = 10000;
constexpr char kYardstickFlag[] = "--cui-yardstick";
constexpr char kTerm[] = "xterm-256color";
// The yardstick's descriptors: the pass numbers it is sent, and its timings back.
constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;

// Where window i's frame begins; the client area lies one cell inside it.
int FrameRow(int i) {
  return (i % 5) * 9 + (i / 5) % 2 * 3;
}
int FrameColumn(int i) {
  return (i * 37) % 130 + (i / 10) * 5;
}

// The client cell of window i at (row, column) in pass n: every cell changes every pass.
char ClientChar(int i, int row, int column, uint64_t n) {
  return static_cast<char>('A' + (static_cast<uint64_t>(i * 7 + row * 3 + column) + n) % 26);
}

// ---- The yardstick: bare ncurses ------------------------------------------------------------

// A screen cell as the yardstick writes it: a glyph and the pair of its window (0 background).
struct Cell {
  const cchar_t* glyph = nullptr;
  wchar_t text = 0;
  short pair = 0;
};

// Composes pass n's screen the way the windows overlap: background, then each window's frame
// and client cells in the order they were opened, the last opened on top.
void Compose(uint64_t n, std::vector<Cell>* screen) {
  screen->assign(static_cast<size_t>(kRows * kColumns), Cell{WACS_CKBOARD, 0, 0});
  for (int i = 0; i < kWindows; ++i) {
    const int top = FrameRow(i);
    const int left = FrameColumn(i);
    const auto pair = static_cast<short>(1 + i % 7);
    for (int r = 0; r < kViewRows + 2; ++r) {
      for (int c = 0; c < kViewColumns + 2; ++c) {
        Cell& cell = (*screen)[static_cast<size_t>((top + r) * kColumns + left + c)];
        cell = Cell{nullptr, 0, pair};
        const bool edgeRow = r == 0 || r == kViewRows + 1;
        const bool edgeColumn = c == 0 || c == kViewColumns + 1;
        if (edgeRow && edgeColumn) {
          cell.glyph = r == 0 ? (c == 0 ? WACS_ULCORNER : WACS_URCORNER)
                              : (c == 0 ? WACS_LLCORNER : WACS_LRCORNER);
        } else if (edgeRow) {
          cell.glyph = WACS_HLINE;
        } else if (edgeColumn) {
          cell.glyph = WACS_VLINE;
        } else {
          cell.text = static_cast<wchar_t>(ClientChar(i, r - 1, c - 1, n));
        }
      }
    }
  }
}

double SecondsSince(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs on its terminal (descriptors 0 and 1) until the command pipe closes: for each pass
// number, composes the screen (untimed), writes every cell, refreshes, and replies with the
// seconds of the writes and of the refresh.
int RunYardstick() {
  setlocale(LC_CTYPE, "C.UTF-8");
  SCREEN* screen = newterm(kTerm, stdout, stdin);
  if (screen == nullptr) return 2;
  start_color();
  for (short pair = 1; pair < 8; ++pair) init_pair(pair, pair, COLOR_BLACK);
  noecho();
  raw();
  std::vector<Cell> cells;
  uint64_t n = 0;
  while (ReadAll(kCommandFd, &n, sizeof n)) {
    Compose(n, &cells);
    const auto begun = std::chrono::steady_clock::now();
    short pair = -1;
    for (int offset = 0; offset < kRows * kColumns - 1; ++offset) {
      const Cell& cell = cells[static_cast<size_t>(offset)];
      if (cell.pair != pair) {
        pair = cell.pair;
        wattr_set(stdscr, A_NORMAL, pair, nullptr);
      }
      wmove(stdscr, offset / kColumns, offset % kColumns);
      if (cell.glyph != nullptr) {
        wadd_wch(stdscr, cell.glyph);
        continue;
      }
      wchar_t text[2] = {cell.text, L'\0'};
      cchar_t glyph;
      if (setcchar(&glyph, text, A_NORMAL, pair, nullptr) == OK) wadd_wch(stdscr, &glyph);
    }
    const double writes = SecondsSince(begun);
    const auto refreshed = std::chrono::steady_clock::now();
    wrefresh(stdscr);
    const double seconds[2] = {writes, SecondsSince(refreshed)};
    if (write(kReplyFd, seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) break;
  }
  endwin();
  delscreen(screen);
  return 0;
}

// ---- The run: the terminal, the kernel, the library's windows and the yardstick ---------------

struct World {
  fs::path root;
  int master = -1;
  int slave = -1;
  int stopDrain[2] = {-1, -1};
  std::thread drain;
  int savedIn = -1;
  int savedOut = -1;
  int savedError = -1;
  bool kernel = false;
  bool windows = false;
  std::array<SVC_HANDLE, kWindows> handles = {};
  pid_t yardstick = 0;
  int command = -1;
  int reply = -1;
  std::string failure;
  bool started = false;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> report;
  std::streambuf* coutBefore = nullptr;
};
World g;

// Reads the terminal's output away until told to stop or every slave side has closed.
void Drain() {
  char buffer[1 << 16];
  for (;;) {
    pollfd ready[2] = {{g.master, POLLIN, 0}, {g.stopDrain[0], POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) return;
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        read(g.master, buffer, sizeof buffer) <= 0) {
      return;
    }
  }
}

// The library's calls that start and stop the terminal also run "reset", which finds its
// terminal on the standard descriptors: all three are the pseudo-terminal meanwhile.
template <typename Call>
uint32_t OnTerminal(Call call) {
  dup2(g.slave, STDERR_FILENO);
  uint32_t status = call();
  dup2(g.savedError, STDERR_FILENO);
  return status;
}

std::string SpawnYardstick() {
  int command[2] = {-1, -1};
  int reply[2] = {-1, -1};
  if (pipe2(command, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) return "pipes";
  g.command = command[1];
  g.reply = reply[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, g.slave, 0);
  posix_spawn_file_actions_adddup2(&actions, g.slave, 1);
  posix_spawn_file_actions_adddup2(&actions, command[0], kCommandFd);
  posix_spawn_file_actions_adddup2(&actions, reply[1], kReplyFd);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* const argv[] = {self.data(), const_cast<char*>(kYardstickFlag), nullptr};
  int spawned = posix_spawn(&g.yardstick, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(command[0]);
  close(reply[1]);
  return spawned == 0 ? "" : "the yardstick could not be started";
}

std::string Start() {
  winsize size = {};
  size.ws_row = kRows;
  size.ws_col = kColumns;
  if (openpty(&g.master, &g.slave, nullptr, nullptr, &size) != 0) return "no pseudo-terminal";
  fcntl(g.master, F_SETFD, FD_CLOEXEC);
  fcntl(g.slave, F_SETFD, FD_CLOEXEC);
  if (pipe2(g.stopDrain, O_CLOEXEC) != 0) return "pipe";
  g.drain = std::thread(Drain);
  setenv("TERM", kTerm, 1);
  if (std::string failed = SpawnYardstick(); !failed.empty()) return failed;

  g.root = fs::temp_directory_path() / ("kr_cui_bench_" + std::to_string(getpid()));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path bin;
  try {
    bin = service_tree::MakeTree(g.root, service_tree::ProgramDirectory(self), {},
                                 {"krxxxsup.msg", "krxxxerr.msg", "krcuiwin.msg"},
                                 "[configuration]\nnodeName=cuibench\n[debug]\ndebugOutput=\n");
  } catch (const fs::filesystem_error& error) {
    // Without the build's program directory (KR_BIN_DIR) there is no kernel to copy.
    return std::string("the install tree: ") + error.what();
  }
  if (SvcSetPathMap(PATH_MAP_CONFIG, (g.root / "config").c_str()) != SVC_OK) return "profile";
  const std::string program = (bin / self.filename()).string();
  const char* arguments[] = {program.c_str()};
  if (uint32_t status = SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments);
      status != SVC_OK) {
    return "the kernel gave " + std::to_string(status);
  }
  g.kernel = true;

  // The library draws on the standard descriptors; the report goes to the saved output.
  g.savedIn = dup(STDIN_FILENO);
  g.savedOut = dup(STDOUT_FILENO);
  g.savedError = dup(STDERR_FILENO);
  dup2(g.slave, STDIN_FILENO);
  dup2(g.slave, STDOUT_FILENO);
  if (uint32_t status = OnTerminal([] { return WinInitialize(); }); status != 0) {
    return "the window library gave " + std::to_string(status);
  }
  g.windows = true;
  for (int i = 0; i < kWindows; ++i) {
    char title[16];
    std::snprintf(title, sizeof title, "window %d", i);
    if (WinOpen(title, WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, kViewRows, kViewColumns,
                FrameRow(i) + 1, FrameColumn(i) + 1, kViewRows, kViewColumns,
                &g.handles[static_cast<size_t>(i)]) != SVC_OK) {
      return "window " + std::to_string(i);
    }
    // Cells written to a deferred window are stored, and drawn by the screen update alone.
    if (WinBeginDefer(g.handles[static_cast<size_t>(i)]) != SVC_OK) return "defer";
  }
  return "";
}

void Stop() {
  if (g.windows) {
    for (SVC_HANDLE window : g.handles) {
      if (window == 0) continue;
      SUP_IGNORE_STATUS(WinEndDefer(window));
      SUP_IGNORE_STATUS(WinClose(window));
    }
    SUP_IGNORE_STATUS(OnTerminal([] { return WinDeinitialize(); }));
  }
  if (g.savedIn >= 0) dup2(g.savedIn, STDIN_FILENO);
  if (g.savedOut >= 0) dup2(g.savedOut, STDOUT_FILENO);
  if (g.kernel) SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
  if (g.command >= 0) close(g.command);
  if (g.yardstick > 0) {
    int status = 0;
    waitpid(g.yardstick, &status, 0);
  }
  if (g.reply >= 0) close(g.reply);
  if (g.drain.joinable()) {
    SUP_IGNORE_STATUS(write(g.stopDrain[1], "x", 1));
    g.drain.join();
  }
  for (int fd :
       {g.stopDrain[0], g.stopDrain[1], g.slave, g.master, g.savedIn, g.savedOut, g.savedError}) {
    if (fd >= 0) close(fd);
  }
  std::error_code ignored;
  if (!g.root.empty()) fs::remove_all(g.root, ignored);
}

// Pass n's contents into the windows (stored only: they are deferred).
std::string Fill(uint64_t n) {
  char line[kViewColumns + 1];
  for (int i = 0; i < kWindows; ++i) {
    for (int r = 0; r < kViewRows; ++r) {
      for (int c = 0; c < kViewColumns; ++c) line[c] = ClientChar(i, r, c, n);
      line[kViewColumns] = '\0';
      if (WinPutsAt(g.handles[static_cast<size_t>(i)], r, 0, line) != SVC_OK) return "puts";
    }
  }
  return "";
}

// The yardstick's pass n: its seconds of cell writes and of the refresh.
std::string YardstickPass(uint64_t n, double* writes, double* refresh) {
  if (write(g.command, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return "yardstick gone";
  pollfd ready = {g.reply, POLLIN, 0};
  if (poll(&ready, 1, kReplyWaitMs) <= 0) return "the yardstick did not answer";
  double seconds[2] = {};
  if (!ReadAll(g.reply, seconds, sizeof seconds)) return "the yardstick ended";
  *writes = seconds[0];
  *refresh = seconds[1];
  return "";
}

// The terminal takes the standard descriptors at the first run, once the report has decided
// on its colours from the program's own output, which the report then goes to.
void TakeTerminal() {
  g.started = true;
  g.failure = Start();
  if (g.savedOut < 0) return;
  g.report = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(dup(g.savedOut), std::ios::out);
  g.coutBefore = std::cout.rdbuf(g.report.get());
}

void BM_UpdateScreen(benchmark::State& state) {
  if (!g.started) TakeTerminal();
  if (!g.failure.empty()) {
    state.SkipWithError(g.failure.c_str());
    return;
  }
  double product = 0;
  double writes = 0;
  double refresh = 0;
  uint64_t n = 0;
  bool productFirst = true;
  for (auto _ : state) {
    ++n;
    std::string failed = Fill(n);
    for (const bool isProduct : {productFirst, !productFirst}) {
      if (!failed.empty()) break;
      if (isProduct) {
        const auto begun = std::chrono::steady_clock::now();
        if (WinUpdateScreen() != SVC_OK) failed = "update";
        const double seconds = SecondsSince(begun);
        product += seconds;
        state.SetIterationTime(seconds);
      } else {
        double passWrites = 0;
        double passRefresh = 0;
        failed = YardstickPass(n, &passWrites, &passRefresh);
        writes += passWrites;
        refresh += passRefresh;
      }
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    productFirst = !productFirst;
  }
  const double passes = static_cast<double>(state.iterations());
  const double yardstick = writes + refresh;
  state.counters["product_ms"] = product / passes * 1e3;
  state.counters["yardstick_ms"] = yardstick / passes * 1e3;
  state.counters["yardstick_writes_ms"] = writes / passes * 1e3;
  state.counters["ratio"] = yardstick > 0 ? product / yardstick : 0;
  state.counters["ratio_cells"] = writes > 0 ? product / writes : 0;
}
BENCHMARK(BM_UpdateScreen)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kYardstickFlag) == 0) return RunYardstick();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::cout.flush();
  if (g.coutBefore != nullptr) std::cout.rdbuf(g.coutBefore);
  g.report.reset();
  Stop();
  benchmark::Shutdown();
  return 0;
}
