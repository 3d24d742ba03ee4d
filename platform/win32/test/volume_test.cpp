// The stand-in's volumes: searches, mount points and path lookups over the world's volumes,
// drive types, and volume opens with their extents, locks, dismounts, ejects and the partition
// beneath them.
#include "w32sim/volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "w32sim/backup.h"
#include "world_fixture.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
const std::u16string kC = u"\\\\?\\Volume{c0000000-0000-0000-0000-000000000001}\\";
const std::u16string kE = u"\\\\?\\Volume{e0000000-0000-0000-0000-000000000002}\\";
const std::u16string kF = u"\\\\?\\Volume{f0000000-0000-0000-0000-000000000003}\\";

class VolumeTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    for (const char* folder :
         {"volumes/c/mnt/usb", "volumes/c/mnt/only", "volumes/c/mnt/free", "volumes/e", "images"}) {
      std::filesystem::create_directories(directory_ + "/" + folder);
    }
    Open({{"drives", "[drives]\nC=volumes/c\nE=volumes/e\nG=volumes/c\n"},
          {"volumeset",
           "[{c0000000-0000-0000-0000-000000000001}]\nletter=C\nextent=0,1048576,8388608\n"
           "[{e0000000-0000-0000-0000-000000000002}]\nletter=E\nmount=C:\\\\mnt\\\\usb\n"
           "extent=1,1048576,4194304\ndrive=2\n"
           "[{f0000000-0000-0000-0000-000000000003}]\nmount=C:\\\\mnt\\\\only\\\\\n"
           "extent=0,16777216,1048576\nextent=1,8388608,1048576\nextent=2,0,1048576\n"}});
    const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/boot", 32 * kMiB, FALSE, boot, 1, 3, FALSE),
              ERROR_SUCCESS);
    const W32SimPartition usb[] = {{kMiB, 4 * kMiB, 0x0C, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(1, "images/usb", 16 * kMiB, FALSE, usb, 1, 7, TRUE), ERROR_SUCCESS);
  }
  static HANDLE OpenVolume(const char16_t* name, DWORD access) {
    return CreateFileW(name, access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static DWORD Control(HANDLE device, DWORD code, void* out = nullptr, DWORD size = 0,
                       const void* in = nullptr, DWORD inSize = 0) {
    DWORD returned = 0;
    return DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, size, &returned,
                           nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
  static DWORD State(const char* guid) {
    DWORD state = ~DWORD{0};
    EXPECT_EQ(W32SimVolumeState(guid, &state), ERROR_SUCCESS);
    return state;
  }
};

TEST_F(VolumeTest, SearchesListVolumesAndTheFoldersMountedOnOne) {
  WCHAR name[64];
  const HANDLE search = FindFirstVolumeW(name, 64);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> found{name};
  while (FindNextVolumeW(search, name, 64)) found.emplace_back(name);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(found, (std::vector<std::u16string>{kC, kE, kF}));
  EXPECT_TRUE(FindVolumeClose(search));
  EXPECT_FALSE(FindVolumeClose(search));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindFirstVolumeW(name, 49), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  const HANDLE points = FindFirstVolumeMountPointW(kC.c_str(), name, 64);
  ASSERT_NE(points, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> mounts{name};
  while (FindNextVolumeMountPointW(points, name, 64)) mounts.emplace_back(name);
  EXPECT_EQ(mounts, (std::vector<std::u16string>{u"mnt\\usb\\", u"mnt\\only\\"}));
  // A volume search handle is not a mount-point search's.
  EXPECT_FALSE(FindVolumeClose(points));
  EXPECT_TRUE(FindVolumeMountPointClose(points));
  EXPECT_EQ(FindFirstVolumeMountPointW(kE.c_str(), name, 64), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

TEST_F(VolumeTest, MountPointsAndPathsLeadToTheirVolume) {
  struct Case {
    const char16_t* mountPoint;
    const std::u16string* volume;  // null: fails with `error`
    DWORD error;
  };
  const Case cases[] = {
      {u"E:\\", &kE, 0},
      {u"c:\\MNT\\only\\", &kF, 0},
      {u"C:\\mnt\\usb\\", &kE, 0},
      {kF.c_str(), &kF, 0},
      // A volume's kernel device, as the setup key names the system partition.
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\", &kE, 0},
      {u"\\\\?\\globalroot\\device\\harddiskvolume3\\", &kF, 0},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9\\", nullptr, ERROR_NOT_A_REPARSE_POINT},
      {u"E:", nullptr, ERROR_INVALID_PARAMETER},
      {u"C:\\mnt\\free\\", nullptr, ERROR_NOT_A_REPARSE_POINT},
      {u"Q:\\", nullptr, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.mountPoint, c.mountPoint + std::char_traits<char16_t>::length(c.mountPoint)));
    WCHAR name[51] = {};
    const BOOL found = GetVolumeNameForVolumeMountPointW(c.mountPoint, name, 51);
    ASSERT_EQ(found != FALSE, c.volume != nullptr);
    if (c.volume != nullptr) {
      EXPECT_EQ(std::u16string(name), *c.volume);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }

  WCHAR paths[64];
  DWORD needed = 0;
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(kE.c_str(), paths, 64, &needed));
  const std::u16string list = std::u16string(u"E:\\") + u'\0' + u"C:\\mnt\\usb\\" + u'\0' + u'\0';
  EXPECT_EQ(needed, list.size());
  EXPECT_EQ(std::u16string(paths, needed), list);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(kE.c_str(), paths, 10, &needed));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(needed, list.size());

  struct Path {
    const char16_t* path;
    const char16_t* root;
    UINT type;
  };
  const std::u16string underE = kE + u"dir\\file";
  const Path roots[] = {
      {u"C:\\mnt\\usb\\dir\\file.txt", u"C:\\mnt\\usb\\", DRIVE_REMOVABLE},
      {u"C:\\mnt\\usbx\\file", u"C:\\", DRIVE_FIXED},
      {u"E:\\a", u"E:\\", DRIVE_REMOVABLE},
      {u"G:\\a", u"G:\\", DRIVE_FIXED},
      {u"Q:\\a", u"Q:\\", DRIVE_NO_ROOT_DIR},
      // A path under a volume's GUID name lies on that volume, its name its root.
      {underE.c_str(), kE.c_str(), DRIVE_REMOVABLE},
      {kF.c_str(), kF.c_str(), DRIVE_FIXED},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\dir",
       u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\", DRIVE_REMOVABLE},
  };
  for (const Path& c : roots) {
    WCHAR root[64] = {};
    ASSERT_TRUE(GetVolumePathNameW(c.path, root, 64));
    EXPECT_EQ(std::u16string(root), c.root);
    EXPECT_EQ(GetDriveTypeW(c.root), c.type);
  }

  WCHAR device[64];
  ASSERT_GT(QueryDosDeviceW(u"C:", device, 64), 0u);
  EXPECT_EQ(std::u16string(device), u"\\Device\\HarddiskVolume1");
  ASSERT_GT(QueryDosDeviceW(u"e:", device, 64), 0u);
  EXPECT_EQ(std::u16string(device), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(QueryDosDeviceW(u"G:", device, 64), 0u);
}

TEST_F(VolumeTest, AMountPointSetIsKeptInTheWorld) {
  EXPECT_FALSE(SetVolumeMountPointW(u"C:\\mnt\\usb\\", kF.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(SetVolumeMountPointW(u"C:\\mnt\\none\\", kF.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SetVolumeMountPointW(u"H:\\", kE.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetVolumeMountPointW(u"C:\\mnt\\free\\", kF.c_str()));
  ASSERT_TRUE(SetVolumeMountPointW(u"h:\\", kF.c_str()));
  WCHAR name[51] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\mnt\\free\\", name, 51));
  EXPECT_EQ(std::u16string(name), kF);
  EXPECT_NE(Read("volumeset").find("mount=C:\\\\mnt\\\\free\\\\\nletter=H"), std::string::npos);
}

TEST_F(VolumeTest, AMountPointDeletedLeavesItsFolderAndTheVolume) {
  struct Case {
    const char16_t* point;
    DWORD error;  // 0: deleted
  };
  const Case cases[] = {
      {u"C:\\mnt\\only", ERROR_INVALID_PARAMETER},  // no trailing separator
      {u"C:\\mnt\\free\\", ERROR_NOT_A_REPARSE_POINT},
      {u"H:\\", ERROR_FILE_NOT_FOUND},
      {u"C:\\MNT\\ONLY\\", 0},
      {u"C:\\mnt\\only\\", ERROR_NOT_A_REPARSE_POINT},  // gone already
      {u"e:\\", 0},
      {u"E:\\", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    const std::u16string point = c.point;
    SCOPED_TRACE(std::string(point.begin(), point.end()));
    EXPECT_EQ(DeleteVolumeMountPointW(c.point), c.error == 0 ? TRUE : FALSE);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  WCHAR name[51] = {};
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(u"C:\\mnt\\only\\", name, 51));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(u"E:\\", name, 51));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // E: keeps its other mount point, and the folder of the one taken away stays.
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\mnt\\usb\\", name, 51));
  EXPECT_EQ(std::u16string(name), kE);
  EXPECT_EQ(GetFileAttributesW(u"C:\\mnt\\only"), FILE_ATTRIBUTE_DIRECTORY);
  const std::string kept = Read("volumeset");
  EXPECT_EQ(kept.find("mount=C:\\\\mnt\\\\only"), std::string::npos);
  EXPECT_EQ(kept.find("letter=E"), std::string::npos);
  EXPECT_NE(kept.find("mount=C:\\\\mnt\\\\usb"), std::string::npos);
  // A failed save leaves the mount point in place.
  W32SimFailCalls("DeleteVolumeMountPointW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteVolumeMountPointW(u"C:\\mnt\\usb\\"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\mnt\\usb\\", name, 51));
}

TEST_F(VolumeTest, ExtentsAnswerInTheVolumesOrderAndTellWhenThereAreMore) {
  const HANDLE spanned = OpenVolume(u"\\\\?\\Volume{f0000000-0000-0000-0000-000000000003}", 0);
  ASSERT_NE(spanned, INVALID_HANDLE_VALUE);
  std::vector<char> buffer(8 + 3 * 24);
  auto* extents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(buffer.data());
  EXPECT_EQ(Control(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, buffer.data(), 8 + 2 * 24),
            ERROR_MORE_DATA);
  EXPECT_EQ(extents->NumberOfDiskExtents, 3u);
  ASSERT_EQ(Control(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, buffer.data(), 8 + 3 * 24),
            ERROR_SUCCESS);
  EXPECT_EQ(extents->Extents[1].DiskNumber, 1u);
  EXPECT_EQ(extents->Extents[1].StartingOffset.QuadPart, static_cast<LONGLONG>(8 * kMiB));
  EXPECT_EQ(extents->Extents[2].DiskNumber, 2u);
  EXPECT_EQ(Control(spanned, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, buffer.data(), 31),
            ERROR_INSUFFICIENT_BUFFER);
  // A volume over several disks lies on no one partition.
  STORAGE_DEVICE_NUMBER number{};
  EXPECT_EQ(Control(spanned, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number)),
            ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(spanned));
}

TEST_F(VolumeTest, AVolumeForwardsToThePartitionItLiesOn) {
  const HANDLE usb = OpenVolume(u"\\\\.\\E:", GENERIC_READ);
  ASSERT_NE(usb, INVALID_HANDLE_VALUE);
  STORAGE_DEVICE_NUMBER number{};
  ASSERT_EQ(Control(usb, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number)), ERROR_SUCCESS);
  EXPECT_EQ(number.DeviceNumber, 1u);
  EXPECT_EQ(number.PartitionNumber, 1u);
  PARTITION_INFORMATION_EX info{};
  ASSERT_EQ(Control(usb, IOCTL_DISK_GET_PARTITION_INFO_EX, &info, sizeof(info)), ERROR_SUCCESS);
  EXPECT_EQ(info.StartingOffset.QuadPart, static_cast<LONGLONG>(kMiB));
  EXPECT_EQ(info.Mbr.PartitionType, 0x0C);

  const HANDLE disk = CreateFileW(u"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  std::string sector(512, 'v');
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kMiB);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(disk, sector.data(), 512, &done, &at));
  std::string back(512, '\0');
  OVERLAPPED start{};
  ASSERT_TRUE(ReadFile(usb, back.data(), 512, &done, &start));
  EXPECT_EQ(back, sector);
  EXPECT_TRUE(CloseHandle(disk));
  EXPECT_TRUE(CloseHandle(usb));
}

TEST_F(VolumeTest, OnlyDataAccessMountsAVolume) {
  const char* guid = "{e0000000-0000-0000-0000-000000000002}";
  const HANDLE query = OpenVolume(u"\\\\.\\E:", 0);
  ASSERT_NE(query, INVALID_HANDLE_VALUE);
  EXPECT_EQ(State(guid) & W32SIM_VOLUME_MOUNTED, 0u);
  const HANDLE data = OpenVolume(u"\\\\?\\E:", GENERIC_READ);
  ASSERT_NE(data, INVALID_HANDLE_VALUE);
  EXPECT_EQ(State(guid) & W32SIM_VOLUME_MOUNTED, W32SIM_VOLUME_MOUNTED);
  EXPECT_TRUE(CloseHandle(query));
  EXPECT_TRUE(CloseHandle(data));
  EXPECT_EQ(OpenVolume(u"\\\\.\\Q:", 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  DWORD state = 0;
  EXPECT_EQ(W32SimVolumeState("{nothing}", &state), ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumeTest, ALockNeedsTheVolumeToItselfAndKeepsOthersOut) {
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  const HANDLE first = OpenVolume(u"\\\\.\\E:", rw);
  const HANDLE second = OpenVolume(u"\\\\.\\E:", rw);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(first, FSCTL_LOCK_VOLUME), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(second));

  // A file open on the drive holds the lock off as another handle does.
  const HANDLE file = CreateFileW(u"E:\\open.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(first, FSCTL_LOCK_VOLUME), ERROR_ACCESS_DENIED);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "still", 5, &written, nullptr));
  EXPECT_TRUE(CloseHandle(file));

  ASSERT_EQ(Control(first, FSCTL_LOCK_VOLUME), ERROR_SUCCESS);
  EXPECT_EQ(State("{e0000000-0000-0000-0000-000000000002}") & W32SIM_VOLUME_LOCKED,
            W32SIM_VOLUME_LOCKED);
  EXPECT_EQ(OpenVolume(u"\\\\.\\E:", 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      CreateFileW(u"E:\\open.txt", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(Control(first, FSCTL_UNLOCK_VOLUME), ERROR_SUCCESS);
  EXPECT_EQ(Control(first, FSCTL_UNLOCK_VOLUME), ERROR_NOT_LOCKED);

  // Closing a locked handle releases its lock.
  ASSERT_EQ(Control(first, FSCTL_LOCK_VOLUME), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(first));
  const HANDLE after = OpenVolume(u"\\\\.\\E:", 0);
  EXPECT_NE(after, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(after));
}

TEST_F(VolumeTest, ADismountFailsTheOtherHandlesAndAnEjectTakesTheMedium) {
  const char* guid = "{e0000000-0000-0000-0000-000000000002}";
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  const HANDLE mine = OpenVolume(u"\\\\.\\E:", rw);
  const HANDLE other = OpenVolume(u"\\\\.\\E:", GENERIC_READ);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(other, FSCTL_DISMOUNT_VOLUME), ERROR_ACCESS_DENIED);
  ASSERT_EQ(Control(mine, FSCTL_DISMOUNT_VOLUME), ERROR_SUCCESS);
  EXPECT_EQ(State(guid) & W32SIM_VOLUME_MOUNTED, 0u);
  STORAGE_DEVICE_NUMBER number{};
  EXPECT_EQ(Control(other, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number)),
            ERROR_NOT_READY);
  EXPECT_EQ(Control(mine, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number)), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(other));

  const BYTE prevent = 1;
  const BYTE allow = 0;
  ASSERT_EQ(Control(mine, IOCTL_STORAGE_MEDIA_REMOVAL, nullptr, 0, &prevent, 1), ERROR_SUCCESS);
  EXPECT_EQ(Control(mine, IOCTL_STORAGE_EJECT_MEDIA), ERROR_ACCESS_DENIED);
  EXPECT_EQ(State(guid) & W32SIM_VOLUME_EJECTED, 0u);
  ASSERT_EQ(Control(mine, IOCTL_STORAGE_MEDIA_REMOVAL, nullptr, 0, &allow, 1), ERROR_SUCCESS);
  ASSERT_EQ(Control(mine, IOCTL_STORAGE_EJECT_MEDIA), ERROR_SUCCESS);
  EXPECT_EQ(State(guid) & W32SIM_VOLUME_EJECTED, W32SIM_VOLUME_EJECTED);
  EXPECT_TRUE(CloseHandle(mine));
  EXPECT_EQ(OpenVolume(u"\\\\.\\E:", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  // A fixed volume has no medium to eject.
  const HANDLE fixed = OpenVolume(u"\\\\.\\C:", rw);
  ASSERT_NE(fixed, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(fixed, IOCTL_STORAGE_EJECT_MEDIA), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(fixed));
}

using NetworkDriveTest = WorldFixture;

TEST_F(NetworkDriveTest, ALetterOfTheNetworkFileIsARemoteDriveNamedByItsShare) {
  Open({{"network", "[drives]\nx=\\\\\\\\server\\\\share\n"}});
  EXPECT_EQ(GetDriveTypeW(u"X:\\"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeW(u"Y:\\"), DRIVE_NO_ROOT_DIR);
  struct Case {
    const char16_t* path;
    const char16_t* name;
  };
  for (const Case& c : {Case{u"X:\\", u"\\\\server\\share"}, Case{u"X:", u"\\\\server\\share"},
                        Case{u"x:\\dir\\file", u"\\\\server\\share\\dir\\file"}}) {
    const std::u16string expected = c.name;
    const DWORD needed =
        static_cast<DWORD>(sizeof(UNIVERSAL_NAME_INFOW) + (expected.size() + 1) * sizeof(char16_t));
    // Too small a buffer tells the size it needs and writes nothing.
    alignas(8) unsigned char buffer[256] = {};
    DWORD size = needed - 1;
    EXPECT_EQ(WNetGetUniversalNameW(c.path, UNIVERSAL_NAME_INFO_LEVEL, buffer, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer[0], 0);
    ASSERT_EQ(WNetGetUniversalNameW(c.path, UNIVERSAL_NAME_INFO_LEVEL, buffer, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<UNIVERSAL_NAME_INFOW*>(buffer)->lpUniversalName),
              expected);
  }
  DWORD size = 256;
  alignas(8) unsigned char buffer[256];
  EXPECT_EQ(WNetGetUniversalNameW(u"Y:\\", UNIVERSAL_NAME_INFO_LEVEL, buffer, &size),
            ERROR_NOT_CONNECTED);
}

}  // namespace

TEST_F(VolumeTest, EntriesBeneathAVolumesGuidNameAreThoseBeneathItsLetter) {
  std::filesystem::create_directories(directory_ + "/volumes/e/dir");
  std::ofstream(directory_ + "/volumes/e/dir/file") << "e";
  struct Case {
    const char16_t* path;
    DWORD attributes;
  };
  const Case cases[] = {
      {u"\\\\?\\Volume{e0000000-0000-0000-0000-000000000002}\\dir\\file", FILE_ATTRIBUTE_ARCHIVE},
      {u"\\\\?\\Volume{E0000000-0000-0000-0000-000000000002}\\dir", FILE_ATTRIBUTE_DIRECTORY},
      // A volume without a letter, and one the world does not know, name no entry.
      {u"\\\\?\\Volume{f0000000-0000-0000-0000-000000000003}\\dir", INVALID_FILE_ATTRIBUTES},
      {u"\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}\\dir", INVALID_FILE_ATTRIBUTES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes);
  }
  ASSERT_TRUE(
      CreateDirectoryW(u"\\\\?\\Volume{e0000000-0000-0000-0000-000000000002}\\new", nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(directory_ + "/volumes/e/new"));
}

namespace {

// Volumes over a disk of 512-byte sectors (0) and one of 4,096-byte sectors (1): each reports
// its disk's sector size, a volume over both its first extent's, and unbuffered files on it
// move whole sectors of that size.
class SectorSizeTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    for (const char* folder :
         {"volumes/c/mnt/big", "volumes/e", "volumes/f", "volumes/g", "volumes/h", "images"}) {
      std::filesystem::create_directories(directory_ + "/" + folder);
    }
    Open({{"drives", "[drives]\nC=volumes/c\nE=volumes/e\nF=volumes/f\nG=volumes/g\nH=volumes/h\n"},
          {"volumeset",
           "[{c0000000-0000-0000-0000-000000000001}]\nletter=C\nextent=0,1048576,8388608\n"
           "[{e0000000-0000-0000-0000-000000000002}]\nletter=E\nextent=1,1048576,4194304\n"
           "[{b0000000-0000-0000-0000-000000000003}]\nmount=C:\\\\mnt\\\\big\n"
           "extent=1,8388608,1048576\n"
           "[{f0000000-0000-0000-0000-000000000004}]\nletter=F\n"
           "extent=1,12582912,1048576\nextent=0,16777216,1048576\n"
           "[{a0000000-0000-0000-0000-000000000005}]\nletter=G\n"
           "extent=0,20971520,1048576\nextent=1,14680064,1048576\n"}});
    const W32SimPartition small[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/small", 32 * kMiB, FALSE, small, 1, 3, FALSE),
              ERROR_SUCCESS);
    const W32SimPartition large[] = {{kMiB, 4 * kMiB, 0x07, FALSE}};
    ASSERT_EQ(
        W32SimCreateDiskOfSectors(1, "images/large", 32 * kMiB, 4096, FALSE, large, 1, 3, FALSE),
        ERROR_SUCCESS);
  }
  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(directory_ + "/volumes/" + name, std::ios::binary) << bytes;
  }
};

struct SectorCase {
  const char16_t* root;
  const char16_t* file;  // beneath the root, as the volume's folder holds it
  const char* place;
  DWORD sector;
};
const SectorCase kSectorCases[] = {
    {u"C:\\", u"C:\\f", "c/f", 512},
    {u"E:\\", u"E:\\f", "e/f", 4096},
    {u"C:\\mnt\\big\\", u"C:\\mnt\\big\\f", "c/mnt/big/f", 4096},
    {u"\\\\?\\Volume{b0000000-0000-0000-0000-000000000003}\\", nullptr, nullptr, 4096},
    {u"F:\\", u"F:\\f", "f/f", 4096},
    {u"G:\\", u"G:\\f", "g/f", 512},
    {u"H:\\", u"H:\\f", "h/f", 512},
};

TEST_F(SectorSizeTest, AVolumeReportsItsDisksSectorSize) {
  for (const SectorCase& c : kSectorCases) {
    const std::u16string root = c.root;
    SCOPED_TRACE(std::string(root.begin(), root.end()));
    DWORD sectors = 0, bytes = 0, free = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(c.root, &sectors, &bytes, &free, &total));
    EXPECT_EQ(bytes, c.sector);
    // The cluster stays 4,096 bytes whatever the sector.
    EXPECT_EQ(sectors * bytes, 4096u);
  }
  // The device of a volume on one disk answers with that disk's geometry.
  for (const auto& [name, sector] :
       {std::pair{u"\\\\.\\C:", 512u}, std::pair{u"\\\\.\\E:", 4096u}}) {
    const HANDLE volume = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                sizeof geometry, &returned, nullptr));
    EXPECT_EQ(geometry.BytesPerSector, sector);
    EXPECT_TRUE(CloseHandle(volume));
  }
}

TEST_F(SectorSizeTest, AnUnbufferedFileMovesWholeSectorsOfItsVolume) {
  alignas(4096) static char buffer[3 * 4096];
  for (const SectorCase& c : kSectorCases) {
    if (c.file == nullptr) continue;
    const std::u16string path = c.file;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    Put(c.place, std::string(4 * 4096, 'u'));
    struct Transfer {
      DWORD offset, count, shift;
    };
    for (const Transfer t : {Transfer{0, 4096, 0}, Transfer{4096, 8192, 0}, Transfer{512, 512, 0},
                             Transfer{0, 1024, 0}, Transfer{0, 4096, 512}, Transfer{1, 512, 0}}) {
      SCOPED_TRACE(testing::Message() << t.offset << " " << t.count << " " << t.shift);
      const bool whole =
          t.offset % c.sector == 0 && t.count % c.sector == 0 && t.shift % c.sector == 0;
      for (const bool writing : {false, true}) {
        const HANDLE file = CreateFileW(c.file, writing ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        OVERLAPPED at{};
        at.Offset = t.offset;
        DWORD done = 0;
        const BOOL moved = writing ? WriteFile(file, buffer + t.shift, t.count, &done, &at)
                                   : ReadFile(file, buffer + t.shift, t.count, &done, &at);
        EXPECT_EQ(moved != FALSE, whole) << (writing ? "write" : "read");
        if (whole) {
          EXPECT_EQ(done, t.count);
        } else {
          EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
          EXPECT_EQ(done, 0u);
        }
        EXPECT_TRUE(CloseHandle(file));
      }
    }
  }
}

}  // namespace
