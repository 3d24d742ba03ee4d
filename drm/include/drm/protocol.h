// The recovery image service's requests (service 0x36070707), as its client writes them and
// reads their replies, and their codecs. Offsets count from the start of the packet: bytes 0
// to 19 are the kernel's packet header. Numbers are little-endian; the ticket travels as u64
// issuer, u64 connection, u32 check1, u32 check2.
//
//  DRM_CONTROL (1)     rq 20 u32 operation (1 open, 2 release, 3 size, 4 extract)
//                      24 u32 image flags (op 1)  28 u64 image (ops 2-4)  36 u32 0
//                      40 u32 extract option (op 4)  44 4096 destination path (op 4)
//                      4140 24 ticket of the caller's catalog view (op 1); len 4164
//                      rp 28 u64 image (op 1)  36 u32 image size (op 3); len 40
//  DRM_READ_IMAGE (2)  rq 20 u64 image  28 u32 bytes wanted  32 u32 offset; len 36
//                      rp 20 u32 bytes read  24 the bytes; len 24 + bytes read
//
// Codecs as the other protocols': encoders write the body (unused bytes zero) and hand back
// the length; decoders take the bytes received and give 36, output unwritten, when they are
// fewer than the layout, a text does not end in its field, or a count runs past them.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/ticket.h"

enum : uint32_t {
  DRM_SERVICE_ID = 0x36070707,
  DRM_REQUEST_CONTROL = 1,
  DRM_REQUEST_READ_IMAGE = 2,
  DRM_REQUEST_SLOTS = 3,
  DRM_OPERATION_OPEN = 1,
  DRM_OPERATION_RELEASE = 2,
  DRM_OPERATION_SIZE = 3,
  DRM_OPERATION_EXTRACT = 4,
  DRM_PATH_BYTES = 4096,
  DRM_CONTROL_REQUEST_BYTES = 4164,
  DRM_CONTROL_REPLY_BYTES = 40,
  DRM_READ_IMAGE_REQUEST_BYTES = 36,
  DRM_READ_IMAGE_REPLY_FIXED_BYTES = 24,
  DRM_IMAGE_FIRST_BLOCK_BYTES = 2048,
  DRM_IMAGE_POINTER_OFFSET = 12,  // u32 of the first block that, plus 440, gives the patched byte
  DRM_IMAGE_PATCH_DISTANCE = 440,
  DRM_IMAGE_NO_POINTER = 0xFFFFFFFF,
  DRM_IMAGE_KIND_OPTICAL = 2,  // the kind that sets bit 0 of the image flags
};

struct DRM_CONTROL_REQUEST {
  uint32_t operation;
  uint32_t flags;
  SVC_HANDLE image;
  uint32_t option;
  char path[DRM_PATH_BYTES];
  _tagDTBTKT ticket;
};

struct DRM_CONTROL_REPLY {
  SVC_HANDLE image;
  uint32_t size;
};

struct DRM_READ_IMAGE_REQUEST {
  SVC_HANDLE image;
  uint32_t count;
  uint32_t offset;
};

// A READ_IMAGE reply's count; the bytes follow at 24.
struct DRM_READ_IMAGE_REPLY {
  uint32_t count;
};

SUP_STATUS DrmPutRequest_CONTROL(const DRM_CONTROL_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                 uint32_t* length);
SUP_STATUS DrmGetRequest_CONTROL(const uint8_t* packet, uint32_t length, DRM_CONTROL_REQUEST* out);
SUP_STATUS DrmPutReply_CONTROL(const DRM_CONTROL_REPLY* in, uint32_t capacity, uint8_t* packet,
                               uint32_t* length);
SUP_STATUS DrmGetReply_CONTROL(const uint8_t* packet, uint32_t length, DRM_CONTROL_REPLY* out);
SUP_STATUS DrmPutRequest_READ_IMAGE(const DRM_READ_IMAGE_REQUEST* in, uint32_t capacity,
                                    uint8_t* packet, uint32_t* length);
SUP_STATUS DrmGetRequest_READ_IMAGE(const uint8_t* packet, uint32_t length,
                                    DRM_READ_IMAGE_REQUEST* out);
// The bytes stand at 24 already; the count must fit `capacity`.
SUP_STATUS DrmPutReply_READ_IMAGE(const DRM_READ_IMAGE_REPLY* in, uint32_t capacity,
                                  uint8_t* packet, uint32_t* length);
// 36 also for a count above `asked` or beyond the bytes received.
SUP_STATUS DrmGetReply_READ_IMAGE(const uint8_t* packet, uint32_t length, uint32_t asked,
                                  DRM_READ_IMAGE_REPLY* out);
