// Fuzzes the device controller client's reply readers: the first byte picks the reader, the
// next four are the status the reply travelled with, the next two the size asked (of a data
// piece or a text), and the rest is the reply packet, header included. Every input gives a
// status, never an overrun; what a reader hands out lies inside what arrived.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dccx_int.h"
#include "fuzz_files.h"
#include "sup/bytes.h"
#include "sup/taglist.h"

namespace {

using fuzz_files::Require;

void Control(const DcsReply& reply) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS];
  std::memset(variants, 0x5A, sizeof variants);
  const uint32_t status = PrvDcsReadControlReply(reply, variants);
  Require(status == reply.status || status == SVC_BAD_ARGUMENT);
  // Anything but a whole reply leaves an empty array, never what it held.
  if (reply.length != DCS_CONTROL_OBJECT_REPLY_BYTES) {
    const SVC_VARIANT empty{};
    for (const SVC_VARIANT& variant : variants)
      Require(std::memcmp(&variant, &empty, sizeof empty) == 0);
  }
}

void Data(const DcsReply& reply, uint32_t request, uint32_t asked) {
  uint32_t count = 0xFFFFFFFF;
  uint32_t rate = 0;
  const uint32_t status = PrvDcsReadDataReply(reply, request, asked, &count, &rate);
  if (status != SVC_OK) {
    Require(count == 0xFFFFFFFF);
    return;
  }
  Require(count <= asked);
  if (request == DCS_REQUEST_READ) {
    // The bytes a copying read takes lie inside the reply.
    Require(uint64_t{DCS_DATA_HEADER_BYTES} + count <= reply.length);
    std::vector<uint8_t> into(asked);
    std::memcpy(into.data(), reply.packet + DCS_DATA_HEADER_BYTES, count);
  }
}

void Record(const DcsReply& reply) {
  uint32_t rate = 0;
  if (PrvDcsReadRecordReply(reply, &rate) != SVC_OK) return;
  const uint32_t cmpSize = bytes::GetU32(reply.packet + 76);
  Require(cmpSize <= kPrvDcsMaxRecordData);
  Require(uint64_t{DCS_DATA_HEADER_BYTES} + cmpSize <= reply.length);
}

void Text(const DcsReply& reply, uint32_t size) {
  std::vector<char> text(size + 1, 'x');
  const uint32_t status = PrvDcsReadTextReply(reply, size, text.data());
  if (size != 0) Require(std::memchr(text.data(), 0, size) != nullptr);
  if (status == DCS_STATUS_RETURNED_TEXT && size != 0) Require(text[0] == '\0');
}

void Identify(const DcsReply& reply) {
  DCS_IDENTIFY_REPLY answer{};
  const uint32_t status = PrvDcsReadIdentifyReply(reply, &answer);
  if (status == SVC_OK || status == DCS_STATUS_MEDIA_UNKNOWN)
    Require(std::memchr(answer.name, 0, sizeof answer.name) != nullptr);
}

void Cartridges(const DcsReply& reply) {
  SVC_TAGGED_LIST list{};
  Require(SvcInitializeTaggedList(0, DCS_VTCINFO_BYTES, &list) == SVC_OK);
  const uint32_t status = PrvDcsFillVtcList(reply, &list);
  if (status == SVC_OK) {
    uint32_t count = 0;
    Require(SvcGetNumberOfTaggedItemsInList(&list, &count) == SVC_OK);
    Require(count <= bytes::GetU32(reply.packet + 20));
  }
  Require(SvcReleaseTaggedList(&list) == SVC_OK);
  Require(SvcDeinitializeTaggedList(&list) == SVC_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    fuzz_files::StartKernelWithMessages();
    started = true;
  }
  constexpr size_t kPrefix = 7;
  if (size < kPrefix || size - kPrefix > SVC_PACKET_MAX_LENGTH) return 0;
  const uint8_t selector = data[0];
  const uint32_t status = bytes::GetU32(data + 1);
  const uint32_t asked = bytes::GetU16(data + 5);
  // The reply in a buffer of its own, so that a read past it shows.
  std::vector<uint8_t> packet(data + kPrefix, data + size);
  const DcsReply reply{status, packet.data(), static_cast<uint32_t>(packet.size())};
  switch (selector % 8) {
    case 0:
      Control(reply);
      break;
    case 1:
      Data(reply, DCS_REQUEST_READ, asked);
      break;
    case 2:
      Data(reply, DCS_REQUEST_WRITE, asked);
      break;
    case 3:
      Record(reply);
      break;
    case 4:
      Text(reply, asked % 600);
      break;
    case 5:
      Identify(reply);
      break;
    default:
      Cartridges(reply);
      break;
  }
  return 0;
}
