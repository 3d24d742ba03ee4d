// The FAT engine: sector transfers through the context's I/O callback, the table cache,
// cluster chains, 8.3 names and directories, and the file and entry calls that serve paths
// on the volume and pass every other path on to the file layer.
#include <cctype>
#include <cstring>

#include "bytes_int.h"
#include "fat_int.h"
#include "handle_int.h"
#include "sup/datetime.h"
#include "sup/disk.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kSector = SVC_FAT_SECTOR_BYTES;
constexpr uint32_t kPathBytes = 4097;
constexpr uint32_t kNewest = PRV_FAT_TABLE_BUFFERS - 1;
constexpr const char* kContextTag = "Fat: Fat context";
constexpr const char* kDefaultPrefix = "Z:\\";
constexpr uint8_t kFreeMark = 0xE5;
constexpr uint32_t kImageDrive = 128;
constexpr uint32_t kImageHeads = 64;
constexpr uint32_t kImageSectorsPerTrack = 32;
// DOS paths stop at 260 characters, so deeper nesting means a directory names an ancestor.
constexpr uint32_t kMaxDepth = 128;

// Directory entry offsets.
constexpr uint32_t kEntAttributes = 11, kEntClusterHigh = 20, kEntTime = 22, kEntDate = 24,
                   kEntCluster = 26, kEntSize = 28;

using Pinned = PrvPinned<_tagFATCTX, HANDLE_TYPE_FAT>;

// Sector transfers.

uint32_t ImageTransfer(_tagFATCTX* x, bool write, uint32_t sector, uint8_t* buffer) {
  const uint64_t offset = uint64_t{sector} * kSector + x->layout.imageOffset;
  uint32_t count = kSector;
  SVC_VARIANT v[4] = {};
  v[0].type = SVC_VT_HANDLE;
  v[0].value.handle = x->layout.imageFile;
  v[1].type = SVC_VT_UINT64;
  v[1].value.u64 = offset;
  v[2].type = SVC_VT_PNUMBER;
  v[2].value.pu32 = &count;
  v[3].type = SVC_VT_POINTER;
  v[3].value.pointer = buffer;
  uint32_t status =
      x->callback(write ? SVC_FAT_IO_WRITE_IMAGE : SVC_FAT_IO_READ_IMAGE, v, &x->user);
  // A short image write is 18, whatever the callback answered.
  if (write && status == SVC_OK && count != kSector) status = SVC_SHORT_READ;
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL,
        write ? "Fat: Error (%ld) on emulWrite at %ld" : "Fat: Error (%ld) on emulRead at %ld",
        long{status}, static_cast<long>(offset));
    return status;
  }
  if (!write && count < kSector) std::memset(buffer + count, 0, kSector - count);
  return SVC_OK;
}

uint32_t BiosTransfer(_tagFATCTX* x, bool write, uint32_t sector, uint8_t* buffer) {
  const PRV_FAT_LAYOUT& d = x->layout;
  const uint32_t perCylinder = d.heads * d.sectorsPerTrack;
  if (perCylinder == 0) return SVC_BAD_ARGUMENT;
  const uint32_t values[] = {d.drive, sector / perCylinder,
                             sector % perCylinder / d.sectorsPerTrack,
                             sector % d.sectorsPerTrack + 1, 1};
  SVC_VARIANT v[6] = {};
  for (uint32_t i = 0; i < 5; ++i) {
    v[i].type = SVC_VT_NUMBER;
    v[i].value.u32 = values[i];
  }
  v[5].type = SVC_VT_PUINT8;
  v[5].value.pu8 = buffer;
  const uint32_t status =
      x->callback(write ? SVC_FAT_IO_WRITE_BIOS : SVC_FAT_IO_READ_BIOS, v, &x->user);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL,
        write ? "Fat: Error (%ld) on BiosWrite C=%ld H=%ld S=%ld"
              : "Fat: Error (%ld) on BiosRead C=%ld H=%ld S=%ld",
        long{status}, long{values[1]}, long{values[2]}, long{values[3]});
  }
  return status;
}

uint32_t Transfer(_tagFATCTX* x, bool write, uint32_t sector, uint8_t* buffer) {
  if (x->layout.deviceKind == SVC_FAT_DEVICE_BIOS) return BiosTransfer(x, write, sector, buffer);
  return ImageTransfer(x, write, sector, buffer);
}

// BIOS transfers address the disk by absolute sector; the context, which is the default
// callback's user value, holds the geometry that turns cylinder, head and sector back into it.
uint32_t BiosCallback(bool write, const SVC_VARIANT* v, const SVC_VARIANT* user) {
  if (user == nullptr || user->type != SVC_VT_POINTER || user->value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  const PRV_FAT_LAYOUT& d = static_cast<const _tagFATCTX*>(user->value.pointer)->layout;
  const uint32_t sector = v[3].value.u32;
  if (sector == 0) return SVC_BAD_ARGUMENT;
  const uint64_t absolute =
      (uint64_t{v[1].value.u32} * d.heads + v[2].value.u32) * d.sectorsPerTrack + sector - 1;
  const SVC_QWORD at{static_cast<uint32_t>(absolute), static_cast<uint32_t>(absolute >> 32)};
  if (write) return SvcBiosWrite(v[0].value.u32, &at, v[4].value.u32, v[5].value.pu8);
  return SvcBiosRead(v[0].value.u32, &at, v[4].value.u32, v[5].value.pu8);
}

}  // namespace

