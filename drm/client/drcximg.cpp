// The recovery image client: opens a node's live recovery image at its recovery image service,
// reads it in pieces of the connection's default buffer, asks for its size and closes it. The
// image is named by a kernel handle whose record keeps the image's first 2,048 bytes; every
// read patches one byte, the flags' low byte at the position the first block names.
//
// The handle type is the catalog's stored-image type (0xE0001); a mark at the head of the
// record tells this client's records from the catalog's, so neither takes the other's.
#include <cstdint>
#include <cstring>

#include "drm/protocol.h"
#include "dtb/context.h"
#include "dtb/image.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/netaddr.h"
#include "sup/status.h"

namespace {

constexpr char kHandleTag[] = "Dtb: Image handle";
constexpr char kPurpose[] = "Drm: Con";
constexpr uint32_t kRecordMark = 0x4D495244;  // "DRIM"

struct DR_IMAGE_RECORD {
  uint32_t mark;
  uint8_t first[DRM_IMAGE_FIRST_BLOCK_BYTES];
  uint32_t flags;
  SVC_HANDLE image;       // the service's
  SVC_HANDLE connection;  // to the recovery image service
  bool ownsConnection;    // opened by the local flavour
};

// One request in the connection's command buffer, released with the scope.
class Command {
 public:
  explicit Command(SVC_HANDLE connection) : connection_(connection) {}
  ~Command() {
    if (held_) SUP_IGNORE_STATUS(SvcReleaseCommand(connection_));
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  uint32_t Allocate(uint32_t request, uint32_t length) {
    const uint32_t status =
        SvcAllocateCommand(connection_, DRM_SERVICE_ID, request, length, &packet_);
    held_ = status == SVC_OK;
    return status;
  }
  // Writes the request header again (a reply overwrote the last one) and the length.
  uint32_t Rewrite(uint32_t request, uint32_t length) {
    uint32_t status = SvcGetConnectionBuffer(connection_, &capacity_, &packet_);
    if (status == SVC_OK) status = SvcSetCommandHeader(packet_, DRM_SERVICE_ID, request);
    if (status == SVC_OK) status = SvcSetCommandLength(packet_, length);
    return status;
  }
  uint32_t Submit() { return SvcSubmitRequest(connection_, &packet_); }
  uint32_t ReplyLength() const {
    uint32_t length = 0;
    uint32_t capacity = 0;
    if (SvcGetCommandLength(packet_, &length) != SVC_OK ||
        SvcGetConnectionBuffer(connection_, &capacity, nullptr) != SVC_OK || length > capacity)
      return 0;
    return length;
  }
  // A reply that grew the buffer and then failed leaves packet_ pointing at the old one: the
  // connection's current buffer, which holds the request's bytes, is the one wiped.
  void Wipe(uint32_t length) { SUP_IGNORE_STATUS(SvcWipeConnectionBuffer(connection_, length)); }
  uint8_t* packet() const { return packet_; }
  uint32_t capacity() const { return capacity_; }

 private:
  SVC_HANDLE connection_;
  uint8_t* packet_ = nullptr;
  uint32_t capacity_ = 0;
  bool held_ = false;
};

// One DRM_CONTROL exchange; the ticket it carried is wiped from the buffer afterwards.
uint32_t Control(SVC_HANDLE connection, const DRM_CONTROL_REQUEST& body, DRM_CONTROL_REPLY* out) {
  Command command(connection);
  uint32_t status = command.Allocate(DRM_REQUEST_CONTROL, DRM_CONTROL_REQUEST_BYTES);
  if (status == SVC_OK) status = command.Rewrite(DRM_REQUEST_CONTROL, DRM_CONTROL_REQUEST_BYTES);
  uint32_t length = 0;
  if (status == SVC_OK)
    status = DrmPutRequest_CONTROL(&body, command.capacity(), command.packet(), &length);
  if (status != SVC_OK) return status;
  status = command.Submit();
  DRM_CONTROL_REPLY reply{};
  if (status == SVC_OK)
    status = DrmGetReply_CONTROL(command.packet(), command.ReplyLength(), &reply);
  command.Wipe(DRM_CONTROL_REQUEST_BYTES);
  if (status == SVC_OK && out != nullptr) *out = reply;
  return status;
}

DRM_CONTROL_REQUEST Operation(uint32_t operation, SVC_HANDLE image) {
  DRM_CONTROL_REQUEST body{};
  body.operation = operation;
  body.image = image;
  return body;
}

// Reads `count` bytes from `offset` into `out` in pieces of the connection's default buffer
// less the reply's 24 bytes, on one command; a short piece ends the read without error.
uint32_t ReadPieces(const DR_IMAGE_RECORD& record, uint32_t offset, uint32_t count, uint8_t* out,
                    uint32_t* read) {
  uint32_t buffer = 0;
  uint32_t status = SvcGetDefaultBufferLength(record.connection, &buffer);
  if (status != SVC_OK) return status;
  if (buffer <= DRM_READ_IMAGE_REPLY_FIXED_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t largest = buffer - DRM_READ_IMAGE_REPLY_FIXED_BYTES;
  Command command(record.connection);
  status = command.Allocate(DRM_REQUEST_READ_IMAGE, DRM_READ_IMAGE_REQUEST_BYTES);
  if (status != SVC_OK) return status;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t piece = count - done < largest ? count - done : largest;
    const DRM_READ_IMAGE_REQUEST body{record.image, piece, offset + done};
    uint32_t length = 0;
    status = command.Rewrite(DRM_REQUEST_READ_IMAGE, DRM_READ_IMAGE_REQUEST_BYTES);
    if (status == SVC_OK)
      status = DrmPutRequest_READ_IMAGE(&body, command.capacity(), command.packet(), &length);
    if (status == SVC_OK) status = command.Submit();
    DRM_READ_IMAGE_REPLY reply{};
    if (status == SVC_OK)
      status = DrmGetReply_READ_IMAGE(command.packet(), command.ReplyLength(), piece, &reply);
    if (status != SVC_OK) return status;
    std::memcpy(out + done, command.packet() + DRM_READ_IMAGE_REPLY_FIXED_BYTES, reply.count);
    done += reply.count;
    if (reply.count < piece) break;
  }
  *read = done;
  return SVC_OK;
}

// The flags' low byte at P = the first block's u32 at 12 plus 440, when the bytes read from
// `offset` cover it; a pointer of 0xFFFFFFFF names no byte.
void Patch(const DR_IMAGE_RECORD& record, uint32_t offset, uint32_t read, uint8_t* out) {
  const uint32_t pointer = bytes::GetU32(record.first + DRM_IMAGE_POINTER_OFFSET);
  if (pointer == DRM_IMAGE_NO_POINTER) return;
  const uint64_t at = uint64_t{pointer} + DRM_IMAGE_PATCH_DISTANCE;
  if (at < offset || at >= uint64_t{offset} + read) return;
  out[at - offset] = static_cast<uint8_t>(record.flags);
}

// Runs `use` on the pinned record of one of this client's images.
template <typename Use>
uint32_t WithImage(SVC_HANDLE image, Use use) {
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DRMIMAGE, image, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DR_IMAGE_RECORD*>(object);
  status = record->mark == kRecordMark ? use(*record) : uint32_t{SVC_BAD_ARGUMENT};
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DRMIMAGE, image, &object));
  return status;
}

