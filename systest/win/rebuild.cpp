// The recovery of a recorded two-disk machine for the end-to-end tests (never installed): the
// Windows build's kernel and classes (their objects linked in, as their tests have them) on the
// stand-in's world (KR_W32SIM_WORLD), started from an install tree on one of the world's
// volumes. One command per run:
//   rebuild [BYTES]
//             the machine's two blank disks are plugged in (of 512-byte sectors, or of BYTES:
//             4096 makes them of 4,096-byte sectors and each 128 MiB, so that a cylinder of
//             such sectors fits behind a disk's last partition), then rebuilt through
//             the disk service in the recovery manager's order: each disk cleaned, initialised
//             in its recorded style, its partitions made (a basic MBR disk of three, the first
//             active, and a GPT disk of two) and its recorded signature copied last; then each
//             volume formatted, given its former GUID name and its drive letter.
//             Says "rebuilt", or "failed CODE FUNCTION" at the first error.
//   check     finds each recorded volume by its GUID name and says, one line each,
//             "volume GUID DEVICE LINKS" (the links the mount manager holds for the device,
//             joined by ","), or "missing GUID WHY" (the query's error code, or how many
//             devices it named where it named not one); then "checked".
// The disk service's pause before a format is 1 ms (its test point), not 10 s. Lines: "start
// STATUS" when the kernel did not start (exit code 1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fault_int.h"
#include "sup++/kerror.h"
#include "sup++/win/kdisk.h"
#include "sup++/win/kvdsapi.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinmountmgrapi.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "w32sim/disk.h"
#include "w32sim/world.h"

namespace {

constexpr uint32_t kFlags = SVC_START_CONSOLE_PROGRAM | SVC_START_APPLICATION;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMbrDiskSize = 64 * kMiB;
constexpr uint64_t kLargeDiskSize = 128 * kMiB;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kLargeSectorBytes = 4096;
constexpr uint64_t kGptDiskSize = 32 * kMiB;
constexpr uint32_t kMbrSignature = 0x5AC0FFEE;
constexpr GUID kGptDiskId = {
    0x6D1A0C3E, 0x2B4F, 0x4E17, {0x9A, 0x61, 0x0C, 0x5E, 0x7B, 0x22, 0x13, 0x48}};
constexpr GUID kBasicData = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

// A recorded volume: where it lay, what it held and the names it answered to.
struct RecordedVolume {
  unsigned long disk;
  uint32_t partition;  // index into the disk's recorded partitions
  const char* guid;
  const char* fileSystem;
  const char* label;
  const char* letter;
};

constexpr RecordedVolume kVolumes[] = {
    {0, 0, "{51000000-0000-0000-0000-0000000000C1}", "NTFS", "System", "C:"},
    {0, 1, "{52000000-0000-0000-0000-0000000000D2}", "NTFS", "Data", "D:"},
    {0, 2, "{53000000-0000-0000-0000-0000000000E3}", "FAT32", "Spare", "E:"},
    {1, 0, "{54000000-0000-0000-0000-0000000000F4}", "NTFS", "Archive", "F:"},
    {1, 1, "{55000000-0000-0000-0000-0000000000A5}", "NTFS", "Media", "G:"},
};

std::string VolumePath(const char* guid) {
  return std::string("\\\\?\\Volume") + guid + "\\";
}

KB::KDisk::_tagPART_INFO MbrPartition(uint32_t index, uint64_t offset, uint64_t length,
                                      uint8_t type, uint32_t boot) {
  KB::KDisk::_tagPART_INFO part;
  part.index = index;
  part.style = PARTITION_STYLE_MBR;
  part.offset = offset;
  part.length = length;
  part.mbr.type = type;
  part.mbr.bootIndicator = boot;
  return part;
}

KB::KDisk::_tagPART_INFO GptPartition(uint32_t index, uint64_t offset, uint64_t length,
                                      uint8_t idByte, const char16_t* name) {
  KB::KDisk::_tagPART_INFO part;
  part.index = index;
  part.style = PARTITION_STYLE_GPT;
  part.offset = offset;
  part.length = length;
  part.gpt.type = kBasicData;
  part.gpt.id = {
      0x7E000000u + idByte, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, idByte}};
  for (size_t i = 0; name[i] != 0 && i + 1 < std::size(part.gpt.name); ++i) {
    part.gpt.name[i] = name[i];
  }
  return part;
}

// The machine's disks as the recovery manager recorded them: the MBR disk's last partition runs
// to the disk's end, as the source disk had it, and is shortened on the target.
struct RecordedDisk {
  KB::KDisk record;
  std::vector<KB::KDisk::_tagPART_INFO> partitions;
};

KB::KDisk Record(_PARTITION_STYLE style, unsigned long index, uint64_t size, uint32_t sectorBytes) {
  KB::KDisk::_tagDISK_INFO info;
  info.style = style;
  info.index = index;
  info.bytesPerSector = sectorBytes;
  info.tracksPerCylinder = 255;
  info.sectorsPerTrack = 63;
  info.size = size;
  if (style == PARTITION_STYLE_MBR) {
    info.mbrSignature = kMbrSignature;
  } else {
    info.gptId = kGptDiskId;
  }
  return KB::KDisk(info);
}

// The disks' sizes for disks of `sectorBytes`.
uint64_t MbrDiskSize(uint32_t sectorBytes) {
  return sectorBytes == kLargeSectorBytes ? kLargeDiskSize : kMbrDiskSize;
}
uint64_t GptDiskSize(uint32_t sectorBytes) {
  return sectorBytes == kLargeSectorBytes ? kLargeDiskSize : kGptDiskSize;
}

