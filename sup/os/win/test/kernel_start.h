// A Windows-build kernel started on the test's own install tree and world, stopped when it goes
// if its start succeeded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_fixture.h"
#include "message_int.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace kernel_start {

namespace fs = std::filesystem;

// The constructor lays out the program's folder, message catalogs and configuration under the
// given root; Start then points the kernel at that configuration and initializes it. The test's
// world should be open before Start and stay open until this object goes, because the destructor
// stops the kernel.
class Kernel {
 public:
  Kernel(const fs::path& root, uint32_t port) : program_(root / "lin" / "x86_64" / "startup_test") {
    fs::create_directories(program_.parent_path() / "resource");
    fs::create_directories(root / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      // Catalogs already there are kept, so a second kernel can use the same root.
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    program_.parent_path() / "resource" / catalog, fs::copy_options::skip_existing);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Start.
    std::ofstream(root / "config" / "krconfig.ini")
        << "[configuration]\nport=" << port << "\nbindTo=localhost\n[debug]\ndebugOutput=\n";
    config_ = (root / "config").string();
  }
  ~Kernel() {
    // A failed or missing Start leaves nothing to deinitialize, but the resource directory is
    // reset either way.
    if (started_) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
    PrvSetResourceDirectory(nullptr);
  }
  uint32_t Start() {
    EXPECT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, config_.c_str()), SVC_OK);
    const std::string program = program_.string();
    const char* arguments[] = {program.c_str()};
    const uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments);
    started_ = status == SVC_OK;
    return status;
  }

 private:
  fs::path program_;
  std::string config_;
  bool started_ = false;
};

}  // namespace kernel_start
