// Shared plumbing of the digest and signature contexts: pinned access to a context behind its
// handle, and the handle operations of the digests, which libcrypto computes.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <type_traits>

#include "handle_int.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace digest_int {

// Clears memory that held key material or message state; the compiler may not drop it.
inline void Wipe(void* address, size_t size) {
  explicit_bzero(address, size);
}

// Runs `work` on the context of `handle`, pinned for the length of the call.
template <typename Context, typename Work>
uint32_t WithContext(uint32_t type, SVC_HANDLE handle, Work work) {
  PrvPinned<Context> context(type, handle);
  if (context.status() != SVC_OK) return context.status();
  return work(*context.get());
}

// Runs `init` on a new context; an init that gives no status cannot fail.
template <typename Context, typename Init>
uint32_t Prepare(Init& init, Context& context) {
  if constexpr (std::is_void_v<decltype(init(context))>) {
    init(context);
    return SVC_OK;
  } else {
    return init(context);
  }
}

// A new ready handle whose context `init` has prepared (an init that gives a status may
// refuse); on failure no handle remains.
template <typename Context, typename Init>
uint32_t AllocateContext(uint32_t type, const char* tag, SVC_HANDLE* handle, Init init) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  void* object = nullptr;
  SVC_HANDLE allocated = 0;
  uint32_t status = SvcAllocateHandle(type, sizeof(Context), tag, &allocated, &object);
  if (status != SVC_OK) return status;
  status = Prepare(init, *static_cast<Context*>(object));
  if (status == SVC_OK) status = SvcSetHandleReady(type, allocated);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(type, allocated));
    return status;
  }
  *handle = allocated;
  return SVC_OK;
}

// Takes the handle out of use, lets `last` see the context once more, wipes it and frees it.
template <typename Context, typename Last>
uint32_t ReleaseContext(uint32_t type, SVC_HANDLE handle, Last last) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(type, handle, &object);
  if (status != SVC_OK) return status;
  auto* context = static_cast<Context*>(object);
  uint32_t lastStatus = last(*context);
  Wipe(context, sizeof(Context));
  status = SvcReleaseHandle(type, handle);
  return status != SVC_OK ? status : lastStatus;
}

// The context of a digest handle. The handle's object holds libcrypto's context by pointer;
// callers only ever hold the handle, so the record is ours to shape.
struct EvpContext {
  EVP_MD* algorithm;      // fetched once for the context's life
  EVP_MD_CTX* running;    // the message fed so far
  EVP_MD_CTX* finishing;  // the copy that is finished, where the running digest goes on
  uint64_t bytes;         // bytes fed, padding included; its bit count ends the padding
  uint32_t phase;
};

enum : uint32_t {
  kPhaseOpen = 0,
  kPhasePadding = 1,   // finished; the padding goes in before the next bytes or finish
  kPhaseFinished = 2,  // finished; nothing more until a reset
};

constexpr uint32_t kBlockBytes = 64;
constexpr uint32_t kCountBytes = 8;

// Two lower-case hex digits per byte, then a terminator: `text` holds 2 * size + 1 bytes.
inline void WriteHex(const uint8_t* digest, uint32_t size, char* text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  text[2 * size] = '\0';
}

// The handle operations of a 64-byte-block digest computed by libcrypto. `Algorithm` supplies
// kHandleType, kTag, kName (libcrypto's name), kDigestBytes, kGoesOn and StoreBitCount (the 8
// bytes that end the padding, in the algorithm's byte order).
//
// A digest that goes on after finishing (kGoesOn) finishes a copy of the running digest and
// later pads the running one the same way, so that it continues from the padded message; the
// padding waits for the next bytes or finish, as a reset usually comes first. Any other digest
// finishes its running digest itself and is refused further use until a reset.
template <typename Algorithm>
struct EvpDigest {
  using Context = EvpContext;

  static uint32_t Restart(Context& context) {
    context.bytes = 0;
    context.phase = kPhaseOpen;
    return EVP_DigestInit_ex2(context.running, context.algorithm, nullptr) == 1 ? SVC_OK
                                                                                : SVC_DIGEST_UPDATE;
  }

  static void Free(Context& context) {
    EVP_MD_CTX_free(context.finishing);
    EVP_MD_CTX_free(context.running);
    EVP_MD_free(context.algorithm);
    context = Context{};
  }

