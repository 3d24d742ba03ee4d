// The registry's object: a backup adds the users' profile hives to the writer's "Registry"
// component; a restore puts the hive files into a private directory, mounts each, repairs the
// mounted copies (the current control set's link, the reliability values, the restart-time
// deletions, the keys that keep their live contents and the restore id), dismounts them and has
// Windows swap each file in at its next start.
//
// The object keeps no task state: everything of a restore lives in its registry context, used
// by the one thread that restores the object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kvssobjimp.h"
#include "sup++/kstring.h"
#include "winapi.h"

namespace vam {

class KRegistryObjCtx;

// One key that keeps its live contents over a restored hive.
struct KKeyNotToRestoreEntry {
  // Merge the live sub-keys without overwriting, replace the key by the live one, copy the live
  // value.
  enum : int32_t { kMergeSubKeys = 0, kKeepKey = 1, kKeepValue = 2 };

  HKEY root = HKEY_LOCAL_MACHINE;
  KB::KString keyPath;  // below the hive, root and hive removed
  int32_t restoreMode = kKeepValue;
  KB::KString hive;

  // Root and mode equal, key path and hive equal without letter case.
  bool IsDuplicateOf(KKeyNotToRestoreEntry const& other) const;
};

class KRegistryObjImp : public KVssObjImp {
 public:
  static constexpr uint32_t kSequence = 30000;
  // An object of the restore failed already.
  static constexpr uint32_t kStatusEarlierObjectFailed = 3065;

  KRegistryObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                  KB::KWinUtil::KWinGuid const& writerId,
                  char const* traceName = "KRegistryObjImp");
  // Of a table entry, as the class factory makes it.
  KRegistryObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                  KB::KString const& name);
  ~KRegistryObjImp() override;

  uint32_t GetSequence() const override;
  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override;
  // Refused (3065) once another object of the restore failed; then the base's loop, the
  // transaction's commit, the disaster-recovery copy and the hives' repair and replacement.
  void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) override;
  // A hive goes into the hive restore directory under the hive's own name (4055 for a
  // descriptor whose file is not named as the hive it names); in Windows PE the system hive
  // is restored in place and recorded.
  void OnFileHeader(KSysObjCtx* context, KVamHeader& header, uint32_t alternate,
                    uint32_t openMode) override;
  void BackupBegin(KSysObjCtx* context) override;
  void RestoreBegin(KSysObjCtx* context) override;

  void LoadSwitches(KRegistryObjCtx* context);
  // "reg_restore_" and the file name, one of the hive map's names (CRITICAL/4055 for another).
  static KB::KString GetMountName(KRegistryObjCtx const* context, KB::KString const& fileName);
  void MountHive(KRegistryObjCtx* context, KB::KString const& path);
  void DismountHive(KRegistryObjCtx* context, KB::KString const& path);
  void RestoreHives(KRegistryObjCtx* context);
  void RestoreSoftwareHive(KRegistryObjCtx* context);
  void RestoreSystemHive(KRegistryObjCtx* context);
  void ReplaceHive(KRegistryObjCtx* context, KB::KString const& path);
  void SetLastRestoreId(KRegistryObjCtx* context);

  // The text's root, hive, key path and mode; every test ignores letter case.
  static void ParseKeyNotToRestore(KB::KString const& text, KKeyNotToRestoreEntry& entry);
  // The first string of a multi-string's raw value of `length` bytes; false where that string
  // has no terminator within the length, or is empty.
  static bool FirstKeyText(unsigned char const* data, unsigned long length, KB::KString& text);
  void AddKeyNotToRestore(std::vector<KKeyNotToRestoreEntry>& list,
                          KKeyNotToRestoreEntry const& entry) const;
  // The built-in entries, then one of each value of the live KeysNotToRestore key.
  void CollectKeysNotToRestore(std::vector<KKeyNotToRestoreEntry>& list) const;
  void ProcessKeysNotToRestore(KRegistryObjCtx* context);
  void MergeLiveSubKeys(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry);
  void KeepLiveKey(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry);
  void KeepLiveValue(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry);

 private:
  static KRegistryObjCtx* RegistryContext(KSysObjCtx* context, char const* method);
  void TraceEntry(char const* text, KKeyNotToRestoreEntry const& entry) const;
  // Whether the entry's hive is one of the hives this restore mounted.
  static bool IsHiveMounted(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry);
};

}  // namespace vam
