// Object hives from the client: open, close, size and remove an object's hives, and read and
// write any stretch of one in pieces that fit the connection's buffer; the host object and the
// link target of an object.
//
// Request bodies (after the 20-byte header, little-endian):
//   HIVE_CONTROL (19), 44 bytes: 0 u32 operation (0 open, 1 close, 2 size, 3 remove, 4 replace); 4
//   u64
//     server view id; 12 u64 hive handle (close, size); 20 object id; 36 u32 open mode (open);
//     40 u32 hive number (open, remove, replace: the target). Operation 4 replaces: the open mode
//     field names the source hive, whose file takes the target's place. Reply: 0 u64 hive handle; 8
//     u32 size.
//   HIVE_READ (20), 24 bytes: 0 u64 server view id; 8 u64 hive handle; 16 u32 count wanted;
//     20 u32 offset. Reply: 0 u32 count read; 4 the bytes.
//   HIVE_WRITE (21), 24 bytes and the data: as HIVE_READ, the count sent; offset 0xFFFFFFFF
//     appends. No reply body.
//   CONTROL_OBJECT (12), 512 bytes: 0 reserved; 4 u64 server view id; 12 object id; 28 u32
//     control code; 32 20 variants of 24 bytes (u32 type, reserved u32, 16-byte value). Reply:
//     the 20 variants.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_CONTROL_OBJECT = 12,
  DTB_REQUEST_HIVE_CONTROL = 19,
  DTB_REQUEST_HIVE_READ = 20,
  DTB_REQUEST_HIVE_WRITE = 21,
  DTB_HIVE_APPEND_OFFSET = 0xFFFFFFFF,
  DTB_CONTROL_CODE_HOST = 0x1,
  DTB_CONTROL_CODE_TARGET = 0x2,
};

// The handle is written on success.
SUP_STATUS EntOpenObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t hive,
                             uint32_t openMode, uint64_t* hiveHandle);
SUP_STATUS EntCloseObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle);
SUP_STATUS EntRemoveObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t hive);
// Puts flat hive `source` in the place of hive `target` at once: the target's old content goes
// only when the new one is complete. 2 when the source does not exist.
SUP_STATUS EntReplaceObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t source,
                                uint32_t target);
// The size is written on success.
SUP_STATUS EntGetObjectHiveSize(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                                uint32_t* size);
// Reads up to *count bytes from the offset in pieces on one held connection; *count becomes
// the bytes read, also after a failed piece. A stretch that would end beyond 4 GiB gives 36.
SUP_STATUS EntReadObjectHiveEx(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                               uint32_t offset, uint32_t* count, void* buffer);
// The same; 18 when fewer bytes than asked were read.
SUP_STATUS EntReadObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                             uint32_t offset, uint32_t count, void* buffer);
// Writes every byte from the offset in pieces; with offset 0xFFFFFFFF every piece is appended,
// so the whole stretch lands at the end. The first failing piece ends the write.
SUP_STATUS EntWriteObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                              uint32_t offset, uint32_t count, const void* data);

// The machine object that hosts the object (control code 0x1), and the object a link points
// to (control code 0x2); written on success.
SUP_STATUS EntGetHostObjectId(SVC_HANDLE view, const SVC_GUID* objectId, SVC_GUID* hostId);
SUP_STATUS EntGetLinkObjectId(SVC_HANDLE view, const SVC_GUID* objectId, SVC_GUID* targetId);
