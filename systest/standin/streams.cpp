// The stand-in's data stream and recovery image service: the real requests of both services,
// decoded with their codecs, logged with their fields and bodies, and answered from the
// script, either as the raw reply body the test gives (malformed replies included) or as a
// well-formed reply built from the answer's words ("standin.h").
#include <algorithm>
#include <cstring>
#include <vector>

#include "drm/protocol.h"
#include "ods/protocol.h"
#include "standin.h"
#include "standin_int.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

// The codecs and reply offsets count from the start of the packet, while reply bodies here start
// after the header, so this constant is subtracted wherever one is turned into the other.
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

// What a reply body of `total` packet bytes needs beyond the header.
std::vector<uint8_t> Body(uint32_t total) {
  // A total no larger than the header gives an empty body, because the unsigned subtraction would
  // otherwise wrap to a huge size.
  return std::vector<uint8_t>(total > kHeader ? total - kHeader : 0);
}

// Takes the offset as counted in the whole packet: offset 20 lands at body index 20 - kHeader. The
// body must already be sized to hold the eight bytes, since nothing is grown here.
void PutHandle(std::vector<uint8_t>* body, uint32_t packetOffset, uint64_t handle) {
  bytes::PutU64(body->data() + packetOffset - kHeader, handle);
}

// Falls back only when the script gave too few words. A scripted 0 counts as given, so a test can
// force a zero handle or length.
uint64_t Word(const ZsdAnswer& answer, size_t index, uint64_t otherwise) {
  return answer.words.size() > index ? answer.words[index] : otherwise;
}

// The request's fields as logged, and the handle the well-formed reply echoes; 36 when the
// codec refuses the request.
uint32_t Decode(uint32_t id, const std::vector<uint8_t>& packet, std::vector<uint64_t>* words,
                uint64_t* echoed) {
  const uint8_t* at = packet.data();
  const auto length = static_cast<uint32_t>(packet.size());
  // This stands for ids the switch doesn't know; they leave words empty and echoed at 0.
  uint32_t status = SVC_NOT_HANDLED;
  switch (id) {
    case ODS_REQUEST_SCAN: {
      // Each request struct starts zeroed, and its fields go into words whatever the codec's
      // status, because the caller logs refused requests too.
      ODS_SCAN_REQUEST r{};
      status = OdsGetRequest_SCAN(at, length, &r);
      *words = {r.operation, r.task, r.scan, r.flags};
      *echoed = r.scan;
      break;
    }
    case ODS_REQUEST_OBJECT: {
      // A release echoes 0 instead of the object it names. The caller also passes the echoed value
      // to ZsdTake, so a release is looked up under 0 and its object appears only in the logged
      // words.
      ODS_OBJECT_REQUEST r{};
      status = OdsGetRequest_OBJECT(at, length, &r);
      *words = {r.operation, r.object, r.task, r.mode, r.flags, r.compType, r.argument};
      *echoed = r.operation == ODS_OBJECT_RELEASE ? 0 : r.object;
      break;
    }
    case ODS_REQUEST_READ_OBJECT: {
      ODS_HANDLE_BODY r{};
      status = OdsGetRequest_READ_OBJECT(at, length, &r);
      *words = {r.handle};
      *echoed = r.handle;
      break;
    }
    case ODS_REQUEST_WRITE_OBJECT: {
      ODS_DATA_HEADER r{};
      status = OdsGetRequest_WRITE_OBJECT(at, length, &r);
      // The size field is used to read behind the header only once the codec has accepted the
      // packet; a refused write logs digest 0.
      const uint64_t digest =
          status == SVC_OK ? ZsdDigest(at + ODS_DATA_HEADER_BYTES, r.data.cmpSize) : 0;
      *words = {r.object, r.data.cmpSize, r.data.uncSize, digest};
      *echoed = r.object;
      break;
    }
    case ODS_REQUEST_TASK: {
      // Task requests leave echoed at 0, as do the cases below, so their answers are taken under
      // handle 0.
      ODS_TASK_MESSAGE r{};
      status = OdsGetRequest_TASK(at, length, &r);
      *words = {r.message, r.task};
      break;
    }
    case ODS_REQUEST_ALLOCATE_TASK: {
      ODS_ALLOCATE_TASK_REQUEST r{};
      status = OdsGetRequest_ALLOCATE_TASK(at, length, &r);
      *words = {
          ZsdGuidWord(r.job, 0), ZsdGuidWord(r.job, 1), r.task, r.view, r.jobLog, r.startTime};
      break;
    }
    case ODS_REQUEST_RELEASE_TASK:
    case ODS_REQUEST_RUN_BACKUP_TASK: {
      ODS_TASK_WORD r{};
      status = OdsGetRequest_TaskWord(at, length, &r);
      *words = {r.task, r.value};
      break;
    }
    case ODS_REQUEST_ALLOCATE_DUMMY_TASK: {
      ODS_ALLOCATE_DUMMY_TASK_REQUEST r{};
      status = OdsGetRequest_ALLOCATE_DUMMY_TASK(at, length, &r);
      *words = {r.view};
      break;
    }
    case ODS_REQUEST_RELEASE_DUMMY_TASK: {
      ODS_HANDLE_BODY r{};
      status = OdsGetRequest_RELEASE_DUMMY_TASK(at, length, &r);
      *words = {r.handle};
      break;
    }
    default:
      break;
  }
  return status;
}

