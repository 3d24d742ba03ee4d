// The support service's request for a node's stored trace-mask text: read by anyone who can
// reach the node, set only by a caller in the process or on an authenticated connection.
#include <cstring>

#include "bytes_int.h"
#include "caller_int.h"
#include "msgmask_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kOperationOffset = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kTextOffset = kOperationOffset + 4;

enum : uint32_t { kGet = 1, kSet = 2 };

char* TextField(uint8_t* packet) {
  return reinterpret_cast<char*>(packet + kTextOffset);
}

bool Terminated(const uint8_t* packet) {
  return std::memchr(packet + kTextOffset, 0, SVC_MSG_MASK_TEXT_BYTES) != nullptr;
}

uint32_t Exchange(SVC_HANDLE connection, uint32_t operation, const char* text, uint32_t size,
                  char* buffer) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SVC_SYS_GETSET_MSG_MASK,
                                       SVC_MSG_MASK_REQUEST_BYTES, &packet);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + kOperationOffset, operation);
  std::memset(TextField(packet), 0, SVC_MSG_MASK_TEXT_BYTES);
  Utf8ncpy(TextField(packet), text, SVC_MSG_MASK_TEXT_BYTES);
  status = SvcSubmitRequest(connection, &packet);
  if (status == SVC_OK && buffer != nullptr) {
    // The reply's text must end inside its field and the reply must hold the field.
    if (bytes::GetU32(packet + 12) < SVC_MSG_MASK_REQUEST_BYTES || !Terminated(packet)) {
      status = SVC_DAMAGED;
    } else {
      Utf8ncpy(buffer, TextField(packet), size);
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

}  // namespace

uint32_t PrvRpl_SYS_GETSET_MSG_MASK(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  if (length < SVC_MSG_MASK_REQUEST_BYTES || !Terminated(packet)) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  switch (bytes::GetU32(packet + kOperationOffset)) {
    case kGet:
      std::memset(TextField(packet), 0, SVC_MSG_MASK_TEXT_BYTES);
      SUP_IGNORE_STATUS(SvcGetMessageMask(SVC_MSG_MASK_TEXT_BYTES, TextField(packet)));
      break;
    case kSet:
      status = PrvCheckKnownCaller(connection);
      if (status == SVC_OK) status = SvcSetMessageMask(TextField(packet));
      break;
    default:
      status = SVC_NOT_HANDLED;
      break;
  }
  bytes::PutU32(packet + 12, SVC_MSG_MASK_REQUEST_BYTES);
  return status;
}

uint32_t SvcGetMessageMaskEx(SVC_HANDLE connection, uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  // The request's text field stays empty: the caller's buffer need not hold a text yet.
  return Exchange(connection, kGet, "", size, buffer);
}

uint32_t SvcSetMessageMaskEx(SVC_HANDLE connection, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  return Exchange(connection, kSet, text, 0, nullptr);
}
