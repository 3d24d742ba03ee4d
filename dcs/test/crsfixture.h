// Test fixture for the encryption client and the device base class: an install tree of the
// test's own with its system profile, the kernel with its module manager started from there,
// and every trace line collected, so tests can show what never reaches a trace.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver_int.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "install_fixture.h"
#include "kernel_stop.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "trace_int.h"

namespace crs_fixture {

constexpr uint32_t kKernelFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;

class KernelTest : public ::testing::Test {
 protected:
  // The system profile's extra sections, before the kernel starts.
  virtual std::string ProfileSections() const { return ""; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_fixture::PrepareInstallTree(tree_.path()));
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krconfig.ini")
        << "[debug]\ndebugOutput=\n[configuration]\nnodeName=crsnode\n"
        << ProfileSections();
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
    std::string program = (install_fixture::ProgramDirectory(tree_.path()) / "crs_test").string();
    const char* arguments[] = {program.c_str()};
    ASSERT_EQ(SvcInitialize(kKernelFlags, 1, arguments), SVC_OK);
    ASSERT_EQ(PrvInitModuleManager(), SVC_OK);
    modulesStarted_ = true;
  }

  void TearDown() override {
    if (modulesStarted_) SUP_IGNORE_STATUS(PrvDeinitModuleManager());
    kernel_stop::StopKernelFully();
    PrvSetResourceDirectory(nullptr);
    PrvSetLogDirectory(nullptr);
    PrvSetTraceSink(nullptr, nullptr);
  }

  static uint32_t HandlesOf(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }
  static uint32_t PinsOf(uint32_t type, SVC_HANDLE handle) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleReferenceCount(type, handle, &count), SVC_OK);
    return count;
  }
  size_t TraceLinesHolding(const std::string& text) { return trace_.Matching(text).size(); }

  osux_fixture::TempDir tree_;
  handle_fixture::TraceLines trace_;
  bool modulesStarted_ = false;
};

}  // namespace crs_fixture