// The well-formed reply body of the request from the answer's words.
std::vector<uint8_t> StreamReply(uint32_t id, uint64_t echoed, const ZsdAnswer& answer) {
  // Handles go at fixed packet offsets that differ by request: 24 for an object reply, 20 for the
  // others. Requests that fall to the default are answered with an empty body.
  switch (id) {
    case ODS_REQUEST_SCAN: {
      std::vector<uint8_t> body = Body(ODS_SCAN_REPLY_FIXED_BYTES);
      PutHandle(&body, 20, Word(answer, 0, echoed));
      return body;
    }
    case ODS_REQUEST_OBJECT: {
      std::vector<uint8_t> body = Body(ODS_OBJECT_REPLY_BYTES);
      PutHandle(&body, 24, Word(answer, 0, echoed));
      return body;
    }
    case ODS_REQUEST_READ_OBJECT: {
      // The first word is the number of data bytes here, not a handle. Without it the reply is a
      // data header with no data behind it, and a larger word is cut to SYSDATA_MAX_DATA before
      // narrowing to 32 bits.
      const auto count =
          static_cast<uint32_t>(std::min<uint64_t>(Word(answer, 0, 0), SYSDATA_MAX_DATA));
      std::vector<uint8_t> body = Body(ODS_DATA_HEADER_BYTES + count);
      PutHandle(&body, 20, echoed);
      // The data goes out uncompressed, so both size fields carry the same count. The descriptor
      // sits at packet offset 60 and the pattern bytes start at ODS_DATA_HEADER_BYTES.
      const SYSDATA data{SYSDATA_TAG_UNCOMPRESSED, 1, 0, 0, count, count, 0};
      SUP_IGNORE_STATUS(OdsClsPut_SYSDATA(&data, SYSDATA_BYTES, body.data() + 60 - kHeader));
      for (uint32_t i = 0; i < count; ++i)
        body[ODS_DATA_HEADER_BYTES - kHeader + i] = ZsdImageByte(i);
      return body;
    }
    case ODS_REQUEST_WRITE_OBJECT: {
      std::vector<uint8_t> body = Body(ODS_WRITE_OBJECT_REPLY_BYTES);
      PutHandle(&body, 20, Word(answer, 0, echoed));
      return body;
    }
    case ODS_REQUEST_ALLOCATE_TASK:
    case ODS_REQUEST_ALLOCATE_DUMMY_TASK: {
      std::vector<uint8_t> body = Body(ODS_TASK_REPLY_BYTES);
      // The request has no handle to echo, so an answer without words hands out task 0.
      PutHandle(&body, 20, Word(answer, 0, 0));
      return body;
    }
    default:
      return {};
  }
}

