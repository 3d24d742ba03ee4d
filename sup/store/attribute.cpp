// Attribute buffers: puts that append tagged attributes, reads by tag that never trust a
// header further than the used data, and raw access to the bytes.
#include "sup/attribute.h"

#include <cstring>

#include "bytes_int.h"
#include "kernel_int.h"
#include "sup/mbcs.h"
#include "sup/memory.h"
#include "sup/sbcs.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

constexpr const char* kBufferTag = "Sup: Tag Buffer";
// Held as 64 bits so that block sizes are compared before they are narrowed to the 32 bits the
// memory calls take.
constexpr uint64_t kLargestBlock = UINT32_MAX;

// The data lies directly behind the control structure in the same block. Used length, cursor and
// capacity all count from here, and a pointer made here goes stale once Grow replaces the block.
uint8_t* DataOf(SVC_ATTRIBUTE_BUFFER* buffer) {
  return reinterpret_cast<uint8_t*>(buffer) + sizeof(SVC_ATTRIBUTE_BUFFER);
}

// Integer division drops the remainder, so any nonzero unit works, not just powers of two: 13 in
// units of 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Computed in 64 bits because the length may come from a damaged header: near UINT32_MAX a 32-bit
// sum would wrap to a small size and pass the check against the remaining data.
uint64_t AttributeSize(uint64_t length) {
  return RoundUp(ATTRIBUTE_HEADER_BYTES + length, ATTRIBUTE_ALIGNMENT);
}

// The attribute at the cursor, checked against the used data.
struct Attribute {
  uint32_t tag;
  uint32_t length;
  uint32_t size;  // with header and padding
  // Points into the buffer rather than to a copy, so it is good only while the block stays where
  // it is.
  uint8_t* data;
};

// The check that the tag reads go through. It fills in the attribute only on SVC_OK and leaves the
// cursor alone, so a caller can still refuse the attribute and have it read again.
uint32_t AttributeAtCursor(SVC_ATTRIBUTE_BUFFER* buffer, Attribute* attribute) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  uint32_t cursor = buffer->cursor;
  // A cursor beyond the used data counts as nothing remaining; the plain unsigned difference would
  // wrap to a huge value.
  uint32_t remaining = buffer->usedLength > cursor ? buffer->usedLength - cursor : 0;
  // Fewer bytes than a header count as the end of the attributes, not as damage.
  if (remaining < ATTRIBUTE_HEADER_BYTES) return SVC_NO_ATTRIBUTE;
  uint8_t* header = DataOf(buffer) + cursor;
  uint32_t length = GetU32(header + 4);
  uint64_t size = AttributeSize(length);
  // The padding must lie inside the used data too, so a last attribute cut off within its padding
  // is damaged. Past this check the size also fits 32 bits.
  if (size > remaining) return SVC_DAMAGED;
  attribute->tag = GetU32(header);
  attribute->length = length;
  attribute->size = static_cast<uint32_t>(size);
  attribute->data = header + ATTRIBUTE_HEADER_BYTES;
  return SVC_OK;
}

// Takes an attribute that AttributeAtCursor accepted: its size is at least a header, so the cursor
// always advances, and at most the remaining data, so it never passes the used length.
void MovePast(SVC_ATTRIBUTE_BUFFER* buffer, const Attribute& attribute) {
  buffer->cursor += attribute.size;
}

// Makes room for `extra` bytes beyond the used data; new bytes are zero.
uint32_t Grow(SVC_ATTRIBUTE_BUFFER** buffer, uint64_t extra) {
  SVC_ATTRIBUTE_BUFFER* current = *buffer;
  // Summed in 64 bits, since used length and extra together can exceed 32.
  uint64_t need = static_cast<uint64_t>(current->usedLength) + extra;
  if (need <= current->capacity) return SVC_OK;
  uint64_t capacity = RoundUp(need, ATTRIBUTE_BUFFER_GROWTH);
  // Counts the control structure as well, which keeps both narrowing casts below from losing bits.
  if (capacity + sizeof(SVC_ATTRIBUTE_BUFFER) > kLargestBlock) return SVC_NO_MEMORY;
  void* block = current;
  uint32_t status = SvcResizeMemory(static_cast<uint32_t>(capacity + sizeof(SVC_ATTRIBUTE_BUFFER)),
                                    0, kBufferTag, &block);
  // The caller's pointer is replaced only after success, so a failed resize leaves it as it was.
  if (status != SVC_OK) return status;
  SVC_ATTRIBUTE_BUFFER* grown = static_cast<SVC_ATTRIBUTE_BUFFER*>(block);
  // The header still holds the old capacity here, which marks where the new bytes begin; storing
  // the new capacity first would leave them uncleared.
  std::memset(DataOf(grown) + grown->capacity, 0, capacity - grown->capacity);
  grown->capacity = static_cast<uint32_t>(capacity);
  *buffer = grown;
  return SVC_OK;
}

