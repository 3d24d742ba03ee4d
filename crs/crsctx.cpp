// The encryption driver's contexts: AES in XTS, DES in CBC and the hardware
// context, and the in-place transform by units.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "crs_int.h"
#include "sup/status.h"
#include "sup/trace.h"

// Transforms buffers in place, one unit at a time, and logs toolkit failures. The CrsNew functions
// make a context unkeyed; Start must key it from the derived material before its first use.
// CrsTransform checks the sizes and passes the buffer to the context's TransformUnits, which sets
// a fresh tweak or vector for each unit on the state that Start keyed. Since each unit changes
// that state, one context must not serve two threads at once. The hardware context refuses
// transforms and only gives out its key.
uint32_t CrsToolkitFailure(const char* operation) {
  // Takes the oldest queued error, the one nearest the cause, then drops the rest, so that a later
  // failure on this thread does not report a leftover of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  Msg(TRACE_CRITICAL, "Crs: Unexpected return code from rsa function %s (%8.8lx)", operation, code);
  return CRS_STATUS_TOOLKIT;
}

uint32_t CCrsCtx::CopyDerivedKey(uint32_t, uint8_t*) const {
  return SVC_NOT_HANDLED;
}

namespace {

constexpr uint32_t kTweakBytes = 16;

// Writes the number low byte first into exactly 8 bytes: unit 258 gives 02 01 and six zeros. The
// upper 8 bytes of an XTS tweak are not touched here; they must be the same for every transfer or
// old data no longer decodes.
void PutUnitNumber(uint8_t* out, uint64_t unit) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(unit >> (8 * i));
}

const char* InitName(uint32_t direction) {
  return direction == CRS_ENCODE ? "EncryptInit" : "DecryptInit";
}
const char* UpdateName(uint32_t direction) {
  return direction == CRS_ENCODE ? "EncryptUpdate" : "DecryptUpdate";
}
const char* FinalName(uint32_t direction) {
  return direction == CRS_ENCODE ? "EncryptFinal" : "DecryptFinal";
}

// Reached when the count produced differs from the length either way, too few bytes as well as too
// many.
uint32_t Overflow(uint32_t length, uint64_t produced) {
  Msg(TRACE_CRITICAL, "Crs: Detected overflow %lu %lu", static_cast<unsigned long>(length),
      static_cast<unsigned long>(produced));
  return CRS_STATUS_TOOLKIT;
}

class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  // Freeing the context wipes the key schedule it holds.
  ~CipherState() { EVP_CIPHER_CTX_free(ctx_); }
  // Call once per object, as ctx_ is set without a look at an earlier context. After a failure the
  // destructor still frees what was made.
  [[nodiscard]] uint32_t Start(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
                               uint32_t direction) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return CrsToolkitFailure("CreateAlgorithmObject");
    if (EVP_CipherInit_ex2(ctx_, cipher, key, iv, direction == CRS_ENCODE ? 1 : 0, nullptr) != 1) {
      return CrsToolkitFailure(InitName(direction));
    }
    // With padding on, encoding a 512-byte CBC unit would give 520 bytes, and the extra block
    // would land in place on the start of the next unit.
    if (EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) return CrsToolkitFailure("SetAlgorithmInfo");
    return SVC_OK;
  }
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// AES in XTS: the double key keys the context once; each unit only sets its tweak.
class CAesCtx final : public CCrsCtx {
 public:
  CAesCtx(const CCrsImp* owner, uint32_t direction) : CCrsCtx(owner, direction) {}
  uint32_t TransformUnits(uint64_t firstUnit, uint32_t unitSize, uint32_t length,
                          uint8_t* buffer) override {
    // Tweaks and vectors are secrets of the key's: wiped on every way out.
    PrvSecret tweak;
    const uint32_t status = tweak.Allocate(kTweakBytes);
    if (status != SVC_OK) return status;
    uint64_t produced = 0;
    uint64_t unit = firstUnit;
    for (uint32_t offset = 0; offset < length; offset += unitSize, ++unit) {
      // Only the last unit may be short: 1040 bytes in units of 512 go as 512, 512 and 16.
      const uint32_t bytes = length - offset < unitSize ? length - offset : unitSize;
      PutUnitNumber(tweak.data(), unit);
      // Null cipher and key keep the key schedule from Start, and -1 keeps the direction; only the
      // tweak changes. Each unit then goes through in a single update, because XTS treats one call
      // as one whole data unit.
      if (EVP_CipherInit_ex2(cipher_.get(), nullptr, nullptr, tweak.data(), -1, nullptr) != 1) {
        return CrsToolkitFailure(InitName(Direction()));
      }
      int out = 0;
      if (EVP_CipherUpdate(cipher_.get(), buffer + offset, &out, buffer + offset,
                           static_cast<int>(bytes)) != 1) {
        return CrsToolkitFailure(UpdateName(Direction()));
      }
      produced += static_cast<uint32_t>(out);
    }
    return produced == length ? SVC_OK : Overflow(length, produced);
  }

