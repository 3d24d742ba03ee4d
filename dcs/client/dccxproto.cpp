// The device controller's request and reply codecs. Each body is a table of (offset, field);
// one writer and one reader walk every table, so a layout is written down once and checked at
// compile time against the length it must fit.
#include <cstring>
#include <type_traits>

#include "dcs/device.h"
#include "dcs/protocol.h"
#include "sup/bytes.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/wirefields.h"

namespace {

// Converts the device controller's structures to packet bytes and back. An exported DcsPut or
// DcsGet function names a layout type, and the Put or Get template hands it, together with Codec,
// to wirefields; Codec leads back to the Wire, PutValue, GetValue and Sendable overloads defined
// here. Packets with bulk data go through PutCarrying and GetCarrying, which handle the header and
// check the data's length but never copy the data. Cartridge lists are counted first and then read
// one record at a time. Nothing is remembered between calls.
constexpr uint32_t kBody = DCS_PACKET_HEADER_BYTES;
constexpr uint32_t kVtcHeaderBytes = 44;  // the sender's list item header
constexpr uint32_t kMediaSecretsAt = 72;  // key text, password and second block: 72..1991
// 1992 is the offset of mediaTypeText, the first field after the secrets that is kept. The 1920
// bytes are 384 of key text, 512 of password and 1024 of second block.
constexpr uint32_t kMediaSecretsBytes = 1992 - 72;
// Counted from the start of the media record, as in the record's own table. In a reply, where the
// record starts at 20, the block stands at 2128.
constexpr uint32_t kMediaFirstBlockAt = 2108;

// ---- Wire widths of the field types of this protocol ----

using wirefields::GetValue;
using wirefields::PutValue;
using wirefields::Sendable;
using wirefields::Wire;

// These overloads give the size on the wire, not sizeof, and must agree with what the matching
// PutValue writes: here two words, at 0 and 4.
constexpr uint32_t Wire(const DCS_POSITION&) {
  return 8;
}
constexpr uint32_t Wire(const DCS_TAPE_ALERT&) {
  return DCS_TAPE_ALERT_BYTES;
}
constexpr uint32_t Wire(const DCS_VTC_FOLDER&) {
  return 12;
}
constexpr uint32_t Wire(const SVC_VARIANT&) {
  return DCS_VARIANT_BYTES;
}
constexpr uint32_t Wire(const DCSMED&) {
  return DCS_MEDIA_RECORD_BYTES;
}
// The overloads for this protocol's structures must stand above this template. They live in an
// unnamed namespace, where argument-dependent lookup does not find them, so a call in the template
// sees only those declared before it.
template <typename T, size_t N>
constexpr uint32_t Wire(const T (&field)[N]) {
  return static_cast<uint32_t>(N) * Wire(field[0]);
}

// ---- Variants ----

bool IsPointerKind(uint32_t type) {
  // Relies on the numbering of the types: everything from SVC_VT_PUINT32 upwards counts as a
  // pointer, including numbers that have no name yet. A new plain type must be numbered below it.
  return type >= SVC_VT_PUINT32;
}

// An empty range counts as all zero.
bool AllZero(const uint8_t* at, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (at[i] != 0) return false;
  }
  return true;
}

// Only a data pointer that points nowhere may travel, as type 107 with a zero value.
bool Sendable(const SVC_VARIANT& v) {
  // Types below the pointer range may travel whatever their value is.
  if (!IsPointerKind(v.type)) return true;
  return v.type == SVC_VT_POINTER && v.value.pointer == nullptr;
}

// Numbers are written by their width; the value's other bytes travel as they are.
void PutVariant(uint8_t* at, const SVC_VARIANT& v) {
  // A variant on the wire is the type word at 0, the reserved word at 4 and the value from 8 on.
  bytes::PutU32(at, v.type);
  bytes::PutU32(at + 4, v.reserved);
  uint8_t* value = at + 8;
  // The value of a pointer kind is written as zeros even if the caller did not ask Sendable first,
  // so a local address does not get into the packet.
  if (IsPointerKind(v.type)) {
    std::memset(value, 0, sizeof v.value.bytes);
    return;
  }
  // The whole value is copied before the switch, which then rewrites just the leading bytes. For a
  // 16-bit type, PutU16 replaces the first two bytes and the rest stay as copied; in the other
  // order the copy would undo the conversion.
  std::memcpy(value, v.value.bytes, sizeof v.value.bytes);
  switch (v.type) {
    case SVC_VT_UINT64:
    case SVC_VT_HANDLE:
    // A double is sent as its 64-bit pattern, read through the value's u64 member, with no numeric
    // conversion.
    case SVC_VT_DOUBLE:
      bytes::PutU64(value, v.value.u64);
      break;
    // An identifier is converted as four separate 32-bit words, at 0, 4, 8 and 12 of the value.
    case SVC_VT_GUID:
      for (int word = 0; word < 4; ++word) bytes::PutU32(value + 4 * word, v.value.guid.data[word]);
      break;
    // One-byte values have no byte order, so the copy above is already complete.
    case SVC_VT_UINT8:
    case SVC_VT_CHAR:
    case SVC_VT_UCHAR:
    case SVC_VT_BYTE:
      break;
    case SVC_VT_UINT16:
    case SVC_VT_WORD:
      bytes::PutU16(value, v.value.u16);
      break;
    // Any type not named above is taken as a 32-bit word. A new type of another width needs its
    // own case here and in GetVariant, or the two sides will disagree.
    default:
      bytes::PutU32(value, v.value.u32);
      break;
  }
}

