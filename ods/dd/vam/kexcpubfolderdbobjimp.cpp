// The public folder database object (kexcpubfolderdbobjimp.h).
#include "kexcpubfolderdbobjimp.h"

#include "kexcobjctx.h"

namespace vam {

namespace {

// Binds the shared Exchange database object to public folder databases: it makes their context and
// passes the base class's query and creation routines the public folder cmdlets, along with this
// file's source name and the calling method's name, so that a failure is reported under them.
constexpr char kSource[] = "ods/dd/vam/kexcpubfolderdbobjimp";

}  // namespace

KExcPubFolderDBObjImp::KExcPubFolderDBObjImp(KManager* manager, KSysCntImp* parent,
                                             ObjectEntry const& entry, KB::KString const& name)
    : KExcObjImp(manager, parent, entry, name, "KExcPubFolderDBObjImp") {}

KExcPubFolderDBObjImp::~KExcPubFolderDBObjImp() = default;

std::unique_ptr<KSysObjCtx> KExcPubFolderDBObjImp::CreateObjectCtx(KClientCtx* client,
                                                                   _tagODSTSK* task) {
  return std::make_unique<KExcPubFolderDBObjCtx>(client, this, GetInstanceId(), task,
                                                 "KExcPubFolderDBObjCtx");
}

uint32_t KExcPubFolderDBObjImp::GetStatus(KMgd::KPowerShell& shell, KB::KString const& identity) {
  return QueryStatus(shell, identity, "Get-PublicFolderDatabase", kSource,
                     "KExcPubFolderDBObjImp::GetStatus");
}

void KExcPubFolderDBObjImp::NewDatabase(KMgd::KPowerShell& shell, KB::KString const& name, uint32_t,
                                        KB::KString databaseFolder, KB::KString logFolder) {
  // The kind is dropped and the recovery flag is fixed at false, so a request for a recovery
  // database has to be refused before this call; here it would just make an ordinary database.
  CreateDatabase(shell, name, false, databaseFolder, logFolder, "New-PublicFolderDatabase",
                 "Set-PublicFolderDatabase", kSource, "KExcPubFolderDBObjImp::NewDatabase");
}

}  // namespace vam
