// The installer kernel's tests run in a kernel started as a console program in a tree of its
// own, with the installer's catalog beside the kernel's and the trace lines collected.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "sup++/kerror.h"
#include "sup/kernel.h"
#include "trace_int.h"

namespace ins_fixture {

namespace fs = std::filesystem;

// What a call threw: its code, 0 when it threw nothing.
template <typename Call>
unsigned int CodeOf(Call&& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return 0;
}

inline std::string ReadAll(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class InstallerKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxins.msg",
                  node_.Program().parent_path() / "resource" / "krxxxins.msg");
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    ASSERT_EQ(node_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port)), SVC_OK);
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
  }

  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    node_.Stop();
  }

  // A folder that passes for an installed product: its system profile opens.
  fs::path Product(std::string const& name) {
    fs::path root = work_.path() / name;
    WriteAll(root / "config" / "krconfig.ini", "[configuration]\n");
    return root;
  }

  fs::path Script(std::string const& text) {
    fs::path path = work_.path() / ("script" + std::to_string(++scripts_) + ".ini");
    WriteAll(path, text);
    return path;
  }

  // The rules executed, as their lines name them, in order.
  std::vector<std::string> Executed() {
    std::vector<std::string> rules;
    constexpr char kExecuting[] = "Executing rule ";
    for (auto const& line : trace_.Matching(kExecuting)) {
      rules.push_back(line.text.substr(line.text.find(kExecuting) + sizeof kExecuting - 1));
    }
    return rules;
  }

  kernel_tree::KernelTree node_;
  osux_fixture::TempDir work_;
  handle_fixture::TraceLines trace_;
  int scripts_ = 0;
};

}  // namespace ins_fixture
