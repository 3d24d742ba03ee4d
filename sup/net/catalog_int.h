// The catalog client's calls that the support service makes: the rights check of a ticket,
// the registration of this node's instances and the upgrade check that follows it. The
// catalog client sits above the kernel, so it hands them over when the library loads; until
// it has, each call answers 105.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/ticket.h"

// A catalog property record; its layout belongs to the property's owner.
struct _tagDTBPRP;

struct PRV_CATALOG_CALLS {
  uint32_t (*checkRightsByTicket)(const _tagDTBTKT* ticket, const SVC_GUID* objectId,
                                  uint32_t rights);
  uint32_t (*beginRegister)(SVC_HANDLE connection);
  uint32_t (*endRegister)(SVC_HANDLE connection);
  uint32_t (*registerInstance)(SVC_HANDLE connection, SVC_HANDLE instance);
  uint32_t (*deregisterInstance)(SVC_HANDLE instance);
  void (*byteOrderProperties)(uint32_t count, _tagDTBPRP* records);
  uint32_t (*upgrade)(uint32_t* processed);
};

// Installs the calls (null removes them). Called while the library loads, before any thread.
void PrvSetCatalogCalls(const PRV_CATALOG_CALLS* calls);
// The calls installed now (null when none), so a test can put them back.
const PRV_CATALOG_CALLS* PrvGetCatalogCalls();

[[nodiscard]] uint32_t PrvCatalogCheckRightsByTicket(const _tagDTBTKT* ticket,
                                                     const SVC_GUID* objectId, uint32_t rights);
[[nodiscard]] uint32_t PrvCatalogBeginRegister(SVC_HANDLE connection);
[[nodiscard]] uint32_t PrvCatalogEndRegister(SVC_HANDLE connection);
[[nodiscard]] uint32_t PrvCatalogRegisterInstance(SVC_HANDLE connection, SVC_HANDLE instance);
[[nodiscard]] uint32_t PrvCatalogDeregisterInstance(SVC_HANDLE instance);
void PrvCatalogByteOrderProperties(uint32_t count, _tagDTBPRP* records);
[[nodiscard]] uint32_t PrvCatalogUpgrade(uint32_t* processed);
