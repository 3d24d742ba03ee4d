// Import of a version-6 catalog: the reader of the old catalog files and the calls the
// import makes of the current catalog.
//
// Old file layout, little-endian u32 unless noted. Every file: a 256-byte header, record size
// at 168; record n at 256 + n * size, -1 meaning none.
//   object        0 magic 0x11223344; 4 next sibling; 8 previous sibling; 12 class; 16 parent;
//                 20 first child; 24 first property; 28 first name continuation; 44 first
//                 media cluster; 48 child instance count; 56 attributes; 60 to 84 create,
//                 access, modify, backup, loaded, delete time and data size; 93 name space
//                 byte; 94 name
//   continuation  0 magic 0x11223355; 12 next continuation; 16 the name's next piece
//   property      8 property id; 12 next property of the object; 20 data
//   media cluster 8 next cluster; 12 count n; 16 n instance record numbers
//   instance      0 object (0 or 0xAABBCCDD: free); 12 media object; 16 byte; 17 flag byte;
//                 20, 24 location; 28 data size; 32 backup time; 36 word
// The files are outside input: every record number, count and chain is checked against the
// file before it is followed, and a record is never read past what the reader holds for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/records.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_CVT_HEADER_BYTES = 256,
  DTB_CVT_HEADER_RECORD_SIZE = 168,
  DTB_CVT_NONE = 0xFFFFFFFF,
  DTB_CVT_OBJECT_MAGIC = 0x11223344,
  DTB_CVT_NAME_MAGIC = 0x11223355,
  DTB_CVT_FREE_INSTANCE = 0xAABBCCDD,
  DTB_CVT_OBJECT_HOLD = 128,
  DTB_CVT_PROPERTY_HOLD = 4096,
  DTB_CVT_INSTANCE_HOLD = 40,
  DTB_CVT_MEDIA_HOLD = 512,
  DTB_CVT_MEDIA_CONTROL = 0x1000014,
  DTB_CVT_MEDIA_CONTROL_BYTES = 128,
  DTB_CVT_MSG_OLD_HOME = 0x1E0092,  // an old home folder's name, from its owner's
  DTB_CVT_ZERO_WHEN_MISSING = 0x2,
};

enum DTB_CVT_KIND : uint32_t {
  DTB_CVT_OBJECTS,
  DTB_CVT_INSTANCES,
  DTB_CVT_MEDIA,
  DTB_CVT_PROPERTIES,
  DTB_CVT_KINDS,
};

// Reads `count` bytes at `offset` into `buffer`; `got` the bytes there were (fewer at the end).
typedef uint32_t (*DTB_CVT_READ)(void* source, uint64_t offset, uint32_t count, uint8_t* buffer,
                                 uint32_t* got);

// One old file: where its bytes come from, its length and its record size.
struct DTB_CVT_FILE {
  DTB_CVT_READ read;
  void* source;
  uint64_t length;
  uint32_t recordSize;
  uint32_t kind;
};

struct DTB_CVT_DATABASE {
  DTB_CVT_FILE files[DTB_CVT_KINDS];
  // The names of the current catalog's home folders: an old user's or group's home folder
  // named after one of them in the old way takes that name.
  std::vector<std::string> homeFolders;
};

// An old object as the current catalog takes it, with the links the walk follows.
struct DTB_CVT_OBJECT {
  _tagDTBOBJECT object;  // class mapped, name joined; id {0, 0, 0, record}
  uint32_t oldClass;
  uint32_t oldNameSpace;
  uint32_t record;
  uint32_t next;
  uint32_t firstChild;
  uint32_t parent;
  uint32_t firstMedia;
  uint32_t firstProperty;
};

struct DTB_CVT_INSTANCE {
  uint32_t object;
  uint32_t media;
  uint8_t byte16;
  uint8_t flags;
  uint32_t location[2];
  uint32_t dataSize;
  uint32_t backupTime;
  uint32_t word36;
};

struct DTB_CVT_CLUSTER {
  uint32_t next;
  std::vector<uint32_t> instances;
};

// Statuses: 16 no old catalog, 18 a record or header beyond the file's end, 22 a header,
// count or chain that cannot be right, 1004 a wrong magic, 1002 an old class without a map.

// Reads the file's header and takes its record size; 18 for a short header, 22 for a record
// size too small for the kind's fields.
[[nodiscard]] uint32_t PrvCvtOpenDatabaseFile(DTB_CVT_FILE* file);
// The record's first bytes, as many as the kind holds (zeros where the record is shorter);
// 64 for record -1, 18 for a record that is not whole inside the file.
[[nodiscard]] uint32_t PrvCvtReadRecord(const DTB_CVT_FILE& file, uint32_t record,
                                        std::vector<uint8_t>* bytes);
// 1004 for a wrong magic, 1002 for an old class without a map row.
[[nodiscard]] uint32_t PrvCvtGetObject(const DTB_CVT_DATABASE& db, uint32_t record,
                                       DTB_CVT_OBJECT* object);
// The first record of the id in the object's property chain: `length` bytes of its data. 64 at
// the chain's end, or zeros and 0 with DTB_CVT_ZERO_WHEN_MISSING.
[[nodiscard]] uint32_t PrvCvtGetProperty(const DTB_CVT_DATABASE& db, const DTB_CVT_OBJECT& object,
                                         uint32_t propertyId, uint32_t flags, uint32_t length,
                                         uint8_t* data);
[[nodiscard]] uint32_t PrvCvtReadInstanceRecord(const DTB_CVT_DATABASE& db, uint32_t record,
                                                DTB_CVT_INSTANCE* instance);
[[nodiscard]] uint32_t PrvCvtReadMediaRecord(const DTB_CVT_DATABASE& db, uint32_t record,
                                             DTB_CVT_CLUSTER* cluster);
// The number of records a file can hold: the bound of every chain walked through it.
uint64_t PrvCvtRecordCount(const DTB_CVT_FILE& file);

// A component of the path of an old object, mapped to the current catalog.
struct DTB_CVT_COMPONENT {
  uint32_t classId;
  uint32_t kind;
  uint32_t nameSpace;
  std::string name;
};
// From the top of the old tree down to the object; a machine's volumes and directories get
// the file-system container between them.
[[nodiscard]] uint32_t PrvCvtGetPath(const DTB_CVT_DATABASE& db, uint32_t record,
                                     std::vector<DTB_CVT_COMPONENT>* path);

// What the import asks of the current catalog; the Ent* calls of the view by default.
struct DTB_CVT_CALLS {
  uint32_t (*addObject)(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t options,
                        const _tagDTBOBJECT* record, SVC_GUID* objectId);
  uint32_t (*putProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t length, uint32_t options, const void* bytes);
  uint32_t (*openSession)(SVC_HANDLE view, const SVC_GUID* ownerId, uint32_t kind,
                          uint64_t* session);
  uint32_t (*closeSession)(SVC_HANDLE view, uint64_t session);
  uint32_t (*addInstance)(SVC_HANDLE view, uint64_t session, const SVC_GUID* objectId,
                          const _tagDTBINSTANCE* record, SVC_GUID* instanceId);
  // The names of the children of the current catalog's home container.
  uint32_t (*homeFolders)(SVC_HANDLE view, std::vector<std::string>* names);
};
// Tests: the calls the import makes; null restores the view's own.
void PrvCvtSetCalls(const DTB_CVT_CALLS* calls);

// The walk of the whole old tree from record 0 into the current catalog through the view.
[[nodiscard]] uint32_t PrvCvtWalkDatabase(SVC_HANDLE view, const DTB_CVT_DATABASE& db);
