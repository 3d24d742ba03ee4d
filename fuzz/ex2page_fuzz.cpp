// Fuzzes the Exchange 2000/2003 agent's configuration command over its pages: the first bytes
// pick the kind (get, set or another), the page id (the defaults under either id, a storage
// group's, another) and the object name (empty, a storage group's in two letter cases, one
// nobody has); the rest is the page. A refused request changes neither the state nor the page;
// a set changes the page's name field at most; an accepted set of a storage group's page leaves
// the entry holding the page's fields under its own name; a get writes a page that decodes to
// the entry; no request adds or drops an entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ex2page.h"

namespace {

using namespace ex2;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Same(const SG_SETTINGS& a, const SG_SETTINGS& b) {
  return a.incremental == b.incremental && a.differential == b.differential &&
         a.third == b.third && a.ownSettings == b.ownSettings && a.name == b.name &&
         a.redirect == b.redirect && a.redirectDir == b.redirectDir;
}

bool Same(const AGENT_DEFAULTS& a, const AGENT_DEFAULTS& b) {
  return a.incremental == b.incremental && a.differential == b.differential && a.third == b.third;
}

bool SameAll(const std::vector<SG_SETTINGS>& a, const std::vector<SG_SETTINGS>& b) {
  if (a.size() != b.size()) return false;
  for (size_t at = 0; at < a.size(); ++at) {
    if (!Same(a[at], b[at])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr uint32_t kKinds[] = {kConfigGet, kConfigSet, 3, 0};
  static constexpr uint32_t kPages[] = {kPageDefaults, kPageDefaultsOld, kPageStorageGroup,
                                        0x80F0501};
  static const char* const kNames[] = {"", "First Storage Group", "FIRST storage GROUP",
                                       "Nobody's Group"};
  const uint32_t kind = kKinds[data[0] & 3];
  const uint32_t pageId = kPages[data[1] & 3];
  const std::string name = kNames[data[2] & 3];
  std::vector<uint8_t> page(data + 3, data + size);

  AGENT_DEFAULTS defaults;
  std::vector<SG_SETTINGS> settings(2);
  settings[0].name = "First Storage Group";
  settings[0].redirectDir = "D:\\Moved";
  settings[1].name = "Second Storage Group";
  const AGENT_DEFAULTS defaultsBefore = defaults;
  const std::vector<SG_SETTINGS> settingsBefore = settings;
  const std::vector<uint8_t> pageBefore = page;

  const uint32_t status =
      ApplyPage(kind, pageId, page.empty() ? nullptr : page.data(),
                static_cast<uint32_t>(page.size()), name, &defaults, &settings);
  Require(status == 0 || status == 3 || status == 3022);
  Require(settings.size() == 2 && settings[1].name == "Second Storage Group" &&
          settings[0].name == "First Storage Group");
  if (status != 0) {
    Require(Same(defaults, defaultsBefore) && SameAll(settings, settingsBefore));
    Require(page == pageBefore);
    return 0;
  }
  const bool named = !name.empty() && name != kNames[3];
  if (kind == kConfigSet) {
    // Only the name field of a storage group's page may change, to the object's name.
    for (size_t at = 0; at < page.size(); ++at) {
      if (at >= kPageName && at < kPageName + kPageTextBytes) continue;
      Require(page[at] == pageBefore[at]);
    }
    if (pageId == kPageStorageGroup && named) {
      SG_SETTINGS decoded;
      Require(DecodeSettings(page.data(), &decoded) == 0);
      Require(decoded.name == name);
      decoded.name = settings[0].name;
      Require(Same(decoded, settings[0]));
      Require(Same(settings[1], settingsBefore[1]));
    } else {
      Require(SameAll(settings, settingsBefore));
    }
    if (pageId == kPageDefaults || pageId == kPageDefaultsOld) {
      Require(name.empty() || Same(defaults, DecodeDefaults(pageBefore.data())));
    } else {
      Require(Same(defaults, defaultsBefore));
    }
    return 0;
  }
  Require(Same(defaults, defaultsBefore) && SameAll(settings, settingsBefore));
  if (kind == kConfigGet && pageId == kPageStorageGroup && named) {
    SG_SETTINGS decoded;
    Require(DecodeSettings(page.data(), &decoded) == 0);
    Require(decoded.name == name);
    decoded.name = settings[0].name;
    Require(Same(decoded, settings[0]));
    Require(page.size() == kPageStorageGroupBytes ||
            std::memcmp(page.data() + kPageStorageGroupBytes,
                        pageBefore.data() + kPageStorageGroupBytes,
                        page.size() - kPageStorageGroupBytes) == 0);
  } else if (kind == kConfigGet && (pageId == kPageDefaults || pageId == kPageDefaultsOld) &&
             !name.empty()) {
    Require(Same(DecodeDefaults(page.data()), defaults));
  } else {
    Require(page == pageBefore);
  }
  return 0;
}