// Image files through the file layer, BIOS disks through the BIOS sector services.
uint32_t PrvFatDefaultCallback(uint32_t operation, SVC_VARIANT* v, SVC_VARIANT* user) {
  switch (operation) {
    case SVC_FAT_IO_WRITE_IMAGE: {
      const SVC_QWORD at{static_cast<uint32_t>(v[1].value.u64),
                         static_cast<uint32_t>(v[1].value.u64 >> 32)};
      return SvcWriteFile64Ex(v[0].value.handle, &at, v[2].value.pu32, v[3].value.pointer);
    }
    case SVC_FAT_IO_READ_IMAGE: {
      const SVC_QWORD at{static_cast<uint32_t>(v[1].value.u64),
                         static_cast<uint32_t>(v[1].value.u64 >> 32)};
      return SvcReadFile64Ex(v[0].value.handle, &at, v[2].value.pu32, v[3].value.pointer);
    }
    case SVC_FAT_IO_WRITE_BIOS:
      return BiosCallback(true, v, user);
    case SVC_FAT_IO_READ_BIOS:
      return BiosCallback(false, v, user);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

uint32_t PrvFatReadPhysical(_tagFATCTX* x, uint32_t sector, uint8_t* buffer) {
  return Transfer(x, false, sector, buffer);
}

uint32_t PrvFatWritePhysical(_tagFATCTX* x, uint32_t sector, const uint8_t* buffer) {
  return Transfer(x, true, sector, const_cast<uint8_t*>(buffer));
}

uint32_t PrvFatReadLogical(_tagFATCTX* x, uint32_t sector, uint8_t* buffer) {
  return PrvFatReadPhysical(x, sector + x->layout.hiddenSectors, buffer);
}

uint32_t PrvFatWriteLogical(_tagFATCTX* x, uint32_t sector, const uint8_t* buffer) {
  return PrvFatWritePhysical(x, sector + x->layout.hiddenSectors, buffer);
}

namespace {

// Table cache: eight sectors, least recently used.

void ResetBuffers(_tagFATCTX* x) {
  for (uint32_t i = 0; i < PRV_FAT_TABLE_BUFFERS; ++i) {
    x->buffers[i].age = static_cast<uint16_t>(i);
    x->buffers[i].dirty = 0;
    x->buffers[i].sector = -1;
  }
}

uint32_t WriteBack(_tagFATCTX* x, PRV_FAT_BUFFER* b) {
  if (b->sector < 0 || b->dirty == 0) return SVC_OK;
  const auto t = static_cast<uint32_t>(b->sector);
  uint32_t status = PrvFatWriteLogical(x, x->layout.firstTable + t, b->data);
  if (status == SVC_OK) status = PrvFatWriteLogical(x, x->layout.secondTable + t, b->data);
  if (status == SVC_OK) b->dirty = 0;
  return status;
}

uint32_t WriteBackAll(_tagFATCTX* x) {
  uint32_t first = SVC_OK;
  for (auto& b : x->buffers) {
    const uint32_t status = WriteBack(x, &b);
    if (first == SVC_OK) first = status;
  }
  return first;
}

uint32_t TableBuffer(_tagFATCTX* x, uint32_t t, PRV_FAT_BUFFER** out) {
  if (t >= x->layout.secondTable - x->layout.firstTable) return SVC_DAMAGED;
  for (auto& b : x->buffers) {
    if (b.sector != static_cast<int32_t>(t)) continue;
    for (auto& other : x->buffers) {
      if (other.age >= b.age && other.age > 0) --other.age;
    }
    b.age = kNewest;
    *out = &b;
    return SVC_OK;
  }
  PRV_FAT_BUFFER* victim = nullptr;
  for (auto& b : x->buffers) {
    if (b.age == 0) {
      victim = &b;
    } else {
      --b.age;
    }
  }
  if (victim == nullptr) return SVC_NO_MORE;
  uint32_t status = WriteBack(x, victim);
  victim->age = kNewest;
  victim->sector = -1;
  if (status == SVC_OK) status = PrvFatReadLogical(x, x->layout.firstTable + t, victim->data);
  if (status != SVC_OK) return status;
  victim->sector = static_cast<int32_t>(t);
  *out = victim;
  return SVC_OK;
}

// Table entries.

uint32_t EndMark(uint32_t fatType) {
  return fatType == 12 ? 0xFF8 : fatType == 16 ? 0xFFF8 : 0x0FFFFFF8;
}

uint32_t ChainEnd(uint32_t fatType) {
  return fatType == 12 ? 0xFFF : fatType == 16 ? 0xFFFF : 0x0FFFFFFF;
}

// The buffer and byte position of a FAT16 or FAT32 entry.
uint32_t WideEntry(_tagFATCTX* x, uint32_t n, PRV_FAT_BUFFER** b, uint8_t** at) {
  const uint32_t width = x->layout.fatType / 8;
  const uint32_t perSector = kSector / width;
  const uint32_t status = TableBuffer(x, n / perSector, b);
  if (status == SVC_OK) *at = (*b)->data + width * (n % perSector);
  return status;
}

uint32_t GetEntry(_tagFATCTX* x, uint32_t n, uint32_t* value) {
  const uint32_t type = x->layout.fatType;
  if (type != 12 && type != 16 && type != 32) return SVC_NOT_HANDLED;
  if (n >= x->layout.clusterCount) return SVC_DAMAGED;
  PRV_FAT_BUFFER* b = nullptr;
  if (type == 16 || type == 32) {
    uint8_t* at = nullptr;
    const uint32_t status = WideEntry(x, n, &b, &at);
    if (status != SVC_OK) return status;
    *value = type == 16 ? bytes::GetU16(at) : bytes::GetU32(at) & 0x0FFFFFFF;
    return SVC_OK;
  }
  const uint32_t offset = n * 3 / 2;
  uint32_t status = TableBuffer(x, offset / kSector, &b);
  if (status != SVC_OK) return status;
  const uint32_t low = b->data[offset % kSector];
  if (offset % kSector == kSector - 1) {
    status = TableBuffer(x, offset / kSector + 1, &b);
    if (status != SVC_OK) return status;
  }
  const uint32_t high = b->data[(offset + 1) % kSector];
  *value = (n & 1) != 0 ? (low >> 4) | (high << 4) : low | ((high & 0x0F) << 8);
  return SVC_OK;
}

uint32_t SetEntry(_tagFATCTX* x, uint32_t n, uint32_t value) {
  const uint32_t type = x->layout.fatType;
  if (type != 12 && type != 16 && type != 32) return SVC_NOT_HANDLED;
  if (n >= x->layout.clusterCount) return SVC_DAMAGED;
  PRV_FAT_BUFFER* b = nullptr;
  if (type == 16 || type == 32) {
    uint8_t* at = nullptr;
    const uint32_t status = WideEntry(x, n, &b, &at);
    if (status != SVC_OK) return status;
    if (type == 16) {
      bytes::PutU16(at, static_cast<uint16_t>(value));
    } else {
      // The top four bits are reserved and keep what they hold.
      bytes::PutU32(at, (bytes::GetU32(at) & 0xF0000000) | (value & 0x0FFFFFFF));
    }
    b->dirty = 1;
    return SVC_OK;
  }
  const uint32_t offset = n * 3 / 2;
  PRV_FAT_BUFFER* first = nullptr;
  uint32_t status = TableBuffer(x, offset / kSector, &first);
  if (status != SVC_OK) return status;
  PRV_FAT_BUFFER* second = first;
  if (offset % kSector == kSector - 1) {
    status = TableBuffer(x, offset / kSector + 1, &second);
    if (status != SVC_OK) return status;
  }
  uint8_t& low = first->data[offset % kSector];
  uint8_t& high = second->data[(offset + 1) % kSector];
  if ((n & 1) != 0) {
    low = static_cast<uint8_t>((low & 0x0F) | ((value << 4) & 0xF0));
    high = static_cast<uint8_t>(value >> 4);
  } else {
    low = static_cast<uint8_t>(value);
    high = static_cast<uint8_t>((high & 0xF0) | ((value >> 8) & 0x0F));
  }
  first->dirty = 1;
  second->dirty = 1;
  return SVC_OK;
}

// The next cluster of a chain: 0 with *next = 0 at its end, 142 when the entry is free and
// 22 when it names no cluster of the volume.
uint32_t NextCluster(_tagFATCTX* x, uint32_t n, uint32_t* next) {
  uint32_t value = 0;
  const uint32_t status = GetEntry(x, n, &value);
  if (status != SVC_OK) return status;
  *next = 0;
  if (value >= EndMark(x->layout.fatType)) return SVC_OK;
  if (value == 0) return SVC_FAT_CHAIN_END;
  if (value < 2 || value >= x->layout.clusterCount) return SVC_DAMAGED;
  *next = value;
  return SVC_OK;
}

// Clusters.

uint32_t FindFree(_tagFATCTX* x, uint32_t* found) {
  if (x->hint < 2) x->hint = 2;
  for (uint32_t n = x->hint; n < x->layout.clusterCount; ++n) {
    uint32_t value = 0;
    const uint32_t status = GetEntry(x, n, &value);
    if (status != SVC_OK) return status;
    if (value != 0) continue;
    x->hint = n;
    *found = n;
    return SVC_OK;
  }
  return SVC_FAT_FULL;
}

uint32_t AllocateCluster(_tagFATCTX* x, uint32_t* cluster) {
  const uint32_t status = FindFree(x, cluster);
  if (status != SVC_OK) return status;
  return SetEntry(x, *cluster, ChainEnd(x->layout.fatType));
}

uint32_t ReleaseCluster(_tagFATCTX* x, uint32_t n) {
  const uint32_t status = SetEntry(x, n, 0);
  if (status == SVC_OK && n < x->hint) x->hint = n;
  return status;
}

uint32_t ReleaseChain(_tagFATCTX* x, uint32_t n) {
  for (uint32_t steps = 0; n >= 2 && steps < x->layout.clusterCount; ++steps) {
    uint32_t value = 0;
    uint32_t status = GetEntry(x, n, &value);
    if (status == SVC_OK) status = ReleaseCluster(x, n);
    if (status != SVC_OK) return status;
    if (value == 0 || value >= EndMark(x->layout.fatType)) return SVC_OK;
    if (value >= x->layout.clusterCount) return SVC_DAMAGED;
    n = value;
  }
  return SVC_OK;
}

uint32_t ClusterSector(const _tagFATCTX* x, uint32_t n) {
  return (n - 2) * x->layout.sectorsPerCluster + x->layout.dataSector;
}

uint32_t ClearCluster(_tagFATCTX* x, uint32_t n) {
  const uint8_t zero[kSector] = {};
  for (uint32_t s = 0; s < x->layout.sectorsPerCluster; ++s) {
    const uint32_t status = PrvFatWriteLogical(x, ClusterSector(x, n) + s, zero);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Allocates a cluster, links it after `last` (0: none) and hands it out.
uint32_t ExtendChain(_tagFATCTX* x, uint32_t last, uint32_t* added) {
  uint32_t status = AllocateCluster(x, added);
  if (status == SVC_OK && last >= 2) status = SetEntry(x, last, *added);
  return status;
}

// Directory entries.

uint32_t EntryCluster(const _tagFATCTX* x, const uint8_t* e) {
  uint32_t n = bytes::GetU16(e + kEntCluster);
  if (x->layout.fatType == 32) n |= uint32_t{bytes::GetU16(e + kEntClusterHigh)} << 16;
  return n;
}

void SetEntryCluster(const _tagFATCTX* x, uint8_t* e, uint32_t n) {
  bytes::PutU16(e + kEntCluster, static_cast<uint16_t>(n));
  if (x->layout.fatType == 32) bytes::PutU16(e + kEntClusterHigh, static_cast<uint16_t>(n >> 16));
}

void StampNow(uint8_t* e) {
  uint32_t now = 0;
  uint32_t dos = 0;
  if (SvcGetTime(&now) != SVC_OK || SvcConvertTimeToDOS(now, &dos) != SVC_OK) return;
  bytes::PutU16(e + kEntTime, static_cast<uint16_t>(dos));
  bytes::PutU16(e + kEntDate, static_cast<uint16_t>(dos >> 16));
}

// Path fixing: "/" becomes "\", doubled separators collapse, upper case.
void FixPath(char* path) {
  char* out = path;
  for (const char* in = path; *in != '\0'; ++in) {
    const char c =
        *in == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(*in)));
    if (c == '\\' && out > path && out[-1] == '\\') continue;
    *out++ = c;
  }
  *out = '\0';
}

// The 8.3 name of the path entry at `entry` (up to "\" or the end).
void MakeName(const char* entry, uint8_t* name) {
  std::memset(name, ' ', PRV_FAT_NAME_BYTES);
  uint32_t at = 0, limit = 8;
  for (const char* p = entry; *p != '\0' && *p != '\\'; ++p) {
    if (*p == '.') {
      std::memset(name + 8, ' ', 3);
      at = 8;
      limit = 11;
      continue;
    }
    if (*p == '*') {
      std::memset(name + at, '?', limit - at);
      at = limit;
      continue;
    }
    if (at < limit) name[at++] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(*p)));
  }
}

bool NameMatches(const uint8_t* stored, const uint8_t* wanted) {
  for (uint32_t i = 0; i < PRV_FAT_NAME_BYTES; ++i) {
    if (wanted[i] == '?') continue;
    if (std::toupper(stored[i]) != std::toupper(wanted[i])) return false;
  }
  return true;
}

// Walks the sectors of a directory (0: the root) until `visit` returns other than 3.
template <typename Visit>
uint32_t WalkDirectory(_tagFATCTX* x, uint32_t cluster, Visit visit) {
  if (cluster == 0 && x->layout.fatType != 32) {
    for (uint32_t s = x->layout.rootSector; s < x->layout.dataSector; ++s) {
      const uint32_t status = visit(s);
      if (status != SVC_NOT_HANDLED) return status;
    }
    return SVC_NOT_HANDLED;
  }
  if (cluster == 0) cluster = x->layout.rootCluster;
  for (uint32_t steps = 0; steps < x->layout.clusterCount; ++steps) {
    if (cluster < 2 || cluster >= x->layout.clusterCount) return SVC_DAMAGED;
    for (uint32_t s = 0; s < x->layout.sectorsPerCluster; ++s) {
      const uint32_t status = visit(ClusterSector(x, cluster) + s);
      if (status != SVC_NOT_HANDLED) return status;
    }
    uint32_t next = 0;
    const uint32_t status = NextCluster(x, cluster, &next);
    if (status != SVC_OK) return status;
    if (next == 0) return SVC_NOT_HANDLED;
    cluster = next;
  }
  return SVC_DAMAGED;
}

struct Slot {
  int32_t sector = -1;
  int32_t index = -1;
};

// Searches the directory for the name; on a match the descriptor holds the entry, its sector
// and index. `free` gets the first free entry met on the way.
uint32_t Search(_tagFATCTX* x, uint32_t cluster, const uint8_t* name, _tagFATFD* fd, Slot* free) {
  fd->directorySector = -1;
  fd->entryIndex = -1;
  *free = Slot{};
  uint8_t sector[kSector];
  const uint32_t status = WalkDirectory(x, cluster, [&](uint32_t s) -> uint32_t {
    const uint32_t read = PrvFatReadLogical(x, s, sector);
    if (read != SVC_OK) return read;
    for (uint32_t i = 0; i < PRV_FAT_ENTRIES_PER_SECTOR; ++i) {
      const uint8_t* e = sector + i * PRV_FAT_ENTRY_BYTES;
      if (e[0] == 0 || e[0] == kFreeMark) {
        if (free->sector < 0) *free = Slot{static_cast<int32_t>(s), static_cast<int32_t>(i)};
        if (e[0] == 0) {
          return SVC_FAT_NAME_NOT_FOUND;
        }
        continue;
      }
      if (!NameMatches(e, name)) continue;
      std::memcpy(fd->entry, e, PRV_FAT_ENTRY_BYTES);
      fd->directorySector = static_cast<int32_t>(s);
      fd->entryIndex = static_cast<int32_t>(i);
      return SVC_OK;
    }
    return SVC_NOT_HANDLED;
  });
  return status == SVC_NOT_HANDLED ? SVC_FAT_NAME_NOT_FOUND : status;
}

uint32_t WriteEntry(_tagFATCTX* x, int32_t sectorNumber, int32_t index, const uint8_t* entry) {
  if (sectorNumber < 0 || index < 0) return SVC_BAD_ARGUMENT;
  uint8_t sector[kSector];
  const auto s = static_cast<uint32_t>(sectorNumber);
  uint32_t status = PrvFatReadLogical(x, s, sector);
  if (status != SVC_OK) return status;
  std::memcpy(sector + index * PRV_FAT_ENTRY_BYTES, entry, PRV_FAT_ENTRY_BYTES);
  return PrvFatWriteLogical(x, s, sector);
}

// The last cluster of a directory's chain.
uint32_t LastCluster(_tagFATCTX* x, uint32_t cluster, uint32_t* last) {
  for (uint32_t steps = 0; steps < x->layout.clusterCount; ++steps) {
    uint32_t next = 0;
    const uint32_t status = NextCluster(x, cluster, &next);
    if (status != SVC_OK) return status;
    if (next == 0) {
      *last = cluster;
      return SVC_OK;
    }
    cluster = next;
  }
  return SVC_DAMAGED;
}

// Creates the descriptor's entry (name, attributes, cluster already set) in the directory.
uint32_t CreateEntry(_tagFATCTX* x, uint32_t directory, _tagFATFD* fd) {
  StampNow(fd->entry);
  uint8_t name[PRV_FAT_NAME_BYTES];
  std::memcpy(name, fd->entry, sizeof name);
  _tagFATFD probe{};
  Slot free;
  uint32_t status = Search(x, directory, name, &probe, &free);
  if (status == SVC_OK) return SVC_FAT_NAME_EXISTS;
  if (status != SVC_FAT_NAME_NOT_FOUND) return status;
  if (free.sector < 0) {
    if (directory == 0) return SVC_FAT_ROOT_FULL;
    uint32_t last = 0, added = 0;
    status = LastCluster(x, directory, &last);
    if (status == SVC_OK) status = ExtendChain(x, last, &added);
    if (status == SVC_OK) status = ClearCluster(x, added);
    if (status != SVC_OK) return status;
    free = Slot{static_cast<int32_t>(ClusterSector(x, added)), 0};
  }
  fd->directorySector = free.sector;
  fd->entryIndex = free.index;
  return WriteEntry(x, free.sector, free.index, fd->entry);
}

// Maps a path of the volume to the cluster of its directory (0: root) and the name of its
// last entry.
uint32_t MapPath(_tagFATCTX* x, PATH_MAP map, const char* path, uint32_t* directory,
                 uint8_t* name) {
  char full[kPathBytes];
  uint32_t status = SvcGetPathName(map, path, sizeof full, full);
  if (status != SVC_OK) return status;
  FixPath(full);
  const char* p = full;
  if (p[0] != '\0' && p[1] == ':') p += 2;
  if (*p != '\\') return SVC_FAT_NO_SEPARATOR;
  ++p;
  *directory = 0;
  for (const char* slash = std::strchr(p, '\\'); slash != nullptr; slash = std::strchr(p, '\\')) {
    MakeName(p, name);
    _tagFATFD fd{};
    Slot free;
    status = Search(x, *directory, name, &fd, &free);
    if (status == SVC_FAT_NAME_NOT_FOUND) return SVC_FAT_NO_DIRECTORY;
    if (status != SVC_OK) return status;
    if ((fd.entry[kEntAttributes] & SVC_FAT_ATTRIBUTE_DIRECTORY) == 0) return SVC_FAT_NO_DIRECTORY;
    *directory = EntryCluster(x, fd.entry);
    p = slash + 1;
  }
  MakeName(p, name);
  return SVC_OK;
}

// Finds the entry a path names; the descriptor holds it.
uint32_t Lookup(_tagFATCTX* x, PATH_MAP map, const char* path, _tagFATFD* fd, uint32_t* directory) {
  uint8_t name[PRV_FAT_NAME_BYTES];
  uint32_t status = MapPath(x, map, path, directory, name);
  if (status != SVC_OK) return status;
  Slot free;
  status = Search(x, *directory, name, fd, &free);
  if (status == SVC_OK) {
    const uint32_t first = EntryCluster(x, fd->entry);
    if (first == 1 || first >= x->layout.clusterCount) return SVC_DAMAGED;
  }
  return status;
}

// Whether a path goes to the volume; outside paths get the built path for the file layer.
bool OnVolume(const _tagFATCTX* x, PATH_MAP map, const char* path, char* full, uint32_t* status) {
  *status = SvcGetPathName(map, path, kPathBytes, full);
  if (*status != SVC_OK) return false;
  if (x->layout.mounted == 0) return false;
  return std::strncmp(full, x->prefix, std::strlen(x->prefix)) == 0;
}

// Descriptors.

uint32_t AllocateDescriptor(_tagFATCTX* x, uint32_t* slot) {
  for (uint32_t i = 1; i < SVC_FAT_DESCRIPTOR_SLOTS; ++i) {
    _tagFATFD& fd = x->descriptors[i];
    if (fd.inUse != 0) continue;
    fd = _tagFATFD{};
    fd.inUse = 1;
    fd.directorySector = -1;
    fd.entryIndex = -1;
    *slot = i;
    return SVC_OK;
  }
  return SVC_FAT_DESCRIPTORS;
}

_tagFATFD* Descriptor(_tagFATCTX* x, uint64_t descriptor) {
  const uint32_t slot = static_cast<uint32_t>(descriptor) & 0xFF;
  if (slot == 0 || slot >= SVC_FAT_DESCRIPTOR_SLOTS) return nullptr;
  _tagFATFD* fd = &x->descriptors[slot];
  return fd->inUse != 0 ? fd : nullptr;
}

// File data.

uint32_t ClusterBytes(const _tagFATCTX* x) {
  return x->layout.sectorsPerCluster * kSector;
}

// The cluster that holds `offset`; with `extend` missing clusters are added to the chain.
uint32_t SeekCluster(_tagFATCTX* x, _tagFATFD* fd, uint32_t offset, bool extend,
                     uint32_t* cluster) {
  uint32_t n = EntryCluster(x, fd->entry);
  if (n == 0) {
    if (!extend) return SVC_FAT_CHAIN_END;
    const uint32_t status = ExtendChain(x, 0, &n);
    if (status != SVC_OK) return status;
    SetEntryCluster(x, fd->entry, n);
  }
  for (uint32_t hops = offset / ClusterBytes(x); hops > 0; --hops) {
    uint32_t next = 0;
    uint32_t status = NextCluster(x, n, &next);
    if (status != SVC_OK) return status;
    if (next == 0) {
      if (!extend) return SVC_FAT_CHAIN_END;
      status = ExtendChain(x, n, &next);
      if (status != SVC_OK) return status;
    }
    n = next;
  }
  *cluster = n;
  return SVC_OK;
}

uint32_t ReadData(_tagFATCTX* x, _tagFATFD* fd, uint32_t offset, uint32_t* count, uint8_t* out) {
  const uint32_t size = bytes::GetU32(fd->entry + kEntSize);
  uint32_t wanted = *count;
  *count = 0;
  if (offset >= size || wanted == 0) return SVC_OK;
  if (wanted > size - offset) wanted = size - offset;
  uint32_t cluster = 0;
  uint32_t status = SeekCluster(x, fd, offset, false, &cluster);
  if (status != SVC_OK) return status;
  uint32_t inCluster = offset % ClusterBytes(x);
  uint8_t sector[kSector];
  while (*count < wanted) {
    status = PrvFatReadLogical(x, ClusterSector(x, cluster) + inCluster / kSector, sector);
    if (status != SVC_OK) return status;
    const uint32_t at = inCluster % kSector;
    uint32_t piece = kSector - at;
    if (piece > wanted - *count) piece = wanted - *count;
    std::memcpy(out + *count, sector + at, piece);
    *count += piece;
    inCluster += piece;
    if (*count == wanted || inCluster < ClusterBytes(x)) continue;
    inCluster = 0;
    uint32_t next = 0;
    status = NextCluster(x, cluster, &next);
    if (status != SVC_OK) return status;
    if (next == 0) return SVC_FAT_CHAIN_END;
    cluster = next;
  }
  return SVC_OK;
}

uint32_t WriteData(_tagFATCTX* x, _tagFATFD* fd, uint32_t offset, uint32_t* count,
                   const uint8_t* data) {
  fd->modified = 1;
  const uint32_t wanted = *count;
  *count = 0;
  if (wanted == 0) return SVC_OK;
  if (uint64_t{offset} + wanted > 0xFFFFFFFFull) return SVC_BAD_ARGUMENT;
  uint32_t cluster = 0;
  uint32_t status = SeekCluster(x, fd, offset, true, &cluster);
  if (status != SVC_OK) return status;
  uint32_t inCluster = offset % ClusterBytes(x);
  uint8_t sector[kSector];
  while (*count < wanted) {
    const uint32_t s = ClusterSector(x, cluster) + inCluster / kSector;
    const uint32_t at = inCluster % kSector;
    uint32_t piece = kSector - at;
    if (piece > wanted - *count) piece = wanted - *count;
    if (piece < kSector) {
      status = PrvFatReadLogical(x, s, sector);
      if (status != SVC_OK) return status;
    }
    std::memcpy(sector + at, data + *count, piece);
    status = PrvFatWriteLogical(x, s, sector);
    if (status != SVC_OK) return status;
    *count += piece;
    inCluster += piece;
    if (offset + *count > bytes::GetU32(fd->entry + kEntSize)) {
      bytes::PutU32(fd->entry + kEntSize, offset + *count);
    }
    if (*count == wanted || inCluster < ClusterBytes(x)) continue;
    inCluster = 0;
    uint32_t next = 0;
    status = NextCluster(x, cluster, &next);
    if (status == SVC_OK && next == 0) status = ExtendChain(x, cluster, &next);
    if (status != SVC_OK) return status;
    cluster = next;
  }
  return SVC_OK;
}

uint32_t CloseDescriptor(_tagFATCTX* x, _tagFATFD* fd) {
  uint32_t status = SVC_OK;
  if (fd->file != 0) {
    status = SvcCloseFile(fd->file);
  } else {
    if (fd->modified != 0) StampNow(fd->entry);
    status = WriteEntry(x, fd->directorySector, fd->entryIndex, fd->entry);
    const uint32_t flushed = WriteBackAll(x);
    if (status == SVC_OK) status = flushed;
  }
  *fd = _tagFATFD{};
  return status;
}

// Opens a path of the volume into the descriptor.
uint32_t OpenOnVolume(_tagFATCTX* x, PATH_MAP map, const char* path, uint32_t flags,
                      _tagFATFD* fd) {
  uint32_t directory = 0;
  uint32_t status = Lookup(x, map, path, fd, &directory);
  if (status == SVC_OK && (flags & SVC_OPEN_CREATE_TRUNCATE) != 0) {
    status = ReleaseChain(x, EntryCluster(x, fd->entry));
    SetEntryCluster(x, fd->entry, 0);
    bytes::PutU32(fd->entry + kEntSize, 0);
    fd->modified = 1;
    return status;
  }
  if (status != SVC_FAT_NAME_NOT_FOUND || (flags & SVC_OPEN_CREATE) == 0) return status;
  uint8_t name[PRV_FAT_NAME_BYTES];
  status = MapPath(x, map, path, &directory, name);
  if (status != SVC_OK) return status;
  std::memset(fd->entry, 0, PRV_FAT_ENTRY_BYTES);
  std::memcpy(fd->entry, name, sizeof name);
  return CreateEntry(x, directory, fd);
}

uint32_t CreateOneDirectory(_tagFATCTX* x, PATH_MAP map, const char* path) {
  uint32_t parent = 0;
  uint8_t name[PRV_FAT_NAME_BYTES];
  uint32_t status = MapPath(x, map, path, &parent, name);
  if (status != SVC_OK) return status;
  _tagFATFD fd{};
  Slot free;
  status = Search(x, parent, name, &fd, &free);
  if (status == SVC_OK) return SVC_FAT_NAME_EXISTS;
  if (status != SVC_FAT_NAME_NOT_FOUND) return status;
  uint32_t cluster = 0;
  status = AllocateCluster(x, &cluster);
  if (status != SVC_OK) return status;
  std::memset(fd.entry, 0, PRV_FAT_ENTRY_BYTES);
  std::memcpy(fd.entry, name, sizeof name);
  fd.entry[kEntAttributes] = SVC_FAT_ATTRIBUTE_DIRECTORY;
  SetEntryCluster(x, fd.entry, cluster);
  status = ClearCluster(x, cluster);
  if (status == SVC_OK) status = CreateEntry(x, parent, &fd);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(ReleaseCluster(x, cluster));
    return status;
  }
  uint8_t dots[kSector] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t* e = dots + i * PRV_FAT_ENTRY_BYTES;
    std::memcpy(e, fd.entry, PRV_FAT_ENTRY_BYTES);
    std::memcpy(e, i == 0 ? ".          " : "..         ", PRV_FAT_NAME_BYTES);
    SetEntryCluster(x, e, i == 0 ? cluster : parent);
  }
  return PrvFatWriteLogical(x, ClusterSector(x, cluster), dots);
}