 protected:
  uint32_t Start(const PrvSecret& material) override {
    return cipher_.Start(Owner()->Cipher(), material.data(), nullptr, Direction());
  }

 private:
  CipherState cipher_;
};

// DES in CBC. Unit n's vector is the derived vector with n mixed in, put through the cipher
// once, so that vectors of neighbouring units are unrelated.
class CDes56Ctx final : public CCrsCtx {
 public:
  CDes56Ctx(const CCrsImp* owner, uint32_t direction) : CCrsCtx(owner, direction) {}
  uint32_t TransformUnits(uint64_t firstUnit, uint32_t unitSize, uint32_t length,
                          uint8_t* buffer) override {
    // With both sizes multiples of 8 the short last unit is one too: 64 bytes in units of 24 leave
    // 16.
    if (unitSize % CRS_DES_BLOCK != 0 || length % CRS_DES_BLOCK != 0) {
      return CRS_STATUS_BAD_ARGUMENT;
    }
    PrvSecret mixed;
    PrvSecret vector;
    uint32_t status = mixed.Allocate(CRS_DES_BLOCK);
    if (status == SVC_OK) status = vector.Allocate(CRS_DES_BLOCK);
    if (status != SVC_OK) return status;
    uint64_t produced = 0;
    uint64_t unit = firstUnit;
    for (uint32_t offset = 0; offset < length; offset += unitSize, ++unit) {
      const uint32_t bytes = length - offset < unitSize ? length - offset : unitSize;
      PutUnitNumber(mixed.data(), unit);
      for (uint32_t i = 0; i < CRS_DES_BLOCK; ++i) mixed.data()[i] ^= vector_.data()[i];
      int out = 0;
      // A block cipher in ECB mode without padding gives each whole block back at once. Any other
      // count would mean that the vector was not filled for this unit.
      if (EVP_CipherUpdate(whitener_.get(), vector.data(), &out, mixed.data(), CRS_DES_BLOCK) !=
              1 ||
          out != CRS_DES_BLOCK) {
        return CrsToolkitFailure("EncryptUpdate");
      }
      // Starts the chain anew for each unit, so a unit decodes without the one before it.
      if (EVP_CipherInit_ex2(cipher_.get(), nullptr, nullptr, vector.data(), -1, nullptr) != 1) {
        return CrsToolkitFailure(InitName(Direction()));
      }
      if (EVP_CipherUpdate(cipher_.get(), buffer + offset, &out, buffer + offset,
                           static_cast<int>(bytes)) != 1) {
        return CrsToolkitFailure(UpdateName(Direction()));
      }
      int last = 0;
      // With padding off this adds no bytes; it fails if part of a block is still held back.
      if (EVP_CipherFinal_ex(cipher_.get(), buffer + offset + out, &last) != 1) {
        return CrsToolkitFailure(FinalName(Direction()));
      }
      produced += static_cast<uint32_t>(out) + static_cast<uint32_t>(last);
    }
    return produced == length ? SVC_OK : Overflow(length, produced);
  }

