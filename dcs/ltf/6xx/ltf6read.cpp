// Reading version 6 media: the media header, the record headers and their translation into
// version 7 records, and the records' data.
#include "ltf6read.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Reads a version 6 medium record by record and presents each one as a version 7 record.
// ReadHeader takes the 32-byte header, lets Translate fill the buffer's record fields and notes in
// `data_` where the body comes from; ReadData depends on that note, so it must follow the
// ReadHeader of the same record. Attribute blocks are read whole and converted during ReadHeader,
// while object data stays in the stream until ReadData. Per-stream tables remember the object's
// size and whether it was dropped.
constexpr char kControlTag[] = "Lf6: LTF Control";
constexpr uint32_t kBegin = LtfTag("FBGN");
constexpr uint32_t kObjectBegin = LtfTag("OBGN");
constexpr uint32_t kData = LtfTag("DATA");
constexpr uint32_t kObjectEnd = LtfTag("OEND");
constexpr uint32_t kEnd = LtfTag("FEND");
constexpr uint32_t kStreamBegin = LtfTag("SBGN");
constexpr uint32_t kUncompressed = LtfTag("DATU");
constexpr uint32_t kCompressed = LtfTag("DATC");
constexpr uint32_t kAttributeBlock = 0;
constexpr uint32_t kObjectData = 1;
constexpr uint32_t kLinkClass = 0x41C;
constexpr uint32_t kLinkDataKind = 5;

bool IsOneOf(uint32_t word, const char (&first)[5], const char (&second)[5]) {
  return word == LtfTag(first) || word == LtfTag(second);
}

// Index 0 is the lowest byte, which is the tag's first letter on the medium. Unprintable bytes
// show as a dot to keep the trace line readable.
char Shown(uint32_t tag, int index) {
  auto letter = static_cast<unsigned char>(tag >> (8 * index));
  return std::isprint(letter) ? static_cast<char>(letter) : '.';
}

}  // namespace

// Only the size and the magic are checked here; the stream number is left to the caller, who must
// test it before using it as an index.
uint32_t Lf6GetHeader(const uint8_t* bytes, uint32_t size, LTF6_HEADER* header) {
  if (size < LTF6_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  if (bytes::GetU32(bytes) != LTF6_MAGIC) return LTF_STATUS_BAD_HEADER;
  header->stream = bytes::GetU32(bytes + 4);
  header->length = bytes::GetU32(bytes + 8);
  header->tag = bytes::GetU32(bytes + 12);
  header->value = bytes::GetU32(bytes + 16);
  header->value64 = bytes::GetU64(bytes + 20);
  header->unused = bytes::GetU32(bytes + 28);
  return SVC_OK;
}

uint32_t Lf6DecodeMediaHeader(const uint8_t* bytes, uint32_t size, LTF_MEDIA_INFO* info) {
  // The magic at both ends must fit, and name and password must each have a zero inside their
  // field, so the full-field copies below yield terminated texts. `info` is written only on
  // success.
  if (size < LTF6_MEDIA_HEADER_BYTES ||
      !IsOneOf(bytes::GetU32(bytes + LTF6_MH_MAGIC), "M600", "D620") ||
      !IsOneOf(bytes::GetU32(bytes + LTF6_MH_TRAILER), "006M", "026D") ||
      std::memchr(bytes + LTF6_MH_NAME, 0, LTF6_NAME_BYTES) == nullptr ||
      std::memchr(bytes + LTF6_MH_PASSWORD, 0, LTF6_PASSWORD_BYTES) == nullptr) {
    return LTF_STATUS_NOT_RECOGNISED;
  }
  // Guards the two copies below: the version 6 fields must not be larger than the version 7 ones
  // they are put in.
  static_assert(uint32_t{LTF6_NAME_BYTES} <= uint32_t{LTF7_NAME_BYTES} &&
                uint32_t{LTF6_PASSWORD_BYTES} <= uint32_t{LTF7_PASSWORD_BYTES});
  LTF_MEDIA_INFO decoded{};
  decoded.formatId = LTF6_FORMAT_ID;
  decoded.segmentSize = LTF6_SEGMENT_BYTES;
  decoded.creationTime = bytes::GetU32(bytes + LTF6_MH_TIME);
  // Built from a fixed word and the creation time, so a medium gets the same identifier each time
  // it is decoded.
  decoded.mediaGuid = SVC_GUID{{LTF6_GUID_WORD, 0, 0, decoded.creationTime}};
  std::memcpy(decoded.name, bytes + LTF6_MH_NAME, LTF6_NAME_BYTES);
  std::memcpy(decoded.password, bytes + LTF6_MH_PASSWORD, LTF6_PASSWORD_BYTES);
  decoded.formatWord1 = 1;
  decoded.formatWord2 = 32;
  *info = decoded;
  return SVC_OK;
}

uint32_t Lf6Reader::Create(Lf6Reader** reader) {
  *reader = nullptr;
  void* block = nullptr;
  if (SvcAllocateMemory(sizeof(Lf6Reader), 0, kControlTag, &block) != SVC_OK) {
    return SVC_NO_MEMORY;
  }
  // The control is constructed in kernel memory, and its pointers start out null, so Release can
  // be called on a control that is only partly built.
  auto* made = new (block) Lf6Reader;
  made->tagArea_ = new (std::nothrow) uint8_t[LTF6_TAG_AREA_BYTES];
  made->path_ = new (std::nothrow) _tagDTBPATH;
  if (made->tagArea_ == nullptr || made->path_ == nullptr ||
      SvcAllocateAttributeBuffer(&made->old_) != SVC_OK ||
      SvcAllocateAttributeBuffer(&made->converted_) != SVC_OK) {
    Release(made);
    return SVC_NO_MEMORY;
  }
  *reader = made;
  return SVC_OK;
}

void Lf6Reader::Release(Lf6Reader* reader) {
  if (reader == nullptr) return;
  // Placement new calls for an explicit destructor call, which must come before the memory goes
  // back. A plain delete would use the wrong allocator.
  reader->~Lf6Reader();
  SUP_IGNORE_STATUS(SvcReleaseMemory(reader));
}

Lf6Reader::~Lf6Reader() {
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(old_));
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(converted_));
  delete[] tagArea_;
  delete path_;
}

