// The mailbox database object (kexcmbdbobjimp.h).
#include "kexcmbdbobjimp.h"

#include "kexcobjctx.h"

namespace vam {

namespace {

// Fits the shared Exchange database logic to mailbox databases. The base class runs the status
// query and the creation steps, while the methods here supply the mailbox cmdlet names, the source
// and method reported in errors, and a mailbox context for each task. A restore into a recovery
// database gets its target name here; other kinds are left to the base class.
constexpr char kSource[] = "ods/dd/vam/kexcmbdbobjimp";

}  // namespace

KExcMBDBObjImp::KExcMBDBObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                               KB::KString const& name)
    : KExcObjImp(manager, parent, entry, name, "KExcMBDBObjImp") {}

KExcMBDBObjImp::~KExcMBDBObjImp() = default;

std::unique_ptr<KSysObjCtx> KExcMBDBObjImp::CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) {
  return std::make_unique<KExcMBDBObjCtx>(client, this, GetInstanceId(), task, "KExcMBDBObjCtx");
}

uint32_t KExcMBDBObjImp::GetStatus(KMgd::KPowerShell& shell, KB::KString const& identity) {
  return QueryStatus(shell, identity, "Get-MailboxDatabase", kSource, "KExcMBDBObjImp::GetStatus");
}

void KExcMBDBObjImp::NewDatabase(KMgd::KPowerShell& shell, KB::KString const& name, uint32_t kind,
                                 KB::KString databaseFolder, KB::KString logFolder) {
  CreateDatabase(shell, name, kind == kExcRestoreIntoRecovery, databaseFolder, logFolder,
                 "New-MailboxDatabase", "Set-MailboxDatabase", kSource,
                 "KExcMBDBObjImp::NewDatabase");
}

KB::KString KExcMBDBObjImp::GetTargetDBName(KExcObjCtx* context, KComponentRef const& component,
                                            KExcRestoreRecord const& record) {
  // An object named "DB1" yields "DB1 - Recovery". This must be answered before the base method is
  // called, because that one raises SVC_BAD_ARGUMENT for this kind.
  if (record.kind == kExcRestoreIntoRecovery) return GetName() + " - " + "Recovery";
  return KExcObjImp::GetTargetDBName(context, component, record);
}

}  // namespace vam
