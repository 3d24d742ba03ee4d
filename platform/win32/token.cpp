// The stand-in's process token, SIDs and security descriptors: who the process is, which
// privileges it holds and has enabled, and the binary SIDs and access lists that key security
// is set with.
#include <cstring>

#include "process_int.h"
#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr char kTokenFile[] = "token";
constexpr char kTokenSection[] = "token";
constexpr char kEveryone[] = "S-1-1-0";

// Privileges by name and the LUID each has on Windows.
struct Privilege {
  const char* name;
  DWORD luid;
};
constexpr Privilege kPrivileges[] = {{"SeTcbPrivilege", 7},
                                     {"SeSecurityPrivilege", 8},
                                     {"SeTakeOwnershipPrivilege", 9},
                                     {"SeLoadDriverPrivilege", 10},
                                     {"SeSystemtimePrivilege", 12},
                                     {"SeBackupPrivilege", 17},
                                     {"SeRestorePrivilege", 18},
                                     {"SeShutdownPrivilege", 19},
                                     {"SeDebugPrivilege", 20},
                                     {"SeChangeNotifyPrivilege", 23},
                                     {"SeRemoteShutdownPrivilege", 24},
                                     {"SeCreateSymbolicLinkPrivilege", 35}};

const Privilege* PrivilegeByLuid(const LUID& luid) {
  if (luid.HighPart != 0) return nullptr;
  for (const Privilege& privilege : kPrivileges) {
    if (privilege.luid == luid.LowPart) return &privilege;
  }
  return nullptr;
}

const Section* Token(World& world) {
  const auto found = world.files.find(kTokenFile);
  return found == world.files.end() ? nullptr : found->second.Find(kTokenSection);
}

std::vector<std::string> TokenValues(World& world, std::string_view key) {
  std::vector<std::string> values;
  if (const Section* token = Token(world)) {
    for (const Entry& entry : token->entries) {
      if (entry.key == key) values.push_back(entry.value);
    }
  }
  return values;
}

std::vector<std::string>& Enabled(World& world) {
  if (!world.tokenRead) {
    world.enabledPrivileges = TokenValues(world, "enabled");
    world.tokenRead = true;
  }
  return world.enabledPrivileges;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& held : names) {
    if (FoldBytes(held) == FoldBytes(name)) return true;
  }
  return false;
}

bool IsToken(World& world, HANDLE handle) {
  return world.tokens.count(handle) != 0;
}

// The SID's text form; false for one that is not whole within `size` bytes.
bool SidLength(const BYTE* sid, size_t size, size_t* length) {
  if (sid == nullptr || size < 8 || sid[0] != 1 || sid[1] > 15) return false;
  *length = 8 + 4u * sid[1];
  return *length <= size;
}

}  // namespace

namespace w32sim {

bool CloseToken(HANDLE handle) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  world.tokenUsers.erase(handle);
  return world.tokens.erase(handle) != 0;
}

std::string TokenUserSid(World& world) {
  const std::vector<std::string> users = TokenValues(world, "user");
  return users.empty() ? std::string() : users.front();
}

std::vector<std::string> TokenSids(World& world) {
  std::vector<std::string> sids;
  if (std::string user = TokenUserSid(world); !user.empty()) sids.push_back(std::move(user));
  for (std::string& group : TokenValues(world, "group")) sids.push_back(std::move(group));
  sids.emplace_back(kEveryone);
  return sids;
}

bool PrivilegeHeld(World& world, std::string_view name) {
  return Contains(TokenValues(world, "privilege"), name);
}

bool PrivilegeEnabled(World& world, std::string_view name) {
  return PrivilegeHeld(world, name) && Contains(Enabled(world), name);
}

std::string SidText(const BYTE* sid, size_t size) {
  size_t length = 0;
  if (!SidLength(sid, size, &length)) return {};
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for an overlapping
  // copy and, with warnings as errors, fails the optimised build.
  std::string text = "S-1-";
  text += std::to_string(authority);
  for (size_t i = 8; i < length; i += 4) {
    uint32_t part = 0;
    std::memcpy(&part, sid + i, 4);  // little-endian on every host the stand-in runs on
    text += '-';
    text += std::to_string(part);
  }
  return text;
}

bool SidBytes(std::string_view text, std::string* out) {
  if (!text.starts_with("S-1-")) return false;
  text.remove_prefix(4);
  std::vector<uint32_t> parts;
  uint64_t authority = 0;
  bool first = true;
  while (true) {
    const size_t dash = text.find('-');
    const std::string_view piece = text.substr(0, dash);
    uint32_t number = 0;
    if (!ParseNumber(piece, &number) || piece.starts_with("0x")) return false;
    if (first) {
      authority = number;
      first = false;
    } else {
      parts.push_back(number);
    }
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (parts.size() > 15) return false;
  out->assign(8 + 4 * parts.size(), '\0');
  (*out)[0] = 1;
  (*out)[1] = static_cast<char>(parts.size());
  for (int i = 7; i >= 2; --i, authority >>= 8) (*out)[i] = static_cast<char>(authority & 0xFF);
  for (size_t i = 0; i < parts.size(); ++i) std::memcpy(out->data() + 8 + 4 * i, &parts[i], 4);
  return true;
}

}  // namespace w32sim

