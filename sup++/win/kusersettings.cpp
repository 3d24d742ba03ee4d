// The per-user settings on Windows, in the registry of the current user: below the location
// one key per section and one value per key; the recent-server list is the value "domainList"
// of section "User Interface", the names joined by ",". This build's definitions take the
// place of the Linux build's file-based ones (sup/os/win/overrides.txt).
#include "sup++/kusersettings.h"

#include "kwin_int.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup++/win/kregistry.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kDefaultLocation[] = "Software\\$mfgRegistry$\\$productRegistry$";
constexpr char kInterfaceSection[] = "User Interface";
constexpr char kServerKey[] = "domainList";
constexpr char kSystemProfile[] = "$prefix$config.ini";
constexpr char kSeparator = ',';
constexpr ::TRACE_MESSAGE kInstallTrace = 4;
constexpr unsigned int kPathBytes = 4096;

// The key and sub-key each step of the removal deletes, by their catalog texts.
struct Removal {
  HKEY root;
  uint32_t key;
  uint32_t subKey;  // 0: "User Interface"
};

KString Expanded(KString text) {
  text.Expand(kPathBytes);
  return text;
}

// A getter's read of the section's key, opened to read; whatever fails gives the default.
template <typename T, typename Read>
T ReadOrDefault(KString const& location, KString const& section, T def, Read read) {
  try {
    KRegistry key;
    key.Open(HKEY_CURRENT_USER, AppendWinPathSep(location) + section, 0, KEY_READ);
    return read(key);
  } catch (KError const&) {
    return def;
  }
}

// A setter's key, made where it is missing.
template <typename Write>
void WriteThrough(KString const& location, KString const& section, Write write) {
  KRegistry key;
  key.Create(HKEY_CURRENT_USER, AppendWinPathSep(location) + section, 0, KEY_ALL_ACCESS);
  write(key);
}

}  // namespace

KUserSettings::KUserSettings(char const* name) : KUserSettingsBase(name) {
  SetLocation(kDefaultLocation);
}

KUserSettings::~KUserSettings() = default;

void KUserSettings::SetLocation(KString const& path) {
  m_location = Expanded(path);
}

bool KUserSettings::GetYesNo(KString const& section, KString const& key, bool def) const {
  return ReadOrDefault(m_location, section, def,
                       [&](KRegistry& k) { return k.GetValueDWORD(key) != 0; });
}

void KUserSettings::PutYesNo(KString const& section, KString const& key, bool value) {
  WriteThrough(m_location, section, [&](KRegistry& k) { k.SetValueDWORD(key, value ? 1 : 0); });
}

KString KUserSettings::GetString(KString const& section, KString const& key,
                                 KString const& def) const {
  return ReadOrDefault(m_location, section, def,
                       [&](KRegistry& k) { return k.GetValueString(key); });
}

void KUserSettings::PutString(KString const& section, KString const& key, KString const& value) {
  WriteThrough(m_location, section, [&](KRegistry& k) { k.SetValueString(key, value); });
}

void KUserSettings::PutDword(KString const& section, KString const& key, unsigned int value) {
  WriteThrough(m_location, section, [&](KRegistry& k) { k.SetValueDWORD(key, value); });
}

unsigned int KUserSettings::GetDword(KString const& section, KString const& key,
                                     unsigned int def) const {
  return ReadOrDefault(m_location, section, def, [&](KRegistry& k) {
    return static_cast<unsigned int>(k.GetValueDWORD(key));
  });
}

void KUserSettings::AddServerName(KString const& name) {
  AddRemoveServerName(name, true);
}

void KUserSettings::RemoveServerName(KString const& name) {
  AddRemoveServerName(name, false);
}

std::vector<KString> KUserSettings::GetServerList() const {
  // The system profile's first server is the list of a user who has none.
  KProfile system(KUtil::GetPathName(PATH_MAP_CONFIG, kSystemProfile));
  KString first;
  unsigned int id = KProfileContext::NO_LINE;
  system.BeginKeyEnum(SERVER_SECTION, &id);
  if (id != KProfileContext::NO_LINE && system.EnumKey(&id, true)) first = system.m_currentKey;
  const KString text = GetString(kInterfaceSection, kServerKey, first);
  std::vector<KString> names;
  for (KString const& name : text.SectionVector(kSeparator)) {
    if (name.IsEmpty()) break;
    names.push_back(name);
  }
  return names;
}

void KUserSettings::AddRemoveServerName(KString const& name, bool add) {
  // A name the list cannot hold is refused before the list changes.
  if (add &&
      (name.IsEmpty() || name.Find(static_cast<unsigned char>(kSeparator)) != KString::NOT_FOUND)) {
    KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "AddRemoveServerName");
  }
  std::vector<KString> names = GetServerList();
  auto found = names.begin();
  while (found != names.end() && found->Compare(name, false) != 0) ++found;
  if (add && found == names.begin() && found != names.end()) return;
  if (!add && found == names.end()) return;
  if (found != names.end()) names.erase(found);
  if (add) names.insert(names.begin(), name);
  KString joined;
  for (KString const& entry : names) {
    if (!joined.IsEmpty()) joined += ",";
    joined += entry;
  }
  PutString(kInterfaceSection, kServerKey, joined);
}

void KUserSettings::RemoveUserSettings() const {
  const Removal steps[] = {
      {HKEY_CURRENT_USER, 0x28002B, 0},         {HKEY_CURRENT_USER, 0x28002C, 0x28002D},
      {HKEY_CURRENT_USER, 0x28002E, 0x28002F},  {HKEY_LOCAL_MACHINE, 0x28002C, 0x28002D},
      {HKEY_LOCAL_MACHINE, 0x28002E, 0x28002F},
  };
  for (Removal const& step : steps) {
    const KString subKey = step.subKey == 0 ? KString(kInterfaceSection)
                                            : KUtil::ExpandMacros(SvcGetMessagePtr(step.subKey));
    try {
      KRegistry key(step.root, KUtil::ExpandMacros(SvcGetMessagePtr(step.key)));
      key.DeleteKey(subKey);
    } catch (KError const&) {
      Msg(kInstallTrace, "[KB::KUserSettings] Failed to remove registry key %s",
          static_cast<char const*>(subKey));
    }
  }
}

}  // namespace KB
