// The fixed records of the catalog protocol, as request and reply bodies and catalog hives
// carry them, and their codecs. Every number is little-endian; texts are zero-terminated UTF-8
// inside their field. Object ids and instance ids travel as four u32 words.
//
// Object record _tagDTBOBJECT, 280 bytes and the name with its terminator (281 to 536):
//     0 16 objectId           16 16 parentObjectId      32 20 reserved for class handlers
//    52 16 link               68  4 class               72  4 kind word
//    76  4 flags              80  4 image flags         84  4 attributes
//    88  4 createTime         92  4 deleteTime          96  4 accessTime
//   100  4 modifyTime        104  4 backupTime         108  4 loadedTime
//   112  4 dataSizeLow       116  4 dataSizeHigh       120  4 serialNumber
//   124  4 order             128  4 iconId             132  4 acceleratorId
//   136  4 msgIdClassName    140  4 msgIdToolTip       144  4 msgIdDescription
//   148  4 msgIdHelpContext  152  4 childInsCount      156  4 selectedInsTime
//   160 16 image instance id 176  4 rights             180 96 otherInfo0..23
//   276  4 nameSpace         280  n name, at most 255 bytes and the terminator
// Instance record _tagDTBINSTANCE, 108 bytes:
//     0 16 instance id        16 16 object id           32  4 first version word
//    36  4 second version     40  4 medium's word       44  4 medium's flags
//    48 16 session object id  64 16 medium object id    80  8 location
//    88  8 data size          96  4 writer word         100 4 writer word
//   104  4 backup time
// Page information DTBPAGE, 260 bytes: 0 count (at most 32); 4 32 page ids; 132 32 modes.
// Context information _tagDTBCTX, 384 bytes: 0 32 command ids; 128 32 class ids that may be
// added below the object; 256 32 class ids that may hold it.
// Device entry _tagDTBDEVICE, 308 bytes:
//     0 16 object id          16  4 class id            20  4 device kind
//    24 256 name             280 16 parent in the device tree
//   296  4 drive entry       300  4 object flags       304  4 object record word 128
// Device ancestry _tagDTBDEVICEANCESTRY, 3112 bytes: 0 count (at most 10); 4 next entry to
// hand out; 8 ten device entries; 3088 walk depth; 3092 next walk step; 3096 last object id.
// Task signal DTBTSK_SIG, 228 bytes:
//     0  4 signal code         4  8 task handle         12  8 signal-specific
//    20 16 task id            36 16 signal object id    52 16 stream id
//    68 16 signal-specific    84 16 stream root id     100 16 current object id
//   116 16 device id         132  4 device stream      136  4 signal-specific
//   140 16 signal object id  156 68 17 signal words    224  4 the task's flags (answer)
// Upgrade information DTB_UPGRADE_INFO, 68 bytes and 264 per entry:
//     0  4 server build version   4 48 product identity text   52 4 identity word
//    56  4 identity word         60  4 operating-system class bit  64 4 entry count n
//   68 + 264 i: 0 action (1: create the directory); 4 path map; 8 path (256)
// Job log record DTBLOG: 0 record length (the whole record, a multiple of 4, 16 to 2048); 4
// type in the low 24 bits, section in the high byte; 8 value; 12 first text; then the second
// text. An encoder whose texts would reach 2048 bytes writes 2044 and cuts them on whole
// characters, the first before the second.
// The ticket travels as four u32 words ("sup/ticket.h"), the view filter as DTBFILTER
// ("dtb/filter.h").
#pragma once

#include "dtb/filter.h"
#include "sup/base.h"
#include "sup/ticket.h"

