// Member of the process-wide global object that, when the global object goes, reports every
// class-library handle still present. It only reports; it releases nothing.
#pragma once

#include "sup++/kbase.h"

namespace KB {

class KB_EXPORT KHandleManager : public KBase {
 public:
  explicit KHandleManager(char const* traceName);
  ~KHandleManager() override;
  KHandleManager(KHandleManager const&) = delete;
  KHandleManager& operator=(KHandleManager const&) = delete;
};

}  // namespace KB
