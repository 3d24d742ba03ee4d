// A fresh world directory per test, written from the files a case gives, opened as the
// process's world and removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "w32sim/world.h"

class WorldFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "w32sim-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    W32SimCloseWorld();
    std::filesystem::remove_all(directory_);
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(directory_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(directory_ + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Writes the files and opens the directory as the world.
  void Open(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) Write(name, bytes);
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  }

  std::string directory_;
};
