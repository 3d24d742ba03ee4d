// The encryption driver's implementations: their toolkit objects, the key derivation, the
// passphrase check record, context allocation, the configuration page and autodetect.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "crs_int.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// The HMAC wants a real pointer even for an empty passphrase or salt.
constexpr uint8_t kNothing[1] = {};

// Low byte first whatever the host's byte order, so records and salts come out the same
// everywhere: 952 is written as B8 03 00 00.
void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// A plain loop: the optimiser misjudges the size of a field read through a secret buffer
// and would warn of a read past it.
bool Terminated(const char* text, size_t field) {
  // A zero in the last byte still counts. Callers rely on this check before they use strlen on a
  // field, which would otherwise run past its end.
  for (size_t i = 0; i < field; ++i) {
    if (text[i] == 0) return true;
  }
  return false;
}

// The decoded media record holds the medium's passphrase: it lives in a secret buffer.
class MediaRecord {
 public:
  // Unpacks the wire form into the secret buffer and insists that the passphrase text ends inside
  // its field. A record the decoder rejects and an unterminated passphrase both give 6001; a
  // failed allocation keeps its own status.
  [[nodiscard]] uint32_t Decode(const uint8_t* bytes) {
    if (bytes == nullptr) return CRS_STATUS_BAD_ARGUMENT;
    uint32_t status = secret_.Allocate(sizeof(DCSMED));
    if (status != SVC_OK) return status;
    if (DcsClsGet_DCSMED(bytes, DCS_MEDIA_RECORD_BYTES, get()) != SVC_OK ||
        !Terminated(get()->keyText, sizeof get()->keyText)) {
      return CRS_STATUS_BAD_ARGUMENT;
    }
    return SVC_OK;
  }
  // Points into the secret buffer, so use it only after Decode has succeeded and while this object
  // lives.
  DCSMED* get() { return reinterpret_cast<DCSMED*>(secret_.data()); }

 private:
  PrvSecret secret_;
};

// The fields of a check record that passed its size, version and hint checks.
struct CheckFields {
  uint32_t kind;
  uint32_t algorithm;
  uint32_t keyBits;
  // Points into the caller's record, not to a copy, so it is valid only as long as that record is.
  const char* hint;
};

// The size is tested first, which puts all the fixed offsets in range; a longer buffer is
// accepted. Kind, algorithm and key size are handed on as they stand, without a check of their
// values.
uint32_t ParseCheckRecord(uint32_t size, const uint8_t* record, CheckFields* fields) {
  if (record == nullptr || size < CRS_CHECK_RECORD_BYTES) return CRS_STATUS_BAD_ARGUMENT;
  if (GetU32(record + CRS_CHECK_OFFSET_VERSION) != CRS_CHECK_VERSION) {
    return CRS_STATUS_BAD_VERSION;
  }
  fields->hint = reinterpret_cast<const char*>(record + CRS_CHECK_OFFSET_HINT);
  if (!Terminated(fields->hint, CRS_HINT_BYTES)) return CRS_STATUS_BAD_ARGUMENT;
  fields->kind = GetU32(record + CRS_CHECK_OFFSET_KIND);
  fields->algorithm = GetU32(record + CRS_CHECK_OFFSET_ALGORITHM);
  fields->keyBits = GetU32(record + CRS_CHECK_OFFSET_KEY_BITS);
  return SVC_OK;
}

