// The stand-in's key security beyond registry.cpp: a key's owner and DACL read back as a
// self-relative descriptor, the parts of descriptors and lists, security set by kernel object
// name, and the deletion of whole key trees.
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "w32sim/security.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Each ACE as the world writes it: "<SID>\t<mask>".
bool AceOf(const Entry& entry, BYTE type, std::string* ace) {
  const size_t tab = entry.value.find('\t');
  uint32_t mask = 0;
  std::string sid;
  if (tab == std::string::npos || !ParseNumber(entry.value.substr(tab + 1), &mask) ||
      !SidBytes(entry.value.substr(0, tab), &sid)) {
    return false;
  }
  const size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid.size();
  ace->assign(size, '\0');
  const ACE_HEADER header{type, 0, static_cast<WORD>(size)};
  std::memcpy(ace->data(), &header, sizeof header);
  std::memcpy(ace->data() + sizeof header, &mask, sizeof mask);
  std::memcpy(ace->data() + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid.data(), sid.size());
  return true;
}

// Walks the ACEs of a list within its own size; false for one that does not fit.
template <typename Visit>
bool WalkAces(ACL* acl, Visit visit) {
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    if (at + sizeof header > acl->AclSize) return false;
    std::memcpy(&header, base + at, sizeof header);
    if (header.AceSize < sizeof header || at + header.AceSize > acl->AclSize) return false;
    if (!visit(i, base + at, header.AceSize)) return true;
    at += header.AceSize;
  }
  return true;
}

size_t UsedBytes(ACL* acl) {
  size_t used = sizeof(ACL);
  WalkAces(acl, [&used](WORD, BYTE*, size_t size) {
    used += size;
    return true;
  });
  return used;
}

BOOL Failed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