// Strings must come back terminated: data without a final zero needs one more byte of room.
uint32_t GetString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination) {
  Attribute attribute{};
  uint32_t status = AttributeAtCursor(buffer, &attribute);
  if (status != SVC_OK) return status;
  if (destination == nullptr) return SVC_BAD_ARGUMENT;
  // Only the last byte is looked at; zeros further in are copied like other data.
  bool terminated = attribute.length > 0 && attribute.data[attribute.length - 1] == 0;
  // Three bytes "abc" need 4 bytes of room, and "abc" stored with its zero also needs 4. An empty
  // attribute needs 1 and comes back as an empty string, so a size of 0 never suffices.
  uint64_t need = static_cast<uint64_t>(attribute.length) + (terminated ? 0 : 1);
  // The cursor has not moved yet, so the caller can retry with a larger destination.
  if (need > size) return SVC_ATTRIBUTE_TOO_LONG;
  std::memcpy(destination, attribute.data, attribute.length);
  if (!terminated) destination[attribute.length] = '\0';
  MovePast(buffer, attribute);
  return SVC_OK;
}

// The count function of the string's encoding sets the attribute length, and SvcPutTagBytes does
// the rest.
uint32_t PutString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string,
                   uint32_t (*bytesWithTerminator)(const char*)) {
  if (buffer == nullptr || *buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  if (string == nullptr) return SVC_BAD_ARGUMENT;
  return SvcPutTagBytes(buffer, tag, bytesWithTerminator(string), string);
}

// The forms that first seek the tag.
template <typename Read>
uint32_t ReadAtTag(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, Read read) {
  // The seek restarts from the first attribute, so with a repeated tag the first one is read each
  // time, wherever the cursor stood before.
  uint32_t status = SvcSeekToTag(buffer, tag);
  return status != SVC_OK ? status : read();
}

}  // namespace

// There is no shared state to set up or tear down; everything lives in the individual buffers.
uint32_t PrvInitAttributeManager(void) {
  return SVC_OK;
}

uint32_t PrvDeinitAttributeManager(void) {
  return SVC_OK;
}

uint32_t SvcAllocateAttributeBuffer(SVC_ATTRIBUTE_BUFFER** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(SVC_ATTRIBUTE_BUFFER) + ATTRIBUTE_BUFFER_GROWTH, 0,
                                      kBufferTag, &block);
  if (status != SVC_OK) return status;
  // Clearing the control structure also sets used length and cursor to zero, which is what makes
  // the buffer empty.
  std::memset(block, 0, sizeof(SVC_ATTRIBUTE_BUFFER) + ATTRIBUTE_BUFFER_GROWTH);
  SVC_ATTRIBUTE_BUFFER* created = static_cast<SVC_ATTRIBUTE_BUFFER*>(block);
  // Capacity counts data bytes only, without the control structure, as Grow expects.
  created->capacity = ATTRIBUTE_BUFFER_GROWTH;
  *buffer = created;
  return SVC_OK;
}

// Accepts null and reports SVC_OK even when the memory call fails, so cleanup paths need not test
// the result.
uint32_t SvcReleaseAttributeBuffer(SVC_ATTRIBUTE_BUFFER* buffer) {
  if (buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return SVC_OK;
}

// Keeps the block and its capacity for reuse. The old bytes stay in place until later writes cover
// them.
uint32_t SvcClearAttributes(SVC_ATTRIBUTE_BUFFER* buffer) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  buffer->usedLength = 0;
  buffer->cursor = 0;
  return SVC_OK;
}

uint32_t SvcSeekToStart(SVC_ATTRIBUTE_BUFFER* buffer) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  buffer->cursor = 0;
  return SVC_OK;
}

// Leaves the cursor where it is, so a caller can learn the length, provide room and then read.
// Either output may be null.
uint32_t SvcPeekAtNextTag(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* tag, uint32_t* length) {
  Attribute attribute{};
  uint32_t status = AttributeAtCursor(buffer, &attribute);
  if (status != SVC_OK) return status;
  if (tag != nullptr) *tag = attribute.tag;
  if (length != nullptr) *length = attribute.length;
  return SVC_OK;
}

