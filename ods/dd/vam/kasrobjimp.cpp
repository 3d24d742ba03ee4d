// The automated-system-recovery object: the boot loader's files in "BCD", and a restore that
// only Windows PE runs, below the restored boot drive.
#include "kasrobjimp.h"

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kglobal.h"
#include "kvssobjctx.h"
#include "kvsstext.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kasrobjimp";
constexpr char kBootComponent[] = "BCD";
constexpr char const* kBootFiles[] = {"bootmgr", "ndldr", "boot.ini"};
#if KR_VAM_VSS == 51
// The line the refusal outside the recovery environment names, as the older build has always
// reported it.
constexpr unsigned kOutsideRecoveryLine = 336;
#endif

// Where a restored file goes: the restored system's boot drive in Windows PE, else the boot
// volume, without a closing separator.
KB::KString TargetRoot() {
  if (IsWinpe()) return RemoveSep(SvcGetGlobal()->GetWinpeUtil().GetRestoredBootDrive());
  return RemoveSep(KB::KWinUtil::GetBootVolume());
}

}  // namespace

KAsrObjImp::KAsrObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KAsrObjImp") {}

KAsrObjImp::~KAsrObjImp() = default;

std::unique_ptr<KSysObjCtx> KAsrObjImp::CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) {
  return std::make_unique<KAsrObjCtx>(client, this, GetInstanceId(), task, "KAsrObjCtx");
}

void KAsrObjImp::RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) {
  if (!IsWinpe()) {
#if KR_VAM_VSS == 51
    Raise(kTraceCritical, kStatusRestoreOutsideWinpe, kOutsideRecoveryLine, kSource,
          "KAsrObjImp::RestoreFiles");
#else
    Raise(kTraceCritical, kStatusRestoreOutsideWinpe, __LINE__, kSource,
          "KAsrObjImp::RestoreFiles");
#endif
  }
  KSysObjImp::RestoreFiles(context, alternate, openMode);
}

void KAsrObjImp::OnFileHeader(KSysObjCtx* context, KVamHeader&, uint32_t alternate,
                              uint32_t openMode) {
  const KB::KString root = TargetRoot();
  // Windows PE makes no transaction: the handle stays the invalid one there.
  void* transaction = static_cast<HANDLE>(context->GetTransaction());
  context->GetBundleManager().SubmitFileBegin(alternate, openMode, &root, transaction);
}

void KAsrObjImp::BackupBegin(KSysObjCtx* context) {
  const KB::KString volume = AppendSep(KB::KWinUtil::GetBootVolume());
  for (char const* file : kBootFiles) {
    AddPathToComponent(context, KB::KString(kBootComponent), volume + KB::KString(file));
  }
  KVssObjImp::BackupBegin(context);
}

void KAsrObjImp::AddSelectedComponents(KSysObjCtx* context) {
  if (IsWinpe() || context->GetClientCtx()->GetKind() != kContextBackup) return;
  KVssObjImp::AddSelectedComponents(context);
}

bool KAsrObjImp::IsBound() const {
  return IsWinpe() || KVssObjImp::IsBound();
}

}  // namespace vam
