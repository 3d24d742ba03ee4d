// The domain list: catalog server addresses kept as keys of the system profile's section
// "domainList", added by administrators and offered for selection.
#include "sup/domain.h"

#include <cstring>

#include "domain_int.h"
#include "sup/profile.h"
#include "sup/status.h"

namespace {

constexpr char kDomainList[] = "domainList";

bool IsAddressCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '.' || c == '-' || c == '_' || c == ':';
}

// Closes the profile; a close that could not write the file is the walk's or change's result
// only when nothing failed before.
uint32_t CloseProfile(SVC_HANDLE profile, uint32_t status) {
  uint32_t closed = SvcCloseSystemProfile(profile);
  return status != SVC_OK ? status : closed;
}

uint32_t WalkDomains(SVC_HANDLE profile, SVC_DOMAIN_CALLBACK callback, void* data) {
  char key[DOMAIN_ADDRESS_BYTES];
  uint32_t line = 0;
  uint32_t found =
      SvcFindFirstProfileKeyInSection(profile, kDomainList, sizeof key, key, 0, nullptr, &line);
  while (found == SVC_OK) {
    uint32_t answer = callback(key, data);
    if (answer != SVC_OK) return answer;
    found = SvcFindNextProfileKeyInSection(profile, sizeof key, key, 0, nullptr, &line);
  }
  return SVC_OK;
}

}  // namespace

uint32_t LclCheckNameAddress(const char* address) {
  for (const char* p = address; *p != '\0'; ++p) {
    if (!IsAddressCharacter(static_cast<unsigned char>(*p))) return SVC_BAD_PATH;
  }
  return SVC_OK;
}

uint32_t SvcAddDomainAddress(const char* address) {
  if (address == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = LclCheckNameAddress(address);
  if (status != SVC_OK) return status;
  size_t length = std::strlen(address);
  if (length == 0 || length >= DOMAIN_ADDRESS_BYTES) return SVC_BAD_ARGUMENT;
  SVC_HANDLE profile = 0;
  status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  // The key is written anew so that an address is listed once, whatever was there.
  SUP_IGNORE_STATUS(SvcDeleteProfileKey(profile, kDomainList, address));
  status = SvcPutProfileString(profile, kDomainList, address, "");
  return CloseProfile(profile, status);
}

uint32_t SvcEnumDomains(SVC_DOMAIN_CALLBACK callback, void* data) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = WalkDomains(profile, callback, data);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return status;
}
