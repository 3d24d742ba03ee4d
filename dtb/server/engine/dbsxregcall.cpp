// The registration table's calls as the engine's other parts reach them.
#include <atomic>

#include "dbsxregcall_int.h"
#include "sup/status.h"

namespace {

std::atomic<const DTB_REGISTRATION_CALLS*> g_calls{nullptr};

const DTB_REGISTRATION_CALLS* Calls() {
  return g_calls.load(std::memory_order_acquire);
}

}  // namespace

void PrvSetRegistrationCalls(const DTB_REGISTRATION_CALLS* calls) {
  g_calls.store(calls, std::memory_order_release);
}

uint32_t PrvRegFindFactsByObjectId(const SVC_GUID* objectId, DTB_REG_FACTS* facts) {
  const DTB_REGISTRATION_CALLS* calls = Calls();
  if (calls == nullptr) return SVC_NOT_FOUND;
  return calls->findByObjectId(objectId, facts);
}

uint32_t PrvRegFindFactsByNodeAndInstance(const SVC_GUID* node, SVC_HANDLE instance,
                                          DTB_REG_FACTS* facts) {
  const DTB_REGISTRATION_CALLS* calls = Calls();
  if (calls == nullptr) return SVC_NOT_FOUND;
  return calls->findByNodeAndInstance(node, instance, facts);
}

uint32_t PrvRegNextFacts(SVC_HANDLE after, DTB_REG_FACTS* facts) {
  const DTB_REGISTRATION_CALLS* calls = Calls();
  if (calls == nullptr) return SVC_NOT_FOUND;
  return calls->next(after, facts);
}

uint32_t PrvRegBeginPass(const SVC_GUID* node) {
  const DTB_REGISTRATION_CALLS* calls = Calls();
  if (calls == nullptr) return SVC_NOT_FOUND;
  return calls->beginPass(node);
}

uint32_t PrvRegDeregisterByObjectId(const SVC_GUID* objectId) {
  const DTB_REGISTRATION_CALLS* calls = Calls();
  if (calls == nullptr) return SVC_NOT_FOUND;
  return calls->deregisterByObjectId(objectId);
}

uint32_t PrvRegEndPass(const SVC_GUID* node) {
  const DTB_REGISTRATION_CALLS* calls = Calls();
  if (calls == nullptr) return SVC_NOT_FOUND;
  return calls->endPass(node);
}
