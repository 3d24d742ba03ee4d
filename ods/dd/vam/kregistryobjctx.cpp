// The registry object's context: its hive map, the users' profile hives from the profile list,
// the hive restore directory and the hive tests over a file header's path list.
#include "kregistryobjctx.h"

#include <cstdint>
#include <limits>
#include <span>

#include "kvamheader.h"
#include "ods++/kvamheader.h"
#include "sup++/kfileutil.h"
#include "sup++/kutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kregistryobjctx";
constexpr char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr char kProfileImagePath[] = "ProfileImagePath";
constexpr char kDefaultProfile[] = ".DEFAULT";
constexpr char kSystemHive[] = "system";
constexpr char kSoftwareHive[] = "software";
constexpr unsigned long kAllAccess = 0xF003F;
constexpr unsigned long kHiddenSystem = 0x6;

struct HiveRow {
  char const* file;
  HKEY root;
  char const* keyPath;
};

// An empty path comes back as a lone backslash, and a path that already ends in either kind of
// separator is left as it is, so "C:" becomes "C:\" and "C:/" stays.
KB::KString WithSeparator(KB::KString const& path) {
  std::string text(static_cast<char const*>(path));
  if (text.empty() || (text.back() != '\\' && text.back() != '/')) text.push_back('\\');
  return KB::KString(text);
}

// The text after the last separator of either kind.
KB::KString FileOfPath(KB::KString const& path) {
  const std::string text(static_cast<char const*>(path));
  const size_t last = text.find_last_of("\\/");
  return last == std::string::npos ? path : KB::KString(text.substr(last + 1));
}

bool SameFolded(KB::KString const& left, char const* right) {
  return left.Compare(right, false) == 0;
}

}  // namespace

KRegistryObjCtx::KRegistryObjCtx(KClientCtx* client, KSysObjImp* object,
                                 KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task,
                                 char const* name)
    : KVssObjCtx(client, object, instanceId, task, name) {
  BuildHiveMap();
}

KRegistryObjCtx::~KRegistryObjCtx() = default;

void KRegistryObjCtx::BuildHiveMap() {
  // The file names have to be in lower case, because IsHiveName and GetHiveRestorePath lower-case
  // the name they are given before they search the map. A row with a capital letter in it would
  // never be found.
  const HiveRow rows[] = {{"software", HKEY_LOCAL_MACHINE, "SOFTWARE"},
                          {"components", HKEY_LOCAL_MACHINE, "COMPONENTS"},
                          {"default", HKEY_USERS, ".DEFAULT"},
                          {kSystemHive, HKEY_LOCAL_MACHINE, "SYSTEM"},
                          {"sam", HKEY_LOCAL_MACHINE, "SAM"},
                          {"security", HKEY_LOCAL_MACHINE, "SECURITY"}};
  for (HiveRow const& row : rows) {
    m_hiveMap.emplace(row.file, HiveKey(row.root, KB::KString(row.keyPath)));
  }
}

void KRegistryObjCtx::BuildUserHiveList() {
  // A filled list marks the work as done. A run that found no profile hive leaves the list empty,
  // so the next call enumerates the profiles again.
  if (!m_userHives.empty()) return;
  KB::KRegistry& profiles = GetRegistry();
  profiles.Open(HKEY_LOCAL_MACHINE, KB::KString(kProfileList), 0, kAllAccess);
  while (profiles.EnumKey()) {
    KB::KString directory;
    KB::KString file;
    // The enumeration stands on one sub-key of the worker at a time, and MapUserSidToHive takes
    // the sid from there. It opens its own registry object, so the worker's position is not
    // disturbed between two sub-keys.
    MapUserSidToHive(profiles, directory, file);
    if (directory.IsEmpty() || file.IsEmpty()) continue;
    m_userHives.push_back(KB::KWinUtil::ExpandEnvironmentMacros(WithSeparator(directory) + file));
  }
}

void KRegistryObjCtx::MapUserSidToHive(KB::KRegistry const& profileList, KB::KString& directory,
                                       KB::KString& file) const {
  // Both results are cleared first, so every early return below hands back two empty strings,
  // which BuildUserHiveList takes as "skip this profile".
  directory = KB::KString();
  file = KB::KString();
  const KB::KString sid = profileList.m_currentKeyName;
  if (SameFolded(sid, kDefaultProfile)) return;
  const KB::KString path(kProfileList);
  KB::KRegistry user("KRegistry");
  if (!user.DoesKeyExist(HKEY_LOCAL_MACHINE, path, sid)) {
    Msg(kTraceVamReg, "KRegistryObjCtx User hive doesn't exist for sid %s",
        static_cast<char const*>(sid));
    return;
  }
  KB::KString image;
  // One unreadable profile must not end the enumeration: the error is traced and the profile is
  // left out, while the others are still collected.
  try {
    user.Open(HKEY_LOCAL_MACHINE, path, sid, 0, kAllAccess);
    image = user.GetValueString(KB::KString(kProfileImagePath));
    user.Close();
  } catch (KB::KError const& error) {
    const KB::KString summary = error.GetSummary();
    Msg(kTraceVamReg, "KRegistryObjCtx Failed to open user sid hive %s\\%s %s",
        static_cast<char const*>(path), static_cast<char const*>(sid),
        static_cast<char const*>(summary));
    return;
  }
  // From here on the directory is filled even if neither hive file turns up. In that case the
  // empty file name alone makes BuildUserHiveList pass over the profile.
  directory = KB::KWinUtil::ExpandEnvironmentMacros(image);
  const KB::KString folder = WithSeparator(directory);
  // The order decides for a folder that holds both files: the mandatory profile's ntuser.man wins,
  // and ntuser.dat is not looked for.
  if (KB::KFileUtil::DoesFileExist(folder + "ntuser.man", INVALID_HANDLE_VALUE)) {
    file = "NTUSER.MAN";
  } else if (KB::KFileUtil::DoesFileExist(folder + "ntuser.dat", INVALID_HANDLE_VALUE)) {
    file = "NTUSER.DAT";
  }
  const KB::KString mapped = folder + file;
  Msg(kTraceVamReg, "KRegistryObjCtx Mapped user sid to hive %s >> %s",
      static_cast<char const*>(sid), static_cast<char const*>(mapped));
}

