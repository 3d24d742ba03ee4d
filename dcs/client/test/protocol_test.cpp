// Tests of the device controller's request and reply codecs: each body against golden bytes
// written here by offset, decode then encode giving the same bytes, every short packet refused
// with the output untouched, and what replies must never carry.
#include "dcs/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dcs/device.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A golden packet written by offset; bytes 0 to 19 are the kernel's header and stay zero.
struct Golden {
  // Starts as zeros, so bytes that no setter touches are expected to be zero in the encoded body
  // too. That is how reserved words and the unused ends of text fields are checked.
  Bytes b;
  explicit Golden(uint32_t size) : b(size, 0) {}
  // Offsets count from the start of the packet, header included, so the first body field is at 20.
  // The caller keeps offset plus width within the size given to the constructor. Returning the
  // object lets the setters be chained.
  Golden& U32(uint32_t at, uint32_t v) {
    bytes::PutU32(&b[at], v);
    return *this;
  }
  Golden& U64(uint32_t at, uint64_t v) {
    bytes::PutU64(&b[at], v);
    return *this;
  }
  // Writes the same four consecutive words that the free function Id puts into a GUID: Id(36,
  // 0x700) stores 0x700 at 36 and 0x703 at 48, sixteen bytes in all.
  Golden& Id(uint32_t at, uint32_t first) {
    for (uint32_t w = 0; w < 4; ++w) U32(at + 4 * w, first + w);
    return *this;
  }
  // Copies the characters without their terminator; the zero that ends the text comes from the
  // zero-filled packet.
  Golden& Text(uint32_t at, const char* text) {
    std::memcpy(&b[at], text, std::strlen(text));
    return *this;
  }
  Golden& Fill(uint32_t at, uint32_t n, uint8_t v) {
    std::memset(&b[at], v, n);
    return *this;
  }
};

SVC_GUID Id(uint32_t first) {
  return SVC_GUID{{first, first + 1, first + 2, first + 3}};
}

// The ticket's full 64-bit halves travel.
_tagDTBTKT Ticket() {
  return _tagDTBTKT{0x1112131415161718ull, 0x2122232425262728ull, 0x31, 0x32};
}
// The wire image of Ticket(), 24 bytes long: two 64-bit halves at 0 and 8, then two words at 16
// and 20. The values are repeated by hand, so a change in one function needs the same change in
// the other.
void TicketAt(Golden& g, uint32_t at) {
  g.U64(at, 0x1112131415161718ull).U64(at + 8, 0x2122232425262728ull);
  g.U32(at + 16, 0x31).U32(at + 20, 0x32);
}

