// The Windows build's local address towards a peer: the first address of the adapter whose
// interface Windows routes the peer through, from the IP helper's adapter list.
#include <cstring>

#include "oswin_int.h"
#include "socket_int.h"
#include "sup/memory.h"
#include "sup/osdwinnet.h"

uint32_t OsdGetBestRoute(const _tagSYSADR* destination, _tagSYSADR* local) {
  if (destination == nullptr || local == nullptr) return SVC_BAD_ARGUMENT;
  if (destination->family != SYSADR_FAMILY_IPV4) return SVC_BAD_ARGUMENT;
  void* list = nullptr;
  uint32_t status = SvcExtGetAdaptersInfo(&list);
  if (status != SVC_OK) return status;
  uint32_t index = 0;
  status = SvcExtGetBestInterface(destination->address, &index);
  const IP_ADAPTER_INFO* adapter = static_cast<const IP_ADAPTER_INFO*>(list);
  while (adapter != nullptr && adapter->Index != index) adapter = adapter->Next;
  if (status == SVC_OK && adapter == nullptr) status = SVC_NOT_FOUND;
  if (status == SVC_OK) {
    // The text is taken only up to the end of its field.
    char text[sizeof adapter->IpAddressList.IpAddress + 1] = {};
    std::memcpy(text, adapter->IpAddressList.IpAddress, sizeof adapter->IpAddressList.IpAddress);
    status = SvcGetAddressFromString(text, local);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(list));
  return status;
}
