// The profile functions: the procedural face of the class layer's profiles, with PROFILE
// handles, typed values, string arrays, scrambled passwords and section walks, and the start
// and stop of profiles.
#include "sup/profile.h"

#include <array>
#include <atomic>
#include <exception>
#include <new>

#include "global_int.h"
#include "kprofile_int.h"
#include "sup++/kerror.h"
#include "sup++/kprofile.h"
#include "sup++/kprofilemanager.h"
#include "sup/identity.h"
#include "sup/macro.h"
#include "sup/pathmap.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/strarray.h"
#include "sup/trace.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"

namespace {

using KB::KProfile;
using KB::KString;

constexpr uint32_t kArrayBytes = 1024;
constexpr uint32_t kLocalisedKeyBytes = 128;
constexpr uint32_t kLocalisedValueBytes = 1024;
constexpr uint32_t kPasswordKeys = PROFILE_PASSWORD_BYTES + 1;
constexpr uint32_t kPasswordByteBase = 0x300;
// Prefix and the longest index ("255") fit 127 bytes.
constexpr size_t kPasswordPrefixBytes = 124;
constexpr char kLocalisedSection[] = "strings.";
constexpr char kDefaultLanguage[] = "eng";
constexpr char kDomainSection[] = "domainList";
constexpr char kConfigurationSection[] = "configuration";
constexpr char kLastDomainKey[] = "lastDomain";
constexpr char kSecuritySection[] = "security";
constexpr char kScrambleKey[] = "passwordScramble";

// The built-in scrambling of stored passwords: addend 1, mask 1, addend 2, mask 2, step.
constexpr uint8_t kBuiltInScramble[PROFILE_SCRAMBLE_BYTES] = {0x3B, 0xA5, 0x71, 0x5C, 0x17};
// Bit 40 marks a replacement held in the low 40 bits.
constexpr uint64_t kScrambleSet = uint64_t{1} << 40;
std::atomic<uint64_t> g_scramble{0};

SVC_SEMAPHORE g_profileLock;
bool g_profileLockAllocated;
bool g_ownsManager;

struct Scramble {
  uint8_t addend1, mask1, addend2, mask2, step;
};

Scramble CurrentScramble() {
  uint64_t held = g_scramble.load(std::memory_order_relaxed);
  uint8_t bytes[PROFILE_SCRAMBLE_BYTES];
  for (uint32_t i = 0; i < PROFILE_SCRAMBLE_BYTES; ++i) {
    bytes[i] =
        (held & kScrambleSet) != 0 ? static_cast<uint8_t>(held >> (8 * i)) : kBuiltInScramble[i];
  }
  return {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]};
}

// Every byte counts, zero included, so that a scrambled zero does not cut the password. All
// arithmetic is on 8 bits.
void ScrambleBytes(uint8_t* bytes, size_t length) {
  Scramble s = CurrentScramble();
  uint8_t offset = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t x = static_cast<uint8_t>(offset + bytes[i] + s.addend1) ^ s.mask1;
    x = static_cast<uint8_t>(x + s.addend2) ^ s.mask2;
    bytes[i] = static_cast<uint8_t>(x - offset);
    offset = static_cast<uint8_t>(offset + s.step);
  }
}

void UnscrambleBytes(uint8_t* bytes, size_t length) {
  Scramble s = CurrentScramble();
  uint8_t offset = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t x = static_cast<uint8_t>(offset + bytes[i]) ^ s.mask2;
    x = static_cast<uint8_t>(x - s.addend2) ^ s.mask1;
    bytes[i] = static_cast<uint8_t>(x - offset - s.addend1);
    offset = static_cast<uint8_t>(offset + s.step);
  }
}

