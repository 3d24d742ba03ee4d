// Instances: the instance record of the instance file, the ids that name its entries, and the
// calls that add, read, enumerate, verify and delete instances. Callers hold the database lock.
//
// Instance id, 16 bytes as four words: 0 record number; 4 entry index (16 bits, 0 to 66);
// 6 media index (16 bits, 0 to 99); 8 session key (two words).
// Instance record, 4072 bytes, little-endian:
//     0 4 kind 0x67110004     4 4 previous record of the session (0xFFFFFFFF none)
//     8 4 sequence in session 12 16 media id     28 8 session key     36 16 zero
//    52 67 x 60 entries
// Instance entry, 60 bytes (free when its object id is zero):
//     0 16 object id         16 16 parent id     32 2 flags (bit 0 verified)
//    34 2 check word         36 4 attribute 1    40 4 attribute 2
//    44 8 data size          52 8 media position
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxsess_int.h"
#include "dbsxupcall_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_INSTANCE_ENTRY_BYTES = 60,
  DTB_INSTANCE_ENTRIES_AT = 52,
  DTB_INSTANCE_VERIFIED = 0x1,
  DTB_PARENT_TREE_LIMIT = 256,
};

struct DTB_INSTANCE_ENTRY {
  SVC_GUID objectId;
  SVC_GUID parentId;
  uint16_t flags;
  uint16_t check;
  uint32_t attribute1;
  uint32_t attribute2;
  uint64_t dataSize;
  uint64_t position;
};

struct DTB_INSTANCE_HEADER {
  uint32_t kind;
  uint32_t previous;
  uint32_t sequence;
  SVC_GUID mediaId;
  uint32_t key[2];
};

void PrvPutInstanceHeader(const DTB_INSTANCE_HEADER& header, uint8_t* record);
void PrvGetInstanceHeader(const uint8_t* record, DTB_INSTANCE_HEADER* header);
void PrvPutInstanceEntry(const DTB_INSTANCE_ENTRY& entry, uint32_t index, uint8_t* record);
void PrvGetInstanceEntry(const uint8_t* record, uint32_t index, DTB_INSTANCE_ENTRY* entry);

// The parts of an instance id.
inline uint32_t PrvInstanceRecord(const SVC_GUID& id) {
  return id.data[0];
}
inline uint32_t PrvInstanceEntryIndex(const SVC_GUID& id) {
  return id.data[1] & 0xFFFF;
}
inline uint32_t PrvInstanceMediaIndex(const SVC_GUID& id) {
  return id.data[1] >> 16;
}

// Through a session handle; the object's flags and latest instance time stay as they are.
[[nodiscard]] uint32_t DtbClsAddInstance(SVC_HANDLE session, const SVC_GUID* objectId,
                                         const DTBINSTANCE* instance, SVC_GUID* instanceId)
    SUP_REQUIRES(PrvDatabaseLock());
// For a holder of the context: clears the mask's bits in the object's flags and raises its
// latest instance time to the session's.
[[nodiscard]] uint32_t DtbClsAddInstanceEx(DTB_SESSION_CONTEXT* context, const SVC_GUID* objectId,
                                           const DTBINSTANCE* instance, uint32_t flagMask,
                                           SVC_GUID* instanceId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvAddObjectInstanceEx(DTB_SESSION_CONTEXT* context,
                                              const SVC_GUID* objectId, const SVC_GUID* instanceId,
                                              uint32_t time, uint32_t flagMask);
[[nodiscard]] uint32_t PrvAddObjectInstance(DTB_SESSION_CONTEXT* context, const SVC_GUID* objectId,
                                            const SVC_GUID* instanceId);
// Writes the current record and links its entries, then applies the pending parent counts.
[[nodiscard]] uint32_t PrvFlushSession(SVC_HANDLE session);
[[nodiscard]] uint32_t LclFlushSession(DTB_SESSION_CONTEXT* context);
[[nodiscard]] uint32_t LclFlushInstanceRecord(DTB_SESSION_CONTEXT* context);

// An id from a client names an entry only with entry index 0 to 66, media index 0 to 99 and a
// record of instances whose session key is the id's: else 1004, with nothing read further.
[[nodiscard]] uint32_t PrvCheckClientInstanceId(const SVC_GUID* instanceId);

[[nodiscard]] uint32_t DtbClsDeleteInstance(const _tagDTBRQU* request, const SVC_GUID* instanceId);
[[nodiscard]] uint32_t PrvDeleteInstance(const _tagDTBRQU* request, const SVC_GUID* instanceId,
                                         DTB_SESSION_CONTEXT* context);
[[nodiscard]] uint32_t DtbClsHasValidInstance(const _tagDTBRQU* request, const DTBOBJ_PRI* primary);
[[nodiscard]] uint32_t DtbClsGetNumberOfInstances(const _tagDTBRQU* request,
                                                  const DTBOBJ_PRI* primary, uint32_t* count);
// Calls the visitor for each instance id in use in the object's slots, in slot order; its
// first non-zero status ends the walk and is returned.
typedef uint32_t (*DTB_INSTANCE_VISIT)(void* data, const SVC_GUID& instanceId);
[[nodiscard]] uint32_t PrvVisitInstanceIds(const _tagDTBRQU* request, const DTBOBJ_PRI* primary,
                                           DTB_INSTANCE_VISIT visit, void* data);
// A deleted entry is 64; one with a zero position or check word is damage (1408, repair).
[[nodiscard]] uint32_t DtbClsGetInstance(const _tagDTBRQU* request, const SVC_GUID* instanceId,
                                         DTBINSTANCE* instance);
[[nodiscard]] uint32_t DtbClsGetNextInstance(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                             uint32_t* position, DTBINSTANCE* instance);
[[nodiscard]] uint32_t PrvUpdateInstanceVerified(const _tagDTBRQU* request,
                                                 const SVC_GUID* instanceId);

uint32_t PrvRpl_DTB_GET_INSTANCE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_GET_NEXT_INSTANCE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet);
uint32_t PrvRpl_DTB_ADD_INSTANCE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_DEL_INSTANCE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
