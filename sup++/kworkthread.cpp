// Background work as one item of the kernel's work pool.
#include "sup++/kworkthread.h"

#include "sup/status.h"
#include "sup/work.h"

namespace KB {

KWorkThread::KWorkThread(char const* name) : KThread(name) {}

KWorkThread::~KWorkThread() {
  Stop();
}

// Without a place for the handle the kernel lets the item go at once, so nothing is left to
// release when it ends.
void KWorkThread::StartInternal() {
  _tagVariant self = SelfVariant();
  uint32_t status = SvcSubmitWork(EntryPoint, GetDerivedName(), 0, 1, &self, nullptr);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "StartInternal");
}

uint32_t KWorkThread::EntryPoint(SVC_HANDLE, uint32_t count, _tagVariant* args) {
  return KThread::EntryPoint(count, args);
}

}  // namespace KB
