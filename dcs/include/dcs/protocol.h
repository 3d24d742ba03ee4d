// The device controller's requests (service 0x34050505): request ids, control codes, the byte
// layout of every request and reply body, and their codecs. Offsets count from the start of the
// packet: bytes 0 to 19 are the kernel's packet header, the body starts at 20. Numbers are
// little-endian, fields packed; object ids travel as four u32 words, texts are UTF-8 and end
// inside their field.
//
// Request (id) and reply bodies; "len" is the least packet length a receiver takes:
//  ALLOCATE (2)        rq 20 u32 kind  24 16 object id  40 24 ticket  64 u64 task
//                      72 u32 reservation key; len 76.  rp 20 u64 device  28 u32 allocated; len 32
//  RELEASE (3)         rq 20 u32 kind  24 u64 device  32..75 not read; len 76.  rp header only
//  CONTROL_OBJECT (4)  rq 20 u64 device  28 u32 code  32 20 variants; len 512
//                      rp 20 the 20 variants; len 500
//  FORMAT (5)          rq 20 u64 device  28 u32 flags  32 16 folder  48 DCSMED; len 4588
//                      rp 20 16 media object id; len 36
//  GET_MEDIA_PARAM (6) rq 20 u64 device; len 28.  rp 20 DCSMED; len 4560
//  GET_ELEMENT_STATUS (7) rq 20 u32 element  24 u64 device; len 32
//                      rp 20 u32 first  24 u32 second  28 64 status text; len 92
//  GET_DEVICE_RESCAN_STATUS (8) rq no body; len 20.  rp 20 u32 pending; len 32
//  READ (9), WRITE (10), LTF_READ (11), LTF_WRITE (12): the data header, data at 92
//                      20 u64 device  28 u64 frame position  36 16 media object id
//                      52 u32 data rate  56 u32 mode  60 32 SYSDATA (tag 60, logStrId 64,
//                      phyStrId 68, compType 72, cmpSize 76, uncSize 80, u64 offset 84)
//                      READ rq len 100 (76: bytes wanted); rp data at 92, 80: bytes read
//                      WRITE rq data at 92, cmpSize bytes; rp 52, 80 bytes written; len 100
//                      LTF_READ rq len 100; rp data at 92, cmpSize bytes
//                      LTF_WRITE rq data at 92, cmpSize bytes; rp 28, 36, 52; len 116
//  ADD_VLD (13), REMOVE_VLD (14), GET_VLD_DEFAULT_CONFIG (23)
//                      rq 20 256 virtual loader name; len 276
//                      GET_VLD_DEFAULT_CONFIG rp 20 3056 configuration record; len 3076
//  GET_TAPE_ALERTS (15) rq 20 u64 device  28 u32 flags; len 32
//                      rp 20 64 drive entries  788 64 loader entries (12 bytes: code,
//                      severity, time); len 1556
//  IMPORT (16)         rq 20 u64 device  28 u64 task  36 u64 job log  44 16 job  60 u32 flags
//                      64 16 target  80 128 password, scrambled  208 384 passphrase; len 592
//  RSTDTB (17)         rq 20 u64 device  28 u64 task  36 16 job  52 u32 flags
//                      56 128 password  184 384 passphrase; len 568
//                      IMPORT and RSTDTB rp 20 512 text; len 532
//  COPY (18)           rq 20 u64 device  28 u64 task  36 16 job  52 8 start position
//                      60 16 destination drive  76 u32 flags; len 80
//  RESCAN_DEVICES (19) rq 20 u32 1; len 24
//  RSTVER (20)         rq 20 u64 device  28 u64 task  36 u64 view  44 u64 job log
//                      52 u32 start time  56 24 ticket  80 u32 job class  84 16 job
//                      100 16 drive  116 16 media; len 132
//  IDENTIFY (21)       rq 20 u64 device; len 28
//                      rp 20 16 media object id  36 256 name  292 512 password block; len 804
//  BIND_PHY_MEDIA_ID (22) rq 20 u64 device; len 28
//  BIND_DEVICES (24), GET_ALLOC_COUNT (25) rq 20 16 loader object id; len 36
//                      GET_ALLOC_COUNT rp 20 u32 count; len 24
//  ENUM_VTC_INFO (26)  rq 20 u64 device; len 28
//                      rp 20 u32 count  24 count + 1 records of 428; len 24 + 428 (count + 1)
//  IMPORT_VTC (27), EXPORT_VTC (28), REPAIR_VTC (29) rq 20 u64 device  28 16 cartridge; len 44
//  DELETE_VTC (30)     rq 20 u64 device  28 u32 flags  32 16 cartridge; len 48
//  MAKE_MEDIA_BOOTABLE (31) rq 20 u64 device  28 u32 format when needed; len 32
//  QUERY (1) is answered unchanged; replies not listed are the header alone (len 20).
//
// Variant, 24 bytes: 0 u32 type  4 u32 reserved  8 16 value (32-bit numbers in its first 4
// bytes, 64-bit and handles in its first 8, object ids all 16). Type 107 (a data pointer) has
// no meaning between processes: it travels with a zero value and is never followed.
// Ticket, 24 bytes: 0 u64 issuer  8 u64 connection  16 u32 check1  20 u32 check2.
// Virtual cartridge record _tagVTCINFO, 428 bytes: 0..43 the sender's list item header, zero
// on the wire  44 256 name  300 16 cartridge GUID  316 u32 extents  320 u32 storage slot
// 324 u32 foreign  328 u32 degraded  332 u32 reason  336 4 x (u32 extents, u32 degraded,
// u32 reason) per storage folder  384..419 the sender's extent list head, zero on the wire
// 420 u32 storage folder of extent 0  424 u32 first cluster.
//
// What replies never carry: IDENTIFY's password block (292..803) and the text of an IMPORT or
// RSTDTB answered 6026 travel as zeros; GET_MEDIA_PARAM's record travels with its key text
// (72), password (456) and the medium's block copies (968..1991, 2108..4155) zero.
//
// Codecs: `packet` is the whole packet, header included; an encoder writes the body only
// (bytes 20 to the reply length, unused bytes zero) and hands back the length to set; 36 when
// `capacity` cannot hold it, nothing written. A decoder takes `length`, the bytes received:
// 36 when they are fewer than the request needs, a text does not end inside its field, a data
// count runs past the bytes received or a variant is a pointer kind; the output is not written
// then.
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "sup/base.h"
#include "sup/sysdata.h"
#include "sup/ticket.h"
#include "sup/variant.h"