uint32_t SvcSkipTag(SVC_ATTRIBUTE_BUFFER* buffer) {
  Attribute attribute{};
  uint32_t status = AttributeAtCursor(buffer, &attribute);
  if (status != SVC_OK) return status;
  MovePast(buffer, attribute);
  return SVC_OK;
}

// On a miss or damage the cursor is left where the walk stopped.
uint32_t SvcSeekToTag(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  buffer->cursor = 0;
  for (;;) {
    Attribute attribute{};
    uint32_t status = AttributeAtCursor(buffer, &attribute);
    if (status != SVC_OK) return status;
    // The cursor stays on the header of the match, ready for a read at the cursor.
    if (attribute.tag == tag) return SVC_OK;
    MovePast(buffer, attribute);
  }
}

// Hands out the data in place and does not move the cursor; SvcSkipTag does that. The length comes
// from SvcPeekAtNextTag. The pointer must not be used after a put or raw write that may have grown
// the buffer, nor after its release.
uint32_t SvcGetTagPtr(SVC_ATTRIBUTE_BUFFER* buffer, void** data) {
  Attribute attribute{};
  uint32_t status = AttributeAtCursor(buffer, &attribute);
  if (status != SVC_OK) return status;
  if (data == nullptr) return SVC_BAD_ARGUMENT;
  *data = attribute.data;
  return SVC_OK;
}

// On entry the length is the room at the destination, on success the bytes copied. On any failure
// both it and the cursor keep their values.
uint32_t SvcGetTagBytes(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* length, void* destination) {
  Attribute attribute{};
  uint32_t status = AttributeAtCursor(buffer, &attribute);
  if (status != SVC_OK) return status;
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  if (attribute.length > *length) return SVC_ATTRIBUTE_TOO_LONG;
  // A null destination is accepted for an attribute without data.
  if (attribute.length > 0 && destination == nullptr) return SVC_BAD_ARGUMENT;
  if (attribute.length > 0) std::memcpy(destination, attribute.data, attribute.length);
  *length = attribute.length;
  MovePast(buffer, attribute);
  return SVC_OK;
}

// A longer attribute is refused and stays at the cursor. A shorter one is copied and passed over
// before SVC_ATTRIBUTE_TOO_SHORT is returned, and the rest of the destination is not written.
uint32_t SvcGetTagStructure(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, void* destination) {
  uint32_t length = size;
  uint32_t status = SvcGetTagBytes(buffer, &length, destination);
  if (status != SVC_OK) return status;
  return length < size ? SVC_ATTRIBUTE_TOO_SHORT : SVC_OK;
}

uint32_t SvcGetTagDword(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* value) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t bytes[4] = {};
  uint32_t status = SvcGetTagStructure(buffer, sizeof(bytes), bytes);
  // The short attribute has already been passed over, so the next read goes on behind it. One
  // longer than 4 bytes gives SVC_ATTRIBUTE_TOO_LONG instead and leaves the value untouched.
  if (status == SVC_ATTRIBUTE_TOO_SHORT) {
    *value = 0;
    return SVC_ATTRIBUTE_NOT_NUMBER;
  }
  if (status == SVC_OK) *value = GetU32(bytes);
  return status;
}

// The three string reads share one routine because only the byte count and a final zero matter
// here; the encoding plays a part only in the puts, where the string is measured.
uint32_t SvcGetTagSbcsString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination) {
  return GetString(buffer, size, destination);
}

uint32_t SvcGetTagMbcsString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination) {
  return GetString(buffer, size, destination);
}

uint32_t SvcGetTagTextString(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t size, char* destination) {
  return GetString(buffer, size, destination);
}

uint32_t SvcGetTagBytesEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t* length,
                          void* destination) {
  return ReadAtTag(buffer, tag, [&] { return SvcGetTagBytes(buffer, length, destination); });
}

uint32_t SvcGetTagStructureEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                              void* destination) {
  return ReadAtTag(buffer, tag, [&] { return SvcGetTagStructure(buffer, size, destination); });
}

uint32_t SvcGetTagDwordEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t* value) {
  return ReadAtTag(buffer, tag, [&] { return SvcGetTagDword(buffer, value); });
}

uint32_t SvcGetTagSbcsStringEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                               char* destination) {
  return ReadAtTag(buffer, tag, [&] { return SvcGetTagSbcsString(buffer, size, destination); });
}

uint32_t SvcGetTagMbcsStringEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                               char* destination) {
  return ReadAtTag(buffer, tag, [&] { return SvcGetTagMbcsString(buffer, size, destination); });
}

uint32_t SvcGetTagTextStringEx(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size,
                               char* destination) {
  return ReadAtTag(buffer, tag, [&] { return SvcGetTagTextString(buffer, size, destination); });
}

// Padding is written as zeros so that bytes of earlier contents never reach media or a peer.
uint32_t SvcPutTagBytes(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t length,
                        const void* data) {
  if (buffer == nullptr || *buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  if (length > 0 && data == nullptr) return SVC_BAD_ARGUMENT;
  uint64_t size = AttributeSize(length);
  uint32_t status = Grow(buffer, size);
  if (status != SVC_OK) return status;
  // Read again after Grow, which may have put another block in the caller's pointer.
  SVC_ATTRIBUTE_BUFFER* target = *buffer;
  uint8_t* header = DataOf(target) + target->cursor;
  PutU32(header, tag);
  PutU32(header + 4, length);
  if (length > 0) std::memcpy(header + ATTRIBUTE_HEADER_BYTES, data, length);
  std::memset(header + ATTRIBUTE_HEADER_BYTES + length, 0, size - ATTRIBUTE_HEADER_BYTES - length);
  target->usedLength += static_cast<uint32_t>(size);
  target->cursor += static_cast<uint32_t>(size);
  return SVC_OK;
}

uint32_t SvcPutTagStructure(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t length,
                            const void* data) {
  return SvcPutTagBytes(buffer, tag, length, data);
}

// Stored with the same byte helper as the header fields, matching GetU32 in SvcGetTagDword.
uint32_t SvcPutTagDword(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  return SvcPutTagBytes(buffer, tag, sizeof(bytes), bytes);
}

uint32_t SvcPutTagSbcsString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string) {
  return PutString(buffer, tag, string, Sbcsbytesz);
}

uint32_t SvcPutTagMbcsString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string) {
  return PutString(buffer, tag, string, Mbcsbytesz);
}

uint32_t SvcPutTagTextString(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const char* string) {
  return PutString(buffer, tag, string, Utf8bytesz);
}

// Headers and padding are included, so this is the number of bytes a full raw read yields.
uint32_t SvcGetRawAttributeBufferLength(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t* length) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  *length = buffer->usedLength;
  return SVC_OK;
}

// Reads in pieces without touching the cursor. With 100 bytes used, a read of 64 at offset 64
// copies 36, and the next at offset 100 returns SVC_NO_MORE, as an empty buffer does at once.
uint32_t SvcRawReadFromAttributeBuffer(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t offset,
                                       uint32_t length, void* destination, uint32_t* copied) {
  if (buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  if (copied == nullptr) return SVC_BAD_ARGUMENT;
  *copied = 0;
  if (offset >= buffer->usedLength) return SVC_NO_MORE;
  uint32_t count = buffer->usedLength - offset;
  if (count > length) count = length;
  if (count > 0 && destination == nullptr) return SVC_BAD_ARGUMENT;
  if (count > 0) std::memcpy(destination, DataOf(buffer) + offset, count);
  *copied = count;
  return SVC_OK;
}

// The bytes are taken as they come; headers among them are checked when AttributeAtCursor reaches
// them. The cursor does not move, so an empty buffer filled piece by piece can be read from its
// first attribute.
uint32_t SvcRawWriteToAttributeBuffer(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t offset,
                                      uint32_t length, const void* source) {
  if (buffer == nullptr || *buffer == nullptr) return SVC_NO_ATTRIBUTE_BUFFER;
  // An offset equal to the used length appends; one beyond it would leave a gap of bytes nobody
  // wrote.
  if (offset > (*buffer)->usedLength) return SVC_RAW_OFFSET;
  if (length > 0 && source == nullptr) return SVC_BAD_ARGUMENT;
  // With the offset at most the used length, room for the length beyond the used data covers the
  // whole write.
  uint32_t status = Grow(buffer, length);
  if (status != SVC_OK) return status;
  SVC_ATTRIBUTE_BUFFER* target = *buffer;
  if (length > 0) std::memcpy(DataOf(target) + offset, source, length);
  target->usedLength += length;
  return SVC_OK;
}
