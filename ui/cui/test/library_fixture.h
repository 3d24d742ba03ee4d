// The library started as a program starts it: a kernel from an install tree of the test's
// own with the library's catalog, and the memory screen driver.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "global_int.h"
#include "install_fixture.h"
#include "kernel_stop.h"
#include "memory_driver.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/status.h"
#include "trace_int.h"
#include "wnint.h"

namespace library_fixture {

namespace fs = std::filesystem;

constexpr uint32_t kKernelFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;
// StartKernel writes a test's own sections straight after this text, so lines ahead of their first
// heading belong to [configuration].
constexpr const char* kProfileStart = "[debug]\ndebugOutput=\n[configuration]\nnodeName=cuinode\n";

// A test calls StartKernel and then Start. SetUp stays empty because the profile and the presence
// of the catalog differ from test to test.
class LibraryTest : public ::testing::Test {
 protected:
  // The assertions return from this function alone, so a caller that must not go on after a
  // failure has to check for one.
  void StartKernel(const std::string& sections, bool withCatalog = true) {
    ASSERT_NO_FATAL_FAILURE(install_fixture::PrepareInstallTree(tree_.path()));
    if (withCatalog) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / "krcuiwin.msg",
                    install_fixture::ProgramDirectory(tree_.path()) / "resource" / "krcuiwin.msg");
    }
    std::ofstream(ProfilePath()) << kProfileStart << sections;
    std::string program = (install_fixture::ProgramDirectory(tree_.path()) / "cui_test").string();
    const char* arguments[] = {program.c_str()};
    ASSERT_EQ(SvcInitialize(kKernelFlags, 1, arguments), SVC_OK);
    // The memory screen outlives a test, so its size and status are set afresh before the library
    // can use it.
    memory_driver::Screen& screen = memory_driver::Current();
    screen.rows = 25;
    screen.columns = 80;
    screen.initStatus = 0;
    WinUseScreenDriver(memory_driver::Driver());
  }
  void SetUp() override {}
  void TearDown() override {
    // The library is closed first, while its driver and the kernel are still in place. A test that
    // did not get through Start has nothing to close.
    if (started_) SUP_IGNORE_STATUS(WinDeinitialize());
    WinUseScreenDriver(nullptr);
    kernel_stop::StopKernelFully();
    PrvSetResourceDirectory(nullptr);
    PrvSetLogDirectory(nullptr);
  }
  void Start() {
    ASSERT_EQ(WinInitialize(), SVC_OK);
    started_ = true;
  }

  fs::path ProfilePath() const {
    return install_fixture::ConfigDirectory(tree_.path()) / "krconfig.ini";
  }
  std::string Profile() const {
    std::ifstream in(ProfilePath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" is found three times
    // in "aaaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  osux_fixture::TempDir tree_;
  bool started_ = false;
};

}  // namespace library_fixture