uint32_t Lf6Open(uint32_t mode, Lf6Reader** reader) {
  // Only the low byte counts, so mode 0x101 opens for reading like mode 1. Apart from mode 1,
  // `*reader` is left as the caller set it.
  switch (mode & 0xFF) {
    case 1:
      return Lf6Reader::Create(reader);
    case 2:
    case 3:
      return SVC_NOT_HANDLED;
    default:
      return SVC_OK;
  }
}

uint32_t Lf6Reader::ReadHeader(LtfStream& stream, LTF_BUFFER* buffer) {
  uint8_t bytes[LTF6_HEADER_BYTES];
  uint32_t status = LtfReadFully(stream, buffer->options, sizeof bytes, bytes);
  if (status != SVC_OK) return status;
  // Cleared only after the header was read, so a failed read leaves the previous record's fields
  // in place. From here on tag 0 means that nothing was translated.
  LtfClearRecord(buffer);
  // ReadData relies on these three; resetting them keeps the previous record's source and read
  // position from being applied to this one.
  data_ = Data::kStream;
  recordLength_ = 0;
  convertedRead_ = 0;
  // A zero where the magic belongs marks the end of the recorded data and is answered with success
  // and an empty record.
  if (bytes::GetU32(bytes) == 0) return SVC_OK;
  LTF6_HEADER header;
  status = Lf6GetHeader(bytes, sizeof bytes, &header);
  if (status != SVC_OK) return status;
  // The per-stream tables hold 32 entries; a larger number is damage, not a stream.
  if (header.stream >= LTF6_STREAMS) return LTF_STATUS_BAD_HEADER;
  Msg(LTF_TRACE_LF6, "%8.8lx : Header read on stream %ld, type %x %c%c%c%c",
      static_cast<unsigned long>(stream.Position()), static_cast<long>(header.stream), header.tag,
      Shown(header.tag, 0), Shown(header.tag, 1), Shown(header.tag, 2), Shown(header.tag, 3));
  status = Translate(stream, header, buffer);
  if (status != SVC_OK) return status;
  // A body read or skipped by Translate need not end on a segment boundary, so the stream is moved
  // on before the next read.
  return stream.SkipToSegment();
}