struct KernelRoot {
  const char16_t* prefix;
  HKEY root;
};

}  // namespace

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor, DWORD* size) {
  if (size == nullptr ||
      (information & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<Entry> entries;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall("RegGetKeySecurity")) return static_cast<LSTATUS>(error);
    if (const DWORD error = OpenKeyEntries(world, key, READ_CONTROL, &entries)) {
      return static_cast<LSTATUS>(error);
    }
  }
  std::string owner;
  std::string aces;
  WORD count = 0;
  for (const Entry& entry : entries) {
    if (entry.key == "owner" && (information & OWNER_SECURITY_INFORMATION) != 0) {
      if (!SidBytes(entry.value, &owner)) return ERROR_BADDB;
    }
    const bool allow = entry.key == "allow";
    if ((allow || entry.key == "deny") && (information & DACL_SECURITY_INFORMATION) != 0) {
      std::string ace;
      if (!AceOf(entry, allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE, &ace)) {
        return ERROR_BADDB;
      }
      aces += ace;
      ++count;
    }
  }
  // A key without entries has no DACL: every caller is let in.
  const bool hasDacl = count != 0;
  std::string block(sizeof(SECURITY_DESCRIPTOR_RELATIVE), '\0');
  SECURITY_DESCRIPTOR_RELATIVE head{SECURITY_DESCRIPTOR_REVISION, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
  if (!owner.empty()) {
    head.Owner = static_cast<DWORD>(block.size());
    block += owner;
  }
  if (hasDacl) {
    head.Control |= SE_DACL_PRESENT;
    head.Dacl = static_cast<DWORD>(block.size());
    const ACL acl{ACL_REVISION, 0, static_cast<WORD>(sizeof(ACL) + aces.size()), count, 0};
    block.append(reinterpret_cast<const char*>(&acl), sizeof acl);
    block += aces;
  }
  std::memcpy(block.data(), &head, sizeof head);
  const DWORD room = *size;
  *size = static_cast<DWORD>(block.size());
  if (descriptor == nullptr || room < block.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(descriptor, block.data(), block.size());
  return ERROR_SUCCESS;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) {
  if (descriptor == nullptr || owner == nullptr) return Failed(ERROR_INVALID_PARAMETER);
  if (defaulted != nullptr) *defaulted = FALSE;
  const auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
  if ((relative->Control & SE_SELF_RELATIVE) != 0) {
    *owner = relative->Owner == 0 ? nullptr : static_cast<BYTE*>(descriptor) + relative->Owner;
    return TRUE;
  }
  *owner = static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Owner;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl,
                               BOOL* defaulted) {
  if (descriptor == nullptr || present == nullptr || dacl == nullptr) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  const auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
  *present = (relative->Control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
  if (defaulted != nullptr) *defaulted = (relative->Control & SE_DACL_DEFAULTED) != 0;
  if ((relative->Control & SE_SELF_RELATIVE) != 0) {
    *dacl = relative->Dacl == 0
                ? nullptr
                : reinterpret_cast<ACL*>(static_cast<BYTE*>(descriptor) + relative->Dacl);
    return TRUE;
  }
  *dacl = static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Dacl;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL) {
  auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (absolute == nullptr || (absolute->Control & SE_SELF_RELATIVE) != 0) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  absolute->Owner = owner;
  return TRUE;
}

BOOL GetAce(ACL* acl, DWORD index, LPVOID* ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  *ace = nullptr;
  if (!WalkAces(acl,
                [index, ace](WORD i, BYTE* at, size_t) {
                  if (i != index) return true;
                  *ace = at;
                  return false;
                }) ||
      *ace == nullptr) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

BOOL AddAce(ACL* acl, DWORD revision, DWORD start, LPVOID aces, DWORD length) {
  if (acl == nullptr || aces == nullptr || revision != ACL_REVISION || start != MAXDWORD) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  // The entries given are counted by their own sizes and must fill the length exactly.
  const auto* from = static_cast<const BYTE*>(aces);
  WORD added = 0;
  for (size_t at = 0; at < length; ++added) {
    ACE_HEADER header;
    if (at + sizeof header > length) return Failed(ERROR_INVALID_PARAMETER);
    std::memcpy(&header, from + at, sizeof header);
    if (header.AceSize < sizeof header || at + header.AceSize > length) {
      return Failed(ERROR_INVALID_PARAMETER);
    }
    at += header.AceSize;
  }
  const size_t used = UsedBytes(acl);
  if (used + length > acl->AclSize) return Failed(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(reinterpret_cast<BYTE*>(acl) + used, aces, length);
  acl->AceCount = static_cast<WORD>(acl->AceCount + added);
  return TRUE;
}

DWORD SetNamedSecurityInfoW(LPWSTR name, int32_t type, SECURITY_INFORMATION information, PSID owner,
                            PSID, ACL* dacl, ACL*) {
  static const KernelRoot kRoots[] = {
      {u"CLASSES_ROOT\\", HKEY_CLASSES_ROOT},     {u"CURRENT_USER\\", HKEY_CURRENT_USER},
      {u"MACHINE\\", HKEY_LOCAL_MACHINE},         {u"USERS\\", HKEY_USERS},
      {u"CURRENT_CONFIG\\", HKEY_CURRENT_CONFIG},
  };
  if (name != nullptr && type == SE_FILE_OBJECT) {
    return SetFileSecurity(name, information, owner, dacl);
  }
  if (name == nullptr || type != SE_REGISTRY_KEY) return ERROR_INVALID_PARAMETER;
  const std::u16string text = name;
  const std::u16string folded = FoldCase(text);
  for (const KernelRoot& root : kRoots) {
    const std::u16string prefix = FoldCase(root.prefix);
    if (folded.compare(0, prefix.size(), prefix) != 0) continue;
    ACCESS_MASK access = 0;
    if ((information & OWNER_SECURITY_INFORMATION) != 0) access |= WRITE_OWNER;
    if ((information & DACL_SECURITY_INFORMATION) != 0) access |= WRITE_DAC;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root.root, text.c_str() + prefix.size(), 0, access, &key);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    descriptor.Owner = owner;
    SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE);
    status = RegSetKeySecurity(key, information, &descriptor);
    RegCloseKey(key);
    return static_cast<DWORD>(status);
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey) {
  if (subkey == nullptr || *subkey == u'\0') return ERROR_INVALID_PARAMETER;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("RegDeleteTreeW")) return static_cast<LSTATUS>(error);
  }
  // Depth first without recursion: a key is deleted once it has no subkeys left.
  std::vector<std::u16string> pending{subkey};
  while (!pending.empty()) {
    HKEY opened = nullptr;
    // A link key goes itself, not what it leads to.
    LSTATUS status = RegOpenKeyExW(key, pending.back().c_str(), REG_OPTION_OPEN_LINK,
                                   KEY_ENUMERATE_SUB_KEYS, &opened);
    if (status != ERROR_SUCCESS) return status;
    WCHAR name[256];
    DWORD units = 256;
    status = RegEnumKeyExW(opened, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(opened);
    if (status == ERROR_SUCCESS) {
      pending.push_back(pending.back() + u"\\" + std::u16string(name, units));
      continue;
    }
    if (status != ERROR_NO_MORE_ITEMS) return status;
    status = RegDeleteKeyW(key, pending.back().c_str());
    if (status != ERROR_SUCCESS) return status;
    pending.pop_back();
  }
  return ERROR_SUCCESS;
}
