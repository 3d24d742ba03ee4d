// Volumes through the Windows layer: searches without trailing separators, usable paths,
// extents with too little room, the lock's five attempts on the test clock, ejects that stop at
// a failed lock or a fixed drive, whether a volume is mounted, missing bound functions, and the
// boot partition's drive letter.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "machine_world.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
const char kD[] = "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}";
const char kE[] = "\\\\?\\Volume{e0000000-0000-0000-0000-00000000000e}";
const char kF[] = "\\\\?\\Volume{f0000000-0000-0000-0000-00000000000f}";
const char kG[] = "\\\\?\\Volume{90000000-0000-0000-0000-000000000009}";

std::atomic<uint64_t> gSlept{0};
void TestSleep(uint32_t milliseconds, void*) {
  gSlept += milliseconds;
}

// D: a fixed disk's volume with a folder mount point of E; E: a removable USB volume at E:\ and
// D:\mnt\x\; F: a volume at D:\a\ and D:\b\ over three disks; G: a volume with no path.
const char kVolumes[] =
    "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\nextent=0,1048576,8388608\n"
    "device=\\\\Device\\\\HarddiskVolume4\n"
    "[{e0000000-0000-0000-0000-00000000000e}]\nmount=D:\\\\mnt\\\\x\\\\\nletter=E\n"
    "extent=1,1048576,4194304\ndrive=2\n"
    "[{f0000000-0000-0000-0000-00000000000f}]\nmount=D:\\\\a\\\\\nmount=D:\\\\b\\\\\n"
    "extent=0,16777216,1048576\nextent=1,8388608,1048576\nextent=2,0,1048576\n"
    "[{90000000-0000-0000-0000-000000000009}]\nextent=2,1048576,1048576\n";

class WindowsVolumeTest : public MachineWorldFixture {
 protected:
  void SetUp() override {
    MachineWorldFixture::SetUp();
    gSlept = 0;
    PrvSetKernelSleep(TestSleep, nullptr);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    MachineWorldFixture::TearDown();
  }
  void StartMachine(std::map<std::string, std::string> files = {}) {
    std::filesystem::create_directories(directory_ + "/d/mnt/x");
    std::filesystem::create_directories(directory_ + "/e");
    files.emplace("drives", "[drives]\nD=d\nE=e\n");
    files.emplace("volumeset", kVolumes);
    Start(files, {{0, 32 * kMiB, false, {{kMiB, 8 * kMiB, 0x07, TRUE}}},
                  {1, 16 * kMiB, false, {{kMiB, 4 * kMiB, 0x0C, FALSE}}, 7, true}});
  }
};

TEST_F(WindowsVolumeTest, SearchesHandOutNamesWithoutTheirSeparator) {
  StartMachine();
  char name[64];
  SVC_FILE_HANDLE search = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtFindFirstVolume(sizeof name, name, &search), SVC_OK);
  std::vector<std::string> found{name};
  uint32_t status = SVC_OK;
  while ((status = SvcExtFindNextVolume(search, sizeof name, name)) == SVC_OK)
    found.push_back(name);
  EXPECT_EQ(status, SVC_NOT_FOUND);
  EXPECT_EQ(found, (std::vector<std::string>{kD, kE, kF, kG}));
  EXPECT_EQ(SvcExtFindVolumeClose(search), SVC_OK);
  EXPECT_EQ(SvcExtFindFirstVolume(20, name, &search), SVC_WIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(search, SVC_INVALID_FILE_HANDLE);

  SVC_WIN_MOUNT_POINT_FIND points{};
  char path[64];
  ASSERT_EQ(SvcExtFindFirstVolumeMountPoint(kD, sizeof path, path, &points), SVC_OK);
  std::vector<std::string> mounts{path};
  while (SvcExtFindNextVolumeMountPoint(points.handle, sizeof path, path) == SVC_OK) {
    mounts.push_back(path);
  }
  EXPECT_EQ(mounts, (std::vector<std::string>{"mnt\\x\\", "a\\", "b\\"}));
  EXPECT_EQ(SvcExtFindVolumeMountPointClose(points.handle), SVC_OK);
  EXPECT_EQ(SvcExtFindFirstVolumeMountPoint(kE, sizeof path, path, &points), SVC_NOT_FOUND);

  char volume[64];
  ASSERT_EQ(SvcExtGetVolumeNameForVolumeMountPoint("D:\\mnt\\x", sizeof volume, volume), SVC_OK);
  EXPECT_EQ(std::string(volume), std::string(kE) + "\\");
  ASSERT_EQ(SvcExtGetVolumePathName("D:\\b\\deep\\file", sizeof path, path), SVC_OK);
  EXPECT_STREQ(path, "D:\\b\\");
}

