// The per-user settings file of the graphical programs in the user's home directory.
#include "sup++/kusersettings.h"

#include "replace_int.h"
#include "sup++/kerror.h"
#include "sup++/kprofile.h"
#include "sup/file.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSettingsFile[] = ".$prefix$settings.ini";
constexpr unsigned int kPathBytes = 4096;

KString Expanded(KString text) {
  text.Expand(kPathBytes);
  return text;
}

// Runs a get on a temporary profile of the file; whatever fails gives the default.
template <typename T, typename Read>
T ReadOrDefault(KString const& location, T def, Read read) {
  try {
    KProfile profile(location);
    return read(profile);
  } catch (KError const&) {
    return def;
  }
}

// Runs a put on a temporary profile of the file; its close writes the file.
template <typename Write>
void WriteThrough(KString const& location, Write write) {
  KProfile profile;
  profile.Create(location);
  write(profile);
  profile.Close();
}

}  // namespace

KUserSettings::KUserSettings(char const* name) : KUserSettingsBase(name) {
  SetLocation(UserProfilePath());
}

KUserSettings::~KUserSettings() = default;

KString KUserSettings::UserProfilePath() const {
  char home[kPathBytes];
  if (OsdGetUserHomeDirectory(sizeof home, home) != SVC_OK) return KString();
  KString path;
  path.Format("%s/%s", home, kSettingsFile);
  return Expanded(path.Left(kPathBytes - 1));
}

void KUserSettings::SetLocation(KString const& path) {
  m_location = Expanded(path);
}

bool KUserSettings::GetYesNo(KString const& section, KString const& key, bool def) const {
  return ReadOrDefault(m_location, def, [&](KProfile& p) { return p.GetYesNo(section, key, def); });
}

void KUserSettings::PutYesNo(KString const& section, KString const& key, bool value) {
  WriteThrough(m_location, [&](KProfile& p) { p.PutYesNo(section, key, value); });
}

KString KUserSettings::GetString(KString const& section, KString const& key,
                                 KString const& def) const {
  return ReadOrDefault(m_location, def,
                       [&](KProfile& p) { return p.GetString(section, key, def); });
}

void KUserSettings::PutString(KString const& section, KString const& key, KString const& value) {
  WriteThrough(m_location, [&](KProfile& p) { p.PutString(section, key, value); });
}

void KUserSettings::PutDword(KString const& section, KString const& key, unsigned int value) {
  WriteThrough(m_location,
               [&](KProfile& p) { p.PutNumber<unsigned int>(section, key, value, false); });
}

unsigned int KUserSettings::GetDword(KString const& section, KString const& key,
                                     unsigned int def) const {
  return ReadOrDefault(m_location, def,
                       [&](KProfile& p) { return p.GetNumber<unsigned int>(section, key, def); });
}

void KUserSettings::AddServerName(KString const& name) {
  AddRemoveServerName(name, true);
}

void KUserSettings::RemoveServerName(KString const& name) {
  AddRemoveServerName(name, false);
}

std::vector<KString> KUserSettings::GetServerList() const {
  return ReadOrDefault(m_location, std::vector<KString>(), [](KProfile& p) {
    std::vector<KString> names;
    unsigned int id = KProfileContext::NO_LINE;
    p.BeginKeyEnum(SERVER_SECTION, &id);
    while (id != KProfileContext::NO_LINE && p.EnumKey(&id, true)) {
      KString name = p.m_currentKey;
      name.TrimWhiteSpaces();
      if (!name.IsEmpty()) names.push_back(name);
    }
    return names;
  });
}

void KUserSettings::AddRemoveServerName(KString const& name, bool add) {
  // Checked first: a name that cannot be stored must not cost the stored list.
  if (add && !KProfileContext::CanBeKey(name)) {
    KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "AddRemoveServerName");
  }
  std::vector<KString> names = GetServerList();
  auto found = names.begin();
  while (found != names.end() && found->Compare(name, false) != 0) ++found;
  if (add && found == names.begin() && found != names.end()) return;
  if (found != names.end()) names.erase(found);
  if (add) names.insert(names.begin(), name);
  // One profile stays open meanwhile, so the file is written once, at its close.
  WriteThrough(m_location, [&](KProfile& p) {
    // The old names go line by line, so the section keeps its place and its comments.
    for (;;) {
      unsigned int id = KProfileContext::NO_LINE;
      p.BeginKeyEnum(SERVER_SECTION, &id);
      if (id == KProfileContext::NO_LINE || !p.EnumKey(&id, false)) break;
      p.DeleteLine(id);
    }
    // New keys go directly below the header, so the last name goes in first.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      PutString(SERVER_SECTION, *name, KString());
    }
  });
}

void KUserSettings::RemoveUserSettings() const {
  KString path = UserProfilePath();
  if (path.IsEmpty() || SvcDoesFileExist(PATH_MAP_NONE, path) != SVC_OK) return;
  SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, path));
}

}  // namespace KB