// One codec under test with its record type hidden behind std::function, so that a single
// parameterized suite can run over records of unrelated types. Make fills in the usual case; the
// cartridge list fills in its own.
struct Case {
  std::string name;
  Bytes golden;  // the whole packet, also the least a decoder takes
  // Encodes the case's record into `packet`.
  std::function<uint32_t(uint32_t capacity, uint8_t* packet, uint32_t* length)> encode;
  // Decodes; on failure also reports whether the output was left as it was.
  std::function<uint32_t(const uint8_t* packet, uint32_t length, bool* untouched)> decode;
  // Decodes `packet` and encodes the result into `again`.
  std::function<uint32_t(const uint8_t* packet, uint32_t length, uint32_t capacity, uint8_t* again,
                         uint32_t* againLength)>
      reencode;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name when it
// reports a parameter, where it would otherwise dump the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

template <typename T>
using PutFn = uint32_t (*)(const T*, uint32_t, uint8_t*, uint32_t*);
template <typename T>
using GetFn = uint32_t (*)(const uint8_t*, uint32_t, T*);

// Data-carrying packets hold their data at 92 before the header is written around it.
template <typename T>
Case Make(std::string name, const T& sample, Bytes golden, PutFn<T> put, GetFn<T> get,
          bool carriesData = false) {
  // The data has to be copied out before golden is moved into the case below; afterwards there
  // would be nothing left to copy from.
  const Bytes data =
      carriesData ? Bytes(golden.begin() + DCS_DATA_HEADER_BYTES, golden.end()) : Bytes{};
  Case c;
  c.name = std::move(name);
  c.golden = std::move(golden);
  // Captures by value: the closure is kept in the case and runs long after Make's arguments are
  // gone. The reference parameter sample is copied as well.
  c.encode = [sample, put, data](uint32_t capacity, uint8_t* packet, uint32_t* length) {
    // The data is placed only when the whole packet fits. With the 97-byte WRITE request and a
    // capacity of 96 nothing is copied, so the test of too small buffers still sees just what the
    // encoder itself wrote.
    if (!data.empty() && capacity >= DCS_DATA_HEADER_BYTES + data.size())
      std::memcpy(packet + DCS_DATA_HEADER_BYTES, data.data(), data.size());
    return put(&sample, capacity, packet, length);
  };
  c.decode = [get](const uint8_t* packet, uint32_t length, bool* untouched) {
    T out;
    // Marks the raw bytes of the output, padding included, so that a partial store by a failing
    // decoder can be found without knowing the record's fields.
    std::memset(static_cast<void*>(&out), 0xA5, sizeof out);
    const uint32_t status = get(packet, length, &out);
    const auto* raw = reinterpret_cast<const uint8_t*>(&out);
    *untouched = true;
    // Means something only when the decoder failed; after a success the output normally differs
    // from the marker and the flag comes back false, which the test of longer packets ignores.
    for (size_t i = 0; i < sizeof out; ++i) *untouched = *untouched && raw[i] == 0xA5;
    return status;
  };
  c.reencode = [get, put, carriesData](const uint8_t* packet, uint32_t length, uint32_t capacity,
                                       uint8_t* again, uint32_t* againLength) {
    T out{};
    const uint32_t status = get(packet, length, &out);
    if (status != SVC_OK) return status;
    // The decoded record holds the header fields but not the data behind them, so the data is
    // brought over from the packet before the header is encoded. The copy is limited to the
    // smaller of the two sizes.
    if (carriesData) std::memcpy(again, packet, length < capacity ? length : capacity);
    return put(&out, capacity, again, againLength);
  };
  return c;
}

// Sets the first 8 of the 16 value bytes. A number such as 0xCAFE goes through the 64-bit member
// and, in little-endian order, lands in the first four bytes. A GUID needs all 16, so callers
// assign value.guid themselves.
SVC_VARIANT Variant(uint32_t type, uint64_t value) {
  SVC_VARIANT v{};
  v.type = type;
  v.value.u64 = value;
  return v;
}

// A media record with every field set, none to a zero byte.
DCSMED FullMedia() {
  DCSMED m{};
  uint8_t* raw = reinterpret_cast<uint8_t*>(&m);
  // Cycles through the letters A to Z, 0x41 to 0x5A. The terminators must come after this loop,
  // and they are needed because the packet decoders refuse a text that does not end inside its
  // field.
  for (size_t i = 0; i < sizeof m; ++i) raw[i] = static_cast<uint8_t>(0x41 + i % 26);
  m.keyText[sizeof m.keyText - 1] = '\0';
  m.mediaTypeText[sizeof m.mediaTypeText - 1] = '\0';
  m.name[sizeof m.name - 1] = '\0';
  m.oneTimeText[sizeof m.oneTimeText - 1] = '\0';
  return m;
}

// Uses the record codec to produce the expected bytes, so the packet cases check where the record
// sits and what is blanked, while the offsets inside it are checked by the record's own tests.
Bytes MediaBytes(const DCSMED& m) {
  Bytes b(DCS_MEDIA_RECORD_BYTES);
  // EXPECT and not ASSERT, because a fatal assertion returns from the function without a value and
  // so compiles only in functions returning void.
  EXPECT_EQ(DcsClsPut_DCSMED(&m, DCS_MEDIA_RECORD_BYTES, b.data()), SVC_OK);
  return b;
}

// The sample for the 92-byte data header. Just the two sizes vary: cmpSize travels at 76 and
// uncSize at 80, and which of them counts the data behind the header depends on the packet.
DCS_DATA_HEADER Header(uint32_t cmpSize, uint32_t uncSize) {
  DCS_DATA_HEADER h{};
  h.device = 0x8000200000000011ull;
  h.position = 0x0000000100000002ull;
  h.media = Id(0x700);
  h.dataRate = 5000;
  h.mode = 3;
  h.data = SYSDATA{0x43544144, 1, 2, 1, cmpSize, uncSize, 0x0000000300000004ull};
  return h;
}

// Must agree field by field with Header(). The size may go past 92, either for data the caller
// adds or for a tail that has to be zero, as in the 100-byte WRITE reply and the 116-byte
// LTF_WRITE reply.
Golden HeaderGolden(uint32_t size, uint32_t cmpSize, uint32_t uncSize) {
  Golden g(size);
  g.U64(20, 0x8000200000000011ull).U64(28, 0x0000000100000002ull).Id(36, 0x700);
  g.U32(52, 5000).U32(56, 3);
  g.U32(60, 0x43544144).U32(64, 1).U32(68, 2).U32(72, 1).U32(76, cmpSize).U32(80, uncSize);
  g.U64(84, 0x0000000300000004ull);
  return g;
}

// The values depend on n, so a record decoded from the wrong slot is noticed. For n = 2 the name
// is "Cartridge 2", the GUID starts at 0x920, extents is 5 and slot is 9. GUIDs lie 16 apart, so
// the four words of neighbours never coincide.
DCS_VTCINFO Cartridge(uint32_t n) {
  DCS_VTCINFO r{};
  std::snprintf(r.name, sizeof r.name, "Cartridge %u", n);
  r.cartridge = Id(0x900 + 16 * n);
  r.extents = 3 + n;
  r.slot = 7 + n;
  r.foreign = n % 2;
  r.degraded = 1;
  r.reason = 4409;
  // Folder f of cartridge n holds 10n + f, the parity of f, and 4000 + f. Folder 3 of cartridge 2
  // is therefore {23, 1, 4003}.
  for (uint32_t f = 0; f < DCS_VTC_FOLDERS; ++f) r.folders[f] = {10 * n + f, f % 2, 4000 + f};
  r.firstFolder = 2;
  r.firstCluster = 0x1000 + n;
  return r;
}

// The wire image of Cartridge(n) in a 428-byte record. The first 44 bytes are left zero, the name
// takes 44 to 299, the GUID starts at 300, and five words run from 316 to 335.
void CartridgeAt(Golden& g, uint32_t at, uint32_t n) {
  const std::string name = "Cartridge " + std::to_string(n);
  g.Text(at + 44, name.c_str()).Id(at + 300, 0x900 + 16 * n);
  g.U32(at + 316, 3 + n).U32(at + 320, 7 + n).U32(at + 324, n % 2).U32(at + 328, 1);
  g.U32(at + 332, 4409);
  // Folders are 12 bytes apart from 336, so the four end at 384. The 36 bytes from there to
  // firstFolder at 420 are left zero.
  for (uint32_t f = 0; f < DCS_VTC_FOLDERS; ++f)
    g.U32(at + 336 + 12 * f, 10 * n + f)
        .U32(at + 340 + 12 * f, f % 2)
        .U32(at + 344 + 12 * f, 4000 + f);
  g.U32(at + 420, 2).U32(at + 424, 0x1000 + n);
}

// The goldens spell out constants as plain numbers, such as 1 for DCS_ALLOCATE_DRIVE and 65 for
// DCS_CONTROL_SET_OWNER_TASK. Giving a constant another value breaks these cases, since the other
// side of the wire would no longer understand it.
std::vector<Case> Requests() {
  std::vector<Case> cases;
  {
    const DCS_ALLOCATE_REQUEST r{DCS_ALLOCATE_DRIVE, Id(0x100), Ticket(), 0x8000300000000005ull,
                                 0x77};
    // The fields fill the packet without gaps: kind at 20, GUID at 24, ticket from 40 to 63,
    // 64-bit value at 64, last word at 72, end at 76.
    Golden g(76);
    g.U32(20, 1).Id(24, 0x100);
    TicketAt(g, 40);
    g.U64(64, 0x8000300000000005ull).U32(72, 0x77);
    cases.push_back(
        Make("ALLOCATE request", r, g.b, DcsPutRequest_ALLOCATE, DcsGetRequest_ALLOCATE));
  }
  {
    const DCS_RELEASE_REQUEST r{DCS_RELEASE_DISCONNECT, 0x8000200000000042ull};
    // The two fields end at 32, but the packet is 76 bytes long. The 44 bytes behind them are sent
    // as zeros, and a decoder refuses anything shorter than the full length.
    Golden g(76);
    g.U32(20, 2).U64(24, 0x8000200000000042ull);
    cases.push_back(Make("RELEASE request", r, g.b, DcsPutRequest_RELEASE, DcsGetRequest_RELEASE));
  }
  {
    DCS_CONTROL_OBJECT_REQUEST r{};
    r.device = 0x8000200000000007ull;
    r.code = DCS_CONTROL_SET_OWNER_TASK;
    r.variants[0] = Variant(SVC_VT_POINTER, 0);
    r.variants[1] = Variant(SVC_VT_HANDLE, 0x0102030405060708ull);
    r.variants[2] = Variant(SVC_VT_NUMBER, 0xCAFE);
    r.variants[3].type = SVC_VT_GUID;
    r.variants[3].value.guid = Id(0x300);
    r.variants[19] = Variant(SVC_VT_STATUS, 4422);
    // Twenty variants of 24 bytes follow the 32 bytes of header, device and code: 32 + 20 * 24 =
    // 512. In each, the type is at 0, a reserved word at 4 and the value at 8, so the last slot
    // has its type at 488 and its value at 496.
    Golden g(512);
    g.U64(20, 0x8000200000000007ull).U32(28, 65);
    g.U32(32, 107);
    g.U32(56, 14).U64(64, 0x0102030405060708ull);
    g.U32(80, 5).U32(88, 0xCAFE);
    g.U32(104, 12).Id(112, 0x300);
    g.U32(32 + 19 * 24, 13).U32(40 + 19 * 24, 4422);
    cases.push_back(Make("CONTROL_OBJECT request", r, g.b, DcsPutRequest_CONTROL_OBJECT,
                         DcsGetRequest_CONTROL_OBJECT));
  }
  {
    DCS_FORMAT_REQUEST r{};
    r.device = 0x8000200000000009ull;
    r.flags = 2;
    r.folder = Id(0x400);
    r.media = FullMedia();
    Golden g(4588);
    g.U64(20, 0x8000200000000009ull).U32(28, 2).Id(32, 0x400);
    const Bytes media = MediaBytes(r.media);
    // A FORMAT request carries the media record whole, key text, password and blocks included. The
    // GET_MEDIA_PARAM reply sends the same record with those fields blanked.
    std::memcpy(&g.b[48], media.data(), media.size());
    cases.push_back(Make("FORMAT request", r, g.b, DcsPutRequest_FORMAT, DcsGetRequest_FORMAT));
  }
  {
    const DCS_DEVICE_REQUEST r{0x800020000000000Aull};
    Golden g(28);
    g.U64(20, 0x800020000000000Aull);
    cases.push_back(
        Make("device request (GET_MEDIA_PARAM, IDENTIFY, BIND_PHY_MEDIA_ID, "
             "ENUM_VTC_INFO)",
             r, g.b, DcsPutRequest_Device, DcsGetRequest_Device));
  }
  {
    const DCS_GET_ELEMENT_STATUS_REQUEST r{1300, 0x800020000000000Bull};
    // Here a word precedes the handle, so the handle is at 24, while many other requests have
    // theirs at 20.
    Golden g(32);
    g.U32(20, 1300).U64(24, 0x800020000000000Bull);
    cases.push_back(Make("GET_ELEMENT_STATUS request, the handle at 24", r, g.b,
                         DcsPutRequest_GET_ELEMENT_STATUS, DcsGetRequest_GET_ELEMENT_STATUS));
  }
  {
    // Device, mode and cmpSize are the only fields set; the rest of the header has to go out as
    // zeros. No data follows, so carriesData stays false although cmpSize is 65536: in a request
    // to read it is the amount wanted.
    DCS_DATA_HEADER r{};
    r.device = 0x800020000000000Cull;
    r.mode = 1;
    r.data.cmpSize = 65536;
    Golden g(100);
    g.U64(20, 0x800020000000000Cull).U32(56, 1).U32(76, 65536);
    cases.push_back(Make("READ request", r, g.b, DcsPutRequest_READ, DcsGetRequest_READ));
    cases.push_back(
        Make("LTF_READ request", r, g.b, DcsPutRequest_LTF_READ, DcsGetRequest_LTF_READ));
  }
  {
    // The sizes differ so that the wrong one is noticed. Counting by cmpSize gives 92 + 5 = 97,
    // the packet's length; counting by uncSize would need 101 bytes and refuse this packet.
    Golden g = HeaderGolden(92 + 5, 5, 9);
    g.Text(92, "abcde");
    cases.push_back(Make("WRITE request, the 92-byte data header and its data", Header(5, 9), g.b,
                         DcsPutRequest_WRITE, DcsGetRequest_WRITE, true));
    cases.push_back(Make("LTF_WRITE request", Header(5, 9), g.b, DcsPutRequest_LTF_WRITE,
                         DcsGetRequest_LTF_WRITE, true));
  }
  {
    DCS_VLD_REQUEST r{};
    std::strcpy(r.name, "Library 1");
    Golden g(276);
    g.Text(20, "Library 1");
    cases.push_back(Make("virtual loader request (ADD_VLD, REMOVE_VLD, GET_VLD_DEFAULT_CONFIG)", r,
                         g.b, DcsPutRequest_Vld, DcsGetRequest_Vld));
  }
  {
    const DCS_GET_TAPE_ALERTS_REQUEST r{0x800020000000000Dull, 6};
    Golden g(32);
    g.U64(20, 0x800020000000000Dull).U32(28, 6);
    cases.push_back(Make("GET_TAPE_ALERTS request", r, g.b, DcsPutRequest_GET_TAPE_ALERTS,
                         DcsGetRequest_GET_TAPE_ALERTS));
  }
  {
    DCS_IMPORT_REQUEST r{};
    r.device = 0x800020000000000Eull;
    r.task = 0x8000500000000001ull;
    r.jobLog = 0x8000600000000002ull;
    r.job = Id(0x500);
    r.flags = 0x11;
    r.target = Id(0x510);
    std::strcpy(r.password, "KMLNOP");
    std::strcpy(r.passphrase, "secret words");
    // The two texts are fixed-width fields at the end: the password has 128 bytes from 80, the
    // passphrase 384 from 208, and 208 + 384 = 592.
    Golden g(592);
    g.U64(20, 0x800020000000000Eull).U64(28, 0x8000500000000001ull);
    g.U64(36, 0x8000600000000002ull).Id(44, 0x500).U32(60, 0x11).Id(64, 0x510);
    g.Text(80, "KMLNOP").Text(208, "secret words");
    cases.push_back(Make("IMPORT request", r, g.b, DcsPutRequest_IMPORT, DcsGetRequest_IMPORT));
  }
  {
    DCS_RSTDTB_REQUEST r{};
    r.device = 0x800020000000000Full;
    r.task = 0x8000500000000003ull;
    r.job = Id(0x520);
    r.flags = 1;
    std::strcpy(r.password, "ABCD");
    std::strcpy(r.passphrase, "words");
    // Close to the IMPORT layout but without the job log and the target GUID, so the job moves up
    // to 36, the flags to 52 and the two texts to 56 and 184.
    Golden g(568);
    g.U64(20, 0x800020000000000Full).U64(28, 0x8000500000000003ull).Id(36, 0x520).U32(52, 1);
    g.Text(56, "ABCD").Text(184, "words");
    cases.push_back(Make("RSTDTB request", r, g.b, DcsPutRequest_RSTDTB, DcsGetRequest_RSTDTB));
  }
  {
    const DCS_COPY_REQUEST r{0x8000200000000010ull,
                             0x8000500000000004ull,
                             Id(0x530),
                             DCS_POSITION{5, 0x01000007},
                             Id(0x540),
                             9};
    // The position is two separate words at 52 and 56, between the GUIDs at 36 and 60.
    Golden g(80);
    g.U64(20, 0x8000200000000010ull).U64(28, 0x8000500000000004ull).Id(36, 0x530);
    g.U32(52, 5).U32(56, 0x01000007).Id(60, 0x540).U32(76, 9);
    cases.push_back(Make("COPY request", r, g.b, DcsPutRequest_COPY, DcsGetRequest_COPY));
  }
  {
    const DCS_WORD r{1};
    Golden g(24);
    g.U32(20, 1);
    cases.push_back(Make("RESCAN_DEVICES request", r, g.b, DcsPutRequest_RESCAN_DEVICES,
                         DcsGetRequest_RESCAN_DEVICES));
  }
  {
    const DCS_RSTVER_REQUEST r{0x8000200000000012ull,
                               0x8000500000000005ull,
                               0x8000700000000006ull,
                               0x8000600000000007ull,
                               0x90000000,
                               Ticket(),
                               0x341,
                               Id(0x550),
                               Id(0x560),
                               Id(0x570)};
    // Four 64-bit handles run from 20 to 51, the 24-byte ticket from 56 to 79, and three GUIDs
    // from 84 to the end at 132. Handles and GUIDs have different values, so two exchanged
    // neighbours are caught.
    Golden g(132);
    g.U64(20, 0x8000200000000012ull).U64(28, 0x8000500000000005ull);
    g.U64(36, 0x8000700000000006ull).U64(44, 0x8000600000000007ull).U32(52, 0x90000000);
    TicketAt(g, 56);
    g.U32(80, 0x341).Id(84, 0x550).Id(100, 0x560).Id(116, 0x570);
    cases.push_back(Make("RSTVER request", r, g.b, DcsPutRequest_RSTVER, DcsGetRequest_RSTVER));
  }
  {
    const DCS_LOADER_REQUEST r{Id(0x580)};
    Golden g(36);
    g.Id(20, 0x580);
    cases.push_back(Make("loader request (BIND_DEVICES, GET_ALLOC_COUNT)", r, g.b,
                         DcsPutRequest_Loader, DcsGetRequest_Loader));
  }
  {
    // The middle field has to stay 0 here: this layout has no room for it (20 + 8 + 16 = 44), so a
    // value would be lost between encoding and decoding.
    const DCS_VTC_REQUEST r{0x8000200000000013ull, 0, Id(0x590)};
    Golden g(44);
    g.U64(20, 0x8000200000000013ull).Id(28, 0x590);
    cases.push_back(Make("cartridge request (IMPORT_VTC, EXPORT_VTC, REPAIR_VTC)", r, g.b,
                         DcsPutRequest_Vtc, DcsGetRequest_Vtc));
  }
  {
    const DCS_VTC_REQUEST r{0x8000200000000014ull, 3, Id(0x5A0)};
    // The same record type as in the case before, but this layout does carry the middle word, at
    // 28, which pushes the GUID from 28 to 32. The two codecs cannot stand in for each other.
    Golden g(48);
    g.U64(20, 0x8000200000000014ull).U32(28, 3).Id(32, 0x5A0);
    cases.push_back(
        Make("DELETE_VTC request", r, g.b, DcsPutRequest_DELETE_VTC, DcsGetRequest_DELETE_VTC));
  }
  {
    const DCS_MAKE_MEDIA_BOOTABLE_REQUEST r{0x8000200000000015ull, 1};
    Golden g(32);
    g.U64(20, 0x8000200000000015ull).U32(28, 1);
    cases.push_back(Make("MAKE_MEDIA_BOOTABLE request", r, g.b, DcsPutRequest_MAKE_MEDIA_BOOTABLE,
                         DcsGetRequest_MAKE_MEDIA_BOOTABLE));
  }
  return cases;
}

std::vector<Case> Replies() {
  std::vector<Case> cases;
  {
    const DCS_ALLOCATE_REPLY r{0x8000200000000021ull, 1};
    Golden g(32);
    g.U64(20, 0x8000200000000021ull).U32(28, 1);
    cases.push_back(Make("ALLOCATE reply", r, g.b, DcsPutReply_ALLOCATE, DcsGetReply_ALLOCATE));
  }
  {
    DCS_CONTROL_OBJECT_REPLY r{};
    r.variants[0].type = SVC_VT_GUID;
    r.variants[0].value.guid = Id(0x600);
    r.variants[1] = Variant(SVC_VT_NUMBER, 4096);
    r.variants[2] = Variant(SVC_VT_STATUS, 2);
    r.variants[3] = Variant(SVC_VT_UINT64, 0x0000000A0000000Bull);
    r.variants[19] = Variant(15, 3);
    // Replies have no device or code before the variants, so the slots start at 20 and not at 32.
    // Slot 19 has its type at 476 and its value at 484, and the packet ends at 500.
    Golden g(500);
    g.U32(20, 12).Id(28, 0x600);
    g.U32(44, 5).U32(52, 4096);
    g.U32(68, 13).U32(76, 2);
    g.U32(92, 6).U64(100, 0x0000000A0000000Bull);
    g.U32(20 + 19 * 24, 15).U32(28 + 19 * 24, 3);
    cases.push_back(Make("CONTROL_OBJECT reply, the variants at 20", r, g.b,
                         DcsPutReply_CONTROL_OBJECT, DcsGetReply_CONTROL_OBJECT));
  }
  {
    const DCS_OBJECT_REPLY r{Id(0x610)};
    Golden g(36);
    g.Id(20, 0x610);
    cases.push_back(Make("FORMAT reply", r, g.b, DcsPutReply_FORMAT, DcsGetReply_FORMAT));
  }
  {
    DCSMED m = FullMedia();
    // The encoder blanks these four fields, so they are cleared in the sample too. Then sample and
    // golden describe the same record; that a filled record is blanked on its way out has its own
    // test further down.
    std::memset(m.keyText, 0, sizeof m.keyText);
    std::memset(m.password, 0, sizeof m.password);
    std::memset(m.secondBlock, 0, sizeof m.secondBlock);
    std::memset(m.firstBlock, 0, sizeof m.firstBlock);
    Golden g(4560);
    const Bytes media = MediaBytes(m);
    std::memcpy(&g.b[20], media.data(), media.size());
    cases.push_back(Make("GET_MEDIA_PARAM reply", m, g.b, DcsPutReply_GET_MEDIA_PARAM,
                         DcsGetReply_GET_MEDIA_PARAM));
  }
  {
    DCS_GET_ELEMENT_STATUS_REPLY r{0x11, 0x22, {}};
    // 63 characters at 28 to 90 and the terminator at 91, the last byte of the packet: the longest
    // text the field can hold.
    std::memset(r.text, 'e', sizeof r.text - 1);
    Golden g(92);
    g.U32(20, 0x11).U32(24, 0x22).Fill(28, 63, 'e');
    cases.push_back(Make("GET_ELEMENT_STATUS reply, the whole element text", r, g.b,
                         DcsPutReply_GET_ELEMENT_STATUS, DcsGetReply_GET_ELEMENT_STATUS));
  }
  {
    const DCS_WORD r{1};
    // A single word in a 32-byte packet; the eight bytes behind it are sent as zeros and still
    // count towards the least length.
    Golden g(32);
    g.U32(20, 1);
    cases.push_back(Make("GET_DEVICE_RESCAN_STATUS reply", r, g.b,
                         DcsPutReply_GET_DEVICE_RESCAN_STATUS,
                         DcsGetReply_GET_DEVICE_RESCAN_STATUS));
  }
  {
    // In this reply uncSize counts the data, 7 bytes behind the header, and cmpSize is 0. A codec
    // that used cmpSize would see no data at all.
    Golden g = HeaderGolden(92 + 7, 0, 7);
    g.Text(92, "payload");
    cases.push_back(Make("READ reply, the count at 80", Header(0, 7), g.b, DcsPutReply_READ,
                         DcsGetReply_READ, true));
  }
  {
    // Reports a count of 4096 with no data behind the header, so its decoder must not hold uncSize
    // against the packet's length the way the READ reply's decoder does.
    cases.push_back(Make("WRITE reply", Header(0, 4096), HeaderGolden(100, 0, 4096).b,
                         DcsPutReply_WRITE, DcsGetReply_WRITE));
  }
  {
    Golden g = HeaderGolden(92 + 3, 3, 3);
    g.Text(92, "xyz");
    cases.push_back(Make("LTF_READ reply", Header(3, 3), g.b, DcsPutReply_LTF_READ,
                         DcsGetReply_LTF_READ, true));
  }
  {
    cases.push_back(Make("LTF_WRITE reply", Header(0, 0), HeaderGolden(116, 0, 0).b,
                         DcsPutReply_LTF_WRITE, DcsGetReply_LTF_WRITE));
  }
  {
    DCS_VLD_CONFIG_REPLY r{};
    for (uint32_t i = 0; i < sizeof r.config; ++i) r.config[i] = static_cast<uint8_t>(i * 3 + 1);
    Golden g(3076);
    std::memcpy(&g.b[20], r.config, sizeof r.config);
    cases.push_back(Make("GET_VLD_DEFAULT_CONFIG reply", r, g.b, DcsPutReply_GET_VLD_DEFAULT_CONFIG,
                         DcsGetReply_GET_VLD_DEFAULT_CONFIG));
  }
  {
    DCS_GET_TAPE_ALERTS_REPLY r{};
    r.drive[0] = {4082, 2, 0x90000001};
    r.drive[63] = {4091, 3, 0x90000002};
    r.loader[0] = {4135, 1, 0x90000003};
    // Two tables of 12-byte entries: 64 drive alerts from 20 to 787 and the loader alerts from
    // 788. Setting the first and last drive entries (20 and 20 + 63 * 12 = 776) fixes the stride
    // and the place where the second table begins.
    Golden g(1556);
    g.U32(20, 4082).U32(24, 2).U32(28, 0x90000001);
    g.U32(20 + 63 * 12, 4091).U32(24 + 63 * 12, 3).U32(28 + 63 * 12, 0x90000002);
    g.U32(788, 4135).U32(792, 1).U32(796, 0x90000003);
    cases.push_back(Make("GET_TAPE_ALERTS reply", r, g.b, DcsPutReply_GET_TAPE_ALERTS,
                         DcsGetReply_GET_TAPE_ALERTS));
  }
  {
    DCS_TEXT_REPLY r{};
    std::strcpy(r.text, "Imported 3 sessions");
    Golden g(532);
    g.Text(20, "Imported 3 sessions");
    // The template argument is written out because T cannot be deduced from a lambda; once it is
    // known, the captureless lambda converts to the function pointer. The lambda supplies the
    // status the text encoder takes in addition, here SVC_OK, under which the text travels.
    cases.push_back(Make<DCS_TEXT_REPLY>(
        "IMPORT and RSTDTB reply", r, g.b,
        [](const DCS_TEXT_REPLY* in, uint32_t capacity, uint8_t* packet, uint32_t* length) {
          return DcsPutReply_Text(in, SVC_OK, capacity, packet, length);
        },
        DcsGetReply_Text));
  }
  {
    DCS_IDENTIFY_REPLY r{Id(0x620), {}};
    std::strcpy(r.name, "Monday");
    // The name ends at 36 + 256 = 292; the remaining 512 bytes up to 804 are expected to be zero.
    Golden g(804);
    g.Id(20, 0x620).Text(36, "Monday");
    cases.push_back(Make("IDENTIFY reply", r, g.b, DcsPutReply_IDENTIFY, DcsGetReply_IDENTIFY));
  }
  {
    const DCS_WORD r{5};
    Golden g(24);
    g.U32(20, 5);
    cases.push_back(Make("GET_ALLOC_COUNT reply", r, g.b, DcsPutReply_GET_ALLOC_COUNT,
                         DcsGetReply_GET_ALLOC_COUNT));
  }
  {
    // Three cartridges: 24 + 4 x 428 bytes, the last record's room zero.
    Golden g(1736);
    g.U32(20, 3);
    for (uint32_t n = 0; n < 3; ++n) CartridgeAt(g, 24 + 428 * n, n);
    // Make cannot build this case, since the encoder takes an array with a count and decoding
    // takes two functions, one for the count and one for a record.
    Case c;
    c.name = "ENUM_VTC_INFO reply of three";
    c.golden = g.b;
    c.encode = [](uint32_t capacity, uint8_t* packet, uint32_t* length) {
      const DCS_VTCINFO records[] = {Cartridge(0), Cartridge(1), Cartridge(2)};
      return DcsPutReply_ENUM_VTC_INFO(3, records, capacity, packet, length);
    };
    c.decode = [](const uint8_t* packet, uint32_t length, bool* untouched) {
      uint32_t count = 0xA5A5A5A5;
      const uint32_t status = DcsGetReply_ENUM_VTC_INFO(packet, length, &count);
      DCS_VTCINFO first;
      std::memset(static_cast<void*>(&first), 0xA5, sizeof first);
      // Called even when the count was refused, so a truncated packet has to leave both outputs
      // alone. Whichever of the two calls fails provides the status returned.
      const uint32_t record = DcsGetReply_ENUM_VTC_INFO_Record(packet, length, 0, &first);
      const auto* raw = reinterpret_cast<const uint8_t*>(&first);
      *untouched = count == 0xA5A5A5A5;
      for (size_t i = 0; i < sizeof first; ++i) *untouched = *untouched && raw[i] == 0xA5;
      return status != SVC_OK ? status : record;
    };
    c.reencode = [](const uint8_t* packet, uint32_t length, uint32_t capacity, uint8_t* again,
                    uint32_t* againLength) {
      uint32_t count = 0;
      uint32_t status = DcsGetReply_ENUM_VTC_INFO(packet, length, &count);
      if (status != SVC_OK) return status;
      // Sized only after the decoder has accepted the count, which ties it to the bytes received.
      // Allocating before that check would let a count from the packet choose the size.
      std::vector<DCS_VTCINFO> records(count);
      for (uint32_t i = 0; i < count && status == SVC_OK; ++i)
        status = DcsGetReply_ENUM_VTC_INFO_Record(packet, length, i, &records[i]);
      if (status != SVC_OK) return status;
      return DcsPutReply_ENUM_VTC_INFO(count, records.data(), capacity, again, againLength);
    };
    cases.push_back(c);
  }
  return cases;
}

class Codec : public testing::TestWithParam<Case> {};

TEST_P(Codec, EncodesTheGoldenBytesAndLeavesTheHeaderAlone) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  const uint32_t size = static_cast<uint32_t>(c.golden.size());
  // Eight bytes more than the capacity announced to the encoder, so a write past the end lands in
  // memory the test owns and shows as a changed 0xEE.
  Bytes packet(size + 8, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(c.encode(size, packet.data(), &length), SVC_OK);
  EXPECT_EQ(length, size);
  // The first 20 bytes belong to whoever writes the packet header. The encoder must neither fill
  // nor clear them.
  for (uint32_t i = 0; i < DCS_PACKET_HEADER_BYTES; ++i) ASSERT_EQ(packet[i], 0xEE) << i;
  for (uint32_t i = DCS_PACKET_HEADER_BYTES; i < size; ++i)
    ASSERT_EQ(packet[i], c.golden[i]) << "byte " << i;
  for (uint32_t i = size; i < packet.size(); ++i) ASSERT_EQ(packet[i], 0xEE) << i;
}

TEST_P(Codec, DecodeThenEncodeGivesTheSameBytes) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  const uint32_t size = static_cast<uint32_t>(c.golden.size());
  Bytes again(size, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(c.reencode(c.golden.data(), size, size, again.data(), &length), SVC_OK);
  EXPECT_EQ(length, size);
  // Starts behind the header: the codecs leave those bytes alone, so they need not match the
  // golden's zeros.
  for (uint32_t i = DCS_PACKET_HEADER_BYTES; i < size; ++i)
    ASSERT_EQ(again[i], c.golden[i]) << "byte " << i;
}

TEST_P(Codec, LongerPacketsAreTakenSinceTheLengthsAreMinimums) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  Bytes longer = c.golden;
  // The extra bytes are not zero, so a decoder that insisted on an exact length or on a blank tail
  // would fail here.
  longer.resize(longer.size() + 16, 0x5C);
  bool untouched = false;
  EXPECT_EQ(c.decode(longer.data(), static_cast<uint32_t>(longer.size()), &untouched), SVC_OK);
}

