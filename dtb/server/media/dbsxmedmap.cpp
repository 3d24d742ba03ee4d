// Media lookup and association. The device side names a medium by what it reads from it or
// from the library (the unique id of its header, its barcode or its serial number). The
// lookup takes its candidates from the media key index and checks each as the walk over the
// containers below home would meet it; where only that walk can tell (no index, links, two
// media with the key), it walks. Key stores and lookups run with the caller's own rights,
// never the engine's.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxlink_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/thread.h"
#include "sup/txtutil.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t MAP_OPERATION = kHeader;
constexpr uint32_t MAP_UNIQUE_ID = 32;
constexpr uint32_t MAP_TEXT = 48;
constexpr uint32_t MAP_MEDIA_ID = 112;
constexpr uint32_t MAP_ENCRYPTION_TEXT1 = 128;
constexpr uint32_t MAP_ENCRYPTION_TEXT2 = 512;
constexpr uint32_t MAP_ENCRYPTION_WORD2 = 1024;
constexpr uint32_t MAP_ENCRYPTION_WORD1 = 1028;
constexpr uint32_t MAP_REQUEST_BYTES = 1032;
constexpr uint32_t MAP_REPLY_BYTES = MAP_MEDIA_ID + 16;

enum Operation : uint32_t {
  MAP_UNIQUE = 0,
  ASSOCIATE_UNIQUE = 1,
  MAP_BARCODE = 2,
  ASSOCIATE_BARCODE = 3,
  MAP_SERIAL = 4,
  ASSOCIATE_SERIAL = 5,
  ASSOCIATE_ENCRYPTION = 6,
};

// The containers below home that may hold media: home, user and group containers, job and
// action media, backup, format, import and copy jobs, media containers.
constexpr uint32_t kMediaHolders[] = {0x300, 0x301, 0x302, 0x320, 0x321, 0x340,
                                      0x350, 0x351, 0x35D, 0x35E, 0x360};

// A media property, wiped when it goes: it may carry a medium's passphrase.
struct MediaProperty {
  uint8_t bytes[DTB_MEDIA_PROPERTY_BYTES] = {};
  ~MediaProperty() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Whether a key text of a media property (terminated inside its field, or filling it) is the
// key, byte for byte; the walk compares every medium's field without copying it.
bool SameKey(const uint8_t* field, const char* key) {
  const size_t length = ::strnlen(reinterpret_cast<const char*>(field), DTB_MEDIA_KEY_TEXT_BYTES);
  return length == std::strlen(key) && std::memcmp(field, key, length) == 0;
}

SVC_GUID UniqueIdOf(const MediaProperty& property) {
  return DtbGetObjectId(property.bytes + DTB_MEDIA_UNIQUE_ID_AT);
}

bool IsZero(const SVC_GUID& id) {
  return (id.data[0] | id.data[1] | id.data[2] | id.data[3]) == 0;
}

struct Search {
  const char* barcode;
  const char* serial;
  const SVC_GUID* uniqueId;
  bool found;
  SVC_GUID mediaId;
};

bool Matches(const Search& search, const MediaProperty& property) {
  const SVC_GUID unique = UniqueIdOf(property);
  if (IsZero(unique)) return false;
  if (search.barcode != nullptr)
    return SameKey(property.bytes + DTB_MEDIA_BARCODE_AT, search.barcode);
  if (search.serial != nullptr) return SameKey(property.bytes + DTB_MEDIA_SERIAL_AT, search.serial);
  return SvcCompareGuid(&unique, search.uniqueId) == 0;
}

uint32_t FindMediaCallback(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  auto* search = static_cast<Search*>(data->value.pointer);
  if (object->classId == OBJ_MEDIA) {
    MediaProperty property;
    const uint32_t status = DtbClsGetProperty(request, &object->objectId, DTB_MEDIA_PROPERTY,
                                              DTB_MEDIA_PROPERTY_BYTES, 0, property.bytes);
    // A medium not yet given its property carries no key; its 64 would end the walk of its
    // container and hide the media after it.
    if (status == SVC_NOT_FOUND) return SVC_OK;
    if (status != SVC_OK) return status;
    if (!Matches(*search, property)) return SVC_OK;
    search->found = true;
    search->mediaId = object->objectId;
    return 2;  // stops the enumeration, which then answers 0
  }
  for (const uint32_t holder : kMediaHolders) {
    if (object->classId == holder) return SVC_OK;
  }
  return DTB_STATUS_SKIP_SUBTREE;
}

}  // namespace

