// The device controller and data stream stand-in of the tests: what its forwarding calls, its
// service module (short name "zsd", never installed; built again as "zdr" with a service
// module's type) and the tests say to each other. The module serves the device controller's
// service id as instance "dcs" and the data stream's as instance "ods"; both share one script,
// one call log and one ticket table.
//
// Requests of the stand-in itself (little-endian bodies; ids beyond both services' tables):
//   CALL    0 u32 call id, 4 u64 handle the call names (device, data-stream task; 0 none),
//           12 u64 catalog task handle the call names (0 none), 20 u32 1 when a ticket
//           follows, 24 16 ticket (wire form), 40 u32 word count n, 44 n u64 words, then u32
//           blob length and the blob (texts, records). Answered with the scripted status; the
//           reply body is u32 word count, the words, u32 blob length and the blob.
//   SCRIPT  0 u32 call id, 4 u32 status, 8 u32 signal kind (0 none) sent after the call is
//           answered, 12 u64 the task whose ticket the signal logs in with (0: the call's
//           task), 20 u64 the task handle the signal names (0: the call's task), 28 u32 word
//           count n, the words, u32 blob length, the blob. Answers queue per call id; a call
//           with none queued answers 3 and reaches the log all the same.
//   CALLS   reply u32 count, then per call: u32 call id, u64 handle, u64 task, u32 word count,
//           the words, u32 blob length, the blob.
//   SIGNAL  0 u32 kind, 4 u64 task handle named in the record, 12 u64 the task whose ticket
//           logs in. Reply status: the catalog's answer (or the login's failure); body u32 the
//           answer word at 224.
//   SIGNALS reply u32 count, then per scripted signal sent: u32 kind, u64 task, u32 status,
//           u32 answer word.
//   RESET   forgets script, log, tickets and signals.
//   CONTROL 0 u32 drive control code, 4 16 catalog object id, 20 u64 argument, 28 u64 the task
//           whose ticket logs in: sends the code to the object as the device controller signals
//           a device element (the argument in variant 0). Reply status: the catalog's answer.
// Scans: each CALL of ZSD_CALL_ODS_SCAN_OBJECTS (words: connection, flags; blob: the path with
// its terminator) takes one scripted answer as one reply of the host: its blob is u32 record
// count, then the found objects as wire records, each padded to a multiple of 32 bytes; status
// 0 asks for the next reply, 2 ends the scan. An answer without a blob is a reply without
// records. ZSD_CALL_ODS_AUTHENTICATE carries the words connection and the ticket's issuing
// connection.
// Images: ZSD_CALL_DR_ALLOCATE_IMAGE (words flags, media kind) answers words {image handle}
// and the 2,048-byte header as its blob; ZSD_CALL_DR_GET_IMAGE_SIZE answers {size};
// ZSD_CALL_DR_READ_IMAGE (handle: the image; words offset, length) answers the image's bytes
// from the offset, ZsdImageByte of each position, as many as asked or as the answer's first
// word says, so an image of any size is read without scripting its content. A write to a
// device of more than ZSD_MAX_BLOB bytes carries the words mode, length and ZsdDigest of the
// data instead of the data.
// The data stream's own requests (ids 1 to 10) are decoded with its codec and logged as call
// ZSD_CALL_STREAM plus the id, the request's body (at most ZSD_MAX_BLOB bytes) as the blob
// and its fields as the words: SCAN operation, task, scan, flags; OBJECT operation, object,
// task, mode, flags, compression type, open argument; READ_OBJECT object; WRITE_OBJECT
// object, cmpSize, uncSize, ZsdDigest of the data; TASK message, task; ALLOCATE_TASK the job's
// two words, catalog task, view, job log, start time; RELEASE_TASK and RUN_BACKUP_TASK task,
// word; ALLOCATE_DUMMY_TASK view; RELEASE_DUMMY_TASK task. A request the codec refuses is
// logged and answered 36. An answer with a blob is sent as the reply's body as it stands
// (malformed replies included); one without is a well-formed reply from its words: SCAN the
// scan handle (word 0, else the request's) and no records, OBJECT the object handle at 24,
// READ_OBJECT word 0 bytes of ZsdImageByte behind an uncompressed header, WRITE_OBJECT the
// object, the task allocations the task handle (word 0), the others the header alone.
// An answer with the status ZSD_STATUS_DROP marks the connection dead inside the request and
// answers 47, as a peer that went away.
// The recovery image service (instance "drm", service 0x36070707) logs its requests as call
// ZSD_CALL_IMAGE plus the id: DRM_CONTROL with the words operation, flags, image, option and
// the body as the blob; DRM_READ_IMAGE with image, count, offset. Opening (operation 1) must
// be scripted: words {image handle, size}; the image then answers its size (operation 3),
// its extraction (4, 0 and nothing written), its release (2) and reads up to its size of the
// valid image ZsdImageByteOf that size without a script of their own; an image not open
// answers these 36. A scripted read answers a blob as the raw reply body, or words {n}: n
// bytes of that image (ZsdImageByte of an image not open) from the offset.
// The device controller's rescan, rescan status and virtual loader requests are served with
// their own ids and bodies and logged with call ids 0x100 plus the request id. An answer's first
// word for ADD_VLD or REMOVE_VLD holds the reply that many milliseconds.
#pragma once

