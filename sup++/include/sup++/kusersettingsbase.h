// The interface of the per-user settings of the graphical programs: typed values, and the
// list of recently used servers, most recent first.
#pragma once

#include <vector>

#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KUserSettingsBase : public KBase {
 public:
  explicit KUserSettingsBase(char const* name);
  ~KUserSettingsBase() override;
  KUserSettingsBase(KUserSettingsBase const&) = delete;
  KUserSettingsBase& operator=(KUserSettingsBase const&) = delete;

  virtual void SetLocation(KString const& path) = 0;
  // Gets never fail: whatever cannot be read gives the default.
  virtual bool GetYesNo(KString const& section, KString const& key, bool def) const = 0;
  // Puts reach the file before they return; their errors reach the caller.
  virtual void PutYesNo(KString const& section, KString const& key, bool value) = 0;
  virtual KString GetString(KString const& section, KString const& key,
                            KString const& def) const = 0;
  virtual void PutString(KString const& section, KString const& key, KString const& value) = 0;
  virtual void PutDword(KString const& section, KString const& key, unsigned int value) = 0;
  virtual unsigned int GetDword(KString const& section, KString const& key,
                                unsigned int def) const = 0;
  virtual void AddServerName(KString const& name) = 0;
  virtual void RemoveServerName(KString const& name) = 0;
  virtual std::vector<KString> GetServerList() const = 0;
  virtual void RemoveUserSettings() const = 0;

 protected:
  KString m_location;
};

}  // namespace KB
