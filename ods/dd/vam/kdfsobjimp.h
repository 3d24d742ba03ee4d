// The replicated folder's object of the distributed file system replication writer. Its restore
// is the writer's own unless the job asks for an authoritative restore, which every component of
// the writer is then told through its restore options before any file is written.
#pragma once

#include <cstdint>

#include "kvssobjimp.h"

namespace vam {

enum : uint32_t {
  // The job's data-stream options word: an authoritative restore of replicated folders.
  kJobOptionAuthoritative = 0x40000,
};

// Whether the task of the context asks for an authoritative restore; a task that cannot be
// pinned or read raises its status (CRITICAL).
bool IsAuthoritativeRestore(KSysObjCtx* context, char const* method);

class KDfsObjImp : public KVssObjImp {
 public:
  // The writer's components are told this, quotes included.
  static constexpr char kAuthoritativeOption[] = "\"Authoritative\"=\"All\"";

  KDfsObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
             KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KDfsObjImp");
  // Of its table entry, as the class factory makes it.
  KDfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name);
  ~KDfsObjImp() override;

  // Only the authoritative option, on each component of the context's writer in the writer's
  // order (none without a writer); nothing at all without the job's flag. The base's restore
  // begin is left out either way.
  void RestoreBegin(KSysObjCtx* context) override;
};

}  // namespace vam