// A pointer kind from the wire is refused, except type 107 with a zero value, which is kept
// as a null pointer and never followed.
bool GetVariant(const uint8_t* at, SVC_VARIANT& v) {
  // The output is cleared first, so a refused variant leaves an empty one behind and not the
  // caller's old content.
  v = SVC_VARIANT{};
  const uint32_t type = bytes::GetU32(at);
  const uint8_t* value = at + 8;
  // Two things lead to refusal: a pointer kind other than SVC_VT_POINTER, and SVC_VT_POINTER with
  // any nonzero value byte. The test comes before anything from the packet is stored in `v`.
  if (IsPointerKind(type) && (type != SVC_VT_POINTER || !AllZero(value, sizeof v.value.bytes))) {
    return false;
  }
  v.type = type;
  v.reserved = bytes::GetU32(at + 4);
  // The value needs no work here, because the reset at the top has already cleared it.
  if (IsPointerKind(type)) return true;
  // Same order as in PutVariant: copy all the value's bytes, then decode the leading ones by width
  // over the copy.
  std::memcpy(v.value.bytes, value, sizeof v.value.bytes);
  switch (type) {
    case SVC_VT_UINT64:
    case SVC_VT_HANDLE:
    case SVC_VT_DOUBLE:
      v.value.u64 = bytes::GetU64(value);
      break;
    case SVC_VT_GUID:
      for (int word = 0; word < 4; ++word)
        v.value.guid.data[word] = bytes::GetU32(value + 4 * word);
      break;
    case SVC_VT_UINT8:
    case SVC_VT_CHAR:
    case SVC_VT_UCHAR:
    case SVC_VT_BYTE:
      break;
    case SVC_VT_UINT16:
    case SVC_VT_WORD:
      v.value.u16 = bytes::GetU16(value);
      break;
    // Must stay the counterpart of PutVariant's default, so that an unnamed type survives the
    // round trip as a 32-bit word.
    default:
      v.value.u32 = bytes::GetU32(value);
      break;
  }
  return true;
}

// ---- Field writers and readers ----

void PutValue(uint8_t* at, const DCS_POSITION& p) {
  bytes::PutU32(at, p.first);
  bytes::PutU32(at + 4, p.second);
}
void PutValue(uint8_t* at, const DCS_TAPE_ALERT& a) {
  bytes::PutU32(at, a.code);
  bytes::PutU32(at + 4, a.severity);
  bytes::PutU32(at + 8, a.third);
}
void PutValue(uint8_t* at, const DCS_VTC_FOLDER& f) {
  bytes::PutU32(at, f.extents);
  bytes::PutU32(at + 4, f.degraded);
  bytes::PutU32(at + 8, f.reason);
}
void PutValue(uint8_t* at, const SVC_VARIANT& v) {
  PutVariant(at, v);
}
void PutValue(uint8_t* at, const DCSMED& m) {
  // The status can be ignored because the record is a reference and the capacity passed is exactly
  // the one required. What remains is that `at` must not be null and must have room for a whole
  // record.
  SUP_IGNORE_STATUS(DcsClsPut_DCSMED(&m, DCS_MEDIA_RECORD_BYTES, at));
}
// Items are spaced by their wire width, not by sizeof, so padding in the structure does not reach
// the packet. With tape alerts, item 2 starts 24 bytes after item 0.
template <typename T, size_t N>
void PutValue(uint8_t* at, const T (&items)[N]) {
  for (size_t i = 0; i < N; ++i) PutValue(at + i * Wire(items[0]), items[i]);
}

// The plain structures accept any bit pattern, so their readers always return true; only variants
// and media records can be refused by the readers in this group.
bool GetValue(const uint8_t* at, DCS_POSITION& p) {
  p.first = bytes::GetU32(at);
  p.second = bytes::GetU32(at + 4);
  return true;
}
bool GetValue(const uint8_t* at, DCS_TAPE_ALERT& a) {
  a.code = bytes::GetU32(at);
  a.severity = bytes::GetU32(at + 4);
  a.third = bytes::GetU32(at + 8);
  return true;
}
bool GetValue(const uint8_t* at, DCS_VTC_FOLDER& f) {
  f.extents = bytes::GetU32(at);
  f.degraded = bytes::GetU32(at + 4);
  f.reason = bytes::GetU32(at + 8);
  return true;
}
bool GetValue(const uint8_t* at, SVC_VARIANT& v) {
  return GetVariant(at, v);
}
bool GetValue(const uint8_t* at, DCSMED& m) {
  // The text check runs on the decoded record, so `m` may already be filled when the answer is
  // false. Only the return value tells whether it can be used.
  return DcsClsGet_DCSMED(at, DCS_MEDIA_RECORD_BYTES, &m) == SVC_OK &&
         DcsClsCheckTexts_DCSMED(&m) == SVC_OK;
}
// Stops at the first refused item. Items before it are already stored, so the array must not be
// used after a false result.
template <typename T, size_t N>
bool GetValue(const uint8_t* at, T (&items)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (!GetValue(at + i * Wire(items[0]), items[i])) return false;
  }
  return true;
}

// One variant that may not travel makes the whole array unsendable.
template <size_t N>
bool Sendable(const SVC_VARIANT (&items)[N]) {
  for (const SVC_VARIANT& v : items) {
    if (!Sendable(v)) return false;
  }
  return true;
}

// The field types of this protocol beside the shared ones.
struct Codec {
  // wirefields gets this type as a template argument because it could not find the overloads of
  // this unnamed namespace by itself. Codec has to stay below all of them, since its templates see
  // only the overloads declared above.
  template <typename T>
  static constexpr uint32_t WireOf(const T& field) {
    return Wire(field);
  }
  template <typename T>
  static void Put(uint8_t* at, const T& field) {
    PutValue(at, field);
  }
  template <typename T>
  static bool Get(const uint8_t* at, T& field) {
    return GetValue(at, field);
  }
  template <typename T>
  static bool CanSend(const T& field) {
    return Sendable(field);
  }
};

// ---- Layouts: offsets from the start of the packet (a cartridge record: of the record) ----

