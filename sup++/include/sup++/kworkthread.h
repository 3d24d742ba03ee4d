// Background work as one item of the kernel's work pool: Run executes once on a kernel work
// thread, with the start and stop of KThread.
#pragma once

#include <cstdint>

#include "sup++/kthread.h"

namespace KB {

class KB_EXPORT KWorkThread : public KThread {
 public:
  explicit KWorkThread(char const* name);
  // Waits until the run has ended.
  ~KWorkThread() override;

 protected:
  // Submits a work item named by the derived name, with no work handle kept.
  void StartInternal() override;

  static uint32_t EntryPoint(SVC_HANDLE work, uint32_t count, _tagVariant* args);
};

}  // namespace KB
