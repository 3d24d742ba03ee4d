// The registry of fault and test points (sup/fault.h) as tests arm it. Only a build
// configured with KR_TEST_FAULTS declares and compiles it; tests reach it through
// sup/test/support/fault_points.h.
#pragma once

#include <cstdint>

#include "sup/fault.h"

#if defined(KR_TEST_FAULTS)
// Matches every key of a point.
constexpr uint32_t kPrvAnyFaultKey = 0xFFFFFFFFu;

// From now on every reaching of the point with the key (kPrvAnyFaultKey: with any key) fails
// with the status; status 0 disarms it.
void PrvArmTestFault(const char* point, uint32_t key, uint32_t status);
// The nth reaching of the point from now on (1: the next), whatever its key, fails with the
// status, and that once; nth 0 disarms it.
void PrvArmNthTestFault(const char* point, uint64_t nth, uint32_t status);
// PrvProbeAt at the point calls the probe, on the step's thread and outside the registry's
// lock, and the step takes what it returns; null removes it.
typedef uint64_t (*PRV_TEST_PROBE)(void* context, uint64_t first, uint64_t second, uint64_t value);
void PrvSetTestProbe(const char* point, PRV_TEST_PROBE probe, void* context);
// PrvProbeAt at the point gives `value` in place of the step's own.
void PrvSetTestValue(const char* point, uint64_t value);
// Whatever was armed or set at the point, removed.
void PrvClearTestPoint(const char* point);
// Every point as a product build has it.
void PrvClearTestPoints(void);
#endif
