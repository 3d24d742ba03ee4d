// The profile calls of sup/profile.h as the kernel serves them: the class layer's profile
// manager implements them and hands its table over when the library loads (sup++/kstartup.cpp),
// so that every area reaches profiles through the public header without calling the layer
// above. Until the table is installed each call answers 105 and writes nothing.
#pragma once

#include <cstdint>

#include "sup/base.h"

struct PRV_PROFILE_CALLS {
  uint32_t (*openProfile)(uint32_t map, const char* name, const char* commandLine,
                          SVC_HANDLE* profile);
  uint32_t (*openSystemProfile)(SVC_HANDLE* profile);
  uint32_t (*createProfile)(uint32_t map, const char* name, const char* commandLine,
                            SVC_HANDLE* profile);
  uint32_t (*closeProfileEx)(SVC_HANDLE profile, uint32_t flags);
  uint32_t (*closeProfile)(SVC_HANDLE profile);
  uint32_t (*closeSystemProfile)(SVC_HANDLE profile);
  uint32_t (*setProfileLocation)(SVC_HANDLE profile, uint32_t map, const char* name);
  uint32_t (*getProfileString)(SVC_HANDLE profile, const char* section, const char* key,
                               const char* def, uint32_t size, char* buffer);
  uint32_t (*getProfileStringEx)(SVC_HANDLE profile, uint32_t flags, const char* section,
                                 const char* key, const char* def, uint32_t size, char* buffer);
  uint32_t (*putProfileString)(SVC_HANDLE profile, const char* section, const char* key,
                               const char* value);
  uint32_t (*putProfileStringEx)(SVC_HANDLE profile, uint32_t flags, const char* section,
                                 const char* key, const char* value);
  uint32_t (*getProfileDword)(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t def, uint32_t* value);
  uint32_t (*putProfileDword)(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t hex, uint32_t value);
  uint32_t (*getProfileWord)(SVC_HANDLE profile, const char* section, const char* key, uint16_t def,
                             uint16_t* value);
  uint32_t (*putProfileWord)(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                             uint16_t value);
  uint32_t (*getProfileYesNo)(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t def, uint32_t* flag);
  uint32_t (*putProfileYesNo)(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t flag);
  uint32_t (*getProfileGuid)(SVC_HANDLE profile, const char* section, const char* key,
                             const SVC_GUID* def, SVC_GUID* guid);
  uint32_t (*putProfileGuid)(SVC_HANDLE profile, const char* section, const char* key,
                             const SVC_GUID* guid);
  uint32_t (*getProfileStringArrayEx)(SVC_HANDLE profile, uint32_t flags, const char* section,
                                      const char* key, uint32_t maxCount, uint32_t size,
                                      uint32_t* count, char** items, char* buffer);
  uint32_t (*getProfileStringArray)(SVC_HANDLE profile, const char* section, const char* key,
                                    uint32_t maxCount, uint32_t size, uint32_t* count, char** items,
                                    char* buffer);
  uint32_t (*putProfileStringArrayEx)(SVC_HANDLE profile, uint32_t flags, const char* section,
                                      const char* key, uint32_t count, const char* const* items);
  uint32_t (*putProfileStringArray)(SVC_HANDLE profile, const char* section, const char* key,
                                    uint32_t count, const char* const* items);
  uint32_t (*formatProfileStringArray)(uint32_t count, const char* const* items, uint32_t size,
                                       char* buffer);
  uint32_t (*parseProfileStringArray)(char* text, uint32_t maxCount, uint32_t* count, char** items);
  uint32_t (*getProfilePassword)(SVC_HANDLE profile, const char* section, const char* prefix,
                                 uint32_t length, char* buffer);
  uint32_t (*putProfilePassword)(SVC_HANDLE profile, const char* section, const char* prefix,
                                 const char* password);
  uint32_t (*deleteProfileKey)(SVC_HANDLE profile, const char* section, const char* key);
  uint32_t (*deleteProfileLine)(SVC_HANDLE profile, uint32_t lineId);
  uint32_t (*deleteProfileSection)(SVC_HANDLE profile, const char* section);
  uint32_t (*findFirstProfileKeyInSectionEx)(SVC_HANDLE profile, uint32_t flags,
                                             const char* section, uint32_t keySize, char* key,
                                             uint32_t valueSize, char* value, uint32_t* lineId);
  uint32_t (*findFirstProfileKeyInSection)(SVC_HANDLE profile, const char* section,
                                           uint32_t keySize, char* key, uint32_t valueSize,
                                           char* value, uint32_t* lineId);
  uint32_t (*findNextProfileKeyInSectionEx)(SVC_HANDLE profile, uint32_t flags, uint32_t keySize,
                                            char* key, uint32_t valueSize, char* value,
                                            uint32_t* lineId);
  uint32_t (*findNextProfileKeyInSection)(SVC_HANDLE profile, uint32_t keySize, char* key,
                                          uint32_t valueSize, char* value, uint32_t* lineId);
  uint32_t (*findProfileLine)(SVC_HANDLE profile, const char* section, const char* key,
                              const char* value, uint32_t* lineId);
  uint32_t (*getCommandLineFromProfile)(SVC_HANDLE profile, uint32_t size, char* buffer);
  uint32_t (*putCommandLineInProfile)(SVC_HANDLE profile, const char* commandLine);
  uint32_t (*convertIniFile)(void);
  uint32_t (*openProfileBeneath)(uint32_t map, const char* path, SVC_HANDLE* profile);
  uint32_t (*setProfileLocationBeneath)(SVC_HANDLE profile, uint32_t map, const char* path);
};

// Profiles at a relative path beneath a map's directory (map other than 0), for paths from
// outside: read and written beneath the directory, so that no link swapped in after a check
// leads out (see OsdOpenFileBeneath); no macros are expanded. The open is SvcOpenProfile's
// for such a path (32 when the file cannot be read, *profile 0 on failure); the move is
// SvcSetProfileLocation's (a missing file gives an empty profile). 36 for map 0 or a map
// without a directory.
[[nodiscard]] uint32_t PrvOpenProfileBeneath(uint32_t map, const char* path, SVC_HANDLE* profile);
[[nodiscard]] uint32_t PrvSetProfileLocationBeneath(SVC_HANDLE profile, uint32_t map,
                                                    const char* path);

// Installs the calls (null removes them). Called while the library loads, before any thread.
void PrvSetProfileCalls(const PRV_PROFILE_CALLS* calls);