void KRegistryObjCtx::CreateHiveRestoreDirectory() {
  // With Windows in "C:\Windows" the volume is "C:\", and the new directory lies directly below it
  // under a fresh GUID. Being on the Windows volume, it lets ReplaceHive rename a hive from here
  // into the config folder without crossing volumes.
  const KB::KString root = KB::KWinUtil::ExpandEnvironmentMacros(KB::KString("%systemroot%"));
  const KB::KString volume = KB::KWinUtil::GetVolumeFromPath(root, nullptr);
  const KB::KString directory = WithSeparator(volume) + KB::KWinUtil::GetGuidString();
  KB::KFileUtil::CreatePath(directory, kHiddenSystem, true, INVALID_HANDLE_VALUE);
  // The member is set only once the directory exists, so a failed creation leaves the path as it
  // was and adds no temporary path.
  m_hiveRestoreDirectory = directory;
  AddTempPath(directory);
}

std::vector<KB::KString> KRegistryObjCtx::HeaderFileNames(KVamHeader const* header,
                                                          char const* method) const {
  if (header == nullptr) Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, method);
  std::vector<ODS::VamPathEntry> entries;
  // A failed header check and a failed path walk both end in the same status as a null header, so
  // callers have one error to expect for a bad record.
  try {
    // The walk ends at the list's end mark; the record's own size bounds it.
    const std::span<uint8_t const> record = ODS::KVamHeader::CheckFileHeaderV1(header->Bytes());
    entries = ODS::KVamHeader::ReadPathList(record, ODS::VamFormat::OFF_V1_PATH_LIST,
                                            std::numeric_limits<uint32_t>::max());
  } catch (KB::KError const&) {
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, method);
  }
  std::vector<KB::KString> names;
  for (ODS::VamPathEntry const& entry : entries) {
    const KB::KString path(reinterpret_cast<unsigned short const*>(entry.longPath.c_str()));
    // The names keep the case they have in the header. The tests that use them fold case
    // themselves.
    names.push_back(FileOfPath(path));
  }
  return names;
}

bool KRegistryObjCtx::IsHive(KVamHeader const* header) const {
  // One matching path is enough, whichever place it has in the list. A long path ending in
  // "\config\SOFTWARE" gives "SOFTWARE", which is found as "software".
  for (KB::KString const& name : HeaderFileNames(header, "KRegistryObjCtx::IsHive")) {
    if (IsHiveName(name)) return true;
  }
  return false;
}

bool KRegistryObjCtx::IsHiveSystem(KVamHeader const* header) const {
  for (KB::KString const& name : HeaderFileNames(header, "KRegistryObjCtx::IsHiveSystem")) {
    if (IsSystemHiveName(name)) return true;
  }
  return false;
}

// The name must come without its directory: "SAM" is found, "C:\x\SAM" is not. IsSystemHiveName
// and IsHiveSoftware differ here, since they cut the directory off themselves.
bool KRegistryObjCtx::IsHiveName(KB::KString const& fileName) const {
  return m_hiveMap.count(static_cast<char const*>(KB::KUtil::Lowerify(fileName))) != 0;
}

bool KRegistryObjCtx::IsSystemHiveName(KB::KString const& path) {
  return SameFolded(FileOfPath(path), kSystemHive);
}

bool KRegistryObjCtx::IsHiveSoftware(KB::KString const& path) {
  return SameFolded(FileOfPath(path), kSoftwareHive);
}

// The lookup ignores case, like IsHiveName, so a name that passed that test is found here too.
// "SAM" gives HKEY_LOCAL_MACHINE with "SAM", while "default" gives HKEY_USERS with ".DEFAULT".
KRegistryObjCtx::HiveKey KRegistryObjCtx::GetHiveRestorePath(KB::KString const& fileName) const {
  const auto found = m_hiveMap.find(static_cast<char const*>(KB::KUtil::Lowerify(fileName)));
  if (found == m_hiveMap.end()) {
    Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, "KRegistryObjCtx::GetHiveRestorePath");
  }
  return found->second;
}

}  // namespace vam
