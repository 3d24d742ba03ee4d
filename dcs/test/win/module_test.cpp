// The Windows build's device controller and driver modules: each krwin<name>.dll beside
// libkrwinsup.so in an install tree on a stand-in world is what a node's kernel loads for the
// module's short name, its descriptor the module's own (never the fallback for a file that
// does not load: a driver module whose device controller exports were missing from krwindcs.dll
// would be that fallback).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;

struct Expected {
  const char* name;
  const char* type;
  const char* reentrant;
};

// Type and re-entrance of each module's descriptor, as the device controller asks for them.
constexpr Expected kModules[] = {
    {"dcs", "0x500", "0"}, {"std", "0x251", "1"}, {"sld", "0x250", "1"}, {"rev", "0x252", "1"},
    {"smm", "0x252", "1"}, {"rmd", "0x256", "1"}, {"lf7", "0x504", "0"}, {"crs", "0x506", "1"},
    {"ioc", "0x502", "0"}, {"rmc", "0x502", "0"},
};

class WindowsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tree_.path() / "lin" / "x86_64";
    fs::create_directories(bin_ / "resource");
    fs::create_directories(tree_.path() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, bin_ / "resource" / catalog);
    }
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    std::ofstream(tree_.path() / "config" / "krconfig.ini") << kernel_tree::LoopbackProfile(port);
    for (const char* file : {KR_WIN_MODULE_CHILD, KR_WIN_SHARED_LIBRARY, KR_WIN_STAND_IN}) {
      fs::copy_file(file, bin_ / fs::path(file).filename());
    }
    world_ = tree_.path() / "world";
    fs::create_directories(world_);
    std::ofstream(world_ / "version")
        << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
    // The global object binds these at the start.
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  }

  // Copies the Windows build's module of the short name into the tree.
  void Install(const std::string& name) {
    const std::string file = "krwin" + name + ".dll";
    fs::copy_file(fs::path(KR_WIN_BIN_DIR) / file, bin_ / file);
  }

  // The child's lines for the names, the last one "done" when it ran to its end.
  std::vector<std::string> Load(const std::vector<std::string>& names) {
    program_tree::Process child;
    const program_tree::Launch launch{bin_ / fs::path(KR_WIN_MODULE_CHILD).filename(),
                                      {},
                                      tree_.path() / "root",
                                      true,
                                      {"KR_W32SIM_WORLD=" + world_.string()}};
    EXPECT_TRUE(child.Start(launch, names));
    std::vector<std::string> lines = child.ReadToEnd();
    EXPECT_EQ(child.WaitForExit(), 0) << testing::PrintToString(lines);
    return lines;
  }

  osux_fixture::TempDir tree_;
  fs::path bin_;
  fs::path world_;
};

TEST_F(WindowsModuleTest, EachModuleLoadsFromItsFileByShortName) {
  std::vector<std::string> names;
  std::vector<std::string> expected;
  for (const Expected& module : kModules) {
    Install(module.name);
    names.emplace_back(module.name);
    expected.push_back(std::string(module.name) + " " + module.name + " " + module.type + " " +
                       module.reentrant + " file");
  }
  expected.emplace_back("done");
  EXPECT_EQ(Load(names), expected);
}

}  // namespace
