// The stand-in's network management calls: a share table the level-2 adds and the deletes
// keep in the world's "shares" file, and the browser's server list read from "browser". Every
// result buffer is the world's until NetApiBufferFree gives it back.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "w32sim/file.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

using namespace w32sim;

namespace {

// Every server the browser knows runs Windows NT.
constexpr DWORD kPlatformNt = 500;

std::string Text(LPCWSTR text) {
  return text == nullptr ? std::string() : Wtf8FromUtf16(std::u16string_view(text));
}

bool SameName(const std::string& a, const std::string& b) {
  std::u16string left;
  std::u16string right;
  return Utf16FromWtf8(a, &left) && Utf16FromWtf8(b, &right) && FoldCase(left) == FoldCase(right);
}

// The share's section in the table, or the table's end.
std::vector<Section>::iterator FindShare(TextFile& shares, const std::string& name) {
  auto at = shares.sections.begin();
  for (; at != shares.sections.end(); ++at) {
    if (at->name != "share") continue;
    for (const Entry& entry : at->entries) {
      if (entry.key == "name" && SameName(entry.value, name)) return at;
    }
  }
  return at;
}

// The local machine by no name, or by its own name after two backslashes.
bool IsLocal(World& world, LPCWSTR server) {
  const std::string name = Text(server);
  if (name.empty()) return true;
  if (!name.starts_with("\\\\")) return false;
  return SameName(name.substr(2), world.files["identity"].Value("machine", "name", "KRHOST"));
}

}  // namespace

DWORD NetShareAdd(LPWSTR server, DWORD level, BYTE* buffer, DWORD* parameterError) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD fault = EnterCall("NetShareAdd"); fault != ERROR_SUCCESS) return fault;
  if (parameterError != nullptr) *parameterError = 0;
  if (level != 2) return ERROR_INVALID_LEVEL;
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  World& world = CurrentWorld();
  if (!IsLocal(world, server)) return ERROR_BAD_NETPATH;
  const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buffer);
  const std::string name = Text(info->shi2_netname);
  if (name.empty() || info->shi2_path == nullptr) return ERROR_INVALID_PARAMETER;
  TextFile& shares = world.files["shares"];
  if (FindShare(shares, name) != shares.sections.end()) return NERR_DuplicateShare;
  shares.sections.push_back(
      {"share",
       {{"name", name},
        {"type", std::to_string(info->shi2_type)},
        {"remark", Text(info->shi2_remark)},
        {"permissions", std::to_string(info->shi2_permissions)},
        {"maxUses", std::to_string(static_cast<int32_t>(info->shi2_max_uses))},
        {"currentUses", std::to_string(info->shi2_current_uses)},
        {"path", Text(info->shi2_path)},
        {"password", Text(info->shi2_passwd)}}});
  const DWORD saved = SaveWorldFile(world, "shares");
  if (saved != ERROR_SUCCESS) shares.sections.pop_back();
  return saved;
}

DWORD NetShareDel(LPWSTR server, LPWSTR name, DWORD) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD fault = EnterCall("NetShareDel"); fault != ERROR_SUCCESS) return fault;
  World& world = CurrentWorld();
  if (!IsLocal(world, server)) return ERROR_BAD_NETPATH;
  TextFile& shares = world.files["shares"];
  const auto at = FindShare(shares, Text(name));
  if (at == shares.sections.end()) return NERR_NetNameNotFound;
  const Section removed = *at;
  const size_t index = static_cast<size_t>(at - shares.sections.begin());
  shares.sections.erase(at);
  const DWORD saved = SaveWorldFile(world, "shares");
  if (saved != ERROR_SUCCESS) {
    shares.sections.insert(shares.sections.begin() + static_cast<std::ptrdiff_t>(index), removed);
  }
  return saved;
}

// One buffer: the records, then their names.
DWORD NetServerEnum(LPCWSTR server, DWORD level, BYTE** buffer, DWORD, DWORD* read, DWORD* total,
                    DWORD type, LPCWSTR, DWORD*) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD fault = EnterCall("NetServerEnum"); fault != ERROR_SUCCESS) return fault;
  if (buffer == nullptr || read == nullptr || total == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *read = 0;
  *total = 0;
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  World& world = CurrentWorld();
  if (!IsLocal(world, server)) return ERROR_BAD_NETPATH;
  struct Known {
    std::u16string name;
    uint32_t type;
  };
  std::vector<Known> found;
  for (const Section& section : world.files["browser"].sections) {
    if (section.name != "server") continue;
    Known known{u"", 0};
    std::string name;
    for (const Entry& entry : section.entries) {
      if (entry.key == "name") name = entry.value;
      if (entry.key == "type" && !ParseNumber(entry.value, &known.type)) return ERROR_INVALID_DATA;
    }
    if (!Utf16FromWtf8(name, &known.name)) return ERROR_INVALID_DATA;
    if ((known.type & type) != 0) found.push_back(known);
  }
  if (found.empty()) return ERROR_SUCCESS;
  const size_t record = level == 100 ? sizeof(SERVER_INFO_100) : sizeof(SERVER_INFO_101);
  size_t bytes = found.size() * record;
  for (const Known& known : found) bytes += (known.name.size() + 1) * sizeof(WCHAR);
  auto block = std::make_unique<BYTE[]>(bytes);
  auto* names = reinterpret_cast<WCHAR*>(block.get() + found.size() * record);
  for (size_t i = 0; i < found.size(); ++i) {
    std::memcpy(names, found[i].name.c_str(), (found[i].name.size() + 1) * sizeof(WCHAR));
    if (level == 100) {
      reinterpret_cast<SERVER_INFO_100*>(block.get())[i] = {kPlatformNt, names};
    } else {
      reinterpret_cast<SERVER_INFO_101*>(block.get())[i] = {kPlatformNt, names,         10,
                                                            0,           found[i].type, nullptr};
    }
    names += found[i].name.size() + 1;
  }
  *buffer = block.get();
  world.netBuffers.emplace(block.get(), std::move(block));
  *read = static_cast<DWORD>(found.size());
  *total = *read;
  return ERROR_SUCCESS;
}

DWORD NetApiBufferFree(LPVOID buffer) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD fault = EnterCall("NetApiBufferFree"); fault != ERROR_SUCCESS) return fault;
  if (buffer == nullptr) return ERROR_SUCCESS;
  return CurrentWorld().netBuffers.erase(buffer) == 1 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

uint32_t W32SimNetBufferCount(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<uint32_t>(CurrentWorld().netBuffers.size());
}
