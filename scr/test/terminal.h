// A real terminal for the programs a user starts by hand: a tmux server on a socket in the
// test's own folder, one session whose shell the test types command lines into, and the pane's
// text read back. Each line typed ends by signalling a channel of that server, which the test
// waits on with a bound, so nothing waits on the clock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "program_tree.h"

namespace terminal {

namespace fs = std::filesystem;

constexpr char kTmux[] = "/usr/bin/tmux";
constexpr char kSession[] = "test";

class Terminal {
 public:
  // The shell starts in `directory`; the programs started from it reach the system beneath
  // `root`, as from their install tree.
  Terminal(const fs::path& socket, const fs::path& directory, const fs::path& root)
      : socket_(socket), directory_(directory), root_(root) {
    // A wide pane and no configuration of the user's, so lines come back as they were written;
    // the shell's prompt goes (the shell sets its own over the environment's), so what a line
    // shows starts its lines.
    serving_ =
        Tmux({"-f", "/dev/null", "new-session", "-d", "-s", kSession, "-x", "240", "-y", "50", "-c",
              directory.string(), "-e", "KR_SERVICE_ROOT=" + root.string(), "/bin/sh"}) == 0;
    std::string mark;
    started_ = serving_ && Send("PS1=", &mark);
  }
  ~Terminal() {
    if (serving_) Tmux({"kill-server"});
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Started() const { return started_; }

  // Types the line and Enter and waits, bounded, until the shell has run it: false when it did
  // not end in time, else the lines it showed.
  bool Type(const std::string& line, std::vector<std::string>* shown) {
    std::string mark;
    if (!Send(line, &mark)) return false;
    const std::vector<std::string> lines = Lines();
    shown->clear();
    bool begun = false;
    for (const std::string& each : lines) {
      if (begun) shown->push_back(each);
      if (each == mark) begun = true;
    }
    while (!shown->empty() && shown->back().empty()) shown->pop_back();
    return begun;
  }

  // The pane's lines from the start of its history, wrapped lines joined, without the blanks
  // that fill each line out.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    if (Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", kSession}, &lines) != 0) return {};
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
  }

 private:
  // Types the line after an echo of a mark of its own and before a signal of the mark's channel,
  // and waits for that signal.
  bool Send(const std::string& line, std::string* mark) {
    *mark = "typed-" + std::to_string(++typed_);
    const std::string signal =
        std::string(kTmux) + " -S " + socket_.string() + " wait-for -S " + *mark;
    const std::string keys = "echo " + *mark + "; " + line + "; " + signal;
    if (Tmux({"send-keys", "-t", kSession, "-l", keys}) != 0) return false;
    if (Tmux({"send-keys", "-t", kSession, "Enter"}) != 0) return false;
    return Tmux({"wait-for", *mark}) == 0;
  }

  // Runs a tmux client of this server to its end: its exit status, or -1 past the bound.
  int Tmux(const std::vector<std::string>& arguments, std::vector<std::string>* output = nullptr) {
    std::vector<std::string> all = {"-S", socket_.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    program_tree::Process client;
    // The server is forked from the first client: it must answer its signals and its stop.
    if (!client.Start({kTmux, directory_, root_, true}, all)) return -1;
    client.CloseInput();
    std::vector<std::string> lines = client.ReadToEnd();
    if (output != nullptr) *output = std::move(lines);
    return client.WaitForExit();
  }

  fs::path socket_;
  fs::path directory_;
  fs::path root_;
  bool serving_ = false;
  bool started_ = false;
  unsigned typed_ = 0;
};

}  // namespace terminal
