// The data stream's codec: golden bytes of every request and reply body at their documented
// offsets, decode-then-encode giving the same bytes, every truncation refused, and the bounds
// its decoders hold outside input to (paths, buffer headers, scan records).
#include "ods/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ods/stream.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Every encoder run through Encode is told this capacity, so it must exceed the longest request in
// the table; the packet is cut to the written length afterwards.
constexpr uint32_t kCapacity = 16384;

// A packet of `length` bytes, zero, with fields put at packet offsets.
struct Golden {
  explicit Golden(uint32_t length) : bytes(length, 0) {}
  // Offsets count from the start of the packet, so the first body field is at 20. The four bytes
  // must lie inside the length given to the constructor, because the vector does not grow: in
  // Golden(32), a word at 28 is the last that fits.
  Golden& U32(uint32_t at, uint32_t v) {
    bytes::PutU32(bytes.data() + at, v);
    return *this;
  }
  Golden& U64(uint32_t at, uint64_t v) {
    bytes::PutU64(bytes.data() + at, v);
    return *this;
  }
  // Copies without resizing, so the constructor's length must already include the raw bytes, as in
  // Golden(60 + pathLength) with a path put at 60.
  Golden& Raw(uint32_t at, const Bytes& raw) {
    std::memcpy(bytes.data() + at, raw.data(), raw.size());
    return *this;
  }
  // A chain ends by reading this member, which copies the vector out before the temporary Golden
  // is destroyed at the end of the expression.
  Bytes bytes;
};

// A path record of the names: class 0x601, name space 5, kind 2, each padded to 4.
Bytes PathBytes(const std::vector<std::string>& names) {
  Bytes components;
  for (const std::string& name : names) {
    // The eight bytes ahead of a component's name: a 4-byte class and two 2-byte fields.
    Bytes c(8, 0);
    bytes::PutU32(c.data(), 0x601);
    bytes::PutU16(c.data() + 4, 5);
    bytes::PutU16(c.data() + 6, 2);
    c.insert(c.end(), name.begin(), name.end());
    // The terminator goes in before the padding, so a name whose length is already a multiple of 4
    // still ends in a zero. "Host" takes 8 + 4 + 1 = 13 bytes, padded to 16; "C:" takes 8 + 2 + 1
    // = 11, padded to 12.
    c.push_back(0);
    while (c.size() % 4 != 0) c.push_back(0);
    components.insert(components.end(), c.begin(), c.end());
  }
  Bytes path(8, 0);
  // The length word counts the components only, not the eight bytes of this path header. For
  // "Host", "C:", "data" it is 16 + 12 + 16 = 44 with a count of 3, and the whole record is 52
  // bytes.
  bytes::PutU32(path.data(), static_cast<uint32_t>(components.size()));
  bytes::PutU32(path.data() + 4, static_cast<uint32_t>(names.size()));
  path.insert(path.end(), components.begin(), components.end());
  return path;
}

// Lays the encoded record over the struct. The struct starts out zero, so what follows the record
// stays zero; the bytes must not be longer than the struct, since the copy takes their full size.
_tagDTBPATH PathRecord(const Bytes& bytes) {
  _tagDTBPATH path{};
  std::memcpy(&path, bytes.data(), bytes.size());
  return path;
}

// No two fields share a value, so an encoder that swapped two of them would give other bytes than
// the golden packet.
constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};
constexpr SVC_GUID kJob{{0x10203040, 0x50607080, 0x90A0B0C0, 0xD0E0F001}};

// Encodes into a packet whose body is dirty, so that a byte the encoder leaves shows.
template <typename Put>
Bytes Encode(Put put, uint32_t* length) {
  Bytes packet(kCapacity, 0xEE);
  // A failed encode is recorded but does not stop the helper, which goes on to use the length; the
  // caller's variable therefore needs a start value, and the callers set it to 0.
  EXPECT_EQ(put(kCapacity, packet.data(), length), SVC_OK);
  packet.resize(*length);
  // The first 20 bytes come before the body and are not under test here. Clearing them makes them
  // equal to the zeros a Golden starts with, so whole packets can be compared. The written length
  // has to be at least 20 for this.
  std::memset(packet.data(), 0, 20);
  return packet;
}

