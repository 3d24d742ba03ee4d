// Test fixture for Windows classes that open the stand-in's devices: a world opened with the
// Windows OS layer's environment from the files written so far, closed again by StopWorld or at
// the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "osd_int.h"
#include "oswin_int.h"
#include "system_modules.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

class WorldEnvironmentTest : public WorldClassLayerTest {
 protected:
  void TearDown() override {
    StopWorld();
    WorldClassLayerTest::TearDown();
  }
  // A Windows 7 machine with every system module, unless the test wrote its own.
  void StartWorld() {
    if (!std::filesystem::exists(world_ / "version")) {
      Write("version", "[version]\nplatform=2\nmajor=6\nminor=1\n");
    }
    if (!std::filesystem::exists(world_ / "modules")) Write("modules", Modules({}, {}));
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    started_ = true;
  }
  void StopWorld() {
    if (!started_) return;
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    W32SimCloseWorld();
    started_ = false;
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(world_ / name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(world_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  bool started_ = false;
};
