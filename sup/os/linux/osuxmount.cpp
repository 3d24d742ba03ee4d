// Linux OS layer for mounts: the whole disk behind a mount point, found through the mount
// table and the kernel's partition list.
#include <mntent.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "osux_int.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr char kMountTable[] = "/etc/mtab";
constexpr char kPartitionList[] = "/proc/partitions";
constexpr size_t kDeviceBytes = 128;
constexpr size_t kLineBytes = 1024;
// A block count of 1 is the placeholder of an extended partition.
constexpr long long kExtendedPartitionBlocks = 1;

bool EndsInDigit(const char* text) {
  size_t length = std::strlen(text);
  return length > 0 && std::isdigit(static_cast<unsigned char>(text[length - 1])) != 0;
}

// The device of the first entry mounted exactly at the mount point.
bool FindMountedDevice(FILE* table, const char* mountPoint, char* device, uint32_t size) {
  struct mntent entry {};
  char strings[osux::kPathBytes];
  while (getmntent_r(table, &entry, strings, sizeof strings) != nullptr) {
    if (std::strcmp(entry.mnt_dir, mountPoint) != 0) continue;
    Utf8ncpy(device, entry.mnt_fsname, size);
    return true;
  }
  return false;
}

// Index of the whole disk named `base` among the whole disks of the list, in list order.
uint32_t FindWholeDisk(FILE* list, const char* base, uint32_t* diskIndex) {
  char line[kLineBytes];
  char name[kLineBytes];
  uint32_t wholeDisks = 0;
  while (std::fgets(line, sizeof line, list) != nullptr) {
    long long major = 0;
    long long minor = 0;
    long long blocks = 0;
    if (std::sscanf(line, " %lld %lld %lld %1023[^\n ]", &major, &minor, &blocks, name) != 4) {
      continue;
    }
    if (blocks == kExtendedPartitionBlocks || EndsInDigit(name)) continue;
    if (std::strcmp(name, base) == 0) {
      *diskIndex = wholeDisks;
      return SVC_OK;
    }
    ++wholeDisks;
  }
  return SVC_NOT_FOUND;
}

}  // namespace

uint32_t LclGetDiskPhyId(const char* device, uint32_t* diskIndex) {
  FILE* list = osux::OpenForReading(kPartitionList);
  if (list == nullptr) return SVC_OPEN_FAILED;
  *diskIndex = 0;
  // A partition device such as /dev/sda1 names the disk /dev/sda.
  char disk[kDeviceBytes];
  Utf8ncpy(disk, device, sizeof disk);
  size_t length = std::strlen(disk);
  while (length > 0 && std::isdigit(static_cast<unsigned char>(disk[length - 1])) != 0) {
    disk[--length] = 0;
  }
  const char* slash = std::strrchr(disk, '/');
  uint32_t status = SVC_DEVICE_PATH;
  if (slash != nullptr) {
    char base[kDeviceBytes];
    Utf8ncpy(base, slash + 1, sizeof base);
    status = FindWholeDisk(list, base, diskIndex);
  }
  std::fclose(list);
  return status;
}

uint32_t SvcExtGetMountPointPhysicalDiskId(const char* mountPoint, uint32_t* diskIndex) {
  if (mountPoint == nullptr) return SVC_BAD_ARGUMENT;
  osux::RootedPath rooted(kMountTable);
  FILE* table = rooted.error() == 0 ? setmntent(rooted.c_str(), "re") : nullptr;
  if (table == nullptr) return SVC_OPEN_FAILED;
  char device[kDeviceBytes];
  bool mounted = FindMountedDevice(table, mountPoint, device, sizeof device);
  endmntent(table);
  if (!mounted) return SVC_NOT_FOUND;
  return LclGetDiskPhyId(device, diskIndex);
}