enum : uint32_t {
  DCS_SERVICE_ID = 0x34050505,
  // Request ids; slot 0 of the table is empty.
  DCS_REQUEST_QUERY = 1,
  DCS_REQUEST_ALLOCATE = 2,
  DCS_REQUEST_RELEASE = 3,
  DCS_REQUEST_CONTROL_OBJECT = 4,
  DCS_REQUEST_FORMAT = 5,
  DCS_REQUEST_GET_MEDIA_PARAM = 6,
  DCS_REQUEST_GET_ELEMENT_STATUS = 7,
  DCS_REQUEST_GET_DEVICE_RESCAN_STATUS = 8,
  DCS_REQUEST_READ = 9,
  DCS_REQUEST_WRITE = 10,
  DCS_REQUEST_LTF_READ = 11,
  DCS_REQUEST_LTF_WRITE = 12,
  DCS_REQUEST_ADD_VLD = 13,
  DCS_REQUEST_REMOVE_VLD = 14,
  DCS_REQUEST_GET_TAPE_ALERTS = 15,
  DCS_REQUEST_IMPORT = 16,
  DCS_REQUEST_RSTDTB = 17,
  DCS_REQUEST_COPY = 18,
  DCS_REQUEST_RESCAN_DEVICES = 19,
  DCS_REQUEST_RSTVER = 20,
  DCS_REQUEST_IDENTIFY = 21,
  DCS_REQUEST_BIND_PHY_MEDIA_ID = 22,
  DCS_REQUEST_GET_VLD_DEFAULT_CONFIG = 23,
  DCS_REQUEST_BIND_DEVICES = 24,
  DCS_REQUEST_GET_ALLOC_COUNT = 25,
  DCS_REQUEST_ENUM_VTC_INFO = 26,
  DCS_REQUEST_IMPORT_VTC = 27,
  DCS_REQUEST_EXPORT_VTC = 28,
  DCS_REQUEST_REPAIR_VTC = 29,
  DCS_REQUEST_DELETE_VTC = 30,
  DCS_REQUEST_MAKE_MEDIA_BOOTABLE = 31,
  DCS_REQUEST_SLOTS = 32,

