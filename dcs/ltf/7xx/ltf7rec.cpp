// Codecs and builders of the version 7 records, the media header decode and the media
// password check.
#include "ltf7rec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "dcs/media.h"
#include "sup/bytes.h"
#include "sup/scramble.h"
#include "sup/secret.h"
#include "sup/status.h"

namespace {

// The check text starts with this tag, and Lf7CheckPassword uses its presence to tell a derived
// hash from a medium that holds the stored form.
constexpr char kSealTag[] = "$pbkdf2-sha256$";
// sizeof counts the terminator, so one is taken off: the tag is 15 characters.
constexpr uint32_t kSealTagBytes = sizeof(kSealTag) - 1;
constexpr uint32_t kSaltBytes = 8;
constexpr uint32_t kHashBytes = 16;
// Tag, salt digits, a '$' and hash digits: 15 + 16 + 1 + 32 = 64 characters. The assert below
// keeps at least one byte of the 65-byte password field for the terminator.
constexpr uint32_t kSealBytes = kSealTagBytes + 2 * kSaltBytes + 1 + 2 * kHashBytes;
static_assert(kSealBytes < LTF7_PASSWORD_BYTES);
constexpr char kHex[] = "0123456789abcdef";

// A GUID goes out as four 32-bit words, 16 bytes in all, through the same word writer as the other
// fields. GetGuid must read it back in the same grouping.
void PutGuid(uint8_t* at, const SVC_GUID& guid) {
  for (int i = 0; i < 4; ++i) bytes::PutU32(at + 4 * i, guid.data[i]);
}

SVC_GUID GetGuid(const uint8_t* at) {
  SVC_GUID guid{};
  for (int i = 0; i < 4; ++i) guid.data[i] = bytes::GetU32(at + 4 * i);
  return guid;
}

// A text field of the record; false when it does not end inside the field.
bool GetText(const uint8_t* at, uint32_t size, char* text) {
  // The terminator must lie inside the field, or later string calls on the copy would run past it.
  // The whole field is copied, including what follows the terminator.
  if (std::memchr(at, 0, size) == nullptr) return false;
  std::memcpy(text, at, size);
  return true;
}

// Cuts a text that is too long instead of refusing it: at most size - 1 characters go out, 256 for
// the 257-byte name. The zero fill supplies the terminator that GetText insists on and leaves no
// old bytes behind the text.
void PutText(uint8_t* at, uint32_t size, const char* text) {
  size_t length = strnlen(text, size - 1);
  std::memcpy(at, text, length);
  std::memset(at + length, 0, size - length);
}

// Salt and hash, wiped when they go.
struct Seal {
  uint8_t salt[kSaltBytes] = {};
  uint8_t hash[kHashBytes] = {};
  // Runs on every way out of the scope, so the early returns of the callers need no wipe of their
  // own. OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
  ~Seal() { OPENSSL_cleanse(this, sizeof(*this)); }
};

// Reads the salt from `seal` and writes the hash into the same object, so the salt must be in
// place before the call. The hash counts only when this returns true.
bool Derive(const char* text, size_t length, Seal* seal) {
  return PKCS5_PBKDF2_HMAC(text, static_cast<int>(length), seal->salt, kSaltBytes,
                           LTF7_PASSWORD_ITERATIONS, EVP_sha256(), kHashBytes, seal->hash) == 1;
}

// Writes two digits a byte, high half first: 0xA7 becomes "a7". No terminator is added; the
// caller's zeroed field provides it.
void PutHex(char* at, const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    at[2 * i] = kHex[data[i] >> 4];
    at[2 * i + 1] = kHex[data[i] & 0xF];
  }
}

// Reads 2 * count digits and takes lowercase ones only, as PutHex writes them. It stops at the
// first character that is no digit, a terminator included, so a short text is not read past its
// end.
bool GetHex(const char* at, uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < 2 * count; ++i) {
    // strchr also finds the terminator of kHex, so a zero character has to be turned away first or
    // it would pass as a digit of value 16.
    const char* digit = at[i] == 0 ? nullptr : std::strchr(kHex, at[i]);
    if (digit == nullptr) return false;
    uint8_t half = static_cast<uint8_t>(digit - kHex);
    // Even positions set the high half and clear the low one, odd positions add the low half: '3'
    // gives 0x30, then 'c' makes it 0x3C.
    data[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? half << 4 : data[i / 2] | half);
  }
  return true;
}