// Gives the bytes behind the header, at most ZSD_MAX_BLOB of them. The packet must hold at least a
// full header, as the copy starts there.
std::vector<uint8_t> Logged(const std::vector<uint8_t>& packet) {
  const size_t end = std::min<size_t>(packet.size(), kHeader + ZSD_MAX_BLOB);
  return std::vector<uint8_t>(packet.begin() + kHeader, packet.begin() + end);
}

// Sends the body and answers the status; a drop ends the connection instead.
uint32_t Answer(SVC_HANDLE connection, uint32_t status, const std::vector<uint8_t>& body) {
  // The drop status is a script instruction, not a value for the peer: no reply is sent, the body
  // is ignored and the caller sees SVC_PEER_CLOSED.
  if (status == ZSD_STATUS_DROP) {
    SUP_IGNORE_STATUS(SvcMarkConnectionDead(connection));
    return SVC_PEER_CLOSED;
  }
  const uint32_t replied = ZsdReply(connection, body);
  // A failed send outranks the scripted status.
  return replied != SVC_OK ? replied : status;
}

// ---- The recovery image service ----

// `count` bytes of the image from `offset` behind the reply's count: those of the valid image
// of its size while it is open, else the plain pattern.
std::vector<uint8_t> ImageReply(uint64_t image, uint64_t offset, uint32_t count) {
  uint64_t size = 0;
  // Asked once for the whole reply, so all bytes come from the same pattern. Both patterns depend
  // on the absolute image offset, so reads of neighbouring ranges join up.
  const bool open = ZsdImageSize(image, &size);
  std::vector<uint8_t> body = Body(DRM_READ_IMAGE_REPLY_FIXED_BYTES + count);
  bytes::PutU32(body.data(), count);
  for (uint32_t i = 0; i < count; ++i)
    body[DRM_READ_IMAGE_REPLY_FIXED_BYTES - kHeader + i] =
        open ? ZsdImageByteOf(size, offset + i) : ZsdImageByte(offset + i);
  return body;
}

uint32_t ServeControl(SVC_HANDLE connection, const std::vector<uint8_t>& packet) {
  DRM_CONTROL_REQUEST r{};
  const uint32_t decoded =
      DrmGetRequest_CONTROL(packet.data(), static_cast<uint32_t>(packet.size()), &r);
  // Taken before the decode result is checked, so that a refused request still reaches the log.
  const ZsdAnswer answer = ZsdTake(uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_CONTROL, r.image,
                                   {r.operation, r.flags, r.image, r.option}, Logged(packet));
  if (decoded != SVC_OK) return decoded;
  // A raw body is sent as it stands and skips the switch below, so it neither registers nor
  // forgets an image.
  if (answer.scripted && !answer.blob.empty())
    return Answer(connection, answer.status, answer.blob);
  uint64_t size = 0;
  const bool known = ZsdImageSize(r.image, &size);
  DRM_CONTROL_REPLY reply{};
  uint32_t status = answer.status;
  switch (r.operation) {
    case DRM_OPERATION_OPEN:
      // Only a scripted success opens an image. The first word is its handle and the second its
      // size; registering them lets later size, read and release requests find it.
      if (!answer.scripted || status != SVC_OK) return Answer(connection, status, {});
      reply.image = Word(answer, 0, 0);
      ZsdSetImage(reply.image, Word(answer, 1, 0));
      break;
    case DRM_OPERATION_RELEASE:
      // A scripted status decides even for an unknown handle; unscripted, the image must be open.
      // It is forgotten only on success, so a scripted failure leaves it usable.
      if (!answer.scripted) status = known ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
      if (status == SVC_OK) ZsdForgetImage(r.image);
      break;
    case DRM_OPERATION_EXTRACT:
      // What extraction writes is no part of the stand-in: an open image answers 0.
      if (!answer.scripted) status = known ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
      break;
    case DRM_OPERATION_SIZE:
      if (!answer.scripted) status = known ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
      // A scripted word replaces the registered size, which lets a test report a size that differs
      // from what reads deliver.
      reply.size = static_cast<uint32_t>(Word(answer, 0, size));
      break;
    default:
      break;
  }
  if (status != SVC_OK) return Answer(connection, status, {});
  std::vector<uint8_t> body = Body(DRM_CONTROL_REPLY_BYTES);
  uint32_t length = 0;
  // The codec writes a whole packet, header included, so it fills a scratch buffer and only the
  // part behind the header is copied into the body.
  std::vector<uint8_t> whole(DRM_CONTROL_REPLY_BYTES);
  SUP_IGNORE_STATUS(DrmPutReply_CONTROL(&reply, DRM_CONTROL_REPLY_BYTES, whole.data(), &length));
  std::copy(whole.begin() + kHeader, whole.end(), body.begin());
  return Answer(connection, SVC_OK, body);
}

