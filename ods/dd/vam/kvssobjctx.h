// The object context of an object that stands for a shadow-copy writer: the writer instance it
// was bound to and that writer of the task's client context. The system-recovery object's
// context adds nothing to it.
#pragma once

#include "ksysobjctx.h"
#include "sup++/win/kwinutil.h"

namespace vam {

class KWriter;

class KVssObjCtx : public KSysObjCtx {
 public:
  // The writer is looked up in the client context, which is required (36 without one). Not
  // found: during a restore the writer stays null; otherwise the lookup's error (64) leaves
  // the constructor after "Failed to find writer for instance id ".
  KVssObjCtx(KClientCtx* client, KSysObjImp* object, KB::KWinUtil::KWinGuid const& instanceId,
             _tagODSTSK const* task = nullptr, char const* name = "KVssObjCtx");
  ~KVssObjCtx() override;

  KB::KWinUtil::KWinGuid const& GetInstanceId() const { return m_instanceId; }
  // Null when the restore's document named a writer this machine does not have; the client
  // context owns it.
  KWriter* GetWriter() const { return m_writer; }

 private:
  KB::KWinUtil::KWinGuid m_instanceId;
  KWriter* m_writer = nullptr;
};

class KAsrObjCtx : public KVssObjCtx {
 public:
  KAsrObjCtx(KClientCtx* client, KSysObjImp* object, KB::KWinUtil::KWinGuid const& instanceId,
             _tagODSTSK const* task = nullptr, char const* name = "KAsrObjCtx");
  ~KAsrObjCtx() override;
};

}  // namespace vam