struct RequestCase {
  const char* name;
  // Takes capacity, packet and written length, the same order in which Encode calls it.
  std::function<uint32_t(uint32_t, uint8_t*, uint32_t*)> put;
  Bytes golden;
  // Decodes and encodes again, the bytes of the packet in, the length the decoder is shown.
  std::function<uint32_t(const uint8_t*, uint32_t, Bytes*)> roundTrip;
};

// R is deduced from both function pointers, so a decoder can be paired only with an encoder of the
// same body type. The result hides R, which lets requests of different types share one table.
template <typename R>
std::function<uint32_t(const uint8_t*, uint32_t, Bytes*)> RoundTrip(
    uint32_t (*get)(const uint8_t*, uint32_t, R*),
    uint32_t (*put)(const R*, uint32_t, uint8_t*, uint32_t*)) {
  return [get, put](const uint8_t* packet, uint32_t length, Bytes* again) {
    R decoded{};
    const uint32_t status = get(packet, length, &decoded);
    // A refusal is returned before anything is encoded, so the caller's bytes keep what they held
    // from an earlier round trip.
    if (status != SVC_OK) return status;
    uint32_t written = 0;
    *again = Encode([&](uint32_t c, uint8_t* p, uint32_t* l) { return put(&decoded, c, p, l); },
                    &written);
    // The lambda has no stated return type, so its return statements must all deduce the same one;
    // the explicit uint32_t matches the status returned above.
    return uint32_t{SVC_OK};
  };
}