enum : uint32_t {
  DTB_OBJECT_FIXED_BYTES = 280,
  DTB_OBJECT_NAME_BYTES = 256,
  DTB_OBJECT_MAX_BYTES = DTB_OBJECT_FIXED_BYTES + DTB_OBJECT_NAME_BYTES,
  DTB_OBJECT_OTHER_INFO = 24,
  DTB_OBJECT_RESERVED_BYTES = 20,
  DTB_INSTANCE_BYTES = 108,
  DTB_PAGE_BYTES = 260,
  DTB_PAGES = 32,
  DTB_CTX_BYTES = 384,
  DTB_CTX_ENTRIES = 32,
  DTB_DEVICE_BYTES = 308,
  DTB_DEVICE_NAME_BYTES = 256,
  DTB_ANCESTRY_BYTES = 3112,
  DTB_ANCESTRY_ENTRIES = 10,
  DTB_TSK_SIG_BYTES = 228,
  DTB_TSK_SIG_WORDS = 17,
  DTB_UPGRADE_HEADER_BYTES = 68,
  DTB_UPGRADE_ENTRY_BYTES = 264,
  DTB_UPGRADE_IDENTITY_BYTES = 48,
  DTB_UPGRADE_PATH_BYTES = 256,
  // Entry kinds of the upgrade information.
  DTB_UPGRADE_FILE = 0,
  DTB_UPGRADE_DIRECTORY = 1,
  DTB_UPGRADE_SETUP = 2,
  DTB_LOG_HEADER_BYTES = 12,
  DTB_LOG_MAX_BYTES = 2048,
  DTB_LOG_CUT_BYTES = 2044,
  DTB_LOG_SECTION_MASK = 0xFF000000,
  DTB_RIGHTS_UNCHECKED = 127,
  DTB_OBJECT_FLAG_LINK = 0x800,
};

struct _tagDTBOBJECT {
  SVC_GUID objectId;
  SVC_GUID parentObjectId;  // invalid for the catalog root
  uint8_t reserved[DTB_OBJECT_RESERVED_BYTES];
  SVC_GUID link;     // the link target with flag 0x800, else invalid
  uint32_t classId;  // member "class"
  uint32_t kind;
  uint32_t flags;
  uint32_t imageFlags;
  uint32_t attributes;
  uint32_t createTime;
  uint32_t deleteTime;
  uint32_t accessTime;
  uint32_t modifyTime;
  uint32_t backupTime;
  uint32_t loadedTime;
  uint32_t dataSizeLow;
  uint32_t dataSizeHigh;
  uint32_t serialNumber;
  uint32_t order;
  uint32_t iconId;
  uint32_t acceleratorId;
  uint32_t msgIdClassName;
  uint32_t msgIdToolTip;
  uint32_t msgIdDescription;
  uint32_t msgIdHelpContext;
  uint32_t childInsCount;
  uint32_t selectedInsTime;
  SVC_GUID imageInstanceId;
  uint32_t rights;
  uint32_t otherInfo[DTB_OBJECT_OTHER_INFO];
  uint32_t nameSpace;
  char name[DTB_OBJECT_NAME_BYTES];
};
typedef _tagDTBOBJECT DTBOBJECT;

struct _tagDTBINSTANCE {
  SVC_GUID instanceId;
  SVC_GUID objectId;
  uint32_t firstVersion;
  uint32_t secondVersion;  // non-zero in every stored version
  uint32_t mediumWord;
  uint32_t mediumFlags;  // 0x10: no longer available on the medium
  SVC_GUID sessionObjectId;
  SVC_GUID mediumObjectId;
  uint64_t location;  // non-zero in every stored version
  uint64_t dataSize;
  uint32_t writerWord1;
  uint32_t writerWord2;
  uint32_t backupTime;
};
typedef _tagDTBINSTANCE DTBINSTANCE;

struct DTBPAGE {
  uint32_t count;
  uint32_t ids[DTB_PAGES];
  uint32_t modes[DTB_PAGES];
};

struct _tagDTBCTX {
  uint32_t commandIds[DTB_CTX_ENTRIES];
  uint32_t childClassIds[DTB_CTX_ENTRIES];
  uint32_t parentClassIds[DTB_CTX_ENTRIES];
};
typedef _tagDTBCTX DTBCTX;

struct _tagDTBDEVICE {
  SVC_GUID objectId;
  uint32_t classId;
  uint32_t kind;
  char name[DTB_DEVICE_NAME_BYTES];
  SVC_GUID parentObjectId;
  uint32_t drive;
  uint32_t flags;
  uint32_t iconId;
};

struct _tagDTBDEVICEANCESTRY {
  uint32_t count;
  uint32_t next;
  _tagDTBDEVICE entries[DTB_ANCESTRY_ENTRIES];
  uint32_t depth;
  uint32_t step;
  SVC_GUID lastObjectId;
};
typedef _tagDTBDEVICEANCESTRY DTBDEVICEANCESTRY;

