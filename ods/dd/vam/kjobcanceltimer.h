// The job cancel timer of a client context: every ten seconds of the kernel clock it asks the
// data stream whether the context's task was cancelled, so work that never talks to the data
// stream still stops. The question goes to another process's task, so it stays a poll.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup++/ktimer.h"

namespace vam {

class KClientCtx;

class KJobCancelTimer : public KB::KTimer {
 public:
  // The first check comes one interval after the start.
  explicit KJobCancelTimer(char const* name);
  ~KJobCancelTimer() override;
  KJobCancelTimer(KJobCancelTimer const&) = delete;
  KJobCancelTimer& operator=(KJobCancelTimer const&) = delete;

  // Not owned; set before the start.
  void SetClientCtx(KClientCtx* context);
  // One check: nothing once terminated, without a task or once the context is cancelled; any
  // answer but 0 cancels the context.
  void Run() override;

 private:
  std::atomic<KClientCtx*> m_context{nullptr};
};

}  // namespace vam
