// The encryption driver's core: the four implementations, their keyed contexts, the passphrase
// check record and the configuration page, as the driver's I/O handler calls them.
//
// Keys come from PBKDF2-HMAC-SHA256 over the medium's passphrase, salted with the domain
// passphrase followed by the medium's identifier block. AES runs in XTS with the derived double
// key and DES in CBC; a buffer is cut into units and unit n (the block position plus the unit's
// index) gets tweak n (DES: a vector made from n), so a transfer may be split anywhere on a
// unit boundary and still give the same bytes. There is no tamper check.
//
// Secrets (passphrases, keys, vectors, the decoded media record) live only in buffers that are
// wiped before they are freed, on every path; none is ever traced.
//
// The check record (952 bytes, little-endian):
//      0    4 version = 1                 4    4 kind (1 software, 2 hardware)
//      8    4 algorithm id               12    4 key size in bits
//     16  512 passphrase hint, terminated 528  20 PBKDF2(passphrase, domain passphrase ‖ hint)
//    548  404 zero
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "dcs/crs.h"
#include "dcs/media.h"
#include "sup/secret.h"
#include "sup/variant.h"

enum : uint32_t {
  CRS_CHECK_RECORD_BYTES = 952,
  CRS_CHECK_VERSION = 1,
  CRS_CHECK_OFFSET_VERSION = 0,
  CRS_CHECK_OFFSET_KIND = 4,
  CRS_CHECK_OFFSET_ALGORITHM = 8,
  CRS_CHECK_OFFSET_KEY_BITS = 12,
  CRS_CHECK_OFFSET_HINT = 16,
  CRS_CHECK_OFFSET_DIGEST = 528,
  CRS_HINT_BYTES = 512,
  CRS_DIGEST_BYTES = 20,
  CRS_PASSPHRASE_BYTES = DCS_MEDIA_KEY_TEXT_BYTES,
  CRS_IDENTIFIER_BYTES = 16,

  // The configuration page: operation 1 reads the 80-byte information record. The support
  // service's configuration request passes [0] the operation, [1] the count of records, [2] their
  // length and [3] the records; the page id is not among them, as the instance serves one page.
  CRS_IOCMD_CONFIG_PAGE = 0x1000004,
  CRS_CONFIG_PAGE = 0x88F0506,
  CRS_CONFIG_GET = 1,
  CRS_INFO_RECORD_BYTES = 80,
  CRS_INFO_NAME_BYTES = 64,

  CRS_ALGORITHM_DES = 0x80000002,
  CRS_ALGORITHM_AES128 = 0x80000003,
  CRS_ALGORITHM_AES256 = 0x80000004,

  // XTS takes no less than one AES block; CBC works in whole DES blocks.
  CRS_MINIMUM_UNIT = 16,
  CRS_DES_BLOCK = 8,
  // A drive that encrypts by itself takes at most a 512-bit key.
  CRS_MAXIMUM_HARDWARE_KEY = 64,
};

// Fixed for good: every check record and every encrypted medium depends on it.
inline constexpr uint64_t kCrsDerivationIterations = 100000;

inline constexpr char kCrsImplementationTypeKey[] = "implementationType";
inline constexpr char kCrsTypeDes[] = "56-bit DES";
inline constexpr char kCrsTypeAes128[] = "128-bit AES";
inline constexpr char kCrsTypeAes256[] = "256-bit AES";
inline constexpr char kCrsTypeHardware[] = "Hardware";

// The implementation information record, as the configuration page hands it out.
struct CRS_INFO {
  uint32_t kind;
  uint32_t softwareLevel;
  uint32_t keyBits;
  uint32_t algorithm;
  char name[CRS_INFO_NAME_BYTES];
};

// Logs a failed toolkit call under its operation's name with the toolkit's error code; 6012.
[[nodiscard]] uint32_t CrsToolkitFailure(const char* operation);

class CCrsImp;

// One keyed cipher state for encoding or decoding, made by CCrsImp::AllocateContext.
class CCrsCtx {
 public:
  CCrsCtx(const CCrsCtx&) = delete;
  CCrsCtx& operator=(const CCrsCtx&) = delete;
  virtual ~CCrsCtx() = default;
  uint32_t Direction() const { return direction_; }
  const CCrsImp* Owner() const { return owner_; }
  // Transforms `length` bytes in place as units of `unitSize` bytes, the first numbered
  // `firstUnit`.
  [[nodiscard]] virtual uint32_t TransformUnits(uint64_t firstUnit, uint32_t unitSize,
                                                uint32_t length, uint8_t* buffer) = 0;
  // The derived key for a drive that encrypts by itself; 3 for software contexts.
  [[nodiscard]] virtual uint32_t CopyDerivedKey(uint32_t size, uint8_t* key) const;

 protected:
  CCrsCtx(const CCrsImp* owner, uint32_t direction) : owner_(owner), direction_(direction) {}
  // Keys the context from the derived key material.
  [[nodiscard]] virtual uint32_t Start(const PrvSecret& material) = 0;
  friend class CCrsImp;

 private:
  const CCrsImp* owner_;
  uint32_t direction_;
};

// One cipher choice: its information record, its toolkit objects in a library context of its
// own, and the operations of the call interface. Read-only once made, so contexts of one
// implementation may run on different threads.
class CCrsImp {
 public:
  CCrsImp(const CCrsImp&) = delete;
  CCrsImp& operator=(const CCrsImp&) = delete;
  virtual ~CCrsImp();