  // ALLOCATE and RELEASE kinds.
  DCS_ALLOCATE_DRIVE = 1,
  DCS_ALLOCATE_CONNECT = 2,
  DCS_ALLOCATE_ASK = 3,
  DCS_ALLOCATE_LOADER = 4,
  DCS_RELEASE_DRIVE = 1,
  DCS_RELEASE_DISCONNECT = 2,
  DCS_RELEASE_LOADER = 3,

  // Control codes of CONTROL_OBJECT; 16, 37 to 64, 0 and above 70 are not defined.
  DCS_CONTROL_ALLOCATE_STREAM_BUFFER = 1,
  DCS_CONTROL_RELEASE_STREAM_BUFFER = 2,
  DCS_CONTROL_OPEN = 3,
  DCS_CONTROL_CLOSE = 4,
  DCS_CONTROL_LOCK_MEDIA = 5,
  DCS_CONTROL_UNLOCK_MEDIA = 6,
  DCS_CONTROL_MOUNT = 7,
  DCS_CONTROL_DISMOUNT = 8,
  DCS_CONTROL_IDENTIFY = 9,
  DCS_CONTROL_IDENTIFY_ELEMENT = 10,
  DCS_CONTROL_EJECT = 11,
  DCS_CONTROL_ERASE = 12,
  DCS_CONTROL_RETENSION = 13,
  DCS_CONTROL_MOVE = 14,
  DCS_CONTROL_FLUSH = 15,
  DCS_CONTROL_WRITE_MARKS = 17,
  DCS_CONTROL_NEEDS_CLEANING = 18,
  DCS_CONTROL_CLEAN = 19,
  DCS_CONTROL_GET_POSITION = 20,
  DCS_CONTROL_SET_POSITION = 21,
  DCS_CONTROL_SKIP_MARKS = 22,
  DCS_CONTROL_SET_RETURN_MARKS = 23,
  DCS_CONTROL_INITIALIZE_LOADER = 24,
  DCS_CONTROL_QUEUE_EJECT = 25,
  DCS_CONTROL_BLOCK_SIZE_LIMITS = 26,
  DCS_CONTROL_GET_BLOCK_SIZE = 27,
  DCS_CONTROL_SET_BLOCK_SIZE = 28,
  DCS_CONTROL_PHY_OPEN = 29,
  DCS_CONTROL_PHY_CLOSE = 30,
  DCS_CONTROL_SPAN_MODE = 31,
  DCS_CONTROL_CONNECTED_COUNT = 32,
  DCS_CONTROL_SET_LOADER_INIT_STATE = 33,
  DCS_CONTROL_PAD_TO_BLOCK = 34,
  DCS_CONTROL_MEDIA_NOT_CHANGED = 35,
  DCS_CONTROL_SET_CAPACITY = 36,
  DCS_CONTROL_SET_OWNER_TASK = 65,
  DCS_CONTROL_LTF_SEEK_HEADER = 66,
  DCS_CONTROL_LTF_WRITE_CONTINUATION = 67,
  DCS_CONTROL_LTF_SEEK_CONTINUATION = 68,
  DCS_CONTROL_LTF_BEGIN_SESSION = 69,
  DCS_CONTROL_LTF_END_SESSION = 70,

  // Field widths.
  DCS_PACKET_HEADER_BYTES = 20,
  DCS_VARIANT_BYTES = 24,
  DCS_CONTROL_VARIANTS = 20,
  DCS_TICKET_BYTES = 24,
  DCS_DATA_HEADER_BYTES = 92,
  DCS_SYSDATA_BYTES = 32,
  DCS_VLD_NAME_BYTES = 256,
  DCS_VLD_DEFAULT_CONFIG_BYTES = 3056,
  DCS_ELEMENT_TEXT_BYTES = 64,
  DCS_TAPE_ALERT_BYTES = 12,
  DCS_TAPE_ALERTS_PER_AREA = 64,
  DCS_IMPORT_PASSWORD_BYTES = 128,
  DCS_PASSPHRASE_BYTES = 384,
  DCS_REPLY_TEXT_BYTES = 512,
  DCS_IDENTIFY_PASSWORD_BYTES = 512,
  DCS_VTCINFO_BYTES = 428,
  DCS_VTC_NAME_BYTES = 256,
  DCS_VTC_FOLDERS = 4,

