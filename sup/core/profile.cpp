// The profile calls, passed to the table that the class layer installed.
#include "sup/profile.h"

#include <atomic>

#include "profile_int.h"
#include "sup/status.h"

namespace {

std::atomic<const PRV_PROFILE_CALLS*> g_profileCalls{nullptr};

template <typename Member, typename... Arguments>
uint32_t Call(Member member, Arguments... arguments) {
  const PRV_PROFILE_CALLS* calls = g_profileCalls.load(std::memory_order_acquire);
  if (calls == nullptr) return SVC_NOT_SUPPORTED;
  return (calls->*member)(arguments...);
}

}  // namespace

void PrvSetProfileCalls(const PRV_PROFILE_CALLS* calls) {
  g_profileCalls.store(calls, std::memory_order_release);
}

uint32_t SvcOpenProfile(uint32_t map, const char* name, const char* commandLine,
                        SVC_HANDLE* profile) {
  return Call(&PRV_PROFILE_CALLS::openProfile, map, name, commandLine, profile);
}

uint32_t SvcOpenSystemProfile(SVC_HANDLE* profile) {
  return Call(&PRV_PROFILE_CALLS::openSystemProfile, profile);
}

uint32_t SvcCreateProfile(uint32_t map, const char* name, const char* commandLine,
                          SVC_HANDLE* profile) {
  return Call(&PRV_PROFILE_CALLS::createProfile, map, name, commandLine, profile);
}

uint32_t PrvOpenProfileBeneath(uint32_t map, const char* path, SVC_HANDLE* profile) {
  return Call(&PRV_PROFILE_CALLS::openProfileBeneath, map, path, profile);
}

uint32_t PrvSetProfileLocationBeneath(SVC_HANDLE profile, uint32_t map, const char* path) {
  return Call(&PRV_PROFILE_CALLS::setProfileLocationBeneath, profile, map, path);
}

uint32_t SvcCloseProfileEx(SVC_HANDLE profile, uint32_t flags) {
  return Call(&PRV_PROFILE_CALLS::closeProfileEx, profile, flags);
}

uint32_t SvcCloseProfile(SVC_HANDLE profile) {
  return Call(&PRV_PROFILE_CALLS::closeProfile, profile);
}

uint32_t SvcCloseSystemProfile(SVC_HANDLE profile) {
  return Call(&PRV_PROFILE_CALLS::closeSystemProfile, profile);
}

uint32_t SvcSetProfileLocation(SVC_HANDLE profile, uint32_t map, const char* name) {
  return Call(&PRV_PROFILE_CALLS::setProfileLocation, profile, map, name);
}

uint32_t SvcGetProfileString(SVC_HANDLE profile, const char* section, const char* key,
                             const char* def, uint32_t size, char* buffer) {
  return Call(&PRV_PROFILE_CALLS::getProfileString, profile, section, key, def, size, buffer);
}

uint32_t SvcGetProfileStringEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                               const char* key, const char* def, uint32_t size, char* buffer) {
  return Call(&PRV_PROFILE_CALLS::getProfileStringEx, profile, flags, section, key, def, size,
              buffer);
}

uint32_t SvcPutProfileString(SVC_HANDLE profile, const char* section, const char* key,
                             const char* value) {
  return Call(&PRV_PROFILE_CALLS::putProfileString, profile, section, key, value);
}

uint32_t SvcPutProfileStringEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                               const char* key, const char* value) {
  return Call(&PRV_PROFILE_CALLS::putProfileStringEx, profile, flags, section, key, value);
}

uint32_t SvcGetProfileDword(SVC_HANDLE profile, const char* section, const char* key, uint32_t def,
                            uint32_t* value) {
  return Call(&PRV_PROFILE_CALLS::getProfileDword, profile, section, key, def, value);
}

uint32_t SvcPutProfileDword(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                            uint32_t value) {
  return Call(&PRV_PROFILE_CALLS::putProfileDword, profile, section, key, hex, value);
}

uint32_t SvcGetProfileWord(SVC_HANDLE profile, const char* section, const char* key, uint16_t def,
                           uint16_t* value) {
  return Call(&PRV_PROFILE_CALLS::getProfileWord, profile, section, key, def, value);
}

uint32_t SvcPutProfileWord(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                           uint16_t value) {
  return Call(&PRV_PROFILE_CALLS::putProfileWord, profile, section, key, hex, value);
}

uint32_t SvcGetProfileYesNo(SVC_HANDLE profile, const char* section, const char* key, uint32_t def,
                            uint32_t* flag) {
  return Call(&PRV_PROFILE_CALLS::getProfileYesNo, profile, section, key, def, flag);
}

uint32_t SvcPutProfileYesNo(SVC_HANDLE profile, const char* section, const char* key,
                            uint32_t flag) {
  return Call(&PRV_PROFILE_CALLS::putProfileYesNo, profile, section, key, flag);
}

uint32_t SvcGetProfileGuid(SVC_HANDLE profile, const char* section, const char* key,
                           const SVC_GUID* def, SVC_GUID* guid) {
  return Call(&PRV_PROFILE_CALLS::getProfileGuid, profile, section, key, def, guid);
}

