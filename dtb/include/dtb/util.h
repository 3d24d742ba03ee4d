// Small catalog client utilities: fixed and normalized object ids, the order of objects in a
// tree, open handle counts, the trace mask of the service behind a view, the device kinds a
// job may use, and a medium's flags word.
//
// NORMALIZE_OBJECTID (49): 0 u64 server view id; 8 object id. Reply: the real object id.
// Device options _tagDTBPRP_DEV_OPTIONS (992 bytes, property 0x1021D of a job):
//     0 options word (device kinds 0x100 tape, 0x200 virtual, 0x400 optical, 0x800
//       removable cartridge, 0x1000 removable disk)
//     4 16 job id   20 256 media name   276 128 second text   404 16 x 16 media targets
//   660 16 x 16 devices (zero: empty)   916 16 x 4 device kinds of each device entry
//   980 stream distribution   984 copy flag   988 built flag
// Media flags: the word at byte 1008 of the media control record, property 0x10111 (2880).
#pragma once

#include <cstring>

#include "dtb/objectid.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/bytes.h"

enum : uint32_t {
  DTB_REQUEST_NORMALIZE_OBJECTID = 49,
  DTB_DEVICE_KINDS = 0x1F00,
  DTB_DEVICE_ENTRIES = 16,
  DTB_MEDIA_CONTROL_PROPERTY = 0x10111,
  DTB_MEDIA_CONTROL_BYTES = 2880,
  DTB_MEDIA_FLAGS_OFFSET = 1008,
};

struct _tagDTBPRP_DEV_OPTIONS {
  uint32_t options;
  SVC_GUID jobId;
  char mediaName[256];
  char secondText[128];
  SVC_GUID mediaTargets[DTB_DEVICE_ENTRIES];
  SVC_GUID devices[DTB_DEVICE_ENTRIES];
  uint32_t kinds[DTB_DEVICE_ENTRIES];
  uint32_t distribution;
  uint32_t copy;
  uint32_t built;
};

// The device options record's 992 bytes, field by field, and back: every byte has its member.
inline void DtbGetDevOptions(const uint8_t* at, _tagDTBPRP_DEV_OPTIONS* o) {
  o->options = bytes::GetU32(at);
  o->jobId = DtbGetObjectId(at + 4);
  std::memcpy(o->mediaName, at + 20, sizeof o->mediaName);
  std::memcpy(o->secondText, at + 276, sizeof o->secondText);
  for (uint32_t i = 0; i < DTB_DEVICE_ENTRIES; ++i) {
    o->mediaTargets[i] = DtbGetObjectId(at + 404 + 16 * i);
    o->devices[i] = DtbGetObjectId(at + 660 + 16 * i);
    o->kinds[i] = bytes::GetU32(at + 916 + 4 * i);
  }
  o->distribution = bytes::GetU32(at + 980);
  o->copy = bytes::GetU32(at + 984);
  o->built = bytes::GetU32(at + 988);
}

inline void DtbPutDevOptions(const _tagDTBPRP_DEV_OPTIONS& o, uint8_t* at) {
  bytes::PutU32(at, o.options);
  DtbPutObjectId(at + 4, o.jobId);
  std::memcpy(at + 20, o.mediaName, sizeof o.mediaName);
  std::memcpy(at + 276, o.secondText, sizeof o.secondText);
  for (uint32_t i = 0; i < DTB_DEVICE_ENTRIES; ++i) {
    DtbPutObjectId(at + 404 + 16 * i, o.mediaTargets[i]);
    DtbPutObjectId(at + 660 + 16 * i, o.devices[i]);
    bytes::PutU32(at + 916 + 4 * i, o.kinds[i]);
  }
  bytes::PutU32(at + 980, o.distribution);
  bytes::PutU32(at + 984, o.copy);
  bytes::PutU32(at + 988, o.built);
}

// {0x1002, 0, 0, 0xFFFF0000 + n}; n as it is or as that whole fourth word.
SUP_EXPORT SVC_GUID EntGetFixedObjectIdEx(uint32_t fixedId);
// The id replaced by the real object's (NORMALIZE_OBJECTID); left as it was on failure.
SUP_STATUS EntNormalizeObjectId(SVC_HANDLE view, SVC_GUID* objectId);
SUP_STATUS EntNormalizeObjectIdEx(SVC_HANDLE view, uint32_t fixedId, SVC_GUID* objectId);
// Copies the id. 0.
SUP_EXPORT uint32_t EntGetObjectId(const SVC_GUID* source, SVC_GUID* destination);
// Tree order: objects with flag 0x20 first, then by class, kind word and name (with regard to
// case only when both name spaces are 3 or 4). -1, 0 or 1.
SUP_EXPORT int32_t EntCompareObjects(const _tagDTBOBJECT* first, const _tagDTBOBJECT* second);

// Open connections, tasks (catalog tasks on the catalog server, stream tasks elsewhere) and
// all handles; each out place may be null. 0.
SUP_STATUS EntGetOpenHandleCounts(uint32_t* connections, uint32_t* tasks, uint32_t* handles);
// The trace mask on the view's connection, in its request frame.
SUP_STATUS EntGetMessageMask(SVC_HANDLE view, uint32_t size, char* mask);
SUP_STATUS EntSetMessageMask(SVC_HANDLE view, const char* mask);

// The device kinds of the object's class; `exact` (left alone for a class without kinds) is 1
// for one device of those kinds, 0 for a container of devices.
SUP_EXPORT uint32_t EntMapObjectToEnableType(const _tagDTBOBJECT* record, uint32_t* exact);
// The kind word of each device entry from its object's class, a container's limited to the
// kinds the options word enables; an entry whose object cannot be read keeps 0. 0.
SUP_STATUS EntMapOptionsToOptionsList(SVC_HANDLE view, _tagDTBPRP_DEV_OPTIONS* options);
// The options word's kinds from the entries; an entry whose kind word holds a bit together
// with the bit eight places above it is emptied. 0.
SUP_STATUS EntMapOptionsListToOptions(_tagDTBPRP_DEV_OPTIONS* options);

// Each reads the medium's media control record and, but for Get, writes it back; a failed
// read is returned and nothing is written.
SUP_STATUS EntAddMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t bits);
SUP_STATUS EntRemoveMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t bits);
SUP_STATUS EntSetMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t flags);
SUP_STATUS EntGetMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t* flags);
