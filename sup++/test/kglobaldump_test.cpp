// The global object's machine-information dump in a running kernel: submitted once per process
// when MACHINE_INFO comes on, unless the system profile says no. The dump reads a fixture
// root and stand-in network tools, never the machine it runs on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "handle_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "osux_int.h"
#include "sup/trace.h"
#include "trace_int.h"
#include "work_int.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;

constexpr char kBanner[] = "------------Computer configuration------------";
constexpr char kFixtureMemory[] = "MemTotal: fixture memory";
constexpr char kFixtureNetwork[] = "fixture network tool";

struct DumpCase {
  const char* setting;  // the line in section "debug"; empty for none
  size_t dumps;
};

class MachineDumpTest : public ::testing::TestWithParam<DumpCase> {
 protected:
  void SetUp() override {
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    ASSERT_EQ(node_.Start(SVC_START_CONSOLE_PROGRAM,
                          kernel_tree::LoopbackProfile(port) + GetParam().setting),
              SVC_OK);
    SUP_IGNORE_STATUS(SvcDisableMessage(TRACE_MACHINE_INFO));
    MakeFixture();
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ASSERT_EQ(setenv("PATH", (fixture_.path() / "tools").c_str(), 1), 0);
    ASSERT_EQ(PrvSetOsRootPrefix(fixture_.path().c_str()), SVC_OK);
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
  }

  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    setenv("PATH", savedPath_.c_str(), 1);
    node_.Stop();
  }

  // The install tree's profile stays reachable through the fixture root.
  void MakeFixture() {
    const fs::path top = *(++node_.Root().begin());
    fs::create_directory_symlink(fs::path("/") / top, fixture_.path() / top);
    WriteFile(fixture_.path() / "proc/meminfo", std::string(kFixtureMemory) + "\n");
    for (const char* tool : {"ifconfig", "netstat"}) {
      const fs::path script = fixture_.path() / "tools" / tool;
      WriteFile(script, std::string("#!/bin/sh\necho '") + kFixtureNetwork + "'\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }

  // Until the pool has nothing queued or running: a submitted dump has then written all it
  // writes.
  static bool PoolIdle() {
    return handle_fixture::WaitUntil([] {
      PRV_WORK_POOL_COUNTS counts{};
      PrvGetWorkPoolCounts(&counts);
      return counts.queued == 0 && counts.busy == 0;
    });
  }

  size_t Dumps() { return trace_.Matching(kBanner).size(); }

  kernel_tree::KernelTree node_;
  TempDir fixture_;
  std::string savedPath_;
  handle_fixture::TraceLines trace_;
};

TEST_P(MachineDumpTest, DumpsOncePerProcessAsTheProfileSays) {
  ASSERT_EQ(SvcEnableMessage(TRACE_MACHINE_INFO), 0u);
  if (GetParam().dumps != 0) {
    ASSERT_TRUE(trace_.WaitFor(kBanner));
  }
  ASSERT_TRUE(PoolIdle());
  EXPECT_EQ(Dumps(), GetParam().dumps);
  EXPECT_EQ(trace_.Matching(kFixtureMemory).size(), GetParam().dumps);
  EXPECT_EQ(trace_.Matching(kFixtureNetwork).size(), 2 * GetParam().dumps);

  ASSERT_EQ(SvcDisableMessage(TRACE_MACHINE_INFO), SVC_OK);
  ASSERT_EQ(SvcEnableMessage(TRACE_MACHINE_INFO), 0u);
  ASSERT_TRUE(PoolIdle());
  EXPECT_EQ(Dumps(), GetParam().dumps);
}

INSTANTIATE_TEST_SUITE_P(Settings, MachineDumpTest,
                         ::testing::Values(DumpCase{"dumpMachineInfo=no\n", 0},
                                           DumpCase{"dumpMachineInfo=yes\n", 1}, DumpCase{"", 1}));

}  // namespace
