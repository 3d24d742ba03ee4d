// The object of one mailbox database: the mailbox cmdlets of the management shell, and a
// recovery database ("<name> - Recovery") as the target of a restore of kind 1.
#pragma once

#include "kexcobjimp.h"

namespace vam {

class KExcMBDBObjImp : public KExcObjImp {
 public:
  // Of its table entry, as the class factory makes it; the name is the database's.
  KExcMBDBObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                 KB::KString const& name);
  ~KExcMBDBObjImp() override;

  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override;
  uint32_t GetStatus(KMgd::KPowerShell& shell, KB::KString const& identity) override;
  // "-Recovery" for kind 1.
  void NewDatabase(KMgd::KPowerShell& shell, KB::KString const& name, uint32_t kind,
                   KB::KString databaseFolder, KB::KString logFolder) override;
  KB::KString GetTargetDBName(KExcObjCtx* context, KComponentRef const& component,
                              KExcRestoreRecord const& record) override;
};

}  // namespace vam
