// Test fixture for profile code: the class layer with a profile manager of its own, a fresh
// temporary folder per test, and helpers that write and read profile files as raw bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "replace_int.h"
#include "sup++/kprofilemanager.h"
#include "syscall_faults.h"

namespace kprofile_fixture {

namespace fs = std::filesystem;

inline void WriteBytes(fs::path const& path, std::string const& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadBytes(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> SplitLines(std::string const& bytes) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(bytes);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class ProfileTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = (fs::temp_directory_path() / "krprofile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    SupProfileManager = new KB::KProfileManager("KProfileManager");
  }

  void TearDown() override {
    faults_.Reset();  // the manager's last commits must go through
    delete SupProfileManager;
    SupProfileManager = nullptr;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ClassLayerTest::TearDown();
  }

  // A file of the test's folder, written with the given bytes unless they are null.
  std::string File(std::string const& name, char const* bytes = nullptr) {
    fs::path path = dir_ / name;
    if (bytes != nullptr) WriteBytes(path, bytes);
    return path.string();
  }

  fs::path dir_;
  syscall_faults::Guard faults_;
};

}  // namespace kprofile_fixture
