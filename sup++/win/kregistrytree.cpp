// The registry key object's second half: hives, key ownership and access, existence, and the
// deletion and copy of key trees. Tree walks keep their own list of keys to visit, so a deep
// tree costs no stack, and stop at the registry's depth.
#include <optional>
#include <tuple>

#include "kglobal.h"
#include "klibrary.h"
#include "kwin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinutil.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kregistry";
constexpr char16_t kLinkValue[] = u"SymbolicLinkValue";
// The deepest a walk goes below its key, as deep as the registry nests keys.
constexpr uint32_t kMostLevels = 512;
constexpr uint32_t kWindowsVista = 0x600;
constexpr DWORD kTokenAccess = TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES;

[[noreturn]] void Fail(TRACE_MESSAGE mask, unsigned int code, KErrorBase::ERROR_TYPE type,
                       char const* function, unsigned int line) {
  RaiseWin(mask, code, type, kSourceFile, function, line);
}

void FailOnWindowsError(LSTATUS status, char const* function, unsigned int line) {
  if (status != ERROR_SUCCESS) {
    Fail(TRACE_REG, static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function, line);
  }
}

// A call that failed: its Windows error, or 36 where Windows left none.
[[noreturn]] void FailWithLastError(char const* function, unsigned int line) {
  const DWORD error = GetLastError();
  if (error == ERROR_SUCCESS) {
    Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function, line);
  }
  Fail(TRACE_REG, error, KErrorBase::WIN32_ERROR, function, line);
}

[[noreturn]] void TooDeep(char const* function, unsigned int line) {
  Fail(TRACE_REG, SVC_WIN_REGISTRY, KErrorBase::KB_ERROR, function, line);
}

// The parts joined by one "\\" each, empty parts left out.
KString JoinKey(std::initializer_list<KString const*> parts) {
  KString joined;
  for (KString const* part : parts) {
    if (part->IsEmpty()) continue;
    joined = joined.IsEmpty() ? *part : AppendWinPathSep(joined) + *part;
  }
  return joined;
}

class TokenHandle {
 public:
  TokenHandle() = default;
  TokenHandle(TokenHandle const&) = delete;
  TokenHandle& operator=(TokenHandle const&) = delete;
  ~TokenHandle() {
    if (m_handle != nullptr) (void)CloseHandle(m_handle);
  }
  HANDLE* Pointer() { return &m_handle; }
  HANDLE Value() const { return m_handle; }

 private:
  HANDLE m_handle = nullptr;
};

SID_AND_ATTRIBUTES const& UserOf(KHeapPtr<unsigned char>& user) {
  return user.Cast<TOKEN_USER>()->User;
}

}  // namespace

void KRegistry::OpenToRead(HKEY root, KString const& path) {
  const std::u16string wide = WideText(path);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(root, wide.c_str(), 0, KEY_READ, &key);
  if (status == ERROR_ACCESS_DENIED) {
    status = RegOpenKeyExW(root, wide.c_str(), REG_OPTION_BACKUP_RESTORE, KEY_READ, &key);
  }
  if (status != ERROR_SUCCESS) {
    Close();
    Fail(TRACE_SUP_EXC, static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR,
         "KB::KRegistry::Open", __LINE__);
  }
  Close();
  TakeKey(root, path, key);
}

void KRegistry::ReadTokenUser(KHeapPtr<unsigned char>& user, char const* function) {
  TokenHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), kTokenAccess, token.Pointer())) {
    FailWithLastError(function, __LINE__);
  }
  DWORD size = 0;
  (void)GetTokenInformation(token.Value(), TokenUser, nullptr, 0, &size);
  if (size == 0) FailWithLastError(function, __LINE__);
  user.Resize(size);
  if (!GetTokenInformation(token.Value(), TokenUser, *user, size, &size)) {
    FailWithLastError(function, __LINE__);
  }
}

void KRegistry::LoadHive(HKEY root, KString const& subKey, KString const& file) {
  try {
    UnloadHive(root, subKey);
  } catch (KError const&) {
    // Nothing was loaded there: the usual case.
  }
  // In Windows PE the recorded file lies where its volume is now.
  KGlobal* global = SvcGetGlobal();
  const bool winpe = global != nullptr && global->GetWinpeUtil().IsWinpeMode();
  const std::u16string path = WideText(winpe ? global->GetWinpeUtil().MapWinpeRestorePath(file)
                                             : KWinUtil::PrependLongPathPrefix(file));
  FailOnWindowsError(RegLoadKeyW(root, WideText(subKey).c_str(), path.c_str()),
                     "KB::KRegistry::LoadHive", __LINE__);
  m_hives.emplace_back(root, subKey);
}