std::vector<RequestCase> Requests() {
  const Bytes path = PathBytes({"Host", "C:", "data"});
  // The bodies are static because the encoding lambdas run after this function has returned, and
  // because a lambda can name a static without capturing it. Their initialisers run once; the
  // field assignments below run again on each call and store the same values.
  static ODS_ALLOCATE_TASK_REQUEST allocate{
      kJob, 0x0A0B0C0D01020304ull, 0x1111, 0x2222, 0x5EED5EED, kTicket};
  static ODS_HANDLE_BODY handle{0x7000400000000042ull};
  static ODS_ALLOCATE_DUMMY_TASK_REQUEST dummy{kTicket, 0x3333444455556666ull};
  static ODS_TASK_MESSAGE message{ODS_MESSAGE_SNAP_BEGIN, 0x7000400000000042ull};
  static ODS_TASK_WORD release{0x7000400000000042ull, 4711};
  // Fields not set here stay zero, and the golden packet expects those zeros at their offsets too.
  static ODS_OBJECT_REQUEST allocateObject{};
  allocateObject.operation = ODS_OBJECT_ALLOCATE;
  allocateObject.task = 0x7000400000000042ull;
  static ODS_OBJECT_REQUEST open{};
  open.operation = ODS_OBJECT_OPEN;
  open.object = 0x7000200000000009ull;
  open.mode = ODS_OPEN_RESTORE;
  open.flags = 0x20;
  open.compType = 1;
  open.argument = 0xA1;
  open.path = PathRecord(path);
  // A close is encoded with a path even though none is set: its golden packet is 60 fixed bytes
  // plus an all-zero 8-byte path header, 68 in all.
  static ODS_OBJECT_REQUEST close{};
  close.operation = ODS_OBJECT_CLOSE;
  close.object = 0x7000200000000009ull;
  close.flags = ODS_CLOSE_KEEP;
  static ODS_SCAN_REQUEST scan{};
  scan.operation = ODS_SCAN_FIRST;
  scan.scan = 0x7000100000000003ull;
  scan.flags = 6;
  scan.path = PathRecord(path);
  static Bytes write(ODS_DATA_HEADER_BYTES + 5, 0);
  // 52 bytes for the three names, which makes the open request 60 + 52 = 112 bytes and the scan
  // read 44 + 52 = 96.
  const uint32_t pathLength = static_cast<uint32_t>(path.size());
  // Each golden length ends where the body ends. For ALLOCATE_TASK the job's four words fill 20 to
  // 36 and the last ticket word stands at 84, so the packet is 88 bytes.
  return {
      {"ALLOCATE_TASK",
       [](uint32_t c, uint8_t* p, uint32_t* l) {
         return OdsPutRequest_ALLOCATE_TASK(&allocate, c, p, l);
       },
       Golden(88)
           .U32(20, 0x10203040)
           .U32(24, 0x50607080)
           .U32(28, 0x90A0B0C0)
           .U32(32, 0xD0E0F001)
           .U64(36, 0x0A0B0C0D01020304ull)
           .U64(44, 0x1111)
           .U64(52, 0x2222)
           .U32(60, 0x5EED5EED)
           .U64(64, kTicket.issuer)
           .U64(72, kTicket.connection)
           .U32(80, kTicket.check1)
           .U32(84, kTicket.check2)
           .bytes,
       RoundTrip(OdsGetRequest_ALLOCATE_TASK, OdsPutRequest_ALLOCATE_TASK)},
      {"RELEASE_TASK",
       [](uint32_t c, uint8_t* p, uint32_t* l) {
         return OdsPutRequest_TaskWord(&release, c, p, l);
       },
       Golden(32).U64(20, 0x7000400000000042ull).U32(28, 4711).bytes,
       RoundTrip(OdsGetRequest_TaskWord, OdsPutRequest_TaskWord)},
      {"ALLOCATE_DUMMY_TASK",
       [](uint32_t c, uint8_t* p, uint32_t* l) {
         return OdsPutRequest_ALLOCATE_DUMMY_TASK(&dummy, c, p, l);
       },
       Golden(52)
           .U64(20, kTicket.issuer)
           .U64(28, kTicket.connection)
           .U32(36, kTicket.check1)
           .U32(40, kTicket.check2)
           .U64(44, 0x3333444455556666ull)
           .bytes,
       RoundTrip(OdsGetRequest_ALLOCATE_DUMMY_TASK, OdsPutRequest_ALLOCATE_DUMMY_TASK)},
      {"TASK",
       [](uint32_t c, uint8_t* p, uint32_t* l) { return OdsPutRequest_TASK(&message, c, p, l); },
       Golden(32).U32(20, 16).U64(24, 0x7000400000000042ull).bytes,
       RoundTrip(OdsGetRequest_TASK, OdsPutRequest_TASK)},
      {"RELEASE_DUMMY_TASK",
       [](uint32_t c, uint8_t* p, uint32_t* l) {
         return OdsPutRequest_RELEASE_DUMMY_TASK(&handle, c, p, l);
       },
       Golden(28).U64(20, 0x7000400000000042ull).bytes,
       RoundTrip(OdsGetRequest_RELEASE_DUMMY_TASK, OdsPutRequest_RELEASE_DUMMY_TASK)},
      {"OBJECT allocate",
       [](uint32_t c, uint8_t* p, uint32_t* l) {
         // An allocate carries no path, so it stops at the fixed 60 bytes; the operation is at 20
         // and the task at 32.
         return OdsPutRequest_OBJECT(&allocateObject, c, p, l);
       },
       Golden(60).U32(20, 1).U64(32, 0x7000400000000042ull).bytes,
       RoundTrip(OdsGetRequest_OBJECT, OdsPutRequest_OBJECT)},
      {"OBJECT close",
       [](uint32_t c, uint8_t* p, uint32_t* l) { return OdsPutRequest_OBJECT(&close, c, p, l); },
       Golden(68).U32(20, 3).U64(24, 0x7000200000000009ull).U32(44, 0x400).bytes,
       RoundTrip(OdsGetRequest_OBJECT, OdsPutRequest_OBJECT)},
      {"OBJECT open",
       [](uint32_t c, uint8_t* p, uint32_t* l) { return OdsPutRequest_OBJECT(&open, c, p, l); },
       Golden(60 + pathLength)
           .U32(20, 2)
           .U64(24, 0x7000200000000009ull)
           .U32(40, 3)
           .U32(44, 0x20)
           .U32(48, 1)
           .U32(56, 0xA1)
           .Raw(60, path)
           .bytes,
       RoundTrip(OdsGetRequest_OBJECT, OdsPutRequest_OBJECT)},
      {"READ_OBJECT",
       [](uint32_t c, uint8_t* p, uint32_t* l) {
         // Only the handle at 20 to 28 has a value, yet the request is 100 bytes long. The other
         // 72 must be written as zeros, otherwise Encode's 0xEE filling would show in the
         // comparison.
         return OdsPutRequest_READ_OBJECT(&handle, c, p, l);
       },
       Golden(100).U64(20, 0x7000400000000042ull).bytes,
       RoundTrip(OdsGetRequest_READ_OBJECT, OdsPutRequest_READ_OBJECT)},
      {"SCAN first read",
       [](uint32_t c, uint8_t* p, uint32_t* l) { return OdsPutRequest_SCAN(&scan, c, p, l); },
       Golden(44 + pathLength)
           .U32(20, 2)
           .U64(32, 0x7000100000000003ull)
           .U32(40, 6)
           .Raw(44, path)
           .bytes,
       RoundTrip(OdsGetRequest_SCAN, OdsPutRequest_SCAN)},
  };
}