struct AllocateRequest {
  using Record = DCS_ALLOCATE_REQUEST;
  // The packet's fixed length, counted from the start of the packet. Put and Get take it as their
  // default length.
  static constexpr uint32_t kBytes = DCS_ALLOCATE_REQUEST_BYTES;
  // R is deduced, so the same table accepts a const record when writing and a mutable one when
  // reading.
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.kind);
    v(24, r.object);
    // The ticket has 24 bytes, 40 to 63, before the task handle at 64.
    v(40, r.ticket);
    v(64, r.task);
    v(72, r.reservationKey);
  }
};

struct AllocateReply {
  using Record = DCS_ALLOCATE_REPLY;
  static constexpr uint32_t kBytes = DCS_ALLOCATE_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.allocated);
  }
};

struct ReleaseRequest {
  using Record = DCS_RELEASE_REQUEST;
  static constexpr uint32_t kBytes = DCS_RELEASE_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.kind);
    v(24, r.device);
  }
};

// The three fields run without a gap: an 8-byte device handle at 20, the code at 28 and the
// variants from 32 up to the length of 512.
struct ControlRequest {
  using Record = DCS_CONTROL_OBJECT_REQUEST;
  static constexpr uint32_t kBytes = DCS_CONTROL_OBJECT_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.code);
    v(32, r.variants);
  }
};

// The variants come back at 20, over the device handle and the code.
struct ControlReply {
  using Record = DCS_CONTROL_OBJECT_REPLY;
  static constexpr uint32_t kBytes = DCS_CONTROL_OBJECT_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.variants);
  }
};

// The media record is embedded whole at 48, so its fields sit at 48 plus their own offset; the
// name, at 4156 in the record, is at 4204 in this packet.
struct FormatRequest {
  using Record = DCS_FORMAT_REQUEST;
  static constexpr uint32_t kBytes = DCS_FORMAT_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.flags);
    v(32, r.folder);
    v(48, r.media);
  }
};

struct FormatReply {
  using Record = DCS_OBJECT_REPLY;
  static constexpr uint32_t kBytes = DCS_FORMAT_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.object);
  }
};

struct DeviceRequest {
  using Record = DCS_DEVICE_REQUEST;
  static constexpr uint32_t kBytes = DCS_DEVICE_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
  }
};

// The record is itself the single field, so the visitor gets `r` whole and the media codec does
// the rest. Its mediaGuid, at 2056 in the record, is at 2076 in this packet.
struct MediaReply {
  using Record = DCSMED;
  static constexpr uint32_t kBytes = DCS_GET_MEDIA_PARAM_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r);
  }
};

// The element comes before the device handle here, so the handle is at 24 and not at 20 as in
// DeviceRequest.
struct ElementRequest {
  using Record = DCS_GET_ELEMENT_STATUS_REQUEST;
  static constexpr uint32_t kBytes = DCS_GET_ELEMENT_STATUS_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.element);
    v(24, r.device);
  }
};

struct ElementReply {
  using Record = DCS_GET_ELEMENT_STATUS_REPLY;
  static constexpr uint32_t kBytes = DCS_GET_ELEMENT_STATUS_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.first);
    v(24, r.second);
    v(28, r.text);
  }
};

// One table for bodies with a single word, with the packet length as the parameter. Each alias
// below is checked against its own length constant.
template <uint32_t Bytes>
struct WordAt20 {
  using Record = DCS_WORD;
  static constexpr uint32_t kBytes = Bytes;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.value);
  }
};
using RescanStatusReply = WordAt20<DCS_GET_DEVICE_RESCAN_STATUS_REPLY_BYTES>;
using RescanRequest = WordAt20<DCS_RESCAN_DEVICES_REQUEST_BYTES>;
using AllocCountReply = WordAt20<DCS_GET_ALLOC_COUNT_REPLY_BYTES>;

// Shared by the READ, WRITE, LTF_READ and LTF_WRITE packets in both directions. kBytes is the
// length of the header alone; packets without data pass their own fixed length to Put and Get
// instead.
struct DataHeader {
  using Record = DCS_DATA_HEADER;
  static constexpr uint32_t kBytes = DCS_DATA_HEADER_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.position);
    v(36, r.media);
    v(52, r.dataRate);
    v(56, r.mode);
    v(60, r.data);
  }
};

struct VldRequest {
  using Record = DCS_VLD_REQUEST;
  static constexpr uint32_t kBytes = DCS_VLD_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.name);
  }
};

struct VldConfigReply {
  using Record = DCS_VLD_CONFIG_REPLY;
  static constexpr uint32_t kBytes = DCS_GET_VLD_DEFAULT_CONFIG_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.config);
  }
};

struct AlertsRequest {
  using Record = DCS_GET_TAPE_ALERTS_REQUEST;
  static constexpr uint32_t kBytes = DCS_GET_TAPE_ALERTS_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.flags);
  }
};

// The loader's alerts start 768 bytes after the drive's, which is room for 64 alerts of 12 bytes.
// Changing the number of drive alerts moves the second array.
struct AlertsReply {
  using Record = DCS_GET_TAPE_ALERTS_REPLY;
  static constexpr uint32_t kBytes = DCS_GET_TAPE_ALERTS_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.drive);
    v(788, r.loader);
  }
};

// The password has 128 bytes, 80 to 207, and the passphrase takes the 384 that remain up to the
// length of 592.
struct ImportRequest {
  using Record = DCS_IMPORT_REQUEST;
  static constexpr uint32_t kBytes = DCS_IMPORT_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.task);
    v(36, r.jobLog);
    v(44, r.job);
    v(60, r.flags);
    v(64, r.target);
    v(80, r.password);
    v(208, r.passphrase);
  }
};

