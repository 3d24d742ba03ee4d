// The script engine's row of the kernel start-up: the built-in host modules and classes in
// their fixed order, the run budget from the "script" section, and a stop that ends the runs
// still going before the kernel's managers go away beneath them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "layers_int.h"
#include "screngine_int.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr auto kStopWait = std::chrono::seconds(30);

struct Engine {
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> instructionLimit{0};
  std::mutex lock;  // guards running; taken by no other lock's holder
  std::condition_variable idle;
  uint32_t running = 0;
};
Engine g_engine;

uint32_t ReadInstructionLimit() {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return 0;
  uint32_t limit = 0;
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, "script", "instructionLimit", 0, &limit));
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return limit;
}

__attribute__((constructor)) void RegisterScriptRow() {
  PrvRegisterStartupRow(PRV_ROW_SCRIPT_MODULES, PrvInitScript, PrvDeinitScript);
}

}  // namespace

// The modules and classes of the other built-in parts join this order as they are built:
// system, profile, catalog connection, catalog, history, media, stream, report, desktop,
// registry, file, virtual library, alerts, services, network shares.
uint32_t PrvInitScript(void) {
  PrvSetInstructionLimit(ReadInstructionLimit());
  g_engine.stopping.store(false, std::memory_order_release);
  SUP_IGNORE_STATUS(PrvReg_Init());
  return SVC_OK;
}

uint32_t PrvDeinitScript(void) {
  g_engine.stopping.store(true, std::memory_order_release);
  {
    std::unique_lock<std::mutex> hold(g_engine.lock);
    if (!g_engine.idle.wait_for(hold, kStopWait, [] { return g_engine.running == 0; })) {
      Msg(TRACE_CRITICAL, "Scr: %u script runs did not end at the kernel stop", g_engine.running);
    }
  }
  SUP_IGNORE_STATUS(PrvReg_Deinit());
  return SVC_OK;
}

void PrvEnterRun(void) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  ++g_engine.running;
}

void PrvLeaveRun(void) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  --g_engine.running;
  g_engine.idle.notify_all();
}

void PrvSetInstructionLimit(uint32_t limit) {
  g_engine.instructionLimit.store(limit, std::memory_order_relaxed);
}

uint32_t PrvGetInstructionLimit(void) {
  return g_engine.instructionLimit.load(std::memory_order_relaxed);
}

bool PrvScriptStopping(void) {
  return g_engine.stopping.load(std::memory_order_acquire);
}