TEST_P(Codec, EveryTruncationIsRefusedWithTheOutputUntouched) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  // Tries each length from 0 to one byte short, so a cut inside any field is covered, as is a cut
  // in trailing bytes that hold no field.
  for (uint32_t length = 0; length < c.golden.size(); ++length) {
    bool untouched = false;
    ASSERT_EQ(c.decode(c.golden.data(), length, &untouched), SVC_BAD_ARGUMENT) << length;
    ASSERT_TRUE(untouched) << length;
  }
}

TEST_P(Codec, TooSmallABufferIsRefusedAndNothingWritten) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  const uint32_t size = static_cast<uint32_t>(c.golden.size());
  // The buffer really has the full size and only the stated capacity is one less. A stray last
  // byte is then seen by the comparison instead of landing outside the vector.
  Bytes packet(size, 0xEE);
  // A refused call must not store a length either; 7 is not the size of any golden.
  uint32_t length = 7;
  EXPECT_EQ(c.encode(size - 1, packet.data(), &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(packet, Bytes(size, 0xEE));
  EXPECT_EQ(length, 7u);
}

// GoogleTest allows only letters, digits and underscores in these names, and the case names have
// spaces and commas, so the index is used. The readable name appears through SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(Requests, Codec, testing::ValuesIn(Requests()),
                         [](const auto& info) { return "request" + std::to_string(info.index); });