// Close to ImportRequest but without the job log and the target, so the fields shift: the job and
// the flags stand 8 bytes earlier, the password and the passphrase 24 bytes earlier. The two
// layouts cannot stand in for each other.
struct RstdtbRequest {
  using Record = DCS_RSTDTB_REQUEST;
  static constexpr uint32_t kBytes = DCS_RSTDTB_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.task);
    v(36, r.job);
    v(52, r.flags);
    v(56, r.password);
    v(184, r.passphrase);
  }
};

struct TextReply {
  using Record = DCS_TEXT_REPLY;
  static constexpr uint32_t kBytes = DCS_TEXT_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.text);
  }
};

// The start position takes 8 bytes, 52 to 59, and the destination identifier 16, which puts the
// flags at 76 as the last word.
struct CopyRequest {
  using Record = DCS_COPY_REQUEST;
  static constexpr uint32_t kBytes = DCS_COPY_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.task);
    v(36, r.job);
    v(52, r.start);
    v(60, r.destination);
    v(76, r.flags);
  }
};

// The ticket is as wide as in AllocateRequest, 24 bytes, here 56 to 79. The media identifier at
// 116 is the last field and ends at 132.
struct RstverRequest {
  using Record = DCS_RSTVER_REQUEST;
  static constexpr uint32_t kBytes = DCS_RSTVER_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.task);
    v(36, r.view);
    v(44, r.jobLog);
    v(52, r.startTime);
    v(56, r.ticket);
    v(80, r.jobClass);
    v(84, r.job);
    v(100, r.drive);
    v(116, r.media);
  }
};

// The password block (292..803) is not a field: it travels as zeros.
struct IdentifyReply {
  using Record = DCS_IDENTIFY_REPLY;
  static constexpr uint32_t kBytes = DCS_IDENTIFY_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.media);
    // The name has the 256 bytes from 36 up to the password block at 292.
    v(36, r.name);
  }
};

struct LoaderRequest {
  using Record = DCS_LOADER_REQUEST;
  static constexpr uint32_t kBytes = DCS_LOADER_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.loader);
  }
};

// Uses the same record type as DeleteVtcRequest but has no place for its flags: a caller that sets
// them here does not send them.
struct VtcRequest {
  using Record = DCS_VTC_REQUEST;
  static constexpr uint32_t kBytes = DCS_VTC_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.cartridge);
  }
};

// The flags word at 28 pushes the cartridge to 32. Reading this packet with VtcRequest would take
// the flags for the first word of the cartridge identifier.
struct DeleteVtcRequest {
  using Record = DCS_VTC_REQUEST;
  static constexpr uint32_t kBytes = DCS_DELETE_VTC_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.flags);
    v(32, r.cartridge);
  }
};

struct BootableRequest {
  using Record = DCS_MAKE_MEDIA_BOOTABLE_REQUEST;
  static constexpr uint32_t kBytes = DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.device);
    v(28, r.format);
  }
};

// Offsets within one cartridge record; the list header (0..43) and the extent list head
// (384..419) belong to the sender's process and travel as zeros.
struct VtcRecord {
  using Record = DCS_VTCINFO;
  // Only this layout names a first offset, because it describes a list record and not a packet:
  // its fields begin behind the 44-byte item header.
  static constexpr uint32_t kFirst = kVtcHeaderBytes;
  static constexpr uint32_t kBytes = DCS_VTCINFO_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(44, r.name);
    v(300, r.cartridge);
    v(316, r.extents);
    v(320, r.slot);
    v(324, r.foreign);
    v(328, r.degraded);
    v(332, r.reason);
    // The folders have 48 bytes up to the extent list head at 384, which is room for four folders
    // of 12 bytes.
    v(336, r.folders);
    v(420, r.firstFolder);
    v(424, r.firstCluster);
  }
};

// Binds the shared check to this protocol's field widths, so the assertions below need to name
// only the layout.
template <typename L>
constexpr bool Fits() {
  return wirefields::Fits<L, Codec>();
}

// All layouts above are listed in these assertions. A new layout has to be added as well to be
// checked together with them.
static_assert(Fits<AllocateRequest>() && Fits<AllocateReply>() && Fits<ReleaseRequest>());
static_assert(Fits<ControlRequest>() && Fits<ControlReply>());
static_assert(Fits<FormatRequest>() && Fits<FormatReply>() && Fits<DeviceRequest>());
static_assert(Fits<MediaReply>() && Fits<ElementRequest>() && Fits<ElementReply>());
static_assert(Fits<RescanStatusReply>() && Fits<RescanRequest>() && Fits<AllocCountReply>());
static_assert(Fits<DataHeader>() && Fits<VldRequest>() && Fits<VldConfigReply>());
static_assert(Fits<AlertsRequest>() && Fits<AlertsReply>());
static_assert(Fits<ImportRequest>() && Fits<RstdtbRequest>() && Fits<TextReply>());
static_assert(Fits<CopyRequest>() && Fits<RstverRequest>() && Fits<IdentifyReply>());
static_assert(Fits<LoaderRequest>() && Fits<VtcRequest>() && Fits<DeleteVtcRequest>());
static_assert(Fits<BootableRequest>() && Fits<VtcRecord>());
// The fixed lengths end exactly where their last field does.
static_assert(DCS_CONTROL_OBJECT_REQUEST_BYTES == 32 + 480 && DCS_IMPORT_REQUEST_BYTES == 592);
// The lengths come to 132 and 80: a 16-byte identifier at 116, and one flags word at 76.
static_assert(DCS_RSTVER_REQUEST_BYTES == 116 + 16 && DCS_COPY_REQUEST_BYTES == 76 + 4);
// 428 bytes for each cartridge record. This is also the step from one record to the next in the
// list reply.
static_assert(DCS_VTCINFO_BYTES == 424 + 4);

// ---- The two walks ----

template <typename L>
void WriteFields(const typename L::Record& in, uint8_t* at) {
  wirefields::WriteFields<L, Codec>(in, at);
}