  // Packet lengths: the least a receiver takes, and what an encoder writes.
  DCS_ALLOCATE_REQUEST_BYTES = 76,
  DCS_ALLOCATE_REPLY_BYTES = 32,
  DCS_RELEASE_REQUEST_BYTES = 76,
  DCS_CONTROL_OBJECT_REQUEST_BYTES = 512,
  DCS_CONTROL_OBJECT_REPLY_BYTES = 500,
  DCS_FORMAT_REQUEST_BYTES = 4588,
  DCS_FORMAT_REPLY_BYTES = 36,
  DCS_DEVICE_REQUEST_BYTES = 28,  // GET_MEDIA_PARAM, IDENTIFY, BIND_PHY_MEDIA_ID, ENUM_VTC_INFO
  DCS_GET_MEDIA_PARAM_REPLY_BYTES = 4560,
  DCS_GET_ELEMENT_STATUS_REQUEST_BYTES = 32,
  DCS_GET_ELEMENT_STATUS_REPLY_BYTES = 92,
  DCS_GET_DEVICE_RESCAN_STATUS_REQUEST_BYTES = 20,
  DCS_GET_DEVICE_RESCAN_STATUS_REPLY_BYTES = 32,
  DCS_READ_REQUEST_BYTES = 100,  // also LTF_READ
  DCS_WRITE_REPLY_BYTES = 100,
  DCS_LTF_WRITE_REPLY_BYTES = 116,
  DCS_VLD_REQUEST_BYTES = 276,  // ADD_VLD, REMOVE_VLD, GET_VLD_DEFAULT_CONFIG
  DCS_GET_VLD_DEFAULT_CONFIG_REPLY_BYTES = 3076,
  DCS_GET_TAPE_ALERTS_REQUEST_BYTES = 32,
  DCS_GET_TAPE_ALERTS_REPLY_BYTES = 1556,
  DCS_IMPORT_REQUEST_BYTES = 592,
  DCS_RSTDTB_REQUEST_BYTES = 568,
  DCS_TEXT_REPLY_BYTES = 532,  // IMPORT and RSTDTB
  DCS_COPY_REQUEST_BYTES = 80,
  DCS_RESCAN_DEVICES_REQUEST_BYTES = 24,
  DCS_RSTVER_REQUEST_BYTES = 132,
  DCS_IDENTIFY_REPLY_BYTES = 804,
  DCS_LOADER_REQUEST_BYTES = 36,  // BIND_DEVICES, GET_ALLOC_COUNT
  DCS_GET_ALLOC_COUNT_REPLY_BYTES = 24,
  DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES = 24,
  DCS_VTC_REQUEST_BYTES = 44,  // IMPORT_VTC, EXPORT_VTC, REPAIR_VTC
  DCS_DELETE_VTC_REQUEST_BYTES = 48,
  DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES = 32,
  DCS_HEADER_ONLY_REPLY_BYTES = 20,

};

static_assert(DCS_CONTROL_OBJECT_REQUEST_BYTES == 32 + DCS_CONTROL_VARIANTS * DCS_VARIANT_BYTES);
static_assert(DCS_CONTROL_OBJECT_REPLY_BYTES == 20 + DCS_CONTROL_VARIANTS * DCS_VARIANT_BYTES);
static_assert(DCS_FORMAT_REQUEST_BYTES == 48 + DCS_MEDIA_RECORD_BYTES);
static_assert(DCS_GET_MEDIA_PARAM_REPLY_BYTES == 20 + DCS_MEDIA_RECORD_BYTES);
static_assert(DCS_GET_TAPE_ALERTS_REPLY_BYTES ==
              20 + 2 * DCS_TAPE_ALERTS_PER_AREA * DCS_TAPE_ALERT_BYTES);
