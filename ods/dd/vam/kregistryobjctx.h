// The registry object's context: the hive files a restore meets (the six machine and default
// hives by file name, and the users' profile hives), the directory hive files are restored
// into, and the switches the object reads from its profile section.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kvssobjctx.h"
#include "sup++/kstring.h"
#include "winapi.h"

namespace vam {

class KVamHeader;

class KRegistryObjCtx : public KVssObjCtx {
 public:
  using HiveKey = std::pair<HKEY, KB::KString>;

  KRegistryObjCtx(KClientCtx* client, KSysObjImp* object, KB::KWinUtil::KWinGuid const& instanceId,
                  _tagODSTSK const* task = nullptr, char const* name = "KRegistryObjCtx");
  ~KRegistryObjCtx() override;

  // The six hives under their lower-case file names.
  void BuildHiveMap();
  // The profile hive of every user of the profile list, once: a second call on a filled list
  // does nothing. Fails only where the profile list cannot be opened.
  void BuildUserHiveList();
  // The profile directory and hive file ("NTUSER.MAN" before "NTUSER.DAT") of the profile
  // list's sub-key the worker's enumeration stands on; both empty for ".DEFAULT", a profile
  // that cannot be read or one without either file.
  void MapUserSidToHive(KB::KRegistry const& profileList, KB::KString& directory,
                        KB::KString& file) const;
  // A new hidden system directory named by a GUID on the Windows directory's volume, kept among
  // the context's temporary paths.
  void CreateHiveRestoreDirectory();

  // Whether any path of a file header names one of the six hives (IsHive) or the system hive
  // (IsHiveSystem). A null header, one that is no file header or a path list without its
  // terminators or end mark inside the record: CRITICAL/4055.
  bool IsHive(KVamHeader const* header) const;
  bool IsHiveSystem(KVamHeader const* header) const;
  bool IsHiveName(KB::KString const& fileName) const;
  static bool IsSystemHiveName(KB::KString const& path);
  static bool IsHiveSoftware(KB::KString const& path);
  // The root key and key path a hive file is restored to; CRITICAL/64 for another name.
  HiveKey GetHiveRestorePath(KB::KString const& fileName) const;

  std::vector<KB::KString> const& GetUserHives() const { return m_userHives; }
  KB::KString const& GetHiveRestoreDirectory() const { return m_hiveRestoreDirectory; }
  std::vector<KB::KString>& GetRestoredHives() { return m_restoredHives; }
  // The registry object's switches from its profile section; each true until it sets them.
  bool GetProcessKeysNotToRestore() const { return m_processKeysNotToRestore; }
  void SetProcessKeysNotToRestore(bool on) { m_processKeysNotToRestore = on; }
  bool GetProcessSystemHive() const { return m_processSystemHive; }
  void SetProcessSystemHive(bool on) { m_processSystemHive = on; }
  bool GetReplaceHives() const { return m_replaceHives; }
  void SetReplaceHives(bool on) { m_replaceHives = on; }

 private:
  // The file names of the header's long paths; CRITICAL/4055 as IsHive says.
  std::vector<KB::KString> HeaderFileNames(KVamHeader const* header, char const* method) const;

  std::vector<KB::KString> m_userHives;
  KB::KString m_hiveRestoreDirectory;
  std::map<std::string, HiveKey> m_hiveMap;
  std::vector<KB::KString> m_restoredHives;
  bool m_processKeysNotToRestore = true;
  bool m_processSystemHive = true;
  bool m_replaceHives = true;
};

}  // namespace vam
