// The data stream's request and reply codecs. Each fixed body is a table of (offset, field)
// walked by the shared writer and reader; the catalog paths, the buffer header and the scan
// records that follow a fixed part are checked against the bytes received before use.
#include <cstring>

#include "ods/protocol.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/wirefields.h"

namespace {

using wirefields::Get;
using wirefields::Put;
constexpr uint32_t kBody = wirefields::kBody;
// The buffer header takes bytes 60 to 91, so the data it describes starts at 92. The client also
// reads the header at 60 directly in a caller's buffer, so this offset cannot change here alone.
constexpr uint32_t kSysdataAt = 60;
constexpr uint32_t kScanPathAt = ODS_SCAN_REQUEST_BYTES;
constexpr uint32_t kOpenPathAt = ODS_OBJECT_REQUEST_BYTES;

// ---- Layouts: offsets from the start of the packet ----

struct ScanFixed {
  using Record = ODS_SCAN_REQUEST;
  static constexpr uint32_t kBytes = ODS_SCAN_REQUEST_BYTES;
  // R is deduced as const when a record is written and as mutable when it is read, so one table
  // serves both directions and they cannot drift apart.
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.operation);
    v(24, r.task);
    v(32, r.scan);
    v(40, r.flags);
  }
};

// The byte count `records` is not in this table because it does not travel. The writer gets it
// from whoever placed the records, and the reader works it out by walking them.
struct ScanReplyFixed {
  using Record = ODS_SCAN_REPLY;
  static constexpr uint32_t kBytes = ODS_SCAN_REPLY_FIXED_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.scan);
    v(28, r.count);
  }
};

// Offset 52 is not a field: it travels as zero.
struct ObjectFixed {
  using Record = ODS_OBJECT_REQUEST;
  static constexpr uint32_t kBytes = ODS_OBJECT_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.operation);
    v(24, r.object);
    v(32, r.task);
    v(40, r.mode);
    v(44, r.flags);
    v(48, r.compType);
    v(56, r.argument);
  }
};

// A body made of a single handle at offset At, with Bytes as the fixed length. The object reply
// has its handle at 24 while the others have it at 20, so the aliases below are not
// interchangeable even though they share one record type.
template <uint32_t At, uint32_t Bytes>
struct HandleAt {
  using Record = ODS_HANDLE_BODY;
  static constexpr uint32_t kBytes = Bytes;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(At, r.handle);
  }
};
using ObjectReply = HandleAt<24, ODS_OBJECT_REPLY_BYTES>;
using ReadRequest = HandleAt<20, ODS_READ_OBJECT_REQUEST_BYTES>;
using WriteReply = HandleAt<20, ODS_WRITE_OBJECT_REPLY_BYTES>;
using TaskReply = HandleAt<20, ODS_TASK_REPLY_BYTES>;
using ReleaseDummyRequest = HandleAt<20, ODS_RELEASE_DUMMY_TASK_REQUEST_BYTES>;

struct DataHeader {
  using Record = ODS_DATA_HEADER;
  static constexpr uint32_t kBytes = ODS_DATA_HEADER_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.object);
    v(kSysdataAt, r.data);
  }
};

struct TaskRequest {
  using Record = ODS_TASK_MESSAGE;
  static constexpr uint32_t kBytes = ODS_TASK_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.message);
    v(24, r.task);
  }
};

struct AllocateTaskRequest {
  using Record = ODS_ALLOCATE_TASK_REQUEST;
  static constexpr uint32_t kBytes = ODS_ALLOCATE_TASK_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.job);
    v(36, r.task);
    v(44, r.view);
    v(52, r.jobLog);
    v(60, r.startTime);
    v(64, r.ticket);
  }
};

struct TaskWordRequest {
  using Record = ODS_TASK_WORD;
  static constexpr uint32_t kBytes = ODS_TASK_WORD_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.task);
    v(28, r.value);
  }
};

struct AllocateDummyRequest {
  using Record = ODS_ALLOCATE_DUMMY_TASK_REQUEST;
  static constexpr uint32_t kBytes = ODS_ALLOCATE_DUMMY_TASK_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.ticket);
    v(44, r.view);
  }
};

