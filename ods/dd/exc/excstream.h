// The records of the Exchange agents' backup streams, encoded and decoded field by field. All
// integers are little-endian, records packed; texts are zero-terminated and zero-filled to their
// field. A record's first word is its signature: the byte 0xFF and three ASCII letters.
//
// Count header, 32 bytes (first record of every storage-group and MTA stream):
//      0 u32   SIG_COUNT          4 u32   version (3)
//      8 u32   service-pack build 12 u32  count (databases; 1 for the MTA)     16 16  zero
// Exchange backup header, 67,126 bytes (5,750 in data format 1), one per database:
//      0 u32   SIG_BACKUP   4 u32 version (3)   8 u32 file count   12 u32 database count
//     16 u32   class id    20 u32 kind (1 full, 2 logs only)
//     24       file list, UTF-16 names each terminated, packed: 65,536 bytes (format 1: 4,160)
//  65,560      display name, storage-group name, GUID text: 522 bytes (261 UTF-16) each
//              (format 1 at 4,184, 4,706 and 5,228)
// File header, 19 bytes, then the name (UTF-8 in storage-group streams, UTF-16 in MTA ones,
// terminator included) and the file's bytes (none for a directory):
//      0 u32   SIG_FILE     4 u64 size   12 u8 directory flag   13 2 zero   15 u32 name bytes
// Log header, 8 bytes: SIG_LOGS, count; then a name area of count × 520 bytes (UTF-16 names
// packed from its start). SIG_LOGS_OLD in the current format: an area of 522,240 bytes whatever
// the count; in data format 1 the log record is 4,168 bytes: SIG_LOGS_OLD, count, 4,160 bytes.
// MTA backup header, 33,856 bytes:
//      0 u32   SIG_MTA      4 u32 version (3)   8 u32 entry count (both lists)   12 u32 class
//     16 u32   1           20 u32 characters of the database-directory list (terminators in)
//     24 u32   characters of the run-directory list
//     28       database path, 550 run directory: 522 bytes (261 UTF-16) each, ending in "\"
//   1,072      database-directory list, 17,456 run-directory list: 16,384 bytes each, relative
//              UTF-16 paths terminated and packed, at most 8,192 characters
//  33,840 16   zero
// The Exchange 5.5 agent's records (its stream through a pipe):
//   backup header, 20 bytes: 0x4B4142FF, version 2, database files, class id, location bytes L;
//   then L bytes of locations (entries of a type byte and a terminated path, ended by an empty
//   entry); file record header, 20 bytes: 0x4C4946FF, size low, size high, the type byte and
//   three zero bytes, name bytes N (terminator included); log header, 8 bytes: 0x474F4CFF, count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  EXC_SIG_COUNT = 0x544E43FF,
  EXC_SIG_BACKUP = 0x4B4142FF,
  EXC_SIG_FILE = 0x4C4946FF,
  EXC_SIG_LOGS = 0x32474CFF,
  EXC_SIG_LOGS_OLD = 0x474F4CFF,
  EXC_SIG_MTA = 0x41544DFF,

  EXC_RECORD_VERSION = 3,
  EXC_OLD_COUNT_VERSION = 2,  // the count header a reader takes for a stream without one
  EXC_KIND_FULL = 1,
  EXC_KIND_LOGS = 2,
  EXC_CLASS_STORAGE_GROUP = 1603,
  EXC_CLASS_MTA = 1606,

  EXC_COUNT_HEADER_BYTES = 32,
  EXC_BACKUP_HEADER_BYTES = 67126,
  EXC_BACKUP_HEADER_V1_BYTES = 5750,
  EXC_FILE_LIST_BYTES = 65536,
  EXC_FILE_LIST_V1_BYTES = 4160,
  EXC_TEXT_CHARS = 261,
  EXC_TEXT_BYTES = 522,
  EXC_FILE_HEADER_BYTES = 19,
  EXC_LOG_HEADER_BYTES = 8,
  EXC_LOG_NAME_BYTES = 520,
  EXC_LOG_OLD_AREA_BYTES = 522240,
  EXC_LOG_V1_RECORD_BYTES = 4168,
  EXC_LOG_V1_AREA_BYTES = 4160,
  EXC_LOG_MAX_COUNT = (64u << 20) / EXC_LOG_NAME_BYTES,  // a name area of at most 64 MiB
  EXC_MTA_HEADER_BYTES = 33856,
  EXC_MTA_LIST_BYTES = 16384,
  EXC_MTA_LIST_CHARS = 8192,
  EXC_NAME_MIN_BYTES = 2,
  EXC_NAME_MAX_BYTES = 4096,

  EXC5_BACKUP_HEADER_BYTES = 20,
  EXC5_FILE_HEADER_BYTES = 20,
  EXC5_LOG_HEADER_BYTES = 8,
  EXC5_RECORD_VERSION = 2,
  EXC5_LOCATION_MAX_BYTES = 65536,
  EXC5_MAX_DATABASE_FILES = 1000,  // the restore map's capacity

  // Data-format versions (the object's attribute 48).
  EXC_FORMAT_CURRENT = 0,
  EXC_FORMAT_V1 = 1,

  EXC_STATUS_BAD_ARGUMENT = 3022,
  EXC_STATUS_BAD_STREAM = 3201,   // every malformed storage-group or MTA stream
  EXC5_STATUS_BAD_STREAM = 3005,  // a malformed Exchange 5.5 stream

  EXC_TRACE_EXCHANGE = 208,
  EXC_TRACE_DETAIL = 209,
  EXC_TRACE_CRITICAL = 1952,
};