uint32_t PrvWalkForMedia(const _tagDTBRQU* request, const char* barcode, const char* serial,
                         const SVC_GUID* uniqueId, SVC_GUID* mediaId) {
  if (request == nullptr || mediaId == nullptr) return SVC_BAD_ARGUMENT;
  if (barcode == nullptr && serial == nullptr && uniqueId == nullptr) return SVC_BAD_ARGUMENT;
  if (barcode != nullptr && barcode[0] == 0) return SVC_BAD_ARGUMENT;
  if (serial != nullptr && serial[0] == 0) return SVC_NOT_FOUND;
  Search search{barcode, serial, uniqueId, false, {}};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &search;
  const uint32_t status = DtbClsEnumObject(request, &DtbWellKnownIds().home,
                                           DTB_ENUM_PRIVATE_CURSOR, FindMediaCallback, &data);
  if (status != SVC_OK) return status;
  if (!search.found) return SVC_NOT_FOUND;
  *mediaId = search.mediaId;
  return SVC_OK;
}

namespace {

bool IsHolder(uint32_t classId) {
  for (const uint32_t holder : kMediaHolders) {
    if (classId == holder) return true;
  }
  return false;
}

bool HiddenFromWalk(const _tagDTBOBJECT& object) {
  return (object.flags & DTB_OBJECT_FLAG_HIDDEN) != 0 && SvcIsDebugBuild() == 0;
}

// What a check of one candidate found.
enum class Reach { SEEN, UNSEEN, UNSURE };

// Whether any link points at the object: through one the walk may meet it on another path.
Reach LinkedTo(const _tagDTBRQU* request, const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> list(DTB_LINK_LIST_BYTES);
  if (DtbClsGetProperty(request, &id, DTB_PROPERTY_LINK_LIST, DTB_LINK_LIST_BYTES,
                        DTB_OPTION_UNCHECKED, list.data()) != SVC_OK)
    return Reach::UNSURE;
  for (uint32_t slot = 0; slot < DTB_LINK_SLOTS; ++slot) {
    const SVC_GUID link = DtbGetObjectId(list.data() + 16 * slot);
    if (EntCheckObjectId(&link) == SVC_OK) return Reach::UNSURE;
  }
  return Reach::SEEN;
}

// Whether the walk from home would meet the candidate as a matching medium: the caller sees
// it and every container on its way up to home, each passes the view's filter and the hidden
// rule of the child walk, each is a container the walk descends into, and no link leads into
// that chain (the walk would follow it, so the answer is left to the walk). A candidate
// whose record cannot be read is unsure as well: the walk reports what it meets.
Reach CheckCandidate(const _tagDTBRQU* request, const Search& search, const SVC_GUID& home,
                     const SVC_GUID& candidate, SVC_GUID* foundId) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(request, &candidate, 0, &object);
  if (status == DTB_STATUS_NO_RIGHTS || status == SVC_NOT_FOUND) return Reach::UNSEEN;
  if (status != SVC_OK) return Reach::UNSURE;
  if (object.classId != OBJ_MEDIA || (object.flags & DTB_OBJECT_FLAG_LINK) != 0)
    return Reach::UNSEEN;
  if (HiddenFromWalk(object) || !PrvPassesViewFilter(request, object)) return Reach::UNSEEN;
  MediaProperty property;
  status = DtbClsGetProperty(request, &object.objectId, DTB_MEDIA_PROPERTY,
                             DTB_MEDIA_PROPERTY_BYTES, 0, property.bytes);
  if (status != SVC_OK) return Reach::UNSURE;
  if (!Matches(search, property)) return Reach::UNSEEN;
  *foundId = object.objectId;
  // Up to the catalog's root: a link to any object above the medium may lead the walk to it.
  bool reachedHome = false;
  for (uint32_t depth = 0; depth < DTB_MAX_OBJECT_DEPTH; ++depth) {
    const Reach linked = LinkedTo(request, object.objectId);
    if (linked != Reach::SEEN) return linked;
    if (object.objectId.data[3] == home.data[3]) reachedHome = true;
    if (EntCheckObjectId(&object.parentObjectId) != SVC_OK)
      return reachedHome ? Reach::SEEN : Reach::UNSEEN;
    const SVC_GUID parentId = object.parentObjectId;
    // The catalog's root names itself as its parent.
    if (parentId.data[3] == object.objectId.data[3])
      return reachedHome ? Reach::SEEN : Reach::UNSEEN;
    if (reachedHome) {
      DTBOBJ_PRI primary{};
      if (DtbClsReadPrimary(request, &parentId, &primary) != SVC_OK) return Reach::UNSURE;
      object.objectId = parentId;
      object.parentObjectId = primary.parentObjectId;
      continue;
    }
    status = DtbClsGetObject(request, &parentId, 0, &object);
    if (status == DTB_STATUS_NO_RIGHTS) return Reach::UNSEEN;
    if (status != SVC_OK) return Reach::UNSURE;
    if ((object.flags & DTB_OBJECT_FLAG_CONTAINER) == 0) return Reach::UNSURE;
    if (object.objectId.data[3] == home.data[3]) continue;
    // Media are walked into; a medium above holds its own key, so the walk may stop there.
    if (object.classId == OBJ_MEDIA) return Reach::UNSURE;
    if (!IsHolder(object.classId) || HiddenFromWalk(object) ||
        !PrvPassesViewFilter(request, object))
      return Reach::UNSEEN;
  }
  return Reach::UNSURE;
}