static_assert(DCS_IMPORT_REQUEST_BYTES == 208 + DCS_PASSPHRASE_BYTES);
static_assert(DCS_RSTDTB_REQUEST_BYTES == 184 + DCS_PASSPHRASE_BYTES);
static_assert(DCS_TEXT_REPLY_BYTES == 20 + DCS_REPLY_TEXT_BYTES);
static_assert(DCS_IDENTIFY_REPLY_BYTES == 292 + DCS_IDENTIFY_PASSWORD_BYTES);
static_assert(DCS_GET_VLD_DEFAULT_CONFIG_REPLY_BYTES == 20 + DCS_VLD_DEFAULT_CONFIG_BYTES);
static_assert(DCS_VLD_REQUEST_BYTES == 20 + DCS_VLD_NAME_BYTES);
static_assert(DCS_DATA_HEADER_BYTES == 60 + DCS_SYSDATA_BYTES);

// A media position: the kind is the top byte of the second word. On the wire the first word,
// then the second.
struct DCS_POSITION {
  uint32_t first;
  uint32_t second;
};

// One tape alert: an entry with code 0 is empty.
struct DCS_TAPE_ALERT {
  uint32_t code;
  uint32_t severity;
  uint32_t third;  // time of detection
};


// The 92-byte fixed part of READ, WRITE, LTF_READ and LTF_WRITE.
struct DCS_DATA_HEADER {
  SVC_HANDLE device;
  uint64_t position;  // an LTF reply's frame position, else 0
  SVC_GUID media;     // an LTF reply's media object id, else 0
  uint32_t dataRate;  // KB per second, in replies
  uint32_t mode;
  SYSDATA data;
};

// One storage folder's share of a virtual cartridge.
struct DCS_VTC_FOLDER {
  uint32_t extents;
  uint32_t degraded;
  uint32_t reason;
};

// What a virtual cartridge record says between processes.
struct DCS_VTCINFO {
  char name[DCS_VTC_NAME_BYTES];
  SVC_GUID cartridge;
  uint32_t extents;
  uint32_t slot;  // storage slot from 0; element 100 + slot
  uint32_t foreign;
  uint32_t degraded;
  uint32_t reason;
  DCS_VTC_FOLDER folders[DCS_VTC_FOLDERS];
  uint32_t firstFolder;
  uint32_t firstCluster;
};

struct DCS_ALLOCATE_REQUEST {
  uint32_t kind;
  SVC_GUID object;
  _tagDTBTKT ticket;
  SVC_HANDLE task;
  uint32_t reservationKey;
};

struct DCS_ALLOCATE_REPLY {
  SVC_HANDLE device;
  uint32_t allocated;  // kind 3: nonzero when the drive is allocated
};

struct DCS_RELEASE_REQUEST {
  uint32_t kind;
  SVC_HANDLE device;
};

struct DCS_CONTROL_OBJECT_REQUEST {
  SVC_HANDLE device;
  uint32_t code;
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS];
};

struct DCS_CONTROL_OBJECT_REPLY {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS];
};

struct DCS_FORMAT_REQUEST {
  SVC_HANDLE device;
  uint32_t flags;
  SVC_GUID folder;
  DCSMED media;
};

// FORMAT's reply: the formatted medium's catalog object.
struct DCS_OBJECT_REPLY {
  SVC_GUID object;
};

// GET_MEDIA_PARAM, IDENTIFY, BIND_PHY_MEDIA_ID and ENUM_VTC_INFO name only a device.
struct DCS_DEVICE_REQUEST {
  SVC_HANDLE device;
};

struct DCS_GET_ELEMENT_STATUS_REQUEST {
  uint32_t element;
  SVC_HANDLE device;
};

struct DCS_GET_ELEMENT_STATUS_REPLY {
  uint32_t first;
  uint32_t second;
  char text[DCS_ELEMENT_TEXT_BYTES];
};

// GET_DEVICE_RESCAN_STATUS's pending flag, GET_ALLOC_COUNT's count, RESCAN_DEVICES's word.
struct DCS_WORD {
  uint32_t value;
};

// ADD_VLD, REMOVE_VLD and GET_VLD_DEFAULT_CONFIG name a virtual loader.
struct DCS_VLD_REQUEST {
  char name[DCS_VLD_NAME_BYTES];
};

struct DCS_VLD_CONFIG_REPLY {
  uint8_t config[DCS_VLD_DEFAULT_CONFIG_BYTES];
};

