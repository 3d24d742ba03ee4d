// A world with one volume, C:, for the file calls' tests, with D: beside it and two drives
// whose directories lead off the world (an absolute one and one through ".."); the volume's
// files are laid and read directly.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "w32sim/file.h"
#include "world_fixture.h"

class FileTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    volume_ = std::filesystem::path(directory_) / "volumes" / "c";
    std::filesystem::create_directories(volume_);
    Open({{"drives", "[drives]\nC=volumes/c\nD=volumes/d\nE=/tmp\nF=volumes/../..\n"},
          {"environment", "[variables]\nTEMP=C:\\\\Temp\nTools=C:\\\\Tools\n"}});
    std::filesystem::create_directories(std::filesystem::path(directory_) / "volumes" / "d");
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(volume_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  }
  using WorldFixture::Open;

  std::filesystem::path volume_;
};
