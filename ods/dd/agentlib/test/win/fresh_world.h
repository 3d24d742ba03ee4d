// A stand-in world of its own for each test of a Windows-build agent whose world differs from
// test to test (its version, its token's privileges, its services): one folder per test
// program, written afresh and opened before each test's kernel starts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "w32sim/world.h"

namespace fresh_world {

namespace fs = std::filesystem;

class Environment : public ::testing::Environment {
 public:
  static fs::path& Folder() {
    static fs::path folder;
    return folder;
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "agtworldXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Folder() = pattern;
  }
  void TearDown() override {
    W32SimCloseWorld();
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  }
};

// The world of the files (name, text), C: its folder "c" with the given folders below it, and
// the system DLLs the kernel binds at its start; opened in place of the last.
inline void Open(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::string>& folders = {}) {
  const fs::path world = Environment::Folder();
  W32SimCloseWorld();
  std::error_code ignored;
  fs::remove_all(world, ignored);
  fs::create_directories(world / "c");
  for (const std::string& folder : folders) fs::create_directories(world / "c" / folder);
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  for (const auto& [name, text] : files) std::ofstream(world / name) << text;
  ASSERT_EQ(W32SimOpenWorld(world.c_str()), ERROR_SUCCESS);
}

}  // namespace fresh_world
