// A console program in a tmux pane on a private server of the test's own: the test sends it
// keys and reads the pane back. The pane's output is copied to a FIFO, so every wait for the
// pane to change wakes on its output and is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pane {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(30);
// A re-read of the pane when its output stayed quiet, in case tmux copied the output before it
// drew it.
constexpr int kRecheckMs = 250;

inline int LeftMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Lines without their trailing blanks, and no trailing empty lines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The top-left `rows` by `columns` of a screen of single-width characters.
inline std::vector<std::string> TopLeft(std::vector<std::string> lines, size_t rows,
                                        size_t columns) {
  if (lines.size() > rows) lines.resize(rows);
  for (auto& line : lines) {
    size_t at = 0;
    for (size_t column = 0; at < line.size() && column < columns; ++column) {
      do ++at;
      while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80);
    }
    line.erase(at);
    line.erase(line.find_last_not_of(' ') + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server runs from `folder`, which is its home and tmux's temporary folder; its socket's
// name is the test's own.
class Pane {
 public:
  Pane(const fs::path& folder, const std::string& socket) : folder_(folder), socket_(socket) {}
  ~Pane() {
    if (output_ >= 0) close(output_);
  }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  // A session of `columns` by `rows` running the command in the folder, with the settings file.
  bool Start(const fs::path& settings, int columns, int rows, const std::string& command) {
    const fs::path fifo = folder_ / "output";
    if (mkfifo(fifo.c_str(), 0600) != 0) return false;
    output_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (output_ < 0) return false;
    if (!Tmux({"-f", settings.string(), "new-session", "-d", "-s", kSession, "-x",
               std::to_string(columns), "-y", std::to_string(rows), "-c", folder_.string(),
               command})) {
      return false;
    }
    started_ = true;
    return Tmux({"pipe-pane", "-t", kSession, "-O", "cat > '" + fifo.string() + "'"});
  }

  bool Started() const { return started_; }

  // Ends the server; false when it was not running.
  bool Stop() {
    if (!started_) return false;
    started_ = false;
    return Tmux({"kill-server"});
  }

  // Runs tmux on the test's server; its standard output goes to `out`.
  bool Tmux(std::vector<std::string> arguments, std::string* out = nullptr) {
    arguments.insert(arguments.begin(), {"tmux", "-L", socket_});
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + folder_.string();
    std::string tmp = "TMUX_TMPDIR=" + folder_.string();
    std::string path = std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "");
    std::string locale = "LC_ALL=C.UTF-8";
    char* const envp[] = {home.data(), tmp.data(), path.data(), locale.data(), nullptr};
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    pid_t child = 0;
    int spawned = posix_spawnp(&child, "tmux", &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[1]);
    std::string text;
    auto deadline = Clock::now() + kBound;
    bool whole = false;
    while (spawned == 0) {
      pollfd ready = {pipe[0], POLLIN, 0};
      if (poll(&ready, 1, LeftMs(deadline)) <= 0) break;
      char buffer[4096];
      ssize_t n = read(pipe[0], buffer, sizeof buffer);
      if (n <= 0) {
        whole = n == 0;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    close(pipe[0]);
    if (spawned != 0) return false;
    if (!whole) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (out != nullptr) *out = text;
    return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Reads the pane into `Shown()`.
  bool Capture() {
    std::string text;
    if (!Tmux({"capture-pane", "-p", "-t", kSession}, &text)) return false;
    shown_ = Lines(text);
    return true;
  }
  const std::vector<std::string>& Shown() const { return shown_; }
  std::string Text() const { return Joined(shown_); }

  // Waits until the pane passes `done`, waking on the pane's output; the last pane read is left
  // in `Shown()`.
  template <typename Done>
  bool WaitFor(Done done, Clock::duration bound = kBound) {
    auto deadline = Clock::now() + bound;
    for (;;) {
      if (!Capture()) return false;
      if (done(shown_)) return true;
      int left = LeftMs(deadline);
      if (left == 0) return false;
      pollfd ready = {output_, POLLIN, 0};
      if (poll(&ready, 1, std::min(left, kRecheckMs)) > 0) {
        char buffer[4096];
        while (read(output_, buffer, sizeof buffer) > 0) {
        }
      }
    }
  }
  bool Equals(const std::vector<std::string>& expected) {
    return WaitFor([&](const std::vector<std::string>& lines) { return lines == expected; });
  }
  bool Shows(const std::string& text, Clock::duration bound = kBound) {
    return WaitFor(
        [&](const std::vector<std::string>& lines) {
          return Joined(lines).find(text) != std::string::npos;
        },
        bound);
  }
  bool Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", kSession});
    return Tmux(keys);
  }
  // Clears the pane as the program's own output would, without the program knowing.
  bool Clear() {
    std::string tty;
    if (!Tmux({"display-message", "-p", "-t", kSession, "#{pane_tty}"}, &tty)) return false;
    tty.erase(tty.find_last_not_of('\n') + 1);
    int terminal = open(tty.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return false;
    static constexpr char kClear[] = "\x1b[H\x1b[2J";
    bool written = write(terminal, kClear, sizeof kClear - 1) == sizeof kClear - 1;
    close(terminal);
    return written;
  }
  bool Resize(int columns, int rows) {
    return Tmux({"resize-window", "-t", kSession, "-x", std::to_string(columns), "-y",
                 std::to_string(rows)});
  }
  // Puts the text into the pane as a paste would.
  bool Paste(const std::string& text) {
    const fs::path file = folder_ / "paste";
    std::ofstream(file) << text;
    return Tmux({"load-buffer", file.string()}) && Tmux({"paste-buffer", "-t", kSession});
  }

 private:
  static constexpr char kSession[] = "cui";

  fs::path folder_;
  std::string socket_;
  int output_ = -1;
  bool started_ = false;
  std::vector<std::string> shown_;
};

}  // namespace pane
