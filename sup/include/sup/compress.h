// The block compressor: a Lempel-Ziv coder with a 4,096-entry phrase table that turns a buffer
// into a self-describing compressed block and back, with a small work area per context.
//
// Block format (the same in files, on media and in request bodies), little-endian:
//   offset 0  u8   method: 0 compressed, 1 stored
//   offset 1  u8[3] 0
//   offset 4  stored: the uncompressed bytes unchanged
//             compressed: groups, each a u16 control word and up to 16 items; bit k (bit 0
//             first) is 0 for a literal (1 byte) and 1 for a copy item (2 bytes: high nibble
//             of byte 0 the phrase number's bits 8-11, low nibble the length minus 3, byte 1
//             the phrase number's bits 0-7; lengths 3 to 18). Bits of missing items in the
//             last group are 1; a last group without items is left out.
// Every item starts a phrase, numbered from 0 and wrapping after 4,095 on a group boundary;
// before the first item phrase 0 is the text "123456789012345678".
#pragma once

#include "sup/base.h"

enum : uint32_t {
  SVC_COMPRESS_WORK_BYTES = 32868,  // the work area of one context
  SVC_COMPRESS_EXPAND_BYTES = 4,    // a block is at most this much longer than its data
  SVC_COMPRESS_HEADER_BYTES = 4,
  SVC_COMPRESS_METHOD_COMPRESSED = 0,
  SVC_COMPRESS_METHOD_STORED = 1,
};

// A context: a COMPRESS handle whose object is the work area. One call at a time per context.
SUP_STATUS SvcAllocateCompressionContext(SVC_HANDLE* context);
// The same, pinned, with its work area for the Ex calls; on failure both outputs are null.
SUP_STATUS SvcAllocateCompressionContextEx(SVC_HANDLE* context, void** workArea);
// Waits for the pins, frees the work area and the handle.
SUP_STATUS SvcReleaseCompressionContext(SVC_HANDLE context);
// Gives back the pin of the Ex allocation (the pointer is cleared), then releases.
SUP_STATUS SvcReleaseCompressionContextEx(SVC_HANDLE context, void** workArea);

// Compresses `length` bytes into `destination`, which must hold length + 4 bytes: the
// compressor never writes beyond that, falling back to a stored block where compressing would
// not fit. Source and destination must not overlap. 36 for a length above 0xFFFFFFFB.
SUP_STATUS SvcCompress(SVC_HANDLE context, const void* source, uint32_t length, void* destination,
                       uint32_t* blockLength);
SUP_STATUS SvcCompressEx(SVC_HANDLE unused, void* workArea, const void* source, uint32_t length,
                         void* destination, uint32_t* blockLength);

// Decompresses a block. *length holds the destination's capacity on entry and the
// uncompressed length on return; nothing is written beyond the capacity. A block shorter
// than its header, of an unknown method, with a copy item naming a phrase not yet written or
// a group cut short inside an item is 22; output beyond the capacity is 96. *length is 0
// after a failure. A block cut at a group boundary cannot be told from a shorter one: callers
// compare the length with the one they recorded.
SUP_STATUS SvcDecompress(SVC_HANDLE context, const void* block, uint32_t blockLength,
                         void* destination, uint32_t* length);
SUP_STATUS SvcDecompressEx(SVC_HANDLE unused, void* workArea, const void* block,
                           uint32_t blockLength, void* destination, uint32_t* length);

// SVC_COMPRESS_EXPAND_BYTES.
SUP_STATUS SvcGetCompressionExpandSize(uint32_t* size);