// The buffer header within its own 32 bytes.
struct SysdataRecord {
  using Record = SYSDATA;
  static constexpr uint32_t kFirst = 0;
  static constexpr uint32_t kBytes = SYSDATA_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    // The whole record is one field, handed to the same SYSDATA coding that DataHeader uses at 60,
    // so the buffer header has one wire form in both places.
    v(0, r);
  }
};

using wirefields::Fits;
static_assert(Fits<ScanFixed>() && Fits<ScanReplyFixed>() && Fits<ObjectFixed>());
static_assert(Fits<ObjectReply>() && Fits<ReadRequest>() && Fits<WriteReply>());
static_assert(Fits<TaskReply>() && Fits<ReleaseDummyRequest>() && Fits<DataHeader>());
static_assert(Fits<TaskRequest>() && Fits<AllocateTaskRequest>() && Fits<TaskWordRequest>());
static_assert(Fits<AllocateDummyRequest>() && Fits<SysdataRecord>());
// The fixed lengths end exactly where their last field does.
static_assert(wirefields::End<AllocateTaskRequest>() == ODS_ALLOCATE_TASK_REQUEST_BYTES);
static_assert(wirefields::End<AllocateDummyRequest>() == ODS_ALLOCATE_DUMMY_TASK_REQUEST_BYTES);
static_assert(wirefields::End<DataHeader>() == ODS_DATA_HEADER_BYTES);
// The two requests that carry a path need an exact end, because PutPath places the path straight
// after the fixed part and GetPath looks for it there.
static_assert(wirefields::End<ScanFixed>() == ODS_SCAN_REQUEST_BYTES);
static_assert(wirefields::End<ObjectFixed>() == ODS_OBJECT_REQUEST_BYTES);

// ---- Buffer headers ----

bool SysdataInBounds(const SYSDATA& d) {
  if (d.cmpSize > SYSDATA_MAX_DATA || d.uncSize > SYSDATA_MAX_DATA) return false;
  // Unless the tag says compressed, the two sizes must match: a cmpSize of 100 with an uncSize of
  // 200 passes under the compressed tag and is refused under another.
  return d.tag == SYSDATA_TAG_COMPRESSED || d.cmpSize == d.uncSize;
}

// ---- Paths ----

uint32_t Align4(uint32_t n) {
  // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 13 gives 16, and 16 stays
  // 16.
  return (n + 3) & ~uint32_t{3};
}

// The whole record's bytes once it has been checked.
uint32_t PathBytes(const uint8_t* at) {
  return bytes::GetU32(at) + DTB_PATH_HEADER_BYTES;
}

// Checks a path record by walking it: a length word, a component count, then that many components,
// each a header and a zero-terminated name padded to 4. `size` is what is available and may be
// more than the record takes. A count of 0 passes without a walk.
uint32_t CheckPath(const uint8_t* at, uint32_t size) {
  if (at == nullptr || size < DTB_PATH_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  // The sum is made in 64 bits because a length word of 0xFFFFFFFF would wrap in 32 bits to less
  // than the header's size and slip under both limits.
  const uint64_t total = uint64_t{bytes::GetU32(at)} + DTB_PATH_HEADER_BYTES;
  if (total > size || total > ODS_PATH_MAX_BYTES) return SVC_BAD_ARGUMENT;
  // The count needs no limit of its own: every pass moves the offset on by at least a header and
  // one byte, so a count too large for the record fails when the room runs out.
  const uint32_t count = bytes::GetU32(at + 4);
  uint32_t offset = DTB_PATH_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    // The extra byte is the terminator, so the smallest component is a header with an empty name.
    // The subtraction cannot go below zero because the offset is held at or under the total.
    if (total - offset < DTB_COMPONENT_HEADER_BYTES + 1) return SVC_BAD_ARGUMENT;
    const uint8_t* name = at + offset + DTB_COMPONENT_HEADER_BYTES;
    const uint32_t room = static_cast<uint32_t>(total) - offset - DTB_COMPONENT_HEADER_BYTES;
    // The search stops at the end of the record or at the longest name allowed, whichever comes
    // first, so an unterminated name is refused without reading past either.
    const void* end =
        std::memchr(name, '\0', room < DTB_COMPONENT_NAME_BYTES ? room : DTB_COMPONENT_NAME_BYTES);
    if (end == nullptr) return SVC_BAD_ARGUMENT;
    const uint32_t nameBytes = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - name) + 1;
    const uint32_t component = Align4(DTB_COMPONENT_HEADER_BYTES + nameBytes);
    // The padding has to lie inside the record as well: a component of 13 raw bytes takes 16, so
    // it is refused when 14 remain. This also keeps the offset from passing the total.
    if (component > total - offset) return SVC_BAD_ARGUMENT;
    offset += component;
  }
  return SVC_OK;
}

