// The domain directory's object: its place in the restore order and the refusal of a restore
// outside directory-services restore mode, with the operator's alert and its wait.
#include "kacdobjimp.h"

#include <atomic>

#include "kclientctx.h"
#include "kvssobjctx.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/win/kwinutil.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kacdobjimp";
constexpr char kRestoreBegin[] = "KAcdObjImp::RestoreBegin";

constexpr DirectoryAlertCalls kCatalogCalls = {EntRaiseAlert, EntGetAlertReply, EntCancelAlert};
std::atomic<DirectoryAlertCalls const*> g_calls{&kCatalogCalls};

// The code of a catalog status, traced under VAM_EXC as its error.
KB::KError Traced(uint32_t status) {
  try {
    Raise(kTraceVamExc, status, __LINE__, kSource, kRestoreBegin);
  } catch (KB::KError const& error) {
    return error;
  }
}

}  // namespace

void SetDirectoryAlertCalls(DirectoryAlertCalls const* calls) {
  g_calls.store(calls != nullptr ? calls : &kCatalogCalls);
}

KAcdObjImp::KAcdObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KAcdObjImp::KAcdObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KAcdObjImp") {}

KAcdObjImp::~KAcdObjImp() = default;

uint32_t KAcdObjImp::GetSequence() const {
  return kDirectorySequence;
}

void KAcdObjImp::RestoreFiles(KSysObjCtx* context, uint32_t, uint32_t) {
  KSysObjImp::RestoreFiles(context, kDirectoryRestoreInPlace, kDirectoryRestoreOpenMode);
}

void KAcdObjImp::RestoreBegin(KSysObjCtx* context) {
  KVssObjImp::RestoreBegin(context);
  CheckRestoreMode(context);
}

void KAcdObjImp::CheckRestoreMode(KSysObjCtx* context) {
  if (VssContext(context, kRestoreBegin)->GetWriter() == nullptr) return;
  if (KB::KWinUtil::IsActiveDirectoryRestoreMode()) return;
  if (SvcGetOEMDataEx()->editionCode == SVC_EDITION_ZEL) {
    Raise(kTraceVamExc, kStatusDirectoryRestoreRefused, __LINE__, kSource, kRestoreBegin);
  }
  AskOperator(context);
}

void KAcdObjImp::AskOperator(KSysObjCtx* context) {
  DirectoryAlertCalls const* calls = g_calls.load();
  SVC_HANDLE view = 0;
  _tagDTBALERT_RQU record{};
  record.code = kStatusDirectoryRestoreRefused;
  record.flags = kDirectoryAlertFlags;
  // The alert names the task's job and its host, this node.
  const uint64_t handle = context->GetTaskHandle();
  void* pinned = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, kHandleTask, handle, &pinned);
  if (status == SVC_OK) {
    auto* task = static_cast<_tagODSTSK*>(pinned);
    uint32_t jobClass = 0;
    status = OdsClsGetTaskJob(task, &jobClass, &view);
    if (status == SVC_OK) status = OdsClsGetTaskJobId(task, &record.objectIds[0]);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, kHandleTask, handle, &pinned));
  }
  if (status == SVC_OK) status = SvcGetNodeObjectIdEx(0, &record.objectIds[1]);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kRestoreBegin);
  SVC_HANDLE alert = 0;
  const uint32_t raised = calls->raise(view, &record, &alert);
  if (raised != SVC_OK) Raise(kTraceCritical, raised, __LINE__, kSource, kRestoreBegin);

  // Another process answers, so the reply is polled; a cancel ends the wait between two polls.
  KClientCtx* client = context->GetClientCtx();
  KContextWait wait(client, kDirectoryAlertWaitPoint, false);
  for (uint32_t poll = 0; poll < kDirectoryAlertPolls; ++poll) {
    try {
      client->CheckCancel();
      DTBALERT_RPL reply{};
      const uint32_t status = calls->reply(view, alert, &reply);
      if (status == SVC_OK) break;
      KB::KError error = Traced(status);
      if (status != kStatusAlertNoReply) throw error;
    } catch (KB::KError& error) {
      // A cancel stays what it is; every other failure ends the wait as critical.
      if (error.GetCcode() != kStatusCancelled) {
        error.SetMessageMask(static_cast<KB::TRACE_MESSAGE>(kTraceCritical));
      }
      SUP_IGNORE_STATUS(calls->cancel(view, alert));
      throw;
    }
    wait.Wait(kDirectoryAlertPollMs);
  }
  SUP_IGNORE_STATUS(calls->cancel(view, alert));
  Raise(kTraceCritical, kStatusDirectoryRestoreRefused, __LINE__, kSource, kRestoreBegin);
}

}  // namespace vam
