// The automated-system-recovery writer's object. A backup on a running system adds the boot
// loader's files of the boot volume to the writer's "BCD" component and hands the selected
// components to the task; its files are restored only in Windows PE, below the restored boot
// drive, where the object counts as bound although no writer reports.
#pragma once

#include <cstdint>
#include <memory>

#include "kvssobjimp.h"

namespace vam {

class KAsrObjImp : public KVssObjImp {
 public:
  // A restore of the object outside Windows PE.
  static constexpr uint32_t kStatusRestoreOutsideWinpe = 3138;

  KAsrObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name);
  ~KAsrObjImp() override;

  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override;
  // CRITICAL/3138 outside Windows PE before anything of the stream is read.
  void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) override;
  // The file goes below the restored boot drive in Windows PE, else below the boot volume in
  // the context's transaction.
  void OnFileHeader(KSysObjCtx* context, KVamHeader& header, uint32_t alternate,
                    uint32_t openMode) override;
  // "bootmgr", "ndldr" and "boot.ini" of the boot volume join "BCD", whether they exist or
  // not; then the writer object's begin.
  void BackupBegin(KSysObjCtx* context) override;
  // Only in a backup on a running system.
  void AddSelectedComponents(KSysObjCtx* context) override;
  bool IsBound() const override;
};

}  // namespace vam