uint32_t Open(SVC_HANDLE connection, bool owns, SVC_HANDLE view, uint32_t flags, uint32_t kind,
              uint8_t* first, SVC_HANDLE* image) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_DRMIMAGE, sizeof(DR_IMAGE_RECORD), kHandleTag,
                                      &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DR_IMAGE_RECORD*>(object);
  *record = DR_IMAGE_RECORD{};
  record->mark = kRecordMark;
  record->flags = flags | (kind == DRM_IMAGE_KIND_OPTICAL ? 1u : 0u);
  record->connection = connection;
  record->ownsConnection = owns;
  DRM_CONTROL_REQUEST body = Operation(DRM_OPERATION_OPEN, 0);
  body.flags = record->flags;
  status = EntGetViewTicket(view, &body.ticket);
  DRM_CONTROL_REPLY reply{};
  if (status == SVC_OK) status = Control(connection, body, &reply);
  explicit_bzero(&body.ticket, sizeof body.ticket);
  bool opened = status == SVC_OK;
  if (opened) {
    record->image = reply.image;
    uint32_t read = 0;
    status = ReadPieces(*record, 0, DRM_IMAGE_FIRST_BLOCK_BYTES, record->first, &read);
  }
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DRMIMAGE, handle);
  if (status != SVC_OK) {
    if (opened)
      SUP_IGNORE_STATUS(
          Control(connection, Operation(DRM_OPERATION_RELEASE, reply.image), nullptr));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DRMIMAGE, handle));
    return status;
  }
  if (first != nullptr) std::memcpy(first, record->first, DRM_IMAGE_FIRST_BLOCK_BYTES);
  *image = handle;
  return SVC_OK;
}

