// Nodes of the benchmarks that run krlinsdr from a tree scripts/lay-tree lays out: the tool
// run, the tree's root stand-in, the profile and log reads, the requests the node's session
// trace shows it received, and the client in this process logged in as the administrator with
// the tree's initial password.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/view.h"
#include "loopback.h"
#include "service_tree.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace laid_tree {

namespace fs = std::filesystem;

// Runs a program by its argument vector to its end: whether it exited with 0.
inline bool RunTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> texts = arguments;
  std::vector<char*> vector;
  for (std::string& text : texts) vector.push_back(text.data());
  vector.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, texts[0].c_str(), nullptr, nullptr, vector.data(), environ) != 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool LogHas(const fs::path& logs, const std::string& text) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(logs, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

using Requests = std::map<std::string, uint64_t>;

// A request's kind: the catalog's by its command number, another service's by both numbers.
inline std::string KindOf(uint32_t service, uint32_t command) {
  if (service == DTB_SERVICE) return "dtb_" + std::to_string(command);
  char text[40];
  std::snprintf(text, sizeof text, "0x%08x_%u", service, command);
  return text;
}

// A task signal's kind: its code.
inline std::string SignalKind(uint32_t code) {
  return "signal_" + std::to_string(code);
}

// The requests the node's session trace shows it received, by service and command, and the
// task signals that the device controller's restore and verify tasks trace as they send them,
// by code.
inline Requests ReceivedRequests(const fs::path& logs) {
  constexpr char kLine[] = "Ses: Received request from ";
  constexpr char kSignal[] = "Dcs: Signal ";
  Requests requests;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(logs, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t signal = line.find(kSignal);
      if (signal != std::string::npos) {
        ++requests[SignalKind(static_cast<uint32_t>(
            std::strtoul(line.c_str() + signal + sizeof kSignal - 1, nullptr, 16)))];
        continue;
      }
      if (line.find(kLine) == std::string::npos) continue;
      const size_t service = line.find("svcId=");
      if (service == std::string::npos) continue;
      const uint32_t serviceId =
          static_cast<uint32_t>(std::strtoul(line.c_str() + service + 6, nullptr, 16));
      const size_t command = line.find("cmdId=", service);
      if (command == std::string::npos) continue;
      ++requests[KindOf(
          serviceId, static_cast<uint32_t>(std::strtoul(line.c_str() + command + 6, nullptr, 16)))];
    }
  }
  return requests;
}

// Where each file of the node's logs ended at one moment, so that a later read takes only
// what was written since.
using LogMark = std::map<fs::path, std::streamoff>;

inline LogMark MarkLogs(const fs::path& logs) {
  LogMark mark;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(logs, error)) {
    if (entry.is_regular_file())
      mark[entry.path()] = static_cast<std::streamoff>(entry.file_size(error));
  }
  return mark;
}

// The microseconds the catalog took to answer each task signal that the device controller's
// restore and verify tasks ("dcs_<code>") and the data stream's backups ("ods_<code>") traced
// since the mark, by sender and code.
using Answers = std::map<std::string, std::vector<uint64_t>>;

inline Answers SignalAnswers(const fs::path& logs, const LogMark& since) {
  const std::pair<const char*, const char*> kSenders[] = {
      {"Dcs: Answer to signal ", "dcs_"}, {"Ods: Answer to signal ", "ods_"}};
  Answers answers;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(logs, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const auto mark = since.find(entry.path());
    if (mark != since.end()) in.seekg(mark->second);
    for (std::string line; std::getline(in, line);) {
      for (const auto& [text, sender] : kSenders) {
        const size_t at = line.find(text);
        if (at == std::string::npos) continue;
        // The code is hexadecimal from the device controller, decimal from the data stream.
        char* end = nullptr;
        const unsigned long code = std::strtoul(line.c_str() + at + std::strlen(text), &end,
                                                sender[0] == 'd' ? 16 : 10);
        const char* took = std::strstr(end, " in ");
        if (took == nullptr) continue;
        answers[sender + std::to_string(code)].push_back(std::strtoull(took + 4, nullptr, 10));
      }
    }
  }
  return answers;
}

// The client below base/client, naming the node at the port, started as `program` and logged
// in as the administrator with the initial password of the node's tree, which its password file
// holds; what failed, or empty.
inline std::string StartClient(const fs::path& base, const fs::path& built, const fs::path& tree,
                               uint32_t port, const char* program, uint32_t viewType,
                               service_tree::Client* client) {
  const std::string lines =
      "[configuration]\nport=" + std::to_string(port) +
      "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" + std::to_string(port) +
      "\n[debug]\ndebugOutput=\n";
  const fs::path bin = service_tree::MakeTree(
      base / "client", built, {}, {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg", "krxxxdcs.msg"},
      lines);
  if (SvcSetPathMap(PATH_MAP_CONFIG, (base / "client" / "config").c_str()) != SVC_OK)
    return "the client's profile folder was refused";
  const std::string path = (bin / program).string();
  const char* arguments[] = {path.c_str()};
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments);
  if (status != SVC_OK) return "the client's kernel gave " + std::to_string(status);
  client->kernel = true;
  std::string password;
  std::getline(std::ifstream(tree / "admin.password"), password);
  status = EntAllocateContext(&client->context);
  if (status == SVC_OK)
    status = EntLoginEx(client->context, "", "admin", password.c_str(), 0, 0, nullptr);
  if (status != SVC_OK) return "the administrator's login gave " + std::to_string(status);
  status = EntAllocateView(client->context, nullptr, viewType, &client->view);
  if (status != SVC_OK) return "the view gave " + std::to_string(status);
  return "";
}

// The client's view, context and kernel ended, the service stopped, and the folder of the run
// removed unless it is kept.
inline void Stop(service_tree::Client* client, loopback::Child* service, const fs::path& base,
                 bool keep) {
  if (client->view != 0) SUP_IGNORE_STATUS(EntReleaseView(client->view));
  if (client->context != 0) SUP_IGNORE_STATUS(EntReleaseContext(client->context));
  if (client->kernel) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  service->Terminate();
  service->Stop();
  std::error_code ignored;
  if (!base.empty() && !keep) fs::remove_all(base, ignored);
}

}  // namespace laid_tree