HANDLE GetCurrentProcess(void) {
  return reinterpret_cast<HANDLE>(~uintptr_t{0});
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string user;
  const bool own = process == GetCurrentProcess();
  if (!own) {
    if (const DWORD error = ProcessUserOfHandle(process, &user)) {
      SetLastError(error);
      return FALSE;
    }
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("OpenProcessToken")) {
    SetLastError(error);
    return FALSE;
  }
  auto handle = std::make_unique<char>();
  *token = handle.get();
  if (!own) world.tokenUsers[handle.get()] = std::move(user);
  world.tokens[handle.get()] = std::move(handle);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, int32_t informationClass, LPVOID buffer, DWORD size,
                         DWORD* returned) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (!IsToken(world, token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (informationClass != TokenUser || returned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string sid;
  const auto other = world.tokenUsers.find(token);
  if (!SidBytes(other != world.tokenUsers.end() ? other->second : TokenUserSid(world), &sid)) {
    // A world without a user for its token: the process runs as nobody the calls can name.
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  *returned = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
  if (buffer == nullptr || size < *returned) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(buffer);
  BYTE* bytes = static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER);
  std::memcpy(bytes, sid.data(), sid.size());
  user->User.Sid = bytes;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, LUID* luid) {
  if (name == nullptr || luid == nullptr || (system != nullptr && *system != u'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string text = FoldBytes(Wtf8FromUtf16(name));
  for (const Privilege& privilege : kPrivileges) {
    if (FoldBytes(privilege.name) == text) {
      *luid = {privilege.luid, 0};
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* state, DWORD,
                           TOKEN_PRIVILEGES*, DWORD*) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (!IsToken(world, token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (const DWORD error = EnterCall("AdjustTokenPrivileges")) {
    SetLastError(error);
    return FALSE;
  }
  std::vector<std::string>& enabled = Enabled(world);
  if (disableAll) {
    enabled.clear();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool allAssigned = true;
  for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
    const Privilege* privilege = PrivilegeByLuid(state->Privileges[i].Luid);
    if (privilege == nullptr || !PrivilegeHeld(world, privilege->name)) {
      allAssigned = false;
      continue;
    }
    std::erase_if(enabled, [&](const std::string& name) {
      return FoldBytes(name) == FoldBytes(privilege->name);
    });
    if ((state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0) {
      enabled.emplace_back(privilege->name);
    }
  }
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = {};
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl,
                               BOOL defaulted) {
  auto* security = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (security == nullptr || security->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  security->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) security->Control |= SE_DACL_PRESENT;
  if (present && defaulted) security->Control |= SE_DACL_DEFAULTED;
  security->Dacl = present ? dacl : nullptr;
  return TRUE;
}

BOOL InitializeAcl(ACL* acl, DWORD size, DWORD revision) {
  if (acl == nullptr || size < sizeof(ACL) || size > 0xFFFF || revision != ACL_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *acl = {static_cast<BYTE>(revision), 0, static_cast<WORD>(size), 0, 0};
  return TRUE;
}

DWORD GetLengthSid(PSID sid) {
  size_t length = 0;
  return SidLength(static_cast<const BYTE*>(sid), SECURITY_MAX_SID_SIZE, &length)
             ? static_cast<DWORD>(length)
             : 0;
}

BOOL IsValidSid(PSID sid) {
  return GetLengthSid(sid) != 0 ? TRUE : FALSE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  const DWORD sidLength = GetLengthSid(sid);
  if (acl == nullptr || revision != ACL_REVISION || sidLength == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The entries already there, walked by their own sizes to find the free space.
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  size_t used = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    if (used + sizeof header > acl->AclSize) break;
    std::memcpy(&header, base + used, sizeof header);
    if (header.AceSize < sizeof header) break;
    used += header.AceSize;
  }
  const size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
  if (used + aceSize > acl->AclSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
  std::memcpy(base + used, &header, sizeof header);
  std::memcpy(base + used + sizeof header, &mask, sizeof mask);
  std::memcpy(base + used + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLength);
  ++acl->AceCount;
  return TRUE;
}

BOOL W32SimSidFromText(LPCSTR text, PSID sid, DWORD size) {
  std::string bytes;
  if (text == nullptr || !SidBytes(text, &bytes)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (sid == nullptr || size < bytes.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD parts[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  auto* bytes = new BYTE[8 + 4 * count];
  bytes[0] = 1;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  std::memcpy(bytes + 8, parts, 4u * count);
  *sid = bytes;
  return TRUE;
}

LPVOID FreeSid(PSID sid) {
  delete[] static_cast<BYTE*>(sid);
  return nullptr;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("ConvertSidToStringSidW")) {
      SetLastError(error);
      return FALSE;
    }
  }
  const std::string narrow = SidText(static_cast<const BYTE*>(sid), SECURITY_MAX_SID_SIZE);
  if (narrow.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto* wide = static_cast<LPWSTR>(LocalAlloc(0, (narrow.size() + 1) * sizeof(WCHAR)));
  if (wide == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (size_t i = 0; i < narrow.size(); ++i) wide[i] = static_cast<WCHAR>(narrow[i]);
  wide[narrow.size()] = 0;
  *text = wide;
  return TRUE;
}
