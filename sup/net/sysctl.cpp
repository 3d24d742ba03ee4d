// System control and configuration of the node's driver instances (support service commands 6
// and 7), the byte-order converters of wire records, and the share and server entry points.
//
// Both requests change what runs on the node, and neither carries a catalog ticket, so only a
// caller in this process, or one on a connection that a ticket check has authenticated (a
// ticket shown on its own with command 10, or with an earlier request), is served; any other
// gets 99 and nothing happens. Reading the
// registration state and asking for a registration update change nothing a caller could
// abuse and stay open, as secondaries and the catalog's device scan ask for them over TCP.
#include <bit>
#include <cstring>

#include "bytes_int.h"
#include "caller_int.h"
#include "catalog_int.h"
#include "conn_int.h"
#include "driver_int.h"
#include "handle_int.h"
#include "register_int.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/osd.h"
#include "sup/profile.h"
#include "sup/register.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sysctl_int.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// The request puts the 4-byte control code between the header and the variants, so its variants
// start at 24, while the reply has no code and starts them at 20. With 24 bytes for each of the 20
// variants, the request ends at 504 and the reply at 500.
constexpr uint32_t kControlVariantsOffset = 24;
constexpr char kServerInfoTag[] = "Sup: Server Info";

// Two numberings share this enum and must not be mixed. The names without ARG are byte offsets in
// the request packet; the ARG names are indexes in the variant array handed to the driver. The
// instance handle fills bytes 24 to 31 and has no index, because it selects the driver instance to
// call and is not one of its arguments.
enum : uint32_t {
  CONFIG_OPERATION = 20,
  CONFIG_INSTANCE = 24,
  CONFIG_VALUE = 32,
  CONFIG_COUNT = 36,
  CONFIG_LENGTH = 40,
  CONFIG_FLAGS = 44,
  CONFIG_TEXT = 48,
  CONFIG_ARG_OPERATION = 0,
  CONFIG_ARG_COUNT = 1,
  CONFIG_ARG_LENGTH = 2,
  CONFIG_ARG_RECORDS = 3,
  CONFIG_ARG_TEXT = 4,
  CONFIG_ARG_VALUE = 5,
  CONFIG_ARG_FLAGS = 6,
};

using PinnedConnection = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

// ---- Byte order ----

constexpr bool kBigEndian = std::endian::native == std::endian::big;

// Swaps only on a big-endian host and returns the value as it is on any other, since the wire is
// little-endian. The shifts work on a promoted int: 0x1234 gives 0x123400 | 0x12, and the cast
// cuts that to 0x3412.
uint16_t Swap16(uint16_t value) {
  return kBigEndian ? static_cast<uint16_t>(value << 8 | value >> 8) : value;
}

uint32_t Swap32(uint32_t value) {
  return kBigEndian ? __builtin_bswap32(value) : value;
}

uint64_t Swap64(uint64_t value) {
  return kBigEndian ? __builtin_bswap64(value) : value;
}

// A range test, not a list: each code from SVC_VT_PUINT32 up counts as a pointer, including codes
// that name no type at all. A new plain type therefore has to be numbered below that limit to be
// able to travel.
bool IsPointerKind(uint32_t type) {
  return type >= SVC_VT_PUINT32;
}

// Value width in bytes by type code; 16 for a GUID, 0 for codes without a number.
uint32_t ValueWidth(uint32_t type) {
  switch (type) {
    case SVC_VT_UINT8:
    case SVC_VT_CHAR:
    case SVC_VT_UCHAR:
    case SVC_VT_BYTE:
      return 1;
    case SVC_VT_UINT16:
    case SVC_VT_WORD:
      return 2;
    case SVC_VT_UINT32:
    case SVC_VT_INT32:
    case SVC_VT_NUMBER:
    case SVC_VT_DWORD:
    case SVC_VT_STATUS:
    case SVC_VT_FLOAT:
      return 4;
    case SVC_VT_UINT64:
    case SVC_VT_HANDLE:
    case SVC_VT_DOUBLE:
      return 8;
    case SVC_VT_GUID:
      return 16;
    default:
      return 0;
  }
}

