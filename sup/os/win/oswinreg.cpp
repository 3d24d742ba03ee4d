// Windows layer: registry keys and values. Every Windows failure is 85; the open, create,
// close, write, delete and enumerate calls say which Windows error it was in a line under the
// caller's trace class, the reads say nothing. Text crosses as UTF-8, Windows' side UTF-16.
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kRegistryFailed = SVC_WIN_REGISTRY;
// A key tree deeper than this is not walked: Windows' own limit on key nesting.
constexpr uint32_t kMostKeyDepth = 512;
// The longest subkey name an enumeration of the tree delete takes, in bytes.
constexpr uint32_t kKeyNameBytes = 256;
// The delete's open: the key's own deletion and its children's listing.
constexpr uint32_t kDeleteAccess = DELETE | KEY_ENUMERATE_SUB_KEYS;

HKEY AsKey(SVC_HKEY key) {
  return static_cast<HKEY>(key);
}

long ErrorNumber(LSTATUS error) {
  return static_cast<long>(error);
}

enum class OpenKind { kOpen, kCreate };

uint32_t OpenOrCreate(OpenKind kind, TRACE_MESSAGE traceClass, const char* machine, SVC_HKEY root,
                      const char* subkey, uint32_t access, uint32_t options, uint32_t* disposition,
                      SVC_HKEY* key) {
  if (key == nullptr) return SVC_BAD_ARGUMENT;
  *key = nullptr;
  const char* failure = kind == OpenKind::kOpen ? "Wrg: Unable to open key %s (%ld)"
                                                : "Wrg: Unable to create key %s (%ld)";
  oswin::CallText sub;
  if (!sub.Set(subkey)) return SVC_BAD_ARGUMENT;
  if (access == 0) access = KEY_ALL_ACCESS;
  HKEY base = AsKey(root);
  HKEY connected = nullptr;
  if (machine != nullptr && *machine != '\0') {
    oswin::CallText name;
    if (!name.Set((std::string("\\\\") + machine).c_str())) return SVC_BAD_ARGUMENT;
    const LSTATUS error = name.single() ? RegConnectRegistryA(name.A(), base, &connected)
                                        : RegConnectRegistryW(name.W(), base, &connected);
    if (error != ERROR_SUCCESS) {
      Msg(traceClass, failure, subkey != nullptr ? subkey : "", ErrorNumber(error));
      return kRegistryFailed;
    }
    base = connected;
  }
  HKEY opened = nullptr;
  DWORD localDisposition = 0;
  LSTATUS error = ERROR_SUCCESS;
  if (kind == OpenKind::kOpen) {
    error = sub.single() ? RegOpenKeyExA(base, sub.A(), 0, access, &opened)
                         : RegOpenKeyExW(base, sub.W(), 0, access, &opened);
  } else {
    error = sub.single() ? RegCreateKeyExA(base, sub.A(), 0, nullptr, options, access, nullptr,
                                           &opened, &localDisposition)
                         : RegCreateKeyExW(base, sub.W(), 0, nullptr, options, access, nullptr,
                                           &opened, &localDisposition);
  }
  if (connected != nullptr) SUP_IGNORE_STATUS(RegCloseKey(connected));
  if (error != ERROR_SUCCESS) {
    Msg(traceClass, failure, subkey != nullptr ? subkey : "", ErrorNumber(error));
    return kRegistryFailed;
  }
  if (disposition != nullptr) *disposition = localDisposition;
  *key = opened;
  return SVC_OK;
}

// The value's raw data as Windows holds it: the type and the bytes the query returned.
uint32_t Query(SVC_HKEY key, const char* name, DWORD room, DWORD* type, std::vector<BYTE>* data) {
  oswin::CallText valueName;
  if (!valueName.Set(name)) return SVC_BAD_ARGUMENT;
  data->assign(room, 0);
  DWORD size = room;
  const LSTATUS error =
      valueName.single()
          ? RegQueryValueExA(AsKey(key), valueName.A(), nullptr, type, data->data(), &size)
          : RegQueryValueExW(AsKey(key), valueName.W(), nullptr, type, data->data(), &size);
  if (error != ERROR_SUCCESS) return kRegistryFailed;
  data->resize(size);
  return SVC_OK;
}

