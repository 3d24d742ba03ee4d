// Child program of the shadow-copy manager's load test, linked to libkrwinsup.so and started from
// an install tree on a stand-in world: starts the kernel, autodetects each module named on the
// command line by its short name, as the data stream's start does with its candidates, and
// writes one line per name: "probe <name> <status>". Then, per name, the module the kernel now
// holds under it ("module <name> <short name of its descriptor>", the kernel's fallback "unk"
// where the module's file did not load) and "instance <name>" where an instance of it exists;
// the instances are stopped and released. Then "done".
//
// Usage: load_child <short name>...
#include <cstdio>
#include <string>

#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kFlags = SVC_START_CONSOLE_PROGRAM | SVC_START_DRIVER | SVC_START_APPLICATION;

std::string InstanceName(const char* module) {
  return std::string("vam ") + module;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t started = SvcInitialize(kFlags, static_cast<uint32_t>(argc), argv);
  if (started != SVC_OK) {
    std::printf("start %u\n", started);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const uint32_t status = SvcAutodetect(0, 0, argv[i], InstanceName(argv[i]).c_str());
    std::printf("probe %s %u\n", argv[i], status);
  }
  for (int i = 1; i < argc; ++i) {
    SVC_HANDLE module = 0;
    _tagSYSMOD* descriptor = nullptr;
    if (SvcAllocateModule(argv[i], &module, &descriptor) == SVC_OK) {
      std::printf("module %s %s\n", argv[i], descriptor->shortName);
      SUP_IGNORE_STATUS(SvcReleaseModule(module, &descriptor));
    }
    SVC_HANDLE instance = 0;
    if (SvcFindInstanceEx(InstanceName(argv[i]).c_str(), argv[i], nullptr, nullptr, nullptr,
                          INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, nullptr, 0,
                          &instance) == SVC_OK) {
      std::printf("instance %s\n", argv[i]);
      SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    }
  }
  std::fflush(stdout);
  SUP_IGNORE_STATUS(SvcDeinitialize(kFlags));
  std::printf("done\n");
  return 0;
}