// The caller's path record, checked, copied behind a fixed part of `fixed` bytes.
uint32_t PutPath(const _tagDTBPATH& path, uint32_t fixed, uint32_t capacity, uint8_t* packet,
                 uint32_t* total) {
  const auto* record = reinterpret_cast<const uint8_t*>(&path);
  if (CheckPath(record, sizeof path) != SVC_OK) return SVC_BAD_ARGUMENT;
  const uint32_t bytes = PathBytes(record);
  if (uint64_t{fixed} + bytes > capacity) return SVC_BAD_ARGUMENT;
  std::memcpy(packet + fixed, record, bytes);
  *total = fixed + bytes;
  return SVC_OK;
}

uint32_t GetPath(const uint8_t* packet, uint32_t length, uint32_t at, _tagDTBPATH* path) {
  // The length is compared first because `length - at` is unsigned and would wrap to a huge size
  // for a packet that ends before the path.
  if (length < at || CheckPath(packet + at, length - at) != SVC_OK) return SVC_BAD_ARGUMENT;
  *path = _tagDTBPATH{};
  // The clearing above leaves zeros behind a short path, and the ODS_PATH_MAX_BYTES limit in
  // CheckPath bounds this copy.
  std::memcpy(path, packet + at, PathBytes(packet + at));
  return SVC_OK;
}

bool ScanCarriesPath(uint32_t operation) {
  return operation == ODS_SCAN_FIRST || operation == ODS_SCAN_NEXT || operation == ODS_SCAN_CLOSE;
}

// ObjectRequest in the client picks its length by the same rule, so a change here has to be made
// there too.
uint32_t ObjectRequestBytes(uint32_t operation) {
  return operation == ODS_OBJECT_CLOSE ? uint32_t{ODS_OBJECT_CLOSE_REQUEST_BYTES}
                                       : uint32_t{ODS_OBJECT_REQUEST_BYTES};
}

// ---- Data-carrying bodies ----

// The header of a body whose cmpSize data bytes stand at 92 already.
uint32_t PutCarrying(const ODS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                     uint32_t* length) {
  if (in == nullptr || packet == nullptr || length == nullptr || !SysdataInBounds(in->data))
    return SVC_BAD_ARGUMENT;
  const uint64_t bytes = uint64_t{ODS_DATA_HEADER_BYTES} + in->data.cmpSize;
  if (bytes > capacity) return SVC_BAD_ARGUMENT;
  // The gap is cleared first, since clearing it after the fields would erase the object handle. It
  // stops at 60, so the data already standing from 92 on is not touched.
  std::memset(packet + kBody, 0, kSysdataAt - kBody);
  wirefields::WriteFields<DataHeader>(*in, packet);
  *length = static_cast<uint32_t>(bytes);
  return SVC_OK;
}

uint32_t GetCarrying(const uint8_t* packet, uint32_t length, ODS_DATA_HEADER* out) {
  ODS_DATA_HEADER header{};
  const uint32_t status = Get<DataHeader>(packet, length, &header);
  if (status != SVC_OK) return status;
  // The claimed data must have arrived: a packet of 192 bytes can carry at most 100 after the
  // 92-byte header. The caller's record is written after this test, so a refused packet leaves it
  // as it was.
  if (!SysdataInBounds(header.data) ||
      uint64_t{ODS_DATA_HEADER_BYTES} + header.data.cmpSize > length)
    return SVC_BAD_ARGUMENT;
  *out = header;
  return SVC_OK;
}

// ---- Scan records ----

uint32_t Align32(uint32_t n) {
  return (n + ODS_SCAN_RECORD_ALIGN - 1) / ODS_SCAN_RECORD_ALIGN * ODS_SCAN_RECORD_ALIGN;
}

