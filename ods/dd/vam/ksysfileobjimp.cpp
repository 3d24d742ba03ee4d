// The system files object: the manager's table of system folders in "System Files", a backup
// on several streams and a restore always in place.
#include "ksysfileobjimp.h"

#include <memory>

#include "kbundlestreammanager.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "ksysobjtables.h"
#include "kvamline.h"
#include "ods/classdrv.h"
#include "vam_int.h"

namespace vam {

KSysFileObjImp::KSysFileObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                               KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KSysFileObjImp") {
  SetDefaultFilterEntries(kFilterEntries);
}

KSysFileObjImp::~KSysFileObjImp() = default;

uint32_t KSysFileObjImp::GetSequence() const {
  return kSequence;
}

void KSysFileObjImp::OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) {
  // The system files are read with the option on every version, not only before 5.3.
  object->value45 |= kOptionSystemFiles;
  object->counters[0] = 0;
  object->counters[1] = 0;
  std::unique_ptr<KHeaderManager> header = InstantiateHeaderManager(context, object);
  context->GetBundleManager().OpenStream(context, object, 0, header.release(), true, false);
  TraceLine(kTraceVam, GetDerivedName(), " Opening writer object ", GetName());
}

void KSysFileObjImp::RestoreFiles(KSysObjCtx* context, uint32_t, uint32_t) {
  KSysObjImp::RestoreFiles(context, kRestoreInPlace, kRestoreOpenMode);
}

void KSysFileObjImp::BackupBegin(KSysObjCtx* context) {
  const KB::KString component(kSystemFilesComponent);
  for (KExtraFile const& row : GetManager()->Tables().ExtraFiles()) {
    AddPathToComponent(context, component, row.directory, row.specification, row.subdirectories);
  }
  KVssObjImp::BackupBegin(context);
}

}  // namespace vam
