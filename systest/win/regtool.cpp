// The registry of a stand-in world with no node on it, through the stand-in's registry calls, for
// the end-to-end tests (never installed). "dump" prints every key and value of the machine's
// hives and of every loaded user's, walked key by key (links opened as links, HARDWARE left out as
// it lives in memory alone), one line each: "key\tPATH" and "value\tPATH\tNAME\tTYPE\tHEX".
// "set" reads lines "ROOT\PATH\tNAME\tTEXT" (ROOT "HKLM" or "HKU") and sets each REG_SZ value,
// then saves the world. Exit code 1 with "failed ERROR" on any failure.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "w32sim/registry.h"
#include "w32sim/world.h"

namespace {

constexpr DWORD kNameUnits = 16384;
constexpr DWORD kDataBytes = 1 << 20;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::string Hex(const BYTE* data, DWORD size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (DWORD i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

LSTATUS Walk(HKEY root, const std::string& label, const std::u16string& path) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  std::printf("key\t%s\\%s\n", label.c_str(), Narrow(path).c_str());
  std::vector<char16_t> name(kNameUnits);
  std::vector<BYTE> data(kDataBytes);
  for (DWORD index = 0; status == ERROR_SUCCESS; ++index) {
    DWORD units = kNameUnits;
    DWORD type = 0;
    DWORD size = kDataBytes;
    status = RegEnumValueW(key, index, name.data(), &units, nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) break;
    std::printf("value\t%s\\%s\t%s\t%lu\t%s\n", label.c_str(), Narrow(path).c_str(),
                Narrow(std::u16string(name.data(), units)).c_str(),
                static_cast<unsigned long>(type), Hex(data.data(), size).c_str());
  }
  if (status == ERROR_NO_MORE_ITEMS) status = ERROR_SUCCESS;
  std::vector<std::u16string> children;
  for (DWORD index = 0; status == ERROR_SUCCESS; ++index) {
    DWORD units = kNameUnits;
    status = RegEnumKeyExW(key, index, name.data(), &units, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) children.emplace_back(name.data(), units);
  }
  RegCloseKey(key);
  if (status != ERROR_NO_MORE_ITEMS) return status;
  for (const std::u16string& child : children) {
    status = Walk(root, label, path.empty() ? child : path + u"\\" + child);
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

LSTATUS Dump() {
  for (const char* hive : {"SAM", "SECURITY", "SOFTWARE", "SYSTEM"}) {
    HKEY probe = nullptr;
    // A world without the hive has nothing to dump of it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(hive).c_str(), 0, KEY_READ, &probe) !=
        ERROR_SUCCESS) {
      continue;
    }
    RegCloseKey(probe);
    if (const LSTATUS status = Walk(HKEY_LOCAL_MACHINE, "HKLM", Wide(hive))) return status;
  }
  return Walk(HKEY_USERS, "HKU", u"");
}

LSTATUS Set() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    const size_t root = line.find('\\');
    if (second == std::string::npos || root == std::string::npos || root > first) {
      return ERROR_INVALID_PARAMETER;
    }
    const std::string rootName = line.substr(0, root);
    if (rootName != "HKLM" && rootName != "HKU") return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExW(rootName == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_USERS,
                      Wide(line.substr(root + 1, first - root - 1)).c_str(), 0, KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) return status;
    const std::u16string text = Wide(line.substr(second + 1)) + u'\0';
    status = RegSetValueExW(key, Wide(line.substr(first + 1, second - first - 1)).c_str(), 0,
                            REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                            static_cast<DWORD>(text.size() * sizeof(char16_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return status;
  }
  return W32SimSaveWorld();
}

}  // namespace

int main(int argc, char** argv) {
  const char* world = std::getenv("KR_W32SIM_WORLD");
  const std::string mode = argc == 2 ? argv[1] : "";
  DWORD error = world == nullptr ? ERROR_PATH_NOT_FOUND : W32SimOpenWorld(world);
  if (error == ERROR_SUCCESS) {
    error = mode == "dump" ? Dump() : mode == "set" ? Set() : ERROR_INVALID_PARAMETER;
  }
  W32SimCloseWorld();
  if (error != ERROR_SUCCESS) {
    std::printf("failed %lu\n", static_cast<unsigned long>(error));
    return 1;
  }
  return 0;
}
