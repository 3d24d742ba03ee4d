// The SQL Server agents' discovery of this machine's instances in the registry (sql_int.h): the
// default instance in the native and the WOW64 view, the named instances of both views, each
// instance's Setup values (found through "Instance Names\SQL" where its own key has none) and
// the edition that decides which build serves it.
#include <strings.h>

#include <cstring>

#include "sql_int.h"
#include "sup/file.h"
#include "sup/osdwin.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "w32sim/registry.h"

namespace sql {
namespace {

constexpr char kDefaultBase[] = "SOFTWARE\\Microsoft\\MSSQLServer";
constexpr char kDefaultBaseWow[] = "SOFTWARE\\Wow6432Node\\Microsoft\\MSSQLServer";
constexpr char kNamedBase[] = "SOFTWARE\\Microsoft\\Microsoft SQL server";
constexpr char kNamedBaseWow[] = "SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL server";
constexpr char kCurrentVersionKey[] =
    "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\CurrentVersion";
constexpr uint32_t kInstalledBytes = 1024;
constexpr uint32_t kValueBytes = SQL_TEXT_BYTES;

constexpr const char* kDesktopEditions[] = {
    "Desktop Engine (Windows)",   "Desktop Engine (Windows) (64-bit)",
    "Embedded Edition (Windows)", "Embedded Edition (Windows) (64-bit)",
    "Windows Internal Database",  "Windows Internal Database (64-bit)",
};

bool KeyOpens(const std::string& path) {
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(0, HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ | KEY_ENUMERATE_SUB_KEYS,
                       &key) != 0) {
    return false;
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(0, key));
  return true;
}

bool ReadValue(const std::string& path, const char* name, std::string* value) {
  char text[kValueBytes] = {};
  if (SvcExtRegGetSubValueString(0, HKEY_LOCAL_MACHINE, path.c_str(), name, sizeof text, text) !=
      0) {
    return false;
  }
  *value = text;
  return true;
}

// Edition and version of the Setup key; false when there is no such key.
bool ReadSetup(const std::string& setup, SQL_FOUND* found) {
  if (!KeyOpens(setup)) return false;
  if (!ReadValue(setup, "Edition", &found->edition)) {
    Msg(kTraceSql, "SQL: Edition key not found for SQL instance: [%s]", found->name.c_str());
  } else {
    Msg(kTraceSql, "SQL: Edition of SQL instance [%s] is [%s]", found->name.c_str(),
        found->edition.c_str());
  }
  if (!ReadValue(setup, "Version", &found->version)) {
    Msg(kTraceSql, "SQL: Version Key not found under [%s]", setup.c_str());
    if (!ReadValue(setup, "Patchlevel", &found->version)) {
      Msg(kTraceSql, "SQL: Version key not found for SQL instance: [%s]", found->name.c_str());
    }
  }
  if (!found->version.empty()) {
    Msg(kTraceSql, "SQL: Version of SQL instance [%s] is [%s]", found->name.c_str(),
        found->version.c_str());
  }
  return true;
}

void Record(const SQL_BUILD& build, const std::string& base, const std::string& name,
            const std::string& shown, std::vector<SQL_FOUND>* found) {
  SQL_FOUND instance{shown, {}, {}, false};
  if (!ReadSetup(base + "\\" + name + "\\Setup", &instance)) {
    Msg(kTraceSql, "SQL: No Setup Key");
    std::string key;
    if (ReadValue(base + "\\Instance Names\\SQL", name.c_str(), &key)) {
      SUP_IGNORE_STATUS(ReadSetup(base + "\\" + key + "\\Setup", &instance));
    }
  }
  instance.hidden = IsDesktopEdition(instance.edition) != build.desktop;
  Msg(kTraceSql, "SQL: SQL instance [%s]", instance.name.c_str());
  found->push_back(instance);
}

// The default instance of one view: whether it was found.
bool DefaultInstance(const SQL_BUILD& build, const char* base, bool storing,
                     std::vector<SQL_FOUND>* found) {
  const std::string server = std::string(base) + "\\MSSQLServer";
  if (!KeyOpens(base) || !KeyOpens(server)) {
    Msg(kTraceSql, "SQL: Cannot open Registry key [%s]", server.c_str());
    Msg(kTraceSql, "SQL: default instance not found");
    return false;
  }
  // The Setup data of the default instance lies directly beneath its base key.
  SQL_FOUND instance{kSqlDefaultInstance, {}, {}, false};
  if (!ReadSetup(std::string(base) + "\\Setup", &instance)) Msg(kTraceSql, "SQL: No Setup Key");
  instance.hidden = IsDesktopEdition(instance.edition) != build.desktop;
  std::string folder;
  if (storing && ReadValue(server, "BackupDirectory", &folder) && !folder.empty() &&
      SvcCreateDirectory(0, folder.c_str(), 1) != 0) {
    Msg(kTraceSql, "SQL: Warning: failed to create SQL backup directory [%s]", folder.c_str());
  }
  Msg(kTraceSql, "SQL: SQL instance [%s]", instance.name.c_str());
  found->push_back(instance);
  return true;
}

void NamedInstances(const SQL_BUILD& build, const char* base, bool haveDefault, const char* missing,
                    std::vector<SQL_FOUND>* found) {
  SVC_HKEY key = nullptr;
  char multi[kInstalledBytes] = {};
  uint32_t length = 0;
  if (SvcExtRegOpenKey(0, HKEY_LOCAL_MACHINE, base, KEY_READ, &key) != 0) {
    Msg(kTraceSql, "%s", missing);
    return;
  }
  const uint32_t status =
      SvcExtRegGetValueMultiString(0, key, "InstalledInstances", sizeof multi, &length, multi);
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(0, key));
  if (status != 0) {
    Msg(kTraceSql, "%s", missing);
    return;
  }
  multi[sizeof multi - 1] = '\0';
  for (const char* at = multi; *at != '\0' && at < multi + sizeof multi;
       at += std::strlen(at) + 1) {
    if (haveDefault && strcasecmp(at, "MSSQLServer") == 0) continue;
    Record(build, base, at, at, found);
  }
}

}  // namespace

