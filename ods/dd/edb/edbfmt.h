// The records of an EDB run inside an agent's backup object, and the pure rules its backup and
// restore apply to names and paths. Little-endian, no padding:
//
//   EDB_BACKUP_HEADER, 20 bytes         EDB_FILE_HEADER, 21 bytes       EDB_LOG_HEADER, 8 bytes
//   0  4 signature FF 42 41 4B ("BAK")  0  4 signature FF "FIL"         0 4 signature FF "LOG"
//   4  4 version (3)                    4  8 file size                  4 4 log file count
//   8  4 database file count            12 2 type character
//   12 4 caller's value                 14 3 reserved, zero
//   16 4 location block bytes           17 4 name bytes, terminator in
//
// The backup header is followed by the location block (a name list), each file header by the
// file's UTF-16 name with its terminator and then the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum : uint32_t {
  EDB_BACKUP_SIGNATURE = 0x4B4142FF,
  EDB_FILE_SIGNATURE = 0x4C4946FF,
  EDB_LOG_SIGNATURE = 0x474F4CFF,
  EDB_VERSION = 3,
  EDB_BACKUP_HEADER_SIZE = 20,
  EDB_FILE_HEADER_SIZE = 21,
  EDB_LOG_HEADER_SIZE = 8,
  EDB_LOCATION_BLOCK_MAX = 65536,
  EDB_NAME_BYTES_MIN = 4,  // one unit and the terminator
  EDB_NAME_BYTES_MAX = 8194,
  EDB_TYPE_LOG_DIRECTORY = 0x20,
  EDB_TYPE_DATABASE_DIRECTORY = 0x40,
  EDB_LOCATION_LOGS = 0x82,
  EDB_LOCATION_CHECKPOINT = 0x83,
  EDB_NO_LOW_LOG = 0xFFFFFFFF,
  EDB_STATUS_OK = 0,
  EDB_STATUS_OUT_OF_MEMORY = 14,
  EDB_STATUS_NOTHING = 16,
  EDB_STATUS_API = 3022,
  EDB_STATUS_WRITE = 3132,
  EDB_STATUS_BAD_RUN = 3136,
};

struct EDB_BACKUP_HEADER {
  uint32_t signature;
  uint32_t version;
  uint32_t databaseCount;
  uint32_t callerValue;
  uint32_t locationBytes;
};

struct EDB_FILE_HEADER {
  uint32_t signature;
  uint64_t fileSize;
  uint16_t type;
  uint32_t nameBytes;
};

struct EDB_LOG_HEADER {
  uint32_t signature;
  uint32_t logCount;
};

void EdbEncodeBackupHeader(const EDB_BACKUP_HEADER& header, uint8_t* to);
void EdbEncodeFileHeader(const EDB_FILE_HEADER& header, uint8_t* to);
void EdbEncodeLogHeader(const EDB_LOG_HEADER& header, uint8_t* to);
// Each decoder takes the bytes actually there: fewer than the record's size gives 3136. The
// backup header's signature, a location block over 64 KiB or of odd length, the file header's
// signature, reserved bytes other than zero and a name size that is odd or outside 4-8,194
// bytes give 3136 too. The log header's signature is not checked, as writers never had to.
[[nodiscard]] uint32_t EdbDecodeBackupHeader(const uint8_t* from, size_t size,
                                             EDB_BACKUP_HEADER* header);
[[nodiscard]] uint32_t EdbDecodeFileHeader(const uint8_t* from, size_t size,
                                           EDB_FILE_HEADER* header);
[[nodiscard]] uint32_t EdbDecodeLogHeader(const uint8_t* from, size_t size, EDB_LOG_HEADER* header);

// One entry of a name or location list: its type character and its path.
struct EDB_ENTRY {
  char16_t type;
  std::u16string path;
};
// A UTF-16 multi-string of `bytes` bytes: entries of one type character and a path terminated
// inside the list, up to an empty entry or the list's end. An odd size, a path not terminated
// inside the list, an empty path or one longer than 4,096 units gives 3136.
[[nodiscard]] uint32_t EdbParseList(const uint8_t* list, size_t bytes,
                                    std::vector<EDB_ENTRY>* entries);
// A name read from a file record: `bytes` bytes ending in its terminator, no terminator before.
[[nodiscard]] uint32_t EdbParseName(const uint8_t* name, size_t bytes, std::u16string* path);
// The name's bytes as a file record carries them: UTF-16 little-endian with its terminator.
std::vector<uint8_t> EdbNameBytes(std::u16string_view path);

// The log number of a file named "EDB" and one to eight hexadecimal digits with extension
// ".log" (letter case aside); false for any other name.
bool EdbLogNumber(std::u16string_view path, uint32_t* number);
// Directory, file name and extension split at the last separator and the last dot after it.
struct EDB_PATH_PARTS {
  std::u16string directory;  // without its trailing separator
  std::u16string name;
  std::u16string extension;  // with its dot
};
EDB_PATH_PARTS EdbSplitPath(std::u16string_view path);
// The path a target is written to: \\server\X$\rest becomes X:\rest (an administrative share
// is the local drive); any other path starting with two separators, and any path with a "."
// or ".." component, is refused (3136); a local path stays as it is.
[[nodiscard]] uint32_t EdbLocalTarget(std::u16string_view target, std::u16string* local);
// The transfer size in bytes for a configured size in KiB: 4,096 up to 3 KiB, else the KiB
// rounded down to a multiple of 4, at most 1,024, times 1,024.
uint32_t EdbTransferBytes(uint32_t kib);
// A path's UTF-8 form for the trace.
std::string EdbTraceText(std::u16string_view path);
