// Records of the logical tape format version 7, their codecs, and the reads of headers and
// data. All integers little-endian; texts UTF-8 and terminated inside their field.
//
// Block header LTF7_HEADER, 64 bytes, the start of every record:
//    0 4 magic "F700"                 4 4 sequence (0 in "MHDR" and "TyrC")
//    8 4 tag "MHDR" "TyrC" "OHDR" "DRIM"
//   12 4 body length: 386 "MHDR", 960 "TyrC", bytes to pass over after "DRIM", 0 "OHDR"
//   16 4 "OHDR": record tag (a stream record tag or "BSES" "ESES" "CSES")
//   20 4 "OHDR": logStrId (the session number in "BSES")
//   24 4 "OHDR": phyStrId        28 4 "OHDR": compType      32 4 0
//   36 4 "MHDR"/"TyrC": body length; "OHDR": cmpSize, the data bytes that follow
//   40 4 "MHDR"/"TyrC": body length; "OHDR": uncSize
//   44 8 "OHDR": offset          52 4 "MHDR"/"TyrC": build version of the writer
//   56 4 "MHDR"/"TyrC": header revision (3 when written)    60 4 0
//
// Media header "MHDR", 450 bytes (zero where no field is):
//    0  64 block header            64   4 "M700"
//   68 257 media name             325  65 media password check text (below)
//  390   4 hardware compression: 1 on, 2 off
//  394   4 encryption mode: 0 none, 1 by the encryption driver, 2 by the drive
//  398   4 media value A          402  16 media GUID
//  418  16 previous medium of the span (zero: first)
//  434   4 creation time          438   8 media value B        446 4 "007M"
//
// Encryption record "TyrC", 1024 bytes: 0 64 block header; 64 4 guard 0xBEEFDEAD; 68 952 key
// record of the encryption driver (opaque here); 1020 4 guard 0xDEADFEEB; the rest zero.
//
// Object header "OHDR" and session markers: the block header alone. Boot image header "DRIM":
// the block header with sequence and body length, all else 0; its body length is 16,320 (the
// rest of the 0xB000-byte ISO header area behind the header at 0x7000) plus the image in whole
// 2048-byte sectors.
//
// The password field holds "$pbkdf2-sha256$" + 16 hex digits of salt + "$" + 32 hex digits of
// PBKDF2-HMAC-SHA256 (LTF7_PASSWORD_ITERATIONS rounds) over the password's stored form, so a
// medium never carries a password that can be turned back. Media of header revision 0 hold
// the stored form itself.
#pragma once

#include <cstdint>

#include "ltfstream.h"
#include "sup/base.h"

enum : uint32_t {
  LTF7_HEADER_BYTES = 64,
  LTF7_MEDIA_HEADER_BYTES = 450,
  LTF7_MEDIA_BODY_BYTES = 386,
  LTF7_KEY_RECORD_BYTES = 1024,
  LTF7_KEY_BODY_BYTES = 960,
  LTF7_KEY_BYTES = 952,
  LTF7_NAME_BYTES = 257,
  LTF7_PASSWORD_BYTES = 65,
  LTF7_FORMAT_ID = 4,
  LTF7_REVISION = 3,
  LTF7_SEGMENT_BYTES = 64,
  LTF7_GUARD_FRONT = 0xBEEFDEAD,
  LTF7_GUARD_BACK = 0xDEADFEEB,
  LTF7_SECTOR_BYTES = 2048,
  LTF7_BOOT_AREA_REST = 16320,  // 0xB000 - 0x7000 - 64
  LTF7_PASSWORD_ITERATIONS = 20000,
  LTF7_CANDIDATE_BYTES = 128,
};

