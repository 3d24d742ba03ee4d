// Network shares and server browsing of the Windows build, through the network management
// functions that the system import table binds; a function not bound makes its call 105.
#include <string>

#include "oswin_int.h"
#include "sup/osdshare.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "winapi.h"

namespace {

using oswin::SystemFunction;

template <typename Function>
Function* Bound(SystemFunction function) {
  return reinterpret_cast<Function*>(oswin::SystemSlot(function));
}

// Shares are published folders, at most four users at a time, with no password.
constexpr DWORD kShareMaxUses = 4;
constexpr DWORD kServerLevel = 101;

// The server as Windows addresses it, two backslashes and its name; the local machine, which
// has no name here, as none.
uint32_t ServerName(const char* server, std::u16string* wide) {
  if (server == nullptr || *server == '\0') return SVC_OK;
  if (oswin::WideFromUtf8(server, wide) != SVC_OK) return SVC_BAD_ARGUMENT;
  wide->insert(0, u"\\\\");
  return SVC_OK;
}

LPWSTR OrNull(std::u16string& text) {
  return text.empty() ? nullptr : text.data();
}

void FreeResult(SVC_SERVER_SEARCH* search) {
  const auto free = Bound<decltype(NetApiBufferFree)>(oswin::kNetApiBufferFree);
  if (free != nullptr && search->buffer != nullptr) (void)free(search->buffer);
  search->buffer = nullptr;
  search->next = 0;
  search->read = 0;
  search->total = 0;
}

}  // namespace

uint32_t OsdAddShare(const char* server, const char* share, const char* path) {
  const auto add = Bound<decltype(NetShareAdd)>(oswin::kNetShareAdd);
  if (add == nullptr) return SVC_NOT_SUPPORTED;
  std::u16string wideServer;
  std::u16string name;
  std::u16string folder;
  std::u16string remark;
  if (share == nullptr || path == nullptr || ServerName(server, &wideServer) != SVC_OK ||
      oswin::WideFromUtf8(share, &name) != SVC_OK || oswin::WideFromUtf8(path, &folder) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  SHARE_INFO_2 info{name.data(), STYPE_DISKTREE, remark.data(), 0, kShareMaxUses,
                    0,           folder.data(),  nullptr};
  DWORD parameterError = 0;
  const DWORD result = add(OrNull(wideServer), 2, reinterpret_cast<BYTE*>(&info), &parameterError);
  return result == ERROR_SUCCESS ? SVC_OK : SvcExtMapOsError(result, SVC_BAD_ARGUMENT);
}

uint32_t OsdRemoveShare(const char* server, const char* share) {
  const auto remove = Bound<decltype(NetShareDel)>(oswin::kNetShareDel);
  if (remove == nullptr) return SVC_NOT_SUPPORTED;
  std::u16string wideServer;
  std::u16string name;
  if (share == nullptr || ServerName(server, &wideServer) != SVC_OK ||
      oswin::WideFromUtf8(share, &name) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  const DWORD result = remove(OrNull(wideServer), name.data(), 0);
  return result == ERROR_SUCCESS ? SVC_OK : SvcExtMapOsError(result, SVC_BAD_ARGUMENT);
}

// The next name, whole or not at all (123, the entry kept for a larger buffer); 64 at the end.
uint32_t OsdFindNextServer(void* record, uint32_t size, char* name) {
  auto* search = static_cast<SVC_SERVER_SEARCH*>(record);
  if (search == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  if (search->buffer == nullptr || search->next >= search->read) return SVC_NOT_FOUND;
  const auto* entries = static_cast<const SERVER_INFO_101*>(search->buffer);
  const WCHAR* text = entries[search->next].sv101_name;
  if (!oswin::NameFromWide(text == nullptr ? u"" : std::u16string_view(text), name, size)) {
    return SVC_WIN_BUFFER_TOO_SMALL;
  }
  ++search->next;
  return SVC_OK;
}

// Servers and workstations in one question; a search that finds nothing keeps no buffer.
uint32_t OsdFindFirstServer(void* record, uint32_t size, char* name) {
  auto* search = static_cast<SVC_SERVER_SEARCH*>(record);
  if (search == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  const auto enumerate = Bound<decltype(NetServerEnum)>(oswin::kNetServerEnum);
  if (enumerate == nullptr ||
      Bound<decltype(NetApiBufferFree)>(oswin::kNetApiBufferFree) == nullptr) {
    return SVC_NOT_SUPPORTED;
  }
  FreeResult(search);
  DWORD type = 0;
  if ((search->kind & 1) != 0) type |= SV_TYPE_SERVER;
  if ((search->kind & 2) != 0) type |= SV_TYPE_WORKSTATION;
  BYTE* buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  const DWORD result = enumerate(nullptr, kServerLevel, &buffer, MAX_PREFERRED_LENGTH, &read,
                                 &total, type, nullptr, nullptr);
  search->buffer = buffer;
  search->read = read;
  search->total = total;
  const uint32_t status = result == ERROR_SUCCESS ? OsdFindNextServer(search, size, name)
                                                  : SvcExtMapOsError(result, SVC_NOT_FOUND);
  if (status != SVC_OK) FreeResult(search);
  return status;
}

uint32_t OsdFindServerClose(void* record) {
  auto* search = static_cast<SVC_SERVER_SEARCH*>(record);
  if (Bound<decltype(NetApiBufferFree)>(oswin::kNetApiBufferFree) == nullptr) {
    return SVC_NOT_SUPPORTED;
  }
  if (search != nullptr) FreeResult(search);
  return SVC_OK;
}
