// The Linux product location: the service's start-script link in /etc/init.d points at the
// service program in the product's program directory, <root>/lin/<machine>/.
#include "ins++/kinstallpathmanager.h"

#include "ins_int.h"
#include "sup++/kutil.h"
#include "sup/file.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/svcctl.h"

namespace KINS {

using detail::LogLine;
using detail::TRACE_INSTALL;
using KB::KString;

namespace {

constexpr char kServiceLink[] = "/etc/init.d/$serviceName$";
constexpr char kInitDirectory[] = "/etc/init.d/";
// The link target holds the program directory's two levels and the program's name.
constexpr int kLevelsAboveRoot = 3;
constexpr unsigned int kLinkBytes = 4096;

}  // namespace

// Linux names are case-sensitive: copies reach the directories as they are named.
KString detail::PlatformPathCase(KString const& path) {
  return path;
}

KString detail::AppendPlatformSeparator(KString const& path) {
  return KB::KUtil::AppendPathSep(path);
}

KInstallPathManager::KInstallPathManager(KInstaller* owner, char const* name)
    : KInstallPathManagerBase(owner, name) {}

KInstallPathManager::~KInstallPathManager() = default;

KString KInstallPathManager::GetInstalledProductPath() {
  KString const link = ExpandMacros(kServiceLink);
  LogLine(TRACE_INSTALL, typeid(*this), "Attempting to read linke ", link);
  char target[kLinkBytes];
  if (SvcExtReadLink(link, target, sizeof target) != SVC_OK) {
    LogLine(TRACE_INSTALL, typeid(*this), "Failed to read link");
    KB_RAISE(detail::TRACE_INS_EXC, detail::kNoRuleState, "GetInstalledProductPath");
  }
  LogLine(TRACE_INSTALL, typeid(*this), "Got link path ", target);
  // A relative target counts from the link's own directory.
  KString path = target[0] == '/' ? KString(target) : KString(kInitDirectory) + target;
  for (int level = 0; level < kLevelsAboveRoot; ++level) {
    path = KB::KUtil::RemoveFileFromPath(KB::KUtil::RemovePathSep(path));
  }
  LogLine(TRACE_INSTALL, typeid(*this), "Validating install path ", path);
  ValidateInstallationPath(path);
  return path;
}

void KInstallPathManager::ValidateInstallationPath(KString const& path) const {
  // Opened as given: a "$" in the path is part of its name, not a macro.
  KString const profile = KB::KUtil::AppendPathSep(path) + "config/" + SvcGetOEMDataEx()->inifile;
  SVC_HANDLE file = 0;
  if (SvcOpenFile(PATH_MAP_NONE, profile, SVC_OPEN_READ, &file) != SVC_OK) {
    KB_RAISE(KB::TRACE_SUP_EXC, SVC_PROFILE_UNREADABLE, "ValidateInstallationPath");
  }
  SUP_IGNORE_STATUS(SvcCloseFile(file));
}

}  // namespace KINS