TEST_F(WindowsVolumeTest, TheUsablePathIsADriveRootElseTheLastPath) {
  StartMachine();
  struct Case {
    const char* volume;
    uint32_t size;
    uint32_t status;
    const char* path;
    uint32_t driveType;
  };
  const Case cases[] = {
      {kE, 64, SVC_OK, "E:\\", DRIVE_REMOVABLE},
      {kF, 64, SVC_OK, "D:\\b\\", DRIVE_FIXED},
      {kF, 4, SVC_OK, "D:\\", DRIVE_FIXED},  // the output takes at most its size
      {kG, 64, SVC_NOT_FOUND, "", DRIVE_FIXED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    char path[64] = "x";
    EXPECT_EQ(SvcExtGetUseableVolumePath(c.volume, c.size, path), c.status);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(SvcExtGetDriveType(c.volume), c.driveType);
  }
  char path[64];
  uint32_t disk = 9;
  uint32_t type = 0;
  ASSERT_EQ(SvcExtGetVolumeInfo(kE, &disk, &type, sizeof path, path), SVC_OK);
  EXPECT_EQ(disk, 1u);
  EXPECT_EQ(type, DRIVE_REMOVABLE);
  EXPECT_STREQ(path, "E:\\");
  EXPECT_EQ(SvcExtGetDriveType("Q:"), DRIVE_NO_ROOT_DIR);
}

TEST_F(WindowsVolumeTest, ExtentsCopyWhatFitsAndCountTheRest) {
  StartMachine();
  SVC_WIN_DISK_EXTENT extents[3] = {};
  uint32_t count = 0;
  EXPECT_EQ(SvcExtGetVolumeDiskExtents(kF, &count, 2, extents), SVC_WIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(extents[1].disk, 1u);
  EXPECT_EQ(extents[1].offset, 8 * kMiB);
  EXPECT_EQ(extents[2].disk, 0u);  // never written past the room given
  EXPECT_EQ(extents[2].length, 0u);
  ASSERT_EQ(SvcExtGetVolumeDiskExtents("\\\\?\\E:\\", &count, 3, extents), SVC_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(extents[0].disk, 1u);
  EXPECT_EQ(extents[0].length, 4 * kMiB);
}

TEST_F(WindowsVolumeTest, ALockTriesFiveTimesASecondApart) {
  StartMachine();
  SVC_FILE_HANDLE file = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtOpenFile("E:\\busy.txt", 0x23, &file), SVC_OK);
  SVC_FILE_HANDLE volume = SVC_INVALID_FILE_HANDLE;
  const uint64_t tries = W32SimCallCount("DeviceIoControl");
  EXPECT_EQ(SvcExtLockVolumeByPath("\\\\.\\E:", &volume), SVC_ACCESS_DENIED);
  EXPECT_EQ(volume, SVC_INVALID_FILE_HANDLE);
  EXPECT_EQ(W32SimCallCount("DeviceIoControl") - tries, 5u);
  EXPECT_EQ(gSlept.load(), 5000u);
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);

  gSlept = 0;
  ASSERT_EQ(SvcExtLockVolumeByPath("\\\\.\\E:", &volume), SVC_OK);
  EXPECT_EQ(gSlept.load(), 0u);
  EXPECT_EQ(SvcExtUnlockVolume(volume), SVC_OK);
  EXPECT_EQ(SvcExtCloseFile(volume), SVC_OK);
}

TEST_F(WindowsVolumeTest, AnEjectStopsAtAFailedLockAndAFixedDriveStaysUnlocked) {
  StartMachine();
  const char* guidE = "{e0000000-0000-0000-0000-00000000000e}";
  // Another writer's file: no lock, so nothing is dismounted or ejected and it still writes.
  SVC_FILE_HANDLE file = SVC_INVALID_FILE_HANDLE;
  ASSERT_EQ(SvcExtOpenFile("E:\\other.txt", 0x23, &file), SVC_OK);
  EXPECT_EQ(SvcExtEjectVolume("E:"), SVC_ACCESS_DENIED);
  DWORD state = 0;
  ASSERT_EQ(W32SimVolumeState(guidE, &state), 0u);
  EXPECT_EQ(state & (W32SIM_VOLUME_EJECTED | W32SIM_VOLUME_LOCKED), 0u);
  EXPECT_EQ(state & W32SIM_VOLUME_MOUNTED, W32SIM_VOLUME_MOUNTED);
  SVC_QWORD start{};
  uint32_t count = 5;
  EXPECT_EQ(SvcExtWriteFile(file, &start, &count, "still"), SVC_OK);
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);

  ASSERT_EQ(SvcExtEjectVolume("E:\\"), SVC_OK);
  ASSERT_EQ(W32SimVolumeState(guidE, &state), 0u);
  EXPECT_EQ(state & W32SIM_VOLUME_EJECTED, W32SIM_VOLUME_EJECTED);
  EXPECT_EQ(state & W32SIM_VOLUME_LOCKED, 0u);

  // A fixed drive fails at the eject step and is left unlocked.
  EXPECT_EQ(SvcExtEjectVolume("D:"), SVC_NOT_SUPPORTED);
  ASSERT_EQ(W32SimVolumeState("{d0000000-0000-0000-0000-00000000000d}", &state), 0u);
  EXPECT_EQ(state & W32SIM_VOLUME_LOCKED, 0u);
  SVC_FILE_HANDLE again = SVC_INVALID_FILE_HANDLE;
  EXPECT_EQ(SvcExtOpenFile("D:\\new.txt", 0x23, &again), SVC_OK);
  EXPECT_EQ(SvcExtCloseFile(again), SVC_OK);
}

