// SHA-1 contexts: the digest of FIPS 180 on the handle of type 0x10018.
#include "digest_int.h"
#include "sup/digest.h"

namespace {

struct Sha1Context {
  uint32_t state[5];
  uint32_t count[2];  // bits fed in, low word first
  uint8_t buffer[digest_int::kBlockBytes];
  uint8_t digest[20];
  uint32_t schedule[16];  // the message schedule, kept as a ring of 16 words
};

constexpr uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

inline uint32_t Rotate(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadBe(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void StoreBe(uint32_t value, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Round function and constant for each group of 20 steps.
template <int Group>
inline uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) {
  if constexpr (Group == 0) return ((c ^ d) & b) ^ d;
  if constexpr (Group == 2) return (b & c) | (d & (b | c));
  return b ^ c ^ d;
}

constexpr uint32_t kRoundConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// Word t of the message schedule, computed in place in the ring from step 16 on.
inline uint32_t Schedule(uint32_t (&w)[16], int t) {
  if (t < 16) return w[t];
  uint32_t mixed = w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15];
  return w[t & 15] = Rotate(mixed, 1);
}

// One step with the working words renamed instead of moved.
template <int Group>
inline void Step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w) {
  e += Rotate(a, 5) + Mix<Group>(b, c, d) + w + kRoundConstants[Group];
  b = Rotate(b, 30);
}

template <int Group>
inline void Steps(uint32_t (&v)[5], uint32_t (&w)[16]) {
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4];
  for (int t = 20 * Group; t < 20 * Group + 20; t += 5) {
    Step<Group>(a, b, c, d, e, Schedule(w, t));
    Step<Group>(e, a, b, c, d, Schedule(w, t + 1));
    Step<Group>(d, e, a, b, c, Schedule(w, t + 2));
    Step<Group>(c, d, e, a, b, Schedule(w, t + 3));
    Step<Group>(b, c, d, e, a, Schedule(w, t + 4));
  }
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = d;
  v[4] = e;
}

void TransformBlock(Sha1Context& context, const uint8_t* block) {
  uint32_t(&w)[16] = context.schedule;
  for (int i = 0; i < 16; ++i) w[i] = LoadBe(block + 4 * i);
  uint32_t v[5];
  for (int i = 0; i < 5; ++i) v[i] = context.state[i];
  Steps<0>(v, w);
  Steps<1>(v, w);
  Steps<2>(v, w);
  Steps<3>(v, w);
  for (int i = 0; i < 5; ++i) context.state[i] += v[i];
}

struct Sha1 {
  using Context = Sha1Context;
  static constexpr uint32_t kHandleType = HANDLE_TYPE_SHA1;
  static constexpr const char* kTag = "Sup: Sha1 context";

  static void Start(Context& context) {
    for (int i = 0; i < 5; ++i) context.state[i] = kInitialState[i];
  }
  static void Transform(Context& context, const uint8_t* block) { TransformBlock(context, block); }
  static void StoreBitCount(const uint32_t count[2], uint8_t* bits) {
    StoreBe(count[1], bits);
    StoreBe(count[0], bits + 4);
  }
  static void StoreDigest(Context& context) {
    for (int i = 0; i < 5; ++i) StoreBe(context.state[i], context.digest + 4 * i);
  }
};

using Sha1Digest = digest_int::BlockDigest<Sha1>;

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
