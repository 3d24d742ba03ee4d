// Windows layer: the process's user and security descriptors that allow a list of SIDs, shared
// by the registry's key security and COM's process security.
#include "oswin_int.h"

namespace oswin {

bool ProcessUser(std::vector<BYTE>* user) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  const bool read = needed >= sizeof(TOKEN_USER) &&
                    GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
  CloseHandle(token);
  if (!read) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = GetLengthSid(sid);
  if (length == 0) return false;
  user->assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + length);
  return true;
}

bool AllowDescriptor(const std::vector<std::vector<BYTE>>& sids, ACCESS_MASK mask,
                     AllowList* list) {
  const DWORD aceBytes = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  size_t bytes = sizeof(ACL);
  for (const std::vector<BYTE>& sid : sids) bytes += aceBytes + sid.size();
  list->storage.assign((bytes + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  auto* acl = reinterpret_cast<ACL*>(list->storage.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(list->storage.size() * sizeof(DWORD)), ACL_REVISION)) {
    return false;
  }
  for (const std::vector<BYTE>& sid : sids) {
    if (!AddAccessAllowedAce(acl, ACL_REVISION, mask, const_cast<BYTE*>(sid.data()))) return false;
  }
  return InitializeSecurityDescriptor(&list->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&list->descriptor, TRUE, acl, FALSE);
}

bool WellKnownSid(const char* text, std::vector<BYTE>* sid) {
  sid->assign(SECURITY_MAX_SID_SIZE, 0);
  if (!W32SimSidFromText(text, sid->data(), SECURITY_MAX_SID_SIZE)) return false;
  sid->resize(GetLengthSid(sid->data()));
  return !sid->empty();
}

}  // namespace oswin