static_assert(24 + EXC_FILE_LIST_BYTES + 3 * EXC_TEXT_BYTES == EXC_BACKUP_HEADER_BYTES);
static_assert(24 + EXC_FILE_LIST_V1_BYTES + 3 * EXC_TEXT_BYTES == EXC_BACKUP_HEADER_V1_BYTES);
static_assert(28 + 2 * EXC_TEXT_BYTES + 2 * EXC_MTA_LIST_BYTES + 16 == EXC_MTA_HEADER_BYTES);
static_assert(EXC_LOG_HEADER_BYTES + EXC_LOG_V1_AREA_BYTES == EXC_LOG_V1_RECORD_BYTES);
static_assert(EXC_MTA_LIST_CHARS * 2 == EXC_MTA_LIST_BYTES);

// The result of the stream's writer, reader and record readers: a kind (0 success, 1 a code of
// the Exchange backup client, 2 a status of the system or of this agent) and its code.
enum : uint32_t { EXC_KIND_OK = 0, EXC_KIND_CLIENT = 1, EXC_KIND_STATUS = 2 };
struct EXC_RESULT {
  uint32_t kind = EXC_KIND_OK;
  uint32_t code = 0;
  bool Ok() const { return kind == EXC_KIND_OK; }
};
inline EXC_RESULT ExcStatus(uint32_t status) {
  return status == 0 ? EXC_RESULT{} : EXC_RESULT{EXC_KIND_STATUS, status};
}
inline EXC_RESULT ExcClientCode(uint32_t code) {
  return code == 0 ? EXC_RESULT{} : EXC_RESULT{EXC_KIND_CLIENT, code};
}

struct EXC_COUNT_HEADER {
  uint32_t version = EXC_RECORD_VERSION;
  uint32_t build = 0;
  uint32_t count = 0;
};

// The file count on the stream is files.size().
struct EXC_BACKUP_HEADER {
  uint32_t version = EXC_RECORD_VERSION;
  uint32_t databaseCount = 0;
  uint32_t classId = EXC_CLASS_STORAGE_GROUP;
  uint32_t kind = EXC_KIND_FULL;
  std::vector<std::u16string> files;
  std::u16string displayName;
  std::u16string storageGroup;
  std::u16string guidText;
};

struct EXC_FILE_HEADER {
  uint64_t size = 0;
  uint8_t directory = 0;
  uint32_t nameBytes = 0;
};

// The entry count on the stream is databaseList.size() + runList.size(); the character counts
// are the lists' characters with their terminators.
struct EXC_MTA_HEADER {
  uint32_t version = EXC_RECORD_VERSION;
  uint32_t classId = EXC_CLASS_MTA;
  uint32_t one = 1;
  std::u16string databasePath;
  std::u16string runDirectory;
  std::vector<std::u16string> databaseList;
  std::vector<std::u16string> runList;
};

// ---- Encoders: the record into `out` of the record's size. 3022 (out zeroed) for a text or a
// list that does not fit its field with its terminators, or a name that is empty or holds a
// terminator. ----
[[nodiscard]] uint32_t ExcEncodeCountHeader(const EXC_COUNT_HEADER& header, uint8_t* out);
// `format` EXC_FORMAT_CURRENT (67,126 bytes) or EXC_FORMAT_V1 (5,750).
[[nodiscard]] uint32_t ExcEncodeBackupHeader(const EXC_BACKUP_HEADER& header, uint32_t format,
                                             uint8_t* out);
void ExcEncodeFileHeader(const EXC_FILE_HEADER& header, uint8_t* out);
void ExcEncodeLogHeader(uint32_t signature, uint32_t count, uint8_t* out);
[[nodiscard]] uint32_t ExcEncodeMtaHeader(const EXC_MTA_HEADER& header, uint8_t* out);

// Names packed one after the other into a field, each terminated; the bytes after the last are
// zero. `fitted` gets the number of whole names that fit; 3022 when not all of them did (those
// that fit are written) or a name is empty or holds a terminator.
[[nodiscard]] uint32_t ExcPutNames(const std::vector<std::u16string>& names, uint8_t* field,
                                   uint32_t fieldBytes, uint32_t* fitted);