// ---- Control ----

// Only the registration state is told to any caller: a node asks its primary before it holds
// a ticket. Everything else changes the node.
bool NeedsTrustedCaller(uint32_t code) {
  // The test works by exclusion, so a code added to PrvSystemControl needs a trusted caller until
  // it is exempted here. It also covers unknown codes: a stranger who sends one gets the refusal
  // and not SVC_NOT_HANDLED.
  return code != SYS_CONTROL_REGISTRATION_STATE;
}

// The three instance controls take their handle from the first variant. The type is checked before
// the union is read, so a number sent in place of a handle is refused and `instance` keeps its old
// value.
uint32_t InstanceArgument(const SVC_VARIANT* variants, SVC_HANDLE* instance) {
  if (variants[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  *instance = variants[0].value.handle;
  return SVC_OK;
}

// Clears the whole variant first, so that no bytes of a wider earlier value stay behind the four
// written here.
void PutNumber(SVC_VARIANT* variant, uint32_t value) {
  *variant = SVC_VARIANT{};
  variant->type = SVC_VT_NUMBER;
  variant->value.u32 = value;
}

// The results replace the first three variants of the request. The other 17 are not touched and go
// back to the caller as they came.
uint32_t ReportRegistration(SVC_VARIANT* variants) {
  PRV_REGISTRATION_STATE state = PrvGetRegistrationState();
  PutNumber(&variants[0], state.state);
  PutNumber(&variants[1], state.needToRegister);
  PutNumber(&variants[2], state.delay);
  return SVC_OK;
}

// The profile is open only for the length of the start and is closed whether or not that succeeds.
// The close's own status is dropped, so the caller learns how the start went.
uint32_t StartWithSystemProfile(SVC_HANDLE instance) {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcStartInstance(instance, profile);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return status;
}

// Goes on after a variant that is refused, so all 20 entries are set, with the refused ones empty.
// The result is the status of the last failure, and one failure is enough to make it other than
// SVC_OK.
uint32_t DecodeControlVariants(const uint8_t* packet, SVC_VARIANT* variants) {
  uint32_t result = SVC_OK;
  for (uint32_t index = 0; index < SYS_CONTROL_VARIANTS; ++index) {
    const uint8_t* at = packet + kControlVariantsOffset + index * SVC_WIRE_VARIANT_BYTES;
    uint32_t status = PrvDecodeWireVariant(at, &variants[index]);
    if (status != SVC_OK) result = status;
  }
  return result;
}

// The 20 variants from offset 20, in a reply of 500 bytes.
void WriteControlReply(SVC_HANDLE connection, uint8_t* packet, const SVC_VARIANT* variants) {
  uint8_t* reply = packet;
  if (SvcResizeConnectionBuffer(connection, SYS_CONTROL_REPLY_LENGTH, &reply) != SVC_OK)
    reply = packet;
  for (uint32_t index = 0; index < SYS_CONTROL_VARIANTS; ++index) {
    uint8_t* at = reply + kHeader + index * SVC_WIRE_VARIANT_BYTES;
    // A refused variant still leaves its 24 bytes zeroed, so the reply keeps its fixed layout and
    // the status can be ignored.
    SUP_IGNORE_STATUS(PrvEncodeWireVariant(variants[index], at));
  }
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, SYS_CONTROL_REPLY_LENGTH));
}

// ---- Configuration ----

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  PutNumber(&variant, value);
  return variant;
}

// The search stops at `size`, so a text field that is filled to its last byte without a zero is
// reported as unterminated and not read past its end.
bool TextTerminated(const uint8_t* at, uint32_t size) {
  return std::memchr(at, '\0', size) != nullptr;
}

}  // namespace

// ---- Internal ----

