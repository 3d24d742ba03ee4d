// ISO 9660 field encodings, the built-in CD header tables and the checked reader of images
// of that shape.
#include "sup/iso.h"

#include <array>
#include <cstring>

#include "iso_int.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kSector = SVC_ISO_SECTOR_BYTES;
constexpr const char kACharacters[] = " !\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr const char kDCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr const char kStandardId[] = "CD001";
// The boot system identifier a boot record must carry for readers to find its catalog.
constexpr const char kElTorito[] = "EL TORITO SPECIFICATION";
constexpr const char kVolumeId[] = "DRBOOT";
constexpr const char kVolumeSetId[] = "$VX-10";
constexpr const char kFileId[] = "IMAGE.DAT";

// Sectors of the header and where their structures sit.
constexpr uint32_t kCatalogSector = 15;
constexpr uint32_t kPrimarySector = 16;
constexpr uint32_t kBootRecordSector = 17;
constexpr uint32_t kPathLSector = 19;
constexpr uint32_t kPathMSector = 20;
constexpr uint32_t kRootSector = 21;
constexpr uint32_t kFileSector = 22;
constexpr uint32_t kVolumeSpace = 5651;
constexpr uint32_t kFileBytes = 11526656;
constexpr uint32_t kVolumeIdAt = kPrimarySector * kSector + 40;
constexpr uint32_t kVolumeIdBytes = 32;
constexpr uint32_t kCatalogPointerAt = kBootRecordSector * kSector + 71;
constexpr uint32_t kLoadSectorAt = kCatalogSector * kSector + 40;
constexpr uint8_t kRecorded[7] = {99, 8, 25, 15, 18, 48, 0};  // 1999-08-25 15:18:48, offset 0
constexpr uint8_t kDirectoryFlag = 0x02;

