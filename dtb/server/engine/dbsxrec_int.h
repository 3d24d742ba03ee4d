// Object and instance records of the catalog files: the stored layouts of the primary, name and
// instance overflow records of the object file, their codecs, and the calls through which the
// engine reads, writes, allocates and releases object and instance records, with the overlay of
// its own records that a view in virtual-object mode keeps over the object file.
//
// Primary record DTBOBJ_PRI, 512 bytes, kind 0x67110001:
//     0 4 kind               4 4 serialNumber          8 4 class
//    12 16 parentObjectId   28 16 link                44 4 first instance overflow record
//    48 4 first name record 52 4 flags (bits 0-19)    56 4 attributes
//    60 4 createTime        64 4 deleteTime           68 4 accessTime
//    72 4 modifyTime        76 4 backupTime           80 4 loadedTime
//    84 4 dataSizeHigh      88 4 dataSizeLow          92 4 childInsCount
//    96 4 zero             100 4 type                104 4 order
//   108 4 iconId           112 4 acceleratorId       116 96 otherInfo0..23
//   212 240 15 instance ids                          452 4 nameSpace
//   456 56 the name's first part: up to 55 bytes and a terminator
// Name record DTBOBJ_NAM, 512 bytes, kind 0x67110002: 0 kind; 4 owner's object id; 20 next name
// record; 24 sequence number (1 for the first); 28 name part, up to 483 bytes and a terminator.
// Instance overflow record DTBOBJ_INS, 512 bytes, kind 0x67110003: 0 kind; 4 owner's object
// id; 20 next overflow record; 24 eight zero bytes; 32 30 instance ids.
// Record numbers 0xFFFFFFFF end a chain; numbers from 0xF0000000 up name a view's own records.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/base.h"
#include "sup/taglist.h"

enum : uint32_t {
  DTB_KIND_PRIMARY = 0x67110001,
  DTB_KIND_NAME = 0x67110002,
  DTB_KIND_INSTANCE_OVERFLOW = 0x67110003,
  DTB_KIND_INSTANCE = 0x67110004,
  DTB_OBJECT_RECORD_BYTES = 512,
  DTB_INSTANCE_RECORD_BYTES = 4072,
  DTB_NO_RECORD = 0xFFFFFFFF,
  DTB_FILTER_VIRTUAL_OBJECTS = 0x8,  // filter flag of a view in virtual-object mode
  DTB_PRIMARY_INSTANCE_SLOTS = 15,
  DTB_OVERFLOW_INSTANCE_SLOTS = 30,
  DTB_PRIMARY_NAME_BYTES = 55,  // without the terminator
  DTB_NAME_PART_BYTES = 483,    // without the terminator
  DTB_STORED_FLAGS = 0xFFFFF,
  DTB_STATUS_BAD_OBJECT = 1004,
};

struct DTBOBJ_PRI {
  uint32_t kind;
  uint32_t serialNumber;
  uint32_t classId;
  SVC_GUID parentObjectId;
  SVC_GUID link;
  uint32_t firstOverflow;
  uint32_t firstName;
  uint32_t flags;
  uint32_t attributes;
  uint32_t createTime;
  uint32_t deleteTime;
  uint32_t accessTime;
  uint32_t modifyTime;
  uint32_t backupTime;
  uint32_t loadedTime;
  uint32_t dataSizeHigh;
  uint32_t dataSizeLow;
  uint32_t childInsCount;
  uint32_t type;
  uint32_t order;
  uint32_t iconId;
  uint32_t acceleratorId;
  uint32_t otherInfo[24];
  SVC_GUID instanceIds[DTB_PRIMARY_INSTANCE_SLOTS];
  uint32_t nameSpace;
  char name[DTB_PRIMARY_NAME_BYTES + 1];
};

struct DTBOBJ_NAM {
  uint32_t kind;
  SVC_GUID objectId;
  uint32_t next;
  uint32_t sequence;
  char name[DTB_NAME_PART_BYTES + 1];
};

struct DTBOBJ_INS {
  uint32_t kind;
  SVC_GUID objectId;
  uint32_t next;
  SVC_GUID instanceIds[DTB_OVERFLOW_INSTANCE_SLOTS];
};

