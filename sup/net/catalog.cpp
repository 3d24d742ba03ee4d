// The catalog client's calls as the support service reaches them.
#include <atomic>

#include "catalog_int.h"
#include "sup/status.h"

namespace {

std::atomic<const PRV_CATALOG_CALLS*> g_catalogCalls{nullptr};

template <typename Member, typename... Arguments>
uint32_t Call(Member member, Arguments... arguments) {
  const PRV_CATALOG_CALLS* calls = g_catalogCalls.load(std::memory_order_acquire);
  if (calls == nullptr || calls->*member == nullptr) return SVC_NOT_SUPPORTED;
  return (calls->*member)(arguments...);
}

}  // namespace

void PrvSetCatalogCalls(const PRV_CATALOG_CALLS* calls) {
  g_catalogCalls.store(calls, std::memory_order_release);
}

const PRV_CATALOG_CALLS* PrvGetCatalogCalls() {
  return g_catalogCalls.load(std::memory_order_acquire);
}

uint32_t PrvCatalogCheckRightsByTicket(const _tagDTBTKT* ticket, const SVC_GUID* objectId,
                                       uint32_t rights) {
  return Call(&PRV_CATALOG_CALLS::checkRightsByTicket, ticket, objectId, rights);
}

uint32_t PrvCatalogBeginRegister(SVC_HANDLE connection) {
  return Call(&PRV_CATALOG_CALLS::beginRegister, connection);
}

uint32_t PrvCatalogEndRegister(SVC_HANDLE connection) {
  return Call(&PRV_CATALOG_CALLS::endRegister, connection);
}

uint32_t PrvCatalogRegisterInstance(SVC_HANDLE connection, SVC_HANDLE instance) {
  return Call(&PRV_CATALOG_CALLS::registerInstance, connection, instance);
}

uint32_t PrvCatalogDeregisterInstance(SVC_HANDLE instance) {
  return Call(&PRV_CATALOG_CALLS::deregisterInstance, instance);
}

// Property records keep no numbers of their own in host order, so without the catalog client
// there is nothing to convert.
void PrvCatalogByteOrderProperties(uint32_t count, _tagDTBPRP* records) {
  const PRV_CATALOG_CALLS* calls = g_catalogCalls.load(std::memory_order_acquire);
  if (calls != nullptr && calls->byteOrderProperties != nullptr) {
    calls->byteOrderProperties(count, records);
  }
}

uint32_t PrvCatalogUpgrade(uint32_t* processed) {
  return Call(&PRV_CATALOG_CALLS::upgrade, processed);
}
