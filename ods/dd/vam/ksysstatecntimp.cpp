// The system-state container (ksysstatecntimp.h).
#include "ksysstatecntimp.h"

#include "dtb++/kentcontext.h"
#include "dtb++/kentpath.h"
#include "dtb/records.h"
#include "kwriter.h"
#include "ods/classdrv.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/ksysstatecntimp";
constexpr char kMethod[] = "KSysStateCntImp::RestoreSelection";
// Either selection bit of a catalog record's attribute word.
constexpr uint32_t kSelectionBits = 0x4000000 | 0x8000000;

SVC_HANDLE TaskView(_tagODSTSK* task) {
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  const uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  return view;
}

}  // namespace

KSysStateCntImp::KSysStateCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindInstance, "KSysStateCntImp") {}

KSysStateCntImp::~KSysStateCntImp() = default;

uint32_t KSysStateCntImp::GetBundleType() const {
  return kBundleType;
}

void KSysStateCntImp::RestoreSelection(_tagODSTSK* task) {
  if (!IsRecordAvailable()) return;
  const SVC_HANDLE view = TaskView(task);
  _tagDTBOBJECT own{};
  try {
    const DTB::KEntView ownView(view, "KEntView");
    own = GetEntPath(ownView).GetObject(ownView, true, 0);
  } catch (KB::KError const&) {
    return;
  }
  if ((own.flags & kSelectionBits) == 0) return;
  // The same place with the older class: where there is no such place or no record at it,
  // nothing is selected there.
  bool selectedThere = false;
  const DTB::KEntView otherView(view, "KEntView");
  DTB::KEntPath path = GetEntPath(otherView);
  const unsigned int at = path.FindComponentIndex(0, kClassContainer, KB::KString());
  if (at != DTB::KEntPath::NOT_FOUND) {
    _tagDTBCOMP component = path.GetComponent(at);
    component.classId = kClassLegacySystemState;
    path.SetComponent(at, component);
    try {
      selectedThere = (path.GetObject(otherView, true, 0).flags & kSelectionBits) != 0;
    } catch (KB::KError const&) {
    }
  }
  if (selectedThere) Raise(kTraceVamExc, kStatusSelectedTwice, __LINE__, kSource, kMethod);
  KVssCntImp::RestoreSelection(task);
}

KB::KString KSysStateCntImp::GetWriterObjectName(KWriter const& writer) const {
  return GetManager()->Factory().FindWriterEntry(writer.GetWriterId()).name;
}

}  // namespace vam
