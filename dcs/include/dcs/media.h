// The device controller's media record DCSMED, 4,540 bytes, little-endian: the media section of
// a drive's record as GET_MEDIA_PARAM returns it, FORMAT carries it and SIGNAL_NEW_MEDIA hands
// it to the catalog. Ranges the service keeps are copied unchanged.
//
//      0    8 kept by the service          8    4 media type code
//     12    4 logical format number       16   32 kept by the service
//     48    4 physical format             52    4 encryption mode
//     56    4 encryption algorithm        60   12 kept by the service
//     72  384 encryption key text        456  512 media password, scrambled
//    968 1072 kept by the service       2040    4 format value 1 (clients send 0)
//   2044    8 format value 2 (clients 0) 2052    4 time of the last format
//   2056   16 media GUID                2072   16 media set GUID given at format time
//   2088    4 kept by the service       2092   16 media object id in the catalog
//   2108 2048 kept by the service       4156  256 media name
//   4412  128 one-time text
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  DCS_MEDIA_RECORD_BYTES = 4540,
  DCS_MEDIA_KEY_TEXT_BYTES = 384,
  DCS_MEDIA_PASSWORD_BYTES = 512,
  DCS_MEDIA_NAME_BYTES = 256,
  DCS_MEDIA_ONE_TIME_TEXT_BYTES = 128,
};

struct DCSMED {
  uint8_t kept0[8];
  uint32_t mediaType;
  uint32_t logicalFormat;
  uint8_t kept16[32];
  uint32_t physicalFormat;
  uint32_t encryptionMode;
  uint32_t encryptionAlgorithm;
  uint8_t kept60[12];
  char keyText[DCS_MEDIA_KEY_TEXT_BYTES];
  uint8_t password[DCS_MEDIA_PASSWORD_BYTES];
  uint8_t kept968[1072];
  uint32_t formatValue1;
  uint64_t formatValue2;
  uint32_t formatTime;
  SVC_GUID mediaGuid;
  SVC_GUID mediaSetGuid;
  uint8_t kept2088[4];
  SVC_GUID mediaObjectId;
  uint8_t kept2108[2048];
  char name[DCS_MEDIA_NAME_BYTES];
  char oneTimeText[DCS_MEDIA_ONE_TIME_TEXT_BYTES];
};

// Wire byte order: the three ids are handed to the kernel's id converter; every build is
// little-endian, so nothing changes.
SUP_EXPORT void DcsClsByteOrder_DCSMED(DCSMED* record);
// Codecs over DCS_MEDIA_RECORD_BYTES bytes: 36 when `capacity` or `size` is shorter; the
// output is not written then. Texts travel as their whole fields.
SUP_STATUS DcsClsPut_DCSMED(const DCSMED* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DcsClsGet_DCSMED(const uint8_t* bytes, uint32_t size, DCSMED* record);
