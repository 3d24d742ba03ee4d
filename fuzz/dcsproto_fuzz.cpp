// Fuzzes every decoder of the device controller's requests and replies: the first byte picks
// the decoder, the rest is the packet, header included. Every input gives 0 or 36, never an
// overrun; what decodes encodes, and its encoding decodes and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcs/protocol.h"
#include "roundtrip.h"
#include "sup/status.h"

namespace {

using roundtrip::Require;

// T is deduced from both function arguments, so a decoder listed with the encoder of another
// structure does not compile. The wrapper also gives every pair the same last argument, which
// keeps the table entries below down to the two functions.
template <typename T>
void Body(const uint8_t* packet, uint32_t length, roundtrip::GetFn<T> get,
          roundtrip::PutFn<T> put) {
  roundtrip::Body(packet, length, get, put, DCS_GET_MEDIA_PARAM_REPLY_BYTES);
}

// The text reply's encoder takes a status as its second argument, which the common encoder
// signature has no place for. This adapter fixes it to SVC_OK so that the pair can go through
// Body.
uint32_t PutText(const DCS_TEXT_REPLY* in, uint32_t capacity, uint8_t* packet, uint32_t* length) {
  return DcsPutReply_Text(in, SVC_OK, capacity, packet, length);
}

// This reply is decoded in two steps, first the count and then each record by its index, so it
// does not fit the one-structure shape of Body and has its own round trip.
void Cartridges(const uint8_t* packet, uint32_t length) {
  uint32_t count = 0;
  const uint32_t status = DcsGetReply_ENUM_VTC_INFO(packet, length, &count);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  if (status != SVC_OK) return;
  // The accepted count sizes this allocation before a single record is read, so a decoder that let
  // through a count far beyond what the packet holds would show up here as a huge request for
  // memory.
  std::vector<DCS_VTCINFO> records(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t read = DcsGetReply_ENUM_VTC_INFO_Record(packet, length, i, &records[i]);
    Require(read == SVC_OK || read == SVC_BAD_ARGUMENT);
    // A record may be refused although the count was accepted. There is then no full set to
    // encode, and the refusal itself is a valid result.
    if (read != SVC_OK) return;
  }
  // Index count is one past the last record and must be refused. The extra element is only a
  // target for that call: it may move the vector's storage, so data() is taken afterwards, and the
  // encoder is given count and leaves it out.
  Require(DcsGetReply_ENUM_VTC_INFO_Record(packet, length, count, &records.emplace_back()) ==
          SVC_BAD_ARGUMENT);
  // The output has exactly the input's length, so an encoding that needs more room than the packet
  // it came from fails the next check.
  std::vector<uint8_t> out(length);
  uint32_t written = 0;
  Require(DcsPutReply_ENUM_VTC_INFO(count, records.data(), length, out.data(), &written) == SVC_OK);
  uint32_t again = 0;
  // Decoding uses the length the encoder reported, not the buffer's size, so a wrongly reported
  // length can surface as a refusal.
  Require(DcsGetReply_ENUM_VTC_INFO(out.data(), written, &again) == SVC_OK && again == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte is needed to pick the decoder. The upper limit leaves at most 65,535 packet bytes, so
  // the cast to 32 bits below loses nothing.
  if (size == 0 || size > 65536) return 0;
  // A copy of exactly the bytes given, so that reading past them is caught.
  const std::vector<uint8_t> bytes(data + 1, data + size);
  // An input of one byte leaves the vector empty: n is 0 and p may be null, and the decoder must
  // cope with that as well.
  const uint8_t* p = bytes.data();
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  using Decoder = void (*)(const uint8_t*, uint32_t);
  // Lambdas without captures convert to plain function pointers, so pairs over different
  // structures share one table. The position is what the first byte selects: inserting, removing
  // or moving an entry changes which decoder the inputs already collected reach.
  static constexpr Decoder kDecoders[] = {
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_ALLOCATE, DcsPutRequest_ALLOCATE);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetReply_ALLOCATE, DcsPutReply_ALLOCATE); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_RELEASE, DcsPutRequest_RELEASE);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_CONTROL_OBJECT, DcsPutRequest_CONTROL_OBJECT);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_CONTROL_OBJECT, DcsPutReply_CONTROL_OBJECT);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_FORMAT, DcsPutRequest_FORMAT); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetReply_FORMAT, DcsPutReply_FORMAT); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_Device, DcsPutRequest_Device); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_GET_MEDIA_PARAM, DcsPutReply_GET_MEDIA_PARAM);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_GET_ELEMENT_STATUS, DcsPutRequest_GET_ELEMENT_STATUS);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_GET_ELEMENT_STATUS, DcsPutReply_GET_ELEMENT_STATUS);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_GET_DEVICE_RESCAN_STATUS, DcsPutReply_GET_DEVICE_RESCAN_STATUS);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_READ, DcsPutRequest_READ); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetReply_READ, DcsPutReply_READ); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_WRITE, DcsPutRequest_WRITE); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetReply_WRITE, DcsPutReply_WRITE); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_LTF_READ, DcsPutRequest_LTF_READ);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetReply_LTF_READ, DcsPutReply_LTF_READ); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_LTF_WRITE, DcsPutRequest_LTF_WRITE);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_LTF_WRITE, DcsPutReply_LTF_WRITE);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_Vld, DcsPutRequest_Vld); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_GET_VLD_DEFAULT_CONFIG, DcsPutReply_GET_VLD_DEFAULT_CONFIG);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_GET_TAPE_ALERTS, DcsPutRequest_GET_TAPE_ALERTS);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_GET_TAPE_ALERTS, DcsPutReply_GET_TAPE_ALERTS);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_IMPORT, DcsPutRequest_IMPORT); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_RSTDTB, DcsPutRequest_RSTDTB); },
      [](const uint8_t* p, uint32_t n) { Body<DCS_TEXT_REPLY>(p, n, DcsGetReply_Text, PutText); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_COPY, DcsPutRequest_COPY); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_RESCAN_DEVICES, DcsPutRequest_RESCAN_DEVICES);
      },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_RSTVER, DcsPutRequest_RSTVER); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetReply_IDENTIFY, DcsPutReply_IDENTIFY); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_Loader, DcsPutRequest_Loader); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetReply_GET_ALLOC_COUNT, DcsPutReply_GET_ALLOC_COUNT);
      },
      [](const uint8_t* p, uint32_t n) { Cartridges(p, n); },
      [](const uint8_t* p, uint32_t n) { Body(p, n, DcsGetRequest_Vtc, DcsPutRequest_Vtc); },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_DELETE_VTC, DcsPutRequest_DELETE_VTC);
      },
      [](const uint8_t* p, uint32_t n) {
        Body(p, n, DcsGetRequest_MAKE_MEDIA_BOOTABLE, DcsPutRequest_MAKE_MEDIA_BOOTABLE);
      },
  };
  // The divisor follows the table's size, so a new entry is reachable without another change. With
  // the present 37 entries a first byte of 40 gives index 3, the CONTROL_OBJECT request.
  kDecoders[data[0] % (sizeof kDecoders / sizeof kDecoders[0])](p, n);
  // Refused packets return 0 too, so libFuzzer may keep them in its corpus.
  return 0;
}
