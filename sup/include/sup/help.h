// Help archives: a tree of help pages packed into a data file of compressed pages and a
// directory file that lists them, read page by page by name, and unpacked back into a tree.
//
// Directory file: a sequence of 84-byte entries, little-endian, in depth-first order of the
// packed tree (a subdirectory's entry directly before the entries of its contents):
//   offset 0   char[64] name relative to the packed directory, "/" between parts,
//                       zero-terminated and zero-filled
//   offset 64  u32      kind: 16 directory, 0 file
//   offset 68  u32      uncompressed length (0 for a directory)
//   offset 72  u32      compressed length (0 for a directory)
//   offset 76  u32      offset of this entry in the directory file
//   offset 80  u32      offset of the compressed data in the data file (0 for a directory)
// Data file: each file's compressed block ("sup/compress.h"), in entry order, without gaps.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"

enum : uint32_t {
  SVC_HELP_ENTRY_BYTES = 84,
  SVC_HELP_NAME_BYTES = 64,
  SVC_HELP_KIND_FILE = 0,
  SVC_HELP_KIND_DIRECTORY = 16,
};

// Allocates the compression context and opens the data file and then the directory file
// with the same map and open flags ("sup/osdfile.h"). On failure *help is 0 and nothing
// remains open.
SUP_STATUS SvcOpenHelp(PATH_MAP map, const char* dataPath, const char* directoryPath,
                       uint32_t flags, SVC_HANDLE* help);
// 0 for a zero handle. Waits for the pins, then releases everything; the first failure of
// closing the files is the result.
SUP_STATUS SvcCloseHelp(SVC_HANDLE help);
// The uncompressed page of the first entry with exactly that name; the buffer belongs to
// the handle and stays valid until the next read, SvcReleaseHelpBuffer or SvcCloseHelp.
// Both outputs are cleared first. 64 when no file entry has the name, 18 when the data file
// ends before the page's compressed bytes do, 22 for an entry or a page that does not agree
// with itself (a name without terminator, a page that decompresses to another length).
SUP_STATUS SvcReadHelp(SVC_HANDLE help, const char* name, uint32_t* length, void** buffer);
// Frees the page buffer.
SUP_STATUS SvcReleaseHelpBuffer(SVC_HANDLE help);
// Writes the whole tree below the directory (under the handle's map) into the archive,
// starting at offset 0 of both files. A relative name of 64 bytes or more is 96; the first
// failure ends packing and is the result.
SUP_STATUS SvcPackHelp(SVC_HANDLE help, const char* sourceDirectory);
// Recreates the archive's tree below the directory (under the handle's map), creating it
// first. A stored name that is empty, absolute or has a ".." part is refused with 36 before
// it becomes a path; the first failure ends unpacking and is the result.
SUP_STATUS SvcUnpackHelp(SVC_HANDLE help, const char* targetDirectory);
