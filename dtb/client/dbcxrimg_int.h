// Internal side of the recovery image client: the image handle's record and the hive that a
// refresh writes before it takes the stored image's place.
#pragma once

#include <cstdint>

#include "dtb/image.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_HIVE_IMAGE_REFRESH = 0xF0C,  // the new copy, until it is complete
  DTB_IMAGE_COPY_BLOCK = 512 * 1024,
  DTB_IMAGE_MEDIA_BLOCK = 1024 * 1024,
  DTB_IMAGE_OPEN_WRITE = 0x86F,
  DTB_IMAGE_OPEN_READ = 5,
  DTB_IMAGE_FLAG_OPTICAL = 0x1,  // handle flags bit set for media kind 2
  DTB_IMAGE_DEVICE_TRIES = 4,
  DTB_IMAGE_DEVICE_RETRY_MS = 1000,
  DTB_TRACE_IMAGE = 401,
};

// The image handle's object (kernel handle type 0xE0001, tag "Dtb: Image handle").
struct DTB_IMAGE_RECORD {
  SVC_HANDLE view;
  SVC_GUID machine;
  uint8_t header[DTB_IMAGE_HEADER_BYTES];
  uint32_t flags;  // the caller's, plus 1 for optical media
  uint64_t hive;
};

// Overwrites the flag byte in `buffer` (the image bytes from `offset`, `length` of them) when
// the range holds the boot sector's byte 440 of the image that `header` describes.
void PrvApplyBootFlag(const uint8_t* header, uint32_t flags, uint32_t offset, uint32_t length,
                      uint8_t* buffer);
