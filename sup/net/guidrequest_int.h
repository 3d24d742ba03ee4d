// Internals of the identity request SYS_GET_GUID (command 5 of the support service): its wire
// codec, the server's answer and the request handler.
//
// Little-endian; offsets count from the first byte after the 20-byte packet header:
//   request  0 kind u32 (GUID_KIND_*), 4-23 zero                          total 44
//   reply    0 GUID, 4 x u32; 16 name, terminated inside its 257 bytes    total 293
#pragma once

#include <cstdint>

#include "sup/base.h"

struct _tagSYSINS;

enum : uint32_t {
  SYS_GET_GUID = 5,
  GUID_KIND_NODE = 0,         // the node's GUID and name
  GUID_KIND_DOMAIN = 1,       // the catalog server's GUID and the domain's name
  GUID_KIND_NODE_OBJECT = 2,  // the node's catalog object id and name
  GUID_REQUEST_BODY_BYTES = 24,
  GUID_REQUEST_LENGTH = 44,
  GUID_REQUEST_MIN_LENGTH = 24,  // the kind is all a server reads
  GUID_NAME_OFFSET = 16,
  GUID_NAME_BYTES = 257,
  GUID_REPLY_BODY_BYTES = 273,
  GUID_REPLY_LENGTH = 293,
};

// Writes the GUID_REQUEST_BODY_BYTES of a request body.
void PrvEncodeGuidRequest(uint32_t kind, uint8_t* body);
// Writes the GUID_REPLY_BODY_BYTES of a reply body; the name is cut to 256 bytes at a whole
// character and the rest of its field is zero.
void PrvEncodeGuidReply(const SVC_GUID& guid, const char* name, uint8_t* body);
// Reads a reply packet of `size` bytes, header first: 22 when the header does not hold, the
// total length is below 293 or the name is not terminated inside its field. The name points
// into the packet. Nothing is written on failure.
[[nodiscard]] uint32_t PrvDecodeGuidReply(const uint8_t* packet, uint32_t size, SVC_GUID* guid,
                                          const char** name);

// What this process answers for the kind: 0 with the GUID and the name (GUID_NAME_BYTES);
// 3 for an unknown kind or a catalog-server query on another node, 36 for a node-object query
// in a secondary process, or the status of learning the node's object id.
[[nodiscard]] uint32_t PrvAnswerGuidRequest(uint32_t kind, SVC_GUID* guid, char* name);

// Request handler of the support service's table.
uint32_t PrvRpl_SYS_GET_GUID(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
