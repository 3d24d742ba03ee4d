// The kernel set-up of the optical driver's fuzz targets, done before the first input: memory
// and handles, the SCSI library's and the driver's clocks standing still. Also the check that
// ends a run and a scripted drive's answer taken from the input. Included by one file of each
// target.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "dcs/scsi.h"
#include "kernel_int.h"
#include "mmc_drive.h"
#include "smm_mmc.h"
#include "thread_int.h"

namespace smm_fuzz {

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline void NoDelay(uint32_t, void*) {}
inline uint64_t Now(void*) {
  return 0;
}

// An answer of the bytes from `data` to `end`, whose count of bytes moved is the big-endian
// word at `moved` (0xFFFF: all that was copied).
inline mmc_test::Reply Answer(const uint8_t* moved, const uint8_t* data, const uint8_t* end) {
  const uint32_t count = (uint32_t{moved[0]} << 8) | moved[1];
  mmc_test::Reply reply;
  reply.data.assign(data, end);
  reply.moved = count == 0xFFFF ? -1 : static_cast<int32_t>(count);
  return reply;
}

}  // namespace smm_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  smm_fuzz::Require(OsdInitSemaphoreManager() == SVC_OK);
  smm_fuzz::Require(OsdInitMemoryManager() == SVC_OK);
  smm_fuzz::Require(PrvInitMemoryManager() == SVC_OK);
  smm_fuzz::Require(PrvInitHandleManager() == SVC_OK);
  PrvSetKernelClock(smm_fuzz::Now, nullptr);
  PrvSetKernelSleep(smm_fuzz::NoDelay, nullptr);
  return 0;
}