 protected:
  // The material is the 8-byte key followed by the 8-byte vector.
  uint32_t Start(const PrvSecret& material) override {
    uint32_t status = vector_.Allocate(CRS_DES_BLOCK);
    if (status != SVC_OK) return status;
    std::memcpy(vector_.data(), material.data() + CRS_DES_BLOCK, CRS_DES_BLOCK);
    status = cipher_.Start(Owner()->Cipher(), material.data(), vector_.data(), Direction());
    if (status != SVC_OK) return status;
    // The whitener encrypts in both directions: decoding must arrive at the same vectors as
    // encoding did.
    return whitener_.Start(Owner()->VectorCipher(), material.data(), nullptr, CRS_ENCODE);
  }

 private:
  CipherState cipher_;
  CipherState whitener_;
  PrvSecret vector_;
};

// A drive that encrypts by itself: the context holds the derived key and nothing else.
class CHardwareCtx final : public CCrsCtx {
 public:
  CHardwareCtx(const CCrsImp* owner, uint32_t direction) : CCrsCtx(owner, direction) {}
  // The drive transforms the data; a buffer handed here would go out as it came.
  uint32_t TransformUnits(uint64_t, uint32_t, uint32_t, uint8_t*) override {
    return SVC_NOT_HANDLED;
  }
  uint32_t CopyDerivedKey(uint32_t size, uint8_t* key) const override {
    // The size must match exactly, so a caller never takes part of a key for the whole: a 256-bit
    // key needs 32.
    if (key == nullptr || size != key_.size()) return CRS_STATUS_BAD_ARGUMENT;
    std::memcpy(key, key_.data(), size);
    return SVC_OK;
  }

 protected:
  uint32_t Start(const PrvSecret& material) override {
    uint32_t status = key_.Allocate(material.size());
    if (status != SVC_OK) return status;
    std::memcpy(key_.data(), material.data(), material.size());
    return SVC_OK;
  }

 private:
  PrvSecret key_;
};

}  // namespace

CCrsCtx* CrsNewXtsContext(const CCrsImp* owner, uint32_t direction) {
  return new (std::nothrow) CAesCtx(owner, direction);
}
CCrsCtx* CrsNewDesContext(const CCrsImp* owner, uint32_t direction) {
  return new (std::nothrow) CDes56Ctx(owner, direction);
}
CCrsCtx* CrsNewHardwareContext(const CCrsImp* owner, uint32_t direction) {
  return new (std::nothrow) CHardwareCtx(owner, direction);
}

void CrsReleaseContext(CCrsCtx** context) {
  if (context == nullptr || *context == nullptr) return;
  delete *context;
  *context = nullptr;
}

uint32_t CrsTransform(CCrsCtx* context, uint32_t blockPosition, uint32_t unitSize, uint32_t length,
                      uint8_t* buffer) {
  if (context == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  // An empty transfer succeeds before the other checks, even with a null buffer or a unit size of
  // 0.
  if (length == 0) return SVC_OK;
  if (buffer == nullptr || unitSize < CRS_MINIMUM_UNIT) return CRS_STATUS_BAD_ARGUMENT;
  const uint32_t tail = length % unitSize;
  // 1032 bytes in units of 512 leave a tail of 8 and are refused before a byte changes; 1040 leave
  // 16 and pass.
  if (tail != 0 && tail < CRS_MINIMUM_UNIT) return CRS_STATUS_BAD_ARGUMENT;
  // The position widens to 64 bits here, so units that run past 0xFFFFFFFF count on instead of
  // wrapping to 0 and repeating tweaks.
  return context->TransformUnits(blockPosition, unitSize, length, buffer);
}

uint32_t CrsCopyDerivedKey(const CCrsCtx* context, uint32_t size, uint8_t* key) {
  if (context == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  return context->CopyDerivedKey(size, key);
}
