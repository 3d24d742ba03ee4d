// Tests of the operations without meaning on Linux: each answers its fixed status and
// writes nothing into the records and buffers it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "sup/osd.h"

namespace {

struct Operation {
  const char* name;
  uint32_t status;
  std::function<uint32_t(void* record, char* text)> call;
};

constexpr size_t kRecordBytes = 256;

TEST(FixedAnswers, EveryOperationGivesItsStatusAndWritesNothing) {
  SVC_QWORD offset{0, 0};
  uint32_t length = 512;
  const std::vector<Operation> operations = {
      {"OsdCreateProgramGroup", 0, [](void*, char*) { return OsdCreateProgramGroup("g", 1); }},
      {"OsdDeleteProgramGroup", 105, [](void*, char*) { return OsdDeleteProgramGroup("g", 1, 1); }},
      {"OsdCreateProgramGroupItem", 105,
       [](void*, char*) { return OsdCreateProgramGroupItem("g", "/t", "i", "/w", 0); }},
      {"OsdDeleteProgramGroupItem", 105,
       [](void*, char*) { return OsdDeleteProgramGroupItem("g", "i", 0); }},
      {"OsdBiosRead", 105, [](void*, char*) { return OsdBiosRead(); }},
      {"OsdBiosWrite", 105, [](void*, char*) { return OsdBiosWrite(); }},
      {"OsdBiosReadBootSector", 105, [](void* r, char*) { return OsdBiosReadBootSector(3, 0, r); }},
      {"OsdBiosWriteBootSector", 105,
       [](void* r, char*) { return OsdBiosWriteBootSector(3, 0, r); }},
      {"OsdBiosGetDiskGeometry", 105, [](void*, char*) { return OsdBiosGetDiskGeometry(); }},
      {"OsdFindFirstDisk", 64, [](void* r, char*) { return OsdFindFirstDisk(r); }},
      {"OsdFindNextDisk", 64, [](void* r, char*) { return OsdFindNextDisk(r); }},
      {"OsdFindDiskClose", 0, [](void* r, char*) { return OsdFindDiskClose(r); }},
      {"OsdGetDiskInfo", 0, [](void* r, char* t) { return OsdGetDiskInfo(r, t); }},
      {"OsdOpenDisk", 105, [](void* r, char*) { return OsdOpenDisk(r); }},
      {"OsdCloseDisk", 105, [](void* r, char*) { return OsdCloseDisk(r); }},
      {"OsdReadDisk", 0, [&](void* r, char* t) { return OsdReadDisk(r, &offset, &length, t); }},
      {"OsdWriteDisk", 0, [&](void* r, char* t) { return OsdWriteDisk(r, &offset, &length, t); }},
      {"OsdFindFirstPartition", 64, [](void* r, char*) { return OsdFindFirstPartition(r); }},
      {"OsdFindNextPartition", 64, [](void* r, char*) { return OsdFindNextPartition(r); }},
      {"OsdFindPartitionClose", 0, [](void* r, char*) { return OsdFindPartitionClose(r); }},
      {"OsdGetPartitionInfo", 0, [](void* r, char* t) { return OsdGetPartitionInfo(r, t); }},
      {"OsdSetPartitionInfo", 0, [](void* r, char* t) { return OsdSetPartitionInfo(r, t); }},
      {"OsdCreatePartition", 0, [](void* r, char*) { return OsdCreatePartition(r); }},
      {"OsdDeletePartition", 0, [](void* r, char*) { return OsdDeletePartition(r); }},
      {"OsdReadPartition", 0,
       [&](void* r, char* t) { return OsdReadPartition(r, &offset, &length, t); }},
      {"OsdWritePartition", 0,
       [&](void* r, char* t) { return OsdWritePartition(r, &offset, &length, t); }},
      {"OsdOpenPartition", 105, [](void* r, char*) { return OsdOpenPartition(r); }},
      {"OsdClosePartition", 105, [](void* r, char*) { return OsdClosePartition(r); }},
      {"OsdAddShare", 3, [](void*, char*) { return OsdAddShare("srv", "share", "/d"); }},
      {"OsdRemoveShare", 3, [](void*, char*) { return OsdRemoveShare("srv", "share"); }},
      {"OsdFindFirstServer", 3,
       [](void* r, char* t) { return OsdFindFirstServer(r, kRecordBytes, t); }},
      {"OsdFindNextServer", 3,
       [](void* r, char* t) { return OsdFindNextServer(r, kRecordBytes, t); }},
      {"OsdFindServerClose", 3, [](void* r, char*) { return OsdFindServerClose(r); }},
      {"OsdCreateFirewallRule", 105,
       [](void*, char*) { return OsdCreateFirewallRule("/p", "rule"); }},
      {"OsdDeleteFirewallRule", 105, [](void*, char*) { return OsdDeleteFirewallRule("/p"); }},
      {"OsdGetInsRootPath", 105, [](void*, char* t) { return OsdGetInsRootPath(t, kRecordBytes); }},
      {"OsdInitSecurityManager", 0, [](void*, char*) { return OsdInitSecurityManager(); }},
      {"OsdDeinitSecurityManager", 0, [](void*, char*) { return OsdDeinitSecurityManager(); }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    std::vector<unsigned char> record(kRecordBytes, 0xA5);
    std::vector<char> text(kRecordBytes, 'x');
    EXPECT_EQ(operation.call(record.data(), text.data()), operation.status);
    EXPECT_EQ(record, std::vector<unsigned char>(kRecordBytes, 0xA5));
    EXPECT_EQ(std::string(text.data(), text.size()), std::string(kRecordBytes, 'x'));
  }
  EXPECT_EQ(length, 512u);
}

}  // namespace