// Offsets of the media header and encryption record fields.
enum : uint32_t {
  LTF7_MH_MAGIC = 64,
  LTF7_MH_NAME = 68,
  LTF7_MH_PASSWORD = 325,
  LTF7_MH_COMPRESSION = 390,
  LTF7_MH_MODE = 394,
  LTF7_MH_VALUE_A = 398,
  LTF7_MH_GUID = 402,
  LTF7_MH_PREVIOUS = 418,
  LTF7_MH_TIME = 434,
  LTF7_MH_VALUE_B = 438,
  LTF7_MH_TRAILER = 446,
  LTF7_KR_GUARD_FRONT = 64,
  LTF7_KR_KEY = 68,
  LTF7_KR_GUARD_BACK = 1020,
};

inline constexpr uint32_t LTF7_MAGIC = LtfTag("F700");
inline constexpr uint32_t LTF7_TAG_MEDIA = LtfTag("MHDR");
inline constexpr uint32_t LTF7_TAG_KEY = LtfTag("TyrC");
inline constexpr uint32_t LTF7_TAG_OBJECT = LtfTag("OHDR");
inline constexpr uint32_t LTF7_TAG_BOOT = LtfTag("DRIM");
inline constexpr uint32_t LTF7_BODY_MAGIC = LtfTag("M700");
inline constexpr uint32_t LTF7_TRAILER_MAGIC = LtfTag("007M");
inline constexpr uint32_t LTF7_BEGIN_SESSION = LtfTag("BSES");
inline constexpr uint32_t LTF7_END_SESSION = LtfTag("ESES");
inline constexpr uint32_t LTF7_CONTINUATION = LtfTag("CSES");

// The block header's words; the magic is implied.
struct LTF7_HEADER {
  uint32_t sequence;
  uint32_t tag;
  uint32_t bodyLength;
  uint32_t recordTag;
  uint32_t logStrId;
  uint32_t phyStrId;
  uint32_t compType;
  uint32_t word32;
  uint32_t cmpSize;
  uint32_t uncSize;
  uint64_t offset;
  uint32_t buildVersion;
  uint32_t revision;
  uint32_t word60;
};

// The media header's fields; the block header is built from the lengths and versions.
struct LTF7_MEDIA_HEADER {
  LTF7_HEADER header;
  char name[LTF7_NAME_BYTES];
  char password[LTF7_PASSWORD_BYTES];
  uint32_t compression;
  uint32_t encryptionMode;
  uint32_t valueA;
  SVC_GUID mediaGuid;
  SVC_GUID previousGuid;
  uint32_t creationTime;
  uint64_t valueB;
};

struct LTF7_KEY_RECORD {
  LTF7_HEADER header;
  uint8_t key[LTF7_KEY_BYTES];
};

// What a decoded media header gives the media-parameter record (version 7 and version 6
// media alike); the device controller's glue copies it into its record.
struct LTF_MEDIA_INFO {
  uint32_t formatId;
  uint32_t revision;
  uint32_t segmentSize;
  uint32_t compression;
  uint32_t encryptionMode;
  uint32_t valueA;
  uint64_t valueB;
  uint32_t creationTime;
  SVC_GUID mediaGuid;
  SVC_GUID previousGuid;
  char name[LTF7_NAME_BYTES];
  char password[LTF7_PASSWORD_BYTES];
  uint32_t formatWord1;  // 0x30003 on version 7 media
  uint32_t formatWord2;  // 8 below revision 3, 128 from it
  uint32_t hasKey;       // 1 when `key` holds the encryption record's key record
  uint8_t key[LTF7_KEY_BYTES];
};

struct DCSMED;
// Copies what a decoded media header gives into the media-parameter record: format, revision,
// segment size, compression, encryption mode, the format words and values, time, GUID, the
// name (its first `nameBytes` at most) and the stored password form (`passwordBytes`). The key
// record is the caller's to copy.
void LtfPutMediaInfo(const LTF_MEDIA_INFO& info, uint32_t nameBytes, uint32_t passwordBytes,
                     DCSMED* media);

