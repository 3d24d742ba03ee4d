// The reader of logical tape format version 6 media: it identifies a version 6 medium and
// translates each version 6 record into the version 7 record the device controller expects
// (stream begin, object begin and end, data), converting object attributes on the way.
//
// Record header LTF6_HEADER, 32 bytes, little-endian:
//    0 4 magic "F600" (0: no record)     4 4 stream number (0 to 31)
//    8 4 length of the record's body    12 4 tag "FBGN" "OBGN" "DATA" "OEND" "FEND" ...
//   16 4 "DATA": data kind (0 attribute block, 1 object data); "FEND": "FEND"
//   20 8 64-bit value                   28 4 not used
// A "DATA" body of a compressed object starts with a 20-byte sub-header:
//    0 4 not used   4 4 data length   8 4 uncompressed length   12 8 64-bit value
//
// Media header, within the bytes read at the medium's start:
//   32 4 "M600" or "D620"   36 256 media name   292 48 media password, stored form
//  340 4 creation time     356   4 "006M" or "026D"
//
// Old path (attribute tag 4): 0 u32 component count, then the components, each: 0 u32 class;
// 7 name space byte; 8 the name, terminated; padded to a multiple of 4 bytes.
#pragma once

#include <cstdint>

#include "dtb/path.h"
#include "ltf7rec.h"
#include "ltfstream.h"
#include "sup/attribute.h"

enum : uint32_t {
  LTF6_HEADER_BYTES = 32,
  LTF6_FORMAT_ID = 1,
  LTF6_SEGMENT_BYTES = 32,
  LTF6_STREAMS = 32,
  LTF6_TAG_AREA_BYTES = 65536,     // the most an "FBGN" body or one attribute holds
  LTF6_ATTRIBUTE_LIMIT = 1 << 20,  // the most an attribute block holds
  LTF6_PATH_BYTES = 4096,
  LTF6_SUBHEADER_BYTES = 20,
  LTF6_MEDIA_HEADER_BYTES = 360,
  LTF6_NAME_BYTES = 256,
  LTF6_PASSWORD_BYTES = 48,
  LTF6_MH_MAGIC = 32,
  LTF6_MH_NAME = 36,
  LTF6_MH_PASSWORD = 292,
  LTF6_MH_TIME = 340,
  LTF6_MH_TRAILER = 356,
  LTF6_GUID_WORD = 4101,
  LTF6_FILE_SYSTEM_TEXT = 0x2803AE,  // name of the file system component put between
                                     // a machine and its volume
};

inline constexpr uint32_t LTF6_MAGIC = LtfTag("F600");

struct LTF6_HEADER {
  uint32_t stream;
  uint32_t length;
  uint32_t tag;
  uint32_t value;
  uint64_t value64;
  uint32_t unused;
};

// 36 for fewer than 32 bytes, 4409 without "F600".
[[nodiscard]] uint32_t Lf6GetHeader(const uint8_t* bytes, uint32_t size, LTF6_HEADER* header);
// 4014 for a medium that is not version 6 (magics, texts not ending in their fields).
[[nodiscard]] uint32_t Lf6DecodeMediaHeader(const uint8_t* bytes, uint32_t size,
                                            LTF_MEDIA_INFO* info);

// The reading control of one open device.
class Lf6Reader {
 public:
  // 14 when the control or its buffers cannot be had; `*reader` null then. The control lives in
  // the kernel's memory under the tag "Lf6: LTF Control" and goes with Release.
  [[nodiscard]] static uint32_t Create(Lf6Reader** reader);
  // With its attribute buffers; an absent control is fine.
  static void Release(Lf6Reader* reader);
  Lf6Reader(const Lf6Reader&) = delete;
  Lf6Reader& operator=(const Lf6Reader&) = delete;

  // Reads the next record and puts its translation in the buffer's record fields (tag 0 when
  // the record has none); 0 and an empty record at the end of the recorded data. 4409 for a
  // record without "F600", with a stream number of 32 or more, an "FBGN" body above 64 KiB or
  // an attribute block above 1 MiB.
  [[nodiscard]] uint32_t ReadHeader(LtfStream& stream, LTF_BUFFER* buffer);
  // The data of the record last read: converted attributes from the reader, compressed data
  // behind its sub-header, else `length` bytes of the stream. 36 for data beyond the data
  // area; `*got` the bytes put there.
  [[nodiscard]] uint32_t ReadData(LtfStream& stream, LTF_BUFFER* buffer, uint32_t length,
                                  uint32_t* got);

  // Converts the old attribute block `bytes` into current attributes; `*dropped` when the
  // object's class or path cannot be mapped. 4409 for a damaged block.
  [[nodiscard]] uint32_t Convert(const uint8_t* bytes, uint32_t size, bool* dropped);
  SVC_ATTRIBUTE_BUFFER* converted() const { return converted_; }

 private:
  enum class Data { kStream, kConverted, kCompressed };

  Lf6Reader() = default;
  ~Lf6Reader();
  uint32_t ConvertOld(bool* dropped);
  uint32_t ReadAttributes(LtfStream& stream, uint32_t options, uint32_t length, bool* dropped);
  uint32_t Translate(LtfStream& stream, const LTF6_HEADER& header, LTF_BUFFER* buffer);
  bool RebuildPath(const uint8_t* old, uint32_t size);

  SVC_ATTRIBUTE_BUFFER* old_ = nullptr;
  SVC_ATTRIBUTE_BUFFER* converted_ = nullptr;
  uint8_t* tagArea_ = nullptr;
  _tagDTBPATH* path_ = nullptr;
  uint64_t objectSize_[LTF6_STREAMS] = {};
  bool dropped_[LTF6_STREAMS] = {};
  uint32_t oldClass_ = 0;
  bool compressed_ = false;
  Data data_ = Data::kStream;
  uint32_t recordLength_ = 0;
  uint32_t convertedRead_ = 0;
};

// The open of a version 6 medium by the low byte of the mode: 1 (read) makes the reading
// control; 2 and 3 (write) answer 3, version 6 media are not written; other modes 0.
[[nodiscard]] uint32_t Lf6Open(uint32_t mode, Lf6Reader** reader);