// False means that a field was refused. Callers decode into a local record and copy it out only
// after a true result.
template <typename L>
bool ReadFields(const uint8_t* at, typename L::Record& out) {
  return wirefields::ReadFields<L, Codec>(at, out);
}

// `bytes` differs from the layout's length only for data headers sent in a packet that has a fixed
// length of its own.
template <typename L>
uint32_t Put(const typename L::Record* in, uint32_t capacity, uint8_t* packet, uint32_t* length,
             uint32_t bytes = L::kBytes) {
  return wirefields::Put<L, Codec>(in, capacity, packet, length, bytes);
}

// `minimum` plays the part that `bytes` has in Put. GetCarrying relies on longer packets being
// accepted, since its packets have data behind the header.
template <typename L>
uint32_t Get(const uint8_t* packet, uint32_t length, typename L::Record* out,
             uint32_t minimum = L::kBytes) {
  return wirefields::Get<L, Codec>(packet, length, out, minimum);
}

// ---- Data-carrying requests ----

// A data header whose `count` data bytes stand at 92 already: only the header is written.
uint32_t PutCarrying(const DCS_DATA_HEADER* in, uint32_t count, uint32_t capacity, uint8_t* packet,
                     uint32_t* length) {
  if (in == nullptr || packet == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  // The sum is made in 64 bits. In 32 bits a count of 4294967280 plus the 92 header bytes would
  // wrap to 76 and pass the capacity check.
  const uint64_t bytes = uint64_t{DCS_DATA_HEADER_BYTES} + count;
  // The capacity is a 32-bit number, so once this check has passed, narrowing the sum for `length`
  // loses nothing.
  if (bytes > capacity) return SVC_BAD_ARGUMENT;
  // The caller has to place the data itself; this step writes the header fields and leaves the
  // data bytes unchecked.
  WriteFields<DataHeader>(*in, packet);
  *length = static_cast<uint32_t>(bytes);
  return SVC_OK;
}

// The data count is taken from the header and must fit the bytes received behind it.
uint32_t GetCarrying(const uint8_t* packet, uint32_t length, uint32_t SYSDATA::*count,
                     DCS_DATA_HEADER* out) {
  // A local header keeps `out` unchanged when the packet is refused.
  DCS_DATA_HEADER header{};
  const uint32_t status = Get<DataHeader>(packet, length, &header);
  if (status != SVC_OK) return status;
  // `count` selects which member of the data block holds the size. If that member says 100, at
  // least 192 bytes must have arrived: 191 are refused, and more than 192 are accepted. The sum is
  // 64-bit, so a huge count cannot wrap past the check.
  if (uint64_t{DCS_DATA_HEADER_BYTES} + header.data.*count > length) return SVC_BAD_ARGUMENT;
  *out = header;
  return SVC_OK;
}

// WRITE's and the LTF records' data count is cmpSize.
uint32_t PutByCmpSize(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                      uint32_t* length) {
  // The null test is needed here because the count is read from `in` before PutCarrying can make
  // its own test.
  return in == nullptr ? SVC_BAD_ARGUMENT
                       : PutCarrying(in, in->data.cmpSize, capacity, packet, length);
}

// For data headers without data behind them; the caller names the packet's fixed length.
uint32_t PutDataFixed(const DCS_DATA_HEADER* in, uint32_t bytes, uint32_t capacity, uint8_t* packet,
                      uint32_t* length) {
  return Put<DataHeader>(in, capacity, packet, length, bytes);
}

// ---- Cartridge records ----

uint64_t VtcReplyBytes(uint32_t count) {
  // Counts one record more than the list holds, so an empty list still takes the fixed part plus
  // 428 bytes, and two records take the fixed part plus 1284. The 64-bit operands keep both the `+
  // 1` and the product from overflowing for any 32-bit count.
  return uint64_t{DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES} +
         uint64_t{DCS_VTCINFO_BYTES} * (uint64_t{count} + 1);
}

uint32_t VtcCount(const uint8_t* packet, uint32_t length, uint32_t* count) {
  // The length is checked before the count word is read from the packet.
  if (packet == nullptr || count == nullptr || length < DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES)
    return SVC_BAD_ARGUMENT;
  const uint32_t n = bytes::GetU32(packet + kBody);
  // The count comes from the sender, so the packet must be long enough for that many records and
  // the extra one. Indexes below an accepted count therefore stay inside the packet.
  if (VtcReplyBytes(n) > length) return SVC_BAD_ARGUMENT;
  *count = n;
  return SVC_OK;
}

}  // namespace

// The cartridge is the one member changed here, and a null record is ignored. The codecs in these
// functions do not call it.
void DcsClsByteOrder_VTCINFO(DCS_VTCINFO* record) {
  if (record != nullptr) SvcByteOrder_Guid(&record->cartridge);
}