uint32_t PrvEncodeWireVariant(const SVC_VARIANT& variant, uint8_t* bytes) {
  // Clearing comes before the pointer check on purpose: a refused variant leaves zeros behind, and
  // so do the bytes that a narrow number does not fill. No old buffer content goes out with the
  // packet.
  std::memset(bytes, 0, SVC_WIRE_VARIANT_BYTES);
  if (IsPointerKind(variant.type)) return SVC_BAD_ARGUMENT;
  bytes::PutU32(bytes, variant.type);
  // The type takes bytes 0 to 3, bytes 4 to 7 stay zero and the value starts at 8. A variant of
  // type SVC_VT_NUMBER with the value 5 has 5 in byte 8 and zeros from byte 9 on.
  uint8_t* value = bytes + 8;
  switch (ValueWidth(variant.type)) {
    case 1:
      value[0] = variant.value.u8;
      break;
    case 2:
      bytes::PutU16(value, variant.value.u16);
      break;
    case 4:
      bytes::PutU32(value, variant.value.u32);
      break;
    case 8:
      bytes::PutU64(value, variant.value.u64);
      break;
    case 16:
      for (int word = 0; word < 4; ++word)
        bytes::PutU32(value + 4 * word, variant.value.guid.data[word]);
      break;
    default:
      // Types without a numeric width are copied byte for byte, with no change of byte order; an
      // empty variant takes this path too.
      std::memcpy(value, variant.value.bytes, sizeof variant.value.bytes);
      break;
  }
  return SVC_OK;
}

// The mirror of PrvEncodeWireVariant. The variant is emptied first and gets its type only after
// the pointer check, so a pointer value taken from the wire can never reach code that would follow
// it.
uint32_t PrvDecodeWireVariant(const uint8_t* bytes, SVC_VARIANT* variant) {
  *variant = SVC_VARIANT{};
  uint32_t type = bytes::GetU32(bytes);
  if (IsPointerKind(type)) return SVC_BAD_ARGUMENT;
  variant->type = type;
  const uint8_t* value = bytes + 8;
  switch (ValueWidth(type)) {
    case 1:
      variant->value.u8 = value[0];
      break;
    case 2:
      variant->value.u16 = bytes::GetU16(value);
      break;
    case 4:
      variant->value.u32 = bytes::GetU32(value);
      break;
    case 8:
      variant->value.u64 = bytes::GetU64(value);
      break;
    case 16:
      for (int word = 0; word < 4; ++word)
        variant->value.guid.data[word] = bytes::GetU32(value + 4 * word);
      break;
    default:
      std::memcpy(variant->value.bytes, value, sizeof variant->value.bytes);
      break;
  }
  return SVC_OK;
}

// These requests carry no ticket: a caller in the process, or one whose connection a ticket
// check has authenticated, may change the node.
uint32_t PrvCheckTrustedCaller(SVC_HANDLE connection) {
  return PrvCheckKnownCaller(connection);
}

// Acts on the code alone and checks no caller; PrvRpl_SYS_CONTROL does that before it calls. The
// switch settles the codes that need no instance and refuses unknown ones, so the handle is read
// only for stop, start and release.
uint32_t PrvSystemControl(uint32_t code, SVC_VARIANT* variants) {
  SVC_HANDLE instance = 0;
  switch (code) {
    case SYS_CONTROL_REGISTRATION_STATE:
      return ReportRegistration(variants);
    case SYS_CONTROL_UPDATE_REGISTRATION:
      // The caller is told that the request was taken, not how the update went: its status is
      // dropped.
      SUP_IGNORE_STATUS(SvcUpdateRegistration());
      return SVC_OK;
    case SYS_CONTROL_STOP_INSTANCE:
    case SYS_CONTROL_START_INSTANCE:
    case SYS_CONTROL_RELEASE_INSTANCE:
      break;
    default:
      return SVC_NOT_HANDLED;
  }
  uint32_t status = InstanceArgument(variants, &instance);
  if (status != SVC_OK) return status;
  if (code == SYS_CONTROL_STOP_INSTANCE) return SvcStopInstance(instance);
  if (code == SYS_CONTROL_START_INSTANCE) return StartWithSystemProfile(instance);
  return SvcStopAndReleaseInstance(instance);
}