struct DCS_GET_TAPE_ALERTS_REQUEST {
  SVC_HANDLE device;
  uint32_t flags;  // 1 clear after reading, 2 the drive's, 4 the loader's
};

struct DCS_GET_TAPE_ALERTS_REPLY {
  DCS_TAPE_ALERT drive[DCS_TAPE_ALERTS_PER_AREA];
  DCS_TAPE_ALERT loader[DCS_TAPE_ALERTS_PER_AREA];
};

struct DCS_IMPORT_REQUEST {
  SVC_HANDLE device;
  SVC_HANDLE task;
  SVC_HANDLE jobLog;
  SVC_GUID job;
  uint32_t flags;
  SVC_GUID target;
  char password[DCS_IMPORT_PASSWORD_BYTES];  // scrambled
  char passphrase[DCS_PASSPHRASE_BYTES];
};

struct DCS_RSTDTB_REQUEST {
  SVC_HANDLE device;
  SVC_HANDLE task;
  SVC_GUID job;
  uint32_t flags;
  char password[DCS_IMPORT_PASSWORD_BYTES];
  char passphrase[DCS_PASSPHRASE_BYTES];
};

// IMPORT's and RSTDTB's reply text.
struct DCS_TEXT_REPLY {
  char text[DCS_REPLY_TEXT_BYTES];
};

struct DCS_COPY_REQUEST {
  SVC_HANDLE device;
  SVC_HANDLE task;
  SVC_GUID job;
  DCS_POSITION start;
  SVC_GUID destination;
  uint32_t flags;
};

struct DCS_RSTVER_REQUEST {
  SVC_HANDLE device;
  SVC_HANDLE task;
  SVC_HANDLE view;
  SVC_HANDLE jobLog;
  uint32_t startTime;
  _tagDTBTKT ticket;
  uint32_t jobClass;
  SVC_GUID job;
  SVC_GUID drive;
  SVC_GUID media;
};

// IDENTIFY's reply; the password block travels as zeros.
struct DCS_IDENTIFY_REPLY {
  SVC_GUID media;
  char name[DCS_MEDIA_NAME_BYTES];
};

// BIND_DEVICES and GET_ALLOC_COUNT name a loader object.
struct DCS_LOADER_REQUEST {
  SVC_GUID loader;
};

// IMPORT_VTC, EXPORT_VTC and REPAIR_VTC (flags not sent), DELETE_VTC.
struct DCS_VTC_REQUEST {
  SVC_HANDLE device;
  uint32_t flags;
  SVC_GUID cartridge;
};

struct DCS_MAKE_MEDIA_BOOTABLE_REQUEST {
  SVC_HANDLE device;
  uint32_t format;
};

// A cartridge record's byte order: the GUID goes to the kernel's converter; nothing changes on
// a little-endian host.
SUP_EXPORT void DcsClsByteOrder_VTCINFO(DCS_VTCINFO* record);

