// A test kernel of its own with the stand-in module as its data stream and recovery image
// service, for the tests of those services' client calls: the calls reach the module over a
// local connection, the test scripts its answers and reads back what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "standin_client.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/kernel.h"

namespace standin_kernel {

class StandInKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_CONSOLE_PROGRAM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    const std::filesystem::path bin = tree_.Program().parent_path();
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(bin));
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zsd", "drm", &images_), SVC_OK);
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Client", SVC_CONNECT_LOCAL, &connection_),
              SVC_OK);
  }

  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    if (images_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(images_), SVC_OK);
    }
    standIn_.Unload();
    tree_.Stop();
  }

  void Script(uint32_t call, uint32_t status, std::vector<uint64_t> words = {},
              std::vector<uint8_t> blob = {}) {
    standIn_.Script(call, {status, std::move(words), std::move(blob), 0, 0, 0});
  }

  std::vector<standin_client::Logged> CallsOf(uint32_t id) { return standIn_.CallsOf(id); }
  size_t CallCount() { return standIn_.Calls().size(); }

  kernel_tree::KernelTree tree_;
  standin_client::StandIn standIn_;
  SVC_HANDLE images_ = 0;
  SVC_HANDLE connection_ = 0;
};

}  // namespace standin_kernel
