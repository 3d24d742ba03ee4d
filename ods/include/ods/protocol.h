// The object data stream's requests (service 0x33040404): request ids, the byte layout of
// every request and reply body, and their codecs, which the procedural client and the
// service share. Offsets count from the start of the packet: bytes 0 to 19 are the kernel's
// packet header, the body starts at 20. Numbers are little-endian, fields packed (handles at
// offsets that are multiples of 4 only); object ids travel as four u32 words, the ticket as
// u64 issuer, u64 connection, u32 check1, u32 check2.
//
// Request (id) and reply bodies; "len" is the packet length:
//  SCAN (1)            rq 20 u32 operation  24 u64 task (op 1)  32 u64 scan (ops 2-5)
//                      40 u32 flags (op 2)  44 catalog path (ops 2-4); len 44 (+ path)
//                      rp 20 u64 scan  28 u32 count  32 count object records, each padded
//                      to 32 bytes; len 32 + records
//  OBJECT (2)          rq 20 u32 operation  24 u64 object  32 u64 task (op 1)  40 u32 mode
//                      44 u32 flags  48 u32 compression type  52 u32 0  56 u32 open argument
//                      60 catalog path (op 2); len 60 (ops 1, 4), 68 (op 3), 60 + path (op 2)
//                      rp 24 u64 object; len 60
//  READ_OBJECT (3)     rq 20 u64 object  28..99 0; len 100
//                      rp 20 u64 object  28..59 0  60 SYSDATA  92 data; len 92 + cmpSize
//  WRITE_OBJECT (4)    rq 20 u64 object  28..59 0  60 SYSDATA  92 data; len 92 + cmpSize
//                      rp 20 u64 object; len 100
//  TASK (5)            rq 20 u32 message  24 u64 task; len 32.  rp header only
//  ALLOCATE_TASK (6)   rq 20 16 job object id  36 u64 catalog task  44 u64 catalog view
//                      52 u64 job log  60 u32 start time  64 24 ticket; len 88
//                      rp 20 u64 task; len 28
//  RELEASE_TASK (7)    rq 20 u64 task  28 u32 job status; len 32.  rp header only
//  RUN_BACKUP_TASK (8) rq 20 u64 task  28 u32 enforce order; len 32.  rp header only
//  ALLOCATE_DUMMY_TASK (9) rq 20 24 ticket  44 u64 catalog view; len 52.  rp 20 u64 task; len 28
//  RELEASE_DUMMY_TASK (10) rq 20 u64 task; len 28.  rp header only
//
// Catalog path (`_tagDTBPATH`): 0 u32 length of the components, 4 u32 count, 8 the
// components (0 u32 class, 4 u16 name space, 6 u16 kind, 8 the name, terminated, padded to 4).
// A path travels whole, length + 8 bytes, at most 4,096.
//
// Codecs: `packet` is the whole packet, header included; an encoder writes the body only
// (bytes 20 to the length, unused bytes zero) and hands back the length to set; 36 when
// `capacity` cannot hold it or a field is out of its bounds, nothing written. A decoder takes
// `length`, the bytes received, and gives 36 when they are fewer than the request or its
// operation needs, a path runs past them, is longer than 4,096 bytes or holds a component
// that leaves it or a name not terminated, or a SYSDATA header is out of bounds (either size
// above 1,048,576, 92 + cmpSize beyond the bytes, cmpSize other than uncSize without "DATC");
// its output is not written then. Data-carrying encoders expect the data at 92 already.
#pragma once

#include <cstdint>

#include "dtb/path.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/sysdata.h"
#include "sup/ticket.h"

enum : uint32_t {
  ODS_SERVICE_ID = 0x33040404,
  // Request ids; slot 0 of the table is empty.
  ODS_REQUEST_SCAN = 1,
  ODS_REQUEST_OBJECT = 2,
  ODS_REQUEST_READ_OBJECT = 3,
  ODS_REQUEST_WRITE_OBJECT = 4,
  ODS_REQUEST_TASK = 5,
  ODS_REQUEST_ALLOCATE_TASK = 6,
  ODS_REQUEST_RELEASE_TASK = 7,
  ODS_REQUEST_RUN_BACKUP_TASK = 8,
  ODS_REQUEST_ALLOCATE_DUMMY_TASK = 9,
  ODS_REQUEST_RELEASE_DUMMY_TASK = 10,
  ODS_REQUEST_SLOTS = 11,

