// The content indexing agent's catalog states (cis_int.h): the indexing service's state call,
// bound at first use, the change with its polls on the kernel's clock, and the mapping of the
// service's results.
#include <cstdio>
#include <mutex>

#include "cis_int.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/win32.h"

namespace cis {

namespace {

using StateCall = int32_t (*)(const char16_t* catalog, const char16_t* machine, uint32_t state,
                              uint32_t* old);

constexpr char kLibrary[] = "\\query.dll";
constexpr char kFunction[] = "SetCatalogState";
constexpr char kService[] = "cisvc";

// The library's call, bound at the first state change and let go at the module's stop.
struct Binding {
  // Guards both fields below. They are set and cleared together, so a non-null call means the
  // library is loaded.
  std::mutex lock;
  HMODULE module = nullptr;
  StateCall call = nullptr;
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

// The call, or null with the result a failed bind gives.
StateCall Bind(uint32_t* result) {
  // Only a successful bind is remembered; after a failure the next state change tries again.
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  if (binding.call != nullptr) return binding.call;
  char system[UTL_PATH_BYTES];
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (SvcExtGetSystemDirectory(sizeof system, system) != 0) {
    // The full path in the system directory keeps Windows from searching other directories for the
    // library.
    binding.module = LoadLibraryW(utl::Wide(std::string(system) + kLibrary).c_str());
    if (binding.module != nullptr) {
      binding.call = reinterpret_cast<StateCall>(
          reinterpret_cast<void (*)()>(GetProcAddress(binding.module, kFunction)));
      if (binding.call == nullptr) {
        // Read before FreeLibrary, which may itself change the last error.
        error = GetLastError();
        FreeLibrary(binding.module);
        binding.module = nullptr;
      }
    } else {
      error = GetLastError();
    }
  }
  // The Windows error is wrapped as an HRESULT, which Failed recognizes by its top bit: 126 (0x7E)
  // becomes 0x8007007E.
  if (binding.call == nullptr) {
    Msg(kTraceCritical, "Cis: Unable to bind %s of query.dll (%lu)", kFunction,
        static_cast<unsigned long>(error));
    *result = 0x80070000u | (error & 0xFFFF);
  }
  return binding.call;
}

const char* StateName(uint32_t state) {
  switch (state) {
    case kStopped:
      return "CICAT_STOPPED";
    case kReadOnly:
      return "CICAT_READONLY";
    case kWritable:
      return "CICAT_WRITABLE";
    case kNoQuery:
      return "CICAT_NO_QUERY";
    case kGetState:
      return "CICAT_GET_STATE";
    default:
      return "CICAT_UNKNOWN_STATE";
  }
}

const char* ResultName(uint32_t result) {
  switch (result) {
    case 0:
      return "S_OK";
    case kCiNotFound:
      return "CI_E_NOT_FOUND";
    case kCiTimeout:
      return "CI_E_TIMEOUT";
    case kCiNotRunning:
      return "CI_E_NOT_RUNNING";
    case kInvalidArgument:
      return "E_INVALIDARG";
    default:
      return "Unknown HResult";
  }
}

bool Failed(uint32_t result) {
  return (result & 0x80000000u) != 0;
}

// One state call; three results the service gives while it is busy or down count as success.
uint32_t SetCiState(const std::string& catalog, uint32_t state, uint32_t* old, int retry) {
  *old = kGetState;
  // If the bind fails, its result goes through the same switch and *old stays at kGetState,
  // meaning not learned.
  uint32_t result = 0;
  const StateCall call = Bind(&result);
  if (call != nullptr) {
    uint32_t reported = kGetState;
    result = static_cast<uint32_t>(call(utl::Wide(catalog).c_str(), u".", state, &reported));
    *old = reported;
  }
  Msg(kTrace, "Cis: SetCiState(start), retry:%i status:%08X, state new:%08X old:%08X", retry,
      result, state, *old);
  // The recovered results become 0 without proving that a state was reported. Callers must look at
  // *old: as long as it is kGetState, SetCatalogState keeps asking.
  switch (result) {
    case kCiTimeout:
      Msg(kTrace, "Cis: SetCiState gets service timout, CI_E_TIMEOUT, recover");
      result = 0;
      break;
    case kCiNotRunning:
      Msg(kTrace, "Cis: SetCiState gets service not running, CI_E_NOT_RUNNING, recover");
      // A service that is really down counts as a stopped catalog, so a restore need not wait for
      // it. If the service does run, *old stays as reported and the polling goes on.
      if (SvcExtIsServiceRunning(1, kService) == 0) *old = kStopped;
      result = 0;
      break;
    case kBrokenPipe:
      Msg(kTrace, "Cis: SetCiState gets broken pipe retry, ERROR_BROKEN_PIPE, recover");
      result = 0;
      break;
    default:
      break;
  }
  Msg(kTrace, "Cis: SetCiState,status:[%08X]%s state new:%s old:%s", result, ResultName(result),
      StateName(state), StateName(*old));
  Msg(kTrace, "Cis: SetCiState(end),retry:%i status:%08X, state new:%08X old:%08X", retry, result,
      state, *old);
  return result;
}

// Relies on the numeric order of the states, from stopped (1) up to no-query (8). Toward read-only
// (2) in direction 1, a writable catalog (4) needs a change but a stopped one (1) does not. An
// unknown state always needs one.
bool ChangeNeeded(uint32_t current, uint32_t target, uint32_t direction) {
  if (current == kGetState) return true;
  return direction == 1 ? target < current : current < target;
}

}  // namespace

uint32_t MapResult(uint32_t result) {
  uint32_t status = kStatusDefault;
  switch (result) {
    case 0:
      return SVC_OK;
    case kCiNotFound:
      status = kStatusNotFound;
      break;
    case kCiTimeout:
      status = kStatusTimeout;
      break;
    case kCiNotRunning:
      status = kStatusNotRunning;
      break;
    case kInvalidArgument:
      status = kStatusInvalid;
      break;
    default:
      Msg(kTraceCritical, "Cis: Unknown CIS error detected, OS Error:%08X", result);
      // Results without a case of their own go to the general HRESULT mapping, with kStatusDefault
      // handed over as the fallback.
      status = UtlMapHresult(result, kStatusDefault);
      break;
  }
  const char* text = SvcGetMessagePtr(kMapMessage);
  Msg(kTrace, "%s, result:%08X status:%lu", text != nullptr ? text : "", result,
      static_cast<unsigned long>(status));
  return status;
}

// Works in three steps: learn the present state, request the target if a change is needed, then
// poll until the change has taken effect or the limit is reached.
uint32_t SetCatalogState(const std::string& catalog, uint32_t target, uint32_t limit,
                         uint32_t direction, uint32_t* old) {
  uint32_t current = kGetState;
  uint32_t result = 0;
  // The bound is inclusive, so even a limit of 0 asks once. With 60 there are up to 61 asks about
  // a second apart.
  for (uint32_t ask = 0; ask <= limit; ++ask) {
    result = SetCiState(catalog, kGetState, &current, static_cast<int>(ask));
    if (Failed(result) || current != kGetState) break;
    SUP_IGNORE_STATUS(SvcDelay(kPollMilliseconds));
  }
  *old = current;
  // The state reported by the set calls is dropped, so *old keeps what was learned before the
  // first change.
  uint32_t ignored = kGetState;
  if (!Failed(result) && ChangeNeeded(current, target, direction)) {
    result = SetCiState(catalog, target, &ignored, 0);
  }
  Msg(kTrace, "Cis: Set catalog state - get old state status:[%08X]%s new:%08X old:%s", result,
      ResultName(result), target, StateName(*old));
  uint32_t rounds = 0;
  while (!Failed(result)) {
    // On the first round this still tests the state from before the request, so a requested change
    // is confirmed by at least one fresh query.
    const bool needed = ChangeNeeded(current, target, direction);
    if (!needed || rounds >= limit || target == kGetState) {
      // Running out of rounds is a real failure here, unlike the timeouts that SetCiState clears.
      // With a limit of 0 a needed change ends this way at once, which ReturnState ignores after a
      // failed operation.
      if (needed && rounds >= limit && target != kGetState) result = kCiTimeout;
      break;
    }
    result = SetCiState(catalog, kGetState, &current, static_cast<int>(rounds));
    if (!Failed(result) && current != target) {
      SUP_IGNORE_STATUS(SvcDelay(kPollMilliseconds));
      // The request is repeated on every tenth round (9, 19, 29 and so on), in case an earlier one
      // was lost while the service was busy.
      if (rounds % 10 == 9)
        result = SetCiState(catalog, target, &ignored, static_cast<int>(rounds));
    }
    ++rounds;
  }
  Msg(kTrace, "Cis: Set catalog state - '%s'", catalog.c_str());
  Msg(kTrace, "Cis: Set catalog state - retrys:%ld actual:%ld SetState:%s",
      static_cast<long>(rounds), static_cast<long>(current), StateName(target));
  Msg(kTrace, "Cis: Set catalog state - status:[%08X]%s state new:%s old:%s", result,
      ResultName(result), StateName(target), StateName(*old));
  return MapResult(result);
}

// Must not run while a state change is under way, because Bind gives up the lock before its caller
// uses the pointer. Clearing both fields lets a later Bind load the library afresh.
void ReleaseLibrary() {
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  if (binding.module != nullptr) FreeLibrary(binding.module);
  binding.module = nullptr;
  binding.call = nullptr;
}

}  // namespace cis