INSTANTIATE_TEST_SUITE_P(Replies, Codec, testing::ValuesIn(Replies()),
                         [](const auto& info) { return "reply" + std::to_string(info.index); });

// ---- What replies never carry ----

TEST(ProtocolReplies, MediaParametersGoOutWithoutKeyPasswordOrBlockCopies) {
  const DCSMED m = FullMedia();
  const Bytes record = MediaBytes(m);
  Bytes packet(DCS_GET_MEDIA_PARAM_REPLY_BYTES, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(
      DcsPutReply_GET_MEDIA_PARAM(&m, static_cast<uint32_t>(packet.size()), packet.data(), &length),
      SVC_OK);
  ASSERT_EQ(length, uint32_t{DCS_GET_MEDIA_PARAM_REPLY_BYTES});
  for (uint32_t at = 0; at < DCS_MEDIA_RECORD_BYTES; ++at) {
    // The first range covers key text, password and second block: 72 + 384 + 512 + 1024 = 1992.
    // The other is the first block, 2108 + 2048 = 4156. Offsets are within the record, which
    // begins at 20 in the packet.
    const bool zeroed = (at >= 72 && at < 1992) || (at >= 2108 && at < 4156);
    ASSERT_EQ(packet[20 + at], zeroed ? 0 : record[at]) << "record offset " << at;
    // The last bytes of the three texts that are sent: 1992 + 31, 4156 + 255 and 4412 + 127. The
    // key text's terminator at 455 is already inside the blanked range.
    const bool terminator = at == 2023 || at == 4411 || at == 4539;
    if (!zeroed && !terminator) {
      // A zero in the sample would look the same as a field blanked by mistake, so the sample
      // itself is checked to have none outside the terminators.
      ASSERT_NE(record[at], 0) << "the sample sets every byte: " << at;
    }
  }
  DCSMED back{};
  ASSERT_EQ(DcsGetReply_GET_MEDIA_PARAM(packet.data(), length, &back), SVC_OK);
  EXPECT_EQ(std::string(back.mediaTypeText), std::string(m.mediaTypeText)) << "1992 stays";
  EXPECT_EQ(back.capacity, m.capacity);
  EXPECT_EQ(back.bootBlock, m.bootBlock);
  EXPECT_EQ(back.keyText[0], 0);
}

TEST(ProtocolReplies, IdentifyNeverCarriesThePasswordBlock) {
  DCS_IDENTIFY_REPLY r{Id(0x630), {}};
  std::strcpy(r.name, "Tuesday");
  Bytes packet(DCS_IDENTIFY_REPLY_BYTES, 0x5A);  // the request's bytes, still in the buffer
  uint32_t length = 0;
  ASSERT_EQ(DcsPutReply_IDENTIFY(&r, static_cast<uint32_t>(packet.size()), packet.data(), &length),
            SVC_OK);
  // The 512 bytes behind the name have to be written as zeros. An encoder that just skipped them
  // would send back what the buffer held before.
  for (uint32_t at = 292; at < 804; ++at) ASSERT_EQ(packet[at], 0) << at;
}

TEST(ProtocolReplies, AReturnedPasswordTextTravelsAsZeros) {
  DCS_TEXT_REPLY r{};
  std::strcpy(r.text, "AAKKLLMMNNOO");
  const struct {
    uint32_t status;
    bool zeroed;
  } kCases[] = {{SVC_OK, false}, {DCS_STATUS_RETURNED_TEXT, true}, {4054, false}};
  // The same text is encoded under three statuses. It is blanked for DCS_STATUS_RETURNED_TEXT
  // alone; 4054, another status that is not SVC_OK, keeps it. Blanking is no failure: the call
  // returns SVC_OK and the length stays 532.
  for (const auto& k : kCases) {
    Bytes packet(DCS_TEXT_REPLY_BYTES, 0x5A);
    uint32_t length = 0;
    ASSERT_EQ(DcsPutReply_Text(&r, k.status, static_cast<uint32_t>(packet.size()), packet.data(),
                               &length),
              SVC_OK);
    ASSERT_EQ(length, uint32_t{DCS_TEXT_REPLY_BYTES});
    DCS_TEXT_REPLY back{};
    ASSERT_EQ(DcsGetReply_Text(packet.data(), length, &back), SVC_OK);
    EXPECT_EQ(std::string(back.text), k.zeroed ? std::string() : std::string(r.text)) << k.status;
    if (k.zeroed) {
      // Compares all 512 bytes, because a zero in the first byte would be enough to decode as an
      // empty text while the rest of the characters still travelled.
      EXPECT_EQ(Bytes(packet.begin() + 20, packet.end()), Bytes(512, 0));
    }
  }
}

TEST(ProtocolReplies, CartridgeRecordsCarryNoListHeaders) {
  const DCS_VTCINFO records[] = {Cartridge(0), Cartridge(1), Cartridge(2)};
  Bytes packet(1736, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(DcsPutReply_ENUM_VTC_INFO(3, records, 1736, packet.data(), &length), SVC_OK);
  ASSERT_EQ(length, 1736u);
  // Runs to 4 for three records, since the packet has room for one more: 24 + 4 * 428 = 1736. The
  // same gaps must be zero in that spare room.
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t at = 24 + 428 * n;
    for (uint32_t i = 0; i < 44; ++i) ASSERT_EQ(packet[at + i], 0) << n << ":" << i;
    for (uint32_t i = 384; i < 420; ++i) ASSERT_EQ(packet[at + i], 0) << n << ":" << i;
  }
  for (uint32_t i = 24 + 3 * 428; i < 1736; ++i) ASSERT_EQ(packet[i], 0) << "the spare room";
  DCS_VTCINFO back{};
  ASSERT_EQ(DcsGetReply_ENUM_VTC_INFO_Record(packet.data(), length, 2, &back), SVC_OK);
  EXPECT_STREQ(back.name, "Cartridge 2");
  // Cartridge(2) has 0x900 + 16 * 2 = 0x920 as its first GUID word, and its folder 3 has the
  // reason 4000 + 3.
  EXPECT_EQ(back.cartridge.data[0], 0x920u);
  EXPECT_EQ(back.folders[3].reason, 4003u);
  // Index 3 lies within the bytes received but not below the count of 3. The record decoder has to
  // go by the count, not just by the packet's length.
  EXPECT_EQ(DcsGetReply_ENUM_VTC_INFO_Record(packet.data(), length, 3, &back), SVC_BAD_ARGUMENT)
      << "the spare is no record";
}

TEST(ProtocolReplies, AnEmptyCartridgeListIsTheCountAndOneSpareRecord) {
  Bytes packet(452, 0xEE);
  uint32_t length = 0;
  // A null array is accepted because the count is 0. The 452 bytes are 20 of header, 4 of count
  // and 428 of spare record, so 432 zeros are expected behind the header.
  ASSERT_EQ(DcsPutReply_ENUM_VTC_INFO(0, nullptr, 452, packet.data(), &length), SVC_OK);
  EXPECT_EQ(length, 452u);
  EXPECT_EQ(Bytes(packet.begin() + 20, packet.end()), Bytes(432, 0));
  uint32_t count = 9;
  EXPECT_EQ(DcsGetReply_ENUM_VTC_INFO(packet.data(), length, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

// ---- Counts from the wire ----

TEST(ProtocolCounts, CartridgeCountsMustFitTheBytesReceived) {
  // A list needs 24 + 428 * (count + 1) bytes: 452 for none, 880 for one, 1308 for two. With
  // 0xFFFFFFFF, count + 1 wraps to 0 in 32 bits and would seem to need just 24 bytes. 0x00989680
  // needs 4,280,000,452, slightly below 2^32, and is refused without any wrap.
  const struct {
    uint32_t count;
    uint32_t length;
    uint32_t status;
  } kCases[] = {
      {0, 452, SVC_OK},
      {0, 451, SVC_BAD_ARGUMENT},
      {1, 880, SVC_OK},
      {1, 879, SVC_BAD_ARGUMENT},  // the record is there, the spare is not
      {2, 880, SVC_BAD_ARGUMENT},
      {0xFFFFFFFF, 880, SVC_BAD_ARGUMENT},
      {0x00989680, 880, SVC_BAD_ARGUMENT},
  };
  Bytes packet(880, 0);
  for (const auto& k : kCases) {
    bytes::PutU32(&packet[20], k.count);
    uint32_t count = 77;
    EXPECT_EQ(DcsGetReply_ENUM_VTC_INFO(packet.data(), k.length, &count), k.status)
        << k.count << " in " << k.length;
    // The output is written only on success; otherwise it keeps the 77 it was given.
    EXPECT_EQ(count, k.status == SVC_OK ? k.count : 77u);
  }
}

TEST(ProtocolCounts, DataCountsMustFitBehindTheHeader) {
  using GetData = uint32_t (*)(const uint8_t*, uint32_t, DCS_DATA_HEADER*);
  // Pairs each decoder with the offset of the size it has to hold against the packet. That is
  // cmpSize at 76 for three of them and uncSize at 80 for the READ reply.
  const struct {
    const char* name;
    GetData get;
    uint32_t countAt;
  } kDecoders[] = {{"WRITE request", DcsGetRequest_WRITE, 76},
                   {"LTF_WRITE request", DcsGetRequest_LTF_WRITE, 76},
                   {"LTF_READ reply", DcsGetReply_LTF_READ, 76},
                   {"READ reply", DcsGetReply_READ, 80}};
  // The data has to fit behind the 92-byte header, so 100 bytes need a length of 192; 191 is
  // refused and a longer packet is accepted.
  const struct {
    uint32_t count;
    uint32_t length;
    uint32_t status;
  } kCounts[] = {
      {0, 92, SVC_OK},
      {100, 192, SVC_OK},
      {100, 208, SVC_OK},  // a 32-bit sender counts its own buffer prefix too
      {100, 191, SVC_BAD_ARGUMENT},
      {0xFFFFFFFF, 4096, SVC_BAD_ARGUMENT},
      {0xFFFFFFA4, 4096, SVC_BAD_ARGUMENT},  // 92 + count wraps to 0 in 32 bits
  };
  Bytes packet(4096, 0);
  for (const auto& d : kDecoders) {
    for (const auto& k : kCounts) {
      // Clears what the previous round left, above all a count at the other offset, so that the
      // one word set next is the only thing a decoder can object to.
      std::fill(packet.begin(), packet.end(), 0);
      bytes::PutU32(&packet[d.countAt], k.count);
      DCS_DATA_HEADER out{};
      EXPECT_EQ(d.get(packet.data(), k.length, &out), k.status)
          << d.name << ": " << k.count << " in " << k.length;
    }
  }
}

TEST(ProtocolCounts, ReadRequestsAskForMoreThanTheyCarry) {
  Bytes packet(100, 0);
  // Asks for a mebibyte in a packet of 100 bytes. Applying the fit rule of the WRITE request to
  // this decoder would refuse ordinary reads.
  bytes::PutU32(&packet[76], 1048576);
  DCS_DATA_HEADER out{};
  ASSERT_EQ(DcsGetRequest_READ(packet.data(), 100, &out), SVC_OK);
  EXPECT_EQ(out.data.cmpSize, 1048576u) << "the bytes wanted, not bytes present";
}

TEST(ProtocolCounts, EncodersRefuseDataThatDoesNotFit) {
  // 92 + 0xFFFFFFFF wraps to 91 in 32 bits, which would seem to fit into 4096, so the sum must not
  // be trusted to a 32-bit addition.
  DCS_DATA_HEADER h = Header(0xFFFFFFFF, 0);
  Bytes packet(4096, 0xEE);
  uint32_t length = 0;
  EXPECT_EQ(DcsPutRequest_WRITE(&h, 4096, packet.data(), &length), SVC_BAD_ARGUMENT);
  // 92 + 4004 is 4096, exactly the capacity and the largest count accepted. One more byte of data
  // is refused below.
  h.data.cmpSize = 4096 - 92;
  EXPECT_EQ(DcsPutRequest_WRITE(&h, 4096, packet.data(), &length), SVC_OK);
  EXPECT_EQ(length, 4096u);
  EXPECT_EQ(packet[92], 0xEE) << "the data in place is not touched";
  // The READ reply goes by uncSize: 92 + 4005 is 4097, one byte too many. cmpSize still holds the
  // fitting 4004, so an encoder looking at that field would wrongly accept.
  h.data.uncSize = 4096 - 91;
  EXPECT_EQ(DcsPutReply_READ(&h, 4096, packet.data(), &length), SVC_BAD_ARGUMENT);
}

// ---- Texts ----

TEST(ProtocolTexts, TextsThatDoNotEndInsideTheirFieldsAreRefused) {
  // The lambdas hide the different output types, so one loop serves all the decoders. textAt is
  // counted from the start of the packet, and textBytes is the field's whole width with its
  // terminator.
  const struct {
    const char* name;
    uint32_t size;
    uint32_t textAt;
    uint32_t textBytes;
    std::function<uint32_t(const uint8_t*, uint32_t)> decode;
  } kTexts[] = {
      {"virtual loader name", 276, 20, 256,
       [](const uint8_t* p, uint32_t n) {
         DCS_VLD_REQUEST out;
         return DcsGetRequest_Vld(p, n, &out);
       }},
      {"element text", 92, 28, 64,
       [](const uint8_t* p, uint32_t n) {
         DCS_GET_ELEMENT_STATUS_REPLY out;
         return DcsGetReply_GET_ELEMENT_STATUS(p, n, &out);
       }},
      {"IMPORT password", 592, 80, 128,
       [](const uint8_t* p, uint32_t n) {
         DCS_IMPORT_REQUEST out;
         return DcsGetRequest_IMPORT(p, n, &out);
       }},
      {"IMPORT passphrase", 592, 208, 384,
       [](const uint8_t* p, uint32_t n) {
         DCS_IMPORT_REQUEST out;
         return DcsGetRequest_IMPORT(p, n, &out);
       }},
      {"RSTDTB password", 568, 56, 128,
       [](const uint8_t* p, uint32_t n) {
         DCS_RSTDTB_REQUEST out;
         return DcsGetRequest_RSTDTB(p, n, &out);
       }},
      {"RSTDTB passphrase", 568, 184, 384,
       [](const uint8_t* p, uint32_t n) {
         DCS_RSTDTB_REQUEST out;
         return DcsGetRequest_RSTDTB(p, n, &out);
       }},
      {"reply text", 532, 20, 512,
       [](const uint8_t* p, uint32_t n) {
         DCS_TEXT_REPLY out;
         return DcsGetReply_Text(p, n, &out);
       }},
      {"IDENTIFY name", 804, 36, 256,
       [](const uint8_t* p, uint32_t n) {
         DCS_IDENTIFY_REPLY out;
         return DcsGetReply_IDENTIFY(p, n, &out);
       }},
      {"FORMAT media name", 4588, 48 + 4156, 256,
       [](const uint8_t* p, uint32_t n) {
         DCS_FORMAT_REQUEST out;
         return DcsGetRequest_FORMAT(p, n, &out);
       }},
      {"FORMAT key text", 4588, 48 + 72, 384,
       [](const uint8_t* p, uint32_t n) {
         DCS_FORMAT_REQUEST out;
         return DcsGetRequest_FORMAT(p, n, &out);
       }},
      {"media parameters' type text", 4560, 20 + 1992, 32,
       [](const uint8_t* p, uint32_t n) {
         DCSMED out;
         return DcsGetReply_GET_MEDIA_PARAM(p, n, &out);
       }},
      {"cartridge name", 880, 24 + 44, 256,
       [](const uint8_t* p, uint32_t n) {
         DCS_VTCINFO out;
         return DcsGetReply_ENUM_VTC_INFO_Record(p, n, 0, &out);
       }},
  };
  for (const auto& t : kTexts) {
    // The zeros make the rest of the packet acceptable, with the other texts empty, so the outcome
    // depends on the one field under test.
    Bytes packet(t.size, 0);
    // The size 880 picks out the cartridge case. With a count of 0 its record 0 would be the spare
    // one, refused before its name was looked at.
    if (t.size == 880) bytes::PutU32(&packet[20], 1);
    std::memset(&packet[t.textAt], 'a', t.textBytes - 1);
    EXPECT_EQ(t.decode(packet.data(), t.size), SVC_OK) << t.name << ": ends in its last byte";
    // Replaces the terminator. The byte that follows is often zero, as where an IMPORT password
    // runs up against an empty passphrase, so the decoder must not accept a terminator found
    // beyond the field.
    packet[t.textAt + t.textBytes - 1] = 'a';
    EXPECT_EQ(t.decode(packet.data(), t.size), SVC_BAD_ARGUMENT) << t.name;
  }
}

// ---- Variants ----

TEST(ProtocolVariants, OnlyAnEmptyDataPointerTravels) {
  // Among the pointer kinds only SVC_VT_POINTER is accepted, and then only with a zero value; the
  // typed pointers are refused even when zero. A type the table has no name for, 99, passes with
  // its value.
  const struct {
    uint32_t type;
    uint8_t valueByte;  // at value offset 0 and 15
    uint32_t status;
  } kCases[] = {
      {SVC_VT_POINTER, 0, SVC_OK},
      {SVC_VT_POINTER, 1, SVC_BAD_ARGUMENT},
      {SVC_VT_PUINT32, 0, SVC_BAD_ARGUMENT},
      {SVC_VT_PGUID, 0, SVC_BAD_ARGUMENT},
      {SVC_VT_PUTF8, 0, SVC_BAD_ARGUMENT},
      {SVC_VT_PVARIANT, 0, SVC_BAD_ARGUMENT},
      {SVC_VT_NUMBER, 1, SVC_OK},
      {99, 1, SVC_OK},
  };
  for (const auto& k : kCases) {
    // The first and last slots, at 32 and 488, so a decoder that checked only the leading variants
    // would be caught.
    for (uint32_t slot : {0u, 19u}) {
      Bytes packet(512, 0);
      const uint32_t at = 32 + 24 * slot;
      bytes::PutU32(&packet[at], k.type);
      packet[at + 8] = k.valueByte;
      packet[at + 23] = k.valueByte;
      DCS_CONTROL_OBJECT_REQUEST out{};
      // The packet has 0 where the code belongs, so a decoder that stored the fixed fields before
      // looking at the variants would replace this value.
      out.code = 0x5A;
      EXPECT_EQ(DcsGetRequest_CONTROL_OBJECT(packet.data(), 512, &out), k.status)
          << k.type << " in slot " << slot;
      if (k.status != SVC_OK) {
        EXPECT_EQ(out.code, 0x5Au) << "output untouched";
      } else if (k.type == SVC_VT_POINTER) {
        EXPECT_EQ(out.variants[slot].type, uint32_t{SVC_VT_POINTER});
        EXPECT_EQ(out.variants[slot].value.pointer, nullptr);
      }
      // The reply's decoder has to apply the same rule, with its slots 12 bytes earlier than in
      // the request.
      DCS_CONTROL_OBJECT_REPLY reply{};
      Bytes replyPacket(500, 0);
      bytes::PutU32(&replyPacket[20 + 24 * slot], k.type);
      replyPacket[28 + 24 * slot] = k.valueByte;
      EXPECT_EQ(DcsGetReply_CONTROL_OBJECT(replyPacket.data(), 500, &reply), k.status)
          << "reply: " << k.type << " in slot " << slot;
    }
  }
}

TEST(ProtocolVariants, APointerIsNeverSentAndNothingIsWritten) {
  int local = 0;
  // A null SVC_VT_POINTER may be sent, one holding an address may not. The typed pointers are
  // refused for their type, with or without an address.
  const struct {
    uint32_t type;
    void* pointer;
    uint32_t status;
  } kCases[] = {{SVC_VT_POINTER, nullptr, SVC_OK},
                {SVC_VT_POINTER, &local, SVC_BAD_ARGUMENT},
                {SVC_VT_PUINT32, nullptr, SVC_BAD_ARGUMENT},
                {SVC_VT_PUTF8, &local, SVC_BAD_ARGUMENT}};
  for (const auto& k : kCases) {
    DCS_CONTROL_OBJECT_REQUEST r{};
    r.variants[7].type = k.type;
    r.variants[7].value.pointer = k.pointer;
    Bytes packet(512, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(DcsPutRequest_CONTROL_OBJECT(&r, 512, packet.data(), &length), k.status) << k.type;
    if (k.status != SVC_OK) {
      // Slot 7 has seven acceptable variants before it, so this holds only if the encoder checks
      // all the slots before it writes the first byte.
      EXPECT_EQ(packet, Bytes(512, 0xEE)) << k.type;
    }
    DCS_CONTROL_OBJECT_REPLY reply{};
    reply.variants[7] = r.variants[7];
    EXPECT_EQ(DcsPutReply_CONTROL_OBJECT(&reply, 500, packet.data(), &length), k.status)
        << "reply: " << k.type;
  }
}

TEST(ProtocolVariants, ValueBytesBeyondANumberComeBackAsSent) {
  // Sets the bytes a number does not use: the reserved word and the twelve value bytes behind the
  // first four. Reading the number takes B0 to B3 in little-endian order, 0xB3B2B1B0; the others
  // still have to survive the trip.
  Bytes packet(512, 0);
  bytes::PutU32(&packet[32], SVC_VT_NUMBER);
  bytes::PutU32(&packet[36], 0x01020304);  // the reserved word
  for (uint32_t i = 0; i < 16; ++i) packet[40 + i] = static_cast<uint8_t>(0xB0 + i);
  DCS_CONTROL_OBJECT_REQUEST r{};
  ASSERT_EQ(DcsGetRequest_CONTROL_OBJECT(packet.data(), 512, &r), SVC_OK);
  EXPECT_EQ(r.variants[0].value.u32, 0xB3B2B1B0u);
  DCS_CONTROL_OBJECT_REPLY reply{};
  // Copies the raw variants so that the bytes outside the number come along; assigning type and
  // value.u32 alone would drop them.
  std::memcpy(static_cast<void*>(reply.variants), r.variants, sizeof reply.variants);
  Bytes out(500, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(DcsPutReply_CONTROL_OBJECT(&reply, 500, out.data(), &length), SVC_OK);
  // Compares the whole first variant of 24 bytes, at 32 to 55 in the request and at 20 to 43 in
  // the reply.
  EXPECT_TRUE(std::equal(out.begin() + 20, out.begin() + 44, packet.begin() + 32));
}

// ---- Records ----

TEST(ProtocolRecords, TheCartridgeByteOrderChangesNothingHere) {
  DCS_VTCINFO r = Cartridge(4);
  DcsClsByteOrder_VTCINFO(&r);
  // 0x900 + 16 * 4 is 0x940, so the four GUID words run to 0x943 and keep their order on a
  // little-endian machine.
  EXPECT_EQ(r.cartridge.data[0], 0x940u);
  EXPECT_EQ(r.cartridge.data[3], 0x943u);
  // A null record is accepted and ignored; there is no status to check, so returning at all is the
  // result.
  DcsClsByteOrder_VTCINFO(nullptr);
}

TEST(ProtocolRecords, NullArgumentsAreRefused) {
  // 600 bytes are enough for the 76-byte ALLOCATE request and the 532-byte text reply, so those
  // calls are refused for the null and not for their size.
  uint8_t packet[600] = {};
  uint32_t length = 0;
  const DCS_ALLOCATE_REQUEST r{};
  DCS_ALLOCATE_REQUEST out{};
  EXPECT_EQ(DcsPutRequest_ALLOCATE(nullptr, 600, packet, &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsPutRequest_ALLOCATE(&r, 600, nullptr, &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsPutRequest_ALLOCATE(&r, 600, packet, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsGetRequest_ALLOCATE(nullptr, 600, &out), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsGetRequest_ALLOCATE(packet, 600, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsPutReply_Text(nullptr, 0, 600, packet, &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsPutReply_READ(nullptr, 600, packet, &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsPutReply_ENUM_VTC_INFO(1, nullptr, 600, packet, &length), SVC_BAD_ARGUMENT);
  // The zeroed packet is a valid empty list, which needs 452 bytes, so the missing output is the
  // only reason left to refuse.
  EXPECT_EQ(DcsGetReply_ENUM_VTC_INFO(packet, 600, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
