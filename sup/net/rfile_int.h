// Serving side of remote files: the request codec (offsets from the first byte after the
// 20-byte header, little-endian), the request handlers and the connection-end cleanup.
//
//   SYS_OPEN_FILE (11)     0 path map, 4 path in a 4,096-byte field           total 4,120
//                          reply 0 handle                                       total 24
//   SYS_READ_FILE (12)     0 handle, 4 offset low, 8 offset high, 12 count     total 36
//                          reply 0 bytes read, 4 the data                 total 24 + read
//   SYS_CLOSE_FILE (13)    0 handle                                            total 24
//   SYS_OPEN_FILE_EX (14)  0 path map, 4 ticket (4 x u32), 20 open flags,
//                          24 path in a 4,096-byte field                       total 4,140
//   SYS_WRITE_FILE (15)    0 handle, 4 offset low, 8 offset high, 12 count,
//                          16 the data                                    total 36 + count
//                          reply 0 bytes written, 4 offset as sent              total 32
#pragma once

#include <cstdint>

#include "sup/rfile.h"
#include "sup/txtutil.h"

enum : uint32_t {
  SYS_OPEN_FILE = 11,
  SYS_READ_FILE = 12,
  SYS_CLOSE_FILE = 13,
  SYS_OPEN_FILE_EX = 14,
  SYS_WRITE_FILE = 15,
  RFI_PATH_FIELD_BYTES = 4096,
  RFI_OPEN_LENGTH = 4120,
  RFI_OPEN_EX_LENGTH = 4140,
  RFI_HANDLE_LENGTH = 24,
  RFI_TRANSFER_LENGTH = 36,  // read request; write request before its data
  RFI_READ_REPLY_MIN_LENGTH = 24,
  RFI_WRITE_REPLY_LENGTH = 32,
};

// A request in host form, as decoded from `length` received bytes.
struct PRV_RFI_OPEN {
  uint32_t pathMap;
  uint32_t flags;      // the ticket open's
  const char* path;    // inside the packet, terminated inside its field
  uint8_t ticket[16];  // the ticket open's wire words
};

struct PRV_RFI_TRANSFER {
  uint32_t handle;
  SVC_QWORD offset;
  uint32_t count;
  const uint8_t* data;  // the write's, `count` bytes inside the packet
};

// 36 for a packet too short for its fields, a path not terminated inside its field and the
// packet, or write data beyond the bytes received; the record is not written then.
[[nodiscard]] uint32_t PrvDecodeRfiOpen(const uint8_t* packet, uint32_t length, bool withTicket,
                                        PRV_RFI_OPEN* request);
[[nodiscard]] uint32_t PrvDecodeRfiTransfer(const uint8_t* packet, uint32_t length, bool write,
                                            PRV_RFI_TRANSFER* request);
[[nodiscard]] uint32_t PrvDecodeRfiHandle(const uint8_t* packet, uint32_t length, uint32_t* handle);

struct _tagSYSINS;
uint32_t PrvRpl_SYS_OPEN_FILE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet);
uint32_t PrvRpl_SYS_OPEN_FILE_EX(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_SYS_READ_FILE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet);
uint32_t PrvRpl_SYS_WRITE_FILE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
uint32_t PrvRpl_SYS_CLOSE_FILE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);

// Registers the handler that closes a connection's remote files when it ends, and gives the
// file layer the client calls for handles opened with a connection.
[[nodiscard]] uint32_t PrvInitRfi_Server(void);
void PrvDeinitRfi_Server(void);
