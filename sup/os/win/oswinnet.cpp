// Windows layer: the interface and route towards an address, through the IP helper's bound
// functions.
#include <cstring>

#include "oswin_int.h"
#include "sup/osdwinnet.h"
#include "sup/status.h"

namespace {

// The bytes as they lie: the first octet in the lowest-addressed byte, as Windows takes it.
DWORD NetworkOrder(const uint8_t address[4]) {
  DWORD destination = 0;
  std::memcpy(&destination, address, sizeof destination);
  return destination;
}

}  // namespace

uint32_t SvcExtGetBestInterface(const uint8_t address[4], uint32_t* index) {
  if (address == nullptr || index == nullptr) return SVC_BAD_ARGUMENT;
  const auto best =
      reinterpret_cast<decltype(&GetBestInterface)>(oswin::SystemSlot(oswin::kGetBestInterface));
  if (best == nullptr) return SVC_NOT_SUPPORTED;
  DWORD found = 0;
  if (best(NetworkOrder(address), &found) != ERROR_SUCCESS) return SVC_OS_ERROR;
  *index = found;
  return SVC_OK;
}

uint32_t SvcExtGetBestRoute(const uint8_t address[4], void* route) {
  if (address == nullptr || route == nullptr) return SVC_BAD_ARGUMENT;
  const auto best =
      reinterpret_cast<decltype(&GetBestRoute)>(oswin::SystemSlot(oswin::kGetBestRoute));
  if (best == nullptr) return SVC_NOT_SUPPORTED;
  return best(NetworkOrder(address), 0, static_cast<MIB_IPFORWARDROW*>(route)) == ERROR_SUCCESS
             ? static_cast<uint32_t>(SVC_OK)
             : static_cast<uint32_t>(SVC_OS_ERROR);
}