// Walks a directory for SvcFatEnum, depth first.
uint32_t EnumDirectory(_tagFATCTX* x, uint32_t cluster, const char* path, uint32_t depth,
                       SVC_FAT_ENUM_CALLBACK callback, void* user) {
  if (depth > kMaxDepth) return SVC_DAMAGED;
  uint8_t sector[kSector];
  const uint32_t status = WalkDirectory(x, cluster, [&](uint32_t s) -> uint32_t {
    uint32_t result = PrvFatReadLogical(x, s, sector);
    if (result != SVC_OK) return result;
    for (uint32_t i = 0; i < PRV_FAT_ENTRIES_PER_SECTOR; ++i) {
      const uint8_t* e = sector + i * PRV_FAT_ENTRY_BYTES;
      if (e[0] == 0) return SVC_OK;
      if (e[0] == '.' || e[0] == kFreeMark) continue;
      char entryPath[kPathBytes];
      std::size_t at = std::strlen(path);
      if (at + 14 >= sizeof entryPath) return SVC_BAD_PATH;
      std::memcpy(entryPath, path, at);
      if (at == 0 || entryPath[at - 1] != '\\') entryPath[at++] = '\\';
      for (uint32_t k = 0; k < 8; ++k) {
        if (e[k] != ' ') entryPath[at++] = static_cast<char>(e[k]);
      }
      if (e[8] != ' ' || e[9] != ' ' || e[10] != ' ') {
        entryPath[at++] = '.';
        for (uint32_t k = 8; k < 11; ++k) {
          if (e[k] != ' ') entryPath[at++] = static_cast<char>(e[k]);
        }
      }
      entryPath[at] = '\0';
      const uint8_t attributes = e[kEntAttributes];
      const uint32_t child = EntryCluster(x, e);
      result = callback(entryPath, attributes, user);
      if (result != SVC_OK) return result;
      if ((attributes & SVC_FAT_ATTRIBUTE_DIRECTORY) == 0) continue;
      if (child < 2 || child >= x->layout.clusterCount) return SVC_DAMAGED;
      result = EnumDirectory(x, child, entryPath, depth + 1, callback, user);
      if (result != SVC_OK) return result;
      // The walk below reused the sector buffer.
      result = PrvFatReadLogical(x, s, sector);
      if (result != SVC_OK) return result;
    }
    return SVC_NOT_HANDLED;
  });
  return status == SVC_NOT_HANDLED ? SVC_OK : status;
}