struct DTBTSK_SIG {
  uint32_t code;
  uint64_t task;
  uint8_t specific12[8];
  SVC_GUID taskId;
  SVC_GUID signalObjectId;
  SVC_GUID streamId;
  uint8_t specific68[16];
  SVC_GUID rootObjectId;
  SVC_GUID currentObjectId;
  SVC_GUID deviceId;
  uint32_t deviceStream;
  uint8_t specific136[4];
  SVC_GUID signalObjectId2;
  uint32_t words[DTB_TSK_SIG_WORDS];  // offset 156; the task flags of signal 16 at 172
  uint32_t taskFlags;
};

// The device controller's signals name the device in the field at 52 and the stream in the
// one at 116, whatever the fields are called.
inline SVC_GUID& DtbSignalDevice(DTBTSK_SIG* signal) {
  return signal->streamId;
}
inline SVC_GUID& DtbSignalStream(DTBTSK_SIG* signal) {
  return signal->deviceId;
}

struct DTB_UPGRADE_ENTRY {
  uint32_t action;
  uint32_t pathMap;
  char path[DTB_UPGRADE_PATH_BYTES];
};

struct DTB_UPGRADE_INFO {
  uint32_t buildVersion;
  char identity[DTB_UPGRADE_IDENTITY_BYTES];
  uint32_t identityWord1;
  uint32_t identityWord2;
  uint32_t osClassBit;
  uint32_t count;
};

// The line kinds of a job log record's type word (its low 24 bits); 10 to 12 are not written.
enum : uint32_t {
  DTB_LOG_DATE_STRING = 1,
  DTB_LOG_STRING_DATE = 2,
  DTB_LOG_NUMBER_STRING = 3,
  DTB_LOG_STRING_NUMBER = 4,
  DTB_LOG_ELAPSED_STRING = 5,
  DTB_LOG_STRING_ELAPSED = 6,
  DTB_LOG_STRING_STRING = 7,
  DTB_LOG_STRING_ERROR = 8,
  DTB_LOG_ERROR_STRING = 9,
  DTB_LOG_SUBSECTION_HEADING = 13,
  DTB_LOG_BLANK = 14,
  DTB_LOG_STRING_ERROR_STRING = 15,
  DTB_LOG_ERROR_STRING_STRING = 16,
};

// A job log record; the texts point into the bytes it was read from, or are the caller's.
struct DTBLOG {
  uint32_t length;
  uint32_t typeAndSection;
  uint32_t value;
  const char* first;
  const char* second;
};

// Records laid out by their own owners; their converters have nothing to visit.
struct _tagDTBPATH;
struct _tagDTBALERT_RQU;
struct DTBALERT_RPL;
struct BVR_PREPOSTCMD_RESULT;

// Byte order: every build is little-endian, so each converter leaves the record as it is; the
// ids inside are handed to the kernel's id converters for a build of another order.
SUP_EXPORT void DtbClsByteOrder_ObjId(SVC_GUID* objectId);
SUP_EXPORT void DtbClsByteOrder_InsId(SVC_GUID* instanceId);
SUP_EXPORT void DtbClsByteOrder_DTBOBJECT(_tagDTBOBJECT* record);
SUP_EXPORT void DtbClsByteOrder_DTBINSTANCE(_tagDTBINSTANCE* record);
SUP_EXPORT void DtbClsByteOrder_DTBDEVICEANCESTRY(_tagDTBDEVICEANCESTRY* record);
SUP_EXPORT void DtbClsByteOrder_DTBTSK_SIG(DTBTSK_SIG* record);
SUP_EXPORT void DtbClsByteOrder_DTB_UPGRADE_INFO(DTB_UPGRADE_INFO* record);
SUP_EXPORT void DtbClsByteOrder_DTBPATH(_tagDTBPATH* record);
SUP_EXPORT void DtbClsByteOrder_DTBTKT(_tagDTBTKT* record);
SUP_EXPORT void DtbClsByteOrder_DTBCTX(_tagDTBCTX* record);
SUP_EXPORT void DtbClsByteOrder_DTBPAGE(DTBPAGE* record);
SUP_EXPORT void DtbClsByteOrder_DTBLOG(DTBLOG* record);
SUP_EXPORT void DtbClsByteOrder_DTBALERT_RQU(_tagDTBALERT_RQU* record);
SUP_EXPORT void DtbClsByteOrder_DTBALERT_RPL(DTBALERT_RPL* record);
SUP_EXPORT void DtbClsByteOrder_BVR_PREPOSTCMD_RESULT(BVR_PREPOSTCMD_RESULT* record);