// Accepts the exact layout that Lf7SealPassword writes. The checks run left to right and each
// stops at a mismatch, so a later character is looked at only when all before it were present. On
// false, `seal` may be partly filled.
bool ParseSeal(const char* field, Seal* seal) {
  if (std::strncmp(field, kSealTag, kSealTagBytes) != 0) return false;
  const char* salt = field + kSealTagBytes;
  if (!GetHex(salt, seal->salt, kSaltBytes) || salt[2 * kSaltBytes] != '$') return false;
  const char* hash = salt + 2 * kSaltBytes + 1;
  // The hash digits must end the text: for a full check text this terminator is at index 15 + 16 +
  // 1 + 32 = 64, the last byte of the field.
  return GetHex(hash, seal->hash, kHashBytes) && hash[2 * kHashBytes] == 0;
}

// Equal texts of a field's size, compared without an early end.
bool SameText(const char* a, const char* b) {
  // Both texts go into zeroed arrays of one size, so the compare covers all 65 bytes whatever the
  // lengths are.
  char left[LTF7_PASSWORD_BYTES] = {};
  char right[LTF7_PASSWORD_BYTES] = {};
  std::memcpy(left, a, strnlen(a, LTF7_PASSWORD_BYTES - 1));
  std::memcpy(right, b, strnlen(b, LTF7_PASSWORD_BYTES - 1));
  // The copy of `b` is cut at 64 characters, so a longer candidate could equal the field by its
  // first 64 alone. The length test refuses it.
  bool same = CRYPTO_memcmp(left, right, sizeof left) == 0 &&
              strnlen(b, LTF7_CANDIDATE_BYTES) < LTF7_PASSWORD_BYTES;
  OPENSSL_cleanse(left, sizeof left);
  OPENSSL_cleanse(right, sizeof right);
  return same;
}

}  // namespace

