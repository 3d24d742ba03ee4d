// Pack archives: many files in one signed file, each cut into blocks of at most 1 MiB that are
// stored compressed when that makes them smaller. All archive bytes go through an I/O
// callback, so an archive may be a local file (the default handler) or come from elsewhere.
//
// Records, little-endian, no padding; each starts with magic (u32) and total length (u32):
//   archive header 0x0AAAFFEE  length 12         +8 version u32 (1)
//   file           0x0123131F  20 + name bytes   +8 attributes u32, +12 file length u64,
//                                                +20 name, UTF-8, zero-terminated
//   data block     0x1FAFF1DB  20 + stored       +8 compressed flag u32 (1/0), +12 stored
//                                                length u32, +16 uncompressed length u32
//                                                (at most 1 MiB), +20 the stored bytes
//   end            0xFFEE0AAA  length 53         +8 signature length u32 (41), +12 signature
// Order: header, then per file its file record and data blocks adding up to its length, then
// the end record. A name given as "./x" is stored as "x" and the record keeps the length of
// the name as given, ending in two more zero bytes.
// The signature is the keyed SHA-1 text over every byte after the archive header up to and
// including the end record's magic and length.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_PACK_MAGIC_HEADER = 0x0AAAFFEE,
  SVC_PACK_MAGIC_FILE = 0x0123131F,
  SVC_PACK_MAGIC_BLOCK = 0x1FAFF1DB,
  SVC_PACK_MAGIC_END = 0xFFEE0AAA,
  SVC_PACK_VERSION = 1,
  SVC_PACK_HEADER_BYTES = 12,
  SVC_PACK_FILE_FIXED_BYTES = 20,
  SVC_PACK_BLOCK_FIXED_BYTES = 20,
  SVC_PACK_END_BYTES = 53,
  SVC_PACK_BLOCK_BYTES = 1048576,  // the most data one block holds
  SVC_PACK_CALLBACK_WORDS = 6,
};

// I/O callback operations and the variants each is given (see SVC_PACK_IO_CALLBACK).
enum : uint32_t {
  SVC_PACK_IO_OPEN = 0,         // map (5), path (110), write flag (5); handle out in [3] (14)
  SVC_PACK_IO_READ = 1,         // file (14), position (6), length (5), buffer (107): exactly
  SVC_PACK_IO_WRITE = 2,        // file (14), position (6), length (5), data (107)
  SVC_PACK_IO_CLOSE = 3,        // file (14)
  SVC_PACK_IO_DELETE = 4,       // map (5), path (110)
  SVC_PACK_IO_ALLOCATE = 5,     // compression context out in [0] (14)
  SVC_PACK_IO_COMPRESS = 6,     // context (14), length (5), source (107), [3] output length
  SVC_PACK_IO_DECOMPRESS = 7,   // (5; on entry the output area's capacity), output area (107)
  SVC_PACK_IO_RELEASE = 8,      // context (14)
  SVC_PACK_IO_BEFORE_FILE = 9,  // output path (110): 0 goes on, any other status ends with it
  SVC_PACK_IO_AFTER_FILE = 10,  // output path (110)
  SVC_PACK_IO_VARIANTS = 5,     // every call gets an array of this many variants
};

// Answers 3 for an operation it does not serve. `data` is the archive's six callback words.
typedef uint32_t (*SVC_PACK_IO_CALLBACK)(uint32_t operation, SVC_VARIANT* variants, uint32_t* data);

// The local-file handler: the file layer for file operations, the block compressor for 5-8.
SUP_EXPORT uint32_t SvcPackDefaultIoHandler(uint32_t operation, SVC_VARIANT* variants,
                                            uint32_t* data);

// Creates an archive for writing or opens one for reading (its header must be there, else
// 191). `data` (six words) may be null. On failure *archive is 0 and nothing remains open.
SUP_STATUS SvcPack2OpenEx(PATH_MAP map, const char* path, uint32_t write,
                          SVC_PACK_IO_CALLBACK callback, const uint32_t* data, uint32_t keyLength,
                          const void* key, SVC_HANDLE* archive);
SUP_STATUS SvcPack2Open(PATH_MAP map, const char* path, uint32_t write, uint32_t keyLength,
                        const void* key, SVC_HANDLE* archive);
// 36 when the archive is not open for writing or is finished.
SUP_STATUS SvcPack2AddFileEx(SVC_HANDLE archive, PATH_MAP map, const char* path, const char* name,
                             uint32_t compress);
SUP_STATUS SvcPack2AddFile(SVC_HANDLE archive, PATH_MAP map, const char* path);
// Writes the end record; SvcPack2Close must still follow.
SUP_STATUS SvcPack2Finalize(SVC_HANDLE archive);
// Checks the whole archive and its signature first (197 for any damage after the header,
// another key or a changed signature), and only then extracts every file beneath the target
// directory. A stored name that is absolute or holds ".." is refused with 191 before anything
// is written. A file that fails half-way is deleted.
SUP_STATUS SvcPack2Extract(SVC_HANDLE archive, PATH_MAP map, const char* target);
// Closes and frees; an archive written but not finished is deleted.
SUP_STATUS SvcPack2Close(SVC_HANDLE archive);
