// The Exchange 2000/2003 agent's configuration pages (ex2page.h).
#include "ex2page.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sup/bytes.h"

namespace {

using namespace ex2;

enum : uint32_t {
  kStatusNotSupported = 3,
  kStatusBadArgument = 3022,
};

void PutText(const std::string& text, uint8_t* field) {
  std::memset(field, 0, kPageTextBytes);
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), kPageTextBytes - 1));
}

std::string GetText(const uint8_t* field) {
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), kPageTextBytes));
}

bool IsDefaultsPage(uint32_t page) {
  return page == kPageDefaults || page == kPageDefaultsOld;
}

}  // namespace

namespace ex2 {

bool TextTerminated(const uint8_t* field, uint32_t bytes) {
  return std::memchr(field, 0, bytes) != nullptr;
}

void EncodeDefaults(const AGENT_DEFAULTS& defaults, uint8_t* page) {
  bytes::PutU32(page + kPageIncremental, defaults.incremental);
  bytes::PutU32(page + kPageDifferential, defaults.differential);
  bytes::PutU32(page + kPageThird, defaults.third);
}

AGENT_DEFAULTS DecodeDefaults(const uint8_t* page) {
  AGENT_DEFAULTS defaults;
  defaults.incremental = bytes::GetU32(page + kPageIncremental);
  defaults.differential = bytes::GetU32(page + kPageDifferential);
  defaults.third = bytes::GetU32(page + kPageThird);
  return defaults;
}

void EncodeSettings(const SG_SETTINGS& settings, uint8_t* page) {
  bytes::PutU32(page + kPageIncremental, settings.incremental);
  bytes::PutU32(page + kPageDifferential, settings.differential);
  bytes::PutU32(page + kPageThird, settings.third);
  bytes::PutU32(page + kPageOwnSettings, settings.ownSettings);
  PutText(settings.name, page + kPageName);
  bytes::PutU32(page + kPageRedirect, settings.redirect);
  PutText(settings.redirectDir, page + kPageRedirectDir);
}

uint32_t DecodeSettings(const uint8_t* page, SG_SETTINGS* settings) {
  if (!TextTerminated(page + kPageName, kPageTextBytes) ||
      !TextTerminated(page + kPageRedirectDir, kPageTextBytes)) {
    return kStatusBadArgument;
  }
  settings->incremental = bytes::GetU32(page + kPageIncremental);
  settings->differential = bytes::GetU32(page + kPageDifferential);
  settings->third = bytes::GetU32(page + kPageThird);
  settings->ownSettings = bytes::GetU32(page + kPageOwnSettings);
  settings->name = GetText(page + kPageName);
  settings->redirect = bytes::GetU32(page + kPageRedirect);
  settings->redirectDir = GetText(page + kPageRedirectDir);
  return 0;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

uint32_t PageOfCommand(uint32_t given, uint32_t bytes) {
  if (given != kConfigRequestRecords) return given;
  if (bytes == kPageStorageGroupBytes) return kPageStorageGroup;
  if (bytes == kPageDefaultsBytes) return kPageDefaults;
  return given;
}

uint32_t ApplyPage(uint32_t kind, uint32_t pageId, uint8_t* page, uint32_t bytes,
                   const std::string& name, AGENT_DEFAULTS* defaults,
                   std::vector<SG_SETTINGS>* settings) {
  if (kind != kConfigGet && kind != kConfigSet) return kStatusNotSupported;
  if (name.empty()) return 0;
  const bool defaultsPage = IsDefaultsPage(pageId);
  if (!defaultsPage && pageId != kPageStorageGroup) return 0;
  const uint32_t pageBytes = defaultsPage ? kPageDefaultsBytes : kPageStorageGroupBytes;
  if (page == nullptr || bytes < pageBytes) return kStatusBadArgument;
  if (defaultsPage) {
    if (kind == kConfigGet) {
      EncodeDefaults(*defaults, page);
    } else {
      *defaults = DecodeDefaults(page);
    }
    return 0;
  }
  SG_SETTINGS given;
  if (kind == kConfigSet && DecodeSettings(page, &given) != 0) return kStatusBadArgument;
  for (SG_SETTINGS& entry : *settings) {
    if (!SameNoCase(entry.name, name)) continue;
    if (kind == kConfigGet) {
      SG_SETTINGS shown = entry;
      shown.name = name;
      EncodeSettings(shown, page);
    } else {
      // The entry keeps its own name: the object's name goes into the page alone.
      given.name = entry.name;
      entry = given;
      PutText(name, page + kPageName);
    }
    return 0;
  }
  return 0;
}

}  // namespace ex2