#include <cstdint>

#include "dcs/device.h"
#include "dtb/image.h"
#include "sup/bytes.h"

enum : uint32_t {
  ZSD_REQUEST_CALL = 40,
  ZSD_REQUEST_SCRIPT = 41,
  ZSD_REQUEST_CALLS = 42,
  ZSD_REQUEST_SIGNAL = 43,
  ZSD_REQUEST_SIGNALS = 44,
  ZSD_REQUEST_RESET = 45,
  ZSD_REQUEST_CONTROL = 46,
  ZSD_CALL_HEAD_BYTES = 44,
  ZSD_MAX_WORDS = 64,
  ZSD_MAX_BLOB = 8192,
  ZSD_MAX_CALLS = 4096,
  // Call ids: a device control code as it is; a device controller request 0x100 plus its id;
  // the other device calls 0x200 on; the data stream's calls 0x300 on.
  ZSD_CALL_REQUEST = 0x100,
  ZSD_CALL_ALLOCATE_DEVICE = 0x201,
  ZSD_CALL_ALLOCATE_DEVICE_EX = 0x202,
  ZSD_CALL_RELEASE_DEVICE = 0x203,
  ZSD_CALL_RELEASE_DEVICE_EX = 0x204,
  ZSD_CALL_BIND_LOADER_DEVICES = 0x205,
  ZSD_CALL_ALLOCATE_LOADER = 0x206,
  ZSD_CALL_RELEASE_LOADER_EX = 0x207,
  ZSD_CALL_IS_CONNECTION_DEAD = 0x208,
  ZSD_CALL_MARK_CONNECTION_DEAD = 0x209,
  ZSD_CALL_OPEN_DEVICE = 0x20A,
  ZSD_CALL_PAD_TO_BLOCK = 0x20B,
  ZSD_CALL_WRITE_TO_DEVICE = 0x20C,
  ZSD_CALL_GET_ELEMENT_STATUS = 0x20D,
  ZSD_CALL_SET_LOADER_INIT_STATE = 0x20E,
  ZSD_CALL_IMPORT_MEDIA = 0x20F,
  ZSD_CALL_RESTORE_DATABASE = 0x210,
  ZSD_CALL_RUN_RSTVER_TASK = 0x211,
  ZSD_CALL_ODS_ALLOCATE_TASK = 0x301,
  ZSD_CALL_ODS_RELEASE_TASK = 0x302,
  ZSD_CALL_ODS_RUN_BACKUP_TASK = 0x303,
  ZSD_CALL_ODS_BACKUP_BEGIN = 0x304,
  ZSD_CALL_ODS_BACKUP_END = 0x305,
  ZSD_CALL_ODS_SNAP_BEGIN = 0x306,
  ZSD_CALL_ODS_SNAP_END = 0x307,
  ZSD_CALL_ODS_RESTORE_SELECTION = 0x308,
  ZSD_CALL_ODS_RESTORE_BEGIN = 0x309,
  ZSD_CALL_ODS_RESTORE_END = 0x30A,
  ZSD_CALL_ODS_VERIFY_BEGIN = 0x30B,
  ZSD_CALL_ODS_VERIFY_END = 0x30C,
  ZSD_CALL_ODS_ALLOCATE_SCAN = 0x30D,
  ZSD_CALL_ODS_SCAN_OBJECTS = 0x30E,
  ZSD_CALL_ODS_RELEASE_SCAN = 0x30F,
  ZSD_CALL_ODS_AUTHENTICATE = 0x310,
  ZSD_CALL_DR_ALLOCATE_IMAGE = 0x400,
  ZSD_CALL_DR_GET_IMAGE_SIZE = 0x401,
  ZSD_CALL_DR_READ_IMAGE = 0x402,
  ZSD_CALL_DR_RELEASE_IMAGE = 0x403,
  ZSD_CALL_STREAM = 0x500,
  ZSD_CALL_IMAGE = 0x600,
  ZSD_SERVICE_IMAGE = 0x36070707,
  ZSD_STATUS_DROP = 0x7FFF0001,
  ZSD_SCAN_RECORD_ALIGN = 32,
  ZSD_MAX_IMAGE_READ = 0x200000,
  ZSD_IMAGE_NO_BOOT_SECTOR = 0xFFFFFFFF,  // an image header's boot sector word naming none
};

