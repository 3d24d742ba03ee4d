// The copy-set calls the jobs hand over at load (dbsxcpyset_int.h).
#include <atomic>

#include "dbsxcpyset_int.h"
#include "sup/status.h"

namespace {

// Stays null until a table is handed over. Only the address is kept, so the table must outlive
// every later call.
constinit std::atomic<const DTB_COPY_SET_CALLS*> g_calls{nullptr};

}  // namespace

void PrvSetCopySetCalls(const DTB_COPY_SET_CALLS* calls) {
  // Pairs with the acquire loads below: a thread that sees the pointer also sees the table filled
  // in before the store.
  g_calls.store(calls, std::memory_order_release);
}

uint32_t PrvGetNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                           const _tagDTBPRP_QUEUE* queue, uint32_t time, uint32_t size,
                           char* name) {
  const DTB_COPY_SET_CALLS* calls = g_calls.load(std::memory_order_acquire);
  if (calls != nullptr) return calls->getNext(request, jobId, queue, time, size, name);
  // Without a table, success with an empty name means no copy set.
  if (name != nullptr && size != 0) name[0] = '\0';
  return SVC_OK;
}

uint32_t PrvUpdateNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                              const _tagDTBPRP_QUEUE* queue) {
  const DTB_COPY_SET_CALLS* calls = g_calls.load(std::memory_order_acquire);
  return calls != nullptr ? calls->updateNext(request, jobId, queue) : SVC_OK;
}
