// Shared plumbing of the digest and signature contexts: pinned access to a context behind its
// handle, the block buffering and padding both digests use, and their handle operations.
#pragma once

#include <cstring>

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

// A new ready handle whose context `init` has prepared; on failure no handle remains.
template <typename Context, typename Init>
uint32_t AllocateContext(uint32_t type, const char* tag, SVC_HANDLE* handle, Init init) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  void* object = nullptr;
  SVC_HANDLE allocated = 0;
  uint32_t status = SvcAllocateHandle(type, sizeof(Context), tag, &allocated, &object);
  if (status != SVC_OK) return status;
  init(*static_cast<Context*>(object));
  status = SvcSetHandleReady(type, allocated);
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

constexpr uint32_t kBlockBytes = 64;

// Adds `length` bytes to a 64-bit bit count kept as two 32-bit words, low first.
inline void AddBits(uint32_t count[2], uint32_t length) {
  uint64_t bits =
      (static_cast<uint64_t>(count[1]) << 32 | count[0]) + (static_cast<uint64_t>(length) << 3);
  count[0] = static_cast<uint32_t>(bits);
  count[1] = static_cast<uint32_t>(bits >> 32);
}

inline uint32_t BufferedBytes(const uint32_t count[2]) {
  return (count[0] >> 3) % kBlockBytes;
}

// Collects bytes into 64-byte blocks; every full block goes through `transform`, whole blocks
// of the input straight from the caller's memory.
template <typename Transform>
void Feed(uint32_t count[2], uint8_t (&buffer)[kBlockBytes], const uint8_t* data, uint32_t length,
          Transform transform) {
  uint32_t used = BufferedBytes(count);
  AddBits(count, length);
  if (used != 0) {
    uint32_t take = kBlockBytes - used < length ? kBlockBytes - used : length;
    std::memcpy(buffer + used, data, take);
    data += take;
    length -= take;
    if (used + take < kBlockBytes) return;
    transform(buffer);
  }
  for (; length >= kBlockBytes; data += kBlockBytes, length -= kBlockBytes) transform(data);
  if (length != 0) std::memcpy(buffer, data, length);
}

// Pads with 0x80 and zero bytes up to 56 modulo 64; the caller then feeds the 8 length bytes.
template <typename Transform>
void FeedPadding(uint32_t count[2], uint8_t (&buffer)[kBlockBytes], Transform transform) {
  static constexpr uint8_t kPadding[kBlockBytes] = {0x80};
  uint32_t used = BufferedBytes(count);
  uint32_t padding = used < 56 ? 56 - used : 120 - used;
  Feed(count, buffer, kPadding, padding, transform);
}

// Two lower-case hex digits per byte, then a terminator: `text` holds 2 * size + 1 bytes.
inline void WriteHex(const uint8_t* digest, uint32_t size, char* text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  text[2 * size] = '\0';
}

// The handle operations of a 64-byte-block digest. `Algorithm` supplies the Context (with
// `count`, `buffer` and `digest` members), kHandleType, kTag, Start (the initial chaining words
// of a cleared context), Transform, StoreBitCount (the 8 bytes that end the padding) and
// StoreDigest (the chaining words into `digest`).
template <typename Algorithm>
struct BlockDigest {
  using Context = typename Algorithm::Context;

  static void Restart(Context& context) {
    Wipe(&context, sizeof(context));
    Algorithm::Start(context);
  }

  static void Add(Context& context, const uint8_t* data, uint32_t length) {
    Feed(context.count, context.buffer, data, length,
         [&context](const uint8_t* block) { Algorithm::Transform(context, block); });
  }

  static void Finish(Context& context) {
    uint8_t bits[8];
    Algorithm::StoreBitCount(context.count, bits);
    FeedPadding(context.count, context.buffer,
                [&context](const uint8_t* block) { Algorithm::Transform(context, block); });
    Add(context, bits, sizeof(bits));
    Algorithm::StoreDigest(context);
  }

  template <typename Work>
  static uint32_t With(SVC_HANDLE handle, Work work) {
    return WithContext<Context>(Algorithm::kHandleType, handle, work);
  }

  static uint32_t Allocate(SVC_HANDLE* handle) {
    return AllocateContext<Context>(Algorithm::kHandleType, Algorithm::kTag, handle, Restart);
  }

  static uint32_t Reset(SVC_HANDLE handle) {
    return With(handle, [](Context& context) -> uint32_t {
      Restart(context);
      return SVC_OK;
    });
  }

  static uint32_t Update(SVC_HANDLE handle, const void* data, uint32_t length) {
    if (data == nullptr && length != 0) return SVC_BAD_ARGUMENT;
    return With(handle, [data, length](Context& context) -> uint32_t {
      Add(context, static_cast<const uint8_t*>(data), length);
      return SVC_OK;
    });
  }

  // The digest as lower-case hex into `text`, which holds 2 * sizeof(digest) + 1 bytes.
  static uint32_t Finalize(SVC_HANDLE handle, char* text) {
    if (text == nullptr) return SVC_BAD_ARGUMENT;
    return With(handle, [text](Context& context) -> uint32_t {
      Finish(context);
      WriteHex(context.digest, sizeof(context.digest), text);
      return SVC_OK;
    });
  }

  static uint32_t Release(SVC_HANDLE handle) {
    return ReleaseContext<Context>(Algorithm::kHandleType, handle,
                                   [](Context&) -> uint32_t { return SVC_OK; });
  }
};

}  // namespace digest_int
