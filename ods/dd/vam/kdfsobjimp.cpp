// The replicated folder's object: the authoritative restore option on its writer's components.
#include "kdfsobjimp.h"

#include "kclientctx.h"
#include "kvamline.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kdfsobjimp";
constexpr uint32_t kTraceVamDfs = 233;

}  // namespace

bool IsAuthoritativeRestore(KSysObjCtx* context, char const* method) {
  const uint64_t handle = context->GetTaskHandle();
  void* pinned = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, kHandleTask, handle, &pinned);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, method);
  uint8_t options[kJobOptionsBytes]{};
  status = OdsClsGetJobOptions(static_cast<_tagODSTSK*>(pinned), sizeof options, options);
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, kHandleTask, handle, &pinned));
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, method);
  return (bytes::GetU32(options + kJobOptionsWordAt) & kJobOptionAuthoritative) != 0;
}

KDfsObjImp::KDfsObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KDfsObjImp::KDfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KDfsObjImp") {}

KDfsObjImp::~KDfsObjImp() = default;

void KDfsObjImp::RestoreBegin(KSysObjCtx* context) {
  static constexpr char kMethod[] = "KDfsObjImp::RestoreBegin";
  if (!IsAuthoritativeRestore(context, kMethod)) return;
  TraceLine(kTraceVamDfs, GetDerivedName(), " Performing authoritative restore of dfs shares");
  KWriter const* writer = VssContext(context, kMethod)->GetWriter();
  if (writer == nullptr) return;
  KClientCtx* client = context->GetClientCtx();
  for (KComponentRef const& component : writer->GetComponents()) {
    client->SetRestoreOptions(component, KB::KString(kAuthoritativeOption));
  }
}

}  // namespace vam