// 280 and the name's bytes with its terminator; 36 when the name is not terminated in its
// field (the length is not written then).
SUP_STATUS EntGetObjectLength(const _tagDTBOBJECT* record, uint32_t* length);
// Copies the fixed part and the name through its terminator; 36 as above, nothing copied.
SUP_STATUS EntCopyObjectInfo(_tagDTBOBJECT* destination, const _tagDTBOBJECT* source);
// Clears the first 12 bytes. 0.
SUP_STATUS EntInvalidateInstanceId(SVC_GUID* instanceId);
// 0 when any of the first 12 bytes is non-zero, else 1004.
SUP_STATUS EntCheckInstanceId(const SVC_GUID* instanceId);

// Codecs. A Put writes the record into `capacity` bytes (36 when they do not hold it, or for a
// text not terminated in its field); a Get reads it from `size` bytes: 36 when they end before
// the record does, 22 for a text not terminated inside its field or a count beyond its
// record. On failure the output is not written. Variable records report their length.
SUP_STATUS DtbClsPut_DTBOBJECT(const _tagDTBOBJECT* record, uint32_t capacity, uint8_t* bytes,
                               uint32_t* length);
SUP_STATUS DtbClsGet_DTBOBJECT(const uint8_t* bytes, uint32_t size, _tagDTBOBJECT* record,
                               uint32_t* length);
SUP_STATUS DtbClsPut_DTBINSTANCE(const _tagDTBINSTANCE* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBINSTANCE(const uint8_t* bytes, uint32_t size, _tagDTBINSTANCE* record);
SUP_STATUS DtbClsPut_DTBPAGE(const DTBPAGE* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBPAGE(const uint8_t* bytes, uint32_t size, DTBPAGE* record);
SUP_STATUS DtbClsPut_DTBCTX(const _tagDTBCTX* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBCTX(const uint8_t* bytes, uint32_t size, _tagDTBCTX* record);
SUP_STATUS DtbClsPut_DTBDEVICEANCESTRY(const _tagDTBDEVICEANCESTRY* record, uint32_t capacity,
                                       uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBDEVICEANCESTRY(const uint8_t* bytes, uint32_t size,
                                       _tagDTBDEVICEANCESTRY* record);
SUP_STATUS DtbClsPut_DTBTSK_SIG(const DTBTSK_SIG* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBTSK_SIG(const uint8_t* bytes, uint32_t size, DTBTSK_SIG* record);
SUP_STATUS DtbClsPut_DTBTKT(const _tagDTBTKT* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBTKT(const uint8_t* bytes, uint32_t size, _tagDTBTKT* record);
SUP_STATUS DtbClsPut_DTBFILTER(const DTBFILTER* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBFILTER(const uint8_t* bytes, uint32_t size, DTBFILTER* record);
// The header's count of entries; a Get also refuses more entries than `entryCapacity` (36).
SUP_STATUS DtbClsPut_DTB_UPGRADE_INFO(const DTB_UPGRADE_INFO* header,
                                      const DTB_UPGRADE_ENTRY* entries, uint32_t capacity,
                                      uint8_t* bytes, uint32_t* length);
SUP_STATUS DtbClsGet_DTB_UPGRADE_INFO(const uint8_t* bytes, uint32_t size, DTB_UPGRADE_INFO* header,
                                      uint32_t entryCapacity, DTB_UPGRADE_ENTRY* entries,
                                      uint32_t* length);
// The record's length field is computed; a Get refuses a length that is not a multiple of 4,
// below 16 or beyond `size`, and texts that do not end inside it. The texts it returns point
// into `bytes`.
SUP_STATUS DtbClsPut_DTBLOG(const DTBLOG* record, uint32_t capacity, uint8_t* bytes,
                            uint32_t* length);
SUP_STATUS DtbClsGet_DTBLOG(const uint8_t* bytes, uint32_t size, DTBLOG* record);
