// Fuzzes every decoder of the data stream's requests (the service's input) and of the replies
// its client reads: the first byte picks the decoder, the rest is the packet, header
// included. Every input gives 0 or 36, never an overrun; what decodes encodes and round-trips.
#include <cstdint>
#include <vector>

#include "ods/protocol.h"
#include "roundtrip.h"
#include "sup/status.h"

namespace {

using roundtrip::Require;

// T is deduced from both function pointers, so pairing a decoder with the encoder of a different
// message struct does not compile.
template <typename T>
void Body(const uint8_t* packet, uint32_t length, roundtrip::GetFn<T> get,
          roundtrip::PutFn<T> put) {
  roundtrip::Body(packet, length, get, put, ODS_PATH_MAX_BYTES + ODS_OBJECT_CLOSE_REQUEST_BYTES);
}

// A scan reply: checked whole, then each record read and written again.
void ScanReply(const uint8_t* packet, uint32_t length) {
  ODS_SCAN_REPLY reply{};
  const uint32_t status = OdsGetReply_SCAN(packet, length, &reply);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  if (status != SVC_OK) return;
  // The sum is taken in 64 bits: with records at 0xFFFFFFFF a 32-bit sum would wrap to one less
  // than the fixed part and pass. This check must come before the allocation below, which it
  // limits to the packet's length.
  Require(uint64_t{ODS_SCAN_REPLY_FIXED_BYTES} + reply.records <= length);
  std::vector<uint8_t> out(uint64_t{ODS_SCAN_REPLY_FIXED_BYTES} + reply.records);
  // Two separate cursors, one into the packet and one into the copy, both start behind the fixed
  // part; the copy's fixed part stays zero.
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  uint32_t written = ODS_SCAN_REPLY_FIXED_BYTES;
  for (uint32_t i = 0; i < reply.count; ++i) {
    _tagDTBOBJECT object{};
    // The reply as a whole was accepted above, so a record that fails to decode here is a finding,
    // not a refused input.
    Require(OdsGetScanRecord(packet, length, &at, &object) == SVC_OK);
    Require(OdsPutScanRecord(&object, static_cast<uint32_t>(out.size()), out.data(), &written) ==
            SVC_OK);
  }
  // The count and the byte size must agree: the last record ends exactly where the records end,
  // and a count of 0 requires 0 record bytes.
  Require(at == ODS_SCAN_REPLY_FIXED_BYTES + reply.records);
}

void Sysdata(const uint8_t* packet, uint32_t length) {
  SYSDATA header{};
  const uint32_t status = OdsClsGet_SYSDATA(packet, length, &header);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  if (status != SVC_OK) return;
  uint8_t again[SYSDATA_BYTES];
  Require(OdsClsPut_SYSDATA(&header, sizeof again, again) == SVC_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a decoder. The upper limit leaves at most 65,535 packet
  // bytes, so the cast to 32 bits below loses nothing; a size of 1 gives an empty packet.
  if (size == 0 || size > 65536) return 0;
  // A copy of exactly the bytes given, so that reading past them is caught.
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t* p = bytes.data();
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  using Decoder = void (*)(const uint8_t*, uint32_t);
  // The position in this table is what the first byte selects, so inserting or reordering entries
  // sends saved inputs to other decoders; even appending changes the modulus.
  static constexpr Decoder kDecoders[] = {
      [](const uint8_t* p, uint32_t n) { Body(p, n, OdsGetRequest_SCAN, OdsPutRequest_SCAN); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, OdsGetRequest_OBJECT, OdsPutRequest_OBJECT); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetRequest_READ_OBJECT, OdsPutRequest_READ_OBJECT);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetRequest_WRITE_OBJECT, OdsPutRequest_WRITE_OBJECT);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, OdsGetRequest_TASK, OdsPutRequest_TASK); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetRequest_ALLOCATE_TASK, OdsPutRequest_ALLOCATE_TASK);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetRequest_TaskWord, OdsPutRequest_TaskWord);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetRequest_ALLOCATE_DUMMY_TASK, OdsPutRequest_ALLOCATE_DUMMY_TASK);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetRequest_RELEASE_DUMMY_TASK, OdsPutRequest_RELEASE_DUMMY_TASK);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, OdsGetReply_OBJECT, OdsPutReply_OBJECT); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetReply_READ_OBJECT, OdsPutReply_READ_OBJECT);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, OdsGetReply_WRITE_OBJECT, OdsPutReply_WRITE_OBJECT);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, OdsGetReply_Task, OdsPutReply_Task); },
      ScanReply,
      Sysdata,
      [](const uint8_t* p, uint32_t n) {
        // A path is only checked, with nothing decoded to encode again, so the status is the whole
        // test.
        const uint32_t status = OdsCheckPath(p, n);
        Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
      },
  };
  // With the 16 entries above, a first byte of 29 gives 29 % 16 = 13, the scan reply.
  kDecoders[data[0] % (sizeof kDecoders / sizeof kDecoders[0])](p, n);
  return 0;
}
