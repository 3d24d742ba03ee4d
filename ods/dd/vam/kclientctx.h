// The shadow-copy client context of one task (or of the manager's listing, task 0): what the
// manager keeps per task. A cancelled context is one the manager is tearing down at shutdown;
// waits of its shadow-copy operations read the flag from other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup++/kbase.h"

namespace vam {

class KManager;

class KClientCtx : public KB::KBase {
 public:
  KClientCtx(KManager* manager, uint64_t task, char const* name = "KClientCtx")
      : KBase(name, true), m_manager(manager), m_task(task) {}

  KManager* Manager() const { return m_manager; }
  uint64_t TaskHandle() const { return m_task; }
  void SetCancelled() { m_cancelled.store(true); }
  bool IsCancelled() const { return m_cancelled.load(); }

 private:
  KManager* m_manager;
  uint64_t m_task;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace vam
