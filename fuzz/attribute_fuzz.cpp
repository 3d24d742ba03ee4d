// Fuzzes the reading of attribute buffers with arbitrary raw bytes, as they arrive from a
// peer or from media: every read answers a status, stays inside the used data and the
// caller's room, and what is read puts back to the same headers and data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_int.h"
#include "sup/attribute.h"
#include "sup/status.h"

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr uint32_t kGuardBytes = 16;

// Aborting turns a broken rule into a crash the fuzzer records, and unlike assert it also works in
// builds that define NDEBUG.
void Require(bool condition) {
  if (!condition) std::abort();
}

// The two ways a walk may stop: no attribute is left, or the bytes at the cursor do not form a
// valid one.
bool EndOfWalk(uint32_t status) {
  return status == SVC_NO_ATTRIBUTE || status == SVC_DAMAGED;
}

// The destination is followed by guard bytes that no read may touch.
struct Room {
  // Inside the initialisers `size` is the parameter, so it does not matter that `bytes` is
  // initialised before the member. A room of 0 still has the 16 guard bytes and therefore a usable
  // pointer.
  explicit Room(uint32_t size) : bytes(size + kGuardBytes, kGuard), size(size) {}
  bool GuardIntact() const {
    for (uint32_t i = size; i < bytes.size(); ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes;
  uint32_t size;
};

// Walks every attribute, copies it into a second buffer and compares headers and data.
void CheckWalk(SVC_ATTRIBUTE_BUFFER* buffer, const uint8_t* data, uint32_t size) {
  SVC_ATTRIBUTE_BUFFER* copy = nullptr;
  if (SvcAllocateAttributeBuffer(&copy) != SVC_OK) return;
  std::vector<uint32_t> offsets;
  uint32_t tag = 0;
  uint32_t length = 0;
  uint32_t status = SVC_OK;
  // Peeking leaves the cursor on the attribute's header, so the pointer read and the copying read
  // below both meet this same attribute.
  while ((status = SvcPeekAtNextTag(buffer, &tag, &length)) == SVC_OK) {
    uint32_t offset = buffer->cursor;
    void* pointer = nullptr;
    Require(SvcGetTagPtr(buffer, &pointer) == SVC_OK);
    const uint8_t* start = reinterpret_cast<const uint8_t*>(buffer) + sizeof(*buffer);
    const uint8_t* at = static_cast<const uint8_t*>(pointer);
    Require(at == start + offset + ATTRIBUTE_HEADER_BYTES);
    // The sum is widened to 64 bits because a huge length from the input could wrap a 32-bit sum
    // and seem to fit. Passing this check also bounds the room allocated next.
    Require(offset + ATTRIBUTE_HEADER_BYTES + static_cast<uint64_t>(length) <= size);
    Room room(length);
    uint32_t got = length;
    Require(SvcGetTagBytes(buffer, &got, room.bytes.data()) == SVC_OK);
    Require(got == length && room.GuardIntact());
    Require(std::memcmp(room.bytes.data(), data + offset + ATTRIBUTE_HEADER_BYTES, length) == 0);
    // The cursor must move forward on each read and stay within the data, which is also what makes
    // this loop end.
    Require(buffer->cursor > offset && buffer->cursor <= size);
    Require(SvcPutTagBytes(&copy, tag, length, room.bytes.data()) == SVC_OK);
    offsets.push_back(offset);
  }
  Require(EndOfWalk(status));
  // Attributes lie back to back from offset 0, so the copy is as long as the part walked, even
  // when the walk stopped at damage.
  Require(copy->usedLength == buffer->cursor);
  const uint8_t* copied = reinterpret_cast<const uint8_t*>(copy) + sizeof(*copy);
  for (uint32_t offset : offsets) {
    // The length is decoded again from the raw header, low byte first: 05 01 00 00 is 261. This
    // keeps the comparison independent of what the peek reported.
    uint32_t dataLength = static_cast<uint32_t>(data[offset + 4]) |
                          static_cast<uint32_t>(data[offset + 5]) << 8 |
                          static_cast<uint32_t>(data[offset + 6]) << 16 |
                          static_cast<uint32_t>(data[offset + 7]) << 24;
    Require(std::memcmp(copied + offset, data + offset,
                        ATTRIBUTE_HEADER_BYTES + static_cast<size_t>(dataLength)) == 0);
  }
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(copy));
}

// Typed reads from the start with a room the input chooses; each answers a status and stays
// inside its room, and a string comes back terminated.
void CheckTypedReads(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t roomSize) {
  Require(SvcSeekToStart(buffer) == SVC_OK);
  // The three kinds of read take turns on whatever attribute comes next, and the fixed number of
  // rounds ends the loop even if a status leaves the cursor where it was.
  for (uint32_t round = 0; round < 64; ++round) {
    uint32_t before = buffer->cursor;
    uint32_t status = SVC_OK;
    Room room(roomSize);
    switch (round % 3) {
      case 0:
        status = SvcGetTagStructure(buffer, roomSize, room.bytes.data());
        Require(status == SVC_OK || status == SVC_ATTRIBUTE_TOO_SHORT ||
                status == SVC_ATTRIBUTE_TOO_LONG || EndOfWalk(status));
        break;
      case 1: {
        uint32_t value = 0;
        status = SvcGetTagDword(buffer, &value);
        Require(status == SVC_OK || status == SVC_ATTRIBUTE_NOT_NUMBER ||
                status == SVC_ATTRIBUTE_TOO_LONG || EndOfWalk(status));
        break;
      }
      default:
        status = SvcGetTagTextString(buffer, roomSize, reinterpret_cast<char*>(room.bytes.data()));
        Require(status == SVC_ATTRIBUTE_TOO_LONG || status == SVC_OK || EndOfWalk(status));
        // With a room of 0 the search covers no bytes and finds nothing, so a string read may not
        // answer SVC_OK there.
        if (status == SVC_OK) Require(std::memchr(room.bytes.data(), 0, roomSize) != nullptr);
        break;
    }
    Require(room.GuardIntact());
    Require(buffer->cursor <= buffer->usedLength);
    if (EndOfWalk(status)) return;
    if (status == SVC_ATTRIBUTE_TOO_LONG) {
      // An attribute that is too long must stay current, so that a caller can retry with more
      // room. Here it is skipped, or later rounds could stall on it.
      Require(buffer->cursor == before);
      if (SvcSkipTag(buffer) != SVC_OK) return;
    }
  }
}

void CheckRawRead(SVC_ATTRIBUTE_BUFFER* buffer, const uint8_t* data, uint32_t size,
                  uint32_t offset) {
  Room room(32);
  uint32_t copied = 0;
  uint32_t status =
      SvcRawReadFromAttributeBuffer(buffer, offset, room.size, room.bytes.data(), &copied);
  Require(room.GuardIntact());
  if (offset >= size) {
    Require(status == SVC_NO_MORE && copied == 0);
    return;
  }
  // A read near the end is cut short: of 40 bytes, offset 20 copies 20, while offset 5 copies the
  // full 32.
  Require(status == SVC_OK && copied == std::min<uint32_t>(room.size, size - offset));
  Require(std::memcmp(room.bytes.data(), data + offset, copied) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process, and the second initialisation is tried only if the first succeeded.
  static bool started = OsdInitMemoryManager() == SVC_OK && PrvInitMemoryManager() == SVC_OK;
  if (!started || size > 65536) return 0;
  uint32_t length = static_cast<uint32_t>(size);
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  if (SvcAllocateAttributeBuffer(&buffer) != SVC_OK) return 0;
  Require(SvcRawWriteToAttributeBuffer(&buffer, 0, length, data) == SVC_OK);
  Require(buffer->usedLength == length && buffer->cursor == 0);

  CheckWalk(buffer, data, length);
  // Gives rooms of 0 to 23 bytes: a first byte of 50 gives 2. The byte is not consumed and is also
  // part of the first header.
  uint32_t roomSize = size > 0 ? data[0] % 24 : 4;
  CheckTypedReads(buffer, roomSize);

  uint32_t tag = 0;
  if (SvcSeekToStart(buffer) == SVC_OK && SvcPeekAtNextTag(buffer, &tag, nullptr) == SVC_OK) {
    Require(SvcSeekToTag(buffer, tag) == SVC_OK && buffer->cursor == 0);
  }
  // Flipping the low 31 bits gives a tag unlike the first one, such as 0x7FFFFFFA for 5. A later
  // attribute may still carry it, so finding it is allowed.
  uint32_t status = SvcSeekToTag(buffer, 0x7FFFFFFF ^ tag);
  Require(status == SVC_OK || EndOfWalk(status));

  CheckRawRead(buffer, data, length, size > 1 ? data[1] : 0);
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer));
  return 0;
}
