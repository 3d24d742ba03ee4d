// Runs a test program as a child with the world in its environment, its output into a file,
// and waits for it on its process descriptor (two minutes at most, then it is killed).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// The child's wait status, or -1 when it could not start or did not end in time.
inline int RunChildWaitStatus(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments, const std::string& world,
                              const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> environment = {"KR_W32SIM_WORLD=" + world};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd ready = {handle, POLLIN, 0};
  const bool ended = handle >= 0 && poll(&ready, 1, 120000) == 1;
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (handle >= 0) close(handle);
  return ended ? status : -1;
}

// Its exit status, or -1 when it did not exit by itself in time.
inline int RunChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::string& world, const std::filesystem::path& output) {
  const int status = RunChildWaitStatus(program, arguments, world, output);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