uint32_t ServeRead(SVC_HANDLE connection, const std::vector<uint8_t>& packet) {
  DRM_READ_IMAGE_REQUEST r{};
  const uint32_t decoded =
      DrmGetRequest_READ_IMAGE(packet.data(), static_cast<uint32_t>(packet.size()), &r);
  // Reads are logged by their fields alone, with no body bytes.
  const ZsdAnswer answer = ZsdTake(uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_READ_IMAGE, r.image,
                                   {r.image, r.count, r.offset}, {});
  if (decoded != SVC_OK) return decoded;
  if (answer.scripted) {
    if (!answer.blob.empty()) return Answer(connection, answer.status, answer.blob);
    if (answer.status != SVC_OK) return Answer(connection, answer.status, {});
    // A scripted read isn't held to the image's size or to the requested count, only to
    // ZSD_MAX_IMAGE_READ, so a test can return more or less than was asked. The image needn't be
    // open; ImageReply then uses the plain pattern.
    const auto count =
        static_cast<uint32_t>(std::min<uint64_t>(Word(answer, 0, r.count), ZSD_MAX_IMAGE_READ));
    return Answer(connection, SVC_OK, ImageReply(r.image, r.offset, count));
  }
  uint64_t size = 0;
  if (!ZsdImageSize(r.image, &size)) return Answer(connection, SVC_BAD_ARGUMENT, {});
  // Unscripted reads stop at the image's end. With size 100, offset 90 and count 32, left is 10
  // and ten bytes are sent; at offset 200, left is 0 instead of a wrapped difference, and the
  // reply carries a count of 0.
  const uint64_t left = size > r.offset ? size - r.offset : 0;
  return Answer(
      connection, SVC_OK,
      ImageReply(r.image, r.offset, static_cast<uint32_t>(std::min<uint64_t>(left, r.count))));
}

}  // namespace

uint32_t ZsdServeStream(SVC_HANDLE connection, uint32_t id, const uint8_t* packet,
                        uint32_t length) {
  // The reply overwrites the request: work on a copy.
  const std::vector<uint8_t> request(packet, packet + length);
  std::vector<uint64_t> words;
  uint64_t echoed = 0;
  const uint32_t decoded = Decode(id, request, &words, &echoed);
  // Called even when decoding failed or the id is unknown, so every stream request is recorded;
  // the codec's status is returned only afterwards, without sending a reply.
  const ZsdAnswer answer = ZsdTake(uint32_t{ZSD_CALL_STREAM} + id, echoed, words, Logged(request));
  if (decoded != SVC_OK) return decoded;
  if (!answer.blob.empty()) return Answer(connection, answer.status, answer.blob);
  // End of scan is the one status other than success that still carries a built body. Other
  // statuses go out with an empty one unless the script gave raw bytes.
  const bool replyHasBody = answer.status == SVC_OK ||
                            (id == ODS_REQUEST_SCAN && answer.status == ODS_STATUS_END_OF_SCAN);
  return Answer(connection, answer.status,
                replyHasBody ? StreamReply(id, echoed, answer) : std::vector<uint8_t>{});
}

uint32_t ZsdServeImage(SVC_HANDLE connection, uint32_t id, const uint8_t* packet, uint32_t length) {
  // Copied for the same reason as in ZsdServeStream.
  const std::vector<uint8_t> request(packet, packet + length);
  switch (id) {
    case DRM_REQUEST_CONTROL:
      return ServeControl(connection, request);
    case DRM_REQUEST_READ_IMAGE:
      return ServeRead(connection, request);
    default:
      // Unlike unknown stream ids, these return without a call to ZsdTake.
      return SVC_NOT_HANDLED;
  }
}