// The record at `at`: decoded, its padded length inside the reply.
uint32_t ReadScanRecord(const uint8_t* packet, uint32_t length, uint32_t at, _tagDTBOBJECT* object,
                        uint32_t* padded) {
  if (at >= length) return SVC_BAD_ARGUMENT;
  uint32_t used = 0;
  if (DtbClsGet_DTBOBJECT(packet + at, length - at, object, &used) != SVC_OK)
    return SVC_BAD_ARGUMENT;
  const uint32_t step = Align32(used);
  // A record of no bytes would leave the walk standing still for the rest of the count, and the
  // padding of the last record has to be inside the reply too.
  if (used == 0 || step > length - at) return SVC_BAD_ARGUMENT;
  *padded = step;
  return SVC_OK;
}

}  // namespace

void OdsClsByteOrder_SYSDATA(SYSDATA*) {}

uint32_t OdsClsPut_SYSDATA(const SYSDATA* in, uint32_t capacity, uint8_t* bytes) {
  if (in == nullptr || bytes == nullptr || capacity < SYSDATA_BYTES || !SysdataInBounds(*in))
    return SVC_BAD_ARGUMENT;
  wirefields::WriteFields<SysdataRecord>(*in, bytes);
  return SVC_OK;
}

uint32_t OdsClsGet_SYSDATA(const uint8_t* bytes, uint32_t size, SYSDATA* out) {
  if (bytes == nullptr || out == nullptr || size < SYSDATA_BYTES) return SVC_BAD_ARGUMENT;
  SYSDATA decoded{};
  if (!wirefields::ReadFields<SysdataRecord>(bytes, decoded) || !SysdataInBounds(decoded))
    return SVC_BAD_ARGUMENT;
  *out = decoded;
  return SVC_OK;
}

uint32_t OdsCheckPath(const uint8_t* bytes, uint32_t size) {
  return CheckPath(bytes, size);
}

uint32_t OdsPutRequest_SCAN(const ODS_SCAN_REQUEST* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length) {
  uint32_t fixed = 0;
  uint32_t status = Put<ScanFixed>(in, capacity, packet, &fixed);
  // The operation is looked at only once Put has returned SVC_OK, and `length` is set only on
  // success, so a path that fails to fit leaves it alone.
  if (status != SVC_OK || !ScanCarriesPath(in->operation)) {
    if (status == SVC_OK) *length = fixed;
    return status;
  }
  uint32_t total = 0;
  status = PutPath(in->path, fixed, capacity, packet, &total);
  if (status == SVC_OK) *length = total;
  return status;
}

uint32_t OdsGetRequest_SCAN(const uint8_t* packet, uint32_t length, ODS_SCAN_REQUEST* out) {
  if (out == nullptr) return SVC_BAD_ARGUMENT;
  ODS_SCAN_REQUEST decoded{};
  uint32_t status = Get<ScanFixed>(packet, length, &decoded);
  if (status != SVC_OK) return status;
  if (ScanCarriesPath(decoded.operation)) {
    status = GetPath(packet, length, kScanPathAt, &decoded.path);
    if (status != SVC_OK) return status;
  }
  *out = decoded;
  return SVC_OK;
}

