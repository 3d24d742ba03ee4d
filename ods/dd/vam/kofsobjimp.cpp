// The file-system objects' base (kofsobjimp.h).
#include "kofsobjimp.h"

#include <memory>

#include "kbundlestreammanager.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "ods/classdrv.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

// Pins the task record behind an object context for a scope, and opens a file-system object's
// backup as several bundle streams through the context's bundle manager, with a header manager
// made for that open.
KOfsTaskRecord::KOfsTaskRecord(KSysObjCtx const& context) : m_handle(context.GetTaskHandle()) {
  if (m_handle == 0) return;
  void* record = nullptr;
  const uint32_t status = SvcGetPointerEx(nullptr, 0, kHandleTask, m_handle, &record);
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, "ods/dd/vam/kofsobjimp", "KOfsTaskRecord");
  }
  m_task = static_cast<_tagODSTSK*>(record);
}

KOfsTaskRecord::~KOfsTaskRecord() {
  // A context without a task leaves m_task null, so there is nothing to put back. A failing put is
  // dropped here, as a destructor must not throw.
  if (m_task == nullptr) return;
  void* record = m_task;
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, kHandleTask, m_handle, &record));
}

KOfsObjImp::KOfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name, char const* traceName)
    : KSysObjImp(manager, parent, entry, static_cast<char const*>(name), traceName) {}

KOfsObjImp::~KOfsObjImp() = default;

uint32_t KOfsObjImp::GetSequence() const {
  return kOfsSequence;
}

void KOfsObjImp::OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) {
  OpenSeveralStreams(context, object, false);
}

void KOfsObjImp::OpenSeveralStreams(KSysObjCtx* context, _tagODSOBJECT* object,
                                    bool skipFailedFiles) {
  // Both counters start from zero before any stream is opened.
  object->counters[0] = 0;
  object->counters[1] = 0;
  std::unique_ptr<KHeaderManager> header = InstantiateHeaderManager(context, object);
  // release() gives up ownership of the header manager with this call, so this function no longer
  // frees it.
  context->GetBundleManager().OpenStream(context, object, 0, header.release(), true,
                                         skipFailedFiles);
}

}  // namespace vam