uint32_t Lf7PutHeader(const LTF7_HEADER& header, uint32_t capacity, uint8_t* bytes) {
  if (capacity < LTF7_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  bytes::PutU32(bytes + 0, LTF7_MAGIC);
  bytes::PutU32(bytes + 4, header.sequence);
  bytes::PutU32(bytes + 8, header.tag);
  bytes::PutU32(bytes + 12, header.bodyLength);
  bytes::PutU32(bytes + 16, header.recordTag);
  bytes::PutU32(bytes + 20, header.logStrId);
  bytes::PutU32(bytes + 24, header.phyStrId);
  bytes::PutU32(bytes + 28, header.compType);
  bytes::PutU32(bytes + 32, header.word32);
  bytes::PutU32(bytes + 36, header.cmpSize);
  bytes::PutU32(bytes + 40, header.uncSize);
  bytes::PutU64(bytes + 44, header.offset);
  bytes::PutU32(bytes + 52, header.buildVersion);
  bytes::PutU32(bytes + 56, header.revision);
  bytes::PutU32(bytes + 60, header.word60);
  return SVC_OK;
}

uint32_t Lf7GetHeader(const uint8_t* bytes, uint32_t size, LTF7_HEADER* header) {
  if (size < LTF7_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  // The magic is tested before anything is stored, so a refused header leaves `*header` as it was.
  if (bytes::GetU32(bytes) != LTF7_MAGIC) return LTF_STATUS_BAD_HEADER;
  header->sequence = bytes::GetU32(bytes + 4);
  header->tag = bytes::GetU32(bytes + 8);
  header->bodyLength = bytes::GetU32(bytes + 12);
  header->recordTag = bytes::GetU32(bytes + 16);
  header->logStrId = bytes::GetU32(bytes + 20);
  header->phyStrId = bytes::GetU32(bytes + 24);
  header->compType = bytes::GetU32(bytes + 28);
  header->word32 = bytes::GetU32(bytes + 32);
  header->cmpSize = bytes::GetU32(bytes + 36);
  header->uncSize = bytes::GetU32(bytes + 40);
  header->offset = bytes::GetU64(bytes + 44);
  header->buildVersion = bytes::GetU32(bytes + 52);
  header->revision = bytes::GetU32(bytes + 56);
  header->word60 = bytes::GetU32(bytes + 60);
  return SVC_OK;
}

uint32_t Lf7PutMediaHeader(const LTF7_MEDIA_HEADER& record, uint32_t capacity, uint8_t* bytes) {
  if (capacity < LTF7_MEDIA_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  std::memset(bytes, 0, LTF7_MEDIA_HEADER_BYTES);
  // The only failure is a short capacity, and the larger check above has already excluded that.
  SUP_IGNORE_STATUS(Lf7PutHeader(record.header, capacity, bytes));
  bytes::PutU32(bytes + LTF7_MH_MAGIC, LTF7_BODY_MAGIC);
  PutText(bytes + LTF7_MH_NAME, LTF7_NAME_BYTES, record.name);
  PutText(bytes + LTF7_MH_PASSWORD, LTF7_PASSWORD_BYTES, record.password);
  bytes::PutU32(bytes + LTF7_MH_COMPRESSION, record.compression);
  bytes::PutU32(bytes + LTF7_MH_MODE, record.encryptionMode);
  bytes::PutU32(bytes + LTF7_MH_VALUE_A, record.valueA);
  PutGuid(bytes + LTF7_MH_GUID, record.mediaGuid);
  PutGuid(bytes + LTF7_MH_PREVIOUS, record.previousGuid);
  bytes::PutU32(bytes + LTF7_MH_TIME, record.creationTime);
  bytes::PutU64(bytes + LTF7_MH_VALUE_B, record.valueB);
  bytes::PutU32(bytes + LTF7_MH_TRAILER, LTF7_TRAILER_MAGIC);
  return SVC_OK;
}

uint32_t Lf7GetMediaHeader(const uint8_t* bytes, uint32_t size, LTF7_MEDIA_HEADER* record) {
  if (size < LTF7_MEDIA_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  // The marks at both ends of the body are tested before any field is taken, so a block that is
  // cut off or of another kind is refused early.
  if (bytes::GetU32(bytes + LTF7_MH_MAGIC) != LTF7_BODY_MAGIC ||
      bytes::GetU32(bytes + LTF7_MH_TRAILER) != LTF7_TRAILER_MAGIC) {
    return LTF_STATUS_NOT_RECOGNISED;
  }
  uint32_t status = Lf7GetHeader(bytes, size, &record->header);
  // A missing block magic is reported like a missing body mark, so the caller sees one status for
  // "not this format". By now `*record` may be partly filled and counts only with SVC_OK.
  if (status != SVC_OK) return LTF_STATUS_NOT_RECOGNISED;
  if (!GetText(bytes + LTF7_MH_NAME, LTF7_NAME_BYTES, record->name) ||
      !GetText(bytes + LTF7_MH_PASSWORD, LTF7_PASSWORD_BYTES, record->password)) {
    return LTF_STATUS_NOT_RECOGNISED;
  }
  record->compression = bytes::GetU32(bytes + LTF7_MH_COMPRESSION);
  record->encryptionMode = bytes::GetU32(bytes + LTF7_MH_MODE);
  record->valueA = bytes::GetU32(bytes + LTF7_MH_VALUE_A);
  record->mediaGuid = GetGuid(bytes + LTF7_MH_GUID);
  record->previousGuid = GetGuid(bytes + LTF7_MH_PREVIOUS);
  record->creationTime = bytes::GetU32(bytes + LTF7_MH_TIME);
  record->valueB = bytes::GetU64(bytes + LTF7_MH_VALUE_B);
  return SVC_OK;
}

uint32_t Lf7PutKeyRecord(const LTF7_KEY_RECORD& record, uint32_t capacity, uint8_t* bytes) {
  if (capacity < LTF7_KEY_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  // Header, guard, key and guard cover the record without a gap, 64 + 4 + 952 + 4 = 1024 bytes, so
  // it needs no clearing first.
  SUP_IGNORE_STATUS(Lf7PutHeader(record.header, capacity, bytes));
  bytes::PutU32(bytes + LTF7_KR_GUARD_FRONT, LTF7_GUARD_FRONT);
  std::memcpy(bytes + LTF7_KR_KEY, record.key, LTF7_KEY_BYTES);
  bytes::PutU32(bytes + LTF7_KR_GUARD_BACK, LTF7_GUARD_BACK);
  return SVC_OK;
}

uint32_t Lf7GetKeyRecord(const uint8_t* bytes, uint32_t size, LTF7_KEY_RECORD* record) {
  if (size < LTF7_KEY_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  // The header is decoded first because the revision test reads the result. The key is copied only
  // when both guards around it hold.
  if (Lf7GetHeader(bytes, size, &record->header) != SVC_OK || record->header.revision < 2 ||
      bytes::GetU32(bytes + LTF7_KR_GUARD_FRONT) != LTF7_GUARD_FRONT ||
      bytes::GetU32(bytes + LTF7_KR_GUARD_BACK) != LTF7_GUARD_BACK) {
    return LTF_STATUS_NOT_RECOGNISED;
  }
  std::memcpy(record->key, bytes + LTF7_KR_KEY, LTF7_KEY_BYTES);
  return SVC_OK;
}

uint32_t Lf7SealPassword(const char* storedPassword, uint32_t storedSize, char* field) {
  // Clearing comes first so that a refusal leaves no old text, and so that byte 64 is already the
  // terminator of a full check text.
  std::memset(field, 0, LTF7_PASSWORD_BYTES);
  size_t length = strnlen(storedPassword, storedSize);
  // strnlen returns the full size when it finds no terminator, so this also refuses a `storedSize`
  // of 0.
  if (length == storedSize) return SVC_BAD_ARGUMENT;
  if (length == 0) return SVC_OK;
  Seal seal;
  // The salt must be drawn before the derivation that uses it. As it is new on each call, sealing
  // one password twice gives different fields, and a check has to derive again with the field's
  // salt rather than compare texts.
  if (RAND_bytes(seal.salt, kSaltBytes) != 1 || !Derive(storedPassword, length, &seal)) {
    return SVC_BAD_ARGUMENT;
  }
  std::memcpy(field, kSealTag, kSealTagBytes);
  // Salt digits fill 15 to 30, the '$' is at 31 and hash digits fill 32 to 63. ParseSeal reads the
  // same positions.
  PutHex(field + kSealTagBytes, seal.salt, kSaltBytes);
  field[kSealTagBytes + 2 * kSaltBytes] = '$';
  PutHex(field + kSealTagBytes + 2 * kSaltBytes + 1, seal.hash, kHashBytes);
  return SVC_OK;
}

// Chooses among three forms: revision 0 converts the candidate first, a field that does not parse
// as check text is compared directly, and a check text is compared by derived hash. Each form only
// sets `same`, so all of them reach the wipe of `given` at the end.
uint32_t Lf7CheckPassword(const char* field, uint32_t revision, const char* candidate) {
  // An empty field means no password, so the candidate is not even read.
  if (field[0] == 0) return SVC_OK;
  // The candidate is taken as at most 128 bytes, terminated here whatever its buffer holds.
  char given[LTF7_CANDIDATE_BYTES + 1] = {};
  std::memcpy(given, candidate, strnlen(candidate, LTF7_CANDIDATE_BYTES));
  bool same = false;
  Seal stored;
  if (revision == 0) {
    char encoded[LTF7_CANDIDATE_BYTES] = {};
    // The steps depend on their order: the decoded text is encoded again in the same buffer, and
    // only that result is compared. A failure of either call leaves `same` false, a mismatch.
    same = SvcDecrypt2(encoded, given, sizeof encoded) == SVC_OK && SvcEncrypt(encoded) == SVC_OK &&
           SameText(field, encoded);
    OPENSSL_cleanse(encoded, sizeof encoded);
  } else if (!ParseSeal(field, &stored)) {
    // Media written before the check text hold the stored form.
    same = SameText(field, given);
  } else {
    Seal derived;
    // The hash can only match when it is derived with the medium's own salt.
    std::memcpy(derived.salt, stored.salt, kSaltBytes);
    same = Derive(given, std::strlen(given), &derived) &&
           CRYPTO_memcmp(derived.hash, stored.hash, kHashBytes) == 0;
  }
  OPENSSL_cleanse(given, sizeof given);
  return same ? SVC_OK : LTF_STATUS_PASSWORD_MISMATCH;
}

uint32_t Lf7BuildMediaHeader(const LTF_MEDIA_INFO& info, const char* storedPassword,
                             uint32_t storedSize, uint32_t buildVersion,
                             LTF7_MEDIA_HEADER* record) {
  *record = LTF7_MEDIA_HEADER{};
  size_t nameLength = strnlen(info.name, LTF7_NAME_BYTES);
  // A name without a terminator in its 257 bytes is refused here, whereas PutText would cut it
  // silently.
  if (nameLength == LTF7_NAME_BYTES) return SVC_BAD_ARGUMENT;
  // Sealing can fail, so it comes before the header is filled in.
  uint32_t status = Lf7SealPassword(storedPassword, storedSize, record->password);
  if (status != SVC_OK) return status;
  record->header.tag = LTF7_TAG_MEDIA;
  record->header.bodyLength = LTF7_MEDIA_BODY_BYTES;
  record->header.cmpSize = LTF7_MEDIA_BODY_BYTES;
  record->header.uncSize = LTF7_MEDIA_BODY_BYTES;
  record->header.buildVersion = buildVersion;
  record->header.revision = LTF7_REVISION;
  // Only the characters are copied; the terminator and the rest are zero from the reset above.
  std::memcpy(record->name, info.name, nameLength);
  record->compression = info.compression;
  record->encryptionMode = info.encryptionMode;
  record->valueA = info.valueA;
  record->mediaGuid = info.mediaGuid;
  record->previousGuid = info.previousGuid;
  record->creationTime = info.creationTime;
  record->valueB = info.valueB;
  return SVC_OK;
}

// `key` must point to 952 readable bytes. The guards are not part of the struct; Lf7PutKeyRecord
// adds them.
void Lf7BuildKeyRecord(const uint8_t* key, uint32_t buildVersion, LTF7_KEY_RECORD* record) {
  *record = LTF7_KEY_RECORD{};
  record->header.tag = LTF7_TAG_KEY;
  record->header.bodyLength = LTF7_KEY_BODY_BYTES;
  record->header.cmpSize = LTF7_KEY_BODY_BYTES;
  record->header.uncSize = LTF7_KEY_BODY_BYTES;
  record->header.buildVersion = buildVersion;
  record->header.revision = LTF7_REVISION;
  std::memcpy(record->key, key, LTF7_KEY_BYTES);
}

void Lf7BuildObjectHeader(const LTF_BUFFER& buffer, uint32_t sequence, LTF7_HEADER* header) {
  *header = LTF7_HEADER{};
  // Body length, build version and revision stay 0 for an object; the size of its data travels in
  // cmpSize.
  header->sequence = sequence;
  header->tag = LTF7_TAG_OBJECT;
  header->recordTag = buffer.tag;
  header->logStrId = buffer.logStrId;
  header->phyStrId = buffer.phyStrId;
  header->compType = buffer.compType;
  header->cmpSize = buffer.cmpSize;
  header->uncSize = buffer.uncSize;
  header->offset = buffer.offset;
}

void Lf7BuildContinuation(uint32_t sequence, LTF7_HEADER* header) {
  *header = LTF7_HEADER{};
  header->sequence = sequence;
  header->tag = LTF7_TAG_OBJECT;
  header->recordTag = LTF7_CONTINUATION;
}

uint32_t Lf7BuildBootImageHeader(uint32_t sequence, uint64_t imageBytes, LTF7_HEADER* header) {
  // Rounds up to whole sectors: 5000 bytes are 2 full sectors and a rest of 904, so 3, and the
  // body is 16320 + 3 * 2048 = 22464.
  uint64_t sectors = imageBytes / LTF7_SECTOR_BYTES + (imageBytes % LTF7_SECTOR_BYTES != 0);
  uint64_t body = LTF7_BOOT_AREA_REST + sectors * LTF7_SECTOR_BYTES;
  // Tested in 64 bits before the cast below, which would otherwise drop the high bits. `*header`
  // is untouched on refusal.
  if (body > UINT32_MAX) return SVC_BAD_ARGUMENT;
  *header = LTF7_HEADER{};
  header->sequence = sequence;
  header->tag = LTF7_TAG_BOOT;
  header->bodyLength = static_cast<uint32_t>(body);
  return SVC_OK;
}

// Collects everything in a local and copies it out at the very end, so `*info` keeps its old
// content on any failure. `keyRecord` may be null as long as the medium is not encrypted.
uint32_t Lf7DecodeMediaHeader(const uint8_t* header, uint32_t headerSize, const uint8_t* keyRecord,
                              uint32_t keySize, LTF_MEDIA_INFO* info) {
  LTF7_MEDIA_HEADER record;
  uint32_t status = Lf7GetMediaHeader(header, headerSize, &record);
  if (status != SVC_OK) return LTF_STATUS_NOT_RECOGNISED;
  LTF_MEDIA_INFO decoded{};
  decoded.formatId = LTF7_FORMAT_ID;
  decoded.revision = record.header.revision;
  decoded.segmentSize = LTF7_SEGMENT_BYTES;
  decoded.compression = record.compression;
  // The mode counts from revision 2 on. A revision 1 medium with 1 in that field decodes as 0 and
  // needs no key record, in line with Lf7GetKeyRecord, which refuses revisions below 2.
  decoded.encryptionMode = record.header.revision >= 2 ? record.encryptionMode : 0;
  decoded.valueA = record.valueA;
  decoded.valueB = record.valueB;
  decoded.creationTime = record.creationTime;
  decoded.mediaGuid = record.mediaGuid;
  decoded.previousGuid = record.previousGuid;
  std::memcpy(decoded.name, record.name, LTF7_NAME_BYTES);
  std::memcpy(decoded.password, record.password, LTF7_PASSWORD_BYTES);
  decoded.formatWord1 = 0x30003;
  decoded.formatWord2 = record.header.revision >= 3 ? 128 : 8;
  if (decoded.encryptionMode != 0) {
    LTF7_KEY_RECORD key;
    // An encrypted medium without a valid key record is refused as a whole, not returned without
    // its key.
    if (keyRecord == nullptr || Lf7GetKeyRecord(keyRecord, keySize, &key) != SVC_OK) {
      return LTF_STATUS_NOT_RECOGNISED;
    }
    decoded.hasKey = 1;
    std::memcpy(decoded.key, key.key, LTF7_KEY_BYTES);
  }
  *info = decoded;
  return SVC_OK;
}

// The two sizes are the widths of the caller's format, which may be smaller than the arrays here.
// `previousGuid` is not handed over.
void LtfPutMediaInfo(const LTF_MEDIA_INFO& info, uint32_t nameBytes, uint32_t passwordBytes,
                     DCSMED* media) {
  media->headerRevision = info.revision;
  media->segmentSize = info.segmentSize;
  media->logicalFormat = info.formatId;
  media->compression = info.compression;
  media->formatWord1 = info.formatWord1;
  media->formatWord2 = info.formatWord2;
  media->encryptionMode = info.encryptionMode;
  media->formatValue1 = info.valueA;
  media->formatValue2 = info.valueB;
  media->formatTime = info.creationTime;
  media->mediaGuid = info.mediaGuid;
  // Cleared first so that a shorter name leaves no tail of the one before it.
  std::memset(media->name, 0, sizeof media->name);
  std::memcpy(media->name, info.name, strnlen(info.name, nameBytes));
  // The old password is wiped before the new one goes in. Unlike the name, the new one is copied
  // for its full `passwordBytes` with no search for a terminator, so that count must fit both
  // arrays.
  PrvWipeSecret(media->password, sizeof media->password);
  std::memcpy(media->password, info.password, passwordBytes);
}