// A passphrase of the record's field size or a configured domain passphrase: terminated inside
// its room, else 6001.
uint32_t TextLength(const char* text, size_t room, size_t* length) {
  if (text == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  *length = strnlen(text, room);
  // strnlen gives the full room when it finds no terminator, so equality means unterminated: a
  // room of 16 takes at most 15 characters.
  return *length < room ? uint32_t{SVC_OK} : uint32_t{CRS_STATUS_BAD_ARGUMENT};
}

// Salt of a derivation: the domain passphrase followed by `tail`.
uint32_t MakeSalt(const char* domain, const void* tail, size_t tailLength, PrvSecret* salt) {
  size_t domainLength = 0;
  uint32_t status = TextLength(domain, CRS_DOMAIN_PASSPHRASE_BYTES, &domainLength);
  // No separator or terminator goes between the parts: a domain passphrase of 5 characters and a
  // 16-byte identifier make 21 bytes. Any change to this layout changes every derived key and
  // check digest.
  if (status == SVC_OK) status = salt->Allocate(domainLength + tailLength);
  if (status != SVC_OK) return status;
  std::memcpy(salt->data(), domain, domainLength);
  if (tailLength != 0) std::memcpy(salt->data() + domainLength, tail, tailLength);
  return SVC_OK;
}

class CAes128Imp final : public CCrsImp {
 public:
  // The 128 is the size of one AES key. XTS needs two, which is why MaterialBytes asks for 32
  // bytes and not 16.
  CAes128Imp() : CCrsImp({CRS_MODE_SOFTWARE, 2, 128, CRS_ALGORITHM_AES128, "128-bit AES"}) {}
  size_t MaterialBytes(uint32_t) const override { return 2 * 16; }

 protected:
  CCrsCtx* NewContext(uint32_t direction) const override {
    return CrsNewXtsContext(this, direction);
  }
};

class CAes256Imp final : public CCrsImp {
 public:
  CAes256Imp() : CCrsImp({CRS_MODE_SOFTWARE, 3, 256, CRS_ALGORITHM_AES256, "256-bit AES"}) {}
  // Two 32-byte keys. The key size in the medium's record plays no part for the software ciphers.
  size_t MaterialBytes(uint32_t) const override { return 2 * 32; }

 protected:
  CCrsCtx* NewContext(uint32_t direction) const override {
    return CrsNewXtsContext(this, direction);
  }
};

class CDes56Imp final : public CCrsImp {
 public:
  // The key size is 64 although the name says 56: a DES key takes 8 bytes, of which 8 bits are
  // parity.
  CDes56Imp() : CCrsImp({CRS_MODE_SOFTWARE, 1, 64, CRS_ALGORITHM_DES, "56-bit DES"}) {}
  // Key and vector.
  size_t MaterialBytes(uint32_t) const override { return 2 * CRS_DES_BLOCK; }

 protected:
  CCrsCtx* NewContext(uint32_t direction) const override {
    return CrsNewDesContext(this, direction);
  }
};

class CHardwareImp final : public CCrsImp {
 public:
  CHardwareImp() : CCrsImp({CRS_MODE_HARDWARE, 0, 0, 0, "Hardware"}) {}
  // The key is as long as the medium's record says.
  size_t MaterialBytes(uint32_t keyBits) const override {
    // The 0 makes AllocateContext refuse the medium. A record of 256 bits gives 32 bytes and 512
    // gives the maximum of 64, while 0, 100 and 520 are all refused.
    if (keyBits == 0 || keyBits % 8 != 0 || keyBits / 8 > CRS_MAXIMUM_HARDWARE_KEY) return 0;
    return keyBits / 8;
  }

 protected:
  CCrsCtx* NewContext(uint32_t direction) const override {
    return CrsNewHardwareContext(this, direction);
  }
};

// A row ties a type name to its class and to what Open must load for it. A null cipher name means
// there is nothing to fetch, as for the hardware type.
struct ImplementationType {
  const char* name;
  CCrsImp* (*make)();
  const char* cipher;
  const char* vectorCipher;
  bool legacy;
};

// Gives each class a maker of the same signature, so that the table can hold them as plain
// function pointers.
template <typename T>
CCrsImp* Make() {
  return new (std::nothrow) T();
}

// Autodetect makes the instances in this order.
constexpr ImplementationType kTypes[] = {
    {kCrsTypeDes, Make<CDes56Imp>, "DES-CBC", "DES-ECB", true},
    {kCrsTypeAes128, Make<CAes128Imp>, "AES-128-XTS", nullptr, false},
    {kCrsTypeAes256, Make<CAes256Imp>, "AES-256-XTS", nullptr, false},
    {kCrsTypeHardware, Make<CHardwareImp>, nullptr, nullptr, false},
};

}  // namespace

// Works back from what Open built: the fetched algorithms go before the providers that supply
// them, and the library context goes last. Members that Open did not reach are still null, so a
// half-opened object can be deleted too.
CCrsImp::~CCrsImp() {
  EVP_CIPHER_free(vectorCipher_);
  EVP_CIPHER_free(cipher_);
  EVP_MAC_free(mac_);
  if (legacyProvider_ != nullptr) OSSL_PROVIDER_unload(legacyProvider_);
  if (defaultProvider_ != nullptr) OSSL_PROVIDER_unload(defaultProvider_);
  OSSL_LIB_CTX_free(library_);
}

