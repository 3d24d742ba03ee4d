// The identity request SYS_GET_GUID: a peer asks this node for its GUID, its catalog server's
// GUID or its catalog object id, each with a name; and the three client calls that ask a
// remote node the same over a connection.
#include <cstring>

#include "bytes_int.h"
#include "global_int.h"
#include "guidrequest_int.h"
#include "iobuf_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kHeaderBytes = SVC_PACKET_HEADER_BYTES;

void PutGuid(uint8_t* at, const SVC_GUID& guid) {
  for (uint32_t word = 0; word < 4; ++word) bytes::PutU32(at + 4 * word, guid.data[word]);
}

SVC_GUID GetGuid(const uint8_t* at) {
  SVC_GUID guid{};
  for (uint32_t word = 0; word < 4; ++word) guid.data[word] = bytes::GetU32(at + 4 * word);
  return guid;
}

// One exchange of the request; the GUID and the name are copied out when asked for. The
// command is released in every case.
uint32_t AskRemote(SVC_HANDLE connection, uint32_t kind, SVC_GUID* guid, uint32_t size,
                   char* name) {
  if (name == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SYS_GET_GUID,
                                       GUID_REQUEST_LENGTH, &packet);
  if (status != SVC_OK) return status;
  PrvEncodeGuidRequest(kind, packet + kHeaderBytes);
  status = SvcSubmitRequest(connection, &packet);
  uint32_t capacity = 0;
  if (status == SVC_OK) status = SvcGetConnectionBuffer(connection, &capacity, &packet);
  SVC_GUID answer{};
  const char* text = nullptr;
  if (status == SVC_OK) status = PrvDecodeGuidReply(packet, capacity, &answer, &text);
  if (status == SVC_OK) {
    if (guid != nullptr) *guid = answer;
    if (size != 0) Utf8ncpy(name, text, size);
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

}  // namespace

// ---- Codec ----

void PrvEncodeGuidRequest(uint32_t kind, uint8_t* body) {
  std::memset(body, 0, GUID_REQUEST_BODY_BYTES);
  bytes::PutU32(body, kind);
}

void PrvEncodeGuidReply(const SVC_GUID& guid, const char* name, uint8_t* body) {
  std::memset(body, 0, GUID_REPLY_BODY_BYTES);
  PutGuid(body, guid);
  Utf8ncpy(reinterpret_cast<char*>(body + GUID_NAME_OFFSET), name != nullptr ? name : "",
           GUID_NAME_BYTES);
}

uint32_t PrvDecodeGuidReply(const uint8_t* packet, uint32_t size, SVC_GUID* guid,
                            const char** name) {
  PRV_PACKET_HEADER header{};
  if (packet == nullptr || PrvDecodePacketHeader(packet, size, &header) != SVC_OK) {
    return SVC_DAMAGED;
  }
  if (header.totalLength < GUID_REPLY_LENGTH) return SVC_DAMAGED;
  const uint8_t* body = packet + kHeaderBytes;
  const uint8_t* text = body + GUID_NAME_OFFSET;
  if (std::memchr(text, 0, GUID_NAME_BYTES) == nullptr) return SVC_DAMAGED;
  *guid = GetGuid(body);
  *name = reinterpret_cast<const char*>(text);
  return SVC_OK;
}

// ---- Server ----

uint32_t PrvAnswerGuidRequest(uint32_t kind, SVC_GUID* guid, char* name) {
  switch (kind) {
    case GUID_KIND_NODE:
      SUP_IGNORE_STATUS(SvcGetNodeGuid(guid));
      return SvcGetNodeName(GUID_NAME_BYTES, name);
    case GUID_KIND_DOMAIN:
      if (SvcIsDatabaseServer() == 0) return SVC_NOT_HANDLED;
      SUP_IGNORE_STATUS(SvcGetNodeGuid(guid));
      return SvcGetDomainName(GUID_NAME_BYTES, name);
    case GUID_KIND_NODE_OBJECT: {
      if (SvcGetGlobalDataEx()->isSecondary.load() != 0) return SVC_BAD_ARGUMENT;
      uint32_t status = SvcGetNodeObjectId(guid);
      if (status != SVC_OK) return status;
      return SvcGetNodeName(GUID_NAME_BYTES, name);
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvRpl_SYS_GET_GUID(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (packet == nullptr) return SVC_BAD_ARGUMENT;
  bool complete = length >= GUID_REQUEST_MIN_LENGTH;
  uint32_t kind = complete ? bytes::GetU32(packet + kHeaderBytes) : 0;
  uint32_t status = SvcResizeConnectionBuffer(connection, GUID_REPLY_LENGTH, &packet);
  if (status != SVC_OK) return status;
  SVC_GUID guid{};
  char name[GUID_NAME_BYTES] = "";
  status = complete ? PrvAnswerGuidRequest(kind, &guid, name) : SVC_BAD_ARGUMENT;
  if (status != SVC_OK) {
    guid = SVC_GUID{};
    name[0] = '\0';
  }
  PrvEncodeGuidReply(guid, name, packet + kHeaderBytes);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, GUID_REPLY_LENGTH));
  return status;
}

// ---- Client ----

uint32_t SvcGetRemoteNodeGuid(SVC_HANDLE connection, SVC_GUID* guid, uint32_t size, char* name) {
  return AskRemote(connection, GUID_KIND_NODE, guid, size, name);
}

uint32_t SvcGetRemoteDomainGuid(SVC_HANDLE connection, SVC_GUID* guid, uint32_t size, char* name) {
  return AskRemote(connection, GUID_KIND_DOMAIN, guid, size, name);
}

uint32_t SvcGetRemoteNodeObjectId(SVC_HANDLE connection, SVC_GUID* guid, uint32_t size,
                                  char* name) {
  return AskRemote(connection, GUID_KIND_NODE_OBJECT, guid, size, name);
}
