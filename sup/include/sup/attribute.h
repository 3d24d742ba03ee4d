// Attribute buffers: growable buffers of tagged attributes that are built by puts, handed on
// as raw bytes (to media or a peer) and read back by tag.
//
// Raw format of one attribute, fields little-endian:
//
//   offset      width  field
//   0           4      tag, any value
//   4           4      data length in bytes
//   8           length data
//   8 + length  0-3    zero padding to the next multiple of 4
//
// Attributes follow each other from offset 0 without gaps; the raw bytes of a buffer are its
// first `usedLength` data bytes. Strings are stored with their terminating zero.
//
// Raw bytes read back are outside input: an attribute is only read when its header, data and
// padding lie inside the used data (22 otherwise), and a value is only read as a number,
// structure or string when it fits the caller's room (71) and is long enough for it (72, 73).
// A buffer has no lock; it belongs to one owner at a time.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  ATTRIBUTE_HEADER_BYTES = 8,
  ATTRIBUTE_ALIGNMENT = 4,
  ATTRIBUTE_BUFFER_GROWTH = 1024,  // the capacity is always a multiple of this
};

// One tagged block ("Sup: Tag Buffer"); the data bytes follow the three fields. It moves when
// it grows, so operations that can grow it take the caller's pointer by reference.
struct SVC_ATTRIBUTE_BUFFER {
  uint32_t capacity;    // data bytes the block holds
  uint32_t usedLength;  // data bytes in use
  uint32_t cursor;      // offset of the next attribute to read, or where the next put writes
};

// A new empty buffer with room for 1024 data bytes; the out pointer is cleared first.
SUP_STATUS SvcAllocateAttributeBuffer(SVC_ATTRIBUTE_BUFFER** buffer);
// 0; an absent buffer is fine.
SUP_STATUS SvcReleaseAttributeBuffer(SVC_ATTRIBUTE_BUFFER* buffer);
SUP_STATUS SvcClearAttributes(SVC_ATTRIBUTE_BUFFER* buffer);
SUP_STATUS SvcSeekToStart(SVC_ATTRIBUTE_BUFFER* buffer);

// Every read looks at the attribute at the cursor: 70 when fewer than 8 bytes remain, 22 when
// the attribute claims more bytes than remain. 69 for an absent buffer, 36 for an absent
// out argument that the operation needs.

// Tag and length may each be absent.
SUP_STATUS SvcPeekAtNextTag(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* tag, uint32_t* length);
SUP_STATUS SvcSkipTag(SVC_ATTRIBUTE_BUFFER* buffer);
// The first attribute with the tag, searching from the start.
SUP_STATUS SvcSeekToTag(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag);
// The data of the attribute at the cursor, valid until the buffer grows; the cursor stays.
SUP_STATUS SvcGetTagPtr(SVC_ATTRIBUTE_BUFFER* buffer, void** data);

// `length` is the destination's room on entry and the attribute's length after a copy; 71
// when the attribute is longer (nothing copied, cursor unchanged).
SUP_STATUS SvcGetTagBytes(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* length, void* destination);
// As SvcGetTagBytes with `size` as room; 72 when the attribute is shorter than `size` (its
// data was copied and the cursor moved).
SUP_STATUS SvcGetTagStructure(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, void* destination);
// A little-endian 32-bit number; 71 when the attribute is longer than 4 bytes, 73 when it is
// shorter (the value is then 0 and the cursor moved).
SUP_STATUS SvcGetTagDword(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* value);
// As SvcGetTagBytes with `size` as room. The copy is always terminated: data that does not end
// with a zero needs one byte more room (71 otherwise).
SUP_STATUS SvcGetTagSbcsString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination);
SUP_STATUS SvcGetTagMbcsString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination);
SUP_STATUS SvcGetTagTextString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination);

// SvcSeekToTag, then the form without "Ex".
SUP_STATUS SvcGetTagBytesEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t* length,
                            void* destination);
SUP_STATUS SvcGetTagStructureEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                                void* destination);
SUP_STATUS SvcGetTagDwordEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t* value);
SUP_STATUS SvcGetTagSbcsStringEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                                 char* destination);
SUP_STATUS SvcGetTagMbcsStringEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                                 char* destination);
SUP_STATUS SvcGetTagTextStringEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                                 char* destination);

// Puts write one attribute at the cursor and move the cursor and the used length past it, so
// they append while the cursor stays at the end. 69 for an absent buffer, 36 for absent data
// of a nonzero length, the allocator's status (the buffer unchanged) when it cannot grow.
SUP_STATUS SvcPutTagBytes(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t length,
                          const void* data);
SUP_STATUS SvcPutTagStructure(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t length,
                              const void* data);
SUP_STATUS SvcPutTagDword(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t value);
// The string's bytes with its terminator.
SUP_STATUS SvcPutTagSbcsString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string);
SUP_STATUS SvcPutTagMbcsString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string);
SUP_STATUS SvcPutTagTextString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string);

SUP_STATUS SvcGetRawAttributeBufferLength(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* length);
// At most `length` bytes from the offset, fewer at the end of the used data; 2 when the offset
// is at or beyond the used length (copied 0).
SUP_STATUS SvcRawReadFromAttributeBuffer(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t offset,
                                         uint32_t length, void* destination, uint32_t* copied);
// Copies raw bytes to the offset and adds the length to the used length; the cursor stays.
// 74 when the offset is beyond the used length.
SUP_STATUS SvcRawWriteToAttributeBuffer(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t offset,
                                        uint32_t length, const void* source);