// Decodes into a local array, checks the caller, acts, and then writes the reply over the request.
// A reply with all 20 variants goes out on every path, also on a refusal, so the client finds the
// same layout whatever the status is.
uint32_t PrvRpl_SYS_CONTROL(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
  // The code and the variants sit at fixed offsets, so the length has to be checked before any of
  // them is read. A short request is answered with 20 empty variants.
  if (length < SYS_CONTROL_REQUEST_LENGTH) {
    WriteControlReply(connection, packet, variants);
    return SVC_BAD_ARGUMENT;
  }
  uint32_t code = bytes::GetU32(packet + kHeader);
  // The variants must be out of the packet before the reply is written: the reply's first variant
  // starts at 20 and would overwrite the code and the start of the request's own variants.
  uint32_t status = DecodeControlVariants(packet, variants);
  if (status == SVC_OK && NeedsTrustedCaller(code)) status = PrvCheckTrustedCaller(connection);
  // Each step runs only while the status is still SVC_OK, so neither a malformed variant nor a
  // refused caller reaches the action.
  if (status == SVC_OK) status = PrvSystemControl(code, variants);
  WriteControlReply(connection, packet, variants);
  return status;
}

uint32_t PrvDecodeConfigRequest(uint8_t* packet, uint32_t length, SVC_HANDLE* instance,
                                SVC_VARIANT* variants) {
  if (length < SYS_CONFIG_FIXED_LENGTH) return SVC_BAD_ARGUMENT;
  uint32_t count = bytes::GetU32(packet + CONFIG_COUNT);
  uint32_t recordBytes = bytes::GetU32(packet + CONFIG_LENGTH);
  // The check above guarantees that this subtraction cannot wrap below zero. Comparing this way
  // round also avoids adding the sender's number to the fixed length, a sum that could overflow.
  if (recordBytes > length - SYS_CONFIG_FIXED_LENGTH) return SVC_BAD_ARGUMENT;
  if (count > recordBytes) return SVC_BAD_ARGUMENT;
  // The driver gets this text as a plain C string, so the terminator must lie inside the field
  // itself.
  if (!TextTerminated(packet + CONFIG_TEXT, SYS_CONFIG_TEXT_BYTES)) return SVC_BAD_ARGUMENT;
  *instance = bytes::GetU64(packet + CONFIG_INSTANCE);
  for (uint32_t index = 0; index < SYS_CONFIG_VARIANTS; ++index) variants[index] = SVC_VARIANT{};
  variants[CONFIG_ARG_OPERATION] = Number(bytes::GetU32(packet + CONFIG_OPERATION));
  variants[CONFIG_ARG_COUNT] = Number(count);
  variants[CONFIG_ARG_LENGTH] = Number(recordBytes);
  // The record and text variants are pointers into the packet, not copies. They are good only as
  // long as the packet is, and what the driver writes through them lands in the packet.
  variants[CONFIG_ARG_RECORDS].type = SVC_VT_POINTER;
  variants[CONFIG_ARG_RECORDS].value.pointer = packet + SYS_CONFIG_FIXED_LENGTH;
  variants[CONFIG_ARG_TEXT].type = SVC_VT_PUTF8;
  variants[CONFIG_ARG_TEXT].value.text = reinterpret_cast<const char*>(packet + CONFIG_TEXT);
  variants[CONFIG_ARG_VALUE] = Number(bytes::GetU32(packet + CONFIG_VALUE));
  variants[CONFIG_ARG_FLAGS] = Number(bytes::GetU32(packet + CONFIG_FLAGS));
  return SVC_OK;
}

