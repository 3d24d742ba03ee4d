// The link stand-in: the wrapped catalog and kernel calls answer from the test's settings.
#include "link_standin.h"

#include "dtb/host.h"
#include "sup/transfer.h"

namespace link_standin {
namespace {

struct State {
  uint32_t answer = 0;
  std::vector<Result> results;
  uint32_t ends = 0;
  uint32_t callbacks = 0;
  uint32_t transferSwitch = ~0u;
  uint32_t transferType = ~0u;
  uint32_t open = 0;
};

State& Current() {
  static State state;
  return state;
}

template <typename Callback>
uint32_t Run(Callback callback, void* user) {
  State& state = Current();
  state.callbacks = 0;
  for (const Result& result : state.results) {
    ++state.callbacks;
    const uint32_t stop = callback(result.count, result.value, user);
    if (stop != 0) return stop;
  }
  return state.ends;
}

}  // namespace

void Answer(uint32_t status) {
  Current().answer = status;
}
void Report(std::vector<Result> results, uint32_t status) {
  Current().results = std::move(results);
  Current().ends = status;
}
uint32_t Callbacks() {
  return Current().callbacks;
}
uint32_t TransferSwitch() {
  return Current().transferSwitch;
}
uint32_t TransferType() {
  return Current().transferType;
}
uint32_t OpenConnections() {
  return Current().open;
}
void Reset() {
  Current() = State{};
}

}  // namespace link_standin

extern "C" {
SUP_STATUS __wrap_EntAllocateObjectConnection(SVC_HANDLE, const SVC_GUID*, const char*,
                                              SVC_HANDLE* connection) {
  *connection = 0;
  if (link_standin::Current().answer != 0) return link_standin::Current().answer;
  ++link_standin::Current().open;
  *connection = 0x7730;
  return 0;
}
SUP_STATUS __wrap_EntReleaseObjectConnection(SVC_HANDLE) {
  --link_standin::Current().open;
  return 0;
}
SUP_STATUS __wrap_SvcPingTest(SVC_HANDLE, SVC_PING_CALLBACK callback, void* user) {
  return link_standin::Run(callback, user);
}
SUP_STATUS __wrap_SvcTransferTest(SVC_HANDLE, uint32_t verify, uint32_t mode,
                                  SVC_TRANSFER_CALLBACK callback, void* user) {
  link_standin::Current().transferSwitch = verify;
  link_standin::Current().transferType = mode;
  return link_standin::Run(callback, user);
}
}
