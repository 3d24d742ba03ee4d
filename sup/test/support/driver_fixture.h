// Test fixture for modules, driver instances and the driver manager: an install tree of the
// test's own with its system profile, the message catalogs and the test driver modules in the
// program directory; the kernel started from there; the trace lines and the kernel's module
// and instance events collected meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "driver_int.h"
#include "fault_points.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "install_fixture.h"
#include "kernel_stop.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "trace_int.h"

namespace driver_fixture {

namespace fs = std::filesystem;
using handle_fixture::TraceLine;
using handle_fixture::TraceLines;

constexpr uint32_t kKernelFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;
constexpr const char* kTestModules[] = {"zqt", "zqr", "zqs", "zqb"};
constexpr uint32_t kZqtType = 0x7001;
// The node name of the system profile, which names the kernel's own support instance.
constexpr char kNodeName[] = "drivernode";

inline std::vector<std::string> V(std::initializer_list<std::string> items) {
  return std::vector<std::string>(items);
}

struct KernelEvent {
  uint32_t id;
  std::string text;  // the name the event carries
  SVC_HANDLE handle;
};

// The module and instance events, and the driver manager's stop.
class EventRecorder {
 public:
  static uint32_t Handler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    auto* self = static_cast<EventRecorder*>(user->value.pointer);
    bool named = eventId >= SVC_EVENT_MODULE_LOADED && eventId <= SVC_EVENT_INSTANCE_RELEASED;
    if (!named && eventId != SVC_EVENT_DRIVER_MANAGER_STOP) return SVC_NOT_HANDLED;
    KernelEvent event{eventId, "", 0};
    if (named && arguments != nullptr) {
      event.text = arguments[0].value.text;
      event.handle = arguments[1].value.handle;
    }
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->events_.push_back(event);
    return SVC_NOT_HANDLED;
  }

  std::vector<KernelEvent> Of(uint32_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<KernelEvent> found;
    for (const KernelEvent& event : events_) {
      if (event.id == id) found.push_back(event);
    }
    return found;
  }

  // The names of the events, in order, of the given ids.
  std::vector<std::string> Names(std::initializer_list<uint32_t> ids) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> found;
    for (const KernelEvent& event : events_) {
      for (uint32_t id : ids) {
        if (event.id == id)
          found.push_back(std::to_string(id - SVC_EVENT_GROUP_KERNEL) + ":" + event.text);
      }
    }
    return found;
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<KernelEvent> events_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_fixture::PrepareInstallTree(tree_.path()));
    for (const char* module : kTestModules) {
      std::string file = std::string("libkrlin") + module + ".so";
      fs::copy_file(catalog_fixture::ProgramDirectory() / file, ProgramDirectory() / file);
    }
    WriteSystemProfile("");
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &events_;
    ASSERT_EQ(
        SvcAllocateEventHandler(&EventRecorder::Handler, "Test: Driver events", 0, &user, nullptr),
        SVC_OK);
  }

  void TearDown() override {
    if (modulesStarted_) SUP_IGNORE_STATUS(PrvDeinitModuleManager());
    kernel_stop::StopKernelFully();
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    fault_points::SetValue(kPrvInstanceStopWaitPoint, 0);
    PrvSetResourceDirectory(nullptr);
    PrvSetLogDirectory(nullptr);
    PrvSetTraceSink(nullptr, nullptr);
  }

  static _tagSVCGLOBALDATA& Global() { return *SvcGetGlobalDataEx(); }

  fs::path ProgramDirectory() const { return install_fixture::ProgramDirectory(tree_.path()); }

  void WriteConfig(const std::string& name, const std::string& text) {
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / name) << text;
  }

  // The system profile: the node name, no debug output, and the given sections.
  void WriteSystemProfile(const std::string& sections) {
    WriteConfig("krconfig.ini", std::string("[debug]\ndebugOutput=\n[configuration]\nnodeName=") +
                                    kNodeName + "\n" + sections);
  }

  // The instance the system manager created for the node; 0 while it does not run.
  static SVC_HANDLE SupportInstance() { return Global().supInstance; }

  uint32_t Start(uint32_t flags) {
    std::string program = (ProgramDirectory() / "driver_test").string();
    const char* arguments[] = {program.c_str()};
    return SvcInitialize(flags, 1, arguments);
  }

  // The kernel and the module manager, without the driver manager.
  void StartModules() {
    ASSERT_EQ(Start(kKernelFlags), SVC_OK);
    ASSERT_EQ(PrvInitModuleManager(), SVC_OK);
    modulesStarted_ = true;
  }

  void StopModules() {
    ASSERT_TRUE(modulesStarted_);
    modulesStarted_ = false;
    SUP_IGNORE_STATUS(PrvDeinitModuleManager());
  }

  std::vector<std::string> Lines(const std::string& text, uint32_t traceClass) {
    std::vector<std::string> found;
    for (const TraceLine& line : trace_.Matching(text)) {
      if (line.traceClass == traceClass) found.push_back(line.text);
    }
    return found;
  }

  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> found;
    for (const TraceLine& line : trace_.Matching(text)) found.push_back(line.text);
    return found;
  }

  osux_fixture::TempDir tree_;
  TraceLines trace_;
  EventRecorder events_;
  bool modulesStarted_ = false;
};

}  // namespace driver_fixture
