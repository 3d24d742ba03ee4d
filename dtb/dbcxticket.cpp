// The catalog client's ticket check: a connection of its own to the catalog server, logged in
// with the ticket, asks whether the ticket's user holds rights on an object, then logs out.
#include <cstring>

#include "bytes_int.h"
#include "dtb/ticket.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr char kPurpose[] = "Dtb: Context";

enum : uint32_t {
  DTB_REQUEST_LOGOUT = 25,
  DTB_REQUEST_AUTHENTICATE = 30,
  DTB_REQUEST_CHECK_RIGHTS = 62,
  // CHECK_RIGHTS body: 0 server view id (low half; 0 is the caller's own login), 4 object id,
  // 20 rights mask.
  CHECK_RIGHTS_BODY_BYTES = 24,
  CHECK_RIGHTS_OBJECT_OFFSET = 4,
  CHECK_RIGHTS_MASK_OFFSET = 20,
};

uint32_t Send(SVC_HANDLE connection, uint32_t command, const uint8_t* body, uint32_t bytes) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_CATALOG, command,
                                       SVC_PACKET_HEADER_BYTES + bytes, &packet);
  if (status != SVC_OK) return status;
  if (bytes != 0) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body, bytes);
  status = SvcSubmitRequest(connection, &packet);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t CheckRights(SVC_HANDLE connection, const SVC_GUID& objectId, uint32_t rights) {
  uint8_t body[CHECK_RIGHTS_BODY_BYTES] = {};
  for (uint32_t word = 0; word < 4; ++word) {
    bytes::PutU32(body + CHECK_RIGHTS_OBJECT_OFFSET + 4 * word, objectId.data[word]);
  }
  bytes::PutU32(body + CHECK_RIGHTS_MASK_OFFSET, rights);
  return Send(connection, DTB_REQUEST_CHECK_RIGHTS, body, sizeof body);
}

}  // namespace

void DtbEncodeTicket(const _tagDTBTKT& ticket, uint8_t* at) {
  bytes::PutU32(at, static_cast<uint32_t>(ticket.issuer));
  bytes::PutU32(at + 4, static_cast<uint32_t>(ticket.connection));
  bytes::PutU32(at + 8, ticket.check1);
  bytes::PutU32(at + 12, ticket.check2);
}

_tagDTBTKT DtbDecodeTicket(const uint8_t* at) {
  return _tagDTBTKT{bytes::GetU32(at), bytes::GetU32(at + 4), bytes::GetU32(at + 8),
                    bytes::GetU32(at + 12)};
}

uint32_t EntCheckRightsByTicket(const _tagDTBTKT* ticket, const SVC_GUID* objectId,
                                uint32_t rights) {
  if (ticket == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  _tagSYSADR server{};
  uint32_t status = SvcGetDomainAddress(&server);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = SvcAllocateConnectionEx(&server, kPurpose, SVC_CONNECT_ANY_REVISION, &connection);
  if (status != SVC_OK) return status;
  uint8_t words[DTB_TICKET_WIRE_BYTES];
  DtbEncodeTicket(*ticket, words);
  status = Send(connection, DTB_REQUEST_AUTHENTICATE, words, sizeof words);
  if (status == SVC_OK) {
    status = CheckRights(connection, *objectId, rights);
    SUP_IGNORE_STATUS(Send(connection, DTB_REQUEST_LOGOUT, nullptr, 0));
  }
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}