// Secrets do not stay in memory after use.
void Wipe(void* bytes, size_t length) {
  volatile auto* p = static_cast<volatile uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

KString Text(const char* text) {
  return KString(text == nullptr ? "" : text);
}

void CopyOut(KString const& text, uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return;
  Utf8ncpy(buffer, text, size);
}

uint32_t CodeOf(KB::KError const& error) {
  uint32_t code = error.GetCcode();
  return code == SVC_OK ? static_cast<uint32_t>(SVC_BAD_ARGUMENT) : code;
}

// Runs class-layer work at the boundary: its errors become statuses.
template <typename Work>
uint32_t Guarded(Work&& work) {
  try {
    work();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return CodeOf(error);
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  } catch (std::exception const& error) {
    Msg(TRACE_CRITICAL, "Sup: Profile operation failed: %s", error.what());
    return SVC_BAD_ARGUMENT;
  }
}

// The profile of the handle, pinned for the work.
template <typename Work>
uint32_t WithProfile(SVC_HANDLE profile, Work&& work) {
  return Guarded([&] {
    KB::KProfileHandlePtr pinned(profile, "KProfileHandlePtr");
    work(*pinned.operator->());
  });
}

// The string value read as a number; the default when it is none.
template <typename T>
T NumberOf(KProfile& profile, KString const& section, KString const& key, T def) {
  KString text = profile.GetString(section, key, KB::KUtil::NumberToString<T>(def, false));
  try {
    return KB::KUtil::StringToNumber<T>(text, false);
  } catch (KB::KError const&) {
    return def;
  }
}

template <typename T>
uint32_t GetNumberValue(SVC_HANDLE profile, const char* section, const char* key, T def, T* value) {
  T result = def;
  SUP_IGNORE_STATUS(WithProfile(
      profile, [&](KProfile& p) { result = NumberOf<T>(p, Text(section), Text(key), def); }));
  if (value != nullptr) *value = result;
  return SVC_OK;
}

template <typename T>
uint32_t PutNumberValue(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                        T value) {
  return WithProfile(
      profile, [&](KProfile& p) { p.PutNumber<T>(Text(section), Text(key), value, hex != 0); });
}

KString PasswordKey(const char* prefix, uint32_t index) {
  KString key;
  key.Format("%s%u", prefix, index);
  return key;
}

KString CurrentLanguage() {
  char language[GLOBAL_LANGUAGE_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->languageId, sizeof language, language);
  return KString(language[0] != 0 ? language : SvcGetOEMDataEx()->defaultLngId);
}

// Every key of the localised sections becomes a custom macro key owned by the profile, the
// current language's replacing the English ones.
void RegisterLocalisedStrings(SVC_HANDLE profile) {
  KString english = KString(kLocalisedSection) + kDefaultLanguage;
  KString current = KString(kLocalisedSection) + CurrentLanguage();
  KString const sections[] = {english, current};
  for (size_t s = 0; s < std::size(sections); ++s) {
    if (s > 0 && sections[s].Compare(english, false) == 0) continue;
    char key[kLocalisedKeyBytes];
    char value[kLocalisedValueBytes];
    uint32_t lineId = 0;
    for (uint32_t found = SvcFindFirstProfileKeyInSection(profile, sections[s], sizeof key, key,
                                                          sizeof value, value, &lineId);
         found == SVC_OK; found = SvcFindNextProfileKeyInSection(profile, sizeof key, key,
                                                                 sizeof value, value, &lineId)) {
      SUP_IGNORE_STATUS(SvcSetCustomKey(profile & 0xFFFFFFFFu, key, value));
    }
  }
}

uint32_t OpenHandle(uint32_t map, const char* name, const char* commandLine, bool create,
                    SVC_HANDLE* profile) {
  if (profile == nullptr) return SVC_BAD_ARGUMENT;
  *profile = 0;
  char path[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathName(map, name == nullptr ? "" : name, sizeof path, path);
  if (status != SVC_OK) return status;
  SVC_HANDLE value = 0;
  status = Guarded([&] {
    KB::KProfileHandle handle(KString(path), Text(commandLine), "KProfileHandle");
    if (create) {
      handle.Create();
    } else {
      handle.Open();
    }
    value = handle.ReleaseOwnership();
  });
  if (status != SVC_OK) return status;
  if (!create) RegisterLocalisedStrings(value);
  *profile = value;
  return SVC_OK;
}

// The directory of a map other than 0 that profiles beneath it are reached from.
uint32_t MapDirectory(uint32_t map, char (&directory)[SVC_PATH_BYTES]) {
  if (map == PATH_MAP_NONE) return SVC_BAD_ARGUMENT;
  const uint32_t status = SvcGetPathMap(static_cast<PATH_MAP>(map), sizeof directory, directory);
  return status == SVC_OK && directory[0] == 0 ? uint32_t{SVC_BAD_ARGUMENT} : status;
}

uint32_t OpenProfileBeneath(uint32_t map, const char* path, SVC_HANDLE* profile) {
  if (profile == nullptr) return SVC_BAD_ARGUMENT;
  *profile = 0;
  char directory[SVC_PATH_BYTES];
  uint32_t status = MapDirectory(map, directory);
  if (status != SVC_OK) return status;
  SVC_HANDLE value = 0;
  status = Guarded([&] {
    KB::KProfileHandle handle(KB::KProfileHandle::Beneath::MAP, KString(directory), Text(path),
                              "KProfileHandle");
    handle.Open();
    value = handle.ReleaseOwnership();
  });
  if (status != SVC_OK) return status;
  RegisterLocalisedStrings(value);
  *profile = value;
  return SVC_OK;
}

uint32_t SetProfileLocationBeneath(SVC_HANDLE profile, uint32_t map, const char* path) {
  char directory[SVC_PATH_BYTES];
  const uint32_t status = MapDirectory(map, directory);
  if (status != SVC_OK) return status;
  return WithProfile(profile,
                     [&](KProfile& p) { p.OpenBeneath(KString(directory), Text(path), true); });
}

// The next key walk step from *lineId (the section's header for the first one).
uint32_t WalkStep(SVC_HANDLE profile, bool first, const char* section, uint32_t keySize, char* key,
                  uint32_t valueSize, char* value, uint32_t* lineId) {
  if (lineId == nullptr) return SVC_NOT_FOUND;
  if (first) *lineId = 0;
  bool found = false;
  uint32_t status = WithProfile(profile, [&](KProfile& p) {
    unsigned int id = *lineId;
    if (first) p.BeginKeyEnum(Text(section), &id);
    if (id == KB::KProfileContext::NO_LINE || !p.EnumKey(&id, true)) return;
    CopyOut(p.m_currentKey, keySize, key);
    CopyOut(p.m_currentValue, valueSize, value);
    *lineId = id;
    found = true;
  });
  return status == SVC_OK && found ? static_cast<uint32_t>(SVC_OK) : SVC_NOT_FOUND;
}

void LoadScrambleSetting() {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return;
  char text[16];
  SUP_IGNORE_STATUS(
      SvcGetProfileString(profile, kSecuritySection, kScrambleKey, "", sizeof text, text));
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  if (text[0] == 0) return;
  uint8_t constants[PROFILE_SCRAMBLE_BYTES];
  for (uint32_t i = 0; i < PROFILE_SCRAMBLE_BYTES; ++i) {
    unsigned value = 0;
    for (uint32_t d = 0; d < 2; ++d) {
      char c = text[2 * i + d];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) {
        Msg(TRACE_CRITICAL, "Sup: Setting %s.%s is not ten hexadecimal digits; ignored",
            kSecuritySection, kScrambleKey);
        return;
      }
      value = value * 16 + static_cast<unsigned>(digit);
    }
    constants[i] = static_cast<uint8_t>(value);
  }
  PrvSetPasswordScramble(constants);
  Wipe(constants, sizeof constants);
  Wipe(text, sizeof text);
}

uint32_t OpenProfile(uint32_t map, const char* name, const char* commandLine, SVC_HANDLE* profile) {
  return OpenHandle(map, name, commandLine, false, profile);
}

uint32_t OpenSystemProfile(SVC_HANDLE* profile) {
  return OpenProfile(PATH_MAP_CONFIG, SvcGetOEMDataEx()->inifile, nullptr, profile);
}

uint32_t CreateProfile(uint32_t map, const char* name, const char* commandLine,
                       SVC_HANDLE* profile) {
  return OpenHandle(map, name, commandLine, true, profile);
}

uint32_t CloseProfileEx(SVC_HANDLE profile, uint32_t) {
  return Guarded([&] {
    KB::KProfileHandle handle(profile, "KProfileHandle");
    {
      KB::KProfileHandlePtr pinned(profile, "KProfileHandlePtr");
      handle.TakeOwnership();
      pinned.operator->()->Close();
    }
    handle.Release();
  });
}

uint32_t CloseProfile(SVC_HANDLE profile) {
  return CloseProfileEx(profile, 1);
}

uint32_t CloseSystemProfile(SVC_HANDLE profile) {
  return CloseProfile(profile);
}

uint32_t SetProfileLocation(SVC_HANDLE profile, uint32_t map, const char* name) {
  char path[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathName(map, name == nullptr ? "" : name, sizeof path, path);
  if (status != SVC_OK) return status;
  return WithProfile(profile, [&](KProfile& p) { p.SetLocation(KString(path)); });
}

uint32_t GetProfileString(SVC_HANDLE profile, const char* section, const char* key, const char* def,
                          uint32_t size, char* buffer) {
  KString value = Text(def);
  SUP_IGNORE_STATUS(WithProfile(
      profile, [&](KProfile& p) { value = p.GetString(Text(section), Text(key), Text(def)); }));
  CopyOut(value, size, buffer);
  return SVC_OK;
}

uint32_t GetProfileStringEx(SVC_HANDLE profile, uint32_t, const char* section, const char* key,
                            const char* def, uint32_t size, char* buffer) {
  return GetProfileString(profile, section, key, def, size, buffer);
}

uint32_t PutProfileString(SVC_HANDLE profile, const char* section, const char* key,
                          const char* value) {
  return WithProfile(profile,
                     [&](KProfile& p) { p.PutString(Text(section), Text(key), Text(value)); });
}

uint32_t PutProfileStringEx(SVC_HANDLE profile, uint32_t, const char* section, const char* key,
                            const char* value) {
  return PutProfileString(profile, section, key, value);
}

uint32_t GetProfileDword(SVC_HANDLE profile, const char* section, const char* key, uint32_t def,
                         uint32_t* value) {
  return GetNumberValue<unsigned int>(profile, section, key, def, value);
}

uint32_t PutProfileDword(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                         uint32_t value) {
  return PutNumberValue<unsigned int>(profile, section, key, hex, value);
}

uint32_t GetProfileWord(SVC_HANDLE profile, const char* section, const char* key, uint16_t def,
                        uint16_t* value) {
  return GetNumberValue<unsigned short>(profile, section, key, def, value);
}

uint32_t PutProfileWord(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                        uint16_t value) {
  return PutNumberValue<unsigned short>(profile, section, key, hex, value);
}

uint32_t GetProfileYesNo(SVC_HANDLE profile, const char* section, const char* key, uint32_t def,
                         uint32_t* flag) {
  uint32_t result = def;
  SUP_IGNORE_STATUS(WithProfile(profile, [&](KProfile& p) {
    result = p.GetYesNo(Text(section), Text(key), def != 0) ? 1 : 0;
  }));
  if (flag != nullptr) *flag = result;
  return SVC_OK;
}

uint32_t PutProfileYesNo(SVC_HANDLE profile, const char* section, const char* key, uint32_t flag) {
  return WithProfile(profile,
                     [&](KProfile& p) { p.PutYesNo(Text(section), Text(key), flag != 0); });
}

uint32_t GetProfileGuid(SVC_HANDLE profile, const char* section, const char* key,
                        const SVC_GUID* def, SVC_GUID* guid) {
  SVC_GUID parsed{};
  bool found = false;
  SUP_IGNORE_STATUS(WithProfile(profile, [&](KProfile& p) {
    KString text = p.GetString(Text(section), Text(key), KString());
    found = !text.IsEmpty() && SvcParseGuid(text, &parsed) == SVC_OK;
  }));
  if (guid == nullptr) return SVC_OK;
  if (found) {
    *guid = parsed;
  } else if (def != nullptr) {
    *guid = *def;
  }
  return SVC_OK;
}

uint32_t PutProfileGuid(SVC_HANDLE profile, const char* section, const char* key,
                        const SVC_GUID* guid) {
  if (guid == nullptr) return SVC_BAD_ARGUMENT;
  KString text;
  text.Format("{%8.8lX-%8.8lX-%8.8lX-%8.8lX}", static_cast<unsigned long>(guid->data[0]),
              static_cast<unsigned long>(guid->data[1]), static_cast<unsigned long>(guid->data[2]),
              static_cast<unsigned long>(guid->data[3]));
  return PutProfileString(profile, section, key, text);
}

uint32_t FormatProfileStringArray(uint32_t count, const char* const* items, uint32_t size,
                                  char* buffer) {
  return SvcFormatStringArray(count, items, size, buffer);
}

uint32_t ParseProfileStringArray(char* text, uint32_t maxCount, uint32_t* count, char** items) {
  return SvcParseStringArray(text, maxCount, count, items);
}

uint32_t GetProfileStringArrayEx(SVC_HANDLE profile, uint32_t, const char* section, const char* key,
                                 uint32_t maxCount, uint32_t size, uint32_t* count, char** items,
                                 char* buffer) {
  if (count != nullptr) *count = 0;
  if (size == 0 || buffer == nullptr || count == nullptr || (items == nullptr && maxCount != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  SUP_IGNORE_STATUS(GetProfileString(profile, section, key, "", size, buffer));
  return ParseProfileStringArray(buffer, maxCount, count, items);
}

uint32_t GetProfileStringArray(SVC_HANDLE profile, const char* section, const char* key,
                               uint32_t maxCount, uint32_t size, uint32_t* count, char** items,
                               char* buffer) {
  return GetProfileStringArrayEx(profile, 0, section, key, maxCount, size, count, items, buffer);
}

uint32_t PutProfileStringArrayEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                 const char* key, uint32_t count, const char* const* items) {
  char text[kArrayBytes];
  uint32_t status = FormatProfileStringArray(count, items, sizeof text, text);
  if (status != SVC_OK) return status;
  return PutProfileStringEx(profile, flags, section, key, text);
}

uint32_t PutProfileStringArray(SVC_HANDLE profile, const char* section, const char* key,
                               uint32_t count, const char* const* items) {
  return PutProfileStringArrayEx(profile, 0, section, key, count, items);
}

uint32_t GetProfilePassword(SVC_HANDLE profile, const char* section, const char* prefix,
                            uint32_t length, char* buffer) {
  if (length == 0 || buffer == nullptr) return SVC_OK;
  buffer[0] = 0;
  if (length < 2 || prefix == nullptr || Utf8size(prefix) > kPasswordPrefixBytes) return SVC_OK;
  std::array<uint8_t, kPasswordKeys> stored{};
  uint32_t keys = 0;
  SUP_IGNORE_STATUS(WithProfile(profile, [&](KProfile& p) {
    for (; keys < kPasswordKeys; ++keys) {
      uint32_t value = NumberOf<unsigned int>(p, Text(section), PasswordKey(prefix, keys), 0);
      if (value == 0) break;
      stored[keys] = static_cast<uint8_t>(value & 0xFF);
    }
  }));
  // The last key holds the terminator; a form without one keeps all its bytes.
  uint32_t bytes = keys > 0 && stored[keys - 1] == 0 ? keys - 1 : keys;
  UnscrambleBytes(stored.data(), bytes);
  uint32_t copied = bytes < length - 1 ? bytes : length - 1;
  for (uint32_t i = 0; i < copied; ++i) buffer[i] = static_cast<char>(stored[i]);
  buffer[copied] = 0;
  Wipe(stored.data(), stored.size());
  return SVC_OK;
}

uint32_t PutProfilePassword(SVC_HANDLE profile, const char* section, const char* prefix,
                            const char* password) {
  if (prefix == nullptr || Utf8size(prefix) > kPasswordPrefixBytes) return SVC_BAD_ARGUMENT;
  const char* text = password == nullptr ? "" : password;
  uint32_t length = Utf8size(text);
  if (length > PROFILE_PASSWORD_BYTES) return SVC_BAD_ARGUMENT;
  std::array<uint8_t, kPasswordKeys> scrambled{};
  for (uint32_t i = 0; i < length; ++i) scrambled[i] = static_cast<uint8_t>(text[i]);
  ScrambleBytes(scrambled.data(), length);
  uint32_t status = WithProfile(profile, [&](KProfile& p) {
    KString sectionName = Text(section);
    for (uint32_t n = 0; n < kPasswordKeys; ++n) p.DeleteKey(sectionName, PasswordKey(prefix, n));
    p.RestrictToOwner();
    for (uint32_t n = 0; n <= length; ++n) {
      uint32_t value = kPasswordByteBase | (n < length ? scrambled[n] : 0);
      p.PutNumber<unsigned int>(sectionName, PasswordKey(prefix, n), value, false);
    }
  });
  Wipe(scrambled.data(), scrambled.size());
  return status;
}

uint32_t DeleteProfileKey(SVC_HANDLE profile, const char* section, const char* key) {
  return WithProfile(profile, [&](KProfile& p) { p.DeleteKey(Text(section), Text(key)); });
}

uint32_t DeleteProfileLine(SVC_HANDLE profile, uint32_t lineId) {
  return WithProfile(profile, [&](KProfile& p) { p.DeleteLine(lineId); });
}

uint32_t DeleteProfileSection(SVC_HANDLE profile, const char* section) {
  return WithProfile(profile, [&](KProfile& p) { p.DeleteSection(Text(section)); });
}

uint32_t FindFirstProfileKeyInSectionEx(SVC_HANDLE profile, uint32_t, const char* section,
                                        uint32_t keySize, char* key, uint32_t valueSize,
                                        char* value, uint32_t* lineId) {
  return WalkStep(profile, true, section, keySize, key, valueSize, value, lineId);
}

uint32_t FindFirstProfileKeyInSection(SVC_HANDLE profile, const char* section, uint32_t keySize,
                                      char* key, uint32_t valueSize, char* value,
                                      uint32_t* lineId) {
  return WalkStep(profile, true, section, keySize, key, valueSize, value, lineId);
}

uint32_t FindNextProfileKeyInSectionEx(SVC_HANDLE profile, uint32_t, uint32_t keySize, char* key,
                                       uint32_t valueSize, char* value, uint32_t* lineId) {
  return WalkStep(profile, false, nullptr, keySize, key, valueSize, value, lineId);
}

uint32_t FindNextProfileKeyInSection(SVC_HANDLE profile, uint32_t keySize, char* key,
                                     uint32_t valueSize, char* value, uint32_t* lineId) {
  return WalkStep(profile, false, nullptr, keySize, key, valueSize, value, lineId);
}

uint32_t FindProfileLine(SVC_HANDLE profile, const char* section, const char* key,
                         const char* value, uint32_t* lineId) {
  if (lineId == nullptr) return SVC_OK;
  *lineId = PROFILE_NO_LINE;
  SUP_IGNORE_STATUS(WithProfile(profile, [&](KProfile& p) {
    KString sought = Text(key);
    sought.TrimWhiteSpaces();
    unsigned int id = KB::KProfileContext::NO_LINE;
    p.BeginKeyEnum(Text(section), sought, &id);
    if (id == KB::KProfileContext::NO_LINE) return;
    // The walk steps over the line it starts from, so it starts just before the key's line.
    for (unsigned int at = id - 1; p.EnumKey(&at, true);) {
      KString found = p.m_currentKey;
      found.TrimWhiteSpaces();
      if (found.Compare(sought, false) != 0) continue;
      if (value != nullptr && p.m_currentValue.Compare(value, false) != 0) continue;
      *lineId = at;
      return;
    }
  }));
  return SVC_OK;
}

uint32_t GetCommandLineFromProfile(SVC_HANDLE profile, uint32_t size, char* buffer) {
  return WithProfile(profile, [&](KProfile& p) { CopyOut(p.GetCommandLine(), size, buffer); });
}

uint32_t PutCommandLineInProfile(SVC_HANDLE profile, const char* commandLine) {
  return WithProfile(profile, [&](KProfile& p) { p.PutCommandLine(Text(commandLine)); });
}

uint32_t ConvertIniFile(void) {
  SVC_HANDLE profile = 0;
  uint32_t status = OpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WithProfile(profile, [&](KProfile& p) {
    bool changed = false;
    for (;;) {
      unsigned int id = KB::KProfileContext::NO_LINE;
      p.BeginKeyEnum(kDomainSection, &id);
      bool found = false;
      while (!found && id != KB::KProfileContext::NO_LINE && p.EnumKey(&id, false)) {
        found = !p.m_currentValue.IsEmpty();
      }
      if (!found) break;
      // The old line goes by its id, so each pass removes one line and the walk ends.
      KString entry = p.m_currentValue;
      entry.TrimWhiteSpaces();
      p.DeleteLine(id);
      changed = true;
      try {
        if (!entry.IsEmpty()) p.PutString(kDomainSection, entry, KString());
      } catch (KB::KError const&) {
        Msg(TRACE_CRITICAL, "Sup: Domain list entry %s cannot be a key; dropped",
            static_cast<const char*>(entry));
      }
    }
    if (changed) p.DeleteKey(kConfigurationSection, kLastDomainKey);
  }));
  SUP_IGNORE_STATUS(CloseProfile(profile));
  return SVC_OK;
}

const PRV_PROFILE_CALLS kProfileCalls = {
    OpenProfile,
    OpenSystemProfile,
    CreateProfile,
    CloseProfileEx,
    CloseProfile,
    CloseSystemProfile,
    SetProfileLocation,
    GetProfileString,
    GetProfileStringEx,
    PutProfileString,
    PutProfileStringEx,
    GetProfileDword,
    PutProfileDword,
    GetProfileWord,
    PutProfileWord,
    GetProfileYesNo,
    PutProfileYesNo,
    GetProfileGuid,
    PutProfileGuid,
    GetProfileStringArrayEx,
    GetProfileStringArray,
    PutProfileStringArrayEx,
    PutProfileStringArray,
    FormatProfileStringArray,
    ParseProfileStringArray,
    GetProfilePassword,
    PutProfilePassword,
    DeleteProfileKey,
    DeleteProfileLine,
    DeleteProfileSection,
    FindFirstProfileKeyInSectionEx,
    FindFirstProfileKeyInSection,
    FindNextProfileKeyInSectionEx,
    FindNextProfileKeyInSection,
    FindProfileLine,
    GetCommandLineFromProfile,
    PutCommandLineInProfile,
    ConvertIniFile,
    OpenProfileBeneath,
    SetProfileLocationBeneath,
};

}  // namespace

const PRV_PROFILE_CALLS* PrvClassLayerProfileCalls() {
  return &kProfileCalls;
}

void PrvSetPasswordScramble(const uint8_t* constants) {
  if (constants == nullptr) {
    g_scramble.store(0, std::memory_order_relaxed);
    return;
  }
  uint64_t held = kScrambleSet;
  for (uint32_t i = 0; i < PROFILE_SCRAMBLE_BYTES; ++i) {
    held |= static_cast<uint64_t>(constants[i]) << (8 * i);
  }
  g_scramble.store(held, std::memory_order_relaxed);
}

uint32_t PrvInitProfileManager(void) {
  if (g_profileLockAllocated) return SVC_BAD_ARGUMENT;
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_profileLock);
  if (status != SVC_OK) return status;
  g_profileLockAllocated = true;
  if (SupProfileManager == nullptr) {
    status = Guarded([] { SupProfileManager = new KB::KProfileManager("KProfileManager"); });
    if (status != SVC_OK) {
      PrvDeinitProfileManager();
      return status;
    }
    g_ownsManager = true;
  }
  LoadScrambleSetting();
  SUP_IGNORE_STATUS(ConvertIniFile());
  return SVC_OK;
}

uint32_t PrvDeinitProfileManager(void) {
  if (g_ownsManager) {
    delete SupProfileManager;
    SupProfileManager = nullptr;
    g_ownsManager = false;
  }
  PrvSetPasswordScramble(nullptr);
  if (g_profileLockAllocated) {
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_profileLock));
    g_profileLockAllocated = false;
  }
  return SVC_OK;
}
