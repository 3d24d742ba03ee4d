// 64-bit values as the two 32-bit halves of an SVC_QWORD, and back.
#pragma once

#include <cstdint>

#include "sup/txtutil.h"

namespace qword {

inline SVC_QWORD Make(uint64_t value) {
  return SVC_QWORD{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}
inline uint64_t Value(const SVC_QWORD& value) {
  return (static_cast<uint64_t>(value.high) << 32) | value.low;
}

}  // namespace qword
