// Media tags of a client view: one request for every lookup and association, built from the
// fields of its operation, with the medium's id carried both ways.
#include <cstring>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/mediatag.h"
#include "dtb/objectid.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

enum : uint32_t {
  TAG_OPERATION = 0,
  TAG_VIEW = 4,
  TAG_UNIQUE_ID = 12,
  TAG_TEXT = 28,
  TAG_MEDIA_ID = 92,
  TAG_FIRST_TEXT = 108,
  TAG_HINT = 492,
  TAG_ALGORITHM = 1004,
  TAG_DATA_MODE = 1008,
  OP_MAP_UNIQUE = 0,
  OP_ASSOCIATE_UNIQUE = 1,
  OP_MAP_BARCODE = 2,
  OP_ASSOCIATE_BARCODE = 3,
  OP_MAP_SERIAL = 4,
  OP_ASSOCIATE_SERIAL = 5,
  OP_ASSOCIATE_ENCRYPTION = 6,
};
static_assert(uint32_t{TAG_DATA_MODE} + 4 == DTB_MEDIA_TAG_BODY_BYTES);

// The fields an operation fills beyond its number and the medium's id.
struct TagRequest {
  uint32_t operation;
  const SVC_GUID* uniqueId = nullptr;
  const char* text = nullptr;
  const char* firstText = nullptr;
  const char* hint = nullptr;
  uint32_t algorithmId = 0;
  uint32_t dataMode = 0;
};

bool Fits(const char* text, uint32_t field) {
  return text == nullptr || std::strlen(text) < field;
}

void PutText(uint8_t* at, const char* text) {
  if (text != nullptr) std::memcpy(at, text, std::strlen(text));
}

uint32_t Send(SVC_HANDLE view, const TagRequest& tag, SVC_GUID* mediaId) {
  if (mediaId == nullptr) return SVC_BAD_ARGUMENT;
  if (!Fits(tag.text, DTB_MEDIA_TAG_TEXT_BYTES) ||
      !Fits(tag.firstText, DTB_MEDIA_FIRST_TEXT_BYTES) || !Fits(tag.hint, DTB_MEDIA_HINT_BYTES))
    return SVC_BAD_ARGUMENT;
  const bool secret = tag.firstText != nullptr;
  const auto build = [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DTB_MEDIA_TAG_BODY_BYTES] = {};
    bytes::PutU32(body + TAG_OPERATION, tag.operation);
    bytes::PutU64(body + TAG_VIEW, serverView);
    if (tag.uniqueId != nullptr) {
      SVC_GUID unique = *tag.uniqueId;
      SvcByteOrder_Guid(&unique);
      DtbPutObjectId(body + TAG_UNIQUE_ID, unique);
    }
    PutText(body + TAG_TEXT, tag.text);
    DtbPutObjectId(body + TAG_MEDIA_ID, *mediaId);
    PutText(body + TAG_FIRST_TEXT, tag.firstText);
    PutText(body + TAG_HINT, tag.hint);
    if (tag.operation == OP_ASSOCIATE_ENCRYPTION) {
      bytes::PutU32(body + TAG_ALGORITHM, tag.algorithmId);
      bytes::PutU32(body + TAG_DATA_MODE, tag.dataMode);
    }
    uint8_t reply[DTB_MEDIA_TAG_REPLY_BYTES] = {};
    DTB_REPLY answer{reply, sizeof reply, false};
    answer.wipeRequest = secret;
    answer.alsoAccepted = SVC_NOT_FOUND;
    uint32_t status =
        PrvDtbRequest(connection, DTB_REQUEST_MEDIA_MAP_ASSOC, body, sizeof body, answer);
    if (status == SVC_OK || status == SVC_NOT_FOUND)
      *mediaId = DtbGetObjectId(reply + TAG_MEDIA_ID);
    if (secret) explicit_bzero(body, sizeof body);
    return status;
  };
  // A lookup changes nothing and may be sent again; an association is tried once.
  const bool lookup = tag.operation == OP_MAP_UNIQUE || tag.operation == OP_MAP_BARCODE ||
                      tag.operation == OP_MAP_SERIAL;
  return lookup ? PrvRunViewRead(view, build) : PrvRunViewChange(view, build);
}

}  // namespace

uint32_t EntMapMediaUniqueId(SVC_HANDLE view, const SVC_GUID* uniqueId, SVC_GUID* mediaId) {
  if (uniqueId == nullptr) return SVC_BAD_ARGUMENT;
  TagRequest tag{OP_MAP_UNIQUE};
  tag.uniqueId = uniqueId;
  return Send(view, tag, mediaId);
}

uint32_t EntAssociateMediaUniqueId(SVC_HANDLE view, SVC_GUID* mediaId, const SVC_GUID* uniqueId) {
  if (uniqueId == nullptr) return SVC_BAD_ARGUMENT;
  TagRequest tag{OP_ASSOCIATE_UNIQUE};
  tag.uniqueId = uniqueId;
  return Send(view, tag, mediaId);
}

uint32_t EntMapMediaBarCode(SVC_HANDLE view, const char* barcode, SVC_GUID* mediaId) {
  if (barcode == nullptr) return SVC_BAD_ARGUMENT;
  TagRequest tag{OP_MAP_BARCODE};
  tag.text = barcode;
  return Send(view, tag, mediaId);
}

uint32_t EntAssociateMediaBarCode(SVC_HANDLE view, SVC_GUID* mediaId, const char* barcode) {
  if (barcode == nullptr) return SVC_BAD_ARGUMENT;
  TagRequest tag{OP_ASSOCIATE_BARCODE};
  tag.text = barcode;
  return Send(view, tag, mediaId);
}

uint32_t EntMapMediaSerialNumber(SVC_HANDLE view, const char* serial, SVC_GUID* mediaId) {
  if (serial == nullptr) return SVC_BAD_ARGUMENT;
  TagRequest tag{OP_MAP_SERIAL};
  tag.text = serial;
  return Send(view, tag, mediaId);
}

uint32_t EntAssociateMediaSerialNumber(SVC_HANDLE view, SVC_GUID* mediaId, const char* serial) {
  if (serial == nullptr) return SVC_BAD_ARGUMENT;
  TagRequest tag{OP_ASSOCIATE_SERIAL};
  tag.text = serial;
  return Send(view, tag, mediaId);
}

uint32_t EntAssociateMediaEncryptionSettings(SVC_HANDLE view, SVC_GUID* mediaId, uint32_t dataMode,
                                             const char* firstText, const char* hint,
                                             uint32_t algorithmId) {
  TagRequest tag{OP_ASSOCIATE_ENCRYPTION};
  tag.firstText = firstText != nullptr ? firstText : "";
  tag.hint = hint;
  tag.algorithmId = algorithmId;
  tag.dataMode = dataMode;
  return Send(view, tag, mediaId);
}