// The functions from here on mostly just choose a layout. The Put and Get of one packet must name
// the same layout, and the same length where one is passed, or the two ends will disagree about
// the bytes.
uint32_t DcsPutRequest_ALLOCATE(const DCS_ALLOCATE_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length) {
  return Put<AllocateRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_ALLOCATE(const uint8_t* packet, uint32_t length, DCS_ALLOCATE_REQUEST* out) {
  return Get<AllocateRequest>(packet, length, out);
}
uint32_t DcsPutReply_ALLOCATE(const DCS_ALLOCATE_REPLY* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<AllocateReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_ALLOCATE(const uint8_t* packet, uint32_t length, DCS_ALLOCATE_REPLY* out) {
  return Get<AllocateReply>(packet, length, out);
}

uint32_t DcsPutRequest_RELEASE(const DCS_RELEASE_REQUEST* in, uint32_t capacity, uint8_t* packet,
                               uint32_t* length) {
  return Put<ReleaseRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_RELEASE(const uint8_t* packet, uint32_t length, DCS_RELEASE_REQUEST* out) {
  return Get<ReleaseRequest>(packet, length, out);
}

uint32_t DcsPutRequest_CONTROL_OBJECT(const DCS_CONTROL_OBJECT_REQUEST* in, uint32_t capacity,
                                      uint8_t* packet, uint32_t* length) {
  return Put<ControlRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_CONTROL_OBJECT(const uint8_t* packet, uint32_t length,
                                      DCS_CONTROL_OBJECT_REQUEST* out) {
  return Get<ControlRequest>(packet, length, out);
}
// The reply's variants start at 20 and the request's at 32. If a reply is built in the request's
// buffer, the request must have been decoded before, because its handle and code are overwritten.
uint32_t DcsPutReply_CONTROL_OBJECT(const DCS_CONTROL_OBJECT_REPLY* in, uint32_t capacity,
                                    uint8_t* packet, uint32_t* length) {
  return Put<ControlReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_CONTROL_OBJECT(const uint8_t* packet, uint32_t length,
                                    DCS_CONTROL_OBJECT_REPLY* out) {
  return Get<ControlReply>(packet, length, out);
}

uint32_t DcsPutRequest_FORMAT(const DCS_FORMAT_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<FormatRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_FORMAT(const uint8_t* packet, uint32_t length, DCS_FORMAT_REQUEST* out) {
  return Get<FormatRequest>(packet, length, out);
}
uint32_t DcsPutReply_FORMAT(const DCS_OBJECT_REPLY* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length) {
  return Put<FormatReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_FORMAT(const uint8_t* packet, uint32_t length, DCS_OBJECT_REPLY* out) {
  return Get<FormatReply>(packet, length, out);
}

// Serves any request whose body is just a device handle.
uint32_t DcsPutRequest_Device(const DCS_DEVICE_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<DeviceRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_Device(const uint8_t* packet, uint32_t length, DCS_DEVICE_REQUEST* out) {
  return Get<DeviceRequest>(packet, length, out);
}

// The key text, the password and the medium's block copies stay in the service.
uint32_t DcsPutReply_GET_MEDIA_PARAM(const DCSMED* in, uint32_t capacity, uint8_t* packet,
                                     uint32_t* length) {
  // Put writes the complete record, secrets included, so the blanking has to come after it and
  // before the packet is handed on.
  const uint32_t status = Put<MediaReply>(in, capacity, packet, length);
  // The fixed offsets used below are known to lie inside the packet only after Put has succeeded.
  if (status != SVC_OK) return status;
  // The record starts right behind the packet header, so offsets from the record's own table can
  // be used from here.
  uint8_t* record = packet + kBody;
  // Clears one run from 72 to 1991. It works because key text, password and second block are
  // neighbours; a field placed between them would be cleared too.
  PrvWipeSecret(record + kMediaSecretsAt, kMediaSecretsBytes);
  // The first block needs its own step, because the fields from 1992 to 2107, such as the media
  // type text and the capacities, lie between it and the secrets and must be kept.
  std::memset(record + kMediaFirstBlockAt, 0, DCS_MEDIA_FIRST_BLOCK_BYTES);
  return SVC_OK;
}
// Key text, password and both block fields cannot be obtained from this reply, since the sender
// has cleared them. The remaining texts must be terminated or the media reader refuses the record.
uint32_t DcsGetReply_GET_MEDIA_PARAM(const uint8_t* packet, uint32_t length, DCSMED* out) {
  return Get<MediaReply>(packet, length, out);
}

uint32_t DcsPutRequest_GET_ELEMENT_STATUS(const DCS_GET_ELEMENT_STATUS_REQUEST* in,
                                          uint32_t capacity, uint8_t* packet, uint32_t* length) {
  return Put<ElementRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_GET_ELEMENT_STATUS(const uint8_t* packet, uint32_t length,
                                          DCS_GET_ELEMENT_STATUS_REQUEST* out) {
  return Get<ElementRequest>(packet, length, out);
}
uint32_t DcsPutReply_GET_ELEMENT_STATUS(const DCS_GET_ELEMENT_STATUS_REPLY* in, uint32_t capacity,
                                        uint8_t* packet, uint32_t* length) {
  return Put<ElementReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_GET_ELEMENT_STATUS(const uint8_t* packet, uint32_t length,
                                        DCS_GET_ELEMENT_STATUS_REPLY* out) {
  return Get<ElementReply>(packet, length, out);
}

uint32_t DcsPutReply_GET_DEVICE_RESCAN_STATUS(const DCS_WORD* in, uint32_t capacity,
                                              uint8_t* packet, uint32_t* length) {
  return Put<RescanStatusReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_GET_DEVICE_RESCAN_STATUS(const uint8_t* packet, uint32_t length,
                                              DCS_WORD* out) {
  return Get<RescanStatusReply>(packet, length, out);
}

// A READ request carries no data, so it has a fixed length, and the reader must use the same
// constant as its minimum.
uint32_t DcsPutRequest_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length) {
  return PutDataFixed(in, DCS_READ_REQUEST_BYTES, capacity, packet, length);
}
uint32_t DcsGetRequest_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return Get<DataHeader>(packet, length, out, DCS_READ_REQUEST_BYTES);
}
uint32_t DcsPutReply_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                          uint32_t* length) {
  // The reply's data count is uncSize, unlike that of LTF_READ. The data must already stand behind
  // the header in `packet`.
  return in == nullptr ? SVC_BAD_ARGUMENT
                       : PutCarrying(in, in->data.uncSize, capacity, packet, length);
}
// Has to name the same member as the writer. With cmpSize here, the length check would test a
// number that does not describe the data sent.
uint32_t DcsGetReply_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return GetCarrying(packet, length, &SYSDATA::uncSize, out);
}
// The direction is reversed from READ: the request carries the data, counted by cmpSize, and the
// reply is a header of fixed length.
uint32_t DcsPutRequest_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                             uint32_t* length) {
  return PutByCmpSize(in, capacity, packet, length);
}
uint32_t DcsGetRequest_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return GetCarrying(packet, length, &SYSDATA::cmpSize, out);
}
uint32_t DcsPutReply_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                           uint32_t* length) {
  return PutDataFixed(in, DCS_WRITE_REPLY_BYTES, capacity, packet, length);
}
uint32_t DcsGetReply_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return Get<DataHeader>(packet, length, out, DCS_WRITE_REPLY_BYTES);
}
// Shares READ's request length in both the writer and the reader, so changing that constant
// changes both packets.
uint32_t DcsPutRequest_LTF_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length) {
  return PutDataFixed(in, DCS_READ_REQUEST_BYTES, capacity, packet, length);
}
uint32_t DcsGetRequest_LTF_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return Get<DataHeader>(packet, length, out, DCS_READ_REQUEST_BYTES);
}
// Counts by cmpSize where READ's reply counts by uncSize, so the two replies are not
// interchangeable although their headers look the same.
uint32_t DcsPutReply_LTF_READ(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return PutByCmpSize(in, capacity, packet, length);
}
uint32_t DcsGetReply_LTF_READ(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return GetCarrying(packet, length, &SYSDATA::cmpSize, out);
}
uint32_t DcsPutRequest_LTF_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                 uint32_t* length) {
  return PutByCmpSize(in, capacity, packet, length);
}
uint32_t DcsGetRequest_LTF_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return GetCarrying(packet, length, &SYSDATA::cmpSize, out);
}
// The length constant is separate from the one of WRITE's reply, and the reader below must use the
// same one.
uint32_t DcsPutReply_LTF_WRITE(const DCS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                               uint32_t* length) {
  return PutDataFixed(in, DCS_LTF_WRITE_REPLY_BYTES, capacity, packet, length);
}
uint32_t DcsGetReply_LTF_WRITE(const uint8_t* packet, uint32_t length, DCS_DATA_HEADER* out) {
  return Get<DataHeader>(packet, length, out, DCS_LTF_WRITE_REPLY_BYTES);
}