void KRegistry::UnloadHive(HKEY root, KString const& subKey) {
  for (auto hive = m_hives.begin(); hive != m_hives.end(); ++hive) {
    if (hive->first == root && hive->second.Compare(subKey) == 0) {
      m_hives.erase(hive);
      break;
    }
  }
  UnloadHiveInternal(root, subKey);
}

void KRegistry::UnloadHiveInternal(HKEY root, KString const& subKey) {
  std::optional<KError> kept;
  try {
    KRegistry hive;
    hive.OpenToRead(root, subKey);
    hive.Flush();
  } catch (KError const& error) {
    kept = error;
  }
  FailOnWindowsError(RegUnLoadKeyW(root, WideText(subKey).c_str()),
                     "KB::KRegistry::UnloadHiveInternal", __LINE__);
  if (kept) throw *kept;
}

void KRegistry::SaveKey(KString const& file) {
  const uint32_t status =
      SvcExtRegSaveKey(static_cast<::TRACE_MESSAGE>(TRACE_REG), GetOpenKeyHandle(), nullptr, file);
  if (status != SVC_OK)
    Fail(TRACE_REG, status, KErrorBase::KB_ERROR, "KB::KRegistry::SaveKey", __LINE__);
}

void KRegistry::RestoreKey(KString const& file) {
  FailOnWindowsError(RegRestoreKeyW(m_key, WideText(file).c_str(), REG_FORCE_RESTORE),
                     "KB::KRegistry::RestoreKey", __LINE__);
}

void KRegistry::ReplaceKey(HKEY root, KString const& subKey, KString const& newFile,
                           KString const& oldFile) {
  FailOnWindowsError(RegReplaceKeyW(root, WideText(subKey).c_str(), WideText(newFile).c_str(),
                                    WideText(oldFile).c_str()),
                     "KB::KRegistry::ReplaceKey", __LINE__);
}

KString KRegistry::GetKernelPath() const {
  char const* prefix = nullptr;
  if (m_root == HKEY_CLASSES_ROOT) prefix = "CLASSES_ROOT\\";
  if (m_root == HKEY_CURRENT_USER) prefix = "CURRENT_USER\\";
  if (m_root == HKEY_LOCAL_MACHINE) prefix = "MACHINE\\";
  if (m_root == HKEY_USERS) prefix = "USERS\\";
  if (m_root == HKEY_CURRENT_CONFIG) prefix = "CURRENT_CONFIG\\";
  if (prefix == nullptr) {
    Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "KB::KRegistry::GetKernelPath",
         __LINE__);
  }
  return KString(prefix) + m_path;
}

void KRegistry::TakeOwnership() {
  constexpr char kFunction[] = "KB::KRegistry::TakeOwnership";
  try {
    // The kernel name first: a key below any other root changes nothing.
    std::u16string kernelPath = WideText(GetKernelPath());
    KHeapPtr<unsigned char> user("Process token info");
    ReadTokenUser(user, kFunction);
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, UserOf(user).Sid, FALSE)) {
      FailWithLastError(kFunction, __LINE__);
    }
    FailOnWindowsError(RegSetKeySecurity(m_key, OWNER_SECURITY_INFORMATION, &descriptor), kFunction,
                       __LINE__);
    FailOnWindowsError(static_cast<LSTATUS>(SetNamedSecurityInfoW(
                           kernelPath.data(), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION,
                           UserOf(user).Sid, nullptr, nullptr, nullptr)),
                       kFunction, __LINE__);
  } catch (KError const& error) {
    Msg(TRACE_REG, "Failed to take ownership of key %s %s", static_cast<char const*>(m_path),
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

void KRegistry::TakeOwnership(HKEY root, KString const& path) {
  KRegistry key;
  key.Open(root, path, 0, WRITE_OWNER);
  key.TakeOwnership();
}

void KRegistry::GrantAccess() {
  constexpr char kFunction[] = "KB::KRegistry::GrantAccess";
  std::u16string kernelPath = WideText(GetKernelPath());
  KHeapPtr<unsigned char> user("Process token info");
  ReadTokenUser(user, kFunction);
  PSID sid = UserOf(user).Sid;
  const DWORD sidLength = GetLengthSid(sid);

  // The list the key has: its entries stay, after the user's own.
  DWORD size = 0;
  LSTATUS status = RegGetKeySecurity(m_key, DACL_SECURITY_INFORMATION, nullptr, &size);
  if (status != ERROR_INSUFFICIENT_BUFFER) FailOnWindowsError(status, kFunction, __LINE__);
  KHeapPtr<unsigned char> current(size, "Key security");
  FailOnWindowsError(RegGetKeySecurity(m_key, DACL_SECURITY_INFORMATION, *current, &size),
                     kFunction, __LINE__);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* old = nullptr;
  if (!GetSecurityDescriptorDacl(*current, &present, &old, &defaulted)) {
    FailWithLastError(kFunction, __LINE__);
  }
  void* firstAce = nullptr;
  DWORD oldBytes = 0;
  if (present && old != nullptr) {
    for (DWORD i = 0; i < old->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(old, i, &ace)) FailWithLastError(kFunction, __LINE__);
      if (i == 0) firstAce = ace;
      oldBytes += static_cast<ACE_HEADER const*>(ace)->AceSize;
    }
  }

  const DWORD aclSize = sizeof(ACL) + offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength + oldBytes;
  KHeapPtr<unsigned char> dacl(aclSize, "DACL registry security");
  auto* list = dacl.Cast<ACL>(aclSize);
  if (!InitializeAcl(list, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, KEY_ALL_ACCESS, sid) ||
      (oldBytes != 0 && !AddAce(list, ACL_REVISION, MAXDWORD, firstAce, oldBytes))) {
    FailWithLastError(kFunction, __LINE__);
  }
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)) {
    FailWithLastError(kFunction, __LINE__);
  }
  FailOnWindowsError(RegSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, &descriptor), kFunction,
                     __LINE__);
  FailOnWindowsError(static_cast<LSTATUS>(SetNamedSecurityInfoW(kernelPath.data(), SE_REGISTRY_KEY,
                                                                DACL_SECURITY_INFORMATION, nullptr,
                                                                nullptr, list, nullptr)),
                     kFunction, __LINE__);
}

