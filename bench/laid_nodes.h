// Both nodes of the benchmarks that run the Windows node beside the catalog server: krlinsdr
// from a tree scripts/lay-tree lays out in a temporary folder of the bench's own, and krwinsdr
// on a stand-in world below that tree which scripts/lay-win-tree lays out, each started once
// its tree is ready and waited for until the catalog's drive and the node's file-system agent
// are registered. The steps are apart so that a bench can lay its world's files down before
// the Windows tree is laid out and change the node's profile before it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "laid_tree.h"
#include "loopback.h"
#include "service_tree.h"

namespace laid_nodes {

namespace fs = std::filesystem;

constexpr int kStartBoundMs = 120000;
constexpr auto kRegistrationBound = std::chrono::seconds(120);
constexpr auto kSetUpStep = std::chrono::milliseconds(50);  // set-up only, outside the figures

struct Nodes {
  fs::path base;
  fs::path tree;
  fs::path world;
  loopback::Child catalog;
  loopback::Child windows;
  uint32_t port = 0;

  fs::path Volume(const char* letter) const { return world / "volumes" / letter; }
  fs::path WindowsTree() const { return Volume("c") / "KRBackup"; }
  fs::path Built() const {
    return service_tree::ProgramDirectory(fs::canonical("/proc/self/exe").parent_path());
  }

  // A new folder named after `prefix` with the catalog server's tree, krlinsdr running; an
  // empty text, or what failed.
  std::string StartCatalog(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return "no bench folder";
    base = fs::canonical(pattern);
    tree = base / "tree";
    world = tree / "win";
    port = loopback::FreePort();
    fs::create_directories(tree / "config");
    std::ofstream(tree / "config" / "krconfig.ini") << "[debug]\ndebugOutput=REGISTRAR\n";
    if (!laid_tree::RunTool({KR_LAY_TREE, Built().string(), tree.string(), std::to_string(port)}))
      return "scripts/lay-tree failed";
    service_tree::MakeRoot(tree / "root", base);
    if (!catalog.Start({(tree / "lin" / "x86_64" / "krlinsdr").string()},
                       {"KR_SERVICE_ROOT=" + (tree / "root").string()}, "krlinsdr: running",
                       kStartBoundMs))
      return "krlinsdr did not start: " + catalog.Seen();
    return "";
  }

  std::string LayWindows() const {
    if (!laid_tree::RunTool({KR_LAY_WIN_TREE, KR_WIN_BIN_DIR, Built().string(), world.string(),
                             std::to_string(port), std::to_string(loopback::FreePort())}))
      return "scripts/lay-win-tree failed";
    return "";
  }

  std::string StartWindows() {
    if (!windows.Start(
            {"/usr/bin/env", "-C", world.string(),
             (WindowsTree() / "bin" / "win" / "krwinsdr").string(), "-debug.debugOutput=REGISTRAR"},
            {"KR_W32SIM_WORLD=" + world.string()}, "krwinsdr: running", kStartBoundMs))
      return "krwinsdr did not start: " + windows.Seen();
    const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
    while (
        !laid_tree::LogHas(tree / "log", "Reg: Successfully registered object lib1 - Device 1") ||
        !laid_tree::LogHas(WindowsTree() / "log", "Reg: Successfully registered object ofs")) {
      if (std::chrono::steady_clock::now() > deadline)
        return "the nodes did not register their drive and agent";
      std::this_thread::sleep_for(kSetUpStep);
    }
    return "";
  }

  // Both nodes stopped and the folder removed, unless the environment variable `keep` is set.
  void Stop(const char* keep) {
    windows.Terminate();
    windows.Stop();
    catalog.Terminate();
    catalog.Stop();
    std::error_code ignored;
    if (!base.empty() && std::getenv(keep) == nullptr) fs::remove_all(base, ignored);
  }
};

}  // namespace laid_nodes
