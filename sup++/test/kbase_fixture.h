// Test fixture for class-layer code: the kernel managers beneath the class layer (with the
// trace lines they collect) and the memory tracker that every class-layer object checks for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "test/handle_fixture.h"

namespace kbase_fixture {

using handle_fixture::TraceLine;

// What a class-layer call threw, or code 0 when it threw nothing.
struct Raised {
  unsigned int code = 0;
  uint32_t mask = 0;
  std::string function;
};

template <typename F>
Raised RaisedBy(F&& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return {error.GetCcode(), error.GetMessageMask(), error.GetFunction()};
  }
  return {};
}

class ClassLayerTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    if (HasFatalFailure()) return;
    StartTracker(false);
  }

  void TearDown() override {
    StopTracker();
    HandleManagerTest::TearDown();
  }

  void StartTracker(bool enabled) {
    StopTracker();
    SupMemoryTracker = new KB::KMemoryTracker(enabled);
  }

  void StopTracker() {
    delete SupMemoryTracker;
    SupMemoryTracker = nullptr;
  }

  // Later calls of Lines see only what is written from here on.
  void Mark() { mark_ = trace_.Matching("").size(); }

  // Lines written since the last Mark that hold the text, in order.
  std::vector<TraceLine> Lines(std::string const& text = "") {
    std::vector<TraceLine> all = trace_.Matching("");
    std::vector<TraceLine> found;
    for (size_t i = mark_; i < all.size(); ++i) {
      if (all[i].text.find(text) != std::string::npos) found.push_back(all[i]);
    }
    return found;
  }

 private:
  size_t mark_ = 0;
};

}  // namespace kbase_fixture