// Text data as units: UTF-16 on the NT family (an odd last byte is no unit), the code page's
// bytes one unit each on the Windows 95 family.
std::u16string TextUnits(const std::vector<BYTE>& bytes) {
  if (oswin::UsesSingleByteCalls()) {
    std::u16string units(bytes.size(), u'\0');
    if (!bytes.empty()) {
      MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), units.data(),
                          static_cast<int>(units.size()));
    }
    return units;
  }
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

// Text data to store, terminators included: the units themselves, or the code page's bytes.
std::vector<BYTE> TextData(const std::u16string& units) {
  if (oswin::UsesSingleByteCalls()) {
    std::vector<BYTE> bytes(units.size());
    if (!units.empty()) {
      WideCharToMultiByte(CP_ACP, 0, units.data(), static_cast<int>(units.size()),
                          reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()),
                          nullptr, nullptr);
    }
    return bytes;
  }
  std::vector<BYTE> bytes(units.size() * 2);
  std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

// The bytes a text query of a caller's `size` bytes reads: that many UTF-16 units, or bytes.
DWORD TextRoom(uint32_t size) {
  return oswin::UsesSingleByteCalls() ? size : size * 2;
}

uint32_t SetValue(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name, DWORD type,
                  const void* data, size_t size, const char* failure) {
  oswin::CallText valueName;
  if (!valueName.Set(name)) return SVC_BAD_ARGUMENT;
  const auto* bytes = static_cast<const BYTE*>(data);
  const LSTATUS error =
      valueName.single()
          ? RegSetValueExA(AsKey(key), valueName.A(), 0, type, bytes, static_cast<DWORD>(size))
          : RegSetValueExW(AsKey(key), valueName.W(), 0, type, bytes, static_cast<DWORD>(size));
  if (error != ERROR_SUCCESS) {
    Msg(traceClass, failure, name != nullptr ? name : "", ErrorNumber(error));
    return kRegistryFailed;
  }
  return SVC_OK;
}

enum class Listing { kKeys, kValues };

