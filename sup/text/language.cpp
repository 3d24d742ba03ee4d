// The language manager: the current language in the global record, its table of nine names,
// the configured language read at start-up, the switch that reloads the message catalogs and
// the base font size of the language.
#include "sup/language.h"

#include <cstring>

#include "global_int.h"
#include "kernel_int.h"
#include "message_int.h"
#include "osd_int.h"
#include "sup/identity.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/utf8.h"

namespace {

constexpr const char* kProfileSection = "international";
constexpr const char* kProfileKey = "lngId";

struct LanguageRow {
  const char* name;
  uint32_t id;
  bool multiByte;
};

constexpr LanguageRow kLanguages[LANGUAGE_COUNT] = {
    {"eng", LANGUAGE_ID_ENG, false}, {"fre", LANGUAGE_ID_FRE, false},
    {"ita", LANGUAGE_ID_ITA, false}, {"ger", LANGUAGE_ID_GER, false},
    {"spa", LANGUAGE_ID_SPA, false}, {"jpn", LANGUAGE_ID_JPN, true},
    {"chs", LANGUAGE_ID_CHS, true},  {"cht", LANGUAGE_ID_CHT, true},
    {"kor", LANGUAGE_ID_KOR, true},
};

// The row that stands in for any language that cannot be used.
constexpr uint32_t kFallbackRow = 0;

// OS types on which a disaster-recovery boot cannot show multi-byte text.
constexpr uint32_t kSingleByteRecoveryOsTypes[] = {1, 6, 7, 8, 10, 11, 12, 13, 14};

// The current language, copied out of the global record under the global-data lock.
void CurrentLanguage(char (&name)[LANGUAGE_NAME_BYTES]) {
  PrvCopyGlobalText(SvcGetGlobalDataEx()->languageId, sizeof name, name);
}

// The same lock guards the write, so readers never see half a name.
void StoreCurrentLanguage(const char* name) {
  PrvCopyGlobalText(name, GLOBAL_LANGUAGE_BYTES, SvcGetGlobalDataEx()->languageId);
}

// The first four bytes at most, lower-cased: a name of four letters or more then matches no
// row, whatever follows.
void LowerPrefix(const char* name, char (&lowered)[LANGUAGE_NAME_BYTES + 1]) {
  uint32_t i = 0;
  for (; i < LANGUAGE_NAME_BYTES && name[i] != 0; ++i) {
    lowered[i] = static_cast<char>(Utf8tolower(static_cast<unsigned char>(name[i])));
  }
  lowered[i] = 0;
}

uint32_t LclGetLanguageIndexFromName(const char* name, uint32_t* row) {
  char current[LANGUAGE_NAME_BYTES];
  if (name == nullptr) {
    CurrentLanguage(current);
    name = current;
  }
  char lowered[LANGUAGE_NAME_BYTES + 1];
  LowerPrefix(name, lowered);
  for (uint32_t i = 0; i < LANGUAGE_COUNT; ++i) {
    if (std::strcmp(lowered, kLanguages[i].name) == 0) {
      *row = i;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

bool IsSingleByteRecoveryOs(uint32_t osType) {
  for (uint32_t type : kSingleByteRecoveryOsTypes) {
    if (type == osType) return true;
  }
  return false;
}

// The configured language, cut to three characters by its buffer; the current one when the
// profile has none.
uint32_t LclLoadLanguage(char (&language)[LANGUAGE_NAME_BYTES]) {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  char current[LANGUAGE_NAME_BYTES];
  CurrentLanguage(current);
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kProfileSection, kProfileKey, current,
                                        sizeof language, language));
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return SVC_OK;
}

uint32_t ConfiguredRow(const char* language) {
  uint32_t row = kFallbackRow;
  if (LclGetLanguageIndexFromName(language, &row) != SVC_OK) return kFallbackRow;
  if (kLanguages[row].multiByte && SvcIsDrMode() != 0 &&
      IsSingleByteRecoveryOs(PrvGetOsIdentity()->osType)) {
    return kFallbackRow;
  }
  return row;
}

}  // namespace

uint32_t SvcGetLanguage(uint32_t size, char* buffer) {
  if (size == 0) return SVC_OK;
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  PrvCopyGlobalText(SvcGetGlobalDataEx()->languageId, size, buffer);
  return SVC_OK;
}

uint32_t SvcSetLanguage(const char* name) {
  uint32_t row = 0;
  if (name == nullptr || LclGetLanguageIndexFromName(name, &row) != SVC_OK) {
    return SVC_NOT_FOUND;
  }
  char current[LANGUAGE_NAME_BYTES];
  CurrentLanguage(current);
  Utf8lwr(current);
  const char* wanted = kLanguages[row].name;
  bool changed = std::strcmp(current, wanted) != 0;
  StoreCurrentLanguage(wanted);
  if (changed) SUP_IGNORE_STATUS(PrvReloadMessageFiles());
  return SVC_OK;
}

uint32_t SvcGetLanguageId(void) {
  uint32_t row = 0;
  if (LclGetLanguageIndexFromName(nullptr, &row) != SVC_OK) return 0;
  return kLanguages[row].id;
}

uint32_t SvcGetLanguageIdFromName(const char* name, uint32_t* id) {
  uint32_t row = 0;
  uint32_t status = LclGetLanguageIndexFromName(name, &row);
  if (status != SVC_OK) return status;
  if (id == nullptr) return SVC_BAD_ARGUMENT;
  *id = kLanguages[row].id;
  return SVC_OK;
}

uint32_t SvcIsLanguageAvailable(const char* name) {
  uint32_t row = 0;
  return LclGetLanguageIndexFromName(name, &row) == SVC_OK ? 1 : 0;
}

uint32_t SvcIsLanguageMultiByte(const char* name) {
  uint32_t row = 0;
  if (LclGetLanguageIndexFromName(name, &row) != SVC_OK) return 0;
  return kLanguages[row].multiByte ? 1 : 0;
}

uint32_t PrvInitLanguageManager(void) {
  StoreCurrentLanguage(kLanguages[kFallbackRow].name);
  char language[LANGUAGE_NAME_BYTES] = {};
  uint32_t status = LclLoadLanguage(language);
  if (status != SVC_OK) return status;
  return SvcSetLanguage(kLanguages[ConfiguredRow(language)].name);
}

uint32_t PrvDeinitLanguageManager(void) {
  return SVC_OK;
}

// The base font size follows the language: its script decides what stays legible.
uint32_t SvcGetBaseFontSize(uint32_t* size, uint32_t* scalable) {
  if (size == nullptr || scalable == nullptr) return SVC_BAD_ARGUMENT;
  // The three east-Asian scripts need a larger size to stay legible; the Japanese fonts are
  // drawn legibly at the common size but do not scale like the Latin ones.
  constexpr struct {
    const char* language;
    uint32_t size;
  } kFixedSizes[] = {{"chs", 10}, {"cht", 10}, {"kor", 10}, {"jpn", 8}};
  char language[LANGUAGE_NAME_BYTES];
  SUP_IGNORE_STATUS(SvcGetLanguage(sizeof language, language));
  *size = 8;
  *scalable = 1;
  for (const auto& fixed : kFixedSizes) {
    if (Utf8icmp(language, fixed.language) != 0) continue;
    *size = fixed.size;
    *scalable = 0;
  }
  return SVC_OK;
}
