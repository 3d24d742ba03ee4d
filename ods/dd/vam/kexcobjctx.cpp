// The Exchange database object's context: its management-shell runner.
#include "kexcobjctx.h"

#include "kclientctx.h"
#include "kglobal.h"
#include "mgd/kpowershell.h"
#include "sup++/kglobalapi.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kexcobjctx";
constexpr char kLocalSnapIn[] = "Microsoft.Exchange.Management.PowerShell.E2010";

}  // namespace

// The remote shell of an Exchange container's configured account comes with that container;
// every runner made here is local.
KExcObjCtx::KExcObjCtx(KClientCtx* client, KSysObjImp* object,
                       KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task,
                       char const* name)
    : KVssObjCtx(client, object, instanceId, task, name) {
  static constexpr char kMethod[] = "KExcObjCtx::KExcObjCtx";
  KB::KGlobal* global = SvcGetGlobal();
  if (global == nullptr || client->Manager() == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  const unsigned long long manager = *client->Manager();
  m_powerShell.reset(global->GetMgdMgr().AllocatePowerShell(manager));
  m_powerShell->SetMessageMask(kTraceVamExchange);
  m_powerShell->SetPsSnapIn(KB::KString(kLocalSnapIn));
}

KExcObjCtx::~KExcObjCtx() = default;

KExcMBDBObjCtx::KExcMBDBObjCtx(KClientCtx* client, KSysObjImp* object,
                               KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task,
                               char const* name)
    : KExcObjCtx(client, object, instanceId, task, name) {}

KExcMBDBObjCtx::~KExcMBDBObjCtx() = default;

KExcPubFolderDBObjCtx::KExcPubFolderDBObjCtx(KClientCtx* client, KSysObjImp* object,
                                             KB::KWinUtil::KWinGuid const& instanceId,
                                             _tagODSTSK const* task, char const* name)
    : KExcObjCtx(client, object, instanceId, task, name) {}

KExcPubFolderDBObjCtx::~KExcPubFolderDBObjCtx() = default;

}  // namespace vam