SUP_STATUS DcsPutRequest_ALLOCATE(const DCS_ALLOCATE_REQUEST* in, uint32_t capacity,
                                  uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetRequest_ALLOCATE(const uint8_t* packet, uint32_t length,
                                  DCS_ALLOCATE_REQUEST* out);
SUP_STATUS DcsPutReply_ALLOCATE(const DCS_ALLOCATE_REPLY* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetReply_ALLOCATE(const uint8_t* packet, uint32_t length, DCS_ALLOCATE_REPLY* out);

SUP_STATUS DcsPutRequest_RELEASE(const DCS_RELEASE_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                 uint32_t* length);
SUP_STATUS DcsGetRequest_RELEASE(const uint8_t* packet, uint32_t length, DCS_RELEASE_REQUEST* out);

// A pointer kind other than type 107 with a zero value is refused both ways; a decoded type
// 107 holds a null pointer.
SUP_STATUS DcsPutRequest_CONTROL_OBJECT(const DCS_CONTROL_OBJECT_REQUEST* in, uint32_t capacity,
                                        uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetRequest_CONTROL_OBJECT(const uint8_t* packet, uint32_t length,
                                        DCS_CONTROL_OBJECT_REQUEST* out);
SUP_STATUS DcsPutReply_CONTROL_OBJECT(const DCS_CONTROL_OBJECT_REPLY* in, uint32_t capacity,
                                      uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_CONTROL_OBJECT(const uint8_t* packet, uint32_t length,
                                      DCS_CONTROL_OBJECT_REPLY* out);

SUP_STATUS DcsPutRequest_FORMAT(const DCS_FORMAT_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetRequest_FORMAT(const uint8_t* packet, uint32_t length, DCS_FORMAT_REQUEST* out);
SUP_STATUS DcsPutReply_FORMAT(const DCS_OBJECT_REPLY* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length);
SUP_STATUS DcsGetReply_FORMAT(const uint8_t* packet, uint32_t length, DCS_OBJECT_REPLY* out);

SUP_STATUS DcsPutRequest_Device(const DCS_DEVICE_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetRequest_Device(const uint8_t* packet, uint32_t length, DCS_DEVICE_REQUEST* out);

SUP_STATUS DcsPutReply_GET_MEDIA_PARAM(const DCSMED* in, uint32_t capacity, uint8_t* packet,
                                       uint32_t* length);
SUP_STATUS DcsGetReply_GET_MEDIA_PARAM(const uint8_t* packet, uint32_t length, DCSMED* out);

SUP_STATUS DcsPutRequest_GET_ELEMENT_STATUS(const DCS_GET_ELEMENT_STATUS_REQUEST* in,
                                            uint32_t capacity, uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetRequest_GET_ELEMENT_STATUS(const uint8_t* packet, uint32_t length,
                                            DCS_GET_ELEMENT_STATUS_REQUEST* out);
SUP_STATUS DcsPutReply_GET_ELEMENT_STATUS(const DCS_GET_ELEMENT_STATUS_REPLY* in, uint32_t capacity,
                                          uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_GET_ELEMENT_STATUS(const uint8_t* packet, uint32_t length,
                                          DCS_GET_ELEMENT_STATUS_REPLY* out);

SUP_STATUS DcsPutReply_GET_DEVICE_RESCAN_STATUS(const DCS_WORD* in, uint32_t capacity,
                                                uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_GET_DEVICE_RESCAN_STATUS(const uint8_t* packet, uint32_t length,
                                                DCS_WORD* out);

// The data-carrying requests. Data stand at offset 92 already; the encoders write the header
// around them and check that they fit. READ's request counts the bytes wanted at 76 and its
// reply the bytes read at 80; WRITE's and the LTF requests' data count is cmpSize (76).
SUP_STATUS DcsPutRequest_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length);
SUP_STATUS DcsGetRequest_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutReply_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length);
SUP_STATUS DcsGetReply_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutRequest_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                               uint32_t* length);
SUP_STATUS DcsGetRequest_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutReply_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                             uint32_t* length);
SUP_STATUS DcsGetReply_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutRequest_LTF_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                  uint32_t* length);
SUP_STATUS DcsGetRequest_LTF_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutReply_LTF_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetReply_LTF_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutRequest_LTF_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                   uint32_t* length);
SUP_STATUS DcsGetRequest_LTF_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);
SUP_STATUS DcsPutReply_LTF_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                 uint32_t* length);
SUP_STATUS DcsGetReply_LTF_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out);

SUP_STATUS DcsPutRequest_Vld(const DCS_VLD_REQUEST* in, uint32_t capacity, uint8_t* packet,
                             uint32_t* length);