// Decoding comes first and touches nothing but local variables, then the caller is checked, and
// only then is the driver called. Unlike the control handler, a failure in the first two steps is
// answered with the bare header.
uint32_t PrvRpl_SYS_CONFIG(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  SVC_HANDLE instance = 0;
  SVC_VARIANT variants[SYS_CONFIG_VARIANTS] = {};
  uint32_t status = PrvDecodeConfigRequest(packet, length, &instance, variants);
  if (status == SVC_OK) status = PrvCheckTrustedCaller(connection);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return status;
  }
  uint32_t count = variants[CONFIG_ARG_COUNT].value.u32;
  auto* records = static_cast<_tagDTBPRP*>(variants[CONFIG_ARG_RECORDS].value.pointer);
  PrvCatalogByteOrderProperties(count, records);
  status = SvcCallDriverByHandle(instance, IOCMD_CONFIGURATION, variants);
  PrvCatalogByteOrderProperties(count, records);
  return status;
}

// ---- Exported: control ----

uint32_t SvcControl(SVC_HANDLE connection, uint32_t code, SVC_VARIANT* variants) {
  if (variants == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t index = 0; index < SYS_CONTROL_VARIANTS; ++index) {
    // Checked before a command is allocated, so a refusal here leaves nothing to release. It also
    // means that the encoding further down cannot fail.
    if (IsPointerKind(variants[index].type)) return SVC_BAD_ARGUMENT;
  }
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SYS_CONTROL,
                                       SYS_CONTROL_REQUEST_LENGTH, &packet);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + kHeader, code);
  for (uint32_t index = 0; index < SYS_CONTROL_VARIANTS; ++index) {
    uint8_t* at = packet + kControlVariantsOffset + index * SVC_WIRE_VARIANT_BYTES;
    SUP_IGNORE_STATUS(PrvEncodeWireVariant(variants[index], at));
  }
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &length));
  for (uint32_t index = 0; index < SYS_CONTROL_VARIANTS; ++index) {
    const uint8_t* at = packet + kHeader + index * SVC_WIRE_VARIANT_BYTES;
    // A reply below the full length empties all the variants, so values the caller passed in are
    // not mistaken for results.
    if (length < SYS_CONTROL_REPLY_LENGTH || PrvDecodeWireVariant(at, &variants[index]) != SVC_OK)
      variants[index] = SVC_VARIANT{};
  }
  // The packet is read up to this point, so the command can be given back only after the loop.
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// ---- Exported: byte order ----

void SvcByteOrder_Guid(SVC_GUID* guid) {
  if (guid == nullptr) return;
  // The GUID is treated as four 32-bit words, the same division the wire codec uses.
  for (uint32_t& word : guid->data) word = Swap32(word);
}

void SvcByteOrder_InsId(SVC_GUID* instanceId) {
  SvcByteOrder_Guid(instanceId);
}

void SvcByteOrder_Address(_tagSYSADR* address) {
  if (address == nullptr) return;
  address->family = Swap32(address->family);
  address->port = Swap32(address->port);
}

// Serves both directions with one call, so it has to find out which order the type is in. On a
// big-endian host a received code of 7 reads as 0x07000000, which has no width, so it is swapped
// before it is looked up. The value is converted by the type in host order, and the type itself is
// swapped last, once it is no longer needed.
void SvcByteOrder_Variant(SVC_VARIANT* variant) {
  if (variant == nullptr) return;
  // The type code is in host order before a send and in wire order after a receive.
  uint32_t type = ValueWidth(variant->type) != 0 ? variant->type : Swap32(variant->type);
  switch (ValueWidth(type)) {
    case 2:
      variant->value.u16 = Swap16(variant->value.u16);
      break;
    case 4:
      variant->value.u32 = Swap32(variant->value.u32);
      break;
    case 8:
      variant->value.u64 = Swap64(variant->value.u64);
      break;
    case 16:
      SvcByteOrder_Guid(&variant->value.guid);
      break;
    default:
      break;
  }
  variant->type = Swap32(variant->type);
}

