// The data stream's test agent as a module of its own (libkrlinodstest.so), for the benchmark
// that starts krlinsdr with the data stream: its load gives the agent one 16 MiB file of
// random bytes and the 4 KiB files the objects-per-second passes read; built with
// KR_BENCH_HUGE_FILE (libkrlinodsxxtest.so) also the 1 GiB file. Never installed.
#include <random>
#include <string>

#include "loopback_objects.h"
#include "sup/module.h"
#include "sup/status.h"
#include "testagent.h"

namespace {

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  testagent::Reset();
  testagent::SetContent(loopback_objects::kBigName,
                        RandomBytes(loopback_objects::kBigBytes, loopback_objects::kSmallNames));
#ifdef KR_BENCH_HUGE_FILE
  testagent::SetContent(
      loopback_objects::kHugeName,
      RandomBytes(loopback_objects::kHugeBytes, loopback_objects::kSmallNames + 1));
#endif
  for (uint32_t i = 0; i < loopback_objects::kSmallNames; ++i) {
    testagent::SetContent(loopback_objects::SmallName(i),
                          RandomBytes(loopback_objects::kSmallBytes, i));
  }
  return SvcRegisterModule(testagent::Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = SvcDeregisterModule(testagent::Module());
  testagent::Reset();
  return status;
}
