// Windows layer: the interface towards an address, through the IP helper's bound function.
#include <cstring>

#include "oswin_int.h"
#include "sup/osdwinnet.h"
#include "sup/status.h"

uint32_t SvcExtGetBestInterface(const uint8_t address[4], uint32_t* index) {
  if (address == nullptr || index == nullptr) return SVC_BAD_ARGUMENT;
  const auto best =
      reinterpret_cast<decltype(&GetBestInterface)>(oswin::SystemSlot(oswin::kGetBestInterface));
  if (best == nullptr) return SVC_NOT_SUPPORTED;
  // The bytes as they lie: the first octet in the lowest-addressed byte, as Windows takes it.
  DWORD destination = 0;
  std::memcpy(&destination, address, sizeof destination);
  DWORD found = 0;
  if (best(destination, &found) != ERROR_SUCCESS) return SVC_OS_ERROR;
  *index = found;
  return SVC_OK;
}
