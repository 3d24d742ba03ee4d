// The device controller's media record DCSMED, 4,540 bytes, little-endian: the media section of
// a drive's record as GET_MEDIA_PARAM returns it, FORMAT carries it and SIGNAL_NEW_MEDIA hands
// it to the catalog. Every byte belongs to exactly one field:
//
//      0    4 header revision              4    4 segment size
//      8    4 media type code (boot kind) 12    4 logical format number
//     16    4 compression (1 on, 2 off)   20    4 block size
//     24    4 maximum block size          28    4 minimum block size
//     32    4 format word 1               36    4 format word 2
//     40    4 boot-image block (~0 none)  44    4 kept by the service
//     48    4 physical format (family)    52    4 encryption mode
//     56    8 encryption algorithm id     64    4 key bits
//     68    4 media kind (75 tape, 25 disk, 50 optical)
//     72  384 encryption key text        456  512 media password, scrambled
//    968 1024 the medium's second block  1992   32 media type text
//   2024    8 remaining capacity (~0 unknown)
//   2032    8 capacity                  2040    4 format value 1 (clients send 0)
//   2044    8 format value 2 (clients 0) 2052    4 time of the last format
//   2056   16 media GUID                2072   16 media set GUID given at format time
//   2088    4 media status              2092   16 media object id in the catalog
//   2108 2048 the medium's first block  4156  256 media name
//   4412  128 one-time text
// The service fills the words a client does not set; a client copies them unchanged.
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  DCS_MEDIA_RECORD_BYTES = 4540,
  DCS_MEDIA_KEY_TEXT_BYTES = 384,
  DCS_MEDIA_PASSWORD_BYTES = 512,
  DCS_MEDIA_NAME_BYTES = 256,
  DCS_MEDIA_ONE_TIME_TEXT_BYTES = 128,
  DCS_MEDIA_BLOCK_COPY_BYTES = 1024,
  DCS_MEDIA_FIRST_BLOCK_BYTES = 2048,
  DCS_MEDIA_TYPE_TEXT_BYTES = 32,
  DCS_MEDIA_NO_BOOT_BLOCK = 0xFFFFFFFF,
};

struct DCSMED {
  uint32_t headerRevision;
  uint32_t segmentSize;
  uint32_t mediaType;
  uint32_t logicalFormat;
  uint32_t compression;
  uint32_t blockSize;
  uint32_t maximumBlockSize;
  uint32_t minimumBlockSize;
  uint32_t formatWord1;
  uint32_t formatWord2;
  uint32_t bootBlock;  // ~0: none
  uint32_t kept44;
  uint32_t physicalFormat;
  uint32_t encryptionMode;
  uint64_t encryptionAlgorithm;
  uint32_t keyBits;
  uint32_t mediaKind;
  char keyText[DCS_MEDIA_KEY_TEXT_BYTES];
  uint8_t password[DCS_MEDIA_PASSWORD_BYTES];
  uint8_t secondBlock[DCS_MEDIA_BLOCK_COPY_BYTES];
  char mediaTypeText[DCS_MEDIA_TYPE_TEXT_BYTES];
  // Beside the capacity: the catalog takes both from here at format and import.
  uint64_t remainingCapacity;
  uint64_t capacity;
  uint32_t formatValue1;
  uint64_t formatValue2;
  uint32_t formatTime;
  SVC_GUID mediaGuid;
  SVC_GUID mediaSetGuid;
  uint32_t mediaStatus;
  SVC_GUID mediaObjectId;
  uint8_t firstBlock[DCS_MEDIA_FIRST_BLOCK_BYTES];
  char name[DCS_MEDIA_NAME_BYTES];
  char oneTimeText[DCS_MEDIA_ONE_TIME_TEXT_BYTES];
};

// Wire byte order: the three ids are handed to the kernel's id converter; every build is
// little-endian, so nothing changes.
SUP_EXPORT void DcsClsByteOrder_DCSMED(DCSMED* record);
// Codecs over DCS_MEDIA_RECORD_BYTES bytes: 36 when `capacity` or `size` is shorter; the
// output is not written then. Texts travel as their whole fields, unchecked: a receiver that
// takes the record from outside checks them with DcsClsCheckTexts_DCSMED.
SUP_STATUS DcsClsPut_DCSMED(const DCSMED* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DcsClsGet_DCSMED(const uint8_t* bytes, uint32_t size, DCSMED* record);
// 36 unless the key text, media type text, media name and one-time text each end inside their
// field.
SUP_STATUS DcsClsCheckTexts_DCSMED(const DCSMED* record);