uint32_t DeinitContext(_tagFATCTX* x) {
  uint32_t status = WriteBackAll(x);
  if (x->layout.imageFile != 0) {
    const uint32_t closed = SvcCloseFile(x->layout.imageFile);
    if (status == SVC_OK) status = closed;
  }
  x->layout.imageFile = 0;
  x->layout.mounted = 0;
  x->initialised = 0;
  return status;
}

template <typename Work>
uint32_t WithContext(SVC_HANDLE fat, Work work) {
  Pinned x(fat);
  if (x.status() != SVC_OK) return x.status();
  return work(x.get());
}

// Path calls: on the volume `onVolume(x)`, else `outside(full path)`.
template <typename OnVolumeWork, typename OutsideWork>
uint32_t ByPath(SVC_HANDLE fat, PATH_MAP map, const char* path, OnVolumeWork onVolume,
                OutsideWork outside) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    char full[kPathBytes];
    uint32_t status = SVC_OK;
    if (OnVolume(x, map, path, full, &status)) return onVolume(x);
    if (status != SVC_OK) return status;
    return outside(static_cast<const char*>(full));
  });
}

template <typename Work>
uint32_t WithDescriptor(SVC_HANDLE fat, uint64_t descriptor, Work work) {
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    _tagFATFD* fd = Descriptor(x, descriptor);
    if (fd == nullptr) return SVC_FAT_DESCRIPTOR;
    return work(x, fd);
  });
}

