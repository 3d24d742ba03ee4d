// The Windows build's kernel started and stopped as a console program from an install tree of
// the test's own, on a world of the stand-in: the program linked to libkrwinsup.so comes up
// with the world's operating system and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "catalog_fixture.h"  // also declares environ
#include "free_port.h"
#include "run_child.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

using WindowsKernelProgramTest = WorldFixture;

TEST_F(WindowsKernelProgramTest, StartsAndStopsOnTheWorldsWindowsAndLeaksNothing) {
  const fs::path root = fs::path(directory_) / "tree";
  const fs::path bin = root / "lin" / "x86_64";
  fs::create_directories(bin / "resource");
  fs::create_directories(root / "config");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
    fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, bin / "resource" / catalog);
  }
  const uint32_t port = kernel_tree::FreePort();
  ASSERT_NE(port, 0u);
  std::ofstream(root / "config" / "krconfig.ini")
      << "[configuration]\nport=" << port << "\nbindTo=localhost\n[debug]\ndebugOutput=\n";
  for (const char* file : {KR_WIN_KERNEL_CHILD, KR_WIN_SHARED_LIBRARY, KR_WIN_STAND_IN}) {
    fs::copy_file(file, bin / fs::path(file).filename());
  }
  const fs::path world = fs::path(directory_) / "world";
  fs::create_directories(world);
  std::ofstream(world / "version")
      << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
  // The global object binds these at the start.
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";

  const fs::path output = fs::path(directory_) / "output";
  ASSERT_EQ(RunChild(bin / fs::path(KR_WIN_KERNEL_CHILD).filename(), {"3"}, world.string(), output),
            0)
      << ReadFile(output);
  const std::string lines = ReadFile(output);
  EXPECT_NE(lines.find("map 3 " + bin.string() + "\n"), std::string::npos) << lines;
  // The file-system root of the Windows build is the Windows folder.
  EXPECT_NE(lines.find("map 12 C:\\Windows\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("leak"), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("cycles 3\n")) << lines;
  const std::string trace = ReadFile(root / "log" / "krtrace.txt");
  EXPECT_NE(trace.find("OS Type      : 2\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("OS Version   : 5.2\n"), std::string::npos) << trace;
}

}  // namespace