std::vector<RecordedDisk> Machine(uint32_t sectorBytes) {
  const uint64_t mbrSize = MbrDiskSize(sectorBytes);
  std::vector<RecordedDisk> disks;
  disks.push_back({Record(PARTITION_STYLE_MBR, 0, mbrSize, sectorBytes),
                   {MbrPartition(1, kMiB, 16 * kMiB, 0x07, 0x80),
                    MbrPartition(2, 17 * kMiB, 16 * kMiB, 0x07, 0),
                    MbrPartition(3, 33 * kMiB, mbrSize - 33 * kMiB, 0x0C, 0)}});
  disks.push_back({Record(PARTITION_STYLE_GPT, 1, GptDiskSize(sectorBytes), sectorBytes),
                   {GptPartition(1, kMiB, 12 * kMiB, 0x01, u"Archive data"),
                    GptPartition(2, 13 * kMiB, 10 * kMiB, 0x02, u"Media data")}});
  return disks;
}

KB::KVolume Volume(const char* guid, const char* fileSystem, const char* label) {
  KB::KVolume::_tagVOL_INFO info;
  info.guid = VolumePath(guid).c_str();
  info.fsType = fileSystem;
  info.label = label;
  info.clusterSize = 4096;
  return KB::KVolume(info);
}

void Rebuild(uint32_t sectorBytes) {
  const std::vector<RecordedDisk> machine = Machine(sectorBytes);
  const KB::KVdsApi vds;
  // Each step reads the target afresh: the one before changed it.
  for (const RecordedDisk& disk : machine) {
    const unsigned long target = disk.record.GetIndex();
    vds.CleanDisk(KB::KDisk(target));
    vds.InitializeBasicDisk(disk.record);
    for (const auto& part : disk.partitions) vds.CreatePartition(KB::KDisk(target), part);
    vds.SetDiskSignature(KB::KDisk(target), disk.record);
  }
  const KB::KWinMountMgrApi mounts;
  for (const RecordedVolume& recorded : kVolumes) {
    const KB::KDisk target(recorded.disk);
    const KB::KVolume source = Volume(recorded.guid, recorded.fileSystem, recorded.label);
    const KB::KWinUtil::KWinGuid id = vds.FormatBasicVolume(
        target, machine[recorded.disk].partitions[recorded.partition], source, true);
    vds.SetVolumeGuid(id, source);
    mounts.AddVolumeMountPath(VolumePath(recorded.guid).c_str(),
                              (std::string(recorded.letter) + "\\").c_str());
  }
}

void Check() {
  const KB::KWinMountMgrApi mounts;
  for (const RecordedVolume& recorded : kVolumes) {
    try {
      std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> found;
      mounts.QueryMountPaths_SymbolicLink(VolumePath(recorded.guid).c_str(), found);
      if (found.size() != 1) {
        std::printf("missing %s %zu\n", recorded.guid, found.size());
        continue;
      }
      std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> links;
      mounts.QueryMountPaths_DeviceName(found[0].deviceName, links);
      std::string joined;
      for (const auto& link : links) {
        if (!joined.empty()) joined += ",";
        joined += static_cast<char const*>(link.symbolicName);
      }
      std::printf("volume %s %s %s\n", recorded.guid, static_cast<char const*>(found[0].deviceName),
                  joined.c_str());
    } catch (KB::KError const& error) {
      std::printf("missing %s %u\n", recorded.guid, error.GetOriginalCcode());
    }
  }
  std::printf("checked\n");
}

// The blank disks of the machine the recorded one is rebuilt on.
bool PlugInBlankDisks(uint32_t sectorBytes) {
  const char* world = std::getenv("KR_W32SIM_WORLD");
  if (world == nullptr || W32SimOpenWorld(world) != ERROR_SUCCESS) return false;
  const bool plugged =
      W32SimCreateDiskOfSectors(0, "images/0", MbrDiskSize(sectorBytes), sectorBytes, FALSE,
                                nullptr, 0, BusTypeSata, FALSE) == 0 &&
      W32SimCreateDiskOfSectors(1, "images/1", GptDiskSize(sectorBytes), sectorBytes, FALSE,
                                nullptr, 0, BusTypeSata, FALSE) == 0;
  W32SimCloseWorld();
  return plugged;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string bytes = argc > 2 ? argv[2] : "";
  const uint32_t sectorBytes = bytes == "4096" ? kLargeSectorBytes : kSectorBytes;
  if ((command != "rebuild" && command != "check") ||
      (!bytes.empty() && (command != "rebuild" || (bytes != "512" && bytes != "4096")))) {
    std::printf("usage: krsyswinrebuild rebuild [512|4096] | check\n");
    return 2;
  }
  // The service's pause before each format would be 10 s of real time.
  PrvSetTestValue(KB::kVdsFormatPausePoint, 1);
  if (command == "rebuild" && !PlugInBlankDisks(sectorBytes)) {
    std::printf("failed disks\n");
    return 1;
  }
  const uint32_t started = SvcInitialize(kFlags, 1, argv);
  if (started != SVC_OK) {
    std::printf("start %u\n", started);
    return 1;
  }
  int code = 0;
  try {
    if (command == "rebuild") {
      Rebuild(sectorBytes);
      std::printf("rebuilt\n");
    } else {
      Check();
    }
  } catch (KB::KError const& error) {
    std::printf("failed %u %s\n", error.GetOriginalCcode(), error.GetFunction());
    code = 1;
  }
  std::fflush(stdout);
  SUP_IGNORE_STATUS(SvcDeinitialize(kFlags));
  return code;
}
