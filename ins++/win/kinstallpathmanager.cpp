// The Windows product location: the String value "RootPath" of the product's key under
// HKEY_LOCAL_MACHINE names its program directory, <root>\win\<machine>. Windows folds the
// letter case of names, so the installation paths are kept in lower case.
#include "ins++/kinstallpathmanager.h"

#include <string>

#include "ins_int.h"
#include "sup++/kutil.h"
#include "sup++/win/kregistry.h"
#include "sup/identity.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"

namespace KINS {

using KB::KString;

namespace {

constexpr char kProductKey[] = "SOFTWARE\\$mfgRegistry$\\$productRegistry$";
constexpr char kRootPathValue[] = "RootPath";
// All access, in the 64-bit view of the registry.
constexpr unsigned long kKeyAccess = 0xF013F;
// The program directory's two levels above the root.
constexpr int kLevelsAboveRoot = 2;
constexpr uint32_t kShareReadWrite = 0x0C;

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// The path without its trailing separators and its last entry; the separator before the entry
// stays.
std::string ParentOf(std::string path) {
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  while (!path.empty() && !IsSeparator(path.back())) path.pop_back();
  return path;
}

}  // namespace

KString detail::PlatformPathCase(KString const& path) {
  return KB::KUtil::Lowerify(path);
}

KString detail::AppendPlatformSeparator(KString const& path) {
  std::string text(static_cast<char const*>(path));
  if (!text.empty() && IsSeparator(text.back())) return path;
  bool const hostForm = !text.empty() && text.find('\\') == std::string::npos;
  text.push_back(hostForm ? '/' : '\\');
  return KString(text.c_str());
}

KInstallPathManager::KInstallPathManager(KInstaller* owner, char const* name)
    : KInstallPathManagerBase(owner, name) {}

KInstallPathManager::~KInstallPathManager() = default;

KString KInstallPathManager::GetInstalledProductPath() {
  KB::KRegistry key("KRegistry");
  key.Open(HKEY_LOCAL_MACHINE, ExpandMacros(kProductKey), 0, kKeyAccess);
  std::string path(static_cast<char const*>(key.GetValueString(kRootPathValue)));
  for (int level = 0; level < kLevelsAboveRoot; ++level) path = ParentOf(path);
  KString const root(path.c_str());
  ValidateInstallationPath(root);
  return root;
}

void KInstallPathManager::ValidateInstallationPath(KString const& path) const {
  // Opened by the Windows file calls, where Windows sees the path; a "$" in it is part of its
  // name, not a macro.
  std::string const profile =
      std::string(static_cast<char const*>(detail::AppendPlatformSeparator(path))) + "config\\" +
      SvcGetOEMDataEx()->inifile;
  SVC_FILE_HANDLE file = SVC_INVALID_FILE_HANDLE;
  if (SvcExtOpenFile(profile.c_str(), SVC_WIN_OPEN_READ | kShareReadWrite, &file) != SVC_OK) {
    KB_RAISE(KB::TRACE_SUP_EXC, SVC_PROFILE_UNREADABLE, "ValidateInstallationPath");
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(file));
}

}  // namespace KINS