TEST(OdsProtocolTest, RequestsAreWrittenAtTheirOffsetsAndEveryByteOfTheBody) {
  for (const RequestCase& c : Requests()) {
    SCOPED_TRACE(c.name);
    uint32_t length = 0;
    const Bytes packet = Encode(c.put, &length);
    EXPECT_EQ(length, c.golden.size());
    EXPECT_EQ(packet, c.golden);
  }
}

TEST(OdsProtocolTest, DecodingThenEncodingGivesTheSameBytesAndEveryTruncationIsRefused) {
  for (const RequestCase& c : Requests()) {
    SCOPED_TRACE(c.name);
    Bytes again;
    // Asserted, since the truncation loop proves nothing if the whole packet is not accepted
    // first.
    ASSERT_EQ(c.roundTrip(c.golden.data(), static_cast<uint32_t>(c.golden.size()), &again), SVC_OK);
    EXPECT_EQ(again, c.golden);
    // Runs from 0 to one byte short of the full length. In the 112-byte open request, cuts from 60
    // up keep the fixed part and damage only the path: at 68 the path header is whole but its 44
    // bytes of components are missing.
    for (uint32_t cut = 0; cut < c.golden.size(); ++cut) {
      Bytes shorter(c.golden.begin(), c.golden.begin() + cut);
      shorter.resize(c.golden.size(), 0);  // the bytes are there, the length says fewer
      EXPECT_EQ(c.roundTrip(shorter.data(), cut, &again), SVC_BAD_ARGUMENT) << cut;
    }
  }
}

TEST(OdsProtocolTest, TheBufferHeaderIsItsThirtyTwoBytes) {
  // The values land in field order: six words from 0 to 24, then the 64-bit offset, whose two
  // halves differ so that an exchange of them would show.
  const SYSDATA header{SYSDATA_TAG_COMPRESSED, 1, 2, 1, 300, 4096, 0x0000000500000006ull};
  uint8_t bytes[SYSDATA_BYTES];
  std::memset(bytes, 0xEE, sizeof bytes);
  ASSERT_EQ(OdsClsPut_SYSDATA(&header, sizeof bytes, bytes), SVC_OK);
  const Bytes golden = Golden(32)
                           .U32(0, 0x43544144)
                           .U32(4, 1)
                           .U32(8, 2)
                           .U32(12, 1)
                           .U32(16, 300)
                           .U32(20, 4096)
                           .U64(24, 0x0000000500000006ull)
                           .bytes;
  EXPECT_EQ(Bytes(bytes, bytes + 32), golden);
  // Words are little-endian, so the tag 0x43544144 is stored as 44 41 54 43, which reads "DATC".
  EXPECT_EQ(std::memcmp(bytes, "DATC", 4), 0);
  SYSDATA back{};
  ASSERT_EQ(OdsClsGet_SYSDATA(bytes, sizeof bytes, &back), SVC_OK);
  EXPECT_EQ(back.cmpSize, 300u);
  EXPECT_EQ(back.offset, 0x0000000500000006ull);
  // One byte short of the 32 a header needs.
  EXPECT_EQ(OdsClsGet_SYSDATA(bytes, 31, &back), SVC_BAD_ARGUMENT);
}

