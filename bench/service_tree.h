// Install trees of the benchmarks that start krlinsdr and log in to its catalog: lin/x86_64 with
// the programs, libraries and message catalogs named, the profile, a root of the tree's own
// beneath which the service reaches the system, and the first login's password change; and
// the one call that starts such a node and logs in to it.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// The build's program directory: KR_BIN_DIR, else ../bin beside the benchmark at `self`.
inline fs::path ProgramDirectory(const fs::path& self) {
  if (const char* bin = std::getenv("KR_BIN_DIR")) return bin;
  return self.parent_path().parent_path() / "bin";
}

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
  const fs::path bin = tree / "lin" / "x86_64";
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

// Starts a node of the catalog server and the data stream with one agent, the module
// libkrlin<agent>.so built beside the benchmark at `self`, as the data stream's instance
// "odstest", below root, from the build's program directory, and logs in to it as the program
// of self's name; what failed, or empty.
inline std::string StartDataStreamNode(const fs::path& self, const fs::path& root,
                                       const std::string& agent, int boundMs, uint32_t viewType,
                                       loopback::Child* service, Client* client) {
  Node node;
  node.files = {"krlinsdr", "libkrlindtb.so", "libkrlinods.so",
                self.parent_path() / ("libkrlin" + agent + ".so")};
  node.catalogs = {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg", "krxxxods.msg"};
  node.modules = "sup.catalog=catalog,dtb\nsup.ods=ods,ods\nods.1=odstest," + agent + "\n";
  return StartNode(root, ProgramDirectory(self), node, boundMs, self.filename().c_str(), viewType,
                   service, client);
}

// Ends what StartNode made: the client's view, context and kernel, then the service, asked to
// stop as its signal handler expects, and the trees below root.
inline void StopNode(const fs::path& root, loopback::Child* service, Client* client) {
  if (client->view != 0) SUP_IGNORE_STATUS(EntReleaseView(client->view));
  if (client->context != 0) SUP_IGNORE_STATUS(EntReleaseContext(client->context));
  if (client->kernel) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  *client = Client{};
  service->Terminate();
  if (!service->Stop()) std::fprintf(stderr, "krlinsdr did not stop cleanly\n");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// The main of a benchmark program on a node: this program's path in *self, a fresh root below
// the temporary folder named for the program and its process in *root, then `start`, which
// sets *failure for the benchmarks to skip with (a tree that cannot be made sets it too), the
// benchmarks, and `stop`.
inline int RunOnNode(int argc, char** argv, const std::string& name, fs::path* self, fs::path* root,
                     std::string* failure, const std::function<void()>& start,
                     const std::function<void()>& stop) {
  signal(SIGPIPE, SIG_IGN);
  *self = fs::read_symlink("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  *root = fs::temp_directory_path() / ("kr_" + name + "_" + std::to_string(getpid()));
  try {
    fs::create_directories(*root);
    start();
  } catch (const fs::filesystem_error& error) {
    *failure = std::string("the install tree: ") + error.what();
  }
  if (!failure->empty())
    std::fprintf(stderr, "no data stream over loopback: %s\n", failure->c_str());
  benchmark::RunSpecifiedBenchmarks();
  stop();
  benchmark::Shutdown();
  return 0;
}

}  // namespace service_tree