uint32_t Enumerate(Listing listing, TRACE_MESSAGE traceClass, SVC_HKEY key, uint32_t index,
                   uint32_t size, char* name) {
  if (name == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  name[0] = '\0';
  LSTATUS error = ERROR_SUCCESS;
  bool fits = false;
  if (oswin::UsesSingleByteCalls()) {
    // A code page character is one byte, and at most three of UTF-8.
    std::string single(size, '\0');
    DWORD bytes = size;
    error = listing == Listing::kKeys ? RegEnumKeyExA(AsKey(key), index, single.data(), &bytes,
                                                      nullptr, nullptr, nullptr, nullptr)
                                      : RegEnumValueA(AsKey(key), index, single.data(), &bytes,
                                                      nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS) fits = oswin::NameFromSingleByte(single.c_str(), name, size);
  } else {
    // A UTF-8 name of `size` bytes never has more UTF-16 units than bytes.
    std::u16string wide(size, u'\0');
    DWORD units = size;
    error = listing == Listing::kKeys ? RegEnumKeyExW(AsKey(key), index, wide.data(), &units,
                                                      nullptr, nullptr, nullptr, nullptr)
                                      : RegEnumValueW(AsKey(key), index, wide.data(), &units,
                                                      nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
      wide.resize(units);
      fits = oswin::NameFromWide(wide, name, size);
    }
  }
  if (error == ERROR_NO_MORE_ITEMS) return SVC_NOT_FOUND;
  if (error != ERROR_SUCCESS) {
    Msg(traceClass, "Wrg: Unable to enum key (%ld)", ErrorNumber(error));
    return kRegistryFailed;
  }
  return fits ? SVC_OK : kRegistryFailed;
}

// Deletes the tree depth first with a stack of its own, so that a deep tree costs no deep
// call stack on a thread that has little. A child that stays is stepped over; the others
// move up into its place as they go.
uint32_t DeleteTree(TRACE_MESSAGE traceClass, SVC_HKEY root, const std::string& subkey) {
  struct Level {
    std::string path;
    SVC_HKEY key;
    uint32_t index;
  };
  std::vector<Level> levels;
  SVC_HKEY top = nullptr;
  const uint32_t opened = SvcExtRegOpenKey(traceClass, root, subkey.c_str(), kDeleteAccess, &top);
  if (opened != SVC_OK) return opened;
  levels.push_back({subkey, top, 0});
  while (true) {
    Level& level = levels.back();
    char name[kKeyNameBytes];
    const uint32_t listed = SvcExtRegEnumKey(traceClass, level.key, level.index, sizeof name, name);
    if (listed == SVC_OK) {
      // A child deeper than Windows nests keys is not walked, and stays.
      SVC_HKEY child = nullptr;
      const std::string path = level.path + "\\" + name;
      if (levels.size() >= kMostKeyDepth ||
          SvcExtRegOpenKey(traceClass, root, path.c_str(), kDeleteAccess, &child) != SVC_OK) {
        ++level.index;
        continue;
      }
      levels.push_back({path, child, 0});
      continue;
    }
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(traceClass, level.key));
    uint32_t status = listed;
    if (listed == SVC_NOT_FOUND) {
      oswin::CallText keyName;
      if (!keyName.Set(level.path.c_str())) return SVC_BAD_ARGUMENT;
      // Windows' own result: 0, or the error that kept the key.
      status = static_cast<uint32_t>(keyName.single() ? RegDeleteKeyA(AsKey(root), keyName.A())
                                                      : RegDeleteKeyW(AsKey(root), keyName.W()));
    }
    levels.pop_back();
    if (levels.empty()) return status;
    if (status != SVC_OK) ++levels.back().index;
  }
}

}  // namespace

uint32_t SvcExtRegOpenKeyEx(TRACE_MESSAGE traceClass, const char* machine, SVC_HKEY root,
                            const char* subkey, uint32_t access, SVC_HKEY* key) {
  return OpenOrCreate(OpenKind::kOpen, traceClass, machine, root, subkey, access, 0, nullptr, key);
}

uint32_t SvcExtRegOpenKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                          uint32_t access, SVC_HKEY* key) {
  return SvcExtRegOpenKeyEx(traceClass, nullptr, root, subkey, access, key);
}

uint32_t SvcExtRegCreateKeyEx(TRACE_MESSAGE traceClass, const char* machine, SVC_HKEY root,
                              const char* subkey, uint32_t access, uint32_t options,
                              uint32_t* disposition, SVC_HKEY* key) {
  return OpenOrCreate(OpenKind::kCreate, traceClass, machine, root, subkey, access, options,
                      disposition, key);
}

uint32_t SvcExtRegCreateKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                            uint32_t access, uint32_t options, uint32_t* disposition,
                            SVC_HKEY* key) {
  return SvcExtRegCreateKeyEx(traceClass, nullptr, root, subkey, access, options, disposition, key);
}

uint32_t SvcExtRegCloseKey(TRACE_MESSAGE traceClass, SVC_HKEY key) {
  const LSTATUS error = RegCloseKey(AsKey(key));
  if (error == ERROR_SUCCESS) return SVC_OK;
  Msg(traceClass, "Wrg: Unable to close key (%ld)", ErrorNumber(error));
  return kRegistryFailed;
}

uint32_t SvcExtRegEnumKey(TRACE_MESSAGE traceClass, SVC_HKEY key, uint32_t index, uint32_t size,
                          char* name) {
  return Enumerate(Listing::kKeys, traceClass, key, index, size, name);
}

uint32_t SvcExtRegEnumValue(TRACE_MESSAGE traceClass, SVC_HKEY key, uint32_t index, uint32_t size,
                            char* name) {
  return Enumerate(Listing::kValues, traceClass, key, index, size, name);
}

