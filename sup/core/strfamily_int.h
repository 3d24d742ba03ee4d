// One implementation of the string family operations over a unit type. A family supplies
// Traits with ChrSize(p) (units of the character at p, never spanning a terminator) and
// ChrDsp(p) (display columns); everything else is shared.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sup/memory.h"
#include "sup/status.h"
#include "sup/strfamily.h"

namespace sup {

// Implements null-terminated string operations once as static functions over a unit type, and
// macros then stamp out exported functions that forward to them. Loops that must respect character
// boundaries advance by ChrSize, so the same code serves encodings with one or several units per
// character; plain copying, measuring and ordering go unit by unit. No state is kept between
// calls, and buffers belong to the caller except for the block that Dup allocates, which is given
// back through Free. Counts differ in kind between functions: some limit units, others characters,
// so check which one applies before changing a caller.
inline constexpr const char* kDupStringTag = "Sup: Dup String";

// Everything here is static, so the type is never instantiated as an object. Traits::ChrSize must
// return at least 1 for a non-zero unit, or the scanning loops would not advance.
template <typename Unit, typename Traits>
struct StringFamily {
  using U = Unit;
  // Selects the bits that one unit can hold: 0xFF for a one-byte unit, 0xFFFF for a two-byte one.
  // Four-byte units take the constant because shifting a 32-bit 1 by 32 is undefined.
  static constexpr uint32_t kMask = sizeof(U) >= 4 ? 0xFFFFFFFFu : (1u << (8 * sizeof(U))) - 1;