uint32_t Lf6Reader::Translate(LtfStream& stream, const LTF6_HEADER& header, LTF_BUFFER* buffer) {
  const uint32_t number = header.stream;
  switch (header.tag) {
    case kBegin: {
      // The body must fit the tag area, and the number taken from its bytes 4 to 7 needs at least
      // 8 bytes.
      if (header.length > LTF6_TAG_AREA_BYTES || header.length < 8) return LTF_STATUS_BAD_HEADER;
      uint32_t status = LtfReadFully(stream, buffer->options, header.length, tagArea_);
      if (status != SVC_OK) return status;
      buffer->tag = kStreamBegin;
      buffer->logStrId = bytes::GetU32(tagArea_ + 4);
      buffer->phyStrId = number;
      return SVC_OK;
    }
    case kObjectBegin:
      buffer->tag = kObjectBegin;
      buffer->phyStrId = number;
      buffer->cmpSize = header.length;
      buffer->uncSize = header.length;
      buffer->offset = header.value64;
      // A new object starts afresh on its stream. This is the only place where a drop is lifted,
      // so it holds for everything up to the stream's next object begin.
      objectSize_[number] = 0;
      dropped_[number] = false;
      return SVC_OK;
    case kData:
      break;
    case kObjectEnd:
      // The device controller was given no data for a dropped object, so its end is hidden too:
      // the tag stays 0.
      if (dropped_[number]) return SVC_OK;
      buffer->tag = kObjectEnd;
      buffer->logStrId = static_cast<uint32_t>(header.value64);
      buffer->phyStrId = number;
      // The size noted at the stream's latest object data record, or 0 when the object had none.
      buffer->offset = objectSize_[number];
      return SVC_OK;
    case kEnd:
      return SVC_OK;
    default:
      // Records with an unknown tag are passed over by their body length and come out with tag 0.
      return stream.SkipBytes(header.length);
  }

  uint32_t length = header.length;
  if (header.value == kAttributeBlock) {
    bool dropped = false;
    uint32_t status = ReadAttributes(stream, buffer->options, length, &dropped);
    if (status != SVC_OK) return status;
    // Set but never cleared here: a later block that converts well does not bring the object back.
    if (dropped) dropped_[number] = true;
    if (dropped_[number]) return SVC_OK;
    // Conversion changes the size, so from here on `length` is that of the converted block, not of
    // the body on the medium.
    SUP_IGNORE_STATUS(SvcGetRawAttributeBufferLength(converted_, &length));
    buffer->tag = kUncompressed;
    data_ = Data::kConverted;
  } else {
    // The device controller reads no data of a record without tag: pass over it here.
    if (dropped_[number]) return stream.SkipBytes(length);
    // The flag comes from the attribute block converted last, so that block has to precede the
    // data it describes.
    buffer->tag = compressed_ ? kCompressed : kUncompressed;
    data_ = compressed_ ? Data::kCompressed : Data::kStream;
  }
  if (header.value == kObjectData) {
    objectSize_[number] = uint64_t{length} + static_cast<uint32_t>(header.value64);
  }
  // Object data of a link is reported as kind 5; other kinds pass through unchanged.
  buffer->logStrId =
      header.value == kObjectData && oldClass_ == kLinkClass ? kLinkDataKind : header.value;
  buffer->phyStrId = number;
  buffer->cmpSize = length;
  buffer->uncSize = length;
  buffer->offset = header.value64;
  recordLength_ = length;
  return SVC_OK;
}

uint32_t Lf6Reader::ReadAttributes(LtfStream& stream, uint32_t options, uint32_t length,
                                   bool* dropped) {
  if (length > LTF6_ATTRIBUTE_LIMIT) return LTF_STATUS_BAD_HEADER;
  uint32_t status = SvcClearAttributes(old_);
  // Goes through the tag area in pieces: 150000 bytes are read as 65536, 65536 and 18928, each
  // written at offset `done`. A length of 0 reads nothing and still converts.
  for (uint32_t done = 0; status == SVC_OK && done < length;) {
    uint32_t piece = std::min<uint32_t>(length - done, LTF6_TAG_AREA_BYTES);
    status = LtfReadFully(stream, options, piece, tagArea_);
    if (status == SVC_OK) status = SvcRawWriteToAttributeBuffer(&old_, done, piece, tagArea_);
    done += piece;
  }
  if (status != SVC_OK) return status;
  return ConvertOld(dropped);
}

uint32_t Lf6Reader::ReadData(LtfStream& stream, LTF_BUFFER* buffer, uint32_t length,
                             uint32_t* got) {
  *got = 0;
  Msg(LTF_TRACE_LF6, "%8.8lx : Read %x bytes of data",
      static_cast<unsigned long>(stream.Position()), length);
  if (data_ == Data::kConverted) {
    if (!LtfDataFits(*buffer, length)) return SVC_BAD_ARGUMENT;
    uint32_t copied = 0;
    uint32_t status =
        SvcRawReadFromAttributeBuffer(converted_, convertedRead_, length, buffer->data, &copied);
    // The whole block was handed over already: nothing more to give.
    if (status != SVC_OK && status != 2) return status;
    // Remembers how far the block was handed out, so the next call carries on from there.
    convertedRead_ += copied;
    *got = copied;
    return SVC_OK;
  }
  if (data_ == Data::kCompressed) {
    uint8_t sub[LTF6_SUBHEADER_BYTES];
    // Must come before the subtraction below, which would wrap for a record shorter than 20 bytes.
    if (recordLength_ < LTF6_SUBHEADER_BYTES) return LTF_STATUS_BAD_HEADER;
    uint32_t status = LtfReadFully(stream, buffer->options, sizeof sub, sub);
    if (status != SVC_OK) return status;
    // The caller's `length` is replaced by the one in the sub-header. With a record of 1000 bytes
    // it may be at most 980.
    length = bytes::GetU32(sub + 4);
    if (length > recordLength_ - LTF6_SUBHEADER_BYTES) return LTF_STATUS_BAD_HEADER;
    buffer->compType = 1;
    buffer->cmpSize = length;
    buffer->uncSize = bytes::GetU32(sub + 8);
    buffer->offset = bytes::GetU64(sub + 12);
  }
  // Tested after the sub-header was read, so a length taken from the medium is also held against
  // the data area before anything is written there.
  if (!LtfDataFits(*buffer, length)) return SVC_BAD_ARGUMENT;
  uint32_t status = LtfReadFully(stream, buffer->options, length, buffer->data);
  if (status != SVC_OK) return status;
  *got = length;
  return stream.SkipToSegment();
}