void KRegistry::GrantAccess(HKEY root, KString const& path) {
  TakeOwnership(root, path);
  KRegistry key;
  key.Open(root, path, 0, WRITE_DAC | READ_CONTROL);
  key.GrantAccess();
}

void KRegistry::GrantAccess(HKEY root) {
  GrantAccess(root, KString());
}

void KRegistry::GrantAccessToTree(HKEY root, KString const& path) {
  std::vector<std::pair<KString, uint32_t>> pending{{path, 0}};
  while (!pending.empty()) {
    const auto [next, depth] = pending.back();
    pending.pop_back();
    GrantAccess(root, next);
    KRegistry key;
    key.Open(root, next, 0, KEY_READ);
    std::vector<std::pair<KString, uint32_t>> children;
    while (key.EnumKey()) {
      const KString child = JoinKey({&next, &key.m_currentKeyName});
      if (IsLink(root, child)) continue;
      if (depth + 1 > kMostLevels) TooDeep("KB::KRegistry::GrantAccessToTree", __LINE__);
      children.emplace_back(child, depth + 1);
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

void KRegistry::GrantAccessToTree() {
  if (!m_open) {
    Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "KB::KRegistry::GrantAccessToTree",
         __LINE__);
  }
  GrantAccessToTree(m_root, m_path);
}

void KRegistry::GrantAccessToTree(HKEY root) {
  GrantAccessToTree(root, KString());
}

bool KRegistry::DoesKeyExist(HKEY const& root, KString const& path) {
  try {
    KRegistry key;
    key.OpenToRead(root, path);
    return true;
  } catch (KError const& error) {
    if (error.GetOriginalCcode() == ERROR_FILE_NOT_FOUND) return false;
    throw;
  }
}

bool KRegistry::DoesKeyExist(HKEY const& root, KString const& path, KString const& subKey) {
  return DoesKeyExist(root, AppendWinPathSep(path) + subKey);
}

bool KRegistry::DoesKeyExist(KString const& subKey) {
  return DoesKeyExist(m_key, subKey);
}

void KRegistry::DeleteKey(HKEY const& root, KString const& path) {
  constexpr char kFunction[] = "KB::KRegistry::DeleteKey";
  KString bare = path;
  bare.TrimLeft('\\');
  bare.TrimRight('\\');
  if (bare.IsEmpty()) Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  GrantAccessToTree(root, path);
  if (SvcGetOSVersion() < kWindowsVista) {
    const uint32_t status = SvcExtRegDeleteKey(TRACE_CRITICAL, root, path);
    if (status != SVC_OK) Fail(TRACE_REG, status, KErrorBase::KB_ERROR, kFunction, __LINE__);
    return;
  }
  FailOnWindowsError(RegDeleteTreeW(root, WideText(path).c_str()), kFunction, __LINE__);
}

void KRegistry::DeleteKey(KString const& subKey) {
  DeleteKey(m_root, AppendWinPathSep(m_path) + subKey);
}

void KRegistry::CopyValues(HKEY sourceRoot, KString const& sourcePath) {
  KRegistry source;
  source.OpenToRead(sourceRoot, sourcePath);
  while (source.EnumValue()) {
    SetValue(source.m_currentValueName, source.m_valueType, *source.m_buffer,
             source.m_buffer.Size());
  }
}

void KRegistry::CopyValues(KString const&, HKEY sourceRoot, KString const& sourcePath) {
  CopyValues(sourceRoot, sourcePath);
}

void KRegistry::CopyTree(KString const& destinationSubPath, HKEY sourceRoot,
                         KString const& sourcePath, bool overwrite) {
  // Each entry: the destination below this key, the source below its root, the depth.
  std::vector<std::tuple<KString, KString, uint32_t>> pending{{destinationSubPath, sourcePath, 0}};
  while (!pending.empty()) {
    const auto [destination, from, depth] = pending.back();
    pending.pop_back();
    std::vector<KString> names;
    {
      KRegistry source;
      source.OpenToRead(sourceRoot, from);
      while (source.EnumKey()) {
        const KString child = JoinKey({&from, &source.m_currentKeyName});
        if (!IsLink(sourceRoot, child)) names.push_back(source.m_currentKeyName);
      }
    }
    if (!names.empty() && depth + 1 > kMostLevels) TooDeep("KB::KRegistry::CopyTree", __LINE__);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      const KString target = JoinKey({&m_path, &destination, &*name});
      try {
        GrantAccess(m_root, target);
      } catch (KError const&) {
        // The key may not exist yet.
      }
      if (DoesKeyExist(m_root, target)) {
        if (!overwrite) continue;
        DeleteKey(m_root, target);
      }
      const KString child = JoinKey({&from, &*name});
      KRegistry created;
      created.Create(m_root, target, 0, KEY_ALL_ACCESS);
      created.CopyValues(sourceRoot, child);
      pending.emplace_back(JoinKey({&destination, &*name}), child, depth + 1);
    }
  }
}

void KRegistry::CopyTree(HKEY sourceRoot, KString const& sourcePath, bool overwrite) {
  CopyTree(KString(), sourceRoot, sourcePath, overwrite);
}

void KRegistry::CopyTree(KRegistry& source, bool overwrite) {
  CopyTree(source.m_root, source.m_path, overwrite);
}

bool KRegistry::IsLink(HKEY root, KString const& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, WideText(path).c_str(), REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = REG_NONE;
  const LSTATUS status = RegQueryValueExW(key, kLinkValue, nullptr, &type, nullptr, nullptr);
  (void)RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_LINK;
}

void KRegistry::CreateLink(KString const& linkPath, KString const& target) {
  constexpr char kFunction[] = "KB::KRegistry::CreateLink";
  // The process's binder of ntdll.dll, which the global object holds.
  KGlobal const* global = SvcGetGlobal();
  if (global == nullptr) {
    Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  KNtApi const& api = global->GetNtApi();
  std::u16string name = WideText(linkPath);
  std::u16string valueName = kLinkValue;
  std::u16string data = WideText(target);
  const auto counted = [](std::u16string& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, text.data()};
  };
  UNICODE_STRING objectName = counted(name);
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &objectName,
                               OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
  HANDLE key = nullptr;
  NTSTATUS status = api.NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                                    REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK, nullptr);
  if (status != STATUS_SUCCESS) {
    Msg(TRACE_REG, "Failed to create link %s %s %lX", static_cast<char const*>(linkPath),
        static_cast<char const*>(target),
        static_cast<unsigned long>(static_cast<uint32_t>(status)));
    Fail(TRACE_REG, SVC_WIN_REGISTRY, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  UNICODE_STRING linkValue = counted(valueName);
  status = api.NtSetValueKey(key, &linkValue, 0, REG_LINK, data.data(),
                             static_cast<ULONG>(data.size() * sizeof(WCHAR)));
  (void)api.NtClose(key);
  if (status != STATUS_SUCCESS) {
    Msg(TRACE_REG, "Failed to set link target %s %s %lX", static_cast<char const*>(linkPath),
        static_cast<char const*>(target),
        static_cast<unsigned long>(static_cast<uint32_t>(status)));
    Fail(TRACE_REG, SVC_WIN_REGISTRY, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
}

void KRegistry::SetValueLink(KString const& target) {
  const std::u16string wide = WideText(target);
  FailOnWindowsError(
      RegSetValueExW(m_key, kLinkValue, 0, REG_LINK, reinterpret_cast<BYTE const*>(wide.data()),
                     static_cast<DWORD>(wide.size() * sizeof(WCHAR))),
      "KB::KRegistry::SetValueLink", __LINE__);
}

}  // namespace KB