uint32_t SvcExtRegDeleteKey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey) {
  // An empty subkey would name the root itself.
  if (subkey == nullptr || *subkey == '\0') return SVC_BAD_ARGUMENT;
  return DeleteTree(traceClass, root, subkey);
}

uint32_t SvcExtRegGetValueDword(TRACE_MESSAGE, SVC_HKEY key, const char* name, uint32_t* value) {
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  const uint32_t status = Query(key, name, sizeof(uint32_t), &type, &data);
  if (status != SVC_OK) return status;
  if (type != REG_DWORD || data.size() != sizeof(uint32_t)) return kRegistryFailed;
  std::memcpy(value, data.data(), sizeof(uint32_t));
  return SVC_OK;
}

uint32_t SvcExtRegSetValueDword(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                uint32_t value) {
  return SetValue(traceClass, key, name, REG_DWORD, &value, sizeof value,
                  "Wrg: Unable to put %s Dword (%ld)");
}

uint32_t SvcExtRegGetValueString(TRACE_MESSAGE, SVC_HKEY key, const char* name, uint32_t size,
                                 char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  text[0] = '\0';
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  const uint32_t status = Query(key, name, TextRoom(size), &type, &data);
  if (status != SVC_OK) return status;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return kRegistryFailed;
  std::u16string units = TextUnits(data);
  units.resize(std::char_traits<char16_t>::length(units.c_str()));
  return oswin::NameFromWide(units, text, size) ? SVC_OK : kRegistryFailed;
}

uint32_t SvcExtRegSetValueString(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                 const char* text) {
  std::u16string wide;
  if (text == nullptr || oswin::WideFromUtf8(text, &wide) != SVC_OK) return SVC_BAD_ARGUMENT;
  wide.push_back(u'\0');
  const std::vector<BYTE> data = TextData(wide);
  return SetValue(traceClass, key, name, REG_SZ, data.data(), data.size(),
                  "Wrg: Unable to put %s String (%ld)");
}

