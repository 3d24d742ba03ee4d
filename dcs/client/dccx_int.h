// Internal side of the device controller's procedural client: the device context record, its
// pin, and the one request frame every call runs its exchange in.
#pragma once

#include <cstdint>
#include <cstring>

#include "dcs/device.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"

// A device context: what the caller's handle (type 0x80001) stands for. The context owns its
// connection; the device handle is valid only on that connection's node.
struct DCS_CLIENT_CONTEXT {
  SVC_HANDLE self;
  SVC_HANDLE view;        // the catalog view the device was allocated through
  SVC_HANDLE connection;  // to the node of the device's object, purpose "Dtb: Device"
  SVC_HANDLE device;      // the device controller's handle from the ALLOCATE reply
};
static_assert(sizeof(DCS_CLIENT_CONTEXT) == 32);

inline constexpr char kPrvDcsContextTag[] = "Dcs: Client Context";
inline constexpr char kPrvDcsConnectionPurpose[] = "Dtb: Device";
// A data piece never claims more than a tape-format record holds.
inline constexpr uint32_t kPrvDcsMaxRecordData = 1048576;

[[nodiscard]] uint32_t PrvGetDeviceContext(SVC_HANDLE handle, DCS_CLIENT_CONTEXT** context);
void PrvPutDeviceContext(SVC_HANDLE handle, DCS_CLIENT_CONTEXT** context);

// Pins a device context for one request and unpins it on every path.
class DcsPinnedContext {
 public:
  explicit DcsPinnedContext(SVC_HANDLE handle) : handle_(handle) {
    status_ = PrvGetDeviceContext(handle, &context_);
  }
  ~DcsPinnedContext() {
    if (context_ != nullptr) PrvPutDeviceContext(handle_, &context_);
  }
  DcsPinnedContext(const DcsPinnedContext&) = delete;
  DcsPinnedContext& operator=(const DcsPinnedContext&) = delete;
  uint32_t status() const { return status_; }
  DCS_CLIENT_CONTEXT* operator->() const { return context_; }

 private:
  SVC_HANDLE handle_;
  DCS_CLIENT_CONTEXT* context_ = nullptr;
  uint32_t status_;
};

// What an exchange hands the reply reader: the reply packet and its length, valid only inside
// the reader.
struct DcsReply {
  uint32_t status;  // the submit's: the reply's or the transport's
  const uint8_t* packet;
  uint32_t length;
};

// Whether the request carries a secret (key text, password, passphrase, ticket), which is
// wiped from the command buffer before it is given back.
enum class DcsSecret { kNone, kWipe };

// One exchange on the connection: takes a command buffer of `length` bytes, lets `fill` write
// the body (fill(packet, &length), its failure ends the exchange before anything is sent),
// submits, hands the reply to `read` whatever the submit's status, wipes the buffer when the
// request held a secret and gives it back. The result is `read`'s.
template <typename Fill, typename Read>
[[nodiscard]] uint32_t DcsExchange(SVC_HANDLE connection, uint32_t request, uint32_t length,
                                   DcsSecret secret, Fill fill, Read read) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, DCS_SERVICE_ID, request, length, &packet);
  if (status != SVC_OK) return status;
  uint32_t written = length;
  status = fill(packet, &written);
  if (status == SVC_OK) status = SvcSetCommandLength(packet, written);
  uint32_t result = status;
  if (status == SVC_OK) {
    status = SvcSubmitRequest(connection, &packet);
    // A reply that grew the buffer and then failed leaves `packet` at the released buffer: the
    // reader gets the connection's current one, and no length beyond it.
    uint32_t capacity = 0;
    if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK) packet = nullptr;
    uint32_t replyLength = 0;
    if (packet == nullptr || SvcGetCommandLength(packet, &replyLength) != SVC_OK ||
        replyLength > capacity)
      replyLength = 0;
    result = read(DcsReply{status, packet, replyLength});
  }
  if (secret == DcsSecret::kWipe && packet != nullptr)
    SUP_IGNORE_STATUS(SvcWipeConnectionBuffer(connection, length));
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return result;
}

