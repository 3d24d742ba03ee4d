// Test fixture for class-layer code that expands macros: the class layer's kernel beneath,
// plus the environment manager (on a fixture tree) and the macro manager.
#pragma once

#include <string>

#include "kbase_fixture.h"
#include "kernel_int.h"
#include "macro_int.h"
#include "osux_fixture.h"

namespace kmacro_fixture {

inline std::string Text(KB::KString const& text) {
  return std::string(static_cast<char const*>(text));
}

class MacroLayerTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvSetOsRootPrefix(osux_fixture::FixtureTree("issue/debian").c_str()), SVC_OK);
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    environmentRunning_ = true;
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
    macrosRunning_ = true;
  }

  void TearDown() override {
    if (macrosRunning_) PrvDeinitMacroManager();
    if (environmentRunning_) OsdDeinitEnvironmentManager();
    SUP_IGNORE_STATUS(PrvSetOsRootPrefix(""));
    ClassLayerTest::TearDown();
  }

 private:
  bool environmentRunning_ = false;
  bool macrosRunning_ = false;
};

}  // namespace kmacro_fixture
