// The copy sets of backup jobs as the queue and rotation reach them: which set a run copies
// into is the jobs' copy scheduling (dbsxcpysched.cpp, dbsxcpy_int.h), which hands its calls
// over when the module loads.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/schedule.h"

enum : uint32_t {
  DTB_CPY_TRACE = 109,
};

// Each as PrvBkpCpyGetNextCopySet and PrvBkpCpyUpdateNextCopySet say (database lock held).
struct DTB_COPY_SET_CALLS {
  uint32_t (*getNext)(const _tagDTBRQU* request, const SVC_GUID* jobId,
                      const _tagDTBPRP_QUEUE* queue, uint32_t time, uint32_t size, char* name);
  uint32_t (*updateNext)(const _tagDTBRQU* request, const SVC_GUID* jobId,
                         const _tagDTBPRP_QUEUE* queue);
};
void PrvSetCopySetCalls(const DTB_COPY_SET_CALLS* calls);

// The next copy set of the job for a run at `time` under the queue record: empty when the
// policy names none, or no calls were handed over.
[[nodiscard]] uint32_t PrvGetNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                         const _tagDTBPRP_QUEUE* queue, uint32_t time,
                                         uint32_t size, char* name);
// Stores the next copy set for the run the set information names; the job's own schedule when
// `queue` is null. 0 when no calls were handed over.
[[nodiscard]] uint32_t PrvUpdateNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                            const _tagDTBPRP_QUEUE* queue);