// Operation 2 and the handle's end; the connection is closed when `local` and the client
// opened it.
uint32_t Release(SVC_HANDLE image, bool local) {
  uint32_t status = WithImage(image, [](DR_IMAGE_RECORD&) { return uint32_t{SVC_OK}; });
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcSetHandleNotReady(HANDLE_TYPE_DRMIMAGE, image, &object);
  if (status != SVC_OK) return status;
  const DR_IMAGE_RECORD record = *static_cast<DR_IMAGE_RECORD*>(object);
  status = Control(record.connection, Operation(DRM_OPERATION_RELEASE, record.image), nullptr);
  const uint32_t released = SvcReleaseHandle(HANDLE_TYPE_DRMIMAGE, image);
  if (local && record.ownsConnection) SUP_IGNORE_STATUS(SvcReleaseConnection(record.connection));
  return status != SVC_OK ? status : released;
}

}  // namespace

uint32_t DrAllocateImage(SVC_HANDLE connection, SVC_HANDLE context, uint32_t flags,
                         uint32_t mediaKind, uint8_t* header, SVC_HANDLE* image) {
  if (image == nullptr) return SVC_BAD_ARGUMENT;
  return Open(connection, false, context, flags, mediaKind, header, image);
}

uint32_t DrAllocateLocalImage(SVC_HANDLE context, uint32_t flags, uint32_t mediaKind,
                              uint8_t* header, SVC_HANDLE* image) {
  if (image == nullptr) return SVC_BAD_ARGUMENT;
  _tagSYSADR address{};
  uint32_t status = SvcGetPrimaryAddress(&address);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = SvcAllocateConnection(&address, kPurpose, &connection);
  if (status != SVC_OK) return status;
  status = Open(connection, true, context, flags, mediaKind, header, image);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

uint32_t DrReadImage(SVC_HANDLE image, uint32_t offset, uint32_t* length, void* buffer) {
  if (length == nullptr || (buffer == nullptr && *length != 0)) return SVC_BAD_ARGUMENT;
  // Offsets travel as u32: a read past 4 GiB would wrap to the image's start.
  if (uint64_t{offset} + *length > uint64_t{UINT32_MAX} + 1) return SVC_BAD_ARGUMENT;
  return WithImage(image, [&](DR_IMAGE_RECORD& record) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t read = 0;
    const uint32_t status = ReadPieces(record, offset, *length, out, &read);
    if (status != SVC_OK) return status;
    Patch(record, offset, read, out);
    *length = read;
    return uint32_t{SVC_OK};
  });
}

uint32_t DrGetImageSize(SVC_HANDLE image, uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  return WithImage(image, [&](DR_IMAGE_RECORD& record) {
    DRM_CONTROL_REPLY reply{};
    const uint32_t status =
        Control(record.connection, Operation(DRM_OPERATION_SIZE, record.image), &reply);
    if (status == SVC_OK) *size = reply.size;
    return status;
  });
}

uint32_t DrExtractImage(SVC_HANDLE image, uint32_t option, const char* path) {
  if (path == nullptr || std::strlen(path) >= DRM_PATH_BYTES) return SVC_BAD_ARGUMENT;
  return WithImage(image, [&](DR_IMAGE_RECORD& record) {
    DRM_CONTROL_REQUEST body = Operation(DRM_OPERATION_EXTRACT, record.image);
    body.option = option;
    std::memcpy(body.path, path, std::strlen(path) + 1);
    return Control(record.connection, body, nullptr);
  });
}

uint32_t DrReleaseImage(SVC_HANDLE image) {
  return Release(image, false);
}

uint32_t DrReleaseLocalImage(SVC_HANDLE image) {
  return Release(image, true);
}
