// The script tests' running kernel with the "ins" module registered over the tests' front
// end, which records what the module's user-interface builtins receive, and the upgrade's
// state made as a front end makes it.
#pragma once

#include <gtest/gtest.h>

#include "frontend.h"
#include "host_script.h"
#include "ins/module.h"
#include "scr/script.h"
#include "sup/status.h"
#include "upg/upgrade.h"

namespace ins_fixture {

class InsModuleTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    HostScriptTest::SetUp();
    if (HasFatalFailure()) return;
    // As a front end does once its kernel runs.
    ASSERT_EQ(PrvInitUpgrade(), SVC_OK);
    ASSERT_EQ(SeRegisterModule(&InsModule, InsExterns), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SeDeregisterModule(&InsModule), SVC_OK);
    SUP_IGNORE_STATUS(PrvUpgradeEnd());
    PrvDeinitUpgrade();
    HostScriptTest::TearDown();
  }

  ins_frontend::Recorder frontend_;
};

}  // namespace ins_fixture