  static uint32_t Create(Context& context) {
    context.algorithm = EVP_MD_fetch(nullptr, Algorithm::kName, nullptr);
    context.running = EVP_MD_CTX_new();
    bool ready = context.algorithm != nullptr && context.running != nullptr;
    if constexpr (Algorithm::kGoesOn) {
      context.finishing = EVP_MD_CTX_new();
      ready = ready && context.finishing != nullptr;
    }
    uint32_t status = ready ? Restart(context) : SVC_NO_MEMORY;
    if (status != SVC_OK) Free(context);
    return status;
  }

  static uint32_t Feed(Context& context, const void* data, size_t length) {
    if (length == 0) return SVC_OK;
    if (EVP_DigestUpdate(context.running, data, length) != 1) return SVC_DIGEST_UPDATE;
    context.bytes += length;
    return SVC_OK;
  }

  // Pads the running digest as finishing did: a 0x80 byte, zero bytes up to 56 modulo 64,
  // then the bit count.
  static uint32_t Pad(Context& context) {
    uint8_t padding[kBlockBytes + kCountBytes] = {0x80};
    uint32_t used = static_cast<uint32_t>(context.bytes % kBlockBytes);
    uint32_t length = (used < kBlockBytes - kCountBytes ? kBlockBytes : 2 * kBlockBytes) - used;
    Algorithm::StoreBitCount(context.bytes << 3, padding + length - kCountBytes);
    context.phase = kPhaseOpen;
    return Feed(context, padding, length);
  }

  // Brings a finished context to where it takes more bytes, or refuses.
  static uint32_t Continue(Context& context) {
    if (context.phase == kPhaseFinished) return SVC_NOT_HANDLED;
    return context.phase == kPhasePadding ? Pad(context) : SVC_OK;
  }

  static uint32_t Add(Context& context, const void* data, size_t length) {
    uint32_t status = Continue(context);
    return status != SVC_OK ? status : Feed(context, data, length);
  }

  static uint32_t Finish(Context& context, uint8_t (&digest)[Algorithm::kDigestBytes]) {
    uint32_t status = Continue(context);
    if (status != SVC_OK) return status;
    EVP_MD_CTX* finished = context.running;
    if constexpr (Algorithm::kGoesOn) {
      if (EVP_MD_CTX_copy_ex(context.finishing, context.running) != 1) return SVC_DIGEST_UPDATE;
      finished = context.finishing;
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(finished, digest, &size) != 1 || size != Algorithm::kDigestBytes) {
      context.phase = kPhaseFinished;
      return SVC_DIGEST_UPDATE;
    }
    context.phase = Algorithm::kGoesOn ? kPhasePadding : kPhaseFinished;
    return SVC_OK;
  }

  template <typename Work>
  static uint32_t With(SVC_HANDLE handle, Work work) {
    return WithContext<Context>(Algorithm::kHandleType, handle, work);
  }

  static uint32_t Allocate(SVC_HANDLE* handle) {
    return AllocateContext<Context>(Algorithm::kHandleType, Algorithm::kTag, handle, Create);
  }

  static uint32_t Reset(SVC_HANDLE handle) {
    return With(handle, [](Context& context) { return Restart(context); });
  }

  static uint32_t Update(SVC_HANDLE handle, const void* data, uint32_t length) {
    if (data == nullptr && length != 0) return SVC_BAD_ARGUMENT;
    return With(handle, [data, length](Context& context) { return Add(context, data, length); });
  }

  // The digest as lower-case hex into `text`, which holds 2 * kDigestBytes + 1 bytes.
  static uint32_t Finalize(SVC_HANDLE handle, char* text) {
    if (text == nullptr) return SVC_BAD_ARGUMENT;
    return With(handle, [text](Context& context) -> uint32_t {
      uint8_t digest[Algorithm::kDigestBytes];
      uint32_t status = Finish(context, digest);
      if (status == SVC_OK) WriteHex(digest, sizeof(digest), text);
      return status;
    });
  }

  static uint32_t Release(SVC_HANDLE handle) {
    return ReleaseContext<Context>(Algorithm::kHandleType, handle, [](Context& context) {
      Free(context);
      return SVC_OK;
    });
  }
};

}  // namespace digest_int
