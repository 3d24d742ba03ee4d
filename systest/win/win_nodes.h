// Both nodes as the run command starts them, for the whole-node tests of the Windows build:
// krlinsdr from a tree that scripts/lay-tree lays out (the catalog server with its virtual
// library), and beside it krwinsdr on a stand-in world in the tree's "win" folder that
// scripts/lay-win-tree lays out, its catalog at the first node's port, its volumes D: and E:
// folders of the world and those of the command's -volume arguments.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e1/node_fixture.h"
#include "kernel_tree.h"
#include "win_node.h"

namespace win_nodes {

namespace fs = std::filesystem;
using program_tree::Launch;
using program_tree::Process;

constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kService[] = "krwinsdr";
constexpr char kAgentRegistered[] = "Reg: Successfully registered object ofs";

// A property value as the catalog's hex requests carry it: two lower-case digits a byte.
inline std::string Hex(const std::string& bytes) {
  std::string text;
  char two[3];
  for (const unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    text += two;
  }
  return text;
}

inline bool FromHex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t at = 0; at < text.size(); at += 2) {
    size_t used = 0;
    const unsigned long value = std::stoul(text.substr(at, 2), &used, 16);
    if (used != 2) return false;
    bytes->push_back(static_cast<char>(value));
  }
  return true;
}

// Every file below the folder with its bytes, by relative path.
inline std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The entries of the Errors section of a job log as krlinjob shows it: the rendered page's lines
// after the section's title and rule, to its first blank line, without their margins. An
// entry's first line holds its status ("status N: text"); a text too long for its column goes
// on in the lines below, joined here with a blank.
inline std::vector<std::string> JobLogErrors(const std::vector<std::string>& lines) {
  std::vector<std::string> errors;
  bool inside = false;
  bool underlined = false;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inside) {
      inside = line == "Errors";
      continue;
    }
    if (!underlined) {
      underlined = true;
      if (line.find_first_not_of('-') == std::string::npos) continue;
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) break;
    const std::string text = line.substr(first, line.find_last_not_of(' ') - first + 1);
    if (errors.empty() || text.find("status ") != std::string::npos) {
      errors.push_back(text);
    } else {
      errors.back() += " " + text;
    }
  }
  return errors;
}

// Every key and value of the machine's and the users' hives, as the world's registry tool dumps
// them with no node on the world: a key's path to "", a value's "PATH\tNAME" to "TYPE HEX".
using RegistryDump = std::map<std::string, std::string>;

class WindowsNodesTest : public node_fixture::NodeTest {
 protected:
  void TearDown() override {
    if (windows_ != nullptr && windows_->Pid() > 0) {
      windows_->Terminate();
      windows_->ReadToEnd();
      EXPECT_EQ(windows_->WaitForExit(), 0) << testing::PrintToString(windows_->Seen());
    }
    NodeTest::TearDown();
  }

