// Keyed signatures: SHA-1 over the key bytes and then the data, kept as the digest's hex text.
#include "digest_int.h"
#include "sup/digest.h"

namespace {

constexpr const char* kContextTag = "Sup: Sign context";

// The mode says which finalize call a keyed context accepts. kModeNone means that no key has been
// taken in, and both data and finalize calls are refused.
enum : uint32_t { kModeNone = 0, kModeSigning = 1, kModeVerifying = 2 };

// The context owns its SHA-1 handle: SvcSignAllocate creates it and SvcSignRelease gives it back.
struct SignContext {
  SVC_HANDLE sha1;
  uint32_t mode;
};

template <typename Work>
uint32_t WithSign(SVC_HANDLE handle, Work work) {
  return digest_int::WithContext<SignContext>(HANDLE_TYPE_SIGNING, handle, work);
}

// Shared by both initialize calls. It may be called at any time; data fed under an earlier key is
// discarded by the reset.
uint32_t Initialize(SVC_HANDLE handle, uint32_t keyLength, const void* key, uint32_t mode) {
  if (key == nullptr && keyLength != 0) return SVC_BAD_ARGUMENT;
  return WithSign(handle, [keyLength, key, mode](SignContext& context) -> uint32_t {
    // Cleared first and set again only after the key went in, so a failure in between leaves a
    // context that refuses data rather than one that signs without its key.
    context.mode = kModeNone;
    if (SvcSha1Reset(context.sha1) != SVC_OK) return SVC_DIGEST_UPDATE;
    if (SvcSha1Update(context.sha1, key, keyLength) != SVC_OK) return SVC_DIGEST_UPDATE;
    context.mode = mode;
    return SVC_OK;
  });
}

// Finishes the digest into `text` and drops the key-derived state, so the context cannot
// produce a second signature without the key.
uint32_t Finish(SignContext& context, char (&text)[SVC_SIGNATURE_BYTES]) {
  // SameSignature and the copy to the caller read the whole array, so no byte of it may stay
  // undefined.
  std::memset(text, 0, sizeof(text));
  // The status is held back until the end so that the mode and the digest are reset even when
  // finalizing failed.
  uint32_t status = SvcSha1Finalize(context.sha1, text);
  context.mode = kModeNone;
  SUP_IGNORE_STATUS(SvcSha1Reset(context.sha1));
  return status == SVC_OK ? SVC_OK : SVC_DIGEST_UPDATE;
}

// Compares in time that does not depend on where the texts differ.
bool SameSignature(const char* given, const char (&computed)[SVC_SIGNATURE_BYTES]) {
  // Collects the differing bits of all positions without an early exit; one differing byte is
  // enough to keep it from 0.
  uint8_t difference = 0;
  for (uint32_t i = 0; i < SVC_SIGNATURE_BYTES; ++i) {
    difference |= static_cast<uint8_t>(given[i] ^ computed[i]);
  }
  return difference == 0;
}

}  // namespace

uint32_t SvcSignAllocate(SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  // The digest comes first so that the context is never without a valid SHA-1 handle. If the
  // context cannot be allocated, the digest is released again below, as nothing else would own it.
  SVC_HANDLE sha1 = 0;
  uint32_t status = SvcSha1Allocate(&sha1);
  if (status != SVC_OK) return status;
  status = digest_int::AllocateContext<SignContext>(HANDLE_TYPE_SIGNING, kContextTag, handle,
                                                    [sha1](SignContext& context) {
                                                      context.sha1 = sha1;
                                                      context.mode = kModeNone;
                                                    });
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcSha1Release(sha1));
  return status;
}

uint32_t SvcSignRelease(SVC_HANDLE handle) {
  return digest_int::ReleaseContext<SignContext>(
      HANDLE_TYPE_SIGNING, handle,
      [](SignContext& context) -> uint32_t { return SvcSha1Release(context.sha1); });
}

uint32_t SvcSignInitializeForSigning(SVC_HANDLE handle, uint32_t keyLength, const void* key) {
  return Initialize(handle, keyLength, key, kModeSigning);
}

uint32_t SvcSignInitializeForVerification(SVC_HANDLE handle, uint32_t keyLength, const void* key) {
  return Initialize(handle, keyLength, key, kModeVerifying);
}

// Feeds one piece of the data, in either mode; the pieces are hashed in the order of the calls.
uint32_t SvcSignDigest(SVC_HANDLE handle, uint32_t length, const void* data) {
  if (data == nullptr && length != 0) return SVC_BAD_ARGUMENT;
  return WithSign(handle, [length, data](SignContext& context) -> uint32_t {
    if (context.mode == kModeNone) return SVC_NOT_HANDLED;
    if (SvcSha1Update(context.sha1, data, length) != SVC_OK) return SVC_DIGEST_UPDATE;
    return SVC_OK;
  });
}

// `length` is output only, so the caller must provide SVC_SIGNATURE_BYTES of room without being
// asked. On failure neither output is written.
uint32_t SvcSignFinalizeSigning(SVC_HANDLE handle, uint32_t* length, char* signature) {
  if (length == nullptr || signature == nullptr) return SVC_BAD_ARGUMENT;
  return WithSign(handle, [length, signature](SignContext& context) -> uint32_t {
    // Tested before Finish, so a call in the wrong mode leaves the running digest as it was.
    if (context.mode != kModeSigning) return SVC_NOT_HANDLED;
    char text[SVC_SIGNATURE_BYTES];
    uint32_t status = Finish(context, text);
    if (status != SVC_OK) return status;
    std::memcpy(signature, text, sizeof(text));
    *length = SVC_SIGNATURE_BYTES;
    return SVC_OK;
  });
}

uint32_t SvcSignFinalizeVerification(SVC_HANDLE handle, uint32_t length, const char* signature) {
  if (signature == nullptr && length != 0) return SVC_BAD_ARGUMENT;
  return WithSign(handle, [length, signature](SignContext& context) -> uint32_t {
    if (context.mode != kModeVerifying) return SVC_NOT_HANDLED;
    char text[SVC_SIGNATURE_BYTES];
    // Finished before the given signature is looked at, so a rejected signature also uses up the
    // key and the next attempt must initialize again.
    uint32_t status = Finish(context, text);
    if (status != SVC_OK) return status;
    // The length is tested first because SameSignature reads SVC_SIGNATURE_BYTES from `given`; a
    // null signature of length 0 ends here too.
    if (length != SVC_SIGNATURE_BYTES || !SameSignature(signature, text)) {
      return SVC_PACK_SIGNATURE;
    }
    return SVC_OK;
  });
}
