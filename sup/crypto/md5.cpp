// MD5 contexts: the digest of RFC 1321 on the handle of type 0x10019, computed by libcrypto.
#include "sup/md5.h"

#include "digest_int.h"

namespace {

struct Md5 {
  static constexpr uint32_t kHandleType = HANDLE_TYPE_MD5;
  static constexpr const char* kTag = "Sup: Md5 context";
  static constexpr const char* kName = "MD5";
  static constexpr uint32_t kDigestBytes = 16;
  static constexpr bool kGoesOn = false;  // used again only after a reset

  // The bit count ends the padding least significant byte first.
  static void StoreBitCount(uint64_t bits, uint8_t* to) {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
};

using Md5Digest = digest_int::EvpDigest<Md5>;
static_assert(2 * Md5::kDigestBytes + 1 == SVC_MD5_TEXT_BYTES);

}  // namespace

uint32_t SvcMd5Allocate(SVC_HANDLE* handle) {
  return Md5Digest::Allocate(handle);
}

uint32_t SvcMd5Reset(SVC_HANDLE handle) {
  return Md5Digest::Reset(handle);
}

uint32_t SvcMd5Update(SVC_HANDLE handle, const void* bytes, uint32_t length) {
  return Md5Digest::Update(handle, bytes, length);
}

uint32_t SvcMd5Finalize(SVC_HANDLE handle, char* text) {
  return Md5Digest::Finalize(handle, text);
}

uint32_t SvcMd5Release(SVC_HANDLE handle) {
  return Md5Digest::Release(handle);
}
