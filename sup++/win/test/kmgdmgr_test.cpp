// The managed-code driver's access on a kernel of the test's own, with the test form of the
// driver "mgd" registered in-process: the instance found once (detected when missing), kept
// stopping after the instances that asked, runners handed to their callers and the failures
// the callers see.
#include "sup++/win/kmgdmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "free_port.h"
#include "handle_fixture.h"
#include "kglobal.h"
#include "message_int.h"
#include "mgd/kpowershell.h"
#include "mgddriver.h"
#include "sup++/kglobalapi.h"
#include "sup/event.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trace_int.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;
using mgd_test::KMgdDriver;
using mgd_test::KMgdInstance;

constexpr uint32_t kFlags = SVC_START_CONSOLE_PROGRAM | SVC_START_DRIVER | SVC_START_APPLICATION;
constexpr TRACE_MESSAGE kMgdTrace = 19;
constexpr TRACE_MESSAGE kModuleTrace = 3;
constexpr char kDetecting[] = "Ins: Driver mgd is autodectecting";
constexpr char kMgdName[] = "Windows Managed Code Driver";
constexpr uint32_t kCallerType = 0x7777;

// The order in which the kernel's stop takes instances down.
class StopRecorder {
 public:
  static uint32_t Handler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    if (eventId != SVC_EVENT_INSTANCE_STOPPING || arguments == nullptr) return SVC_NOT_HANDLED;
    auto* self = static_cast<StopRecorder*>(user->value.pointer);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->names_.emplace_back(arguments[0].value.text);
    return SVC_NOT_HANDLED;
  }
  // The names stopped, in order, of those asked about.
  std::vector<std::string> Names(const std::vector<std::string>& asked) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> found;
    for (const std::string& name : names_) {
      if (std::find(asked.begin(), asked.end(), name) != asked.end()) found.push_back(name);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

uint32_t CallerEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  if (command == IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  if (command == IOCMD_STOP) return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  return SVC_NOT_HANDLED;
}

class MgdMgrTest : public ::testing::Test, public ThrownErrors {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "w32sim-mgd-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "world");
    std::ofstream(root_ / "world" / "version")
        << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
    std::ofstream(root_ / "world" / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    ASSERT_EQ(W32SimOpenWorld((root_ / "world").c_str()), ERROR_SUCCESS);
    const fs::path program = root_ / "lin" / "x86_64" / "kmgdmgr_test";
    fs::create_directories(program.parent_path() / "resource");
    fs::create_directories(root_ / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    program.parent_path() / "resource" / catalog);
    }
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    std::ofstream(root_ / "config" / "krconfig.ini")
        << "[configuration]\nport=" << port << "\nbindTo=localhost\n[debug]\ndebugOutput=\n";
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (root_ / "config").c_str()), SVC_OK);
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &stops_;
    ASSERT_EQ(SvcAllocateEventHandler(&StopRecorder::Handler, "Test: stops", 0, &user, nullptr),
              SVC_OK);
    const std::string path = program.string();
    const char* arguments[] = {path.c_str()};
    ASSERT_EQ(SvcInitialize(kFlags, 1, arguments), SVC_OK);
    started_ = true;
    ASSERT_EQ(SvcEnableMessage(kMgdTrace), SVC_OK);
    ASSERT_EQ(SvcEnableMessage(kModuleTrace), SVC_OK);
  }

  void TearDown() override {
    Stop();
    driver_.reset();
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    PrvSetTraceSink(nullptr, nullptr);
    PrvSetResourceDirectory(nullptr);
    W32SimCloseWorld();
    fs::remove_all(root_);
  }

  void Stop() {
    if (started_) {
      EXPECT_EQ(SvcDeinitialize(kFlags), SVC_OK);
    }
    started_ = false;
  }

  KMgdDriver& Driver() {
    driver_ = std::make_unique<KMgdDriver>();
    driver_->Load();
    return *driver_;
  }

  // A running instance of the test's own, as a caller of the managed-code driver.
  static SVC_HANDLE Caller(const char* name) {
    SVC_HANDLE handle = 0;
    EXPECT_EQ(SvcAllocateVirtualInstance(0, name, kCallerType, 0, CallerEntry, &handle), SVC_OK);
    EXPECT_EQ(SvcStartInstance(handle, 0), SVC_OK);
    return handle;
  }

  size_t Count(const std::string& text) { return trace_.Matching(text).size(); }

  // The instance of the runner as the test driver made it.
  static KMgdInstance* InstanceOf(KMgd::KPowerShell* runner) {
    return dynamic_cast<KMgdInstance*>(runner->GetInstance());
  }

  fs::path root_;
  handle_fixture::TraceLines trace_;
  StopRecorder stops_;
  std::unique_ptr<KMgdDriver> driver_;
  bool started_ = false;
};

