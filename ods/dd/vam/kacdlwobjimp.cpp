// The lightweight directory's object: the components it hands to the client context.
#include "kacdlwobjimp.h"

#include "kclientctx.h"
#include "kwriter.h"

namespace vam {

KAcdLwObjImp::KAcdLwObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                           KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KAcdLwObjImp::~KAcdLwObjImp() = default;

void KAcdLwObjImp::AddComponent(KSysObjCtx* context, KComponentRef const& component) {
  KWriter const* writer = WriterOf(context, "KAcdLwObjImp::AddComponent");
  KClientCtx* client = context->GetClientCtx();
  if (client->GetKind() != kContextBackup) return;
  client->AddComponent(writer, component);
  for (auto const& descriptor : component->GetFiles()) {
    context->AddSelectedVolume(descriptor->GetVolume());
  }
}

}  // namespace vam