// Readers of the replies, apart so that they can be fed arbitrary bytes. Each returns the
// reply's status, or 36 for a reply that does not hold what it must; outs are written only
// from a reply that does, except where said.

// CONTROL_OBJECT: the 20 variants are copied into `variants` from a whole 500-byte reply and
// zeroed otherwise, whatever the status.
[[nodiscard]] uint32_t PrvDcsReadControlReply(const DcsReply& reply, SVC_VARIANT* variants);
// READ (`request` 9) or WRITE (10): the count held to what arrived and cut to `asked`.
[[nodiscard]] uint32_t PrvDcsReadDataReply(const DcsReply& reply, uint32_t request, uint32_t asked,
                                           uint32_t* count, uint32_t* rate);
// LTF_READ: a record of at most 1 MiB whose data arrived.
[[nodiscard]] uint32_t PrvDcsReadRecordReply(const DcsReply& reply, uint32_t* rate);
// IMPORT and RSTDTB: the message text of a status-0 reply, cut to `size`; 6026 leaves it
// empty (the medium's password block is not handed out).
[[nodiscard]] uint32_t PrvDcsReadTextReply(const DcsReply& reply, uint32_t size, char* text);
// IDENTIFY: the reply of status 0 or 4054.
[[nodiscard]] uint32_t PrvDcsReadIdentifyReply(const DcsReply& reply, DCS_IDENTIFY_REPLY* out);
// ENUM_VTC_INFO: each record into the list's item of its GUID (bytes 44 to 427).
[[nodiscard]] uint32_t PrvDcsFillVtcList(const DcsReply& reply, SVC_TAGGED_LIST* list);

// The reader of requests whose reply is the header alone.
inline uint32_t DcsStatusOnly(const DcsReply& reply) {
  return reply.status;
}

// Pins the context and runs one exchange on its connection; `fill` and `read` also get the
// context's device handle through the captured record.
template <typename Fill, typename Read>
[[nodiscard]] uint32_t DcsContextExchange(SVC_HANDLE handle, uint32_t request, uint32_t length,
                                          DcsSecret secret, Fill fill, Read read) {
  DcsPinnedContext context(handle);
  if (context.status() != SVC_OK) return context.status();
  const SVC_HANDLE device = context->device;
  return DcsExchange(
      context->connection, request, length, secret,
      [&](uint8_t* packet, uint32_t* written) { return fill(device, packet, written); }, read);
}

// Copies a text into a field of `width` bytes, terminated; a missing text leaves it zero. 36
// when the text does not fit and `refuseLonger` is set (secrets are never cut).
[[nodiscard]] uint32_t PrvDcsCopyText(char* field, uint32_t width, const char* text,
                                      bool refuseLonger);
// Copies a terminated text out of a received field to the caller's buffer of `size` bytes.
void PrvDcsCutText(char* out, uint32_t size, const char* field, uint32_t width);

// Test seam of allocation: how a device context's connection is opened. The default asks the
// catalog for a connection to the object's machine.
typedef uint32_t (*DCS_CONNECTION_OPENER)(SVC_HANDLE view, const SVC_GUID* target,
                                          SVC_HANDLE* connection);
void PrvDcsSetConnectionOpener(DCS_CONNECTION_OPENER opener);
// The catalog steps of an allocation (target id, ticket); a test seam as the opener.
typedef uint32_t (*DCS_TARGET_RESOLVER)(SVC_HANDLE view, const SVC_GUID* object, SVC_GUID* target,
                                        _tagDTBTKT* ticket);
void PrvDcsSetTargetResolver(DCS_TARGET_RESOLVER resolver);
// How a catalog object is read through a view before a request names it (FORMAT's folder,
// IMPORT's target, IDENTIFY's media); its name goes to `name` when given.
typedef uint32_t (*DCS_OBJECT_READER)(SVC_HANDLE view, const SVC_GUID* object, uint32_t size,
                                      char* name);
void PrvDcsSetObjectReader(DCS_OBJECT_READER reader);
[[nodiscard]] uint32_t PrvDcsReadObject(SVC_HANDLE view, const SVC_GUID* object, uint32_t size,
                                        char* name);
