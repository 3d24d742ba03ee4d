// The system writer's object. Besides the writer's own components it puts the system folders
// and file patterns of the manager's table into the writer's "System Files" component, always
// opens its stream with the old systems' option and on several bundle streams, and restores
// its files in the normal restore mode, in place, whatever the caller asks.
#pragma once

#include <cstdint>

#include "kvssobjimp.h"

namespace vam {

class KSysFileObjImp : public KVssObjImp {
 public:
  static constexpr uint32_t kSequence = 22600;
  static constexpr uint32_t kFilterEntries = 1024;
  // The object option every backup of the system files opens with.
  static constexpr uint32_t kOptionSystemFiles = 0x10;

  KSysFileObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                 KB::KString const& name);
  ~KSysFileObjImp() override;

  uint32_t GetSequence() const override;
  void OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) override;
  void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) override;
  // The table's rows, in order, join "System Files" (CRITICAL/64 when the writer has no such
  // component); then the writer object's begin.
  void BackupBegin(KSysObjCtx* context) override;
};

}  // namespace vam