  // SCAN operations.
  ODS_SCAN_ALLOCATE = 1,
  ODS_SCAN_FIRST = 2,
  ODS_SCAN_NEXT = 3,
  ODS_SCAN_CLOSE = 4,
  ODS_SCAN_RELEASE = 5,
  // OBJECT operations and open modes.
  ODS_OBJECT_ALLOCATE = 1,
  ODS_OBJECT_OPEN = 2,
  ODS_OBJECT_CLOSE = 3,
  ODS_OBJECT_RELEASE = 4,
  ODS_OPEN_BACKUP = 1,
  ODS_OPEN_VERIFY = 2,
  ODS_OPEN_RESTORE = 3,
  ODS_CLOSE_READ_TO_END = 0x100,
  ODS_CLOSE_KEEP = 0x400,

  // Statuses of the protocol.
  ODS_STATUS_END_OF_SCAN = 2,  // SCAN: the records of this reply are the last
  ODS_STATUS_END_OF_OBJECT = 3085,

  // Lengths.
  ODS_PACKET_HEADER_BYTES = 20,
  ODS_PATH_MAX_BYTES = 4096,
  ODS_SCAN_REQUEST_BYTES = 44,
  ODS_SCAN_REPLY_FIXED_BYTES = 32,
  ODS_SCAN_RECORD_ALIGN = 32,
  ODS_OBJECT_REQUEST_BYTES = 60,
  ODS_OBJECT_CLOSE_REQUEST_BYTES = 68,
  ODS_OBJECT_REPLY_BYTES = 60,
  ODS_READ_OBJECT_REQUEST_BYTES = 100,
  ODS_DATA_HEADER_BYTES = 92,
  ODS_WRITE_OBJECT_REPLY_BYTES = 100,
  ODS_TASK_REQUEST_BYTES = 32,
  ODS_ALLOCATE_TASK_REQUEST_BYTES = 88,
  ODS_TASK_REPLY_BYTES = 28,         // ALLOCATE_TASK and ALLOCATE_DUMMY_TASK
  ODS_TASK_WORD_REQUEST_BYTES = 32,  // RELEASE_TASK and RUN_BACKUP_TASK
  ODS_ALLOCATE_DUMMY_TASK_REQUEST_BYTES = 52,
  ODS_RELEASE_DUMMY_TASK_REQUEST_BYTES = 28,
  ODS_HEADER_ONLY_REPLY_BYTES = 20,
};

static_assert(ODS_DATA_HEADER_BYTES == 60 + SYSDATA_BYTES);

struct ODS_SCAN_REQUEST {
  uint32_t operation;
  SVC_HANDLE task;
  SVC_HANDLE scan;
  uint32_t flags;
  _tagDTBPATH path;  // operations 2 to 4
};

// A SCAN reply's fixed part; `records` is the bytes its records take behind offset 32.
struct ODS_SCAN_REPLY {
  SVC_HANDLE scan;
  uint32_t count;
  uint32_t records;
};

struct ODS_OBJECT_REQUEST {
  uint32_t operation;
  SVC_HANDLE object;
  SVC_HANDLE task;
  uint32_t mode;
  uint32_t flags;  // open flags (operation 2), close flags (operation 3)
  uint32_t compType;
  uint32_t argument;
  _tagDTBPATH path;  // operation 2
};

// READ_OBJECT's request, WRITE_OBJECT's and OBJECT's replies, RELEASE_DUMMY_TASK, the task
// replies: one handle.
struct ODS_HANDLE_BODY {
  SVC_HANDLE handle;
};

// READ_OBJECT's reply and WRITE_OBJECT's request: the object and its buffer header.
struct ODS_DATA_HEADER {
  SVC_HANDLE object;
  SYSDATA data;
};

struct ODS_TASK_MESSAGE {
  uint32_t message;
  SVC_HANDLE task;
};

struct ODS_ALLOCATE_TASK_REQUEST {
  SVC_GUID job;
  SVC_HANDLE task;  // the catalog's task of the job run
  SVC_HANDLE view;
  SVC_HANDLE jobLog;
  uint32_t startTime;
  _tagDTBTKT ticket;
};

// RELEASE_TASK (job status) and RUN_BACKUP_TASK (enforce order).
struct ODS_TASK_WORD {
  SVC_HANDLE task;
  uint32_t value;
};

struct ODS_ALLOCATE_DUMMY_TASK_REQUEST {
  _tagDTBTKT ticket;
  SVC_HANDLE view;
};

// The buffer header's byte order: nothing changes on a little-endian host.
SUP_EXPORT void OdsClsByteOrder_SYSDATA(SYSDATA* header);
// The 32 bytes of a buffer header; 36 for a header out of bounds (see above, the data count
// not checked against a packet here).
SUP_STATUS OdsClsPut_SYSDATA(const SYSDATA* in, uint32_t capacity, uint8_t* bytes);
SUP_STATUS OdsClsGet_SYSDATA(const uint8_t* bytes, uint32_t size, SYSDATA* out);
// 0 when the path record in `size` bytes is whole: its length + 8 inside them and at most
// 4,096, `count` components inside the length, each name terminated. 36 otherwise.
SUP_STATUS OdsCheckPath(const uint8_t* bytes, uint32_t size);

