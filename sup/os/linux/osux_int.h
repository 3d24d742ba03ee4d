// Internals of the Linux OS layer: the root prefix under which it reaches absolute paths,
// and the helpers that its units share or that tests reach directly.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../common/spin.h"
#include "osd_int.h"
#include "qword_int.h"
#include "sup/environment.h"
#include "sup/trace.h"
#include "sup/txtutil.h"

namespace osux {

constexpr size_t kPathBytes = 4096;

// A path as the OS layer reaches it: the root prefix put before an absolute path, a relative
// path unchanged. error() is 0, EFAULT for a null path or ENAMETOOLONG.
class RootedPath {
 public:
  explicit RootedPath(const char* path);
  RootedPath(const RootedPath&) = delete;
  RootedPath& operator=(const RootedPath&) = delete;

  const char* c_str() const { return text_; }
  int error() const { return error_; }

 private:
  char buffer_[kPathBytes];
  const char* text_;
  int error_;
};

// Opens a file beneath the root prefix for reading, close-on-exec; null when it cannot.
std::FILE* OpenForReading(const char* path);

// Opens a relative path beneath the directory (beneath the root prefix) with the system's
// flags, resolved as OsdOpenFileBeneath resolves it (links allowed that stay beneath when
// `links`). 0 with *descriptor set, or the errno of the failure with *descriptor -1: EINVAL
// for a path refused before any look-up (empty, absolute, an entry ".."), EXDEV or ELOOP for
// one that would lead out.
int OpenPathBeneath(const char* directory, const char* path, int flags, bool links,
                    int* descriptor);

// Repeats a system call while it fails with EINTR.
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace osux

// Index of the whole disk named by a device path (a partition counts as its disk) in the
// kernel's partition list: *diskIndex is set to 0 once the list is open; 17 when the list
// cannot be read, 126 for a device without "/", 64 when no whole disk has its name.
[[nodiscard]] uint32_t LclGetDiskPhyId(const char* device, uint32_t* diskIndex);

// 1 when the process's environment holds DISPLAY with exactly the given value, else 0.
uint32_t LclIsProcessInSession(uint32_t processId, const char* display);
// Signals every process of the program: 0 when at least one signal was delivered, else 64.
[[nodiscard]] uint32_t LclSendProcessSignal(const char* name, int32_t signalNumber);

// The signals the environment manager blocks: all but the synchronous fault signals, and
// SIGINT too unless keepInterrupt is set.
void PrvFillKernelSignalSet(bool keepInterrupt, sigset_t* set);

// "x86_64" for exactly that machine name, "x86" for any other.
const char* PrvProcessorName(const char* machine);

// Kernel release "2.6.18-92.el5" gives 2 and 6; the minor is 0 without a second number.
void PrvParseKernelRelease(const char* release, uint32_t* major, uint32_t* minor);

// Minutes to add to local time to reach UTC at the given moment (west positive).
[[nodiscard]] uint32_t PrvGetUtcBiasAt(int64_t when, int32_t* bias);