TEST_F(MgdMgrTest, TheFirstCallDetectsTheDriverAndLaterCallersStopBeforeIt) {
  Driver();
  const SVC_HANDLE first = Caller("first caller");
  KB::KMgdMgr manager;
  std::unique_ptr<KMgd::KPowerShell> one(manager.AllocatePowerShell(first));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(Count(kDetecting), 1u);
  // Detected after the first caller, the managed-code instance stands behind it already.
  const SVC_HANDLE second = Caller("second caller");
  std::unique_ptr<KMgd::KPowerShell> two(manager.AllocatePowerShell(second));
  std::unique_ptr<KMgd::KPowerShell> three(manager.AllocatePowerShell(second));
  EXPECT_EQ(Count(kDetecting), 1u);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(two.get(), three.get());
  KMgdInstance* instance = InstanceOf(one.get());
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(InstanceOf(two.get()), instance);
  EXPECT_EQ(instance->RunnerCount(), 3u);
  // A caller the kernel does not list changes nothing.
  std::unique_ptr<KMgd::KPowerShell> stray(manager.AllocatePowerShell(0x7FFF0001));
  EXPECT_EQ(instance->RunnerCount(), 4u);
  // The caller deletes what it was given; the instance keeps the rest until it goes.
  one.reset();
  stray.reset();
  EXPECT_EQ(instance->RunnerCount(), 2u);
  two.release();
  three.release();
  Stop();
  const std::vector<std::string> order{"first caller", "second caller", kMgdName};
  EXPECT_EQ(stops_.Names(order), order);
}

TEST_F(MgdMgrTest, AnInstanceStandingBehindItsCallerStaysWhereItIs) {
  Driver();
  SVC_HANDLE mgd = 0;
  ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "mgd", kMgdName, &mgd), SVC_OK);
  const SVC_HANDLE before = Caller("caller before");
  const SVC_HANDLE after = Caller("caller after");
  KB::KMgdMgr& manager = static_cast<KB::KGlobal*>(SvcGetGlobal())->GetMgdMgr();
  // The last listed caller moves it behind itself; the earlier one then finds it behind.
  delete manager.AllocatePowerShell(after);
  delete manager.AllocatePowerShell(before);
  Stop();
  const std::vector<std::string> order{"caller before", "caller after", kMgdName};
  EXPECT_EQ(stops_.Names(order), order);
}

TEST_F(MgdMgrTest, ARefusedDetectionIsTracedAndAnExistingInstanceServes) {
  KMgdDriver& driver = Driver();
  SVC_HANDLE mgd = 0;
  ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "mgd", kMgdName, &mgd), SVC_OK);
  driver.RefuseDetection(true);
  KB::KMgdMgr manager;
  std::unique_ptr<KMgd::KPowerShell> runner(manager.AllocatePowerShell(Caller("caller")));
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(static_cast<SVC_HANDLE>(*runner->GetInstance()), mgd);
  EXPECT_EQ(Count("KMgdMgr Failed to get the MGD instance: "), 1u);
}

TEST_F(MgdMgrTest, WithoutTheModuleTheCallerGetsFortyAfterTheTrace) {
  KB::KMgdMgr manager;
  const KB::KError error = Thrown([&] { delete manager.AllocatePowerShell(Caller("caller")); });
  ExpectError(error, static_cast<KB::TRACE_MESSAGE>(kMgdTrace), 40, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Count("KMgdMgr Failed to get the MGD instance: "), 1u);
  EXPECT_EQ(Count("KMgdMgr Failed to allocate KPowerShell: "), 1u);
  // Nothing found is cached: the next call detects again.
  EXPECT_EQ(Thrown([&] { delete manager.AllocatePowerShell(0); }).GetOriginalCcode(), 40u);
  EXPECT_EQ(Count(kDetecting), 2u);
}

TEST_F(MgdMgrTest, AnAnswerThatIsNoRunnerIs206) {
  Driver().AnswerWith(KMgdDriver::Answer::OTHER_OBJECT);
  KB::KMgdMgr manager;
  const KB::KError error = Thrown([&] { delete manager.AllocatePowerShell(Caller("caller")); });
  ExpectError(error, static_cast<KB::TRACE_MESSAGE>(kMgdTrace), 206, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Count("KMgdMgr Failed to allocate KPowerShell: "), 1u);
}

TEST_F(MgdMgrTest, FifteenThreadsShareOneInstance) {
  Driver();
  const SVC_HANDLE caller = Caller("caller");
  KB::KMgdMgr manager;
  std::vector<std::future<KMgd::KPowerShell*>> calls;
  for (int thread = 0; thread < 15; ++thread) {
    calls.push_back(
        std::async(std::launch::async, [&] { return manager.AllocatePowerShell(caller); }));
  }
  std::vector<std::unique_ptr<KMgd::KPowerShell>> runners;
  for (auto& call : calls) runners.emplace_back(call.get());
  KMgdInstance* instance = InstanceOf(runners.front().get());
  ASSERT_NE(instance, nullptr);
  for (const auto& runner : runners) EXPECT_EQ(InstanceOf(runner.get()), instance);
  EXPECT_EQ(instance->RunnerCount(), 15u);
  runners.clear();
  EXPECT_EQ(instance->RunnerCount(), 0u);
}

}  // namespace
