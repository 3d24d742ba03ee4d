// The fault and test points of the product (sup/fault.h) for one test: armed through the
// registry, and everything back as a product build has it at the end, whatever the test did.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "fault_int.h"

namespace fault_points {

#if defined(KR_TEST_FAULTS)
// Only the step of that key at the point fails, with the status; status 0 lets every step run.
inline void FailOnly(const char* point, uint32_t key, uint32_t status) {
  PrvClearTestPoint(point);
  if (status != 0) PrvArmTestFault(point, key, status);
}

// The value the step at the point takes in place of its own; 0 gives it its own back.
inline void SetValue(const char* point, uint64_t value) {
  if (value == 0) {
    PrvClearTestPoint(point);
  } else {
    PrvSetTestValue(point, value);
  }
}

class Guard {
 public:
  Guard() = default;
  ~Guard() { PrvClearTestPoints(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Every reaching of the point with the key (kPrvAnyFaultKey: any) fails with the status.
  void Fail(const char* point, uint32_t key, uint32_t status) {
    PrvArmTestFault(point, key, status);
  }
  // The n-th reaching from now on fails with the status, once.
  void FailNth(const char* point, uint64_t nth, uint32_t status) {
    PrvArmNthTestFault(point, nth, status);
  }
  void Probe(const char* point, PRV_TEST_PROBE probe, void* context) {
    PrvSetTestProbe(point, probe, context);
  }
  void Set(const char* point, uint64_t value) { PrvSetTestValue(point, value); }
  void Clear(const char* point) { PrvClearTestPoint(point); }
};
#else
// The benchmarks build the unit tests' fixtures without the registry, where every point is
// already as a product build has it: putting a point back is nothing, and arming one would
// measure something other than the product, so it ends the program.
inline void FailOnly(const char*, uint32_t, uint32_t status) {
  if (status != 0) std::abort();
}
inline void SetValue(const char*, uint64_t value) {
  if (value != 0) std::abort();
}
#endif

}  // namespace fault_points