// Call once, straight after construction. On failure it undoes nothing; the caller deletes the
// object and the destructor frees what was loaded.
uint32_t CCrsImp::Open(const char* cipher, const char* vectorCipher, bool legacy) {
  library_ = OSSL_LIB_CTX_new();
  if (library_ == nullptr) return CrsToolkitFailure("CreateAlgorithmObject");
  // Loaded by name because an explicit load of the legacy provider turns off the automatic
  // fallback to the default one, and the HMAC would then not be found.
  defaultProvider_ = OSSL_PROVIDER_load(library_, "default");
  if (defaultProvider_ == nullptr) return CrsToolkitFailure("CreateAlgorithmObject");
  if (legacy) {
    // Single DES lives in the legacy provider. Loading it into this private library context leaves
    // the rest of the process without it.
    legacyProvider_ = OSSL_PROVIDER_load(library_, "legacy");
    if (legacyProvider_ == nullptr) return CrsToolkitFailure("CreateAlgorithmObject");
  }
  mac_ = EVP_MAC_fetch(library_, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac_ == nullptr) return CrsToolkitFailure("RandomInit");
  if (cipher != nullptr) {
    cipher_ = EVP_CIPHER_fetch(library_, cipher, nullptr);
    if (cipher_ == nullptr) return CrsToolkitFailure("SetAlgorithmInfo");
  }
  if (vectorCipher != nullptr) {
    vectorCipher_ = EVP_CIPHER_fetch(library_, vectorCipher, nullptr);
    if (vectorCipher_ == nullptr) return CrsToolkitFailure("SetAlgorithmInfo");
  }
  return SVC_OK;
}

// PBKDF2 with HMAC-SHA-256, block by block over the library's HMAC rather than through its
// key-derivation call: that call keeps a copy of the salt, which begins with the domain
// passphrase, and frees it unwiped. Here the salt only streams through the HMAC, whose
// contexts are wiped when freed, and every intermediate block is a secret.
uint32_t CCrsImp::Derive(const uint8_t* passphrase, size_t passphraseLength, const uint8_t* salt,
                         size_t saltLength, uint8_t* out, size_t outLength) const {
  constexpr size_t kBlock = 32;  // SHA-256
  PrvSecret block;
  PrvSecret sum;
  uint32_t status = block.Allocate(kBlock);
  if (status == SVC_OK) status = sum.Allocate(kBlock);
  if (status != SVC_OK) return status;
  // Each call has its own HMAC context; mac_ is only read, so derivations can run side by side on
  // one implementation.
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(mac_);
  if (mac == nullptr) return CrsToolkitFailure("RandomInit");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // Sets key and digest once for the whole derivation. The inits below pass neither, which saves
  // working the passphrase in again each round.
  bool ok = EVP_MAC_init(mac, passphraseLength != 0 ? passphrase : kNothing, passphraseLength,
                         params) == 1;
  size_t done = 0;
  // Each turn gives up to 32 bytes, numbered from 1. A 64-byte AES-256 key takes two turns, each
  // at the full iteration count; the 20-byte check digest takes one and drops the last 12 bytes.
  for (uint32_t index = 1; ok && done < outLength; ++index) {
    // PBKDF2 wants the block number high byte first, the reverse of the order PutU32 writes.
    const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24),
                                static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(index)};
    size_t length = 0;
    // An init without a key starts the HMAC again under the key it has.
    ok = EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(mac, saltLength != 0 ? salt : kNothing, saltLength) == 1 &&
         EVP_MAC_update(mac, counter, sizeof counter) == 1 &&
         EVP_MAC_final(mac, block.data(), &length, kBlock) == 1 && length == kBlock;
    if (ok) std::memcpy(sum.data(), block.data(), kBlock);
    // Starts at 1 because the HMAC over the salt above was the first iteration: 1 + 99999 makes
    // 100000.
    for (uint64_t round = 1; ok && round < kCrsDerivationIterations; ++round) {
      ok = EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(mac, block.data(), kBlock) == 1 &&
           EVP_MAC_final(mac, block.data(), &length, kBlock) == 1 && length == kBlock;
      for (size_t i = 0; ok && i < kBlock; ++i) sum.data()[i] ^= block.data()[i];
    }
    if (!ok) break;
    const size_t take = outLength - done < kBlock ? outLength - done : kBlock;
    std::memcpy(out + done, sum.data(), take);
    done += take;
  }
  EVP_MAC_CTX_free(mac);
  if (!ok) {
    // Earlier blocks may already be in the output, so a failure wipes it whole and no part of a
    // key remains.
    OPENSSL_cleanse(out, outLength);
    return CrsToolkitFailure("GenerateRandomBytes");
  }
  return SVC_OK;
}

