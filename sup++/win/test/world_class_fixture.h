// Test fixture for the Windows classes: the class layer's managers and a world of the stand-in
// in a folder of the test's own, removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "kbase_fixture.h"
#include "sup++/kerror.h"
#include "w32sim/world.h"

// What the Windows classes' tests check of the errors they throw.
struct ThrownErrors {
  // The error `call` throws; an unset one when it throws none.
  static KB::KError Thrown(const std::function<void()>& call) {
    try {
      call();
    } catch (KB::KError const& error) {
      return error;
    }
    return KB::KError();
  }
  static void ExpectError(const KB::KError& error, KB::TRACE_MESSAGE mask, unsigned int code,
                          KB::KErrorBase::ERROR_TYPE type) {
    ASSERT_TRUE(error.IsErrorSet());
    EXPECT_EQ(error.GetMessageMask(), mask);
    EXPECT_EQ(error.GetOriginalCcode(), code);
    EXPECT_EQ(error.GetType(), type);
  }
};

class WorldClassLayerTest : public kbase_fixture::ClassLayerTest, public ThrownErrors {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "w32sim-class-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_ = pattern;
  }
  void TearDown() override {
    W32SimCloseWorld();
    std::filesystem::remove_all(world_);
    ClassLayerTest::TearDown();
  }
  std::filesystem::path world_;
};
