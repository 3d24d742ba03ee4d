// The entry record's codec and that of the metadata attributes (ofsrec.h).
#include "ofsrec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ofs_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace ofs {

// Writes the fields at fixed offsets that DecodeEntry reads back, so a change to one must be
// matched in the other. Nothing is checked here: a mode with bits beyond kModeBits, or nanoseconds
// of a second or more, is written as given and then refused by DecodeEntry.
void EncodeEntry(const EntryRecord& record, uint8_t* out) {
  std::memset(out, 0, kRecordBytes);
  bytes::PutU32(out, kRecordSignature);
  bytes::PutU32(out + 4, kRecordBytes);
  bytes::PutU32(out + 8, record.classId);
  bytes::PutU32(out + 12, record.mode);
  bytes::PutU32(out + 16, record.owner);
  bytes::PutU32(out + 20, record.group);
  bytes::PutU64(out + 24, record.payload);
  // A time before 1970 is negative and goes out as its two's-complement bits: -1 is stored as
  // eight 0xFF bytes, and the cast in DecodeEntry turns them back into -1.
  bytes::PutU64(out + 32, static_cast<uint64_t>(record.accessSeconds));
  bytes::PutU64(out + 40, static_cast<uint64_t>(record.writeSeconds));
  bytes::PutU32(out + 48, record.accessNanoseconds);
  bytes::PutU32(out + 52, record.writeNanoseconds);
  bytes::PutU64(out + 56, record.device);
}

uint32_t DecodeEntry(const uint8_t* bytes, size_t size, EntryRecord* record) {
  // The size is tested first, so a short buffer is refused before its signature is read. A larger
  // size passes, since digest and payload follow the record.
  if (size < kRecordBytes || bytes::GetU32(bytes) != kRecordSignature ||
      bytes::GetU32(bytes + 4) != kRecordBytes) {
    return kStatusBadRecord;
  }
  // Decoding goes into a local, so the caller's record stays as it was when a check below fails.
  EntryRecord decoded;
  decoded.classId = bytes::GetU32(bytes + 8);
  decoded.mode = bytes::GetU32(bytes + 12);
  decoded.owner = bytes::GetU32(bytes + 16);
  decoded.group = bytes::GetU32(bytes + 20);
  decoded.payload = bytes::GetU64(bytes + 24);
  decoded.accessSeconds = static_cast<int64_t>(bytes::GetU64(bytes + 32));
  decoded.writeSeconds = static_cast<int64_t>(bytes::GetU64(bytes + 40));
  decoded.accessNanoseconds = bytes::GetU32(bytes + 48);
  decoded.writeNanoseconds = bytes::GetU32(bytes + 52);
  decoded.device = bytes::GetU64(bytes + 56);
  // File-type bits count as a bad mode: 0644 passes, 0100644 does not. The payload is limited for
  // symbolic links alone, where 4095 bytes pass and 4096 are refused.
  if ((decoded.mode & ~uint32_t{kModeBits}) != 0 ||
      decoded.accessNanoseconds >= kNanosecondsPerSecond ||
      decoded.writeNanoseconds >= kNanosecondsPerSecond ||
      (decoded.classId == OFS_CLASS_SYMLINK && decoded.payload > kMaxLinkBytes)) {
    return kStatusBadRecord;
  }
  *record = decoded;
  return 0;
}

