// The end-to-end tests of class-layer jobs: a catalog node (krlinsdr from an install tree of
// its own) whose profile loads the data stream module and the test agent, and the krsysjobs
// client run with a list of steps after the administrator's login.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_client.h"
#include "testagent.h"

namespace jobs_fixture {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr auto kLogBound = std::chrono::seconds(90);
constexpr auto kLogPoll = std::chrono::milliseconds(50);
constexpr char kRegistered[] = "Reg: Registration completed";
constexpr uint32_t kEndOfObject = 3085;

// The module libraries into the tree's program folder, with the data stream's messages.
inline void InstallModules(InstallTree& tree, std::initializer_list<const char*> libraries) {
  const fs::path built = catalog_fixture::ProgramDirectory();
  for (const char* library : libraries) fs::copy_file(built / library, tree.Bin() / library);
  fs::copy_file(built / "krxxxods.msg", tree.Bin() / "resource" / "krxxxods.msg");
}

// The node's profile with more trace classes, the configuration lines after its port and the
// module lines at its end.
inline void EditProfile(InstallTree& tree, const std::string& traceClasses,
                        const std::string& configuration, const std::string& modules) {
  std::stringstream read;
  read << std::ifstream(tree.Profile()).rdbuf();
  std::string text = read.str();
  const size_t debug = text.find("debugOutput=");
  ASSERT_NE(debug, std::string::npos) << text;
  text.insert(text.find('\n', debug), traceClasses);
  const size_t port = text.find("port=");
  ASSERT_NE(port, std::string::npos) << text;
  text.insert(text.find('\n', port) + 1, configuration);
  std::ofstream(tree.Profile()) << text << modules;
}

// The agent's line for the known bytes of the name: "SIZE bytes, digest HEX".
inline std::string Expected(const std::string& name) {
  const std::string bytes = testagent::KnownBytes(name);
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes, digest %016llx", bytes.size(),
                static_cast<unsigned long long>(testagent::Digest(bytes)));
  return text;
}

class JobsClientTest : public catalog_client::CatalogClientTest {
 protected:
  // Waits, bounded, until `done` holds; its last answer.
  template <typename Done>
  static bool WaitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kLogBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return done();
  }

  // krsysjobs with the steps after the administrator's login, its lines in step order.
  std::vector<Line> Jobs(const std::vector<std::string>& steps) {
    std::unique_ptr<InstallTree> tree = ClientTree();
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysjobs", tree->Bin() / "krsysjobs");
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxods.msg",
                  tree->Bin() / "resource" / "krxxxods.msg");
    std::vector<std::string> all = {catalog_client::AdminLogin()};
    all.insert(all.end(), steps.begin(), steps.end());
    Process client;
    std::vector<Line> lines;
    if (!client.Start(tree->Bin() / "krsysjobs", all)) return lines;
    client.CloseInput();
    for (const std::string& text : client.ReadToEnd()) {
      // A display path may hold blanks: the value is the rest of the line. Only the steps'
      // lines count; the client may write others between them.
      Line line = catalog_client::Parse(text);
      if (!IsStep(all, line.step)) continue;
      const size_t second = text.find(' ', text.find(' ') + 1);
      line.value = second == std::string::npos ? "" : text.substr(second + 1);
      lines.push_back(line);
    }
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    seen_ = client.Seen();
    return lines;
  }

  // The bytes a read step wrote for the name into the data folder.
  std::string ReadBack(const std::string& name) const {
    std::ifstream in(data_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path data_;
  std::vector<std::string> seen_;

 private:
  static bool IsStep(const std::vector<std::string>& steps, const std::string& name) {
    for (const std::string& step : steps) {
      if (step.substr(0, step.find(':')) == name) return true;
    }
    return false;
  }
};

}  // namespace jobs_fixture