uint32_t DcsPutRequest_Vld(const DCS_VLD_REQUEST* in, uint32_t capacity, uint8_t* packet,
                           uint32_t* length) {
  return Put<VldRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_Vld(const uint8_t* packet, uint32_t length, DCS_VLD_REQUEST* out) {
  return Get<VldRequest>(packet, length, out);
}
uint32_t DcsPutReply_GET_VLD_DEFAULT_CONFIG(const DCS_VLD_CONFIG_REPLY* in, uint32_t capacity,
                                            uint8_t* packet, uint32_t* length) {
  return Put<VldConfigReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_GET_VLD_DEFAULT_CONFIG(const uint8_t* packet, uint32_t length,
                                            DCS_VLD_CONFIG_REPLY* out) {
  return Get<VldConfigReply>(packet, length, out);
}

uint32_t DcsPutRequest_GET_TAPE_ALERTS(const DCS_GET_TAPE_ALERTS_REQUEST* in, uint32_t capacity,
                                       uint8_t* packet, uint32_t* length) {
  return Put<AlertsRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_GET_TAPE_ALERTS(const uint8_t* packet, uint32_t length,
                                       DCS_GET_TAPE_ALERTS_REQUEST* out) {
  return Get<AlertsRequest>(packet, length, out);
}
// Both alert arrays are sent at full size whatever number of alerts is set, so the packet's length
// does not vary.
uint32_t DcsPutReply_GET_TAPE_ALERTS(const DCS_GET_TAPE_ALERTS_REPLY* in, uint32_t capacity,
                                     uint8_t* packet, uint32_t* length) {
  return Put<AlertsReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_GET_TAPE_ALERTS(const uint8_t* packet, uint32_t length,
                                     DCS_GET_TAPE_ALERTS_REPLY* out) {
  return Get<AlertsReply>(packet, length, out);
}

// Password and passphrase are ordinary fields of this layout, so the packet buffer contains them
// after the call.
uint32_t DcsPutRequest_IMPORT(const DCS_IMPORT_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<ImportRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_IMPORT(const uint8_t* packet, uint32_t length, DCS_IMPORT_REQUEST* out) {
  return Get<ImportRequest>(packet, length, out);
}
uint32_t DcsPutRequest_RSTDTB(const DCS_RSTDTB_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<RstdtbRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_RSTDTB(const uint8_t* packet, uint32_t length, DCS_RSTDTB_REQUEST* out) {
  return Get<RstdtbRequest>(packet, length, out);
}
// With 6026 the text would be the medium's password block: it never leaves the service.
uint32_t DcsPutReply_Text(const DCS_TEXT_REPLY* in, uint32_t status, uint32_t capacity,
                          uint8_t* packet, uint32_t* length) {
  // Needed here because the path with the empty text does not pass `in` on, and a null would
  // otherwise go unnoticed there.
  if (in == nullptr) return SVC_BAD_ARGUMENT;
  // `status` only decides which text is sent; it is not written into the body.
  if (status != DCS_STATUS_RETURNED_TEXT) return Put<TextReply>(in, capacity, packet, length);
  // An empty record is sent in place of the text, so the packet keeps its full length and the
  // reader needs no special case.
  const DCS_TEXT_REPLY empty{};
  return Put<TextReply>(&empty, capacity, packet, length);
}
uint32_t DcsGetReply_Text(const uint8_t* packet, uint32_t length, DCS_TEXT_REPLY* out) {
  return Get<TextReply>(packet, length, out);
}

uint32_t DcsPutRequest_COPY(const DCS_COPY_REQUEST* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length) {
  return Put<CopyRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_COPY(const uint8_t* packet, uint32_t length, DCS_COPY_REQUEST* out) {
  return Get<CopyRequest>(packet, length, out);
}

uint32_t DcsPutRequest_RESCAN_DEVICES(const DCS_WORD* in, uint32_t capacity, uint8_t* packet,
                                      uint32_t* length) {
  return Put<RescanRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_RESCAN_DEVICES(const uint8_t* packet, uint32_t length, DCS_WORD* out) {
  return Get<RescanRequest>(packet, length, out);
}

uint32_t DcsPutRequest_RSTVER(const DCS_RSTVER_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<RstverRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_RSTVER(const uint8_t* packet, uint32_t length, DCS_RSTVER_REQUEST* out) {
  return Get<RstverRequest>(packet, length, out);
}

// The layout has no entry for the password block, so no member of `in` can put bytes there.
uint32_t DcsPutReply_IDENTIFY(const DCS_IDENTIFY_REPLY* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<IdentifyReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_IDENTIFY(const uint8_t* packet, uint32_t length, DCS_IDENTIFY_REPLY* out) {
  return Get<IdentifyReply>(packet, length, out);
}

uint32_t DcsPutRequest_Loader(const DCS_LOADER_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  return Put<LoaderRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_Loader(const uint8_t* packet, uint32_t length, DCS_LOADER_REQUEST* out) {
  return Get<LoaderRequest>(packet, length, out);
}
uint32_t DcsPutReply_GET_ALLOC_COUNT(const DCS_WORD* in, uint32_t capacity, uint8_t* packet,
                                     uint32_t* length) {
  return Put<AllocCountReply>(in, capacity, packet, length);
}
uint32_t DcsGetReply_GET_ALLOC_COUNT(const uint8_t* packet, uint32_t length, DCS_WORD* out) {
  return Get<AllocCountReply>(packet, length, out);
}

uint32_t DcsPutReply_ENUM_VTC_INFO(uint32_t count, const DCS_VTCINFO* records, uint32_t capacity,
                                   uint8_t* packet, uint32_t* length) {
  // A null `records` is accepted for an empty list only, where the loop does not touch it.
  if ((count != 0 && records == nullptr) || packet == nullptr || length == nullptr)
    return SVC_BAD_ARGUMENT;
  const uint64_t bytes = VtcReplyBytes(count);
  if (bytes > capacity) return SVC_BAD_ARGUMENT;
  // Clears everything behind the packet header before any field is written: the list header and
  // extent list head of each record, and the extra record at the end, get no other value. After
  // the loop it would erase the records.
  std::memset(packet + kBody, 0, static_cast<size_t>(bytes) - kBody);
  bytes::PutU32(packet + kBody, count);
  uint8_t* at = packet + DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES;
  // Record i goes to the fixed part plus i times 428, and the reader computes the same place from
  // its index.
  for (uint32_t i = 0; i < count; ++i, at += DCS_VTCINFO_BYTES)
    WriteFields<VtcRecord>(records[i], at);
  *length = static_cast<uint32_t>(bytes);
  return SVC_OK;
}
// Gives the number of records only. The caller then asks for each one by index, from 0 to one
// below the count.
uint32_t DcsGetReply_ENUM_VTC_INFO(const uint8_t* packet, uint32_t length, uint32_t* count) {
  return VtcCount(packet, length, count);
}
uint32_t DcsGetReply_ENUM_VTC_INFO_Record(const uint8_t* packet, uint32_t length, uint32_t index,
                                          DCS_VTCINFO* out) {
  uint32_t count = 0;
  // The packet is checked again for every record, so the function does not depend on an earlier
  // call for the count.
  const uint32_t status = VtcCount(packet, length, &count);
  if (status != SVC_OK) return status;
  if (out == nullptr || index >= count) return SVC_BAD_ARGUMENT;
  // The 32-bit product cannot overflow: the index is below the count, and VtcCount has shown that
  // all the records fit a 32-bit length. Index 2 gives 856 bytes behind the fixed part.
  const uint8_t* at = packet + DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES + index * DCS_VTCINFO_BYTES;
  DCS_VTCINFO decoded{};
  // A refused record leaves `out` as it was, because decoding went into the local copy.
  if (!ReadFields<VtcRecord>(at, decoded)) return SVC_BAD_ARGUMENT;
  *out = decoded;
  return SVC_OK;
}

uint32_t DcsPutRequest_Vtc(const DCS_VTC_REQUEST* in, uint32_t capacity, uint8_t* packet,
                           uint32_t* length) {
  return Put<VtcRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_Vtc(const uint8_t* packet, uint32_t length, DCS_VTC_REQUEST* out) {
  return Get<VtcRequest>(packet, length, out);
}
// Takes the same structure as DcsPutRequest_Vtc, but here its flags do travel. The function must
// match the request, since the cartridge's place differs between the two.
uint32_t DcsPutRequest_DELETE_VTC(const DCS_VTC_REQUEST* in, uint32_t capacity, uint8_t* packet,
                                  uint32_t* length) {
  return Put<DeleteVtcRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_DELETE_VTC(const uint8_t* packet, uint32_t length, DCS_VTC_REQUEST* out) {
  return Get<DeleteVtcRequest>(packet, length, out);
}

uint32_t DcsPutRequest_MAKE_MEDIA_BOOTABLE(const DCS_MAKE_MEDIA_BOOTABLE_REQUEST* in,
                                           uint32_t capacity, uint8_t* packet, uint32_t* length) {
  return Put<BootableRequest>(in, capacity, packet, length);
}
uint32_t DcsGetRequest_MAKE_MEDIA_BOOTABLE(const uint8_t* packet, uint32_t length,
                                           DCS_MAKE_MEDIA_BOOTABLE_REQUEST* out) {
  return Get<BootableRequest>(packet, length, out);
}
