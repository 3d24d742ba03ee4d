// Fault and test points: named places where a unit test makes a step fail, watches it, or
// sets a value that the step takes. One registry holds every point that a test armed
// (sup/core/fault.cpp); only a build configured with KR_TEST_FAULTS compiles it. In any other
// build a point is the constant "no fault" or the step's own value, and the registry's
// functions are not even declared, so a product build carries none of them.
// Points are named by a constant in the private header of the area that reaches them.
#pragma once

#include <cstdint>

#include "sup/base.h"

#if defined(KR_TEST_FAULTS)
// The status armed for the point and key, else 0.
SUP_EXPORT uint32_t PrvTestFault(const char* point, uint32_t key);
// The probe a test set on the point, given the step's two numbers and its own value; without
// one, the value a test set for the point; else `value`.
SUP_EXPORT uint64_t PrvTestProbe(const char* point, uint64_t first, uint64_t second,
                                 uint64_t value);
#endif

// The status a test armed for this step, else 0: a step that gets one fails with it.
inline uint32_t PrvFaultAt([[maybe_unused]] const char* point, [[maybe_unused]] uint32_t key) {
#if defined(KR_TEST_FAULTS)
  return PrvTestFault(point, key);
#else
  return 0;
#endif
}

// What a test's probe of this step makes of `value` (the step's own); `value` itself
// without a test.
inline uint64_t PrvProbeAt([[maybe_unused]] const char* point, [[maybe_unused]] uint64_t first,
                           [[maybe_unused]] uint64_t second, uint64_t value) {
#if defined(KR_TEST_FAULTS)
  return PrvTestProbe(point, first, second, value);
#else
  return value;
#endif
}
