// Linux OS layer: the node's network hardware address, taken from the first interface (by
// name) that is not a loopback and has a non-zero address, as /sys/class/net shows it.
#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/status.h"
#include "usage_int.h"

namespace {

constexpr char kNetDirectory[] = "/sys/class/net";
constexpr unsigned kLoopbackType = 772;  // ARPHRD_LOOPBACK
constexpr size_t kNameBytes = 256;

using Address = uint8_t[PRV_STATS_HARDWARE_BYTES];

bool ReadLine(const char* path, char* line, size_t size) {
  std::FILE* file = osux::OpenForReading(path);
  if (file == nullptr) return false;
  bool read = std::fgets(line, static_cast<int>(size), file) != nullptr;
  std::fclose(file);
  return read;
}

// "aa:bb:cc:dd:ee:ff" and nothing after it but a line feed.
bool ParseAddress(const char* text, Address& address) {
  unsigned bytes[PRV_STATS_HARDWARE_BYTES];
  int used = 0;
  if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%n", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                  &bytes[4], &bytes[5], &used) != 6) {
    return false;
  }
  if (used != 17 || (text[used] != 0 && std::strcmp(text + used, "\n") != 0)) return false;
  bool zero = true;
  for (size_t i = 0; i < PRV_STATS_HARDWARE_BYTES; ++i) {
    address[i] = static_cast<uint8_t>(bytes[i]);
    zero = zero && bytes[i] == 0;
  }
  return !zero;
}

bool ReadInterface(const char* name, Address& address) {
  char path[osux::kPathBytes];
  char line[64];
  std::snprintf(path, sizeof path, "%s/%s/type", kNetDirectory, name);
  unsigned type = 0;
  if (ReadLine(path, line, sizeof line) && std::sscanf(line, "%u", &type) == 1 &&
      type == kLoopbackType) {
    return false;
  }
  std::snprintf(path, sizeof path, "%s/%s/address", kNetDirectory, name);
  return ReadLine(path, line, sizeof line) && ParseAddress(line, address);
}

bool IsInterfaceName(const char* name) {
  return name[0] != '.' && std::strlen(name) < kNameBytes;
}

}  // namespace

uint32_t OsdGetHardwareAddress(uint8_t (&address)[PRV_STATS_HARDWARE_BYTES]) {
  osux::RootedPath rooted(kNetDirectory);
  DIR* directory = rooted.error() == 0 ? osux::sys::opendir(rooted.c_str()) : nullptr;
  if (directory == nullptr) return SVC_NOT_FOUND;
  char best[kNameBytes] = {};
  Address found{};
  while (const dirent* entry = osux::sys::readdir(directory)) {
    Address candidate{};
    if (!IsInterfaceName(entry->d_name)) continue;
    if (best[0] != 0 && std::strcmp(entry->d_name, best) >= 0) continue;
    if (!ReadInterface(entry->d_name, candidate)) continue;
    std::snprintf(best, sizeof best, "%s", entry->d_name);
    std::memcpy(found, candidate, sizeof found);
  }
  osux::sys::closedir(directory);
  if (best[0] == 0) return SVC_NOT_FOUND;
  std::memcpy(address, found, sizeof found);
  return SVC_OK;
}
