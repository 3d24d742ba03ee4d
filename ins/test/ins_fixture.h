// The script tests' running kernel with the "ins" module registered over the tests' front
// end, which records what the module's user-interface builtins receive.
#pragma once

#include <gtest/gtest.h>

#include "frontend.h"
#include "host_script.h"
#include "ins/module.h"
#include "scr/script.h"
#include "sup/status.h"

namespace ins_fixture {

class InsModuleTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    HostScriptTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SeRegisterModule(&InsModule, InsExterns), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SeDeregisterModule(&InsModule), SVC_OK);
    HostScriptTest::TearDown();
  }

  ins_frontend::Recorder frontend_;
};

}  // namespace ins_fixture