// The stand-in image's byte at a position: not periodic in any power of two up to 64 KiB, so
// a piece read from the wrong offset shows.
inline uint8_t ZsdImageByte(uint64_t position) {
  return static_cast<uint8_t>(position * 7 + position / 65521);
}

// The stand-in's recovery image of `size` bytes at a position: a valid image, whose header
// names its data from the header's end to the image's end and no boot sector; every other
// byte is ZsdImageByte of its position. An image no larger than its header has no data.
inline uint8_t ZsdImageByteOf(uint64_t size, uint64_t position) {
  if (position < DTB_IMAGE_DATA_START || position >= DTB_IMAGE_BOOT_SECTOR + 4)
    return ZsdImageByte(position);
  const uint32_t length =
      size > DTB_IMAGE_HEADER_BYTES ? static_cast<uint32_t>(size - DTB_IMAGE_HEADER_BYTES) : 0;
  uint8_t header[DTB_IMAGE_BOOT_SECTOR + 4] = {};
  bytes::PutU32(header + DTB_IMAGE_DATA_START, DTB_IMAGE_HEADER_BYTES);
  bytes::PutU32(header + DTB_IMAGE_DATA_LENGTH, length);
  bytes::PutU32(header + DTB_IMAGE_BOOT_SECTOR, ZSD_IMAGE_NO_BOOT_SECTOR);
  return header[position];
}

// FNV-1a over the bytes.
inline uint64_t ZsdDigest(const uint8_t* data, uint64_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

// The call id a device controller request is logged with.
inline constexpr uint32_t ZsdRequestCall(uint32_t request) {
  return uint32_t{ZSD_CALL_REQUEST} + request;
}

// A GUID as two words, low half first, as the calls carry it.
inline uint64_t ZsdGuidWord(const SVC_GUID& id, int half) {
  return uint64_t{id.data[2 * half]} | uint64_t{id.data[2 * half + 1]} << 32;
}
inline SVC_GUID ZsdGuid(uint64_t low, uint64_t high) {
  return SVC_GUID{{static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
                   static_cast<uint32_t>(high), static_cast<uint32_t>(high >> 32)}};
}
