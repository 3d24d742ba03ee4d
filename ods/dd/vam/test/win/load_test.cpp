// The three builds of the shadow-copy manager in one program directory, as a node's kernel
// loads them: on a system of each version the kernel's autodetection makes exactly one
// instance, of the build whose probe accepts that version; a build whose driver fails its
// construction hands the kernel the failure's code and leaves nothing registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBuilds[] = {"v51", "v52", "v60"};

class VamLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tree_.path() / "lin" / "x86_64";
    fs::create_directories(bin_ / "resource");
    fs::create_directories(tree_.path() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krxxxvam.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, bin_ / "resource" / catalog);
    }
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    std::ofstream(tree_.path() / "config" / "krconfig.ini") << kernel_tree::LoopbackProfile(port);
    for (const char* file : {KR_VAM_LOAD_CHILD, KR_WIN_SHARED_LIBRARY, KR_WIN_STAND_IN}) {
      fs::copy_file(file, bin_ / fs::path(file).filename());
    }
    for (const std::string file : {"krwinods.dll", "krwinv51.dll", "krwinv52.dll", "krwinv60.dll"}) {
      fs::copy_file(fs::path(KR_WIN_BIN_DIR) / file, bin_ / file);
    }
    world_ = tree_.path() / "world";
    fs::create_directories(world_);
    // The global object binds these at the start.
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  }

  void Version(int major, int minor) {
    std::ofstream(world_ / "version") << "[version]\nmajor=" << major << "\nminor=" << minor
                                      << "\nbuild=2600\nplatform=2\nproduct=3\n";
  }

  // The child's lines for the builds, the last one "done" when it ran to its end; `environment`
  // beside the world's.
  std::vector<std::string> Load(const std::vector<std::string>& environment = {}) {
    program_tree::Process child;
    std::vector<std::string> variables = {"KR_W32SIM_WORLD=" + world_.string()};
    variables.insert(variables.end(), environment.begin(), environment.end());
    const program_tree::Launch launch{bin_ / fs::path(KR_VAM_LOAD_CHILD).filename(), {},
                                      tree_.path() / "root", true, variables};
    EXPECT_TRUE(child.Start(launch, std::vector<std::string>(std::begin(kBuilds),
                                                             std::end(kBuilds))));
    std::vector<std::string> lines = child.ReadToEnd();
    EXPECT_EQ(child.WaitForExit(), 0) << testing::PrintToString(lines);
    return lines;
  }

  static std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                           const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.rfind(word, 0) == 0) found.push_back(line);
    }
    return found;
  }

  // The lines of the node's log files that hold the text.
  std::vector<std::string> Logged(const std::string& text) const {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(tree_.path() / "log", ignored)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
    }
    return found;
  }

  osux_fixture::TempDir tree_;
  fs::path bin_;
  fs::path world_;
};

struct VersionRow {
  const char* name;
  int major;
  int minor;
  const char* build;  // the one build an instance is made of; null for none
};

class VamLoadVersionTest : public VamLoadTest, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(VamLoadVersionTest, ExactlyTheMatchingBuildGetsAnInstance) {
  const VersionRow& row = GetParam();
  Version(row.major, row.minor);
  const std::vector<std::string> lines = Load();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  std::vector<std::string> probes;
  std::vector<std::string> modules;
  for (const char* build : kBuilds) {
    const bool accepted = row.build != nullptr && std::string(build) == row.build;
    probes.push_back(std::string("probe ") + build + (accepted ? " 0" : " 105"));
    modules.push_back(std::string("module ") + build + " " + build);
  }
  EXPECT_EQ(Starting(lines, "probe "), probes);
  // Every build's file loads, whichever the system.
  EXPECT_EQ(Starting(lines, "module "), modules);
  const std::vector<std::string> instances = Starting(lines, "instance ");
  if (row.build == nullptr) {
    EXPECT_TRUE(instances.empty()) << testing::PrintToString(instances);
  } else {
    EXPECT_EQ(instances, std::vector<std::string>{std::string("instance ") + row.build});
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, VamLoadVersionTest,
                         ::testing::Values(VersionRow{"Windows51", 5, 1, "v51"},
                                           VersionRow{"Windows52", 5, 2, "v52"},
                                           VersionRow{"Windows61", 6, 1, "v60"},
                                           VersionRow{"Windows50", 5, 0, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first driver constructed fails: the older build's on its own system. The kernel is handed
// the failure's code, registers no module for the build, asks its fallback instead and makes no
// instance; the file loads at the next asking.
TEST_F(VamLoadTest, ADriverWhoseConstructionFailsHandsItsCodeToTheKernelAndRegistersNothing) {
  Version(5, 1);
  const std::vector<std::string> lines = Load({"KR_TEST_NTH_FAULT=vam driver construct=1:14"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  const std::vector<std::string> probes = Starting(lines, "probe ");
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_NE(probes[0], "probe v51 0");
  EXPECT_TRUE(Starting(lines, "instance ").empty()) << testing::PrintToString(lines);
  const std::vector<std::string> refused = Logged("Ins: Driver v51 could not be loaded");
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_FALSE(Logged("KV51Driver::KV51Driver").empty());
  EXPECT_EQ(Starting(lines, "module v51"), std::vector<std::string>{"module v51 v51"});
}

}  // namespace