  const CRS_INFO& Info() const { return info_; }
  // Bytes of key material the derivation gives a context of this implementation for a medium
  // whose record names `keyBits`; 0 when that cannot be keyed.
  virtual size_t MaterialBytes(uint32_t keyBits) const = 0;

  // `media` is a whole DCSMED in its wire form, `domain` the terminated domain passphrase.
  [[nodiscard]] uint32_t BuildCheckRecord(const uint8_t* media, uint32_t size, uint8_t* record,
                                          const char* domain) const;
  // `hint` (may be null) receives the record's hint, terminated, when it fits `hintSize`.
  [[nodiscard]] uint32_t CheckPassphrase(uint32_t size, const uint8_t* record,
                                         const char* passphrase, uint32_t hintSize, char* hint,
                                         const char* domain) const;
  // On failure *context is null.
  [[nodiscard]] uint32_t AllocateContext(const uint8_t* media, uint32_t direction,
                                         const char* domain, CCrsCtx** context) const;

  OSSL_LIB_CTX* Library() const { return library_; }
  EVP_CIPHER* Cipher() const { return cipher_; }
  EVP_CIPHER* VectorCipher() const { return vectorCipher_; }

 protected:
  explicit CCrsImp(const CRS_INFO& info) : info_(info) {}
  // Loads the providers and fetches the named ciphers (either may be null).
  [[nodiscard]] uint32_t Open(const char* cipher, const char* vectorCipher, bool legacy);
  virtual CCrsCtx* NewContext(uint32_t direction) const = 0;
  friend uint32_t CrsCreateImplementation(const char* type, CCrsImp** implementation);

 private:
  [[nodiscard]] uint32_t Derive(const uint8_t* passphrase, size_t passphraseLength,
                                const uint8_t* salt, size_t saltLength, uint8_t* out,
                                size_t outLength) const;
  [[nodiscard]] uint32_t Digest(const char* passphrase, const char* domain, const char* hint,
                                uint8_t* digest) const;

  CRS_INFO info_;
  OSSL_LIB_CTX* library_ = nullptr;
  OSSL_PROVIDER* defaultProvider_ = nullptr;
  OSSL_PROVIDER* legacyProvider_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER* vectorCipher_ = nullptr;
};

// The contexts each implementation makes: AES in XTS, DES in CBC, and the hardware context that
// only holds the derived key. Null when memory is short.
CCrsCtx* CrsNewXtsContext(const CCrsImp* owner, uint32_t direction);
CCrsCtx* CrsNewDesContext(const CCrsImp* owner, uint32_t direction);
CCrsCtx* CrsNewHardwareContext(const CCrsImp* owner, uint32_t direction);

// The implementation named by "implementationType"; an unknown name is 6001 with a CRITICAL
// line. On failure *implementation is null.
[[nodiscard]] uint32_t CrsCreateImplementation(const char* type, CCrsImp** implementation);
void CrsDeleteImplementation(CCrsImp* implementation);

// Releases the context and clears the caller's pointer; a null pointer is left alone.
void CrsReleaseContext(CCrsCtx** context);
// Encodes or decodes in place as the context's direction says: units of `unitSize` bytes, the
// last at least 16 (DES: all multiples of 8), else 6001; unit j is numbered blockPosition + j.
[[nodiscard]] uint32_t CrsTransform(CCrsCtx* context, uint32_t blockPosition, uint32_t unitSize,
                                    uint32_t length, uint8_t* buffer);
[[nodiscard]] uint32_t CrsCopyDerivedKey(const CCrsCtx* context, uint32_t size, uint8_t* key);

// The configuration page, the one the instance registered, of `length` bytes at `destination`:
// 36 when shorter than the 80-byte record (not this page); operation 1 copies the record.
[[nodiscard]] uint32_t CrsConfigurationPage(const CCrsImp* implementation, uint32_t operation,
                                            uint32_t length, uint8_t* destination);

// Copies a check record's kind, algorithm id and key size into the media record (wire form);
// 6001 for a short, missing or malformed record, 6031 for another version.
[[nodiscard]] uint32_t CrsReadCheckRecord(uint32_t size, const uint8_t* record, uint8_t* media);

// Fills the buffer with the terminated domain passphrase (the client's PrvCrsGetDomainPassphrase
// has this shape).
using CRS_DOMAIN_SOURCE = uint32_t (*)(uint32_t size, char* buffer);

// The configuration page and the commands of group 0x0b over their variant arguments (dcs/crs.h
// gives each command's); a wrong argument type is 6001 (36 for the page), another command 3.
// A context passed back must be one of this implementation's.
[[nodiscard]] uint32_t CrsIoCommand(const CCrsImp* implementation, uint32_t command,
                                    SVC_VARIANT* arguments, CRS_DOMAIN_SOURCE domain);

// Autodetect: with no configured type, starts one instance per implementation through `start`
// (command line, instance name) and answers 36, so none is made for the probe itself; with a
// configured type 0.
using CRS_START_INSTANCE = uint32_t (*)(const char* commandLine, const char* instanceName,
                                        void* user);
[[nodiscard]] uint32_t CrsAutodetect(const char* configuredType, CRS_START_INSTANCE start,
                                     void* user);
