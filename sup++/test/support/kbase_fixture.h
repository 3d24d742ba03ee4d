// Test fixtures for class-layer code: the kernel managers beneath the class layer (with the
// trace lines they collect) and the memory tracker that every class-layer object checks for;
// for code that takes kernel events, the thread and event managers as well.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "kernel_int.h"
#include "osux_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/event.h"
#include "thread_int.h"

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

// The event manager's signal thread reads the system's device and mount lists; it reads
// them from a root of the test's own.
class EventClassLayerTest : public ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    semaphoresRunning_ = true;
    ASSERT_EQ(PrvInitThreadManager(), SVC_OK);
    threadsRunning_ = true;
    MakeRoot();
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(PrvSetOsRootPrefix(root_.c_str()), SVC_OK);
    ASSERT_EQ(PrvInitEventManager(), SVC_OK);
    eventsRunning_ = true;
  }

  void TearDown() override {
    if (eventsRunning_) PrvDeinitEventManager();
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    if (threadsRunning_) PrvDeinitThreadManager();
    if (semaphoresRunning_) PrvDeinitSemaphoreManager();
    SUP_IGNORE_STATUS(PrvSetOsRootPrefix(""));
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    ClassLayerTest::TearDown();
  }

 private:
  void MakeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kbase-events-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/proc/self");
    std::filesystem::create_directories(root_ + "/proc/net");
    std::filesystem::create_directories(root_ + "/sys/bus/scsi/devices");
    Write("proc/partitions", "major minor  #blocks  name\n");
    Write("proc/self/mountinfo", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    Write("proc/net/igmp", "");
  }

  void Write(std::string const& relative, std::string const& content) {
    std::FILE* file = std::fopen((root_ + "/" + relative).c_str(), "w");
    if (file == nullptr) return;
    std::fputs(content.c_str(), file);
    std::fclose(file);
  }

  std::string root_;
  bool semaphoresRunning_ = false;
  bool threadsRunning_ = false;
  bool eventsRunning_ = false;
};

}  // namespace kbase_fixture