namespace {

constexpr uint16_t kAclKinds[] = {kAclOwner, kAclUser, kAclOwningGroup,
                                  kAclGroup, kAclMask, kAclOthers};
constexpr uint16_t kAclPermissions = 7;

uint32_t PutBytes(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const std::vector<uint8_t>& bytes) {
  return SvcPutTagBytes(buffer, tag, static_cast<uint32_t>(bytes.size()), bytes.data());
}

// A text with its terminating zero; an empty one is not recorded.
uint32_t PutText(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, const std::string& text) {
  if (text.empty()) return SVC_OK;
  return SvcPutTagBytes(buffer, tag, static_cast<uint32_t>(text.size() + 1), text.c_str());
}

// Three entries give 24 bytes. An empty list would give an attribute of length 0, which
// DecodeAccessList refuses, so PutMetadata calls this for non-empty lists only.
std::vector<uint8_t> EncodeAccessList(const std::vector<AccessEntry>& entries) {
  std::vector<uint8_t> bytes(entries.size() * kAccessEntryBytes);
  uint8_t* at = bytes.data();
  for (const AccessEntry& entry : entries) {
    bytes::PutU16(at, entry.kind);
    bytes::PutU16(at + 2, entry.permissions);
    bytes::PutU32(at + 4, entry.id);
    at += kAccessEntryBytes;
  }
  return bytes;
}

bool NamedKind(uint16_t kind) {
  return kind == kAclUser || kind == kAclGroup;
}

// A list that is already filled marks a second attribute of the same tag. That test is reliable
// because a length of 0 is refused, so a decoded list holds at least one entry. A length of 20
// fails, as it leaves 4 bytes over. On failure, entries read so far stay in the list; GetMetadata
// then drops the whole result.
uint32_t DecodeAccessList(const uint8_t* data, uint32_t length, std::vector<AccessEntry>* entries) {
  if (length == 0 || length % kAccessEntryBytes != 0 || !entries->empty()) return kStatusBadRecord;
  for (uint32_t at = 0; at < length; at += kAccessEntryBytes) {
    AccessEntry entry;
    entry.kind = bytes::GetU16(data + at);
    entry.permissions = bytes::GetU16(data + at + 2);
    entry.id = bytes::GetU32(data + at + 4);
    // The kind must equal one of the listed values; a combination of two, such as 0x03, is
    // refused.
    const bool known =
        std::find(std::begin(kAclKinds), std::end(kAclKinds), entry.kind) != std::end(kAclKinds);
    if (!known || entry.permissions > kAclPermissions ||
        (!NamedKind(entry.kind) && entry.id != kNoQualifier)) {
      return kStatusBadRecord;
    }
    entries->push_back(entry);
  }
  return SVC_OK;
}

// The order of the tests keeps the unsigned subtractions from wrapping: length is at least 4
// before 4 is taken off, and the name fits before its length is taken off too. With length 14 and
// a name of 8, the value is the last 2 bytes.
uint32_t DecodeAttribute(const uint8_t* data, uint32_t length, Metadata* metadata) {
  if (length < 4) return kStatusBadRecord;
  const uint32_t name = bytes::GetU32(data);
  if (name == 0 || name > kMaxAttributeName || name > length - 4 ||
      length - 4 - name > kMaxAttributeValue) {
    return kStatusBadRecord;
  }
  const char* text = reinterpret_cast<const char*>(data + 4);
  // A zero is refused in the name but allowed in the value, whose length comes from the attribute
  // and not from a terminator.
  if (std::memchr(text, 0, name) != nullptr) return kStatusBadRecord;
  metadata->attributes.push_back(
      ExtendedAttribute{std::string(text, name), std::string(text + name, length - 4 - name)});
  return SVC_OK;
}

// A terminated text of 1 to `limit` bytes, with no zero before its end, standing once.
uint32_t DecodeText(const uint8_t* data, uint32_t length, uint32_t limit, std::string* text) {
  // The limit leaves out the terminator, so a limit of 255 admits a length of 256. Refusing an
  // empty text also lets a non-empty string stand for "already seen".
  if (!text->empty() || length < 2 || length > limit + 1 || data[length - 1] != 0 ||
      std::memchr(data, 0, length - 1) != nullptr) {
    return kStatusBadRecord;
  }
  text->assign(reinterpret_cast<const char*>(data), length - 1);
  return SVC_OK;
}

// A flag records that a link was seen, because device 0, inode 0 and role kData are also the
// defaults and could not show it.
uint32_t DecodeLink(const uint8_t* data, uint32_t length, Metadata* metadata) {
  if (metadata->linked || length != kHardLinkBytes) return kStatusBadRecord;
  const uint32_t role = bytes::GetU32(data + 16);
  // The role is checked as a number before the cast, so the enum never holds a value without a
  // name.
  if (role > static_cast<uint32_t>(LinkRole::kLaterName)) return kStatusBadRecord;
  metadata->linked = true;
  metadata->link.device = bytes::GetU64(data);
  metadata->link.inode = bytes::GetU64(data + 8);
  metadata->link.role = static_cast<LinkRole>(role);
  return SVC_OK;
}

uint32_t DecodeTag(uint32_t tag, const uint8_t* data, uint32_t length, Metadata* metadata) {
  switch (tag) {
    case kTagExtendedAttribute:
      return DecodeAttribute(data, length, metadata);
    case kTagAccessList:
      return DecodeAccessList(data, length, &metadata->access);
    case kTagDefaultAccessList:
      return DecodeAccessList(data, length, &metadata->defaults);
    case kTagSecurityLabel:
      return DecodeText(data, length, kMaxLabelBytes, &metadata->label);
    case kTagHardLink:
      return DecodeLink(data, length, metadata);
    case kTagOwnerName:
      return DecodeText(data, length, kMaxOwnerName, &metadata->ownerName);
    case kTagGroupName:
      return DecodeText(data, length, kMaxOwnerName, &metadata->groupName);
    // An unknown tag is accepted and leaves no trace in the metadata, so MetadataDigest does not
    // cover it.
    default:
      return SVC_OK;
  }
}

}  // namespace

