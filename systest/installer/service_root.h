// What the installer's end-to-end tests share: a root of the test's own beneath which the
// service calls reach the system (its service folders, stand-ins for the system's tools, the
// running processes and a way through to the temporary folders), the files' digests, and the
// product's console job command run to its end as the administrator.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_tree.h"

namespace service_root {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void WriteScript(const fs::path& path, const std::string& body) {
  WriteAll(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A file's size and FNV-1a digest: the programs are large, and a difference must print short.
inline std::string Digest(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char byte : bytes) hash = (hash ^ static_cast<uint8_t>(byte)) * 1099511628211ull;
  char text[48];
  std::snprintf(text, sizeof text, "%zu bytes, %016llx", bytes.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

// A process that has ended, reaped here when it was this test's (as subreaper) to reap.
inline bool Ended(pid_t pid) {
  return kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) == pid;
}

// The system folders service control reaches beneath `root`, stand-ins for the system's tools
// (a started service's output goes to `output`), the running processes as /proc shows them,
// and a way through to the temporary folders of `folder`.
inline void Make(const fs::path& root, const fs::path& folder, const fs::path& output) {
  for (const char* dir : {"etc/init.d", "etc/rc0.d", "etc/rc2.d", "etc/rc3.d", "etc/rc5.d",
                          "etc/rc6.d", "var/run", "var/lock/subsys"}) {
    fs::create_directories(root / dir);
  }
  WriteScript(root / "sbin/insserv", "exit 0\n");
  WriteScript(root / "usr/bin/setsid", "\"$2\" >>'" + output.string() + "' 2>&1 </dev/null &\n");
  fs::create_directory_symlink("/proc", root / "proc");
  const fs::path top = *(++folder.begin());
  fs::create_directory_symlink(fs::path("/") / top, root / top);
}

// krlinjob of a product's program folder as the administrator, beneath the root, to its end:
// its exit status and its lines. The password goes through a file of mode 0600.
inline int Job(const fs::path& programs, const fs::path& root, const fs::path& passwordFile,
               const std::string& password, const std::vector<std::string>& command,
               std::chrono::steady_clock::duration bound, std::vector<std::string>* lines) {
  if (!fs::exists(passwordFile)) {
    WriteAll(passwordFile, password + "\n");
    fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::vector<std::string> arguments{"--user", "admin", "--password-file", passwordFile.string()};
  arguments.insert(arguments.end(), command.begin(), command.end());
  program_tree::Process job;
  lines->clear();
  if (!job.Start(program_tree::Launch{programs / "krlinjob", {}, root}, arguments)) return -1;
  job.CloseInput();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::vector<std::string> more = job.ReadToEnd();
    lines->insert(lines->end(), more.begin(), more.end());
    const int exitCode = job.WaitForExit();
    if (exitCode == -1 && job.Pid() > 0 && std::chrono::steady_clock::now() < deadline) continue;
    const std::vector<std::string> rest = job.ReadToEnd();
    lines->insert(lines->end(), rest.begin(), rest.end());
    return exitCode;
  }
}

}  // namespace service_root