// The index's answer: 64 when no candidate is met, the one met, and false where only the walk
// can tell (no index, a view of its own records, two candidates or one that is unsure).
bool FindByIndex(const _tagDTBRQU* request, const Search& search, uint32_t* status,
                 SVC_GUID* mediaId) SUP_REQUIRES(PrvDatabaseLock()) {
  if (PrvIsVirtualView(request)) return false;
  std::vector<SVC_GUID> candidates;
  uint8_t unique[16] = {};
  bool known = false;
  if (search.barcode != nullptr) {
    known = PrvMediaIndexCandidates(DtbMediaKey::BARCODE, search.barcode, &candidates);
  } else if (search.serial != nullptr) {
    known = PrvMediaIndexCandidates(DtbMediaKey::SERIAL, search.serial, &candidates);
  } else {
    for (int word = 0; word < 4; ++word)
      bytes::PutU32(unique + 4 * word, search.uniqueId->data[word]);
    known = PrvMediaIndexCandidates(DtbMediaKey::UNIQUE_ID, unique, &candidates);
  }
  if (!known) return false;
  // The walk's first step: home as the caller sees it.
  SVC_GUID home = DtbWellKnownIds().home;
  SUP_IGNORE_STATUS(DtbClsNormalizeObjectId(request, &home));
  _tagDTBOBJECT root{};
  *status = DtbClsGetObject(request, &home, 0, &root);
  if (*status != SVC_OK) return true;
  if ((root.flags & DTB_OBJECT_FLAG_CONTAINER) == 0 || (root.flags & DTB_OBJECT_FLAG_LINK) != 0)
    return false;
  home = root.objectId;
  uint32_t met = 0;
  for (const SVC_GUID& candidate : candidates) {
    SVC_GUID found{};
    switch (CheckCandidate(request, search, home, candidate, &found)) {
      case Reach::UNSURE:
        return false;
      case Reach::SEEN:
        if (++met > 1) return false;
        *mediaId = found;
        break;
      case Reach::UNSEEN:
        break;
    }
  }
  *status = met == 1 ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
  return true;
}

uint32_t LclFindMedia(const _tagDTBRQU* request, const char* barcode, const char* serial,
                      const SVC_GUID* uniqueId, SVC_GUID* mediaId) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || mediaId == nullptr) return SVC_BAD_ARGUMENT;
  if (barcode == nullptr && serial == nullptr && uniqueId == nullptr) return SVC_BAD_ARGUMENT;
  if (barcode != nullptr && barcode[0] == 0) return SVC_BAD_ARGUMENT;
  if (serial != nullptr && serial[0] == 0) return SVC_NOT_FOUND;
  const Search search{barcode, serial, uniqueId, false, {}};
  uint32_t status = SVC_OK;
  SVC_GUID found{};
  if (FindByIndex(request, search, &status, &found)) {
    if (status == SVC_OK) *mediaId = found;
    return status;
  }
  return PrvWalkForMedia(request, barcode, serial, uniqueId, mediaId);
}

