// Windows layer: the default installation directory and the product's installation root, both
// read from the registry of the local machine. A path is handed back whole or not at all.
#include <cstring>
#include <string>

#include "oswin_int.h"
#include "sup/environment.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/status.h"
#include "w32sim/registry.h"

// As "sup/osd.h" declares it; that header's errno mapping is the Linux build's.
SUP_EXPORT uint32_t OsdGetInsRootPath(char* path, uint32_t size);

namespace {

// The support catalog's texts: the key and value naming the programs folder, the folder where
// they name none, and the product's folder beneath it.
constexpr uint32_t kMsgProgramsKey = 0x28001A;
constexpr uint32_t kMsgProgramsValue = 0x28001B;
constexpr uint32_t kMsgProgramsFallback = 0x28001C;
constexpr uint32_t kMsgProductFolder = 0x28001D;
constexpr char kProductKey[] = "Software\\$mfgRegistry$\\$productRegistry$";
constexpr char kRootPathValue[] = "RootPath";
constexpr uint32_t kKeyBytes = 256;
constexpr uint32_t kPathBytes = 4096;

// Copies a path whole into the caller's buffer, or leaves it empty: 0 or 123.
uint32_t GiveWhole(const std::string& path, uint32_t size, char* buffer) {
  if (path.size() >= size) return SVC_WIN_BUFFER_TOO_SMALL;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return SVC_OK;
}

}  // namespace

uint32_t OsdGetDefaultInstallDirectory(uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  buffer[0] = '\0';
  char directory[kPathBytes];
  if (SvcExtRegGetSubValueString(TRACE_INIT, HKEY_LOCAL_MACHINE, SvcGetMessagePtr(kMsgProgramsKey),
                                 SvcGetMessagePtr(kMsgProgramsValue), sizeof directory,
                                 directory) != SVC_OK) {
    std::strncpy(directory, SvcGetMessagePtr(kMsgProgramsFallback), sizeof directory - 1);
    directory[sizeof directory - 1] = '\0';
  }
  std::string path = std::string(directory) + SvcGetMessagePtr(kMsgProductFolder);
  if (path.size() >= sizeof directory) return SVC_WIN_BUFFER_TOO_SMALL;
  std::memcpy(directory, path.c_str(), path.size() + 1);
  const uint32_t status = SvcExpandString(sizeof directory, directory);
  if (status != SVC_OK) return status;
  return GiveWhole(directory, size, buffer);
}

uint32_t OsdGetInsRootPath(char* path, uint32_t size) {
  if (path == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  path[0] = '\0';
  char key[kKeyBytes];
  std::strcpy(key, kProductKey);
  if (SvcExpandString(sizeof key, key) != SVC_OK) return SVC_NOT_FOUND;
  SVC_HKEY opened = nullptr;
  if (SvcExtRegOpenKey(TRACE_INIT, HKEY_LOCAL_MACHINE, key, KEY_READ, &opened) != SVC_OK) {
    return SVC_NOT_FOUND;
  }
  // A value that does not fit the caller's buffer is not read at all.
  const uint32_t read = SvcExtRegGetValueString(TRACE_INIT, opened, kRootPathValue, size, path);
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_INIT, opened));
  if (read != SVC_OK) return SVC_NOT_FOUND;
  const std::string root = std::string(path) + "\\";
  path[0] = '\0';
  return GiveWhole(root, size, path);
}
