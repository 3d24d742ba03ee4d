// The data stream's test agent as a module of its own (libkrlinodstest.so), for the benchmark
// that starts krlinsdr with the data stream: its load gives the agent one 16 MiB file of
// random bytes and the 4 KiB files the objects-per-second passes read; built with
// KR_BENCH_HUGE_FILE (libkrlinodsxxtest.so) also the 1 GiB file; with KR_BENCH_SLOW_DATA
// (libkrlinodspooltest.so) every buffer it reads or writes costs it a pause first, as a slow
// disk's agent. Never installed.
#include <random>
#include <string>

#include "loopback_objects.h"
#include "ods/classdrv.h"
#include "sup/module.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "testagent.h"

namespace {

#ifdef KR_BENCH_SLOW_DATA
// The test agent's descriptor with its entry behind the pause; filled at the load.
_tagSYSMOD g_slowed;

uint32_t SlowedEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == IOCMD_ODS_OBJECT_READ || command == IOCMD_ODS_OBJECT_WRITE)
    SUP_IGNORE_STATUS(SvcDelay(loopback_objects::kSlowDataCallMs));
  return testagent::Module()->ioEntry(instance, command, arguments);
}

_tagSYSMOD* AgentModule() {
  return &g_slowed;
}
#else
_tagSYSMOD* AgentModule() {
  return testagent::Module();
}
#endif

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
#ifdef KR_BENCH_SLOW_DATA
  g_slowed = *testagent::Module();
  g_slowed.ioEntry = SlowedEntry;
#endif
  return SvcRegisterModule(AgentModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = SvcDeregisterModule(AgentModule());
  testagent::Reset();
  return status;
}
