// Test fixture for the backup-file classes: a world of the stand-in with two volumes (C and D,
// directories of the test's own), the kernel's thread and work managers that the encrypted
// handler's worker runs on, and the Windows global object.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_int.h"
#include "kthread_fixture.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup/event.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "winapi.h"
#include "world_class_fixture.h"

class BackupFileWorldTest : public kthread_fixture::KernelWorkTest, public ThrownErrors {
 protected:
  void SetUp() override {
    KernelWorkTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "w32sim-bkp-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_ = pattern;
    std::filesystem::create_directories(world_ / "c");
    std::filesystem::create_directories(world_ / "d");
    WorldFile("drives", "[drives]\nC=c\nD=d\n");
    WorldFile("modules",
              "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
              "[C:\\Windows\\System32\\kernel32.dll]\nexport=FindFirstFileNameW\n"
              "export=FindNextFileNameW\nexport=SetFileShortNameW\nexport=GetVersionExA\n"
              "export=GetProductInfo\n");
    WorldFile("volumeset",
              "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
              "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n");
    // The process runs as the account of this machine's user, who owns the volumes' files.
    WorldFile("token", "[token]\nuser=S-1-22-1-" + std::to_string(getuid()) + "\n");
    // Windows 7: hard links are listed from version 6 on.
    WorldFile("version", "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\n");
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
      EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    }
    if (events_) {
      PrvDeinitEventManager();
      SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    }
    W32SimCloseWorld();
    std::error_code ignored;
    std::filesystem::remove_all(world_, ignored);
    KernelWorkTest::TearDown();
  }

  void WorldFile(const std::string& name, const std::string& text) {
    std::ofstream(world_ / name) << text;
  }
  // Opens the world as its files stand and makes the global object.
  void Start() {
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    // The short-name lists listen to the kernel's events.
    ASSERT_EQ(PrvInitEventManager(), SVC_OK);
    events_ = true;
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    started_ = true;
  }
  // A file of a volume ("c", "dir/name") on this machine.
  std::filesystem::path Host(const std::string& volume, const std::string& relative) const {
    return world_ / volume / relative;
  }
  void Put(const std::string& volume, const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories(Host(volume, relative).parent_path());
    std::ofstream(Host(volume, relative), std::ios::binary) << bytes;
  }
  std::string Get(const std::string& volume, const std::string& relative) const {
    std::ifstream in(Host(volume, relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Bytes of a given length whose pattern shows a block out of place.
  static std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return bytes;
  }

  std::filesystem::path world_;
  bool started_ = false;
  bool events_ = false;
};