bool IsDesktopEdition(const std::string& edition) {
  for (const char* desktop : kDesktopEditions) {
    if (strcasecmp(edition.c_str(), desktop) == 0) return true;
  }
  return false;
}

std::vector<SQL_FOUND> Discover(const SQL_BUILD& build, bool storing) {
  std::vector<SQL_FOUND> found;
  bool haveDefault = DefaultInstance(build, kDefaultBase, storing, &found);
  const bool wow = SvcIsOS64() != 0;
  if (wow) haveDefault = DefaultInstance(build, kDefaultBaseWow, storing, &found) || haveDefault;
  NamedInstances(build, kNamedBase, haveDefault, "SQL: Did not find any named instances", &found);
  if (wow) {
    NamedInstances(build, kNamedBaseWow, haveDefault,
                   "SQL: Did not find any named instances on WOW64", &found);
  }
  return found;
}

bool IsVersion7() {
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(0, HKEY_LOCAL_MACHINE, kCurrentVersionKey, KEY_READ, &key) != 0) {
    Msg(kTraceSql, "SQL: No CurrentVersion Key");
    Msg(kTraceSql, "SQL: NOT Version 7");
    return false;
  }
  char text[kValueBytes] = {};
  const uint32_t status = SvcExtRegGetValueString(0, key, "CurrentVersion", sizeof text, text);
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(0, key));
  if (status != 0) {
    Msg(kTraceSql, "SQL: No CurrentVersion Value");
    Msg(kTraceSql, "SQL: NOT Version 7");
    return false;
  }
  const bool seven = text[0] == '7';
  Msg(kTraceSql, seven ? "SQL: Version 7" : "SQL: NOT Version 7");
  return seven;
}

}  // namespace sql