// Reads the medium's media property, lets `change` alter it and writes it back; the caller
// needs the modify right on the medium.
template <typename Change>
uint32_t ChangeMediaProperty(const _tagDTBRQU* request, const SVC_GUID* mediaId, Change change)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || mediaId == nullptr) return SVC_BAD_ARGUMENT;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  SVC_GUID id = *mediaId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  status = DtbClsReadPrimaryCheckRights(request, &id, DTB_RIGHT_MODIFY, &primary, &rights);
  if (status != SVC_OK) return status;
  MediaProperty property;
  status = DtbClsGetProperty(request, &id, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES, 0,
                             property.bytes);
  if (status != SVC_OK) return status;
  status = change(property.bytes);
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(request, &id, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES, 0,
                           property.bytes);
}

// The text up to its terminator, at most the field less its terminator; the rest is cleared.
uint32_t StoreKeyText(uint8_t* field, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  const size_t length = ::strnlen(text, DTB_MEDIA_KEY_TEXT_BYTES);
  if (length >= DTB_MEDIA_KEY_TEXT_BYTES) return SVC_BAD_ARGUMENT;
  std::memset(field, 0, DTB_MEDIA_KEY_TEXT_BYTES);
  std::memcpy(field, text, length);
  return SVC_OK;
}

}  // namespace

uint32_t DtbClsMapMediaUniqueId(const _tagDTBRQU* request, const SVC_GUID* uniqueId,
                                SVC_GUID* mediaId) {
  if (uniqueId == nullptr) return SVC_BAD_ARGUMENT;
  return LclFindMedia(request, nullptr, nullptr, uniqueId, mediaId);
}

uint32_t DtbClsMapMediaBarCode(const _tagDTBRQU* request, const char* barcode, SVC_GUID* mediaId) {
  if (barcode == nullptr) return SVC_BAD_ARGUMENT;
  return LclFindMedia(request, barcode, nullptr, nullptr, mediaId);
}

uint32_t DtbClsMapMediaSerialNumber(const _tagDTBRQU* request, const char* serial,
                                    SVC_GUID* mediaId) {
  if (serial == nullptr) return SVC_BAD_ARGUMENT;
  return LclFindMedia(request, nullptr, serial, nullptr, mediaId);
}

uint32_t DtbClsAssociateMediaUniqueId(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                      const SVC_GUID* uniqueId) {
  if (uniqueId == nullptr) return SVC_BAD_ARGUMENT;
  return ChangeMediaProperty(request, mediaId, [&](uint8_t* bytes) {
    for (int word = 0; word < 4; ++word)
      bytes::PutU32(bytes + DTB_MEDIA_UNIQUE_ID_AT + 4 * word, uniqueId->data[word]);
    return uint32_t{SVC_OK};
  });
}

uint32_t DtbClsAssociateMediaBarCode(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                     const char* barcode) {
  return ChangeMediaProperty(request, mediaId, [&](uint8_t* bytes) {
    return StoreKeyText(bytes + DTB_MEDIA_BARCODE_AT, barcode);
  });
}

uint32_t DtbClsAssociateMediaSerialNumber(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                          const char* serial) {
  return ChangeMediaProperty(request, mediaId, [&](uint8_t* bytes) {
    return StoreKeyText(bytes + DTB_MEDIA_SERIAL_AT, serial);
  });
}

uint32_t DtbClsAssociateEncryptedMediaInfo(const _tagDTBRQU* request, const SVC_GUID* mediaId,
                                           uint32_t word1, const void* text1, uint32_t length1,
                                           const void* text2, uint32_t length2, uint32_t word2) {
  if (length1 > DTB_MEDIA_ENCRYPTION_TEXT1_BYTES || length2 > DTB_MEDIA_ENCRYPTION_TEXT2_BYTES ||
      (text1 == nullptr && length1 != 0) || (text2 == nullptr && length2 != 0))
    return SVC_BAD_ARGUMENT;
  return ChangeMediaProperty(request, mediaId, [&](uint8_t* bytes) {
    bytes::PutU32(bytes + DTB_MEDIA_ENCRYPTION_WORD1_AT, word1);
    bytes::PutU32(bytes + DTB_MEDIA_ENCRYPTION_WORD2_AT, word2);
    if (length1 != 0) std::memcpy(bytes + DTB_MEDIA_ENCRYPTION_TEXT1_AT, text1, length1);
    if (length2 != 0) std::memcpy(bytes + DTB_MEDIA_ENCRYPTION_TEXT2_AT, text2, length2);
    return uint32_t{SVC_OK};
  });
}

