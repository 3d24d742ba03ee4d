// The device controller's media record: its byte-order converter and its field-by-field codec.
#include <cstring>
#include <initializer_list>

#include "dcs/media.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

// Visits every field of the record with its offset, in record order; `Record` is DCSMED or
// const DCSMED, so one list serves both directions.
template <typename Record, typename Visit>
constexpr void Fields(Record& r, Visit visit) {
  visit(0, r.headerRevision);
  visit(4, r.segmentSize);
  visit(8, r.mediaType);
  visit(12, r.logicalFormat);
  visit(16, r.compression);
  visit(20, r.blockSize);
  visit(24, r.maximumBlockSize);
  visit(28, r.minimumBlockSize);
  visit(32, r.formatWord1);
  visit(36, r.formatWord2);
  visit(40, r.bootBlock);
  visit(44, r.kept44);
  visit(48, r.physicalFormat);
  visit(52, r.encryptionMode);
  // Takes eight bytes, 56 to 63, which is why the next offset is 64 and not 60.
  visit(56, r.encryptionAlgorithm);
  visit(64, r.keyBits);
  visit(68, r.mediaKind);
  visit(72, r.keyText);
  visit(456, r.password);
  visit(968, r.secondBlock);
  visit(1992, r.mediaTypeText);
  visit(2024, r.remainingCapacity);
  visit(2032, r.capacity);
  visit(2040, r.formatValue1);
  visit(2044, r.formatValue2);
  visit(2052, r.formatTime);
  visit(2056, r.mediaGuid);
  visit(2072, r.mediaSetGuid);
  visit(2088, r.mediaStatus);
  visit(2092, r.mediaObjectId);
  visit(2108, r.firstBlock);
  visit(4156, r.name);
  visit(4412, r.oneTimeText);
}

// Every byte of the record belongs to exactly one field, in record order.
constexpr bool FieldsTileTheRecord() {
  // Runs the visit list at compile time and carries the end of the last field along:
  // headerRevision at 0 is 4 bytes long, so `next` becomes 4, which segmentSize's offset must
  // equal. Widths come from the fields themselves, so padding inside DCSMED does not count. The
  // final comparison catches a field missing at the end.
  const DCSMED r{};
  uint32_t next = 0;
  bool tiled = true;
  Fields(r, [&](uint32_t at, const auto& field) {
    tiled = tiled && at == next;
    next = at + static_cast<uint32_t>(sizeof field);
  });
  return tiled && next == DCS_MEDIA_RECORD_BYTES;
}
static_assert(FieldsTileTheRecord());

// The field's type selects the encoding. Nothing here checks bounds, so the capacity must be
// checked before the walk starts.
struct Put {
  uint8_t* bytes;
  void operator()(uint32_t at, uint32_t value) const { bytes::PutU32(bytes + at, value); }
  void operator()(uint32_t at, uint64_t value) const { bytes::PutU64(bytes + at, value); }
  void operator()(uint32_t at, const SVC_GUID& id) const {
    for (int word = 0; word < 4; ++word) bytes::PutU32(bytes + at + 4 * word, id.data[word]);
  }
  template <typename T, size_t N>
  void operator()(uint32_t at, const T (&field)[N]) const {
    // memcpy gets the element count N as its length, which is right only for one-byte elements.
    static_assert(sizeof(T) == 1);
    std::memcpy(bytes + at, field, N);
  }
};

// Mirrors Put. The parameters are non-const references, so a field of another integer type fails
// to compile instead of being converted.
struct Get {
  const uint8_t* bytes;
  void operator()(uint32_t at, uint32_t& value) const { value = bytes::GetU32(bytes + at); }
  void operator()(uint32_t at, uint64_t& value) const { value = bytes::GetU64(bytes + at); }
  void operator()(uint32_t at, SVC_GUID& id) const {
    for (int word = 0; word < 4; ++word) id.data[word] = bytes::GetU32(bytes + at + 4 * word);
  }
  template <typename T, size_t N>
  void operator()(uint32_t at, T (&field)[N]) const {
    static_assert(sizeof(T) == 1);
    std::memcpy(field, bytes + at, N);
  }
};

// A text that fills all N bytes without a zero fails, since reading it as a C string would run
// into the next field.
template <size_t N>
bool Ends(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace

// Touches just the three identifiers; the other fields keep their bytes. A null record is ignored.
void DcsClsByteOrder_DCSMED(DCSMED* record) {
  if (record == nullptr) return;
  for (SVC_GUID* id : {&record->mediaGuid, &record->mediaSetGuid, &record->mediaObjectId})
    SvcByteOrder_Guid(id);
}

// A larger capacity is accepted, and the bytes behind the record are left alone.
uint32_t DcsClsPut_DCSMED(const DCSMED* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DCS_MEDIA_RECORD_BYTES)
    return SVC_BAD_ARGUMENT;
  Fields(*record, Put{bytes});
  return SVC_OK;
}

uint32_t DcsClsGet_DCSMED(const uint8_t* bytes, uint32_t size, DCSMED* record) {
  if (record == nullptr || bytes == nullptr || size < DCS_MEDIA_RECORD_BYTES)
    return SVC_BAD_ARGUMENT;
  // Decoding goes into a local record first. The texts are not checked here; that is the job of
  // DcsClsCheckTexts_DCSMED.
  DCSMED decoded{};
  Fields(decoded, Get{bytes});
  *record = decoded;
  return SVC_OK;
}

// The password and the two block fields are not examined, so success does not promise a terminator
// in them.
uint32_t DcsClsCheckTexts_DCSMED(const DCSMED* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  const bool ended = Ends(record->keyText) && Ends(record->mediaTypeText) && Ends(record->name) &&
                     Ends(record->oneTimeText);
  return ended ? SVC_OK : SVC_BAD_ARGUMENT;
}