TEST_F(WindowsVolumeTest, AVolumeReachedOnlyThroughAFolderIsMounted) {
  StartMachine({{"volumeset",
                 "[{a0000000-0000-0000-0000-00000000000a}]\nmount=D:\\\\only\\\\\n"
                 "[{b0000000-0000-0000-0000-00000000000b}]\nextent=0,0,1\n"
                 "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"}});
  struct Case {
    const char* volume;
    uint32_t mounted;
  };
  const Case cases[] = {{"\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}", 1},
                        {"\\\\?\\Volume{b0000000-0000-0000-0000-00000000000b}", 0},
                        {"\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\", 1}};
  for (const Case& c : cases) {
    uint32_t mounted = 7;
    EXPECT_EQ(SvcExtIsVolumeMounted(c.volume, &mounted), SVC_OK) << c.volume;
    EXPECT_EQ(mounted, c.mounted) << c.volume;
  }
}

TEST_F(WindowsVolumeTest, MissingVolumeFunctionsAnswer105) {
  StartMachine({{"modules", Modules({}, {"GetVolumePathNamesForVolumeNameW",
                                         "GetVolumeNameForVolumeMountPointW"})}});
  char16_t paths[64];
  uint32_t needed = 0;
  EXPECT_EQ(SvcExtGetVolumePathNamesForVolumeName(kE, paths, 64, &needed), SVC_NOT_SUPPORTED);
  uint32_t mounted = 0;
  EXPECT_EQ(SvcExtIsVolumeMounted(kE, &mounted), SVC_NOT_SUPPORTED);
  char path[64];
  EXPECT_EQ(SvcExtGetUseableVolumePath(kE, sizeof path, path), SVC_NOT_SUPPORTED);
}

TEST_F(WindowsVolumeTest, TheBootDriveIsTheLetterOfTheSystemPartition) {
  struct Case {
    const char* partition;  // the registry's value, null for none
    uint32_t status;
    const char* letter;
  };
  const Case cases[] = {
      {"\\Device\\HarddiskVolume4", SVC_OK, "D:\\"},
      {"\\Device\\HarddiskVolume2", SVC_OK, "E:\\"},
      {"\\Device\\HarddiskVolume9", SVC_WIN_NO_DRIVE_LETTER, ""},
      {nullptr, SVC_WIN_REGISTRY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition != nullptr ? c.partition : "no value");
    StartMachine(
        {{"registry", c.partition != nullptr
                          ? RegistryString("SYSTEM\\\\Setup", "SystemPartition", c.partition)
                          : std::string()}});
    char letter[8] = "x";
    EXPECT_EQ(SvcExtGetBootDriveLetter(sizeof letter, letter), c.status);
    EXPECT_STREQ(letter, c.letter);
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    started_ = false;
    W32SimCloseWorld();
    std::filesystem::remove_all(directory_ + "/images");
    std::filesystem::remove(directory_ + "/disks");
  }
}

}  // namespace