uint32_t CCrsImp::Digest(const char* passphrase, const char* domain, const char* hint,
                         uint8_t* digest) const {
  size_t passphraseLength = 0;
  uint32_t status = TextLength(passphrase, CRS_PASSPHRASE_BYTES, &passphraseLength);
  if (status != SVC_OK) return status;
  PrvSecret salt;
  // The hint must be terminated. It is either the empty literal from BuildCheckRecord or a field
  // that ParseCheckRecord has checked.
  status = MakeSalt(domain, hint, std::strlen(hint), &salt);
  if (status != SVC_OK) return status;
  return Derive(reinterpret_cast<const uint8_t*>(passphrase), passphraseLength, salt.data(),
                salt.size(), digest, CRS_DIGEST_BYTES);
}

uint32_t CCrsImp::BuildCheckRecord(const uint8_t* media, uint32_t size, uint8_t* record,
                                   const char* domain) const {
  if (record == nullptr || size < CRS_CHECK_RECORD_BYTES) return CRS_STATUS_BAD_ARGUMENT;
  MediaRecord parameters;
  uint32_t status = parameters.Decode(media);
  if (status != SVC_OK) return status;
  const DCSMED* m = parameters.get();
  // The media record's algorithm field can hold more than 32 bits but the check record's cannot; a
  // larger value is refused, not cut short.
  if (m->encryptionAlgorithm == 0 || m->encryptionAlgorithm > UINT32_MAX) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  // Comes after the argument checks, so a refused call leaves the buffer as it was. It clears all
  // of `size`, including the zero tail of the record and anything beyond 952 bytes.
  std::memset(record, 0, size);
  PutU32(record + CRS_CHECK_OFFSET_VERSION, CRS_CHECK_VERSION);
  PutU32(record + CRS_CHECK_OFFSET_KIND, m->encryptionMode);
  PutU32(record + CRS_CHECK_OFFSET_ALGORITHM, static_cast<uint32_t>(m->encryptionAlgorithm));
  PutU32(record + CRS_CHECK_OFFSET_KEY_BITS, m->keyBits);
  // The media record has no hint: the record's stays empty.
  status = Digest(m->keyText, domain, "", record + CRS_CHECK_OFFSET_DIGEST);
  // Without its digest the record would look valid yet match no passphrase, so a failure clears
  // the fields already written.
  if (status != SVC_OK) std::memset(record, 0, size);
  return status;
}

uint32_t CCrsImp::CheckPassphrase(uint32_t size, const uint8_t* record, const char* passphrase,
                                  uint32_t hintSize, char* hint, const char* domain) const {
  CheckFields fields{};
  uint32_t status = ParseCheckRecord(size, record, &fields);
  if (status != SVC_OK) return status;
  // The hint goes out before the passphrase is tested, so the caller has it even when the answer
  // is a wrong passphrase. A hint of 10 characters needs a `hintSize` of at least 11.
  if (hint != nullptr) {
    const size_t length = std::strlen(fields.hint);
    if (length >= hintSize) return CRS_STATUS_BAD_ARGUMENT;
    std::memcpy(hint, fields.hint, length + 1);
  }
  PrvSecret digest;
  status = digest.Allocate(CRS_DIGEST_BYTES);
  if (status == SVC_OK) status = Digest(passphrase, domain, fields.hint, digest.data());
  if (status != SVC_OK) return status;
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return CRYPTO_memcmp(digest.data(), record + CRS_CHECK_OFFSET_DIGEST, CRS_DIGEST_BYTES) == 0
             ? uint32_t{SVC_OK}
             : uint32_t{CRS_STATUS_WRONG_PASSPHRASE};
}