  // Lays out the Windows node's world with the volumes ("-volume=X:DIR") and starts the node;
  // returns once its agent is registered with the catalog and the catalog's drive is ready.
  // `laid` runs between the layout and the start (modules or world files of a test's own);
  // `traces` are the trace classes the node writes.
  void StartWindowsNode(const std::vector<std::string>& volumes = {},
                        const std::function<void()>& laid = {},
                        const std::string& traces = "REGISTRAR") {
    std::vector<std::string> arguments = {
        KR_WIN_BIN_DIR, catalog_fixture::ProgramDirectory().string(), World().string(),
        std::to_string(port_), std::to_string(kernel_tree::FreePort())};
    arguments.insert(arguments.end(), volumes.begin(), volumes.end());
    Process layout;
    ASSERT_TRUE(layout.Start(Launch{KR_LAY_WIN_TREE, {}, {}}, arguments));
    layout.CloseInput();
    layout.ReadToEnd();
    ASSERT_EQ(layout.WaitForExit(), 0) << testing::PrintToString(layout.Seen());
    if (laid) {
      ASSERT_NO_FATAL_FAILURE(laid());
    }
    windows_ = std::make_unique<Process>();
    Launch launch{WindowsTree() / "bin" / "win" / kService, World(), {}};
    launch.environment = {"KR_W32SIM_WORLD=" + World().string()};
    ASSERT_TRUE(windows_->Start(launch, {"-debug.debugOutput=" + traces}));
    ASSERT_EQ(windows_->WaitForLine(std::string(kService) + ":"), "krwinsdr: running")
        << testing::PrintToString(windows_->Seen());
    ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
    ASSERT_TRUE(win_node::WaitForLog(WindowsTree() / "log", kAgentRegistered, 1))
        << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "Reg: "));
  }

  // Stops the Windows node, which must end well.
  void StopWindowsNode() {
    windows_->Terminate();
    windows_->ReadToEnd();
    ASSERT_EQ(windows_->WaitForExit(), 0) << testing::PrintToString(windows_->Seen());
    windows_.reset();
  }

  // The node again on its world, its agents registered anew.
  void RestartWindowsNode() {
    const size_t registered = win_node::Matching(WindowsTree() / "log", kAgentRegistered).size();
    windows_ = std::make_unique<Process>();
    Launch launch{WindowsTree() / "bin" / "win" / kService, World(), {}};
    launch.environment = {"KR_W32SIM_WORLD=" + World().string()};
    ASSERT_TRUE(windows_->Start(launch, {"-debug.debugOutput=REGISTRAR"}));
    ASSERT_EQ(windows_->WaitForLine(std::string(kService) + ":"), "krwinsdr: running")
        << testing::PrintToString(windows_->Seen());
    ASSERT_TRUE(win_node::WaitForLog(WindowsTree() / "log", kAgentRegistered, registered + 1))
        << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "Reg: "));
  }

  // Runs one of the world's own programs with no node on it; its output lines.
  void RunOnWorld(const char* program, const std::vector<std::string>& arguments,
                  const std::string& input, std::vector<std::string>* said) {
    Process process;
    Launch launch{program, World(), {}};
    launch.environment = {"KR_W32SIM_WORLD=" + World().string()};
    ASSERT_TRUE(process.Start(launch, arguments));
    if (!input.empty()) {
      ASSERT_TRUE(process.Send(input));
    }
    process.CloseInput();
    *said = process.ReadToEnd();
    ASSERT_EQ(process.WaitForExit(), 0) << testing::PrintToString(*said);
  }

  void DumpRegistry(RegistryDump* dump) {
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(RunOnWorld(KR_WIN_REGTOOL, {"dump"}, "", &lines));
    dump->clear();
    for (const std::string& line : lines) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      ASSERT_TRUE((fields.size() == 2 && fields[0] == "key") ||
                  (fields.size() == 5 && fields[0] == "value"))
          << line;
      if (fields[0] == "key") {
        (*dump)[fields[1]] = "";
      } else {
        (*dump)[fields[1] + "\t" + fields[2]] = fields[3] + " " + fields[4];
      }
    }
  }

  // The attributes the world keeps for entries of a volume, by their path on it: the last row of
  // each, as the world appends its changes, a "none" row taking the path's away.
  std::map<std::string, uint32_t> StoredAttributes(char drive) const {
    std::map<std::string, uint32_t> rows;
    std::ifstream in(World() / "attributes");
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') {
        inside = line == std::string("[") + drive + "]";
        continue;
      }
      if (!inside) continue;
      const size_t space = line.find(' ');
      if (line.starts_with("none=")) {
        rows.erase(line.substr(5));
      } else if (line.starts_with("file=") && space != std::string::npos) {
        rows[line.substr(space + 1)] =
            static_cast<uint32_t>(std::stoul(line.substr(5), nullptr, 16));
      }
    }
    return rows;
  }

  // The world of a Windows Server 2008 R2 machine, as scripts/lay-win2008r2-world lays it out.
  void LayWin2008R2World() {
    const fs::path script = fs::path(KR_LAY_WIN_TREE).parent_path() / "lay-win2008r2-world";
    Process layout;
    ASSERT_TRUE(layout.Start(Launch{script.string(), {}, {}}, {World().string()}));
    layout.CloseInput();
    const std::vector<std::string> said = layout.ReadToEnd();
    ASSERT_EQ(layout.WaitForExit(), 0) << testing::PrintToString(said);
  }

  // The world's restart with no node on it, which carries out its pending replacements.
  void RebootWorld() {
    std::vector<std::string> said;
    ASSERT_NO_FATAL_FAILURE(RunOnWorld(KR_WIN_REBOOT, {}, "", &said));
  }

  // The world, in the tree as the run command lays it out.
  fs::path World() const { return tree_ / "win"; }
  fs::path WindowsTree() const { return World() / "volumes" / "c" / "KRBackup"; }
  fs::path Volume(const char* letter) const { return World() / "volumes" / letter; }

  std::unique_ptr<Process> windows_;
};

}  // namespace win_nodes