void SvcByteOrder_SYSCONINF(SYSCONINF* info) {
  if (info == nullptr) return;
  info->connection = Swap64(info->connection);
  info->peerId = Swap64(info->peerId);
  SvcByteOrder_Address(&info->peerAddress);
  // These nine counters and flags share one width and are swapped through pointers; a 32-bit field
  // added to the record has to be added to this list.
  for (uint32_t* field : {&info->flags, &info->alertPending, &info->requestsReceived,
                          &info->requestsSent, &info->repliesReceived, &info->repliesSent,
                          &info->packetsReceived, &info->packetsSent, &info->idleCount}) {
    *field = Swap32(*field);
  }
}

void SvcByteOrder_Utf16(uint32_t count, uint16_t* text) {
  if (text == nullptr) return;
  // Stops at the terminator or after `count` units, whichever comes first. Zero reads the same in
  // both byte orders, so the test works on text that is not yet converted.
  for (uint32_t index = 0; index < count && text[index] != 0; ++index)
    text[index] = Swap16(text[index]);
}

void SvcByteOrder_Utf32(uint32_t count, uint32_t* text) {
  if (text == nullptr) return;
  for (uint32_t index = 0; index < count && text[index] != 0; ++index)
    text[index] = Swap32(text[index]);
}

// Converts the first two 32-bit fields of each entry in place and leaves the rest of the entry
// alone. The count is returned unchanged, also for a null pointer.
uint32_t SvcByteOrder_UI_COMBO_BOX_ENTRIES(uint32_t count, uint8_t* entries) {
  if (entries == nullptr) return count;
  for (uint32_t index = 0; index < count; ++index) {
    // The index is widened first, so the offset is computed in 64 bits and a large count cannot
    // wrap it.
    uint8_t* entry = entries + uint64_t{index} * SVC_COMBO_BOX_ENTRY_BYTES;
    for (uint32_t field = 0; field < 2; ++field) {
      uint32_t value = 0;
      // Copying through a local lets the entries start at any address; a cast to uint32_t* would
      // need them aligned.
      std::memcpy(&value, entry + 4 * field, 4);
      value = Swap32(value);
      std::memcpy(entry + 4 * field, &value, 4);
    }
  }
  return count;
}

// ---- Exported: shares and servers ----

uint32_t SvcAddShare(const char* server, const char* share, const char* path) {
  return OsdAddShare(server, share, path);
}

uint32_t SvcRemoveShare(const char* server, const char* share) {
  return OsdRemoveShare(server, share);
}

// On success the caller owns the search record and must end it with SvcFindServerClose. On failure
// the record is released here and `search` stays null, which the close accepts.
uint32_t SvcFindFirstServer(uint32_t kind, void** search, uint32_t size, char* name) {
  if (search == nullptr) return SVC_BAD_ARGUMENT;
  *search = nullptr;
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(SVC_SERVER_SEARCH), 0, kServerInfoTag, &memory);
  if (status != SVC_OK) return status;
  *static_cast<SVC_SERVER_SEARCH*>(memory) = SVC_SERVER_SEARCH{kind, nullptr, 0, 0, 0};
  status = OsdFindFirstServer(memory, size, name);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
    return status;
  }
  *search = memory;
  return SVC_OK;
}

uint32_t SvcFindNextServer(void* search, uint32_t size, char* name) {
  if (search == nullptr) return SVC_BAD_ARGUMENT;
  return OsdFindNextServer(search, size, name);
}

uint32_t SvcFindServerClose(void* search) {
  if (search == nullptr) return SVC_OK;
  // The system layer closes its side while the record still exists; the memory goes afterwards.
  // Both statuses are dropped, so closing always reports SVC_OK.
  SUP_IGNORE_STATUS(OsdFindServerClose(search));
  SUP_IGNORE_STATUS(SvcReleaseMemory(search));
  return SVC_OK;
}
