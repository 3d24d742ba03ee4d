// Internal helpers of the file, pack and digest classes: errors that are written to the trace
// but not thrown (a first attempt that is retried, failures met in destructors), and the one
// way their kernel handles are given up.
#pragma once

#include <cstdint>

#include "sup++/kerror.h"
#include "sup/base.h"

namespace KB {

using KernelRelease = uint32_t (*)(SVC_HANDLE handle);

// Builds a KB_ERROR error without a driver and writes its summary under the trace class.
KError TraceError(TRACE_MESSAGE mask, unsigned int code, unsigned int line, char const* file,
                  char const* function);

// Releases the handle when one is held, forgetting it first so that no path releases it
// twice; the release's status.
uint32_t ReleaseHandle(SVC_HANDLE& handle, KernelRelease release) noexcept;
// The same for destructors, which cannot raise: a failure is traced (CRITICAL) instead.
void ReleaseHandleTraced(SVC_HANDLE& handle, KernelRelease release, unsigned int line,
                         char const* file, char const* function) noexcept;

}  // namespace KB

#define KB_TRACE_ERROR(mask, code, function) \
  ::KB::TraceError((mask), (code), __LINE__, __FILE__, (function))
#define KB_RELEASE_TRACED(handle, release, function) \
  ::KB::ReleaseHandleTraced((handle), (release), __LINE__, __FILE__, (function))
