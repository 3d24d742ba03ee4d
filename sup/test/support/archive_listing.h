// The member names of a gzip-compressed tar archive as tar itself lists them, for tests that
// check what an export packed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace archive_listing {

// Empty when tar cannot be run; a listing that tar did not finish cleanly fails the test.
inline std::set<std::string> Members(const std::filesystem::path& archive) {
  std::set<std::string> members;
  const std::string command = "tar -tzf '" + archive.string() + "'";
  std::FILE* list = popen(command.c_str(), "r");
  if (list == nullptr) return members;
  char line[512];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string member(line);
    if (!member.empty() && member.back() == '\n') member.pop_back();
    members.insert(member);
  }
  EXPECT_EQ(pclose(list), 0);
  return members;
}

}  // namespace archive_listing
