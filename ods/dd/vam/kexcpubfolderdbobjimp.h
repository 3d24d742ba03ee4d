// The object of one public folder database: the public folder cmdlets of the management shell;
// it has no recovery database, so a restore of kind 1 is refused.
#pragma once

#include "kexcobjimp.h"

namespace vam {

class KExcPubFolderDBObjImp : public KExcObjImp {
 public:
  // Of its table entry, as the class factory makes it; the name is the database's.
  KExcPubFolderDBObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                        KB::KString const& name);
  ~KExcPubFolderDBObjImp() override;

  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override;
  uint32_t GetStatus(KMgd::KPowerShell& shell, KB::KString const& identity) override;
  // The kind is not used: never "-Recovery".
  void NewDatabase(KMgd::KPowerShell& shell, KB::KString const& name, uint32_t kind,
                   KB::KString databaseFolder, KB::KString logFolder) override;
};

}  // namespace vam
