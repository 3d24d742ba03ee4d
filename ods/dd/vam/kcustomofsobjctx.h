// The context of a custom connector's file-system object: the macros of its task that the
// connector's commands may name.
#pragma once

#include <memory>

#include "ksysobjctx.h"
#include "sup++/kmacromanager.h"

namespace vam {

class KCustomOfsObjCtx : public KSysObjCtx {
 public:
  // With a task record: "taskName" its task's name, "taskClassId" its task class id in
  // decimal. A name the record cannot give whole raises its status (CRITICAL).
  KCustomOfsObjCtx(KClientCtx* client, KSysObjImp* object, _tagODSTSK const* task = nullptr,
                   char const* name = "KCustomOfsObjCtx");
  ~KCustomOfsObjCtx() override;

  KB::KMacroManager& GetMacroManager() { return *m_macros; }

 private:
  std::unique_ptr<KB::KMacroManager> m_macros;
};

}  // namespace vam
