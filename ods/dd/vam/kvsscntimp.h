// The container whose objects stand for shadow-copy writers, their instances or components:
// its binding mode, fixed when it is made, and the question whether one of its objects, or one
// of a writer's container below it, is bound to a writer instance.
#pragma once

#include <cstdint>

#include "ksyscntimp.h"
#include "sup++/win/kwinutil.h"

namespace vam {

class KVssCntImp : public KSysCntImp {
 public:
  enum : uint32_t {
    // How objects are bound to the listed writers.
    kBindNone = 0,
    kBindComponents = 1,
    kBindInstance = 2,
    kBindComponentPath = 3,
  };

  KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
             char const* traceName = "KVssCntImp");
  KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info, uint32_t mode,
             char const* traceName);
  ~KVssCntImp() override;

  uint32_t GetBindingMode() const { return m_bindingMode; }
  // A child that is not a writer's container is passed over after the debugger hook.
  virtual bool IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const;

 private:
  const uint32_t m_bindingMode;
};

}  // namespace vam
