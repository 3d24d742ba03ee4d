// Child program of the Windows build's module test, linked to libkrwinsup.so and started from
// an install tree on a stand-in world: starts the kernel, asks it for each module named on the
// command line by its short name, as the driver manager and the controllers do, and writes one
// line per module: the asked name, the descriptor's short name, type and flags, and whether the
// descriptor came from a module file (the kernel's fallback "unk" is built in). Then "done".
//
// Usage: module_child <short name>...
#include <cstdio>

#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kFlags = SVC_START_CONSOLE_PROGRAM | SVC_START_DRIVER | SVC_START_APPLICATION;

}  // namespace

int main(int argc, char** argv) {
  const uint32_t started = SvcInitialize(kFlags, static_cast<uint32_t>(argc), argv);
  if (started != SVC_OK) {
    std::printf("start %u\n", started);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    SVC_HANDLE module = 0;
    _tagSYSMOD* descriptor = nullptr;
    const uint32_t status = SvcAllocateModule(argv[i], &module, &descriptor);
    if (status != SVC_OK) {
      std::printf("%s status %u\n", argv[i], status);
      continue;
    }
    std::printf("%s %s 0x%x %u %s\n", argv[i], descriptor->shortName, descriptor->driverType,
                descriptor->flags & MODULE_FLAG_REENTRANT,
                descriptor->library != nullptr ? "file" : "built-in");
    SUP_IGNORE_STATUS(SvcReleaseModule(module, &descriptor));
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(kFlags));
  std::printf("done\n");
  return 0;
}
