// The replica set's object: the replication service stopped around the restore of its files,
// and the non-authoritative restore marked for its next start.
#include "kfrsobjimp.h"

#include "kdfsobjimp.h"
#include "kvamline.h"
#include "sup++/kerror.h"
#include "sup++/win/kregistry.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kfrsobjimp";
constexpr uint32_t kTraceVamFrs = 234;
// The service runs on this machine.
constexpr char kLocalMachine[] = "";
constexpr unsigned long kAllAccess = 0xF003F;

}  // namespace

KFrsObjImp::KFrsObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KFrsObjImp::KFrsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KFrsObjImp") {}

KFrsObjImp::~KFrsObjImp() = default;

void KFrsObjImp::RestoreEnd(KSysObjCtx* context) {
  KVssObjImp::RestoreEnd(context);
  StartFrs();
}

void KFrsObjImp::RestoreBegin(KSysObjCtx* context) {
  const bool authoritative = IsAuthoritativeRestore(context, "KFrsObjImp::RestoreBegin");
  if (!IsWinpe()) {
    StopFrs();
    if (authoritative) {
      TraceLine(kTraceVamFrs, GetDerivedName(), " Performing authoritative restore of frs shares");
    } else {
      TraceLine(kTraceVamFrs, GetDerivedName(),
                " Performing non-authoritative restore of frs shares");
      MarkBurFlagsNonAuthoritative();
    }
  }
  KVssObjImp::RestoreBegin(context);
}

void KFrsObjImp::StopFrs() {
  static constexpr char kMethod[] = "KFrsObjImp::StopFrs";
  if (IsWinpe()) return;
  TraceLine(kTraceVamFrs, GetDerivedName(), " Stopping ntfrs service");
  try {
    const uint32_t status = SvcStopService(kLocalMachine, kService);
    if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  } catch (KB::KError const& error) {
    TraceLine(kTraceCritical, GetDerivedName(), " Failed to stop ntfrs service ", error);
    throw;
  }
}

void KFrsObjImp::StartFrs() {
  static constexpr char kMethod[] = "KFrsObjImp::StartFrs";
  if (IsWinpe()) return;
  TraceLine(kTraceVamFrs, GetDerivedName(), " Starting ntfrs service");
  try {
    const uint32_t status = SvcStartService(kLocalMachine, kService);
    if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  } catch (KB::KError const& error) {
    TraceLine(kTraceCritical, GetDerivedName(), " Failed to start ntfrs service ", error);
    throw;
  }
}

void KFrsObjImp::MarkBurFlagsNonAuthoritative() {
  if (IsWinpe()) return;
  TraceLine(kTraceVamFrs, GetDerivedName(), " Marking BurFlags for non-authoritative restore");
  KB::KRegistry key("KRegistry");
  try {
    key.Open(HKEY_LOCAL_MACHINE, KB::KString(kBurFlagsKey), 0, kAllAccess);
    key.SetValueDWORD(KB::KString(kBurFlags), kBurFlagsNonAuthoritative);
  } catch (KB::KError const& error) {
    TraceLine(kTraceCritical, GetDerivedName(),
              " Failed to update BurFlags for non-authoritative restore ", error);
    throw;
  }
  TraceLine(kTraceVamFrs, GetDerivedName(),
            " Successfully marked BurFlags for non-authoritative restore");
  key.Close();
}

}  // namespace vam
