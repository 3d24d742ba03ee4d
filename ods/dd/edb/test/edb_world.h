// A stand-in world with drive C: per test, and a backup library of the test's own behind the
// EDB layer's table: its database's files, name and location lists, the object's stream in
// memory, every call it was made in order, and a failure to give at a named call.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edb.h"
#include "ods/classdrv.h"

namespace edb_test {

using Entries = std::vector<std::pair<char16_t, std::u16string>>;

struct Registered {
  std::optional<std::u16string> checkpoint, logPath, backupLogPath;
  std::vector<std::pair<std::u16string, std::u16string>> map;
  uint32_t lowLog = 0, highLog = 0;
};

struct FakeLibrary {
  std::map<std::u16string, std::string> files;  // by name as the lists give them
  Entries databaseNames, logNames;
  std::optional<Entries> backupLocations, restoreLocations;
  std::vector<uint8_t> stream;  // the object's bytes
  size_t readAt = 0;
  std::vector<std::string> calls;
  std::map<std::string, uint32_t> failures;  // call name -> status it gives
  bool shortRead = false;                    // ReadFileData leaves one byte of each file
  std::optional<Registered> registered;
  std::optional<uint32_t> completeState;
  uint32_t listsOut = 0;  // lists handed out and not freed
  uint32_t preparedMode = 0;

  static std::vector<char16_t> MultiString(const Entries& entries);
};

// The library the table's calls reach; set by the fixture.
FakeLibrary*& Library();
EDB_API_TABLE FakeTable();

class EdbWorldTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A path beneath the world's C: ("restore/ntds.dit").
  std::filesystem::path C(const std::string& relative) const { return world_ / "c" / relative; }
  static void Put(const std::filesystem::path& path, const std::string& bytes);
  static std::string Get(const std::filesystem::path& path);
  // Every file beneath C:, relative, with its bytes.
  std::map<std::string, std::string> Tree() const;
  void Init(uint32_t openFlags, bool backup);
  uint32_t Backup(uint32_t callerValue = 1816);
  uint32_t Restore();
  bool Called(const std::string& call) const;

  std::filesystem::path world_;
  FakeLibrary lib_;
  EDB_PARAMETERS parameters_{};
  EDB_API_TABLE api_{};
  EDB_CONTEXT ctx_{};
  std::unique_ptr<_tagODSOBJECT> object_;
};

}  // namespace edb_test
