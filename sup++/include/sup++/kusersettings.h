// The per-user settings on Linux: a profile file ".$prefix$settings.ini" in the home directory
// of the process's user, opened anew for every call. The recent-server list is the section
// "domainList", one bare key per server name. The Windows build keeps the same interface in
// the registry of the current user (sup++/win/kusersettings.cpp).
#pragma once

#include <vector>

#include "sup++/kusersettingsbase.h"

namespace KB {

class KB_EXPORT KUserSettings : public KUserSettingsBase {
 public:
  static constexpr char const* SERVER_SECTION = "domainList";

  // The location is the default path.
  explicit KUserSettings(char const* name);
  ~KUserSettings() override;

  // The settings file in the user's home directory; empty when the user database has no home
  // directory for the process's user.
  KString UserProfilePath() const;

  // The path is macro-expanded; the file is neither opened nor created.
  void SetLocation(KString const& path) override;
  bool GetYesNo(KString const& section, KString const& key, bool def) const override;
  void PutYesNo(KString const& section, KString const& key, bool value) override;
  KString GetString(KString const& section, KString const& key, KString const& def) const override;
  void PutString(KString const& section, KString const& key, KString const& value) override;
  // Decimal.
  void PutDword(KString const& section, KString const& key, unsigned int value) override;
  unsigned int GetDword(KString const& section, KString const& key,
                        unsigned int def) const override;
  // Moves the name (compared without case) to the front, as spelled here.
  void AddServerName(KString const& name) override;
  void RemoveServerName(KString const& name) override;
  std::vector<KString> GetServerList() const override;
  // Deletes the file at the default path, whatever the location.
  void RemoveUserSettings() const override;

 private:
  void AddRemoveServerName(KString const& name, bool add);
};

}  // namespace KB