constexpr void Put721(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
constexpr void Put722(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
constexpr void Put723(uint8_t* at, uint16_t value) {
  Put721(at, value);
  Put722(at + 2, value);
}
constexpr void Put731(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
constexpr void Put732(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}
constexpr void Put733(uint8_t* at, uint32_t value) {
  Put731(at, value);
  Put732(at + 4, value);
}
constexpr uint16_t Get721(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}
constexpr uint16_t Get722(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
constexpr uint32_t Get731(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
constexpr uint32_t Get732(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}
constexpr void PutText(uint8_t* at, const char* text) {
  for (; *text != 0; ++text, ++at) *at = static_cast<uint8_t>(*text);
}

// The header as the tables describe it, built at compile time from the fields.
using Header = std::array<uint8_t, SVC_ISO_HEADER_BYTES>;

constexpr void PutDescriptorStart(uint8_t* at, uint8_t type) {
  at[0] = type;
  PutText(at + 1, kStandardId);
  at[6] = 1;
}

constexpr void PutDirectoryRecord(uint8_t* at, uint32_t extent, uint32_t length, uint8_t flags,
                                  const char* id, uint8_t idLength) {
  at[0] = static_cast<uint8_t>(33 + idLength + ((idLength & 1) == 0 ? 1 : 0));
  Put733(at + 2, extent);
  Put733(at + 10, length);
  for (int i = 0; i < 7; ++i) at[18 + i] = kRecorded[i];
  at[25] = flags;
  Put723(at + 28, 1);
  at[32] = idLength;
  for (uint8_t i = 0; i < idLength; ++i) at[33 + i] = static_cast<uint8_t>(id[i]);
}

constexpr void PutPathRecord(uint8_t* at, bool bigEndian) {
  at[0] = 1;
  if (bigEndian) {
    Put732(at + 2, kRootSector);
    Put722(at + 6, 1);
  } else {
    Put731(at + 2, kRootSector);
    Put721(at + 6, 1);
  }
}

// The validation entry's words sum to 0 modulo 2^16.
constexpr uint16_t ValidationChecksum(const uint8_t* entry) {
  uint32_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum += Get721(entry + i);
  return static_cast<uint16_t>(0x10000 - (sum & 0xFFFF));
}

constexpr void PutBootCatalog(uint8_t* at) {
  at[0] = 1;
  PutText(at + 4, kVolumeSetId);
  at[30] = 0x55;
  at[31] = 0xAA;
  Put721(at + 28, ValidationChecksum(at));
  at[32] = 0x88;
  at[33] = 4;
  Put721(at + 38, 4);
  Put731(at + 40, kFileSector);
}

constexpr void PutPrimary(uint8_t* at) {
  PutDescriptorStart(at, 1);
  PutText(at + 40, kVolumeId);
  Put733(at + 80, kVolumeSpace);
  Put723(at + 120, 1);
  Put723(at + 124, 1);
  Put723(at + 128, kSector);
  Put733(at + 132, 10);
  Put731(at + 140, kPathLSector);
  Put732(at + 148, kPathMSector);
  const char self[1] = {0};
  PutDirectoryRecord(at + 156, kRootSector, kSector, kDirectoryFlag, self, 1);
  PutText(at + 190, kVolumeSetId);
  for (uint32_t i = 318; i <= 812; ++i) at[i] = ' ';
  at[881] = 1;
}

constexpr Header BuildHeader(bool bootable) {
  Header header{};
  uint8_t* image = header.data();
  if (bootable) PutBootCatalog(image + kCatalogSector * kSector);
  PutPrimary(image + kPrimarySector * kSector);
  uint8_t* next = image + kBootRecordSector * kSector;
  if (bootable) {
    PutDescriptorStart(next, 0);
    PutText(next + 7, kElTorito);
    Put731(next + 71, kCatalogSector);
    next += kSector;
  }
  PutDescriptorStart(next, 255);
  PutPathRecord(image + kPathLSector * kSector, false);
  PutPathRecord(image + kPathMSector * kSector, true);
  uint8_t* root = image + kRootSector * kSector;
  const char self[1] = {0};
  const char parent[1] = {1};
  PutDirectoryRecord(root, kRootSector, kSector, kDirectoryFlag, self, 1);
  PutDirectoryRecord(root + 34, kRootSector, kSector, kDirectoryFlag, parent, 1);
  PutDirectoryRecord(root + 68, bootable ? kFileSector : 0, bootable ? kFileBytes : 0, 0, kFileId,
                     sizeof kFileId - 1);
  return header;
}

// The rows are the 16-byte pieces of the header that hold anything but zeros.
constexpr uint32_t kMaxRows = 128;
using Table = std::array<SVC_ISO_FIELD, kMaxRows>;

constexpr Table BuildTable(bool bootable) {
  Header header = BuildHeader(bootable);
  Table table{};
  uint32_t rows = 0;
  for (uint32_t at = 0; at < SVC_ISO_HEADER_BYTES; at += SVC_ISO_FIELD_DATA_BYTES) {
    bool empty = true;
    for (uint32_t i = 0; i < SVC_ISO_FIELD_DATA_BYTES; ++i) empty = empty && header[at + i] == 0;
    if (empty) continue;
    if (rows + 1 >= kMaxRows) throw "too many header rows";
    Put721(table[rows].position, static_cast<uint16_t>(at));
    for (uint32_t i = 0; i < SVC_ISO_FIELD_DATA_BYTES; ++i) table[rows].data[i] = header[at + i];
    ++rows;
  }
  return table;
}

constexpr Table kBootTable = BuildTable(true);
constexpr Table kNonBootTable = BuildTable(false);

bool InSet(const char* set, uint8_t byte) {
  return byte != 0 && std::strchr(set, byte) != nullptr;
}

void SetCharacterString(const char* set, uint8_t* field, uint32_t length, const char* text) {
  uint32_t at = 0;
  for (; text != nullptr && at < length && text[at] != 0; ++at) {
    uint8_t byte = static_cast<uint8_t>(text[at]);
    if (set != nullptr && !InSet(set, byte)) {
      byte = static_cast<uint8_t>(Utf8toupper(byte));
      if (!InSet(set, byte)) byte = '_';
    }
    field[at] = byte;
  }
  std::memset(field + at, ' ', length - at);
}

void PlaceRows(const SVC_ISO_FIELD* table, uint8_t* buffer) {
  for (; Get721(table->position) != 0; ++table) {
    std::memcpy(buffer + Get721(table->position), table->data, SVC_ISO_FIELD_DATA_BYTES);
  }
}

}  // namespace

uint32_t SvcSetISO721(uint8_t* field, uint16_t value) {
  Put721(field, value);
  return SVC_OK;
}
uint32_t SvcSetISO722(uint8_t* field, uint16_t value) {
  Put722(field, value);
  return SVC_OK;
}
uint32_t SvcSetISO723(uint8_t* field, uint16_t value) {
  Put723(field, value);
  return SVC_OK;
}
uint32_t SvcSetISO731(uint8_t* field, uint32_t value) {
  Put731(field, value);
  return SVC_OK;
}
uint32_t SvcSetISO732(uint8_t* field, uint32_t value) {
  Put732(field, value);
  return SVC_OK;
}
uint32_t SvcSetISO733(uint8_t* field, uint32_t value) {
  Put733(field, value);
  return SVC_OK;
}
uint16_t SvcGetISO721(const uint8_t* field) {
  return Get721(field);
}
uint16_t SvcGetISO722(const uint8_t* field) {
  return Get722(field);
}
uint32_t SvcGetISO731(const uint8_t* field) {
  return Get731(field);
}
uint32_t SvcGetISO732(const uint8_t* field) {
  return Get732(field);
}

uint32_t SvcISOFill(uint8_t* buffer, uint8_t fill, uint8_t count) {
  std::memset(buffer, fill, count);
  return SVC_OK;
}

uint32_t SvcSetISO_A_String(uint8_t* field, uint32_t length, const char* text) {
  SetCharacterString(kACharacters, field, length, text);
  return SVC_OK;
}
uint32_t SvcSetISO_D_String(uint8_t* field, uint32_t length, const char* text) {
  SetCharacterString(kDCharacters, field, length, text);
  return SVC_OK;
}
uint32_t SvcSetISO_E_String(uint8_t* field, uint32_t length, const char* text) {
  SetCharacterString(nullptr, field, length, text);
  return SVC_OK;
}

uint32_t SvcGetISO_String(const uint8_t* field, uint32_t length, char* buffer) {
  std::memcpy(buffer, field, length);
  buffer[length] = 0;
  return SvcTrim(buffer);
}

uint32_t SvcGetISOBootImage(const SVC_ISO_FIELD** table) {
  *table = kBootTable.data();
  return SVC_OK;
}
uint32_t SvcGetISONonBootImage(const SVC_ISO_FIELD** table) {
  *table = kNonBootTable.data();
  return SVC_OK;
}

uint32_t SvcGetISOHeader(uint8_t* buffer, uint32_t base, uint32_t bootable, const char* label,
                         uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return SVC_BAD_ARGUMENT;
  PlaceRows(bootable != 0 ? kBootTable.data() : kNonBootTable.data(), buffer);
  if (bootable != 0) {
    Put731(buffer + kCatalogPointerAt, base + kCatalogSector);
    Put731(buffer + kLoadSectorAt, base + kFileSector);
  }
  if (label != nullptr) SetCharacterString(nullptr, buffer + kVolumeIdAt, kVolumeIdBytes, label);
  *size = SVC_ISO_HEADER_BYTES;
  return SVC_OK;
}

namespace {

constexpr uint32_t kMaxDescriptors = 32;
constexpr uint32_t kRecordFixedBytes = 33;

// A span of the image that is known to lie inside it.
struct Span {
  const uint8_t* at;
  uint64_t bytes;
};

bool Within(const uint8_t* image, uint64_t size, uint64_t offset, uint64_t bytes, Span* span) {
  if (offset > size || bytes > size - offset) return false;
  *span = {image + offset, bytes};
  return true;
}

bool Both16(const uint8_t* at, uint16_t* value) {
  *value = Get721(at);
  return Get722(at + 2) == *value;
}

bool Both32(const uint8_t* at, uint32_t* value) {
  *value = Get731(at);
  return Get732(at + 4) == *value;
}

uint32_t ReadPrimary(const uint8_t* descriptor, iso::Volume* volume) {
  uint16_t blockBytes = 0;
  if (!Both32(descriptor + 80, &volume->spaceSectors)) return SVC_DAMAGED;
  if (!Both16(descriptor + 128, &blockBytes) || blockBytes != kSector) return SVC_DAMAGED;
  const uint8_t* root = descriptor + 156;
  if (root[0] != 34 || root[32] != 1) return SVC_DAMAGED;
  if (!Both32(root + 2, &volume->rootExtent) || !Both32(root + 10, &volume->rootLength)) {
    return SVC_DAMAGED;
  }
  return SvcGetISO_String(descriptor + 40, kVolumeIdBytes, volume->label);
}

uint32_t ReadBootRecord(const uint8_t* descriptor, iso::Volume* volume) {
  if (std::memcmp(descriptor + 7, kElTorito, sizeof kElTorito - 1) != 0) return SVC_OK;
  volume->bootable = true;
  volume->catalogSector = Get731(descriptor + 71);
  return SVC_OK;
}

uint32_t ReadDescriptors(const uint8_t* image, uint64_t size, iso::Volume* volume) {
  bool primary = false;
  for (uint32_t index = 0; index < kMaxDescriptors; ++index) {
    Span span;
    if (!Within(image, size, uint64_t{kPrimarySector + index} * kSector, kSector, &span)) {
      return SVC_DAMAGED;
    }
    const uint8_t* descriptor = span.at;
    if (std::memcmp(descriptor + 1, kStandardId, 5) != 0 || descriptor[6] != 1) return SVC_DAMAGED;
    uint32_t status = SVC_OK;
    switch (descriptor[0]) {
      case 255:
        return primary ? SVC_OK : SVC_DAMAGED;
      case 1:
        if (primary) return SVC_DAMAGED;
        primary = true;
        status = ReadPrimary(descriptor, volume);
        break;
      case 0:
        status = ReadBootRecord(descriptor, volume);
        break;
      default:
        break;
    }
    if (status != SVC_OK) return status;
  }
  return SVC_DAMAGED;
}

uint32_t ReadCatalog(const uint8_t* image, uint64_t size, iso::Volume* volume) {
  Span span;
  if (!Within(image, size, uint64_t{volume->catalogSector} * kSector, 64, &span)) {
    return SVC_DAMAGED;
  }
  const uint8_t* entry = span.at;
  if (entry[0] != 1 || entry[30] != 0x55 || entry[31] != 0xAA) return SVC_DAMAGED;
  uint32_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum += Get721(entry + i);
  if ((sum & 0xFFFF) != 0) return SVC_DAMAGED;
  const uint8_t* initial = entry + 32;
  if (initial[0] != 0x88 && initial[0] != 0) return SVC_DAMAGED;
  volume->bootIndicator = initial[0];
  volume->bootMedia = initial[1];
  volume->loadSectors = Get721(initial + 6);
  volume->loadSector = Get731(initial + 8);
  return SVC_OK;
}

// Takes the first file record of the root; records never cross a sector or the extent.
uint32_t ReadRoot(const uint8_t* image, uint64_t size, iso::Volume* volume) {
  Span root;
  if (!Within(image, size, uint64_t{volume->rootExtent} * kSector, volume->rootLength, &root)) {
    return SVC_DAMAGED;
  }
  uint64_t at = 0;
  while (at < root.bytes) {
    const uint8_t* record = root.at + at;
    uint64_t sectorLeft = kSector - at % kSector;
    if (record[0] == 0) {
      at += sectorLeft;
      continue;
    }
    uint32_t length = record[0];
    if (length < kRecordFixedBytes || length > sectorLeft || length > root.bytes - at) {
      return SVC_DAMAGED;
    }
    uint32_t idLength = record[32];
    if (kRecordFixedBytes + idLength > length) return SVC_DAMAGED;
    uint32_t extent = 0;
    uint32_t dataLength = 0;
    if (!Both32(record + 2, &extent) || !Both32(record + 10, &dataLength)) return SVC_DAMAGED;
    if ((record[25] & kDirectoryFlag) == 0 && volume->fileName[0] == 0 && idLength != 0) {
      std::memcpy(volume->fileName, record + kRecordFixedBytes, idLength);
      volume->fileName[idLength] = 0;
      volume->fileExtent = extent;
      volume->fileLength = dataLength;
    }
    at += length;
  }
  return SVC_OK;
}

}  // namespace

namespace iso {

uint32_t ReadVolume(const uint8_t* image, uint64_t size, Volume* volume) {
  *volume = Volume{};
  uint32_t status = ReadDescriptors(image, size, volume);
  if (status == SVC_OK && volume->bootable) status = ReadCatalog(image, size, volume);
  if (status == SVC_OK) status = ReadRoot(image, size, volume);
  return status;
}

}  // namespace iso
