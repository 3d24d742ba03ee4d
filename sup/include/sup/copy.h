// Copying file contents: a byte range between two open files through read and write
// callbacks (plain, or decompressing a file of compressed blocks), a whole file by path map
// and path, and a directory tree.
//
// File of compressed blocks, read by the decompressing copy: a sequence of records
//   offset 0  4 bytes  signature "CFSZ"
//   offset 4  u32      length n of the block, at most 0x8000, little-endian
//   offset 8  n bytes  one compressed block ("sup/compress.h")
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_COPY_BUFFER_BYTES = 0x80000,  // the most one read or write of a copy moves
  SVC_COPY_WHOLE_SOURCE = 0xFFFFFFFF,
  SVC_COPY_READ = 1,
  SVC_COPY_WRITE = 2,
  SVC_COPY_SUBDIRECTORIES = 0x1,
  SVC_COPY_BLOCK_HEADER_BYTES = 8,
  SVC_COPY_MAX_BLOCK_BYTES = 0x8000,
  SVC_COPY_MIN_DECOMPRESS_CHUNK = 0x4000,
};

// Argument array of a copy callback (five variants):
//   0  handle (14): the source (read) or destination (write) file
//   1  64-bit number (6): the offset in that file
//   2  pointer to u32 (104): read: in the chunk asked, out the source bytes consumed;
//      write: in the bytes to write, out the bytes written
//   3  data pointer (107): the copy buffer
//   4  pointer to u32 (104): read: out the bytes placed in the buffer, at most the chunk
// Operations other than SVC_COPY_READ and SVC_COPY_WRITE are answered with 36.
enum : uint32_t { SVC_COPY_ARGUMENT_COUNT = 5 };
typedef uint32_t (*SVC_COPY_CALLBACK)(uint32_t operation, SVC_VARIANT* arguments, void* user);

// Copies `length` source bytes (SVC_COPY_WHOLE_SOURCE: up to the end of the source) in
// chunks of at most SVC_COPY_BUFFER_BYTES. 19 when a write wrote less than was read, 18 when
// the source ended before the length, 36 when a read claims more bytes than the chunk;
// callback failures unchanged. Offsets advance past 4 GiB.
SUP_STATUS SvcCopyFileToFileExEx(SVC_HANDLE source, uint32_t sourceOffset, SVC_HANDLE destination,
                                 uint32_t destinationOffset, uint32_t length,
                                 SVC_COPY_CALLBACK callback, void* user);
SUP_STATUS SvcCopyFileToFileEx(SVC_HANDLE source, uint32_t sourceOffset, SVC_HANDLE destination,
                               uint32_t destinationOffset, uint32_t length);
SUP_STATUS SvcCopyFileToFile(SVC_HANDLE source, SVC_HANDLE destination);
// The same, reading a file of compressed blocks and writing their data. The length counts
// source bytes. A record header cut short ends the copy with 0; a chunk below 0x4000, a
// block length above 0x8000 or a block cut short is 18; a record without the signature 179;
// a damaged block the decompressor's status.
SUP_STATUS SvcCopyAndDecompressFileToFileEx(SVC_HANDLE source, uint32_t sourceOffset,
                                            SVC_HANDLE destination, uint32_t destinationOffset,
                                            uint32_t length);

// Copies a whole file (the source may lie on another node). The data go into a new file
// beside the destination, flushed and renamed over it, so a failed copy leaves the previous
// destination as it was and no new file. Missing parents of the destination are created.
// 105 for a destination connection other than 0, refused before anything is touched.
SUP_STATUS SvcCopyFileEx(SVC_HANDLE sourceConnection, PATH_MAP sourceMap, const char* sourcePath,
                         SVC_HANDLE destinationConnection, PATH_MAP destinationMap,
                         const char* destinationPath, uint32_t decompress);
SUP_STATUS SvcCopyFile(PATH_MAP sourceMap, const char* sourcePath, PATH_MAP destinationMap,
                       const char* destinationPath);

// Called for each entry of a directory copy with its full source and destination paths; a
// result other than 0 ends the copy with it.
typedef uint32_t (*SVC_COPY_ENTRY_CALLBACK)(const char* sourcePath, const char* destinationPath,
                                            void* value);
// Creates the destination directory, then walks the source (with SVC_COPY_SUBDIRECTORIES
// every level) and for each entry whose full path matches the pattern (null: every entry)
// creates the directory or copies the file to the same place under the destination. The
// first failure ends the copy; what was copied stays. 36 for an entry whose destination
// would pass through a symbolic link leading out of the destination directory.
SUP_STATUS SvcCopyDirectoryEx(PATH_MAP sourceMap, const char* sourceDirectory,
                              PATH_MAP destinationMap, const char* destinationDirectory,
                              const char* pattern, uint32_t flags, SVC_COPY_ENTRY_CALLBACK callback,
                              void* value);
SUP_STATUS SvcCopyDirectory(PATH_MAP sourceMap, const char* sourceDirectory,
                            PATH_MAP destinationMap, const char* destinationDirectory,
                            uint32_t flags);