// The BIOS reports the highest cylinder and head numbers, not their counts.
uint32_t BiosGeometry(_tagFATCTX* x, uint32_t device0) {
  PRV_FAT_LAYOUT& d = x->layout;
  d.drive = device0 & 0xFF;
  uint32_t cylinders = 0, heads = 0, sectorsPerTrack = 0;
  const uint32_t status = SvcBiosGetDiskGeometry(d.drive, &cylinders, &heads, &sectorsPerTrack);
  if (status != SVC_OK) return status;
  d.cylinders = cylinders + 1;
  d.heads = heads + 1;
  d.sectorsPerTrack = sectorsPerTrack;
  return SVC_OK;
}

// The two device words name a descriptor of this context or are a FILE handle.
void ImageGeometry(_tagFATCTX* x, uint32_t device0, uint32_t device1, uint64_t imageOffset,
                   uint32_t size) {
  PRV_FAT_LAYOUT& d = x->layout;
  _tagFATFD* fd = device1 == 0 ? Descriptor(x, device0) : nullptr;
  d.imageFile = fd != nullptr && fd->file != 0 ? fd->file : (uint64_t{device1} << 32 | device0);
  d.imageOffset = imageOffset;
  d.drive = kImageDrive;
  d.sectorsPerTrack = kImageSectorsPerTrack;
  d.heads = kImageHeads;
  d.cylinders = size < 0x200000 ? size / 2048 + 1 : 1024;
  SVC_QWORD length{};
  if (SvcGetFileLength64(d.imageFile, &length) == SVC_OK) {
    const uint64_t bytes = uint64_t{length.high} << 32 | length.low;
    x->imageBytes = bytes > imageOffset ? bytes - imageOffset : 0;
  }
}

}  // namespace

