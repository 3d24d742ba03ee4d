// The disk images' internals: the partition-table reader and writer over an image's bytes, and
// the storage descriptor a device open answers.
//
// Every sector number counts the disk's own sectors (512 bytes unless its world section says
// otherwise): a table of a 4,096-byte-sector disk has its GPT header at byte 4,096.
// MBR, sector 0 (the first 512 bytes of it):
//   440  disk signature (4)
//   446  four entries of 16 bytes: boot indicator (0x80 or 0), CHS (3), type, CHS (3),
//        first sector (4), sector count (4)
//   510  0x55 0xAA
// GPT: a protective MBR (one entry of type 0xEE), then at sector 1 the header:
//   0 "EFI PART", 8 revision, 12 header size (92), 16 header CRC32, 24 this header's sector,
//   32 the backup's sector, 40 first usable sector, 48 last usable sector, 56 disk GUID,
//   72 entries' first sector, 80 entry count, 84 entry size (128), 88 entries' CRC32
// and each entry: 0 type GUID (zero: unused), 16 partition GUID, 32 first sector, 40 last
// sector (inclusive), 48 attributes, 56 name (36 UTF-16 units).
// Every length, count and offset read is checked against the image's size before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "w32sim/disk.h"
#include "w32sim_int.h"

namespace w32sim {

constexpr uint32_t kDefaultSectorSize = 512;
constexpr uint32_t kLargestSectorSize = 4096;

struct DiskPartition {
  uint32_t number = 0;  // from 1, in the table's order of used entries
  uint32_t slot = 0;    // the entry's index in the table
  uint64_t offset = 0;  // bytes
  uint64_t length = 0;
  uint8_t type = 0;   // MBR
  bool boot = false;  // MBR
  GUID typeGuid{};    // GPT
  GUID idGuid{};      // GPT
  uint64_t attributes = 0;
  std::u16string name;  // GPT
};
struct DiskLayout {
  DWORD style = PARTITION_STYLE_RAW;
  uint32_t signature = 0;  // MBR
  GUID diskGuid{};         // GPT
  uint64_t firstUsable = 0;
  uint64_t lastUsable = 0;  // GPT, sectors
  uint32_t entryCount = 0;  // GPT
  std::vector<DiskPartition> partitions;
};

// A power of two from 512 to 4,096.
bool ValidSectorSize(uint64_t bytes);
// The sectors the GPT's 128 entries of 128 bytes take on a disk of `sectorSize`.
uint64_t GptEntrySectors(uint32_t sectorSize);
// The usable sectors of an empty GPT over a disk of `diskSize` bytes, as an initialisation
// places them: behind the header and entries, before the backup's.
void SetEmptyGptBounds(uint64_t diskSize, uint32_t sectorSize, DiskLayout* layout);
// The fewest sectors a GPT disk has: both headers, both entry arrays and one usable sector pair.
uint64_t GptMinimumSectors(uint32_t sectorSize);

// What a device's storage descriptor tells; an empty text is one the device has none of.
struct DeviceDescriptor {
  BYTE deviceType = 0;
  DWORD bus = 0;
  bool removable = false;
  std::string vendor, product, revision, serial;
};

// The answer to IOCTL_STORAGE_QUERY_PROPERTY for the standard device query: the descriptor with
// its texts behind it; an answer that does not fit is cut, as Windows cuts it, its Size telling
// what the whole one needs. Other queries are ERROR_NOT_SUPPORTED.
DWORD AnswerDeviceDescriptor(const DeviceDescriptor& facts, const void* in, DWORD inSize, void* out,
                             DWORD outSize, DWORD* returned);

// Reads `size` bytes at `offset` of the image; false where they are not all there.
using ImageReader = std::function<bool(uint64_t offset, size_t size, std::string* bytes)>;

// The layout of an image of `diskSize` bytes in sectors of `sectorSize`: MBR, GPT, or RAW for an
// image with no table (no 0x55AA, or neither a used entry nor a signature). An MBR entry or GPT
// entry reaching past the disk, a GPT header that is not whole (size, CRC, entry size, entries
// past the disk), or a sector size that is not valid is damage: false.
bool ReadDiskLayout(const ImageReader& read, uint64_t diskSize, uint32_t sectorSize,
                    DiskLayout* layout);

// Sector 0 with the layout's four MBR entries written into it (boot code, signature and the
// rest of the sector kept), and the GPT's header and entries; the whole sectors to write, by
// sector number.
std::vector<std::pair<uint64_t, std::string>> EncodeDiskLayout(const DiskLayout& layout,
                                                               const std::string& sector0,
                                                               uint64_t diskSize,
                                                               uint32_t sectorSize);

class ServedObject;
// Opens a disk by its DOS device name (without "\\.\"): a defined name whose target is
// "\Device\HarddiskN\PartitionM", or "PhysicalDriveN"; ERROR_FILE_NOT_FOUND for a name that
// leads to no disk or partition of the world.
DWORD OpenDiskDevice(std::u16string_view name, DWORD access, std::shared_ptr<ServedObject>* out);

// Opens disk `disk` whole (partition 0) or one partition of it with `access`.
DWORD OpenDisk(DWORD disk, DWORD partition, DWORD access, std::shared_ptr<ServedObject>* out);
// The number of the disk's partition that starts at `offset`; false for none.
bool PartitionAt(DWORD disk, uint64_t offset, DWORD* partition);

// What the disk service sees of a disk: its size, sector size, medium and bus, and its table.
struct DiskState {
  DWORD number = 0;
  uint64_t size = 0;
  uint32_t sectorSize = kDefaultSectorSize;
  bool removable = false;
  DWORD bus = 0;
  DiskLayout layout;
};
// The sector size of a disk of the world (world lock held); false for a disk it does not hold.
bool DiskSectorSize(const World& world, DWORD disk, uint32_t* sectorSize);
// The numbers of the world's disks, in the file's order (world lock held).
std::vector<DWORD> DiskNumbers(World& world);
// Reads a disk's state (the world lock not held); ERROR_FILE_NOT_FOUND for a disk that is not
// there, ERROR_INVALID_DATA for a damaged table.
DWORD ReadDiskState(DWORD disk, DiskState* state);
// Rewrites a disk's table (the world lock not held): `edit` changes the layout read, given the
// disk's size and sector size in bytes, or gives an error that leaves the disk as it was. A
// layout of style RAW wipes the table's sectors at both ends of the disk.
using DiskLayoutEdit = std::function<DWORD(DiskLayout*, uint64_t size, uint32_t sectorSize)>;
DWORD EditDiskLayout(DWORD disk, const DiskLayoutEdit& edit);

}  // namespace w32sim
