// The job cancel timer: one question to the data stream per tick.
#include "kjobcanceltimer.h"

#include "kclientctx.h"
#include "ods/classdrv.h"

namespace vam {

namespace {

// Asks for the task's flags; a paused task keeps the question until it goes on or is cancelled.
constexpr uint32_t kAskTaskFlags = 1;

}  // namespace

KJobCancelTimer::KJobCancelTimer(char const* name) : KTimer(kCancelPollMs, true, name) {}

KJobCancelTimer::~KJobCancelTimer() {
  Stop(true);
}

void KJobCancelTimer::SetClientCtx(KClientCtx* context) {
  m_context.store(context);
}

void KJobCancelTimer::Run() {
  if (IsTerminated()) return;
  KClientCtx* const context = m_context.load();
  if (context == nullptr) return;
  const uint64_t task = context->TaskHandle();
  if (task == 0 || context->IsCancelled()) return;
  // A task the data stream cannot find or answer for counts as cancelled; the cancel wakes the
  // context's waiters.
  if (OdsClsCheckTaskCancelByHandle(task, kAskTaskFlags) != SVC_OK) context->SetCancelled();
}

}  // namespace vam
