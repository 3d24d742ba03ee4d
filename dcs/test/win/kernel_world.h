// A Windows-build kernel in the test's own process for the Windows controllers' tests: a
// temporary folder with a stand-in world (a Windows Server 2003 unless the files give another
// version, every system function bound), an install tree with the catalogs the test names and
// a profile on a free loopback port, the kernel started on it with its lines in a trace sink,
// and test modules registered as loaded ones. Everything is undone by Stop (or the
// destructor), so a test can start again. Test driver modules record in a `Driven` what their
// instances were started with.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "free_port.h"
#include "handle_fixture.h"
#include "message_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "system_modules.h"
#include "trace_int.h"
#include "w32sim/world.h"

namespace kernel_world {

namespace fs = std::filesystem;

constexpr uint32_t kFlags = SVC_START_CONSOLE_PROGRAM | SVC_START_DRIVER | SVC_START_APPLICATION;
constexpr char kWindows2003[] = "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";

// What the test drivers' instances were started with and which of them stopped, by name.
struct Driven {
  std::mutex lock;
  std::map<std::string, std::string> running;  // instance name: command line
  std::vector<std::string> stopped;

  std::map<std::string, std::string> Running() {
    std::lock_guard<std::mutex> hold(lock);
    return running;
  }
  std::vector<std::string> Stopped() {
    std::lock_guard<std::mutex> hold(lock);
    return stopped;
  }
};

// A test driver's handler: a start records the instance's command line (after `prefix` and a
// blank where one is given) and runs it, a stop records it and stops it.
inline uint32_t RecordingDriver(Driven* driven, const char* prefix, _tagSYSINS* instance,
                                uint32_t code, SVC_VARIANT* arguments) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return SVC_OK;
  if (code == IOCMD_START) {
    char line[4096] = {};
    const SVC_HANDLE profile = arguments != nullptr ? arguments[0].value.handle : 0;
    EXPECT_EQ(SvcGetCommandLineFromProfile(profile, sizeof line, line), SVC_OK);
    std::lock_guard<std::mutex> hold(driven->lock);
    driven->running[facts.name] = prefix != nullptr ? std::string(prefix) + " " + line : line;
    return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  }
  if (code == IOCMD_STOP) {
    std::lock_guard<std::mutex> hold(driven->lock);
    driven->running.erase(facts.name);
    driven->stopped.emplace_back(facts.name);
    return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  }
  return SVC_NOT_HANDLED;
}

class KernelWorld {
 public:
  explicit KernelWorld(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("w32sim-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~KernelWorld() {
    Stop();
    if (!root_.empty()) fs::remove_all(root_);
  }
  KernelWorld(const KernelWorld&) = delete;
  KernelWorld& operator=(const KernelWorld&) = delete;

  const fs::path& Root() const { return root_; }
  fs::path World() const { return root_ / "world"; }
  fs::path Config() const { return root_ / "config"; }
  handle_fixture::TraceLines& Trace() { return *trace_; }
  size_t Lines(const std::string& text) { return trace_->Matching(text).size(); }

  // Writes the world's files beside its version and system modules and opens it.
  void OpenWorld(std::map<std::string, std::string> files) {
    ASSERT_FALSE(root_.empty());
    files.emplace("version", kWindows2003);
    files.emplace("modules",
                  Modules({}, {}) +
                      "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
    fs::create_directories(World());
    for (const auto& [name, text] : files) std::ofstream(World() / name) << text;
    ASSERT_EQ(W32SimOpenWorld(World().c_str()), ERROR_SUCCESS);
    worldOpen_ = true;
  }

  // Starts the kernel from the tree with the catalogs and `profile` after the loopback
  // configuration, then registers the modules.
  void StartKernel(const std::vector<std::string>& catalogs, const std::string& profile,
                   const std::vector<_tagSYSMOD*>& modules) {
    const fs::path program = root_ / "lin" / "x86_64" / "controller_test";
    fs::create_directories(program.parent_path() / "resource");
    fs::create_directories(Config());
    std::vector<std::string> all = {"krxxxsup.msg", "krxxxerr.msg"};
    all.insert(all.end(), catalogs.begin(), catalogs.end());
    for (const std::string& catalog : all) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    program.parent_path() / "resource" / catalog);
    }
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    std::ofstream(Config() / "krconfig.ini")
        << "[configuration]\nport=" << port << "\nbindTo=localhost\n[debug]\ndebugOutput=\n"
        << profile;
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, Config().c_str()), SVC_OK);
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, trace_.get());
    const std::string path = program.string();
    const char* arguments[] = {path.c_str()};
    ASSERT_EQ(SvcInitialize(kFlags, 1, arguments), SVC_OK);
    started_ = true;
    for (_tagSYSMOD* module : modules) ASSERT_EQ(Register(module), SVC_OK);
  }

  // A module descriptor of this program, registered as a loaded module would be; withdrawn at
  // the stop.
  uint32_t Register(_tagSYSMOD* module) {
    uint32_t status = SvcRegisterModule(module);
    if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle);
    if (status == SVC_OK) registered_.push_back(module);
    return status;
  }

  void Stop() {
    for (_tagSYSMOD* module : registered_) {
      if (module->moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(module));
    }
    registered_.clear();
    if (started_) {
      EXPECT_EQ(SvcDeinitialize(kFlags), SVC_OK);
    }
    started_ = false;
    PrvSetTraceSink(nullptr, nullptr);
    PrvSetResourceDirectory(nullptr);
    if (worldOpen_) W32SimCloseWorld();
    worldOpen_ = false;
  }

 private:
  fs::path root_;
  std::unique_ptr<handle_fixture::TraceLines> trace_ =
      std::make_unique<handle_fixture::TraceLines>();
  std::vector<_tagSYSMOD*> registered_;
  bool worldOpen_ = false;
  bool started_ = false;
};

}  // namespace kernel_world