  // Goes through the unsigned type of the same width first, so a signed char holding 0xE9 becomes
  // 0xE9 and not the sign-extended 0xFFFFFFE9. Ordering and range tests depend on this.
  static uint32_t V(U u) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<U>>(u)); }
  // Lets searches take const text and still return a writable pointer, as strchr does in C.
  // Writing through the result is valid only if the caller's text is itself writable.
  static U* Mut(const U* p) { return const_cast<U*>(p); }
  // Compares instead of subtracting, since an unsigned difference would wrap when a is below b.
  static int32_t Sign(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

  static uint32_t ChrSize(const U* p) { return Traits::ChrSize(p); }
  static uint32_t ChrLen(const U*) { return 1; }
  static uint32_t ChrDsp(const U* p) { return Traits::ChrDsp(p); }
  // Does not test for the terminator; the caller must stop there itself.
  static U* Next(const U* p) { return Mut(p + ChrSize(p)); }

  // Counts characters, where Size counts units: a text of three characters, one of them two units
  // long, gives Len 3 and Size 4.
  static uint32_t Len(const U* s) {
    uint32_t count = 0;
    for (; *s != 0; s += ChrSize(s)) ++count;
    return count;
  }
  static uint32_t DspLen(const U* s) {
    uint32_t columns = 0;
    for (; *s != 0; s += ChrSize(s)) columns += ChrDsp(s);
    return columns;
  }
  // Steps unit by unit, which suffices because the first zero unit ends the text whatever the
  // character widths are.
  static uint32_t Size(const U* s) {
    const U* p = s;
    while (*p != 0) ++p;
    return static_cast<uint32_t>(p - s);
  }
  // Excludes the terminator, which BytesZ adds. Three two-byte units give Bytes 6 and BytesZ 8.
  static uint32_t Bytes(const U* s) { return Size(s) * sizeof(U); }
  static uint32_t BytesZ(const U* s) { return Bytes(s) + sizeof(U); }

  // The length is measured before any unit moves and memmove allows overlap, so src may lie inside
  // dst's buffer. The caller must provide Size(src) + 1 units at dst.
  static U* Cpy(U* dst, const U* src) {
    std::memmove(dst, src, (static_cast<size_t>(Size(src)) + 1) * sizeof(U));
    return dst;
  }
  // Copies whole characters while they fit in room units, then terminates.
  static void CopyWhole(U* d, const U* src, uint32_t room) {
    while (*src != 0) {
      uint32_t k = ChrSize(src);
      // Stops at the first character that does not fit and never tries a later, narrower one, so
      // the result is always a prefix of the source. With room 3 and characters of 1, 1 and 2
      // units, room falls to 1 and the last character is left out whole. The test also keeps the
      // subtraction below from wrapping.
      if (k > room) break;
      for (uint32_t i = 0; i < k; ++i) *d++ = *src++;
      room -= k;
    }
    *d = 0;
  }
  // Here n is the size of dst in units, terminator included. With n 0 nothing is written, not even
  // a terminator; otherwise the result is always terminated, and the rest of the buffer is not
  // padded as strncpy would do.
  static U* Ncpy(U* dst, const U* src, uint32_t n) {
    if (n != 0) CopyWhole(dst, src, n - 1);
    return dst;
  }
  // The limit covers the appended units and their terminator, not the whole buffer: appending
  // "xyz" to "abc" with n 3 gives "abcxy", which takes 6 units. The buffer must therefore hold
  // Size(dst) + n units in the worst case.
  static U* Ncat(U* dst, const U* src, uint32_t n) {
    if (n != 0) CopyWhole(dst + Size(dst), src, n - 1);
    return dst;
  }
  // n-1 characters; a source that ends sooner ends the copy, so nothing past it is read.
  static U* Scpy(U* dst, const U* src, uint32_t n) {
    // Unlike Ncpy, a zero count is answered with null and not with dst.
    if (n == 0) return nullptr;
    U* d = dst;
    // The count is in characters, so the units written can exceed n: with n 3 and two-unit
    // characters, two characters take 4 units and the terminator a fifth. Size dst for the widest
    // character.
    for (uint32_t chars = n - 1; chars != 0 && *src != 0; --chars) {
      uint32_t k = ChrSize(src);
      for (uint32_t i = 0; i < k; ++i) *d++ = *src++;
    }
    *d = 0;
    return dst;
  }
  static U* Cat(U* dst, const U* src) {
    Cpy(dst + Size(dst), src);
    return dst;
  }

  static int32_t Cmp(const U* a, const U* b) {
    // Testing only a for its end is enough: if b ends first, its zero differs from a's unit and
    // the loop stops there.
    while (*a != 0 && *a == *b) {
      ++a;
      ++b;
    }
    return Sign(V(*a), V(*b));
  }
  // Folds only the letters A to Z, by adding 0x20 (0x41 becomes 0x61); any other unit keeps its
  // value, whatever the locale.
  static uint32_t Fold(U u) {
    uint32_t v = V(u);
    return (v >= 0x41 && v <= 0x5A) ? v + 0x20 : v;
  }
  // Folding comparison; bounded stops after n units with a result of 0.
  static int32_t FoldCompare(const U* a, const U* b, bool bounded, uint32_t n) {
    // In the unbounded form n starts at 0 and wraps as it is decremented, which does no harm
    // because it is read only when bounded is set. If b ends first, its zero folds to a smaller
    // value than a's unit and the comparison returns before b is passed.
    for (; *a != 0; ++a, ++b, --n) {
      if (bounded && n == 0) return 0;
      int32_t order = Sign(Fold(*a), Fold(*b));
      if (order != 0) return order;
    }
    // Needed when a ends exactly as the limit is reached: "ab" against "abc" with n 2 leaves the
    // loop because a is at its end, and without this test the result would be -1 instead of 0.
    if (bounded && n == 0) return 0;
    return *b != 0 ? -1 : 0;
  }
  static int32_t Icmp(const U* a, const U* b) { return FoldCompare(a, b, false, 0); }
  // The limit is in units, whereas Ncmp takes its limit in characters.
  static int32_t Incmp(const U* a, const U* b, uint32_t n) { return FoldCompare(a, b, true, n); }
  // Compares up to n characters, with their widths taken from a. Since a character never contains
  // the terminator, an early end of b shows up as a difference and returns inside the inner loop.
  static int32_t Ncmp(const U* a, const U* b, uint32_t n) {
    for (; *a != 0 && n != 0; --n) {
      uint32_t k = ChrSize(a);
      for (uint32_t i = 0; i < k; ++i, ++a, ++b) {
        if (*a != *b) return Sign(V(*a), V(*b));
      }
    }
    // Reached with n left over only when a has ended, so the result is then 0 if b has ended too
    // and -1 if it goes on.
    return n == 0 ? 0 : Sign(V(*a), V(*b));
  }

  static U* Chr(const U* s, uint32_t c) {
    // Drops the bits a unit cannot hold, so a char that was sign-extended on its way into c still
    // matches: 0xFFFFFFE9 becomes 0xE9 for one-byte units.
    uint32_t value = c & kMask;
    for (;; s += ChrSize(s)) {
      // Tested before the terminator check, so searching for 0 returns the address of the
      // terminator. Only the first unit of each character is compared, which keeps a later unit of
      // a wide character from matching.
      if (V(*s) == value) return Mut(s);
      if (*s == 0) return nullptr;
    }
  }
  // The character at p equals the one at q over the length of q's character.
  static bool SameChar(const U* p, const U* q) {
    uint32_t k = ChrSize(q);
    // If p's text ends early, its zero differs from q's non-zero unit, so nothing past p's
    // terminator is read.
    for (uint32_t i = 0; i < k; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  // Returns the offset in units, not characters, of the first character of s that occurs in set.
  // Without a match, or with an empty s or set, the result is -1, where the C strcspn would give
  // the length.
  static int32_t Cspn(const U* s, const U* set) {
    for (const U* p = s; *p != 0; p += ChrSize(p)) {
      for (const U* q = set; *q != 0; q += ChrSize(q)) {
        if (SameChar(p, q)) return static_cast<int32_t>(p - s);
      }
    }
    return -1;
  }
  // An empty sub matches at any position.
  static bool StartsWith(const U* p, const U* sub, bool fold) {
    for (; *sub != 0; ++p, ++sub) {
      if (*p == 0) return false;
      if (fold ? Fold(*p) != Fold(*sub) : *p != *sub) return false;
    }
    return true;
  }
  static U* Find(const U* s, const U* sub, bool fold) {
    // Candidates are tried only at character starts, so a match cannot begin in the middle of a
    // wide character. An empty s gives null even when sub is empty too, unlike strstr; a non-empty
    // s with an empty sub gives s.
    for (const U* p = s; *p != 0; p += ChrSize(p)) {
      if (StartsWith(p, sub, fold)) return Mut(p);
    }
    return nullptr;
  }
  static U* Str(const U* s, const U* sub) { return Find(s, sub, false); }
  static U* Istr(const U* s, const U* sub) { return Find(s, sub, true); }

  // Both ends are included. The classification functions below use it with fixed ASCII ranges, so
  // the locale has no influence.
  static bool In(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }
  static uint32_t IsLower(uint32_t c) { return In(c & kMask, 0x61, 0x7A) ? 1 : 0; }
  static uint32_t IsUpper(uint32_t c) { return In(c & kMask, 0x41, 0x5A) ? 1 : 0; }
  static uint32_t IsAlpha(uint32_t c) { return IsLower(c) | IsUpper(c); }
  static uint32_t IsDigit(uint32_t c) { return In(c & kMask, 0x30, 0x39) ? 1 : 0; }
  static uint32_t IsXdigit(uint32_t c) {
    uint32_t v = c & kMask;
    return (IsDigit(v) != 0 || In(v, 0x61, 0x66) || In(v, 0x41, 0x46)) ? 1 : 0;
  }
  // The result is masked to the unit's width even when no letter is changed.
  static uint32_t ToUpper(uint32_t c) { return IsLower(c) != 0 ? (c & kMask) - 0x20 : c & kMask; }
  static uint32_t ToLower(uint32_t c) { return IsUpper(c) != 0 ? (c & kMask) + 0x20 : c & kMask; }
  template <uint32_t (*Change)(uint32_t)>
  static U* ChangeCase(U* s) {
    // Changes only the first unit of each character, leaving later units alone. The step is
    // computed after the write, so Change must not alter how wide the character is.
    for (U* p = s; *p != 0; p += ChrSize(p)) *p = static_cast<U>(Change(V(*p)));
    return s;
  }
  static U* Upr(U* s) { return ChangeCase<ToUpper>(s); }
  static U* Lwr(U* s) { return ChangeCase<ToLower>(s); }

  // The caller owns the returned copy. The file and line are passed on to the allocator; the Rel_
  // form supplies null and 0 for them.
  static U* Dup(const char* file, uint32_t line, const U* s) {
    size_t size = (static_cast<size_t>(Size(s)) + 1) * sizeof(U);
    // The allocator takes a 32-bit size, so a larger one is refused here; the cast below would
    // otherwise cut it down and the copy would overrun the block.
    if (size > UINT32_MAX) return nullptr;
    void* block = nullptr;
    if (Dbg_SvcAllocateMemory(file, line, static_cast<uint32_t>(size), 0, kDupStringTag, &block) !=
            SVC_OK ||
        block == nullptr) {
      return nullptr;
    }
    std::memcpy(block, s, size);
    return static_cast<U*>(block);
  }
  // Accepts null as a no-op. A failed release is not reported: the result is 0 either way.
  static uint32_t Free(void* p) {
    if (p != nullptr) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(p));
    return 0;
  }

  // Counts characters and stops at the terminator, so an n beyond the length gives the
  // terminator's address, not a pointer past the text.
  static U* Index(const U* s, uint32_t n) {
    for (; n != 0 && *s != 0; --n) s += ChrSize(s);
    return Mut(s);
  }
  // Inserts src in front of dst's text; the buffer must hold both sizes plus a terminator.
  static U* Ins(U* dst, const U* src) {
    if (*dst == 0) return Cpy(dst, src);
    size_t shift = Size(src);
    // The old text moves up together with its terminator before the gap is filled: for "ab" before
    // "cd", "cd" moves to offset 2 and "ab" is then written at 0. The ranges may overlap, hence
    // memmove. The copy below brings no terminator and reads src after the move, so src must not
    // overlap the text in dst.
    std::memmove(dst + shift, dst, (static_cast<size_t>(Size(dst)) + 1) * sizeof(U));
    std::memcpy(dst, src, shift * sizeof(U));
    return dst;
  }
  // Removes the first n characters by sliding the remainder down with its terminator. If n reaches
  // the length or more, only the terminator moves and the text becomes empty.
  static U* Del(U* s, uint32_t n) {
    U* rest = Index(s, n);
    if (rest != s) std::memmove(s, rest, (static_cast<size_t>(Size(rest)) + 1) * sizeof(U));
    return s;
  }
};

// Families of one byte per character, one column each.
struct ByteTraits {
  // Also 1 at the terminator, so callers must test for zero before stepping, as the shared loops
  // do.
  static uint32_t ChrSize(const char*) { return 1; }
  static uint32_t ChrDsp(const char*) { return 1; }
};
using ByteFamily = StringFamily<char, ByteTraits>;

}  // namespace sup

