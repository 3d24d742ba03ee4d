// Windows layer: the installed protocols, the adapter list and interface table, and the
// interface and route towards an address, through the IP helper's bound functions.
#include <cstring>

#include "oswin_int.h"
#include "socket_int.h"
#include "sup/memory.h"
#include "sup/osdwin.h"
#include "sup/osdwinnet.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// The size of one record of each, the first guess of the buffer's size.
constexpr uint32_t kAdapterRecordBytes = 704;
constexpr uint32_t kIfTableBytes = 864;
constexpr char kAdapterTag[] = "Osd: Windows adpater info buffer";
constexpr char kIfTableTag[] = "Osd: Windows if table buffer";

// Asks `call` for a record list into tracked memory: once at the first guess, once more at the
// size it named when its answer was `tooSmall`. Any other failure frees the buffer and gives
// the error it answered.
template <typename Call>
uint32_t FetchList(uint32_t firstBytes, const char* tag, DWORD tooSmall, Call call, void** out,
                   DWORD* error) {
  void* buffer = nullptr;
  uint32_t status = SvcAllocateMemory(firstBytes, 0, tag, &buffer);
  if (status != SVC_OK) return status;
  ULONG size = firstBytes;
  DWORD answer = call(buffer, &size);
  if (answer == tooSmall) {
    status = SvcResizeMemory(size, 0, tag, &buffer);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
      return status;
    }
    answer = call(buffer, &size);
  }
  if (answer != ERROR_SUCCESS) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
    *error = answer;
    return SVC_OS_ERROR;
  }
  *out = buffer;
  return SVC_OK;
}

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

uint32_t SvcExtWSAEnumProtocols(const int32_t* filter, void* buffer, uint32_t* length,
                                uint32_t* count) {
  if (length == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  DWORD bytes = *length;
  const int found = WSAEnumProtocolsW(const_cast<int*>(filter),
                                      static_cast<WSAPROTOCOL_INFOW*>(buffer), &bytes);
  if (found == SOCKET_ERROR) {
    const DWORD error = static_cast<DWORD>(WSAGetLastError());
    if (error == WSAENOBUFS) *length = bytes;
    return SvcExtMapWSAError(error, SVC_OS_ERROR);
  }
  if (found == 0) return SVC_UNRESOLVED;
  *count = static_cast<uint32_t>(found);
  *length = static_cast<uint32_t>(found) * sizeof(WSAPROTOCOL_INFOW);
  return SVC_OK;
}

uint32_t SvcExtGetAdaptersInfo(void** list) {
  if (list == nullptr) return SVC_BAD_ARGUMENT;
  const auto adapters =
      reinterpret_cast<decltype(&GetAdaptersInfo)>(oswin::SystemSlot(oswin::kGetAdaptersInfo));
  if (adapters == nullptr) return SVC_NOT_SUPPORTED;
  DWORD error = ERROR_SUCCESS;
  const uint32_t status = FetchList(
      kAdapterRecordBytes, kAdapterTag, ERROR_BUFFER_OVERFLOW,
      [&](void* buffer, ULONG* size) {
        return adapters(static_cast<IP_ADAPTER_INFO*>(buffer), size);
      },
      list, &error);
  if (status == SVC_OS_ERROR) {
    Msg(PRV_TRACE_SOCKET, "Sock: Unexpected os error %lu when getting adapter info",
        static_cast<unsigned long>(error));
  }
  return status;
}

uint32_t SvcExtGetIfTable(void** table) {
  if (table == nullptr) return SVC_BAD_ARGUMENT;
  const auto interfaces =
      reinterpret_cast<decltype(&GetIfTable)>(oswin::SystemSlot(oswin::kGetIfTable));
  if (interfaces == nullptr) return SVC_NOT_SUPPORTED;
  DWORD error = ERROR_SUCCESS;
  return FetchList(
      kIfTableBytes, kIfTableTag, ERROR_INSUFFICIENT_BUFFER,
      [&](void* buffer, ULONG* size) {
        return interfaces(static_cast<MIB_IFTABLE*>(buffer), size, FALSE);
      },
      table, &error);
}