uint32_t SvcFatAllocate(SVC_HANDLE* fat) {
  if (fat == nullptr) return SVC_BAD_ARGUMENT;
  *fat = 0;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_FAT, sizeof(_tagFATCTX), kContextTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* x = static_cast<_tagFATCTX*>(object);
  std::memset(static_cast<void*>(x), 0, sizeof *x);
  x->callback = PrvFatDefaultCallback;
  x->user.type = SVC_VT_POINTER;
  x->user.value.pointer = x;
  x->hint = 2;
  ResetBuffers(x);
  status = SvcSetHandleReady(HANDLE_TYPE_FAT, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_FAT, handle));
    return status;
  }
  *fat = handle;
  return SVC_OK;
}

uint32_t SvcFatRelease(SVC_HANDLE fat) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_FAT, fat, &object);
  if (status != SVC_OK) return status;
  auto* x = static_cast<_tagFATCTX*>(object);
  for (auto& fd : x->descriptors) {
    if (fd.inUse != 0 && fd.file != 0) SUP_IGNORE_STATUS(SvcCloseFile(fd.file));
  }
  if (x->initialised != 0) status = DeinitContext(x);
  const uint32_t released = SvcReleaseHandle(HANDLE_TYPE_FAT, fat);
  return status != SVC_OK ? status : released;
}

