// The base of the objects that back up plain files and folders rather than a writer's
// component: their backup works on several files at once over several bundle streams.
#pragma once

#include <cstdint>

#include "ksysobjimp.h"
#include "sup/base.h"

struct _tagODSTSK;

namespace vam {

enum : uint32_t {
  // Trace class of the file-system objects' own lines.
  kTraceVamOfs = 235,
};

class KSysObjCtx;

// The data stream's task record of an object context, pinned for a scope; null for a context
// without a task. A task that cannot be pinned raises its status (CRITICAL).
class KOfsTaskRecord {
 public:
  explicit KOfsTaskRecord(KSysObjCtx const& context);
  ~KOfsTaskRecord();
  KOfsTaskRecord(KOfsTaskRecord const&) = delete;
  KOfsTaskRecord& operator=(KOfsTaskRecord const&) = delete;
  _tagODSTSK* Get() const { return m_task; }

 private:
  SVC_HANDLE m_handle;
  _tagODSTSK* m_task = nullptr;
};

class KOfsObjImp : public KSysObjImp {
 public:
  static constexpr uint32_t kOfsSequence = 2;

  KOfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name, char const* traceName = "KOfsObjImp");
  ~KOfsObjImp() override;

  uint32_t GetSequence() const override;
  // Several streams at once; files that fail to open or save fail the object.
  void OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) override;

 protected:
  // The open step of both file-system objects; `skipFailedFiles` makes a stream record such a
  // file and go on.
  void OpenSeveralStreams(KSysObjCtx* context, _tagODSOBJECT* object, bool skipFailedFiles);
};

}  // namespace vam
