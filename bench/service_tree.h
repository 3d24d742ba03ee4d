// Install trees of the benchmarks that start krlinsdr and log in to its catalog: bin/lin with
// the programs, libraries and message catalogs named, the profile, a root of the tree's own
// beneath which the service reaches the system, and the first login's password change; and
// the one call that starts such a node and logs in to it.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dtb/context.h"
#include "dtb/status.h"
#include "dtb/view.h"
#include "loopback.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace service_tree {

namespace fs = std::filesystem;

inline void CopyInto(const fs::path& from, const fs::path& folder) {
  fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing);
}

// A root of the tree's own, beneath which its service reaches the system: /proc, and the top
// folder that the tree (an absolute path) lies in.
inline void MakeRoot(const fs::path& root, const fs::path& tree) {
  fs::create_directories(root / "var/run");
  fs::create_directory_symlink("/proc", root / "proc");
  const fs::path top = *(++tree.begin());
  fs::create_directory_symlink(fs::path("/") / top, root / top);
}

// Files given by a relative path come from the build's program directory.
inline fs::path MakeTree(const fs::path& tree, const fs::path& built,
                         const std::vector<fs::path>& files,
                         const std::vector<std::string>& catalogs, const std::string& profile) {
  const fs::path bin = tree / "bin" / "lin";
  fs::create_directories(bin / "resource");
  fs::create_directories(tree / "config");
  CopyInto(built / "libkrlinsup.so", bin);
  for (const fs::path& file : files) CopyInto(file.is_absolute() ? file : built / file, bin);
  for (const std::string& catalog : catalogs) CopyInto(built / catalog, bin / "resource");
  std::ofstream(tree / "config" / "krconfig.ini") << profile;
  std::ofstream(tree / "config" / "krdetect.ini") << "";
  MakeRoot(tree / "root", tree);
  return bin;
}

// The catalog's first login sets the administrator's password, which the warning asks for; the
// handler's user data points to the password.
inline uint32_t AnswerLoginWarning(uint32_t eventId, const SVC_VARIANT* arguments,
                                   SVC_VARIANT* data) {
  if (eventId != DTB_EVENT_LOGIN_WARNING || arguments == nullptr) return SVC_NOT_HANDLED;
  if (arguments[0].value.u32 != DTB_STATUS_PASSWORD_REQUIRED) return SVC_NOT_HANDLED;
  const SVC_GUID user = arguments[2].value.guid;
  const auto* password = static_cast<const std::string*>(data->value.pointer);
  return EntChangePassword(arguments[1].value.handle, &user, "", password->c_str());
}

inline std::string RandomPassword() {
  std::random_device source;
  std::string text = "Bn1-";
  for (int i = 0; i < 16; ++i) text += static_cast<char>('a' + source() % 26);
  return text;
}

// The client side in this process: a tree of its own naming the service at the port, the
// kernel started as a console program of that tree, the first login as the administrator
// (the warning handler sets a password of its own) and a view of the type. It outlives the
// kernel, whose handler reads its password.
struct Client {
  bool kernel = false;
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  std::string password;
};

// What failed, or empty.
inline std::string StartClient(const fs::path& root, const fs::path& built, uint32_t port,
                               const std::string& loopbackLines, const char* program,
                               uint32_t viewType, Client* client) {
  const fs::path bin = MakeTree(
      root / "client", built, {}, {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg", "krxxxdcs.msg"},
      loopbackLines + "databaseServerAddress=127.0.0.1:" + std::to_string(port) +
          "\n[debug]\ndebugOutput=\n");
  if (SvcSetPathMap(PATH_MAP_CONFIG, (root / "client" / "config").c_str()) != SVC_OK)
    return "the client's profile folder gave " + std::to_string(SVC_BAD_ARGUMENT);
  const std::string path = (bin / program).string();
  const char* arguments[] = {path.c_str()};
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments);
  if (status != SVC_OK) return "the client's kernel gave " + std::to_string(status);
  client->kernel = true;
  client->password = RandomPassword();
  SVC_VARIANT password{};
  password.type = SVC_VT_POINTER;
  password.value.pointer = &client->password;
  status =
      SvcAllocateEventHandler(AnswerLoginWarning, "Bench: Login warnings", 0, &password, nullptr);
  if (status == SVC_OK) status = EntAllocateContext(&client->context);
  if (status == SVC_OK) status = EntLoginEx(client->context, "", "admin", "", 0, 0, nullptr);
  if (status != SVC_OK) return "the first login gave " + std::to_string(status);
  status = EntAllocateView(client->context, nullptr, viewType, &client->view);
  if (status != SVC_OK) return "the view gave " + std::to_string(status);
  return "";
}

// A node: krlinsdr as the catalog server with the modules given, from a tree of its own below
// root/server whose root stands in for the system's, on a free loopback port.
struct Node {
  std::vector<fs::path> files;  // programs and modules, as for MakeTree
  std::vector<std::string> catalogs;
  std::string modules;                   // the profile's [modules] lines
  std::string traceClasses;              // the service's debugOutput
  std::vector<std::string> environment;  // of the service, beside its root
  // Run once the server's tree is there, before the service starts: what failed, or empty.
  std::function<std::string()> prepare;
};

// Starts the node's service and the client logged in to it; what failed, or empty.
inline std::string StartNode(const fs::path& root, const fs::path& built, const Node& node,
                             int boundMs, const char* program, uint32_t viewType,
                             loopback::Child* service, Client* client) {
  const uint32_t port = loopback::FreePort();
  const std::string loopbackLines =
      "[configuration]\nport=" + std::to_string(port) + "\nbindTo=localhost\n";
  const fs::path server =
      MakeTree(root / "server", built, node.files, node.catalogs,
               loopbackLines + "isDatabaseServer=yes\n[debug]\ndebugOutput=" + node.traceClasses +
                   "\n[modules]\n" + node.modules);
  if (node.prepare) {
    const std::string failure = node.prepare();
    if (!failure.empty()) return failure;
  }
  std::vector<std::string> environment = node.environment;
  environment.push_back("KR_SERVICE_ROOT=" + (root / "server" / "root").string());
  if (!service->Start({(server / "krlinsdr").string()}, environment, "krlinsdr: running",
                      boundMs)) {
    return "krlinsdr did not start: " + service->Seen();
  }
  return StartClient(root, built, port, loopbackLines, program, viewType, client);
}

}  // namespace service_tree
