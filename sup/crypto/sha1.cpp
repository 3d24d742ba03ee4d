// SHA-1 contexts: the digest of FIPS 180 on the handle of type 0x10018, computed by libcrypto.
#include "digest_int.h"
#include "sup/digest.h"

namespace {

struct Sha1 {
  static constexpr uint32_t kHandleType = HANDLE_TYPE_SHA1;
  static constexpr const char* kTag = "Sup: Sha1 context";
  static constexpr const char* kName = "SHA1";
  static constexpr uint32_t kDigestBytes = 20;
  static constexpr bool kGoesOn = true;  // continues from the padded message unless reset

  // The bit count ends the padding most significant byte first.
  static void StoreBitCount(uint64_t bits, uint8_t* to) {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
};

using Sha1Digest = digest_int::EvpDigest<Sha1>;
static_assert(2 * Sha1::kDigestBytes + 1 == SVC_SHA1_TEXT_BYTES);

}  // namespace

uint32_t SvcSha1Allocate(SVC_HANDLE* handle) {
  return Sha1Digest::Allocate(handle);
}

uint32_t SvcSha1Release(SVC_HANDLE handle) {
  return Sha1Digest::Release(handle);
}

uint32_t SvcSha1Reset(SVC_HANDLE handle) {
  return Sha1Digest::Reset(handle);
}

uint32_t SvcSha1Update(SVC_HANDLE handle, const void* data, uint32_t length) {
  return Sha1Digest::Update(handle, data, length);
}

uint32_t SvcSha1Finalize(SVC_HANDLE handle, char* text) {
  return Sha1Digest::Finalize(handle, text);
}
