// Media class handlers: a medium's control record (property 0x10111) and information record
// (property 0x10700), the media control codes the runners and the device side report with,
// the medium's object record fields and the media flag calls. Callers hold the database lock.
//
// Media information record (0x10700, 348 bytes, little-endian; times are 32-bit seconds):
//     0 creation time           4 last format            8 start of the last write
//    12 u64 bytes written      20 writes                24 seconds writing
//    28 start of the last read 32 u64 bytes read        40 reads
//    44 seconds reading        48 physical format       52 logical format
//    56 writes since format    60 u64 bytes since format 68 256 label
//   324 u64 capacity          332 u64 remaining capacity (all ones: unknown)
//   340 f32 compression ratio (2^32: unknown)            344 ratio valid
// Control record (0x10111, 2,880 bytes): 1008 media flags; 1012 header word; 1016, 1020 two
// words for the object record; 1064 description text; 1192 encryption algorithm; 1196 data
// mode (0 not encrypted); 1200 passphrase (384); 1584 passphrase hint (512).
// Format and import take the medium's header as bytes (variant 0, a pointer to at least 2,248
// bytes): 0 physical format, 12 logical format, 44 header word, 1992 label (256), 2024 u64
// remaining capacity, 2032 u64 capacity, 2052 creation time.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_MEDIA_INFO_PROPERTY = 0x10700,
  DTB_MEDIA_INFO_BYTES = 348,
  DTB_MEDIA_HEADER_BYTES = 2248,
  DTB_MEDIA_FLAG_FRESH = 0x1,      // cleared by erase, format and import
  DTB_MEDIA_FLAG_READ_ONLY = 0x4,  // write, erase and format refused
  DTB_MEDIA_READ_BEGIN = 0x20000,
  DTB_MEDIA_READ_END = 0x20001,
  DTB_MEDIA_WRITE_BEGIN = 0x20002,
  DTB_MEDIA_WRITE_END = 0x20003,
  DTB_MEDIA_ERASE = 0x20004,
  DTB_MEDIA_FORMAT = 0x20005,
  DTB_MEDIA_GET_FLAGS = 0x20006,
  DTB_MEDIA_SET_FLAGS = 0x20007,
  DTB_MEDIA_IMPORT = 0x20008,
  DTB_MEDIA_RESET = 0x20009,
  DTB_MEDIA_PROBE_DELETE = 0x2000A,
  DTB_STATUS_MEDIA_READ_ONLY = 4018,
};

// The flags word of the medium's control record; read failures are returned.
[[nodiscard]] uint32_t DtbClsGetMediaFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                           uint32_t* flags) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsAddMediaFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                           uint32_t bits) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsSetMediaFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                           uint32_t flags) SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvGetContextInfo_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
// A client's read of the control record never carries the passphrase; a client's write with
// an empty passphrase keeps the stored one.
uint32_t PrvGetProperty_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
// The medium leaves its sessions first; only then the object goes.
uint32_t PrvDeleteObject_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_MEDIA(void* call) SUP_REQUIRES(PrvDatabaseLock());