// Codecs. Puts write exactly the record's bytes into `capacity` bytes (36 when short, nothing
// written then); gets refuse fewer bytes than the record (36), a header without "F700"
// (4409), a media header without "M700"/"007M" or with a text not ending in its field, and an
// encryption record below revision 2 or with a bad guard (4014).
[[nodiscard]] uint32_t Lf7PutHeader(const LTF7_HEADER& header, uint32_t capacity, uint8_t* bytes);
[[nodiscard]] uint32_t Lf7GetHeader(const uint8_t* bytes, uint32_t size, LTF7_HEADER* header);
[[nodiscard]] uint32_t Lf7PutMediaHeader(const LTF7_MEDIA_HEADER& record, uint32_t capacity,
                                         uint8_t* bytes);
[[nodiscard]] uint32_t Lf7GetMediaHeader(const uint8_t* bytes, uint32_t size,
                                         LTF7_MEDIA_HEADER* record);
[[nodiscard]] uint32_t Lf7PutKeyRecord(const LTF7_KEY_RECORD& record, uint32_t capacity,
                                       uint8_t* bytes);
[[nodiscard]] uint32_t Lf7GetKeyRecord(const uint8_t* bytes, uint32_t size,
                                       LTF7_KEY_RECORD* record);

// Builders of the records the formatter writes. The media header's password field gets the
// check text of `storedPassword` (the media-parameter record's form, at most `storedSize`
// bytes; empty: no password); 36 for a text that does not end inside `storedSize`.
[[nodiscard]] uint32_t Lf7BuildMediaHeader(const LTF_MEDIA_INFO& info, const char* storedPassword,
                                           uint32_t storedSize, uint32_t buildVersion,
                                           LTF7_MEDIA_HEADER* record);
void Lf7BuildKeyRecord(const uint8_t* key, uint32_t buildVersion, LTF7_KEY_RECORD* record);
// An object header or session marker from the buffer's record fields.
void Lf7BuildObjectHeader(const LTF_BUFFER& buffer, uint32_t sequence, LTF7_HEADER* header);
void Lf7BuildContinuation(uint32_t sequence, LTF7_HEADER* header);
// 36 when the image's sectors do not fit the 32-bit body length.
[[nodiscard]] uint32_t Lf7BuildBootImageHeader(uint32_t sequence, uint64_t imageBytes,
                                               LTF7_HEADER* header);

// Decodes the 450 bytes of the media header and the 1024 that follow it. 4014 for a medium
// that is not version 7 or whose encryption record does not check; the key record is taken
// only when the encryption mode is not 0.
[[nodiscard]] uint32_t Lf7DecodeMediaHeader(const uint8_t* header, uint32_t headerSize,
                                            const uint8_t* keyRecord, uint32_t keySize,
                                            LTF_MEDIA_INFO* info);

// The password check text of a stored form: 36 for a text not ending inside `storedSize`, the
// random source's failure as 36 too; an empty text gives an empty field.
[[nodiscard]] uint32_t Lf7SealPassword(const char* storedPassword, uint32_t storedSize,
                                       char* field);
// 0 when the medium has no password or the candidate (at most 128 bytes) matches it, else
// 4412. Revision 0 media hold the stored form: the candidate arrives in transport form and is
// decoded and stored again before the compare. Compares run in constant time.
[[nodiscard]] uint32_t Lf7CheckPassword(const char* field, uint32_t revision,
                                        const char* candidate);

// Reads the next header into the buffer's record fields: all zero and 0 at the end of the
// recorded data (first word 0); 4409 (with a CRITICAL line) for another word than "F700";
// a boot image is passed over and read as an empty header; "BSES" sets `*session` to its
// number, "ESES" clears it. The stream's failures are returned as they come.
[[nodiscard]] uint32_t Lf7ReadHeader(LtfStream& stream, LTF_BUFFER* buffer, uint32_t* session);
// Reads `length` data bytes into the buffer's data area and passes over to the next segment;
// 36 for a length beyond the data area. `*got` the bytes read.
[[nodiscard]] uint32_t Lf7ReadData(LtfStream& stream, LTF_BUFFER* buffer, uint32_t length,
                                   uint32_t* got);
