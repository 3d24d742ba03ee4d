// The replica set's object of the file replication service ("ntfrs"). The service is stopped
// before the set's files are restored and started again at the restore's end; a restore that is
// not authoritative is marked in the service's parameters ("BurFlags" 210), so the service takes
// the set's contents from its partners when it starts. In Windows PE nothing of the service or
// of the live registry is touched.
#pragma once

#include <cstdint>

#include "kvssobjimp.h"

namespace vam {

class KFrsObjImp : public KVssObjImp {
 public:
  static constexpr char kService[] = "ntfrs";
  static constexpr char kBurFlagsKey[] =
      "System\\CurrentControlSet\\Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup";
  static constexpr char kBurFlags[] = "BurFlags";
  // The value that asks for a non-authoritative restore at the service's next start.
  static constexpr uint32_t kBurFlagsNonAuthoritative = 210;

  KFrsObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
             KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KFrsObjImp");
  // Of its table entry, as the class factory makes it.
  KFrsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name);
  ~KFrsObjImp() override;

  // The base's, then the service started.
  void RestoreEnd(KSysObjCtx* context) override;
  // The service stopped and, for a restore that is not authoritative, BurFlags set; then the
  // base's restore begin, in Windows PE too. A failed stop leaves BurFlags as it was.
  void RestoreBegin(KSysObjCtx* context) override;

  void StopFrs();
  void StartFrs();
  void MarkBurFlagsNonAuthoritative();
};

}  // namespace vam
