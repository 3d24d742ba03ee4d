// Tests of disk and partition access over the Linux system layer: its fixed answers, handles
// that never outlive a failed open, pinning before the system layer is reached, and the
// partition type names.
#include "sup/disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk_int.h"
#include "handle_fixture.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

// Output handles start with this pattern, so a failed open that writes anything, even 0, is
// noticed.
constexpr SVC_HANDLE kUnwritten = 0x5A5A5A5A5A5A5A5Aull;

// Adds a live-handle count by type and a way to get a ready disk handle without SvcOpenDisk, which
// answers SVC_NOT_SUPPORTED here.
class DiskTest : public handle_fixture::HandleManagerTest {
 protected:
  uint32_t CountOf(uint32_t type) {
    // Preset to a value no test expects, so a call that succeeds without storing a count cannot
    // pass for 0.
    uint32_t count = 99;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  // A ready disk handle as a successful open would leave it.
  SVC_HANDLE ReadyDisk() {
    SVC_HANDLE handle = 0;
    void* object = nullptr;
    // Allocation and readiness are separate steps. Nothing is stored through the object pointer,
    // so no opened device stands behind this handle.
    EXPECT_EQ(SvcAllocateHandle(HANDLE_TYPE_DISK, sizeof(disk::DiskObject), disk::kDiskTag, &handle,
                                &object),
              SVC_OK);
    EXPECT_EQ(SvcSetHandleReady(HANDLE_TYPE_DISK, handle), SVC_OK);
    return handle;
  }
};

TEST_F(DiskTest, EnumerationsFindNothingAndKeepTheCallersValues) {
  SVC_DISK_FIND disks;
  // The fill makes clearing visible: the zeros expected in the system area can only come from the
  // call, although it finds nothing.
  std::memset(&disks, 0xA5, sizeof disks);
  EXPECT_EQ(SvcFindFirstDisk(0x1122334455667788ull, &disks), SVC_NOT_FOUND);
  EXPECT_EQ(disks.context, 0x1122334455667788ull);
  EXPECT_EQ(std::vector<uint8_t>(disks.system, disks.system + sizeof disks.system),
            std::vector<uint8_t>(sizeof disks.system, 0));
  // Going on after a search that found nothing gives the same status again, and the close still
  // succeeds.
  EXPECT_EQ(SvcFindNextDisk(&disks), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindDiskClose(&disks), SVC_OK);

  SVC_PARTITION_FIND partitions;
  std::memset(&partitions, 0xA5, sizeof partitions);
  // Context and disk number differ, so storing one in the other's field would show.
  EXPECT_EQ(SvcFindFirstPartition(7, 3, &partitions), SVC_NOT_FOUND);
  EXPECT_EQ(partitions.context, 7u);
  EXPECT_EQ(partitions.disk, 3u);
  EXPECT_EQ(partitions.system[0], 0);
  EXPECT_EQ(SvcFindNextPartition(&partitions), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindPartitionClose(&partitions), SVC_OK);
  EXPECT_EQ(SvcFindPartitionClose(nullptr), SVC_OK);
}

TEST_F(DiskTest, OpenFailsAndLeavesNoHandle) {
  SVC_HANDLE disk = kUnwritten;
  SVC_HANDLE partition = kUnwritten;
  EXPECT_EQ(SvcOpenDisk(0, 0x80F, &disk), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcOpenPartition(0, 1, 0x80F, &partition), SVC_NOT_SUPPORTED);
  EXPECT_EQ(disk, kUnwritten);
  EXPECT_EQ(partition, kUnwritten);
  // A handle allocated for the open and not given back on failure would be counted here as 1.
  EXPECT_EQ(CountOf(HANDLE_TYPE_DISK), 0u);
  EXPECT_EQ(CountOf(HANDLE_TYPE_PARTITION), 0u);
}

TEST_F(DiskTest, FixedAnswersOfTheSystemLayer) {
  SVC_PARTITION_INFO info{};
  SVC_QWORD sector{0, 0};
  uint8_t buffer[512] = {};
  uint32_t cylinders = 0, heads = 0, sectors = 0;
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t status;
  };
  // The calls run only in the loop below and capture the locals by reference, so those must
  // outlive the table.
  const std::vector<Case> cases = {
      {"create partition", [&] { return SvcCreatePartition(&info); }, SVC_OK},
      {"delete partition", [&] { return SvcDeletePartition(&info); }, SVC_OK},
      {"bios read", [&] { return SvcBiosRead(0x80, &sector, 1, buffer); }, SVC_NOT_SUPPORTED},
      {"bios write", [&] { return SvcBiosWrite(0x80, &sector, 1, buffer); }, SVC_NOT_SUPPORTED},
      {"bios read boot", [&] { return SvcBiosReadBootSector(0x80, buffer); }, SVC_NOT_SUPPORTED},
      {"bios write boot", [&] { return SvcBiosWriteBootSector(0x80, buffer); }, SVC_NOT_SUPPORTED},
      {"bios geometry", [&] { return SvcBiosGetDiskGeometry(0x80, &cylinders, &heads, &sectors); },
       SVC_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
  }
}

// Every per-handle operation on a handle it cannot pin gives the handle layer's status; the
// Linux system layer would have answered 0, so a 0 would mean it was reached.
TEST_F(DiskTest, OperationsOnForeignOrClosedHandlesStopAtThePin) {
  // This handle is live and ready, so only its type can make the disk and partition calls refuse
  // it.
  SVC_HANDLE foreign = 0;
  ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_TEST, 0, "Sup: Test", &foreign, nullptr), SVC_OK);
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_TEST, foreign), SVC_OK);
  SVC_HANDLE closed = ReadyDisk();
  ASSERT_EQ(SvcCloseDisk(closed), SVC_OK);

  // Three ways to miss the pin: no handle, a live handle of another type, and a disk handle
  // already closed. The arguments are declared inside the loop, so each handle starts with fresh
  // values.
  for (SVC_HANDLE handle : {SVC_HANDLE{0}, foreign, closed}) {
    SCOPED_TRACE(handle);
    SVC_QWORD offset{512, 0};
    uint32_t count = 16;
    uint8_t buffer[16] = {};
    SVC_DISK_INFO diskInfo{};
    SVC_PARTITION_INFO info;
    // The nonzero fill lets the style check below prove that the record is cleared even when the
    // handle is refused.
    std::memset(&info, 0xA5, sizeof info);
    const std::vector<std::function<uint32_t()>> calls = {
        [&] { return SvcGetDiskInfo(handle, &diskInfo); },
        [&] { return SvcReadDisk(handle, &offset, 16, buffer); },
        [&] { return SvcWriteDisk(handle, &offset, 16, buffer); },
        [&] { return SvcReadDiskEx(handle, &offset, &count, buffer); },
        [&] { return SvcWriteDiskEx(handle, &offset, &count, buffer); },
        [&] { return SvcGetPartitionInfo(handle, &info); },
        [&] { return SvcSetPartitionInfo(handle, &info); },
        [&] { return SvcReadPartition(handle, &offset, 16, buffer); },
        [&] { return SvcWritePartition(handle, &offset, 16, buffer); },
        [&] { return SvcReadPartitionEx(handle, &offset, &count, buffer); },
        [&] { return SvcWritePartitionEx(handle, &offset, &count, buffer); },
        [&] { return SvcCloseDisk(handle); },
        [&] { return SvcClosePartition(handle); },
    };
    // The trace shows the zero-based place in the list: 5 is SvcGetPartitionInfo.
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NE(calls[i](), SVC_OK);
    }
    // All transfers in a pass share this offset and count, so one check after the loop covers them
    // together.
    EXPECT_EQ(offset.low, 512u) << "a refused transfer moved the offset";
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(info.style, 0u) << "the information record is cleared first";
  }
  EXPECT_EQ(CountOf(HANDLE_TYPE_TEST), 1u) << "a foreign handle was closed";
  ASSERT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_TEST, foreign, nullptr), SVC_OK);
  ASSERT_EQ(SvcReleaseHandle(HANDLE_TYPE_TEST, foreign), SVC_OK);
}