// The bounds of a buffer header from outside, for a WRITE_OBJECT request and a READ_OBJECT
// reply alike.
TEST(OdsProtocolTest, BufferHeadersOutOfBoundsAreRefused) {
  struct Case {
    const char* name;
    uint32_t tag, cmpSize, uncSize, length;
    uint32_t status;
  };
  // The buffer header sits at 60 and its data at 92, so a 102-byte packet holds exactly 10 data
  // bytes; 11 run past it. The cmpSize case above 1 MiB gets a packet that does hold its data, so
  // only the limit can refuse it. In the wrapping case 92 + 0xFFFFFFF0 is 76 in 32 bits, a sum
  // that would seem to fit.
  const Case cases[] = {
      {"plain", SYSDATA_TAG_UNCOMPRESSED, 10, 10, 102, SVC_OK},
      {"no tag, not compressed", 0, 10, 10, 102, SVC_OK},
      {"compressed smaller", SYSDATA_TAG_COMPRESSED, 10, 4000, 102, SVC_OK},
      {"empty", SYSDATA_TAG_UNCOMPRESSED, 0, 0, 92, SVC_OK},
      {"data past the packet", SYSDATA_TAG_UNCOMPRESSED, 11, 11, 102, SVC_BAD_ARGUMENT},
      {"sizes differ without DATC", SYSDATA_TAG_UNCOMPRESSED, 10, 12, 102, SVC_BAD_ARGUMENT},
      {"cmpSize above 1 MiB", SYSDATA_TAG_COMPRESSED, 1048577, 10, 1048669 + 92, SVC_BAD_ARGUMENT},
      {"uncSize above 1 MiB", SYSDATA_TAG_COMPRESSED, 10, 1048577, 102, SVC_BAD_ARGUMENT},
      {"a count that wraps", SYSDATA_TAG_COMPRESSED, 0xFFFFFFF0, 10, 102, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet(c.length, 0);
    bytes::PutU64(packet.data() + 20, 77);
    // Packet offsets are 60 plus the offset within the buffer header: tag at 0, cmpSize at 16 and
    // uncSize at 20 become 60, 76 and 80.
    bytes::PutU32(packet.data() + 60, c.tag);
    bytes::PutU32(packet.data() + 76, c.cmpSize);
    bytes::PutU32(packet.data() + 80, c.uncSize);
    ODS_DATA_HEADER out{};
    out.object = 5;
    EXPECT_EQ(OdsGetRequest_WRITE_OBJECT(packet.data(), c.length, &out), c.status);
    EXPECT_EQ(OdsGetReply_READ_OBJECT(packet.data(), c.length, &out), c.status);
    // The 5 set beforehand must survive a refusal by either decoder, while an accepted packet
    // replaces it with the 77 stored at 20. A decoder that filled its output before checking would
    // fail here.
    EXPECT_EQ(out.object, c.status == SVC_OK ? 77u : 5u);
  }
}

// The data stands at 92 already: the encoder writes the header around it and sets the length.
TEST(OdsProtocolTest, AWriteRequestCarriesItsDataAndItsLengthIsTheHeaderPlusCmpSize) {
  Bytes packet(200, 0xEE);
  for (int i = 0; i < 5; ++i) packet[92 + i] = static_cast<uint8_t>(0x30 + i);
  const ODS_DATA_HEADER header{0x42, {SYSDATA_TAG_UNCOMPRESSED, 1, 0, 0, 5, 5, 4096}};
  uint32_t length = 0;
  ASSERT_EQ(OdsPutRequest_WRITE_OBJECT(&header, 200, packet.data(), &length), SVC_OK);
  // 92 bytes up to the data plus a cmpSize of 5.
  EXPECT_EQ(length, 97u);
  const Bytes golden = Golden(97)
                           .U64(20, 0x42)
                           .U32(60, SYSDATA_TAG_UNCOMPRESSED)
                           .U32(64, 1)
                           .U32(76, 5)
                           .U32(80, 5)
                           .U64(84, 4096)
                           .Raw(92, {0x30, 0x31, 0x32, 0x33, 0x34})
                           .bytes;
  // Compared from 20 on, because the bytes before the body are zero in the golden packet but were
  // filled with 0xEE here.
  EXPECT_EQ(Bytes(packet.begin() + 20, packet.begin() + 97),
            Bytes(golden.begin() + 20, golden.end()));
  // The data does not fit the capacity, or the header is out of bounds: nothing written.
  Bytes small(96, 0xEE);
  // The request needs 97 bytes, so a capacity of 96 is one too few.
  EXPECT_EQ(OdsPutRequest_WRITE_OBJECT(&header, 96, small.data(), &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(small, Bytes(96, 0xEE));
  const ODS_DATA_HEADER tooBig{0x42, {SYSDATA_TAG_COMPRESSED, 1, 0, 0, 1048577, 10, 0}};
  // The stated capacity has room for 92 + 1048577 bytes, so the refusal has to come from the 1 MiB
  // limit on cmpSize and not from the fit.
  EXPECT_EQ(OdsPutRequest_WRITE_OBJECT(&tooBig, 5242900, packet.data(), &length), SVC_BAD_ARGUMENT);
}

// A path from outside: its length and components inside the packet, at most 4,096 bytes,
// names terminated.
TEST(OdsProtocolTest, PathsThatLeaveThePacketOrTheirRecordAreRefused) {
  // Components of 16 and 12 bytes after the 8-byte path header: 36 bytes, which makes an 80-byte
  // packet behind the 44 fixed bytes of a scan request.
  const Bytes good = PathBytes({"Host", "C:"});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    uint32_t status;
  };
  // Each entry damages one property of a good path. The last sets the length word to 0xFFFFFFFC:
  // added to the 52 bytes before the components it gives 48 in 32 bits, less than the packet's 80,
  // so a plain sum would let it through.
  const Case cases[] = {
      {"whole", [](Bytes&) {}, SVC_OK},
      {"length past the packet", [](Bytes& p) { bytes::PutU32(p.data(), 4000); }, SVC_BAD_ARGUMENT},
      {"count beyond the components", [](Bytes& p) { bytes::PutU32(p.data() + 4, 3); },
       SVC_BAD_ARGUMENT},
      {"name not terminated",
       [](Bytes& p) {
         // Starts at 16, past the path header and the first component's own eight bytes, and fills
         // every zero from there on, padding included, so that no terminator is left anywhere in
         // the rest of the path.
         for (size_t i = 8 + 8; i < p.size(); ++i)
           if (p[i] == 0) p[i] = 'x';
       },
       SVC_BAD_ARGUMENT},
      {"length word wraps", [](Bytes& p) { bytes::PutU32(p.data(), 0xFFFFFFFC); },
       SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes path = good;
    c.damage(path);
    Bytes packet(44, 0);
    bytes::PutU32(packet.data() + 20, ODS_SCAN_FIRST);
    packet.insert(packet.end(), path.begin(), path.end());
    ODS_SCAN_REQUEST out{};
    // A marker that tells the two results apart: an accepted packet has zero in its flags field,
    // and a refused one must leave the 99.
    out.flags = 99;
    EXPECT_EQ(OdsGetRequest_SCAN(packet.data(), static_cast<uint32_t>(packet.size()), &out),
              c.status);
    EXPECT_EQ(out.flags, c.status == SVC_OK ? 0u : 99u);
  }
  // A path of more than 4,096 bytes, though the packet holds it.
  Bytes names;
  // Each name takes 8 + 250 + 1 = 259 bytes, padded to 260. Twenty of them and the path header
  // come to 5208 bytes, over the limit although every component is well formed.
  std::vector<std::string> many(20, std::string(250, 'n'));
  const Bytes longPath = PathBytes(many);
  ASSERT_GT(longPath.size(), 4096u);
  Bytes packet(44, 0);
  bytes::PutU32(packet.data() + 20, ODS_SCAN_FIRST);
  packet.insert(packet.end(), longPath.begin(), longPath.end());
  ODS_SCAN_REQUEST out{};
  EXPECT_EQ(OdsGetRequest_SCAN(packet.data(), static_cast<uint32_t>(packet.size()), &out),
            SVC_BAD_ARGUMENT);
  // The same limit asked of the path check directly, with no packet around it.
  EXPECT_EQ(OdsCheckPath(longPath.data(), static_cast<uint32_t>(longPath.size())),
            SVC_BAD_ARGUMENT);
}

// Operations without a path take the fixed length; the open and the scan reads need theirs.
TEST(OdsProtocolTest, EachOperationHasItsLength) {
  struct Case {
    uint32_t request, operation, length, status;
  };
  // The fixed parts are 60 bytes for OBJECT and 44 for SCAN, and an operation with a path needs at
  // least the 8-byte path header on top. So an open at 68 is the shortest accepted, and a scan
  // close at 51 is one byte short of 52. An unknown operation such as 5 is decoded at the fixed
  // length, not refused.
  const Case cases[] = {
      {ODS_REQUEST_OBJECT, ODS_OBJECT_ALLOCATE, 60, SVC_OK},
      {ODS_REQUEST_OBJECT, ODS_OBJECT_RELEASE, 60, SVC_OK},
      {ODS_REQUEST_OBJECT, ODS_OBJECT_CLOSE, 60, SVC_BAD_ARGUMENT},
      {ODS_REQUEST_OBJECT, ODS_OBJECT_CLOSE, 68, SVC_OK},
      {ODS_REQUEST_OBJECT, ODS_OBJECT_OPEN, 64, SVC_BAD_ARGUMENT},  // half a path header
      {ODS_REQUEST_OBJECT, ODS_OBJECT_OPEN, 68, SVC_OK},            // an empty path
      {ODS_REQUEST_OBJECT, 5, 60, SVC_OK},                          // the service answers 3 for it
      {ODS_REQUEST_SCAN, ODS_SCAN_ALLOCATE, 44, SVC_OK},
      {ODS_REQUEST_SCAN, ODS_SCAN_RELEASE, 44, SVC_OK},
      {ODS_REQUEST_SCAN, ODS_SCAN_NEXT, 44, SVC_BAD_ARGUMENT},
      {ODS_REQUEST_SCAN, ODS_SCAN_CLOSE, 51, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + "/" + std::to_string(c.operation) + "/" +
                 std::to_string(c.length));
    // With all bytes zero, any path header that fits says length 0 and count 0, the empty path.
    Bytes packet(c.length, 0);
    bytes::PutU32(packet.data() + 20, c.operation);
    if (c.request == ODS_REQUEST_OBJECT) {
      ODS_OBJECT_REQUEST out{};
      EXPECT_EQ(OdsGetRequest_OBJECT(packet.data(), c.length, &out), c.status);
    } else {
      ODS_SCAN_REQUEST out{};
      EXPECT_EQ(OdsGetRequest_SCAN(packet.data(), c.length, &out), c.status);
    }
  }
}

_tagDTBOBJECT Object(const char* name, uint32_t classId) {
  _tagDTBOBJECT object{};
  object.classId = classId;
  // Copies at most one byte less than the field holds. The last byte keeps the zero it was
  // initialised with, so a name that is too long is cut but still terminated.
  std::strncpy(object.name, name, sizeof object.name - 1);
  object.modifyTime = 1000;
  return object;
}

// Records padded to 32 bytes; the reply is checked whole before a record is handed out.
TEST(OdsProtocolTest, ScanRepliesHoldTheirRecordsInside) {
  Bytes packet(4096, 0);
  // The write position, which each OdsPutScanRecord call moves past the record it wrote and its
  // padding. It starts behind the fixed part, which is filled in only once the count and size of
  // the records are known.
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  const _tagDTBOBJECT objects[] = {Object("a.txt", 0x603), Object("folder", 0x602),
                                   Object(std::string(200, 'z').c_str(), 0x603)};
  for (const _tagDTBOBJECT& object : objects) {
    const uint32_t before = at;
    ASSERT_EQ(OdsPutScanRecord(&object, 4096, packet.data(), &at), SVC_OK);
    EXPECT_EQ((at - before) % ODS_SCAN_RECORD_ALIGN, 0u);
  }
  const ODS_SCAN_REPLY reply{0x5CA7, 3, at - ODS_SCAN_REPLY_FIXED_BYTES};
  uint32_t length = 0;
  // The records are already in place, so this adds only the fixed part; the length it reports has
  // to match the position after the last record.
  ASSERT_EQ(OdsPutReply_SCAN(&reply, 4096, packet.data(), &length), SVC_OK);
  EXPECT_EQ(length, at);
  EXPECT_EQ(bytes::GetU64(packet.data() + 20), 0x5CA7u);
  EXPECT_EQ(bytes::GetU32(packet.data() + 28), 3u);
  ODS_SCAN_REPLY back{};
  ASSERT_EQ(OdsGetReply_SCAN(packet.data(), length, &back), SVC_OK);
  EXPECT_EQ(back.records, reply.records);
  // A read position that OdsGetScanRecord advances in the same way, so records come back in the
  // order they were written.
  uint32_t cursor = ODS_SCAN_REPLY_FIXED_BYTES;
  for (const _tagDTBOBJECT& object : objects) {
    _tagDTBOBJECT found{};
    ASSERT_EQ(OdsGetScanRecord(packet.data(), length, &cursor, &found), SVC_OK);
    EXPECT_STREQ(found.name, object.name);
    EXPECT_EQ(found.classId, object.classId);
  }
  // A count beyond the records, a reply cut inside the last record's padding, a name that
  // runs to the end: refused whole, the output as it was.
  struct Case {
    const char* name;
    std::function<void(Bytes&, uint32_t&)> damage;
  };
  // The good reply holds three records, so a count of 4 asks for one that is not there. Taking a
  // single byte off the length only loses padding at the end of the last record, and that is
  // refused too.
  const Case cases[] = {
      {"count beyond", [](Bytes& p, uint32_t&) { bytes::PutU32(p.data() + 28, 4); }},
      {"cut short", [](Bytes&, uint32_t& l) { l -= 1; }},
      {"huge count", [](Bytes& p, uint32_t&) { bytes::PutU32(p.data() + 28, 0xFFFFFFFF); }},
      {"shorter than the fixed part", [](Bytes&, uint32_t& l) { l = 31; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so one case's change does not carry over into the next.
    Bytes damaged = packet;
    uint32_t damagedLength = length;
    c.damage(damaged, damagedLength);
    // Nines are not in the reply, so finding one afterwards shows that the refused decode did not
    // write the scan handle.
    ODS_SCAN_REPLY out{9, 9, 9};
    EXPECT_EQ(OdsGetReply_SCAN(damaged.data(), damagedLength, &out), SVC_BAD_ARGUMENT);
    EXPECT_EQ(out.scan, 9u);
  }
}

TEST(OdsProtocolTest, RepliesShorterThanTheirLayoutAreRefused) {
  struct Case {
    const char* name;
    uint32_t length;
    std::function<uint32_t(const uint8_t*, uint32_t, ODS_HANDLE_BODY*)> get;
  };
  // The lengths are the shortest each decoder accepts. The three share a signature, since each of
  // these replies decodes to a single handle.
  const Case cases[] = {
      {"OBJECT", 60, OdsGetReply_OBJECT},
      {"WRITE_OBJECT", 100, OdsGetReply_WRITE_OBJECT},
      {"task", 28, OdsGetReply_Task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet(c.length, 0);
    // The handle is at 24 in the OBJECT reply and at 20 in the other two. The choice is made by
    // length, which works because no other entry here is 60 bytes long.
    const uint32_t at = c.length == 60 ? 24 : 20;
    bytes::PutU64(packet.data() + at, 0xABCDEF);
    ODS_HANDLE_BODY out{1};
    // The buffer holds the whole reply and only the stated length is one short, so the refusal
    // rests on the length alone. The same buffer is then accepted at its full length.
    EXPECT_EQ(c.get(packet.data(), c.length - 1, &out), SVC_BAD_ARGUMENT);
    EXPECT_EQ(out.handle, 1u);
    EXPECT_EQ(c.get(packet.data(), c.length, &out), SVC_OK);
    EXPECT_EQ(out.handle, 0xABCDEFu);
  }
}

}  // namespace