// The bounded copy, the bounded append and the folding comparison of family P (unit U) over
// the implementation F: the operations the kernel's core takes on names, so that the core may
// define them for the UTF-8 family without the rest of it.
#define SUP_DEFINE_STRING_NAMES(P, U, F)                                    \
  SUP_EXPORT U* P##ncpy(U* dst, const U* src, uint32_t n) {                 \
    return F::Ncpy(dst, src, n);                                            \
  }                                                                         \
  SUP_EXPORT U* P##ncat(U* dst, const U* src, uint32_t n) {                 \
    return F::Ncat(dst, src, n);                                            \
  }                                                                         \
  SUP_EXPORT int32_t P##icmp(const U* a, const U* b) {                      \
    return F::Icmp(a, b);                                                   \
  }

// The family's other exported functions.
#define SUP_DEFINE_STRING_OTHERS(P, U, F)                                   \
  SUP_EXPORT U* P##next(const U* p) {                                       \
    return F::Next(p);                                                      \
  }                                                                         \
  SUP_EXPORT uint32_t P##chrsize(const U* p) {                              \
    return F::ChrSize(p);                                                   \
  }                                                                         \
  SUP_EXPORT uint32_t P##chrlen(const U* p) {                               \
    return F::ChrLen(p);                                                    \
  }                                                                         \
  SUP_EXPORT uint32_t P##chrdsp(const U* p) {                               \
    return F::ChrDsp(p);                                                    \
  }                                                                         \
  SUP_EXPORT uint32_t P##len(const U* s) {                                  \
    return F::Len(s);                                                       \
  }                                                                         \
  SUP_EXPORT uint32_t P##dsplen(const U* s) {                               \
    return F::DspLen(s);                                                    \
  }                                                                         \
  SUP_EXPORT uint32_t P##size(const U* s) {                                 \
    return F::Size(s);                                                      \
  }                                                                         \
  SUP_EXPORT uint32_t P##bytes(const U* s) {                                \
    return F::Bytes(s);                                                     \
  }                                                                         \
  SUP_EXPORT uint32_t P##bytesz(const U* s) {                               \
    return F::BytesZ(s);                                                    \
  }                                                                         \
  SUP_EXPORT U* P##cpy(U* dst, const U* src) {                              \
    return F::Cpy(dst, src);                                                \
  }                                                                         \
  SUP_EXPORT U* P##scpy(U* dst, const U* src, uint32_t n) {                 \
    return F::Scpy(dst, src, n);                                            \
  }                                                                         \
  SUP_EXPORT U* P##cat(U* dst, const U* src) {                              \
    return F::Cat(dst, src);                                                \
  }                                                                         \
  SUP_EXPORT int32_t P##cmp(const U* a, const U* b) {                       \
    return F::Cmp(a, b);                                                    \
  }                                                                         \
  SUP_EXPORT int32_t P##ncmp(const U* a, const U* b, uint32_t n) {          \
    return F::Ncmp(a, b, n);                                                \
  }                                                                         \
  SUP_EXPORT int32_t P##incmp(const U* a, const U* b, uint32_t n) {         \
    return F::Incmp(a, b, n);                                               \
  }                                                                         \
  SUP_EXPORT U* P##chr(const U* s, uint32_t c) {                            \
    return F::Chr(s, c);                                                    \
  }                                                                         \
  SUP_EXPORT int32_t P##cspn(const U* s, const U* set) {                    \
    return F::Cspn(s, set);                                                 \
  }                                                                         \
  SUP_EXPORT U* P##str(const U* s, const U* sub) {                          \
    return F::Str(s, sub);                                                  \
  }                                                                         \
  SUP_EXPORT U* P##istr(const U* s, const U* sub) {                         \
    return F::Istr(s, sub);                                                 \
  }                                                                         \
  SUP_EXPORT uint32_t P##isalpha(uint32_t c) {                              \
    return F::IsAlpha(c);                                                   \
  }                                                                         \
  SUP_EXPORT uint32_t P##islower(uint32_t c) {                              \
    return F::IsLower(c);                                                   \
  }                                                                         \
  SUP_EXPORT uint32_t P##isupper(uint32_t c) {                              \
    return F::IsUpper(c);                                                   \
  }                                                                         \
  SUP_EXPORT uint32_t P##isdigit(uint32_t c) {                              \
    return F::IsDigit(c);                                                   \
  }                                                                         \
  SUP_EXPORT uint32_t P##isxdigit(uint32_t c) {                             \
    return F::IsXdigit(c);                                                  \
  }                                                                         \
  SUP_EXPORT uint32_t P##toupper(uint32_t c) {                              \
    return F::ToUpper(c);                                                   \
  }                                                                         \
  SUP_EXPORT uint32_t P##tolower(uint32_t c) {                              \
    return F::ToLower(c);                                                   \
  }                                                                         \
  SUP_EXPORT U* P##upr(U* s) {                                              \
    return F::Upr(s);                                                       \
  }                                                                         \
  SUP_EXPORT U* P##lwr(U* s) {                                              \
    return F::Lwr(s);                                                       \
  }                                                                         \
  SUP_EXPORT U* Dbg_##P##dup(const char* file, uint32_t line, const U* s) { \
    return F::Dup(file, line, s);                                           \
  }                                                                         \
  SUP_EXPORT U* Rel_##P##dup(const U* s) {                                  \
    return F::Dup(nullptr, 0, s);                                           \
  }                                                                         \
  SUP_EXPORT uint32_t P##free(void* p) {                                    \
    return F::Free(p);                                                      \
  }                                                                         \
  SUP_EXPORT U* P##index(const U* s, uint32_t n) {                          \
    return F::Index(s, n);                                                  \
  }                                                                         \
  SUP_EXPORT U* P##ins(U* dst, const U* src) {                              \
    return F::Ins(dst, src);                                                \
  }                                                                         \
  SUP_EXPORT U* P##del(U* s, uint32_t n) {                                  \
    return F::Del(s, n);                                                    \
  }

// Defines the exported functions of family P (unit U) over the implementation F.
#define SUP_DEFINE_STRING_FAMILY(P, U, F) \
  SUP_DEFINE_STRING_NAMES(P, U, F)        \
  SUP_DEFINE_STRING_OTHERS(P, U, F)
