// Comparison of two variants by the rule of their type code.
#include "sup/variant.h"

#include <cmath>

#include "sup/guid.h"
#include "sup/mbcs.h"
#include "sup/sbcs.h"
#include "sup/txtutil.h"
#include "sup/utf16.h"
#include "sup/utf32.h"
#include "sup/utf8.h"

namespace {

// Differing codes and undefined codes are never equal.
constexpr int32_t kUnequal = 1;

template <typename T>
int32_t CompareValues(T first, T second) {
  if (first < second) return -1;
  return first > second ? 1 : 0;
}

// A value that is not a number compares equal to anything.
template <typename T>
int32_t CompareFloats(T first, T second) {
  if (std::isnan(first) || std::isnan(second)) return 0;
  return CompareValues(first, second);
}

int32_t Sign(int32_t result) {
  return CompareValues(result, 0);
}

int32_t CompareQwords(uint64_t first, uint64_t second) {
  SVC_QWORD a{};
  SVC_QWORD b{};
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(first >> 32), static_cast<uint32_t>(first), &a));
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(second >> 32), static_cast<uint32_t>(second), &b));
  return SvcCmpQword(&a, &b);
}

// Pointer kinds compare what they point at; a null pointer sorts before any target, and one
// target is equal to itself.
template <typename T, typename Compare>
int32_t ComparePointed(const T* first, const T* second, Compare compare) {
  if (first == second) return 0;
  if (first == nullptr || second == nullptr) return first == nullptr ? -1 : 1;
  return compare(first, second);
}

template <typename T>
int32_t CompareTexts(const T* first, const T* second, int32_t (*compare)(const T*, const T*)) {
  return ComparePointed(first, second,
                        [compare](const T* a, const T* b) { return Sign(compare(a, b)); });
}

template <typename T>
int32_t ComparePointedValues(const T* first, const T* second) {
  return ComparePointed(first, second,
                        [](const T* a, const T* b) { return CompareValues(*a, *b); });
}

template <typename T>
int32_t ComparePointedFloats(const T* first, const T* second) {
  return ComparePointed(first, second,
                        [](const T* a, const T* b) { return CompareFloats(*a, *b); });
}

int32_t CompareValueKinds(uint32_t type, const SVC_VARIANT_VALUE& a, const SVC_VARIANT_VALUE& b) {
  switch (type) {
    case SVC_VT_UINT32:
    case SVC_VT_NUMBER:
    case SVC_VT_DWORD:
    case SVC_VT_STATUS:
      return CompareValues(a.u32, b.u32);
    case SVC_VT_INT32:
      return CompareValues(a.i32, b.i32);
    case SVC_VT_UINT8:
    case SVC_VT_CHAR:
    case SVC_VT_UCHAR:
    case SVC_VT_BYTE:
      return CompareValues(a.u8, b.u8);
    case SVC_VT_UINT16:
    case SVC_VT_WORD:
      return CompareValues(a.u16, b.u16);
    case SVC_VT_UINT64:
    case SVC_VT_HANDLE:
      return CompareQwords(a.u64, b.u64);
    case SVC_VT_GUID:
      return SvcCompareGuid(&a.guid, &b.guid);
    case SVC_VT_FLOAT:
      return CompareFloats(a.f, b.f);
    case SVC_VT_DOUBLE:
      return CompareFloats(a.d, b.d);
    default:
      return kUnequal;
  }
}

int32_t ComparePointerKinds(uint32_t type, const SVC_VARIANT_VALUE& a, const SVC_VARIANT_VALUE& b) {
  switch (type) {
    case SVC_VT_PUINT32:
    case SVC_VT_PNUMBER:
      return ComparePointedValues(a.pu32, b.pu32);
    case SVC_VT_PINT32:
      return ComparePointedValues(a.pi32, b.pi32);
    case SVC_VT_PUINT8:
      return ComparePointedValues(a.pu8, b.pu8);
    case SVC_VT_PUINT16:
      return ComparePointedValues(a.pu16, b.pu16);
    case SVC_VT_PUINT64:
      return ComparePointed(a.pu64, b.pu64, [](const uint64_t* x, const uint64_t* y) {
        return CompareQwords(*x, *y);
      });
    case SVC_VT_PGUID:
      return ComparePointed(a.pguid, b.pguid, SvcCompareGuid);
    case SVC_VT_POINTER:
      return CompareValues(reinterpret_cast<uintptr_t>(a.pointer),
                           reinterpret_cast<uintptr_t>(b.pointer));
    case SVC_VT_PSBCS:
      return CompareTexts(a.text, b.text, Sbcscmp);
    case SVC_VT_PMBCS:
      return CompareTexts(a.text, b.text, Mbcscmp);
    case SVC_VT_PUTF8:
      return CompareTexts(a.text, b.text, Utf8cmp);
    case SVC_VT_PUTF16:
      return CompareTexts(a.text16, b.text16, Utf16cmp);
    case SVC_VT_PUTF32:
      return CompareTexts(a.text32, b.text32, Utf32cmp);
    case SVC_VT_PVARIANT:
      return ComparePointed(a.pvariant, b.pvariant, SvcCompareVariant);
    case SVC_VT_PDOUBLE:
      return ComparePointedFloats(a.pd, b.pd);
    case SVC_VT_PFLOAT:
      return ComparePointedFloats(a.pf, b.pf);
    default:
      return CompareValueKinds(type, a, b);
  }
}

}  // namespace

SUP_EXPORT int32_t SvcCompareVariant(const _tagVariant* first, const _tagVariant* second) {
  if (first == nullptr || second == nullptr) return kUnequal;
  if (first->type != second->type) return kUnequal;
  return ComparePointerKinds(first->type, first->value, second->value);
}
