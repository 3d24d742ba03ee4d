// Where the product is installed, and the well-known directories that install-script rules
// name: path-map entries 33 to 48 of the process and installation macros of an own macro set.
// Values taken from the caller or the service link are used literally: a "$" in a path stays
// as it is and is never expanded a second time.
#pragma once

#include <utility>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kcustommacro.h"
#include "sup++/kstring.h"

namespace KINS {

class KInstaller;

class KB_EXPORT KInstallPathManagerBase : public KB::KBase {
 public:
  KInstallPathManagerBase(KInstaller* owner, char const* name);
  ~KInstallPathManagerBase() override;
  KInstallPathManagerBase(KInstallPathManagerBase const&) = delete;
  KInstallPathManagerBase& operator=(KInstallPathManagerBase const&) = delete;

  // From the path, or with null from the installed product (7001 when there is none).
  virtual void SetupInstallationPaths(unsigned char const* path);
  virtual KB::KString ExpandMacros(KB::KString const& text) const;
  // A command's text for the shell: each installation macro becomes a quoted positional
  // parameter ("$1", "$2" ... in order) whose value goes to `arguments`; the rest is left
  // for the command's runner to expand.
  KB::KString ExpandCommand(KB::KString const& text, std::vector<KB::KString>& arguments) const;
  // Validates, stores and sets up; a refused path changes nothing.
  virtual void SetInstallPath(KB::KString const& path);
  virtual KB::KString GetInstalledProductPath() = 0;
  virtual void ValidateInstallationPath(KB::KString const& path) const = 0;

 protected:
  KB::KString Substitute(KB::KString const& text, std::vector<KB::KString>* arguments) const;

  KB::KString m_installPath;
  KInstaller* m_owner;
  KB::KCustomMacro m_macros;
  KB::KCriticalSection m_lock;
  // The installation macros and their values as set up, substituted literally.
  std::vector<std::pair<KB::KString, KB::KString>> m_values;
};

class KB_EXPORT KInstallPathManager : public KInstallPathManagerBase {
 public:
  KInstallPathManager(KInstaller* owner, char const* name);
  ~KInstallPathManager() override;
  // The product whose service link "/etc/init.d/$serviceName$" points into its program
  // directory; the link is read beneath the service root.
  KB::KString GetInstalledProductPath() override;
  // An installation is a directory whose "config/<system profile>" opens.
  void ValidateInstallationPath(KB::KString const& path) const override;
};

}  // namespace KINS
