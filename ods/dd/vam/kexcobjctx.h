// The context of an Exchange database object: the PowerShell runner its steps run the
// management shell through, and the names and places of the database at backup time and of
// the restore's target, which the database objects fill and read.
#pragma once

#include <memory>

#include "kvssobjctx.h"
#include "sup++/kstring.h"

namespace KMgd {
class KPowerShell;
}

namespace vam {

class KExcObjCtx : public KVssObjCtx {
 public:
  // Takes a runner of the managed-code driver for the client context's manager (its errors
  // leave the constructor); the runner traces under VAM_EXCHANGE and connects as the object's
  // Exchange container says (KExcCntImp::NewShell).
  KExcObjCtx(KClientCtx* client, KSysObjImp* object, KB::KWinUtil::KWinGuid const& instanceId,
             _tagODSTSK const* task = nullptr, char const* name = "KExcObjCtx");
  ~KExcObjCtx() override;

  KMgd::KPowerShell& GetPowerShell() { return *m_powerShell; }

  KB::KString m_targetDatabaseFilePath;
  KB::KString m_targetDatabaseFolder;
  KB::KString m_targetLogFolder;
  KB::KString m_targetLogFilePrefix;
  KB::KString m_targetDatabaseName;
  KB::KString m_targetDatabaseGuid;
  KB::KString m_backupDatabaseLocation;
  KB::KString m_backupDatabaseFileName;
  KB::KString m_backupLogPath;
  KB::KString m_logBaseName;
  KB::KString m_databaseName;
  KB::KString m_backupDatabaseGuid;

 private:
  std::unique_ptr<KMgd::KPowerShell> m_powerShell;
};

class KExcMBDBObjCtx : public KExcObjCtx {
 public:
  KExcMBDBObjCtx(KClientCtx* client, KSysObjImp* object, KB::KWinUtil::KWinGuid const& instanceId,
                 _tagODSTSK const* task = nullptr, char const* name = "KExcMBDBObjCtx");
  ~KExcMBDBObjCtx() override;
};

class KExcPubFolderDBObjCtx : public KExcObjCtx {
 public:
  KExcPubFolderDBObjCtx(KClientCtx* client, KSysObjImp* object,
                        KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task = nullptr,
                        char const* name = "KExcPubFolderDBObjCtx");
  ~KExcPubFolderDBObjCtx() override;
};

}  // namespace vam
