// The Exchange database object's context: its management-shell runner.
#include "kexcobjctx.h"

#include "kclientctx.h"
#include "kexccntimp.h"
#include "ksysobjimp.h"
#include "mgd/kpowershell.h"
#include "sup/secret.h"

namespace vam {

// The runner connects with the account of the object's Exchange container, set by the
// container's configuration; an object outside such a container runs the local shell.
KExcObjCtx::KExcObjCtx(KClientCtx* client, KSysObjImp* object,
                       KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task,
                       char const* name)
    : KVssObjCtx(client, object, instanceId, task, name) {
  auto const* container =
      object != nullptr ? dynamic_cast<KExcCntImp const*>(object->GetParent()) : nullptr;
  m_powerShell = container != nullptr
                     ? container->NewShell()
                     : KExcCntImp::NewShell(client->Manager(), KB::KString(), PrvSecret());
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