SUP_STATUS OdsPutRequest_SCAN(const ODS_SCAN_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length);
SUP_STATUS OdsGetRequest_SCAN(const uint8_t* packet, uint32_t length, ODS_SCAN_REQUEST* out);
// The records stand at 32 already, `in->records` bytes of them (OdsPutScanRecord).
SUP_STATUS OdsPutReply_SCAN(const ODS_SCAN_REPLY* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length);
// Checks every record against the bytes before it answers: the count's records must each
// decode (name terminated) and, padded to 32, end inside the reply.
SUP_STATUS OdsGetReply_SCAN(const uint8_t* packet, uint32_t length, ODS_SCAN_REPLY* out);
// Appends an object record at `*at` (from 32 on), padded with zeros to 32 bytes, and moves
// `*at` behind it; 36 when it does not fit into `capacity`.
SUP_STATUS OdsPutScanRecord(const _tagDTBOBJECT* object, uint32_t capacity, uint8_t* packet,
                            uint32_t* at);
// The record at `*at` of a reply that OdsGetReply_SCAN accepted; `*at` moves to the next.
SUP_STATUS OdsGetScanRecord(const uint8_t* packet, uint32_t length, uint32_t* at,
                            _tagDTBOBJECT* object);

SUP_STATUS OdsPutRequest_OBJECT(const ODS_OBJECT_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length);
SUP_STATUS OdsGetRequest_OBJECT(const uint8_t* packet, uint32_t length, ODS_OBJECT_REQUEST* out);
SUP_STATUS OdsPutReply_OBJECT(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length);
SUP_STATUS OdsGetReply_OBJECT(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out);

SUP_STATUS OdsPutRequest_READ_OBJECT(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                                     uint32_t* length);
SUP_STATUS OdsGetRequest_READ_OBJECT(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out);
SUP_STATUS OdsPutReply_READ_OBJECT(const ODS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                   uint32_t* length);
SUP_STATUS OdsGetReply_READ_OBJECT(const uint8_t* packet, uint32_t length, ODS_DATA_HEADER* out);
SUP_STATUS OdsPutRequest_WRITE_OBJECT(const ODS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                      uint32_t* length);
SUP_STATUS OdsGetRequest_WRITE_OBJECT(const uint8_t* packet, uint32_t length, ODS_DATA_HEADER* out);
SUP_STATUS OdsPutReply_WRITE_OBJECT(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                                    uint32_t* length);
SUP_STATUS OdsGetReply_WRITE_OBJECT(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out);

SUP_STATUS OdsPutRequest_TASK(const ODS_TASK_MESSAGE* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length);
SUP_STATUS OdsGetRequest_TASK(const uint8_t* packet, uint32_t length, ODS_TASK_MESSAGE* out);

SUP_STATUS OdsPutRequest_ALLOCATE_TASK(const ODS_ALLOCATE_TASK_REQUEST* in, uint32_t capacity,
                                       uint8_t* packet, uint32_t* length);
SUP_STATUS OdsGetRequest_ALLOCATE_TASK(const uint8_t* packet, uint32_t length,
                                       ODS_ALLOCATE_TASK_REQUEST* out);
// ALLOCATE_TASK's and ALLOCATE_DUMMY_TASK's reply.
SUP_STATUS OdsPutReply_Task(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length);
SUP_STATUS OdsGetReply_Task(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out);

// RELEASE_TASK and RUN_BACKUP_TASK.
SUP_STATUS OdsPutRequest_TaskWord(const ODS_TASK_WORD* in, uint32_t capacity, uint8_t* packet,
                                  uint32_t* length);
SUP_STATUS OdsGetRequest_TaskWord(const uint8_t* packet, uint32_t length, ODS_TASK_WORD* out);

SUP_STATUS OdsPutRequest_ALLOCATE_DUMMY_TASK(const ODS_ALLOCATE_DUMMY_TASK_REQUEST* in,
                                             uint32_t capacity, uint8_t* packet, uint32_t* length);
SUP_STATUS OdsGetRequest_ALLOCATE_DUMMY_TASK(const uint8_t* packet, uint32_t length,
                                             ODS_ALLOCATE_DUMMY_TASK_REQUEST* out);
SUP_STATUS OdsPutRequest_RELEASE_DUMMY_TASK(const ODS_HANDLE_BODY* in, uint32_t capacity,
                                            uint8_t* packet, uint32_t* length);
SUP_STATUS OdsGetRequest_RELEASE_DUMMY_TASK(const uint8_t* packet, uint32_t length,
                                            ODS_HANDLE_BODY* out);