uint32_t SvcExtRegGetValueMultiString(TRACE_MESSAGE, SVC_HKEY key, const char* name, uint32_t size,
                                      uint32_t* length, char* multi) {
  if (multi == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  multi[0] = '\0';
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  const uint32_t status = Query(key, name, TextRoom(size), &type, &data);
  if (status != SVC_OK) return status;
  if (type != REG_MULTI_SZ) return kRegistryFailed;
  // The stored length: units on the NT family, bytes on the Windows 95 family, one each here.
  const std::u16string units = TextUnits(data);
  if (length != nullptr) *length = static_cast<uint32_t>(units.size());
  // Each string whole while room remains for it, its zero and the final zero.
  uint32_t used = 0;
  size_t start = 0;
  while (start < units.size()) {
    const size_t end = std::min(units.find(u'\0', start), units.size());
    if (end == start) break;
    std::string converted(size, '\0');
    const uint32_t room = size - used - 1;
    if (room > 1 && oswin::NameFromWide(units.substr(start, end - start), converted.data(), room)) {
      const size_t bytes = std::strlen(converted.c_str());
      std::memcpy(multi + used, converted.c_str(), bytes + 1);
      used += static_cast<uint32_t>(bytes + 1);
    }
    start = end + 1;
  }
  multi[used] = '\0';
  return SVC_OK;
}

uint32_t SvcExtRegSetValueMultiString(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name,
                                      const char* multi) {
  if (multi == nullptr) return SVC_BAD_ARGUMENT;
  std::u16string data;
  for (const char* at = multi; *at != '\0'; at += std::strlen(at) + 1) {
    std::u16string wide;
    if (oswin::WideFromUtf8(at, &wide) != SVC_OK) return SVC_BAD_ARGUMENT;
    data += wide;
    data.push_back(u'\0');
  }
  data.push_back(u'\0');
  const std::vector<BYTE> bytes = TextData(data);
  return SetValue(traceClass, key, name, REG_MULTI_SZ, bytes.data(), bytes.size(),
                  "Wrg: Unable to put %s Multi String (%ld)");
}

uint32_t SvcExtRegDeleteValue(TRACE_MESSAGE traceClass, SVC_HKEY key, const char* name) {
  oswin::CallText valueName;
  if (!valueName.Set(name)) return SVC_BAD_ARGUMENT;
  const LSTATUS error = valueName.single() ? RegDeleteValueA(AsKey(key), valueName.A())
                                           : RegDeleteValueW(AsKey(key), valueName.W());
  if (error == ERROR_SUCCESS) return SVC_OK;
  Msg(traceClass, "Wrg: Unable to delete value %s (%ld)", name != nullptr ? name : "",
      ErrorNumber(error));
  return kRegistryFailed;
}

uint32_t SvcExtRegGetMultiStringLength(const char* multi) {
  if (multi == nullptr) return 0;
  const char* at = multi;
  while (*at != '\0') at += std::strlen(at) + 1;
  return static_cast<uint32_t>(at - multi) + 1;
}

uint32_t SvcExtRegAppendToMultiString(TRACE_MESSAGE traceClass, const char* text, uint32_t size,
                                      char* multi) {
  if (text == nullptr || multi == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t length = SvcExtRegGetMultiStringLength(multi);
  const size_t textBytes = std::strlen(text);
  if (length + textBytes + 1 >= size) {
    if (traceClass != 0) Msg(traceClass, "Wrg: Multivalue string too long");
    return kRegistryFailed;
  }
  char* end = multi + length - 1;
  std::memcpy(end, text, textBytes + 1);
  end[textBytes + 1] = '\0';
  return SVC_OK;
}

namespace {

// Opens the subkey, runs one value call on it and closes it again: the open's status where it
// failed, else the value call's.
template <typename Call>
uint32_t OnSubkey(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey, uint32_t access,
                  bool create, Call call) {
  SVC_HKEY key = nullptr;
  const uint32_t opened =
      create ? SvcExtRegCreateKey(traceClass, root, subkey, access, 0, nullptr, &key)
             : SvcExtRegOpenKey(traceClass, root, subkey, access, &key);
  if (opened != SVC_OK) return opened;
  const uint32_t status = call(key);
  const uint32_t closed = SvcExtRegCloseKey(traceClass, key);
  return status != SVC_OK ? status : closed;
}

}  // namespace

uint32_t SvcExtRegGetSubValueDword(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                   const char* name, uint32_t* value) {
  if (subkey == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  return OnSubkey(traceClass, root, subkey, KEY_READ, false, [&](SVC_HKEY key) {
    return SvcExtRegGetValueDword(traceClass, key, name, value);
  });
}

uint32_t SvcExtRegSetSubValueDword(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                   const char* name, uint32_t value) {
  if (subkey == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  return OnSubkey(traceClass, root, subkey, 0, false, [&](SVC_HKEY key) {
    return SvcExtRegSetValueDword(traceClass, key, name, value);
  });
}

uint32_t SvcExtSetSubkeyRegDword(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                 const char* name, uint32_t value) {
  return SvcExtRegSetSubValueDword(traceClass, root, subkey, name, value);
}

uint32_t SvcExtRegGetSubValueString(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                    const char* name, uint32_t size, char* text) {
  if (subkey == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  return OnSubkey(traceClass, root, subkey, KEY_READ, false, [&](SVC_HKEY key) {
    return SvcExtRegGetValueString(traceClass, key, name, size, text);
  });
}

uint32_t SvcExtRegSetSubValueString(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                    const char* name, const char* text) {
  if (subkey == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  return OnSubkey(traceClass, root, subkey, 0, true, [&](SVC_HKEY key) {
    return SvcExtRegSetValueString(traceClass, key, name, text);
  });
}

uint32_t SvcExtRegFetchValueString(TRACE_MESSAGE traceClass, SVC_HKEY root, const char* subkey,
                                   const char* name, uint32_t size, char* text) {
  return OnSubkey(traceClass, root, subkey, KEY_READ, false, [&](SVC_HKEY key) {
    return SvcExtRegGetValueString(traceClass, key, name, size, text);
  });
}
