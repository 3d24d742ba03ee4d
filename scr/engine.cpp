// The script engine's row of the kernel start-up: the built-in host modules and classes in
// their fixed order, the run budget from the "script" section, and a stop that ends the runs
// still going before the kernel's managers go away beneath them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "layers_int.h"
#include "screngine_int.h"
#include "scrhost_int.h"
#include "scrlocal_int.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr auto kStopWait = std::chrono::seconds(30);

struct HostRow {
  std::atomic<PRV_SCRIPT_HOST_START> start{nullptr};
  std::atomic<PRV_SCRIPT_HOST_STOP> stop{nullptr};
};

// Constant-initialised, so that rows registered while the library loads are there whatever
// order the library's initialisers run in.
constinit HostRow g_hosts[PRV_SCRIPT_HOST_ROWS];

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

uint32_t StartHosts() {
  for (HostRow& row : g_hosts) {
    PRV_SCRIPT_HOST_START start = row.start.load(std::memory_order_acquire);
    const uint32_t status = start != nullptr ? start() : SVC_OK;
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void StopHosts() {
  for (size_t row = PRV_SCRIPT_HOST_ROWS; row-- > 0;) {
    PRV_SCRIPT_HOST_STOP stop = g_hosts[row].stop.load(std::memory_order_acquire);
    if (stop != nullptr) SUP_IGNORE_STATUS(stop());
  }
}

__attribute__((constructor)) void RegisterScriptRow() {
  PrvRegisterStartupRow(PRV_ROW_SCRIPT_MODULES, PrvInitScript, PrvDeinitScript);
}

}  // namespace

// The built-in modules and classes in their fixed order: system and its profile class, then
// the catalog client's rows (catalog connection, catalog, history, media; stream, report),
// then desktop, registry, file, services and network shares. A start that fails half-way
// leaves the rest unregistered; the stop removes what is there.
uint32_t PrvInitScript(void) {
  PrvSetInstructionLimit(ReadInstructionLimit());
  g_engine.stopping.store(false, std::memory_order_release);
  uint32_t status = PrvSys_GeneralInit();
  if (status == SVC_OK) status = PrvSys_ProfInit();
  if (status == SVC_OK) status = StartHosts();
  if (status == SVC_OK) status = PrvDsk_Init();
  if (status == SVC_OK) status = PrvReg_Init();
  if (status == SVC_OK) status = PrvFil_Init();
  if (status == SVC_OK) status = PrvSvc_Init();
  if (status == SVC_OK) status = PrvNet_Init();
  return status;
}

uint32_t PrvDeinitScript(void) {
  g_engine.stopping.store(true, std::memory_order_release);
  {
    std::unique_lock<std::mutex> hold(g_engine.lock);
    if (!g_engine.idle.wait_for(hold, kStopWait, [] { return g_engine.running == 0; })) {
      Msg(TRACE_CRITICAL, "Scr: %u script runs did not end at the kernel stop", g_engine.running);
    }
  }
  SUP_IGNORE_STATUS(PrvNet_Deinit());
  SUP_IGNORE_STATUS(PrvSvc_Deinit());
  SUP_IGNORE_STATUS(PrvFil_Deinit());
  SUP_IGNORE_STATUS(PrvReg_Deinit());
  SUP_IGNORE_STATUS(PrvDsk_Deinit());
  StopHosts();
  SUP_IGNORE_STATUS(PrvSys_ProfDeinit());
  SUP_IGNORE_STATUS(PrvSys_GeneralDeinit());
  return SVC_OK;
}

void PrvRegisterScriptHost(PRV_SCRIPT_HOST_ROW row, PRV_SCRIPT_HOST_START start,
                           PRV_SCRIPT_HOST_STOP stop) {
  if (row >= PRV_SCRIPT_HOST_ROWS) return;
  g_hosts[row].start.store(start, std::memory_order_release);
  g_hosts[row].stop.store(stop, std::memory_order_release);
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
