// Tests of the disk behind a mount point, against a fixture mount table and partition list:
// which entries count as whole disks, exact mount-point matching, and the failure codes.
#include <gtest/gtest.h>

#include <string>

#include "osux_fixture.h"
#include "sup/osdfile.h"

namespace {

using osux_fixture::FixtureTree;
using osux_fixture::OsRootTest;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;

constexpr uint32_t kUntouched = 0xABCDu;

struct Case {
  const char* name;
  uint32_t status;
  uint32_t index;
};

class DiskIds : public OsRootTest {
 protected:
  void SetUp() override { SetRoot(FixtureTree("disks")); }
};

// Whole disks in list order: sda, sdb, sdc, sde. Names ending in a digit (nvme0n1, md0,
// sr0) and the one-block placeholder sdd are no disks.
TEST_F(DiskIds, DevicesCountOnlyWholeDisks) {
  const Case cases[] = {
      {"/dev/sda", SVC_OK, 0},         {"/dev/sda1", SVC_OK, 0},
      {"/dev/sdb2", SVC_OK, 1},        {"/dev/sdc", SVC_OK, 2},
      {"/dev/sde", SVC_OK, 3},         {"/dev/md0", SVC_NOT_FOUND, 0},
      {"/dev/sdd", SVC_NOT_FOUND, 0},  {"/dev/nvme0n1", SVC_NOT_FOUND, 0},
      {"/dev/xvda", SVC_NOT_FOUND, 0}, {"sda", SVC_DEVICE_PATH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t index = kUntouched;
    EXPECT_EQ(LclGetDiskPhyId(c.name, &index), c.status);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(DiskIds, MountPointsMatchExactly) {
  const Case cases[] = {
      {"/", SVC_OK, 0},
      {"/srv/backup", SVC_OK, 1},  // the first of two entries counts
      {"/mnt/with space", SVC_OK, 2},
      {"/data", SVC_NOT_FOUND, 0},
      {"/boot/efi", SVC_NOT_FOUND, 0},
      {"/proc", SVC_DEVICE_PATH, 0},
      {"/srv", SVC_NOT_FOUND, kUntouched},
      {"/srv/backup/", SVC_NOT_FOUND, kUntouched},
      {"", SVC_NOT_FOUND, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t index = kUntouched;
    EXPECT_EQ(SvcExtGetMountPointPhysicalDiskId(c.name, &index), c.status);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(DiskIds, UnreadableListsGiveOpenFailed) {
  TempDir root;
  SetRoot(root.path());
  uint32_t index = kUntouched;
  EXPECT_EQ(SvcExtGetMountPointPhysicalDiskId("/", &index), SVC_OPEN_FAILED);
  EXPECT_EQ(LclGetDiskPhyId("/dev/sda", &index), SVC_OPEN_FAILED);
  EXPECT_EQ(index, kUntouched);

  WriteFile(root.path() / "etc" / "mtab", "/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_EQ(SvcExtGetMountPointPhysicalDiskId("/", &index), SVC_OPEN_FAILED);
  EXPECT_EQ(index, kUntouched);
}

}  // namespace