uint32_t CCrsImp::AllocateContext(const uint8_t* media, uint32_t direction, const char* domain,
                                  CCrsCtx** context) const {
  if (context == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  *context = nullptr;
  if (direction != CRS_ENCODE && direction != CRS_DECODE) return CRS_STATUS_BAD_DIRECTION;
  MediaRecord parameters;
  uint32_t status = parameters.Decode(media);
  if (status != SVC_OK) return status;
  const DCSMED* m = parameters.get();
  const size_t materialBytes = MaterialBytes(m->keyBits);
  if (materialBytes == 0) return CRS_STATUS_BAD_ARGUMENT;

  uint8_t identifier[CRS_IDENTIFIER_BYTES];
  // Lays the four 32-bit words out as 16 little-endian bytes, so a medium gets the same salt, and
  // so the same key, on every host.
  for (int i = 0; i < 4; ++i) PutU32(identifier + 4 * i, m->mediaGuid.data[i]);
  PrvSecret salt;
  PrvSecret material;
  status = MakeSalt(domain, identifier, sizeof identifier, &salt);
  if (status == SVC_OK) status = material.Allocate(materialBytes);
  if (status == SVC_OK) {
    // strlen stays inside the field because Decode has refused an unterminated passphrase.
    status = Derive(reinterpret_cast<const uint8_t*>(m->keyText), std::strlen(m->keyText),
                    salt.data(), salt.size(), material.data(), material.size());
  }
  if (status != SVC_OK) return status;

  CCrsCtx* made = NewContext(direction);
  if (made == nullptr) return SVC_NO_MEMORY;
  // The new context has no key until Start succeeds. A failed one is released here, so the caller
  // never receives it.
  status = made->Start(material);
  if (status != SVC_OK) {
    CrsReleaseContext(&made);
    return status;
  }
  *context = made;
  return SVC_OK;
}

uint32_t CrsCreateImplementation(const char* type, CCrsImp** implementation) {
  if (implementation == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  *implementation = nullptr;
  for (const ImplementationType& known : kTypes) {
    // The match is exact, case included. A null type matches no row and falls through to the error
    // line below.
    if (type == nullptr || std::strcmp(type, known.name) != 0) continue;
    CCrsImp* made = known.make();
    if (made == nullptr) return SVC_NO_MEMORY;
    uint32_t status = made->Open(known.cipher, known.vectorCipher, known.legacy);
    if (status != SVC_OK) {
      delete made;
      return status;
    }
    *implementation = made;
    return SVC_OK;
  }
  Msg(TRACE_CRITICAL, "Crs: Invalid implementation type %s", type == nullptr ? "" : type);
  return CRS_STATUS_BAD_ARGUMENT;
}

void CrsDeleteImplementation(CCrsImp* implementation) {
  delete implementation;
}

uint32_t CrsConfigurationPage(const CCrsImp* implementation, uint32_t operation, uint32_t length,
                              uint8_t* destination) {
  if (implementation == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  // The length is judged before the operation, so a short buffer gets 36 even for an operation
  // this page does not know.
  if (length < CRS_INFO_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  // Other operations succeed without touching the destination, which may then be null.
  if (operation != CRS_CONFIG_GET) return SVC_OK;
  if (destination == nullptr) return SVC_BAD_ARGUMENT;
  const CRS_INFO& info = implementation->Info();
  PutU32(destination, info.kind);
  PutU32(destination + 4, info.softwareLevel);
  PutU32(destination + 8, info.keyBits);
  PutU32(destination + 12, info.algorithm);
  // The four numbers fill bytes 0 to 15 and the name the 64 after them, exactly the 80 tested for
  // above.
  std::memcpy(destination + 16, info.name, CRS_INFO_NAME_BYTES);
  return SVC_OK;
}

// Decodes the media record, replaces three fields and encodes it back over the same bytes; the
// passphrase and the other fields come through from the decoded copy. Both records must parse
// before `media` is written.
uint32_t CrsReadCheckRecord(uint32_t size, const uint8_t* record, uint8_t* media) {
  CheckFields fields{};
  uint32_t status = ParseCheckRecord(size, record, &fields);
  if (status != SVC_OK) return status;
  MediaRecord parameters;
  status = parameters.Decode(media);
  if (status != SVC_OK) return status;
  DCSMED* m = parameters.get();
  m->encryptionMode = fields.kind;
  m->encryptionAlgorithm = fields.algorithm;
  m->keyBits = fields.keyBits;
  return DcsClsPut_DCSMED(m, DCS_MEDIA_RECORD_BYTES, media);
}

uint32_t CrsAutodetect(const char* configuredType, CRS_START_INSTANCE start, void* user) {
  // An instance that has a type stops here, so it does not start the others again.
  if (configuredType != nullptr && configuredType[0] != '\0') return SVC_OK;
  if (start == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  for (const ImplementationType& type : kTypes) {
    char commandLine[128];
    char name[96];
    // The quotes keep a name with a space, such as 56-bit DES, together as one value.
    std::snprintf(commandLine, sizeof commandLine, "-%s.%s=\"%s\"", kCrsSettingsSection,
                  kCrsImplementationTypeKey, type.name);
    std::snprintf(name, sizeof name, "Encryption Driver (%s)", type.name);
    // One type that does not start leaves the others to serve.
    SUP_IGNORE_STATUS(start(commandLine, name, user));
  }
  return SVC_BAD_ARGUMENT;
}