uint32_t SvcFatInit(SVC_HANDLE fat, uint32_t deviceKind, const char* mountPrefix, uint32_t device0,
                    uint32_t device1, uint64_t imageOffset, uint32_t diskSignature,
                    const char* fileSystem, uint32_t partitionType, uint32_t partitionOffset,
                    uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    if (x->initialised != 0) return SVC_BAD_ARGUMENT;
    PRV_FAT_LAYOUT& d = x->layout;
    d = PRV_FAT_LAYOUT{};
    d.deviceKind = deviceKind;
    d.sectorsPerTransfer = 1;
    x->diskSignature = diskSignature;
    x->fileSystem[0] = '\0';
    if (fileSystem != nullptr) {
      std::strncpy(x->fileSystem, fileSystem, sizeof x->fileSystem - 1);
      x->fileSystem[sizeof x->fileSystem - 1] = '\0';
    }
    ResetBuffers(x);
    x->hint = 0;
    const char* prefix =
        mountPrefix == nullptr || mountPrefix[0] == '\0' ? kDefaultPrefix : mountPrefix;
    std::strncpy(x->prefix, prefix, sizeof x->prefix - 1);
    x->prefix[sizeof x->prefix - 1] = '\0';
    x->imageBytes = 0;
    uint32_t status = SVC_BAD_ARGUMENT;
    if (deviceKind == SVC_FAT_DEVICE_BIOS) status = BiosGeometry(x, device0);
    if (deviceKind == SVC_FAT_DEVICE_IMAGE) {
      ImageGeometry(x, device0, device1, imageOffset, *size);
      status = SVC_OK;
    }
    if (status != SVC_OK) return status;
    status = PrvFatInitializeDevice(x, partitionType, partitionOffset, *size);
    if (status != SVC_OK) return status;
    *size = d.cylinders * d.heads * d.sectorsPerTrack;
    d.mounted = 1;
    x->initialised = 1;
    return SVC_OK;
  });
}

uint32_t SvcFatDeinit(SVC_HANDLE fat) {
  return WithContext(fat, [](_tagFATCTX* x) -> uint32_t {
    if (x->initialised == 0) return SVC_BAD_ARGUMENT;
    return DeinitContext(x);
  });
}

uint32_t SvcFatSetIoCallback(SVC_HANDLE fat, SVC_FAT_IO_CALLBACK callback,
                             const SVC_VARIANT* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    x->callback = callback;
    if (user != nullptr) x->user = *user;
    return SVC_OK;
  });
}

uint32_t SvcFatGetDPB(SVC_HANDLE fat, uint8_t* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    PrvFatEncodeLayout(x->layout, buffer);
    return SVC_OK;
  });
}

uint32_t SvcFatOpenFile(SVC_HANDLE fat, PATH_MAP map, const char* path, uint32_t flags,
                        uint64_t* descriptor) {
  if (path == nullptr || descriptor == nullptr) return SVC_BAD_ARGUMENT;
  *descriptor = 0;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    char full[kPathBytes];
    uint32_t status = SVC_OK;
    const bool onVolume = OnVolume(x, map, path, full, &status);
    if (status != SVC_OK) return status;
    uint32_t slot = 0;
    status = AllocateDescriptor(x, &slot);
    if (status != SVC_OK) return status;
    _tagFATFD* fd = &x->descriptors[slot];
    status = onVolume ? OpenOnVolume(x, map, path, flags, fd)
                      : SvcOpenFile(PATH_MAP_NONE, full, flags, &fd->file);
    if (status != SVC_OK) {
      *fd = _tagFATFD{};
      return status;
    }
    *descriptor = slot;
    return SVC_OK;
  });
}

uint32_t SvcFatCloseFile(SVC_HANDLE fat, uint64_t descriptor) {
  return WithDescriptor(fat, descriptor, CloseDescriptor);
}

uint32_t SvcFatReadFileEx(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t* count,
                          void* buffer) {
  if (count == nullptr || (buffer == nullptr && *count != 0)) return SVC_BAD_ARGUMENT;
  return WithDescriptor(fat, descriptor, [&](_tagFATCTX* x, _tagFATFD* fd) -> uint32_t {
    if (fd->file != 0) return SvcReadFileEx(fd->file, offset, count, buffer);
    return ReadData(x, fd, offset, count, static_cast<uint8_t*>(buffer));
  });
}

uint32_t SvcFatWriteFileEx(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t* count,
                           const void* data) {
  if (count == nullptr || (data == nullptr && *count != 0)) return SVC_BAD_ARGUMENT;
  return WithDescriptor(fat, descriptor, [&](_tagFATCTX* x, _tagFATFD* fd) -> uint32_t {
    if (fd->file != 0) return SvcWriteFileEx(fd->file, offset, count, data);
    return WriteData(x, fd, offset, count, static_cast<const uint8_t*>(data));
  });
}

uint32_t SvcFatReadFile(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t count,
                        void* buffer) {
  uint32_t done = count;
  const uint32_t status = SvcFatReadFileEx(fat, descriptor, offset, &done, buffer);
  if (status != SVC_OK) return status;
  return done == count ? SVC_OK : SVC_SHORT_READ;
}