SUP_STATUS DcsGetRequest_Vld(const uint8_t* packet, uint32_t length, DCS_VLD_REQUEST* out);
SUP_STATUS DcsPutReply_GET_VLD_DEFAULT_CONFIG(const DCS_VLD_CONFIG_REPLY* in, uint32_t capacity,
                                              uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_GET_VLD_DEFAULT_CONFIG(const uint8_t* packet, uint32_t length,
                                              DCS_VLD_CONFIG_REPLY* out);

SUP_STATUS DcsPutRequest_GET_TAPE_ALERTS(const DCS_GET_TAPE_ALERTS_REQUEST* in, uint32_t capacity,
                                         uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetRequest_GET_TAPE_ALERTS(const uint8_t* packet, uint32_t length,
                                         DCS_GET_TAPE_ALERTS_REQUEST* out);
SUP_STATUS DcsPutReply_GET_TAPE_ALERTS(const DCS_GET_TAPE_ALERTS_REPLY* in, uint32_t capacity,
                                       uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_GET_TAPE_ALERTS(const uint8_t* packet, uint32_t length,
                                       DCS_GET_TAPE_ALERTS_REPLY* out);

SUP_STATUS DcsPutRequest_IMPORT(const DCS_IMPORT_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetRequest_IMPORT(const uint8_t* packet, uint32_t length, DCS_IMPORT_REQUEST* out);
SUP_STATUS DcsPutRequest_RSTDTB(const DCS_RSTDTB_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetRequest_RSTDTB(const uint8_t* packet, uint32_t length, DCS_RSTDTB_REQUEST* out);
// IMPORT's and RSTDTB's reply; with `status` 6026 the text travels as zeros.
SUP_STATUS DcsPutReply_Text(const DCS_TEXT_REPLY* in, uint32_t status, uint32_t capacity,
                            uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_Text(const uint8_t* packet, uint32_t length, DCS_TEXT_REPLY* out);

SUP_STATUS DcsPutRequest_COPY(const DCS_COPY_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length);
SUP_STATUS DcsGetRequest_COPY(const uint8_t* packet, uint32_t length, DCS_COPY_REQUEST* out);

SUP_STATUS DcsPutRequest_RESCAN_DEVICES(const DCS_WORD* in, uint32_t capacity, uint8_t* packet,
                                        uint32_t* length);
SUP_STATUS DcsGetRequest_RESCAN_DEVICES(const uint8_t* packet, uint32_t length, DCS_WORD* out);

SUP_STATUS DcsPutRequest_RSTVER(const DCS_RSTVER_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetRequest_RSTVER(const uint8_t* packet, uint32_t length, DCS_RSTVER_REQUEST* out);

SUP_STATUS DcsPutReply_IDENTIFY(const DCS_IDENTIFY_REPLY* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetReply_IDENTIFY(const uint8_t* packet, uint32_t length, DCS_IDENTIFY_REPLY* out);

SUP_STATUS DcsPutRequest_Loader(const DCS_LOADER_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS DcsGetRequest_Loader(const uint8_t* packet, uint32_t length, DCS_LOADER_REQUEST* out);
SUP_STATUS DcsPutReply_GET_ALLOC_COUNT(const DCS_WORD* in, uint32_t capacity, uint8_t* packet,
                                       uint32_t* length);
SUP_STATUS DcsGetReply_GET_ALLOC_COUNT(const uint8_t* packet, uint32_t length, DCS_WORD* out);

// ENUM_VTC_INFO's reply: `count` records and room for one more, zero. The decoder hands back
// the count once the bytes hold the records and the spare; each record is then read by index.
SUP_STATUS DcsPutReply_ENUM_VTC_INFO(uint32_t count, const DCS_VTCINFO* records, uint32_t capacity,
                                     uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetReply_ENUM_VTC_INFO(const uint8_t* packet, uint32_t length, uint32_t* count);
SUP_STATUS DcsGetReply_ENUM_VTC_INFO_Record(const uint8_t* packet, uint32_t length, uint32_t index,
                                            DCS_VTCINFO* out);

// IMPORT_VTC, EXPORT_VTC and REPAIR_VTC; DELETE_VTC with its flags.
SUP_STATUS DcsPutRequest_Vtc(const DCS_VTC_REQUEST* in, uint32_t capacity, uint8_t* packet,
                             uint32_t* length);
SUP_STATUS DcsGetRequest_Vtc(const uint8_t* packet, uint32_t length, DCS_VTC_REQUEST* out);
SUP_STATUS DcsPutRequest_DELETE_VTC(const DCS_VTC_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                    uint32_t* length);
SUP_STATUS DcsGetRequest_DELETE_VTC(const uint8_t* packet, uint32_t length, DCS_VTC_REQUEST* out);

SUP_STATUS DcsPutRequest_MAKE_MEDIA_BOOTABLE(const DCS_MAKE_MEDIA_BOOTABLE_REQUEST* in,
                                             uint32_t capacity, uint8_t* packet, uint32_t* length);
SUP_STATUS DcsGetRequest_MAKE_MEDIA_BOOTABLE(const uint8_t* packet, uint32_t length,
                                             DCS_MAKE_MEDIA_BOOTABLE_REQUEST* out);
