// A kernel started in the test's own process from an install tree of the test's own: the
// program directory with the message catalogs, and a system profile written by the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_fixture.h"
#include "free_port.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "trace_int.h"

namespace kernel_tree {

namespace fs = std::filesystem;

// The transport section of a profile that binds to loopback on the port.
inline std::string LoopbackProfile(uint32_t port, const std::string& bindTo = "localhost") {
  return "[configuration]\nport=" + std::to_string(port) + "\nbindTo=" + bindTo +
         "\n[debug]\ndebugOutput=\n";
}

class KernelTree {
 public:
  KernelTree() {
    fs::create_directories(Program().parent_path() / "resource");
    fs::create_directories(Root() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    Program().parent_path() / "resource" / catalog);
    }
  }

  ~KernelTree() {
    Stop();
    PrvSetResourceDirectory(nullptr);
    PrvSetLogDirectory(nullptr);
  }

  const fs::path& Root() const { return tree_.path(); }
  fs::path Program() const { return Root() / "lin" / "x86_64" / "kernel_tree_test"; }

  // Writes the system profile and starts the kernel with the flags; 0 or the start's status.
  uint32_t Start(uint32_t flags, const std::string& profile) {
    std::ofstream(Root() / "config" / "krconfig.ini") << profile;
    EXPECT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (Root() / "config").c_str()), SVC_OK);
    std::string program = Program().string();
    const char* arguments[] = {program.c_str()};
    uint32_t status = SvcInitialize(flags, 1, arguments);
    if (status == SVC_OK) started_ = flags;
    return status;
  }

  void Stop() {
    if (started_ != 0) SUP_IGNORE_STATUS(SvcDeinitialize(started_));
    started_ = 0;
  }

 private:
  osux_fixture::TempDir tree_;
  uint32_t started_ = 0;
};

}  // namespace kernel_tree
