// The product's programs as separate processes: an install tree of the test's own with the
// programs, the shared library, the catalogs and a profile bound to localhost on the test's
// port, and a child process started from it with its output on a pipe. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"

extern char** environ;

namespace program_tree {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;

// Programs and the shared library in lin/x86_64, catalogs beside them in resource/, and a system
// profile that binds to localhost on the test's port.
class InstallTree {
 public:
  InstallTree(uint32_t port, const std::vector<std::string>& programs) {
    const fs::path bin = Bin();
    fs::create_directories(bin / "resource");
    fs::create_directories(Path() / "config");
    const fs::path built = catalog_fixture::ProgramDirectory();
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(built / catalog, bin / "resource" / catalog);
    }
    for (const std::string& file : programs) fs::copy_file(built / file, bin / file);
    fs::copy_file(built / "libkrlinsup.so", bin / "libkrlinsup.so");
    std::ofstream(Profile()) << kernel_tree::LoopbackProfile(port);
    // The service's driver manager reads the autodetection profile; this tree detects nothing.
    std::ofstream(Path() / "config" / "krdetect.ini") << "";
    // The service's system folders (its control block goes to var/run) beneath a root of the
    // tree's own, with the running processes and the temporary folders reachable through it.
    const fs::path root = Root();
    fs::create_directories(root / "var/run");
    fs::create_directory_symlink("/proc", root / "proc");
    const fs::path top = *(++Path().begin());
    fs::create_directory_symlink(fs::path("/") / top, root / top);
  }

  const fs::path& Path() const { return tree_.path(); }
  fs::path Bin() const { return Path() / "lin" / "x86_64"; }
  fs::path Profile() const { return Path() / "config" / "krconfig.ini"; }
  // The root beneath which a program of this tree reaches the system.
  fs::path Root() const { return Path() / "root"; }

 private:
  osux_fixture::TempDir tree_;
};

// How a child is started: the name it is started by (a path relative to the working
// directory, or absolute), the working directory (empty: the test's), and the root beneath
// which it reaches the system.
struct Launch {
  fs::path program;
  fs::path directory;
  fs::path root;
  // As from a shell: no signal blocked and each at its default. A test that has run the kernel
  // has signals blocked, which a child inherits otherwise.
  bool cleanSignals = false;
  // Further variables of the child's environment, "NAME=VALUE".
  std::vector<std::string> environment{};
};

// A child process with its standard input and output on pipes, standard error on the output.
class Process {
 public:
  // A process still running is asked to stop, so a service removes its control block; one
  // that does not end within the bound is killed.
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool ended =
          handle_fixture::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    CloseInput();
    if (output_ >= 0) close(output_);
  }

  // A program of an install tree: it reaches the system through that tree's own root.
  bool Start(const fs::path& program, const std::vector<std::string>& arguments) {
    return Start({program, {}, program.parent_path().parent_path().parent_path() / "root"},
                 arguments);
  }

  bool Start(const Launch& launch, const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The program's name is resolved in the new working directory, as a shell would.
    if (!launch.directory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, launch.directory.c_str());
    }
    std::vector<std::string> texts = {launch.program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> vector;
    for (std::string& text : texts) vector.push_back(text.data());
    vector.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      variables.emplace_back(*variable);
    }
    variables.push_back("KR_SERVICE_ROOT=" + launch.root.string());
    variables.insert(variables.end(), launch.environment.begin(), launch.environment.end());
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (launch.cleanSignals) {
      sigset_t none;
      sigset_t all;
      sigemptyset(&none);
      sigfillset(&all);
      posix_spawnattr_setsigmask(&attributes, &none);
      posix_spawnattr_setsigdefault(&attributes, &all);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    int result = posix_spawn(&pid_, texts[0].c_str(), &actions, &attributes, vector.data(),
                             environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (result != 0) pid_ = -1;
    return result == 0;
  }

  // The next whole line that starts with `prefix` (earlier lines are kept in `Seen`); empty
  // when the output ended or the bound ran out first.
  std::string WaitForLine(const std::string& prefix) {
    for (;;) {
      size_t end = buffer_.find('\n');
      while (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
        end = buffer_.find('\n');
      }
      if (!ReadMore()) return "";
    }
  }

  // The lines not read yet, up to the end of the output (or the bound); kept in `Seen` too.
  std::vector<std::string> ReadToEnd() {
    while (ReadMore()) {
    }
    if (!buffer_.empty() && buffer_.back() != '\n') buffer_ += '\n';
    std::vector<std::string> lines;
    for (size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      lines.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    seen_.insert(seen_.end(), lines.begin(), lines.end());
    return lines;
  }

  const std::vector<std::string>& Seen() const { return seen_; }

  // Writes the text whole to the child's standard input.
  bool Send(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t count = write(input_, text.data() + done, text.size() - done);
      if (count <= 0) return false;
      done += static_cast<size_t>(count);
    }
    return true;
  }

  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  pid_t Pid() const { return pid_; }
  // Both reach only a child still running: once reaped, pid_ is -1, and kill(-1) would reach
  // every process of the user.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  void Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  // The exit status, or -1 when the child did not end in time or was killed.
  int WaitForExit() {
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (handle < 0) return -1;
    pollfd watch{handle, POLLIN, 0};
    int ready = poll(&watch, 1, kWaitMs);
    close(handle);
    int status = 0;
    if (ready != 1 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool ReadMore() {
    pollfd watch{output_, POLLIN, 0};
    if (poll(&watch, 1, kWaitMs) != 1) return false;
    char chunk[4096];
    ssize_t count = read(output_, chunk, sizeof chunk);
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
};

}  // namespace program_tree