// Codecs over one 512-byte record. The reserved and zero fields are written as zeros; a name
// part must be terminated inside its field (36 when writing, 22 when reading; nothing is
// written then). The kind is carried as it stands: the record checks judge it.
[[nodiscard]] uint32_t PrvPutPrimary(const DTBOBJ_PRI& record, uint8_t* bytes);
[[nodiscard]] uint32_t PrvGetPrimary(const uint8_t* bytes, DTBOBJ_PRI* record);
[[nodiscard]] uint32_t PrvPutNameRecord(const DTBOBJ_NAM& record, uint8_t* bytes);
[[nodiscard]] uint32_t PrvGetNameRecord(const uint8_t* bytes, DTBOBJ_NAM* record);
void PrvPutInstanceOverflow(const DTBOBJ_INS& record, uint8_t* bytes);
void PrvGetInstanceOverflow(const uint8_t* bytes, DTBOBJ_INS* record);

// An item of a view's virtual record list: the list's header and one object record, tagged
// {0, 0, 0, record number}. A list of smaller items is refused (36), never overrun.
constexpr uint32_t DTB_VIRTUAL_ITEM_BYTES = sizeof(SVC_TAGGED_ITEM) + DTB_OBJECT_RECORD_BYTES;

// Every call takes the request first: its view, when its filter carries the virtual-object
// flag, keeps the object records it writes in its own list; the files are the module's.
// Callers hold the database lock.
// Object records, DTB_OBJECT_RECORD_BYTES each. In virtual-object mode a view reads its own
// record where it wrote one, zeros for an unknown number of its own, and the file elsewhere;
// it writes only its own list. Outside it, numbers from 0xF0000000 up give 36.
[[nodiscard]] uint32_t DtbClsReadObjectRecord(const _tagDTBRQU* request, uint32_t record,
                                              uint8_t* buffer);
[[nodiscard]] uint32_t DtbClsWriteObjectRecord(const _tagDTBRQU* request, uint32_t record,
                                               const uint8_t* data);
[[nodiscard]] uint32_t DtbClsAllocateObjectRecord(const _tagDTBRQU* request, uint32_t* record);
[[nodiscard]] uint32_t DtbClsReleaseObjectRecord(const _tagDTBRQU* request, uint32_t record);
// The view's own records are found by number and its own primaries by parent through an index
// beside the list, since a restore below a folder moves each of n objects into the view and
// then reads and walks them. The view's own primary below the parent record (an object id that
// is set) with the smallest record number not below `from`, and its serial number; 64 for none.
[[nodiscard]] uint32_t PrvNextVirtualChild(const _tagDTBRQU* request, uint32_t parentRecord,
                                           uint32_t from, uint32_t* record, uint32_t* serial);
// Whether the view holds its own primary record of that number.
bool PrvHoldsVirtualPrimary(const _tagDTBRQU* request, uint32_t record);
// Frees the view's own records and their index; the list stays set up.
void PrvReleaseVirtualRecords(DTBVIEW* view);

// The object's primary record, read and checked against the id (1004); written after the same
// check.
[[nodiscard]] uint32_t DtbClsReadPrimary(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         DTBOBJ_PRI* primary);
[[nodiscard]] uint32_t DtbClsWritePrimary(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                          const DTBOBJ_PRI* primary);

// Instance records of the instance file, DTB_INSTANCE_RECORD_BYTES each; no virtual mode.
[[nodiscard]] uint32_t DtbClsReadInstanceRecord(const _tagDTBRQU* request, uint32_t record,
                                                uint8_t* buffer);
[[nodiscard]] uint32_t DtbClsWriteInstanceRecord(const _tagDTBRQU* request, uint32_t record,
                                                 const uint8_t* data);
[[nodiscard]] uint32_t DtbClsAllocateInstanceRecord(const _tagDTBRQU* request, uint32_t* record);
[[nodiscard]] uint32_t DtbClsReleaseInstanceRecord(const _tagDTBRQU* request, uint32_t record);

// The whole name of an object: the primary record's part, then its name records in chain
// order, each checked to belong to the object and to follow in sequence (22 otherwise), cut
// to size - 1 bytes.
[[nodiscard]] uint32_t PrvReadObjectName(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         const DTBOBJ_PRI& primary, uint32_t size, char* name);