namespace {

// One map or associate operation of the request, by its code.
uint32_t MapOrAssociate(const _tagDTBRQU* request, uint32_t operation, SVC_GUID* uniqueId,
                        SVC_GUID* mediaId, const char* text, uint8_t* packet)
    SUP_REQUIRES(PrvDatabaseLock()) {
  switch (operation) {
    case MAP_UNIQUE:
      return DtbClsMapMediaUniqueId(request, uniqueId, mediaId);
    case ASSOCIATE_UNIQUE:
      return DtbClsAssociateMediaUniqueId(request, mediaId, uniqueId);
    case MAP_BARCODE:
      return DtbClsMapMediaBarCode(request, text, mediaId);
    case ASSOCIATE_BARCODE:
      return DtbClsAssociateMediaBarCode(request, mediaId, text);
    case MAP_SERIAL:
      return DtbClsMapMediaSerialNumber(request, text, mediaId);
    case ASSOCIATE_SERIAL:
      return DtbClsAssociateMediaSerialNumber(request, mediaId, text);
    case ASSOCIATE_ENCRYPTION:
      return DtbClsAssociateEncryptedMediaInfo(
          request, mediaId, bytes::GetU32(packet + MAP_ENCRYPTION_WORD1),
          packet + MAP_ENCRYPTION_TEXT1, DTB_MEDIA_ENCRYPTION_TEXT1_BYTES,
          packet + MAP_ENCRYPTION_TEXT2, DTB_MEDIA_ENCRYPTION_TEXT2_BYTES,
          bytes::GetU32(packet + MAP_ENCRYPTION_WORD2));
    default:
      return SVC_NOT_HANDLED;
  }
}

}  // namespace

uint32_t PrvRpl_DTB_MEDIA_MAP_ASSOC(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  if (length < MAP_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t operation = bytes::GetU32(packet + MAP_OPERATION);
  SVC_GUID uniqueId = DtbGetObjectId(packet + MAP_UNIQUE_ID);
  SvcByteOrder_Guid(&uniqueId);
  SVC_GUID mediaId = DtbGetObjectId(packet + MAP_MEDIA_ID);
  DtbClsByteOrder_ObjId(&mediaId);
  char text[DTB_MEDIA_KEY_TEXT_BYTES + 1] = {};
  std::memcpy(text, packet + MAP_TEXT, DTB_MEDIA_KEY_TEXT_BYTES);
  SUP_IGNORE_STATUS(SvcTrim(text));
  // The caller's own login, whatever view the body names: no view is used.
  const _tagDTBRQU request{connection, 0, nullptr};
  uint32_t status = SVC_OK;
  {
    PrvDatabaseGuard lock;
    status = lock.held() ? MapOrAssociate(&request, operation, &uniqueId, &mediaId, text, packet)
                         : lock.status();
  }
  // The secrets of the request go as soon as they are stored.
  OPENSSL_cleanse(packet + MAP_ENCRYPTION_TEXT1,
                  DTB_MEDIA_ENCRYPTION_TEXT1_BYTES + DTB_MEDIA_ENCRYPTION_TEXT2_BYTES);
  OPENSSL_cleanse(text, sizeof text);
  uint8_t* reply = nullptr;
  const uint32_t grown = SvcResizeConnectionBuffer(connection, MAP_REPLY_BYTES, &reply);
  if (grown != SVC_OK) return grown;
  std::memset(reply + kHeader, 0, MAP_REPLY_BYTES - kHeader);
  DtbClsByteOrder_ObjId(&mediaId);
  for (int word = 0; word < 4; ++word)
    bytes::PutU32(reply + MAP_MEDIA_ID + 4 * word, mediaId.data[word]);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, MAP_REPLY_BYTES));
  return status;
}
