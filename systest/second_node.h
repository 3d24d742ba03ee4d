// A second node beside the catalog server for the end-to-end tests: a kernel of its own (node
// identity, install tree and port) whose catalog is the test's service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog_service.h"
#include "kernel_tree.h"

namespace second_node {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kNodeName[] = "node-two";
constexpr char kNodeGuid[] = "{00001001-0000-7a7a-0000-000000000002}";
constexpr auto kBound = std::chrono::seconds(90);
constexpr auto kLogPoll = std::chrono::milliseconds(50);

// The second node: not a catalog server, its catalog at the test's service, and the catalog
// module loaded, so it has a driver of a known class to register. With `standIn`, the device
// controller and data stream stand-in serves both services there too.
class SecondNode {
 public:
  explicit SecondNode(uint32_t catalogPort, bool standIn = false)
      : SecondNode(catalogPort, kNodeName, kNodeGuid, kernel_tree::FreePort(), standIn) {}

  // A node of another identity, or one listening where another node was.
  SecondNode(uint32_t catalogPort, const char* name, const char* guid, uint32_t port,
             bool standIn = false) {
    port_ = port;
    tree_ = std::make_unique<InstallTree>(port_, std::vector<std::string>{"krlinsdr"});
    const fs::path built = catalog_fixture::ProgramDirectory();
    fs::copy_file(built / "libkrlindtb.so", tree_->Bin() / "libkrlindtb.so");
    fs::copy_file(built / "krxxxdtb.msg", tree_->Bin() / "resource" / "krxxxdtb.msg");
    if (standIn) fs::copy_file(built / "libkrlinzsd.so", tree_->Bin() / "libkrlinzsd.so");
    std::ofstream(tree_->Profile())
        << "[configuration]\nport=" << port_ << "\nbindTo=localhost\nisDatabaseServer=no\n"
        << "databaseServerAddress=127.0.0.1:" << catalogPort << "\nnodeName=" << name
        << "\nnodeGuid=" << guid << "\n[debug]\ndebugOutput=REGISTRAR\n"
        << "[modules]\nsup.catalog=catalog,dtb\n"
        << (standIn ? "sup.dcs=dcs,zsd\nsup.ods=ods,zsd\n" : "");
  }

  uint32_t port() const { return port_; }
  InstallTree& tree() { return *tree_; }

  void Start(Process* process) {
    ASSERT_TRUE(process->Start(tree_->Bin() / "krlinsdr", {}));
    ASSERT_EQ(process->WaitForLine("krlinsdr:"), "krlinsdr: running")
        << testing::PrintToString(process->Seen());
  }

  void Stop(Process* process) {
    process->Terminate();
    process->ReadToEnd();
    EXPECT_EQ(process->WaitForExit(), 0) << testing::PrintToString(process->Seen());
  }

  // Whether the node's log came to hold the text within the bound; the log is the only
  // word a service process gives of its registration.
  bool WaitForLog(const std::string& text, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Matching(text).size() >= count) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }

  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> found;
    const fs::path folder = tree_->Path() / "log";
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) found.push_back(line.substr(line.find(text)));
    }
    return found;
  }

 private:
  uint32_t port_ = 0;
  std::unique_ptr<InstallTree> tree_;
};

}  // namespace second_node
