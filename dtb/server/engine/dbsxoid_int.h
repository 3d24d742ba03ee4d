// Catalog object ids on the server: the record number and serial number they carry, the
// checks that an id and a stored record belong together, and the object ids inside records.
//
// An id is {0x1002, the catalog's stamp, serial number, record number of the primary record};
// serial 0xFFFFFFFF matches any serial; {0x1002, 0, 0, 0xFFFF0000 + n} names a fixed object.
#pragma once

#include <cstdint>

#include "dbsxrec_int.h"
#include "dtb/objectid.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_ID_KIND_OBJECT = 0x1002,
  DTB_ID_KIND_CATALOG = 0x1001,
  DTB_ANY_SERIAL = 0xFFFFFFFF,
  DTB_FIXED_ID_BASE = 0xFFFF0000,
};

// Word 3 of a catalog object id, 0; else 0xFFFFFFFF and 1004.
[[nodiscard]] uint32_t DtbClsGetRecordId(const SVC_GUID* objectId, uint32_t* record);
// 0 when the id is a catalog object id, the record a primary record and the serials agree (or
// the id's is 0xFFFFFFFF); else 1004.
[[nodiscard]] uint32_t DtbClsCheckPrimaryRecord(const SVC_GUID* objectId, const DTBOBJ_PRI& record);
// 0 for a record of the kind, else 1004.
[[nodiscard]] uint32_t DtbClsCheckNameRecord(const DTBOBJ_NAM& record);
[[nodiscard]] uint32_t DtbClsCheckInstanceRecord(const DTBOBJ_INS& record);

// Cuts the name into the primary record's part (55 bytes) and name record parts (483 bytes
// each), each terminated, the cut by bytes; the name records get their kind and sequence
// numbers, the caller chains them. The count is the records used, the primary included (0
// for an empty name); 36 when more name records are needed than `capacity`.
[[nodiscard]] uint32_t PrvSplitName(const char* name, DTBOBJ_PRI* primary, uint32_t capacity,
                                    DTBOBJ_NAM* records, uint32_t* count);

// Builds {0x1002, the published catalog's stamp, serial, record}. 0.
uint32_t DtbClsSetRecordId(uint32_t record, uint32_t serial, SVC_GUID* objectId);
// Word 2. 0.
uint32_t DtbClsSetSerialNumber(uint32_t serial, SVC_GUID* objectId);
uint32_t DtbClsGetSerialNumber(const SVC_GUID* objectId, uint32_t* serial);

// The well-known objects of the catalog, found or made when its setup objects are (zero until
// then); fixed ids name them.
struct DTB_WELL_KNOWN_IDS {
  SVC_GUID root;       // n = 0
  SVC_GUID home;       // 1
  SVC_GUID network;    // 2
  SVC_GUID security;   // 3
  SVC_GUID templates;  // 4
  SVC_GUID tasks;      // 12
  SVC_GUID printers;   // 14
  SVC_GUID reports;    // 15
  SVC_GUID database;   // 16: the catalog's own database object
  SVC_GUID devices;    // 17
  SVC_GUID loaders;    // 18
  SVC_GUID control, nodes, inventory, sessions, cryptoDrivers;  // no fixed id names these
};
DTB_WELL_KNOWN_IDS& DtbWellKnownIds();

// Replaces a fixed id by the object it names; any other id, and fixed ids no object stands
// for, stay as they are. The ids of the requesting connection's login are zeros for a
// connection that is not logged in. 0, or the failure to read the connection's login.
[[nodiscard]] uint32_t DtbClsNormalizeObjectId(const _tagDTBRQU* request, SVC_GUID* objectId);
// {0x1002, 0, 0, word}, normalized.
[[nodiscard]] uint32_t DtbClsGetFixedObjectId(const _tagDTBRQU* request, uint32_t word,
                                              SVC_GUID* objectId);

// Request NORMALIZE_OBJECTID (49), offsets from the packet's start: 20 view handle (8), 28
// object id (16). Reply: 20 the normalized id, written on success only; length 36, or 20 for a
// request too short to hold the id.
uint32_t PrvRpl_DTB_NORMALIZE_OBJECTID(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet);