// The order of the puts is part of the format, since MetadataDigest hashes these bytes: moving one
// would change the digest of metadata that has not changed. Extended attributes go out in the
// order of the vector, so the same set in another order gives another digest. After a failure,
// attributes already put remain in the buffer.
uint32_t PutMetadata(const Metadata& metadata, SVC_ATTRIBUTE_BUFFER** buffer) {
  uint32_t status = SVC_OK;
  for (const ExtendedAttribute& attribute : metadata.attributes) {
    std::vector<uint8_t> bytes(4 + attribute.name.size() + attribute.value.size());
    bytes::PutU32(bytes.data(), static_cast<uint32_t>(attribute.name.size()));
    std::memcpy(bytes.data() + 4, attribute.name.data(), attribute.name.size());
    std::memcpy(bytes.data() + 4 + attribute.name.size(), attribute.value.data(),
                attribute.value.size());
    status = PutBytes(buffer, kTagExtendedAttribute, bytes);
    if (status != SVC_OK) return status;
  }
  if (!metadata.access.empty()) {
    status = PutBytes(buffer, kTagAccessList, EncodeAccessList(metadata.access));
    if (status != SVC_OK) return status;
  }
  if (!metadata.defaults.empty()) {
    status = PutBytes(buffer, kTagDefaultAccessList, EncodeAccessList(metadata.defaults));
    if (status != SVC_OK) return status;
  }
  status = PutText(buffer, kTagSecurityLabel, metadata.label);
  if (status != SVC_OK) return status;
  if (metadata.linked) {
    std::vector<uint8_t> bytes(kHardLinkBytes);
    bytes::PutU64(bytes.data(), metadata.link.device);
    bytes::PutU64(bytes.data() + 8, metadata.link.inode);
    bytes::PutU32(bytes.data() + 16, static_cast<uint32_t>(metadata.link.role));
    status = PutBytes(buffer, kTagHardLink, bytes);
    if (status != SVC_OK) return status;
  }
  status = PutText(buffer, kTagOwnerName, metadata.ownerName);
  if (status != SVC_OK) return status;
  return PutText(buffer, kTagGroupName, metadata.groupName);
}

// Reading starts at the first attribute wherever the cursor stood, and moves the cursor. A failed
// seek returns its own status, while later failures become kStatusBadRecord.
uint32_t GetMetadata(SVC_ATTRIBUTE_BUFFER* buffer, Metadata* metadata) {
  uint32_t status = SvcSeekToStart(buffer);
  if (status != SVC_OK) return status;
  Metadata found;
  for (;;) {
    uint32_t tag = 0;
    uint32_t length = 0;
    status = SvcPeekAtNextTag(buffer, &tag, &length);
    // This is the loop's one regular end; other failures of the peek mean a damaged record.
    if (status == SVC_NO_ATTRIBUTE) break;
    if (status != SVC_OK) return kStatusBadRecord;
    void* data = nullptr;
    status = SvcGetTagPtr(buffer, &data);
    if (status == SVC_OK)
      status = DecodeTag(tag, static_cast<const uint8_t*>(data), length, &found);
    // The skip comes after decoding and brings the next attribute under the peek.
    if (status == SVC_OK) status = SvcSkipTag(buffer);
    if (status != SVC_OK) return kStatusBadRecord;
  }
  // Puts leave no bytes after the last attribute.
  if (buffer->cursor != buffer->usedLength) return kStatusBadRecord;
  *metadata = std::move(found);
  return SVC_OK;
}

// Encodes into a buffer of its own through PutMetadata, so the hash covers tags and lengths as
// well as values. The digest is written only once all steps have succeeded.
uint32_t MetadataDigest(const Metadata& metadata, char* digest) {
  SVC_ATTRIBUTE_BUFFER* encoded = nullptr;
  uint32_t status = SvcAllocateAttributeBuffer(&encoded);
  if (status != SVC_OK) return status;
  status = PutMetadata(metadata, &encoded);
  std::vector<uint8_t> bytes(status == SVC_OK ? encoded->usedLength : 0);
  uint32_t copied = 0;
  // With nothing encoded the read is left out, and the digest is the SHA-1 of zero bytes.
  if (status == SVC_OK && !bytes.empty()) {
    status = SvcRawReadFromAttributeBuffer(encoded, 0, encoded->usedLength, bytes.data(), &copied);
  }
  // Released before the status is looked at, so a failed put or read frees the buffer too.
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(encoded));
  if (status != SVC_OK) return status;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes, thus 40 digits; the length test keeps the loop below within the caller's
  // kDigestBytes.
  if (EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha1(), nullptr) != 1 ||
      length * 2 != kDigestBytes) {
    return SVC_BAD_ARGUMENT;
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int at = 0; at < length; ++at) {
    // The high half comes first: 0xA3 becomes "a3".
    digest[2 * at] = kHex[sum[at] >> 4];
    digest[2 * at + 1] = kHex[sum[at] & 0xF];
  }
  return SVC_OK;
}

}  // namespace ofs
