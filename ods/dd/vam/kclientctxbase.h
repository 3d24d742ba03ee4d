// What the writer, component and file-descriptor records ask of the client context that builds
// them: its kind, and whether its task was cancelled. The client context derives from it.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"

namespace vam {

enum : uint32_t {
  kContextListing = 0,
  kContextBackup = 1,
  kContextRestore = 2,
};

class KClientCtxBase : public KB::KBase {
 public:
  using KBase::KBase;
  virtual uint32_t GetKind() const = 0;
  // Raises 66 once the context's task was cancelled.
  virtual void CheckCancel() const = 0;
};

}  // namespace vam
