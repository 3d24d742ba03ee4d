// The parts the areas above the engine hand over at load (dbsxupcall_int.h).
#include <atomic>

#include "dbsxupcall_int.h"
#include "sup/status.h"

namespace {

constinit std::atomic<const DTB_STORE_CALLS*> g_store{nullptr};
constinit std::atomic<uint32_t (*)(SVC_HANDLE)> g_releasePasses{nullptr};
constinit std::atomic<PRV_HEAL_CALL> g_heal{nullptr};

}  // namespace

void PrvSetStoreCalls(const DTB_STORE_CALLS* calls) {
  g_store.store(calls, std::memory_order_release);
}

const DTB_STORE_CALLS* PrvGetStoreCalls() {
  return g_store.load(std::memory_order_acquire);
}

void PrvSetConnectionPassRelease(uint32_t (*release)(SVC_HANDLE connection)) {
  g_releasePasses.store(release, std::memory_order_release);
}

uint32_t PrvReleaseConnectionPasses(SVC_HANDLE connection) {
  uint32_t (*release)(SVC_HANDLE) = g_releasePasses.load(std::memory_order_acquire);
  return release != nullptr ? release(connection) : SVC_OK;
}

PRV_HEAL_CALL PrvSetHealCall(PRV_HEAL_CALL heal) {
  return g_heal.exchange(heal, std::memory_order_acq_rel);
}

void PrvHealDatabase(uint32_t status) {
  const PRV_HEAL_CALL heal = g_heal.load(std::memory_order_acquire);
  if (heal != nullptr) heal(status);
}

uint32_t PrvHealOnDamage(uint32_t status) {
  if (status == SVC_DAMAGED) PrvHealDatabase(status);
  return status;
}