uint32_t SvcFatWriteFile(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t count,
                         const void* data) {
  uint32_t done = count;
  const uint32_t status = SvcFatWriteFileEx(fat, descriptor, offset, &done, data);
  if (status != SVC_OK) return status;
  return done == count ? SVC_OK : SVC_SHORT_WRITE;
}

uint32_t SvcFatGetFileLength(SVC_HANDLE fat, uint64_t descriptor, uint32_t* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  return WithDescriptor(fat, descriptor, [&](_tagFATCTX*, _tagFATFD* fd) -> uint32_t {
    if (fd->file != 0) return SvcGetFileLength(fd->file, length);
    *length = bytes::GetU32(fd->entry + kEntSize);
    return SVC_OK;
  });
}

uint32_t SvcFatDeleteFile(SVC_HANDLE fat, PATH_MAP map, const char* path) {
  return ByPath(
      fat, map, path,
      [&](_tagFATCTX* x) -> uint32_t {
        _tagFATFD fd{};
        uint32_t directory = 0;
        uint32_t status = Lookup(x, map, path, &fd, &directory);
        if (status == SVC_OK) status = ReleaseChain(x, EntryCluster(x, fd.entry));
        if (status != SVC_OK) return status;
        fd.entry[0] = kFreeMark;
        return WriteEntry(x, fd.directorySector, fd.entryIndex, fd.entry);
      },
      [](const char* full) { return SvcDeleteFile(PATH_MAP_NONE, full); });
}

uint32_t SvcFatDoesFileExist(SVC_HANDLE fat, PATH_MAP map, const char* path) {
  return ByPath(
      fat, map, path,
      [&](_tagFATCTX* x) -> uint32_t {
        _tagFATFD fd{};
        uint32_t directory = 0;
        return Lookup(x, map, path, &fd, &directory);
      },
      [](const char* full) { return SvcDoesFileExist(PATH_MAP_NONE, full); });
}

uint32_t SvcFatGetEntryAttributes(SVC_HANDLE fat, PATH_MAP map, const char* path,
                                  uint32_t* attributes) {
  return ByPath(
      fat, map, path,
      [&](_tagFATCTX* x) -> uint32_t {
        _tagFATFD fd{};
        uint32_t directory = 0;
        const uint32_t status = Lookup(x, map, path, &fd, &directory);
        if (status == SVC_OK && attributes != nullptr) *attributes = fd.entry[kEntAttributes];
        return status;
      },
      [&](const char* full) { return SvcGetEntryAttributes(PATH_MAP_NONE, full, attributes); });
}

uint32_t SvcFatSetEntryAttributes(SVC_HANDLE fat, PATH_MAP map, const char* path,
                                  uint32_t attributes) {
  return ByPath(
      fat, map, path,
      [&](_tagFATCTX* x) -> uint32_t {
        _tagFATFD fd{};
        uint32_t directory = 0;
        const uint32_t status = Lookup(x, map, path, &fd, &directory);
        if (status != SVC_OK) return status;
        fd.entry[kEntAttributes] = static_cast<uint8_t>(attributes);
        return WriteEntry(x, fd.directorySector, fd.entryIndex, fd.entry);
      },
      [&](const char* full) { return SvcSetEntryAttributes(PATH_MAP_NONE, full, attributes); });
}

uint32_t SvcFatSetFileReadWrite(SVC_HANDLE fat, PATH_MAP map, const char* path) {
  uint32_t attributes = 0;
  const uint32_t status = SvcFatGetEntryAttributes(fat, map, path, &attributes);
  if (status != SVC_OK) return status;
  return SvcFatSetEntryAttributes(fat, map, path,
                                  attributes & ~uint32_t{SVC_FAT_ATTRIBUTE_READ_ONLY});
}

uint32_t SvcFatCreateDirectory(SVC_HANDLE fat, PATH_MAP map, const char* path,
                               uint32_t lastIsDirectory) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  char walk[kPathBytes];
  std::strncpy(walk, path, sizeof walk - 1);
  walk[sizeof walk - 1] = '\0';
  for (char* p = walk; *p != '\0'; ++p) {
    if (*p == '/') *p = '\\';
  }
  char* p = std::strchr(walk, ':');
  p = p == nullptr ? walk : p + 1;
  if (*p == '\\') ++p;
  for (;;) {
    char* slash = std::strchr(p, '\\');
    if (slash == nullptr && lastIsDirectory == 0) return SVC_OK;
    if (slash != nullptr) *slash = '\0';
    if (*p != '\0' && SvcFatDoesFileExist(fat, map, walk) != SVC_OK) {
      const uint32_t created = WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
        char full[kPathBytes];
        uint32_t status = SVC_OK;
        if (!OnVolume(x, map, walk, full, &status)) {
          return status != SVC_OK ? status : SvcCreateDirectory(PATH_MAP_NONE, full, 1);
        }
        return CreateOneDirectory(x, map, walk);
      });
      if (created != SVC_OK && created != SVC_FAT_NAME_EXISTS) return created;
      const uint32_t check = SvcFatDoesFileExist(fat, map, walk);
      if (check != SVC_OK) return check;
    }
    if (slash == nullptr) return SVC_OK;
    *slash = '\\';
    p = slash + 1;
  }
}

uint32_t SvcFatEnum(SVC_HANDLE fat, SVC_FAT_ENUM_CALLBACK callback, void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    if (x->initialised == 0) return SVC_BAD_ARGUMENT;
    return EnumDirectory(x, 0, x->prefix, 0, callback, user);
  });
}

uint32_t SvcFatReadBootSector(SVC_HANDLE fat, uint32_t sector, void* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    const uint32_t status = PrvFatReadLogical(x, sector, static_cast<uint8_t*>(buffer));
    if (status != SVC_OK) Msg(TRACE_CRITICAL, "Fat: Error (%ld) reading boot sector", long{status});
    return status;
  });
}

uint32_t SvcFatWriteBootSector(SVC_HANDLE fat, uint32_t sector, const void* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) -> uint32_t {
    const uint32_t status = PrvFatWriteLogical(x, sector, static_cast<const uint8_t*>(buffer));
    if (status != SVC_OK) Msg(TRACE_CRITICAL, "Fat: Error (%ld) writing boot sector", long{status});
    return status;
  });
}

uint32_t SvcFatReadPhysical(SVC_HANDLE fat, uint32_t sector, void* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) {
    return PrvFatReadPhysical(x, sector, static_cast<uint8_t*>(buffer));
  });
}

uint32_t SvcFatWritePhysical(SVC_HANDLE fat, uint32_t sector, const void* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithContext(fat, [&](_tagFATCTX* x) {
    return PrvFatWritePhysical(x, sector, static_cast<const uint8_t*>(buffer));
  });
}
