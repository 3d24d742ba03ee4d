// Programs started without a shell and the permission change over a tree that a copied
// installation gets before its setup runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "osux_fixture.h"
#include "sup/osdproc.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::TempDir;

uint32_t ModeOf(const fs::path& path) {
  struct stat record {};
  return lstat(path.c_str(), &record) == 0 ? record.st_mode & 07777 : 0xFFFFFFFF;
}

TEST(TreeModeTest, EveryFolderAndFileGetsTheModeAndNoLinkIsFollowed) {
  TempDir dir;
  const fs::path top = dir.path() / "upgrade-7";
  fs::create_directories(top / "lin" / "x86_64");
  std::ofstream(top / "lin" / "x86_64" / "setup") << "x";
  std::ofstream(top / "version.dat") << "";
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(outside, top / "link");
  fs::create_directory_symlink(dir.path(), top / "lin" / "up");
  ASSERT_EQ(SvcExtSetTreeMode(top.c_str(), 0755), SVC_OK);
  for (const fs::path& path : {top, top / "lin", top / "lin" / "x86_64",
                               top / "lin" / "x86_64" / "setup", top / "version.dat"}) {
    EXPECT_EQ(ModeOf(path), 0755u) << path;
  }
  EXPECT_EQ(ModeOf(outside), 0600u) << "the link's target is left alone";
}

TEST(TreeModeTest, AMissingTopOrAModeBeyondThePermissionBitsIsRefused) {
  TempDir dir;
  EXPECT_NE(SvcExtSetTreeMode((dir.path() / "none").c_str(), 0755), SVC_OK);
  EXPECT_EQ(SvcExtSetTreeMode(dir.path().c_str(), 010755), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtSetTreeMode(nullptr, 0755), SVC_BAD_ARGUMENT);
  fs::create_directory_symlink(dir.path(), dir.path() / "top-link");
  EXPECT_NE(SvcExtSetTreeMode((dir.path() / "top-link").c_str(), 0755), SVC_OK)
      << "the top itself is not followed either";
}

TEST(RunProgramTest, ArgumentsReachTheProgramAsTheyAreAndItsCodeComesBack) {
  TempDir dir;
  const fs::path record = dir.path() / "argv";
  const fs::path program = dir.path() / "record";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                         << record.string() << "'\nexit 3\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string touch = "$(touch " + (dir.path() / "nope").string() + ")";
  const std::vector<std::string> given = {"-a='x y'", touch, "; exit 9", "\"q\""};
  const char* const arguments[] = {program.c_str(),  given[0].c_str(), given[1].c_str(),
                                   given[2].c_str(), given[3].c_str(), nullptr};
  uint32_t code = 0;
  ASSERT_EQ(SvcExtRunProgram(arguments, 30000, &code), SVC_OK);
  EXPECT_EQ(code, 3u);
  std::ifstream in(record);
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  EXPECT_EQ(seen, given);
  EXPECT_FALSE(fs::exists(dir.path() / "nope")) << "no shell read the arguments";
}

TEST(RunProgramTest, AProgramThatCannotStartIsAFailure) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const char* const arguments[] = {missing.c_str(), nullptr};
  uint32_t code = 0;
  EXPECT_NE(SvcExtRunProgram(arguments, 30000, &code), SVC_OK);
  EXPECT_NE(SvcExtRunProgram(arguments, 0, nullptr), SVC_OK);
  const char* const none[] = {nullptr};
  EXPECT_EQ(SvcExtRunProgram(none, 0, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