TEST_F(DiskTest, OpenHandleReachesTheSystemLayerAndCloses) {
  SVC_HANDLE handle = ReadyDisk();
  SVC_DISK_INFO info{};
  EXPECT_EQ(SvcGetDiskInfo(handle, &info), SVC_OK);
  // Chosen to overflow the low half: 0xFFFFFE00 + 0x400 is 0x100000200, so low becomes 0x200 and
  // the carry raises high from 1 to 2.
  SVC_QWORD offset{0xFFFFFE00u, 1};
  uint8_t buffer[1024] = {};
  ASSERT_EQ(SvcReadDisk(handle, &offset, 1024, buffer), SVC_OK);
  EXPECT_EQ(offset.low, 0x200u) << "64-bit offset carries into the high half";
  EXPECT_EQ(offset.high, 2u);
  uint32_t pins = 99;
  // Asked before the close, while the handle is still valid; a pin left by either call above would
  // show as a nonzero count.
  ASSERT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_DISK, handle, &pins), SVC_OK);
  EXPECT_EQ(pins, 0u) << "every operation unpins";
  // The system layer's close answers 105 on Linux; the close reports the withdrawal.
  EXPECT_EQ(SvcCloseDisk(handle), SVC_OK);
  EXPECT_EQ(CountOf(HANDLE_TYPE_DISK), 0u);
}

TEST(PartitionTypeNames, TableAndCuts) {
  struct Case {
    uint8_t type;
    uint32_t maxChars;
    const char* name;
  };
  // The limit leaves out the terminator: type 0x0B with 3 gives "FAT", 0 gives an empty string,
  // and "Unknown" just fits in 7. A cut name still returns SVC_OK.
  const std::vector<Case> cases = {
      {0x00, 32, "Unused"},   {0x04, 32, "FAT16"},    {0x06, 32, "FAT16"},
      {0x05, 32, "Extended"}, {0x0F, 32, "Extended"}, {0x07, 32, "Ntfs/IFS/Advanced Unix"},
      {0x0B, 32, "FAT32"},    {0x0C, 32, "FAT32"},    {0x01, 32, "Unknown"},
      {0x0E, 32, "Unknown"},  {0x83, 32, "Unknown"},  {0xFF, 32, "Unknown"},
      {0x0B, 3, "FAT"},       {0x07, 4, "Ntfs"},      {0x00, 0, ""},
      {0x83, 7, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.maxChars));
    // Room for maxChars characters, the terminator and one guard byte. With a limit of 3 the
    // buffer has 5 bytes: "FAT" at 0 to 2, the terminator at 3, and the guard at 4, which must
    // stay 'x'.
    std::vector<char> buffer(c.maxChars + 2, 'x');
    ASSERT_EQ(SvcGetMbrPartitionTypeString(c.type, c.maxChars, buffer.data()), SVC_OK);
    EXPECT_STREQ(buffer.data(), c.name);
    EXPECT_EQ(buffer[c.maxChars + 1], 'x') << "written past maxChars + 1";
  }
}

}  // namespace
