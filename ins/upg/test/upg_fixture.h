// The kit's recognition and upgrade tests run in a kernel started as a console program in a
// tree of its own, with the trace lines collected and a work folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "kernel_tree.h"
#include "osd_int.h"
#include "osux_fixture.h"
#include "sup/kernel.h"
#include "trace_int.h"
#include "upg_int.h"

namespace upg_fixture {

namespace fs = std::filesystem;

inline void WriteAll(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadAll(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of a folder by name, sorted.
inline std::vector<std::string> Entries(fs::path const& folder) {
  std::vector<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    BeforeStart();
    std::string profile = kernel_tree::LoopbackProfile(port);
    profile.insert(profile.find('\n') + 1, Configuration());
    ASSERT_EQ(node_.Start(SVC_START_CONSOLE_PROGRAM, profile), SVC_OK);
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
  }

  void TearDown() override {
    SUP_IGNORE_STATUS(PrvSetOsRootPrefix(""));
    PrvSetTraceSink(nullptr, nullptr);
    node_.Stop();
  }

  // What a test's node needs besides the kernel: its tree laid out, more lines of its
  // profile's section "configuration".
  virtual void BeforeStart() {}
  virtual std::string Configuration() { return ""; }

  fs::path Work() const { return work_.path(); }

  // Fixed system paths are read beneath this folder until the test ends.
  void RootAt(fs::path const& root) { ASSERT_EQ(PrvSetOsRootPrefix(root.c_str()), SVC_OK); }

  // The kit's log lines since the start, in order.
  std::vector<std::string> KitLines() {
    std::vector<std::string> lines;
    for (auto const& line : trace_.Matching("")) {
      if (line.traceClass == upg::kTraceClass) lines.push_back(line.text);
    }
    return lines;
  }

  bool Logged(std::string const& text) {
    for (auto const& line : KitLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  kernel_tree::KernelTree node_;
  osux_fixture::TempDir work_;
  handle_fixture::TraceLines trace_;
};

}  // namespace upg_fixture