uint32_t SvcPutProfileGuid(SVC_HANDLE profile, const char* section, const char* key,
                           const SVC_GUID* guid) {
  return Call(&PRV_PROFILE_CALLS::putProfileGuid, profile, section, key, guid);
}

uint32_t SvcGetProfileStringArrayEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                    const char* key, uint32_t maxCount, uint32_t size,
                                    uint32_t* count, char** items, char* buffer) {
  return Call(&PRV_PROFILE_CALLS::getProfileStringArrayEx, profile, flags, section, key, maxCount,
              size, count, items, buffer);
}

uint32_t SvcGetProfileStringArray(SVC_HANDLE profile, const char* section, const char* key,
                                  uint32_t maxCount, uint32_t size, uint32_t* count, char** items,
                                  char* buffer) {
  return Call(&PRV_PROFILE_CALLS::getProfileStringArray, profile, section, key, maxCount, size,
              count, items, buffer);
}

uint32_t SvcPutProfileStringArrayEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                    const char* key, uint32_t count, const char* const* items) {
  return Call(&PRV_PROFILE_CALLS::putProfileStringArrayEx, profile, flags, section, key, count,
              items);
}

uint32_t SvcPutProfileStringArray(SVC_HANDLE profile, const char* section, const char* key,
                                  uint32_t count, const char* const* items) {
  return Call(&PRV_PROFILE_CALLS::putProfileStringArray, profile, section, key, count, items);
}

uint32_t SvcFormatProfileStringArray(uint32_t count, const char* const* items, uint32_t size,
                                     char* buffer) {
  return Call(&PRV_PROFILE_CALLS::formatProfileStringArray, count, items, size, buffer);
}

uint32_t SvcParseProfileStringArray(char* text, uint32_t maxCount, uint32_t* count, char** items) {
  return Call(&PRV_PROFILE_CALLS::parseProfileStringArray, text, maxCount, count, items);
}

uint32_t SvcGetProfilePassword(SVC_HANDLE profile, const char* section, const char* prefix,
                               uint32_t length, char* buffer) {
  return Call(&PRV_PROFILE_CALLS::getProfilePassword, profile, section, prefix, length, buffer);
}

uint32_t SvcPutProfilePassword(SVC_HANDLE profile, const char* section, const char* prefix,
                               const char* password) {
  return Call(&PRV_PROFILE_CALLS::putProfilePassword, profile, section, prefix, password);
}

uint32_t SvcDeleteProfileKey(SVC_HANDLE profile, const char* section, const char* key) {
  return Call(&PRV_PROFILE_CALLS::deleteProfileKey, profile, section, key);
}

uint32_t SvcDeleteProfileLine(SVC_HANDLE profile, uint32_t lineId) {
  return Call(&PRV_PROFILE_CALLS::deleteProfileLine, profile, lineId);
}

uint32_t SvcDeleteProfileSection(SVC_HANDLE profile, const char* section) {
  return Call(&PRV_PROFILE_CALLS::deleteProfileSection, profile, section);
}

uint32_t SvcFindFirstProfileKeyInSectionEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                           uint32_t keySize, char* key, uint32_t valueSize,
                                           char* value, uint32_t* lineId) {
  return Call(&PRV_PROFILE_CALLS::findFirstProfileKeyInSectionEx, profile, flags, section, keySize,
              key, valueSize, value, lineId);
}

uint32_t SvcFindFirstProfileKeyInSection(SVC_HANDLE profile, const char* section, uint32_t keySize,
                                         char* key, uint32_t valueSize, char* value,
                                         uint32_t* lineId) {
  return Call(&PRV_PROFILE_CALLS::findFirstProfileKeyInSection, profile, section, keySize, key,
              valueSize, value, lineId);
}

uint32_t SvcFindNextProfileKeyInSectionEx(SVC_HANDLE profile, uint32_t flags, uint32_t keySize,
                                          char* key, uint32_t valueSize, char* value,
                                          uint32_t* lineId) {
  return Call(&PRV_PROFILE_CALLS::findNextProfileKeyInSectionEx, profile, flags, keySize, key,
              valueSize, value, lineId);
}

uint32_t SvcFindNextProfileKeyInSection(SVC_HANDLE profile, uint32_t keySize, char* key,
                                        uint32_t valueSize, char* value, uint32_t* lineId) {
  return Call(&PRV_PROFILE_CALLS::findNextProfileKeyInSection, profile, keySize, key, valueSize,
              value, lineId);
}

uint32_t SvcFindProfileLine(SVC_HANDLE profile, const char* section, const char* key,
                            const char* value, uint32_t* lineId) {
  return Call(&PRV_PROFILE_CALLS::findProfileLine, profile, section, key, value, lineId);
}

uint32_t SvcGetCommandLineFromProfile(SVC_HANDLE profile, uint32_t size, char* buffer) {
  return Call(&PRV_PROFILE_CALLS::getCommandLineFromProfile, profile, size, buffer);
}

uint32_t SvcPutCommandLineInProfile(SVC_HANDLE profile, const char* commandLine) {
  return Call(&PRV_PROFILE_CALLS::putCommandLineInProfile, profile, commandLine);
}

uint32_t SvcConvertIniFile(void) {
  return Call(&PRV_PROFILE_CALLS::convertIniFile);
}
