// The writer's object context: its writer found in the task's client context when it is made.
#include "kvssobjctx.h"

#include "kclientctx.h"
#include "kwriter.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kvssobjctx";

}  // namespace

KVssObjCtx::KVssObjCtx(KClientCtx* client, KSysObjImp* object,
                       KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task,
                       char const* name)
    : KSysObjCtx(client, object, task, name), m_instanceId(instanceId) {
  if (client == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KVssObjCtx::KVssObjCtx");
  }
  try {
    m_writer = client->FindWriterForInstanceId(m_instanceId);
  } catch (KB::KError const&) {
    // A restore's document may name writers this machine lacks; later steps allow for it.
    if (client->GetKind() == kContextRestore) return;
    Msg(kTraceVam, "KVssObjCtx Failed to find writer for instance id %s",
        static_cast<char const*>(m_instanceId.GetString()));
    throw;
  }
}

KVssObjCtx::~KVssObjCtx() = default;

KAsrObjCtx::KAsrObjCtx(KClientCtx* client, KSysObjImp* object,
                       KB::KWinUtil::KWinGuid const& instanceId, _tagODSTSK const* task,
                       char const* name)
    : KVssObjCtx(client, object, instanceId, task, name) {}

KAsrObjCtx::~KAsrObjCtx() = default;

}  // namespace vam