// Expects the records to be in the packet already, placed by OdsPutScanRecord from
// ODS_SCAN_REPLY_FIXED_BYTES on, with `records` as the padded bytes they take. Just the fixed part
// is written here, and the count is sent as given.
uint32_t OdsPutReply_SCAN(const ODS_SCAN_REPLY* in, uint32_t capacity, uint8_t* packet,
                          uint32_t* length) {
  if (in == nullptr || packet == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  const uint64_t bytes = uint64_t{ODS_SCAN_REPLY_FIXED_BYTES} + in->records;
  if (bytes > capacity) return SVC_BAD_ARGUMENT;
  wirefields::WriteFields<ScanReplyFixed>(*in, packet);
  *length = static_cast<uint32_t>(bytes);
  return SVC_OK;
}

// The reply has no field for the size of its records, so each one is decoded here to find it and
// to hold the count against the bytes received. Two records padded to 32 and 64 bytes give a
// `records` of 96. OdsGetScanRecord later decodes them again, one at a time, for use.
uint32_t OdsGetReply_SCAN(const uint8_t* packet, uint32_t length, ODS_SCAN_REPLY* out) {
  ODS_SCAN_REPLY reply{};
  const uint32_t status = Get<ScanReplyFixed>(packet, length, &reply);
  if (status != SVC_OK) return status;
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  for (uint32_t i = 0; i < reply.count; ++i) {
    _tagDTBOBJECT object{};
    uint32_t padded = 0;
    if (ReadScanRecord(packet, length, at, &object, &padded) != SVC_OK) return SVC_BAD_ARGUMENT;
    at += padded;
  }
  reply.records = at - ODS_SCAN_REPLY_FIXED_BYTES;
  *out = reply;
  return SVC_OK;
}

// Appends a record at the cursor, which starts at ODS_SCAN_REPLY_FIXED_BYTES and moves by the
// padded size on success alone. The cursor is checked against the capacity first, so the remaining
// room cannot wrap.
uint32_t OdsPutScanRecord(const _tagDTBOBJECT* object, uint32_t capacity, uint8_t* packet,
                          uint32_t* at) {
  if (object == nullptr || packet == nullptr || at == nullptr || *at < ODS_SCAN_REPLY_FIXED_BYTES ||
      *at > capacity)
    return SVC_BAD_ARGUMENT;
  uint32_t used = 0;
  if (DtbClsPut_DTBOBJECT(object, capacity - *at, packet + *at, &used) != SVC_OK)
    return SVC_BAD_ARGUMENT;
  const uint32_t step = Align32(used);
  if (step > capacity - *at) return SVC_BAD_ARGUMENT;
  // The padding is cleared so that old buffer contents do not travel: a record of 40 bytes padded
  // to 64 gets 24 zeros.
  std::memset(packet + *at + used, 0, step - used);
  *at += step;
  return SVC_OK;
}

uint32_t OdsGetScanRecord(const uint8_t* packet, uint32_t length, uint32_t* at,
                          _tagDTBOBJECT* object) {
  if (packet == nullptr || at == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT decoded{};
  uint32_t padded = 0;
  if (ReadScanRecord(packet, length, *at, &decoded, &padded) != SVC_OK) return SVC_BAD_ARGUMENT;
  *object = decoded;
  *at += padded;
  return SVC_OK;
}

uint32_t OdsPutRequest_OBJECT(const ODS_OBJECT_REQUEST* in, uint32_t capacity, uint8_t* packet,
                              uint32_t* length) {
  // This test cannot be left to Put, because the operation is read to choose the length before Put
  // is called.
  if (in == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t fixed = 0;
  uint32_t status =
      Put<ObjectFixed>(in, capacity, packet, &fixed, ObjectRequestBytes(in->operation));
  if (status != SVC_OK || in->operation != ODS_OBJECT_OPEN) {
    if (status == SVC_OK) *length = fixed;
    return status;
  }
  uint32_t total = 0;
  status = PutPath(in->path, fixed, capacity, packet, &total);
  if (status == SVC_OK) *length = total;
  return status;
}

// The operation is peeked at before the table is walked, because it decides how many bytes the
// fixed part must have; the length test covers those four bytes.
uint32_t OdsGetRequest_OBJECT(const uint8_t* packet, uint32_t length, ODS_OBJECT_REQUEST* out) {
  if (out == nullptr || packet == nullptr || length < kBody + 4) return SVC_BAD_ARGUMENT;
  const uint32_t operation = bytes::GetU32(packet + kBody);
  ODS_OBJECT_REQUEST decoded{};
  uint32_t status = Get<ObjectFixed>(packet, length, &decoded, ObjectRequestBytes(operation));
  if (status != SVC_OK) return status;
  if (operation == ODS_OBJECT_OPEN) {
    status = GetPath(packet, length, kOpenPathAt, &decoded.path);
    if (status != SVC_OK) return status;
  }
  *out = decoded;
  return SVC_OK;
}

uint32_t OdsPutReply_OBJECT(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length) {
  return Put<ObjectReply>(in, capacity, packet, length);
}
uint32_t OdsGetReply_OBJECT(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out) {
  return Get<ObjectReply>(packet, length, out);
}

uint32_t OdsPutRequest_READ_OBJECT(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                                   uint32_t* length) {
  return Put<ReadRequest>(in, capacity, packet, length);
}
uint32_t OdsGetRequest_READ_OBJECT(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out) {
  return Get<ReadRequest>(packet, length, out);
}
// A read reply and a write request have the same body, which lets object data go out in the buffer
// it came in without being moved.
uint32_t OdsPutReply_READ_OBJECT(const ODS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                 uint32_t* length) {
  return PutCarrying(in, capacity, packet, length);
}
uint32_t OdsGetReply_READ_OBJECT(const uint8_t* packet, uint32_t length, ODS_DATA_HEADER* out) {
  return GetCarrying(packet, length, out);
}
uint32_t OdsPutRequest_WRITE_OBJECT(const ODS_DATA_HEADER* in, uint32_t capacity, uint8_t* packet,
                                    uint32_t* length) {
  return PutCarrying(in, capacity, packet, length);
}
uint32_t OdsGetRequest_WRITE_OBJECT(const uint8_t* packet, uint32_t length, ODS_DATA_HEADER* out) {
  return GetCarrying(packet, length, out);
}
uint32_t OdsPutReply_WRITE_OBJECT(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                                  uint32_t* length) {
  return Put<WriteReply>(in, capacity, packet, length);
}
uint32_t OdsGetReply_WRITE_OBJECT(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out) {
  return Get<WriteReply>(packet, length, out);
}

uint32_t OdsPutRequest_TASK(const ODS_TASK_MESSAGE* in, uint32_t capacity, uint8_t* packet,
                            uint32_t* length) {
  return Put<TaskRequest>(in, capacity, packet, length);
}
uint32_t OdsGetRequest_TASK(const uint8_t* packet, uint32_t length, ODS_TASK_MESSAGE* out) {
  return Get<TaskRequest>(packet, length, out);
}

uint32_t OdsPutRequest_ALLOCATE_TASK(const ODS_ALLOCATE_TASK_REQUEST* in, uint32_t capacity,
                                     uint8_t* packet, uint32_t* length) {
  return Put<AllocateTaskRequest>(in, capacity, packet, length);
}
uint32_t OdsGetRequest_ALLOCATE_TASK(const uint8_t* packet, uint32_t length,
                                     ODS_ALLOCATE_TASK_REQUEST* out) {
  return Get<AllocateTaskRequest>(packet, length, out);
}
uint32_t OdsPutReply_Task(const ODS_HANDLE_BODY* in, uint32_t capacity, uint8_t* packet,
                          uint32_t* length) {
  return Put<TaskReply>(in, capacity, packet, length);
}
uint32_t OdsGetReply_Task(const uint8_t* packet, uint32_t length, ODS_HANDLE_BODY* out) {
  return Get<TaskReply>(packet, length, out);
}

// Shared by the requests that release a task and that run a backup task; the body is the same for
// both, so the request number has to tell them apart.
uint32_t OdsPutRequest_TaskWord(const ODS_TASK_WORD* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length) {
  return Put<TaskWordRequest>(in, capacity, packet, length);
}
uint32_t OdsGetRequest_TaskWord(const uint8_t* packet, uint32_t length, ODS_TASK_WORD* out) {
  return Get<TaskWordRequest>(packet, length, out);
}

uint32_t OdsPutRequest_ALLOCATE_DUMMY_TASK(const ODS_ALLOCATE_DUMMY_TASK_REQUEST* in,
                                           uint32_t capacity, uint8_t* packet, uint32_t* length) {
  return Put<AllocateDummyRequest>(in, capacity, packet, length);
}
uint32_t OdsGetRequest_ALLOCATE_DUMMY_TASK(const uint8_t* packet, uint32_t length,
                                           ODS_ALLOCATE_DUMMY_TASK_REQUEST* out) {
  return Get<AllocateDummyRequest>(packet, length, out);
}
uint32_t OdsPutRequest_RELEASE_DUMMY_TASK(const ODS_HANDLE_BODY* in, uint32_t capacity,
                                          uint8_t* packet, uint32_t* length) {
  return Put<ReleaseDummyRequest>(in, capacity, packet, length);
}
uint32_t OdsGetRequest_RELEASE_DUMMY_TASK(const uint8_t* packet, uint32_t length,
                                          ODS_HANDLE_BODY* out) {
  return Get<ReleaseDummyRequest>(packet, length, out);
}