// Exactly `count` names from the start of a field, each non-empty and terminated inside it;
// 3201 otherwise. `names` is written only on success.
[[nodiscard]] uint32_t ExcGetNames(const uint8_t* field, uint32_t fieldBytes, uint32_t count,
                                   std::vector<std::u16string>* names);

// ---- Decoders: 3201 for a record of another size, a wrong signature, a text not terminated in
// its field, a list that does not parse into its count; the output is written only on success.
// ----
[[nodiscard]] uint32_t ExcDecodeCountHeader(const uint8_t* bytes, uint32_t size,
                                            EXC_COUNT_HEADER* header);
[[nodiscard]] uint32_t ExcDecodeBackupHeader(const uint8_t* bytes, uint32_t size, uint32_t format,
                                             EXC_BACKUP_HEADER* header);
// Name bytes 2 to 4,096, even when `utf16`; a directory flag of 0 or 1.
[[nodiscard]] uint32_t ExcDecodeFileHeader(const uint8_t* bytes, uint32_t size, bool utf16,
                                           EXC_FILE_HEADER* header);
// The log header's signature and count; the count at most EXC_LOG_MAX_COUNT. `signature` is
// SIG_LOGS or SIG_LOGS_OLD.
[[nodiscard]] uint32_t ExcDecodeLogHeader(const uint8_t* bytes, uint32_t size, uint32_t* signature,
                                          uint32_t* count);
// The bytes of the log name area that follow a log header, by its signature and count and the
// data format (in format 1 the 4,160 bytes of the one old record).
uint32_t ExcLogAreaBytes(uint32_t format, uint32_t signature, uint32_t count);
// `olderForm`: the header began a stream without count header and carries SIG_BACKUP.
[[nodiscard]] uint32_t ExcDecodeMtaHeader(const uint8_t* bytes, uint32_t size, bool olderForm,
                                          EXC_MTA_HEADER* header);
// A file record's name: UTF-8 or UTF-16 of `size` bytes ending in its one terminator.
[[nodiscard]] uint32_t ExcDecodeName8(const uint8_t* bytes, uint32_t size, std::string* name);
[[nodiscard]] uint32_t ExcDecodeName16(const uint8_t* bytes, uint32_t size, std::u16string* name);

// The database GUID as the header's text: 32 upper-case hexadecimal digits, two per byte in
// memory order; and back (3201 for any other text).
std::u16string ExcGuidText(const uint8_t guid[16]);
[[nodiscard]] uint32_t ExcGuidFromText(const std::u16string& text, uint8_t guid[16]);

// ---- The Exchange 5.5 records (3005 for a malformed one) ----
struct EXC5_BACKUP_HEADER {
  uint32_t version = EXC5_RECORD_VERSION;
  uint32_t fileCount = 0;
  uint32_t classId = 0;
  uint32_t locationBytes = 0;
};
struct EXC5_FILE_HEADER {
  uint64_t size = 0;
  uint8_t type = 0;
  uint32_t nameBytes = 0;
};
struct EXC5_LOCATION {
  uint8_t type = 0;
  std::string path;
};
void Exc5EncodeBackupHeader(const EXC5_BACKUP_HEADER& header, uint8_t* out);
void Exc5EncodeFileHeader(const EXC5_FILE_HEADER& header, uint8_t* out);
void Exc5EncodeLogHeader(uint32_t count, uint8_t* out);
// More than 1,000 database files, or a location block over 65,536 bytes: 3005.
[[nodiscard]] uint32_t Exc5DecodeBackupHeader(const uint8_t* bytes, uint32_t size,
                                              EXC5_BACKUP_HEADER* header);
// Name bytes 2 to 4,096.
[[nodiscard]] uint32_t Exc5DecodeFileHeader(const uint8_t* bytes, uint32_t size,
                                            EXC5_FILE_HEADER* header);
[[nodiscard]] uint32_t Exc5DecodeLogHeader(const uint8_t* bytes, uint32_t size, uint32_t* count);
// A file record's name of `size` bytes ending in its one terminator.
[[nodiscard]] uint32_t Exc5DecodeName(const uint8_t* bytes, uint32_t size, std::string* name);
// The location block: entries of a nonzero type byte and a non-empty path (entry at most 4,096
// bytes with its terminator) up to the empty entry, which must lie inside the block.
[[nodiscard]] uint32_t Exc5DecodeLocations(const uint8_t* bytes, uint32_t size,
                                           std::vector<EXC5_LOCATION>* locations);
// The block of `locations` with its ending entry; 3022 for an entry that cannot be written.
[[nodiscard]] uint32_t Exc5EncodeLocations(const std::vector<EXC5_LOCATION>& locations,
                                           std::vector<uint8_t>* block);
