// Asynchronous file operation queues: a FIFO of copies and deletions per queue, worked through
// by the queue's service thread, which stops on a failure until the caller has seen it.
#include "sup/fileq.h"

#include <atomic>
#include <cstring>

#include "file_int.h"
#include "fileq_int.h"
#include "handle_int.h"
#include "semaphore_int.h"
#include "sup/copy.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/variant.h"

namespace {

constexpr const char* kQueueTag = "Sup: Async file operation queue";
constexpr const char* kEntryTag = "Sup: Async file operation entry";

// The queue record behind an ASYNC_CONTEXT handle. The queue lock is the only lock of this
// component; it is never held while an operation runs or while the thread is waited for.
struct _tagASYNCCTX {
  SVC_LIST entries SUP_GUARDED_BY(lockRecord);
  SVC_ASYNC_ENTRY failed SUP_GUARDED_BY(lockRecord);  // result 0: the queue is running
  // Changed by atomic increments, set to 0 by a reset under the queue lock.
  uint32_t added;
  uint32_t processed;

  SVC_HANDLE lock;
  SVC_SEMAPHORE* lockRecord;
  SVC_SERVICE_THREAD thread;
};
using AsyncQueue = _tagASYNCCTX;

std::atomic_ref<uint32_t> Counter(uint32_t& counter) {
  return std::atomic_ref<uint32_t>(counter);
}

// The lock is a valid mutex of the queue's own for the queue's whole life, so locking fails
// only on misuse; its status carries nothing a caller could act on.
class SUP_SCOPED_CAPABILITY QueueLock {
 public:
  explicit QueueLock(AsyncQueue* queue) SUP_ACQUIRE(queue->lockRecord) : queue_(queue) {
    PrvLockResourceOrDie(queue_->lock, queue_->lockRecord);
  }
  ~QueueLock() SUP_RELEASE() { PrvUnlockResourceOrDie(queue_->lock, queue_->lockRecord); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  AsyncQueue* queue_;
};

using PinnedQueue = PrvPinned<AsyncQueue, HANDLE_TYPE_ASYNC_CONTEXT>;

void FreeWaitingEntries(AsyncQueue* queue) SUP_REQUIRES(queue->lockRecord) {
  SUP_IGNORE_STATUS(SvcReleaseLockedList(&queue->entries));
}

void ClearFailedEntry(AsyncQueue* queue) SUP_REQUIRES(queue->lockRecord) {
  std::memset(&queue->failed, 0, sizeof queue->failed);
}

SVC_ASYNC_ENTRY* TakeNextEntry(AsyncQueue* queue) {
  QueueLock hold(queue);
  void* item = nullptr;
  if (SvcGetItemFromLockedList(&queue->entries, &item) != SVC_OK) return nullptr;
  return static_cast<SVC_ASYNC_ENTRY*>(item);
}

uint32_t RunOperation(const SVC_ASYNC_ENTRY& entry) {
  switch (entry.operation) {
    case SVC_ASYNC_COPY:
      return SvcCopyFile(PATH_MAP_NONE, entry.sourcePath, PATH_MAP_NONE, entry.destinationPath);
    case SVC_ASYNC_DELETE:
      return SvcDeleteFile(PATH_MAP_NONE, entry.sourcePath);
    case SVC_ASYNC_COPY_BENEATH:
      return PrvCopyFileBeneath(static_cast<PATH_MAP>(entry.sourceMap), entry.sourcePath,
                                static_cast<PATH_MAP>(entry.destinationMap), entry.destinationPath,
                                0);
    default:
      return SVC_OK;
  }
}

// A failure without the continue flag parks the thread until a resume, reset or release
// clears the failed entry. Each of them signals the thread's wake-up event afterwards; a
// wake-up taken here for an add is not lost, since the thread drains the whole list next.
// The failed entry is set in the same step as the count is raised, so that the completion
// test never sees the count reached before the failure is there.
void FinishEntry(AsyncQueue* queue, const SVC_ASYNC_ENTRY& entry) {
  if (entry.result == SVC_OK || entry.continueOnError != 0) {
    Counter(queue->processed).fetch_add(1);
    return;
  }
  {
    QueueLock hold(queue);
    queue->failed = entry;
    queue->failed.links = {};
    Counter(queue->processed).fetch_add(1);
  }
  for (;;) {
    {
      QueueLock hold(queue);
      if (queue->failed.result == SVC_OK) return;
    }
    if (SvcWaitForEventEx(queue->thread.wakeUpEvent, queue->thread.event) != SVC_OK) return;
  }
}

void DrainQueue(AsyncQueue* queue) {
  while (SVC_ASYNC_ENTRY* entry = TakeNextEntry(queue)) {
    entry->result = RunOperation(*entry);
    FinishEntry(queue, *entry);
    SUP_IGNORE_STATUS(SvcReleaseMemory(entry));
  }
}

uint32_t QueueThread(uint32_t /*argumentCount*/, SVC_VARIANT* arguments) {
  auto* queue = static_cast<AsyncQueue*>(arguments[0].value.pointer);
  SUP_IGNORE_STATUS(SvcSetPriority(SVC_PRIORITY_HIGHEST));
  while (SvcWaitForService(&queue->thread) == SVC_OK) DrainQueue(queue);
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&queue->thread));
  return SVC_OK;
}

// The native path of a queued operation: taken as it is with map 0 or for a copy beneath,
// else appended to the map's directory as an entry.
uint32_t ResolvePath(uint32_t operation, PATH_MAP map, const char* path, char* buffer) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  if (map == PATH_MAP_NONE || operation == SVC_ASYNC_COPY_BENEATH) {
    if (std::strlen(path) >= SVC_PATH_BYTES) return SVC_BUFFER_TOO_SMALL;
    std::strcpy(buffer, path);
    return SVC_OK;
  }
  uint32_t status = SvcGetPathMap(map, SVC_PATH_BYTES, buffer);
  if (status != SVC_OK) return status;
  return SvcAppendPathEntry(path, SVC_PATH_BYTES, buffer);
}

uint32_t FillEntry(SVC_ASYNC_ENTRY* entry, uint32_t operation, uint32_t continueOnError,
                   PATH_MAP sourceMap, const char* sourcePath, PATH_MAP destinationMap,
                   const char* destinationPath) {
  std::memset(entry, 0, sizeof *entry);
  uint32_t status = ResolvePath(operation, sourceMap, sourcePath, entry->sourcePath);
  if (status != SVC_OK) return status;
  const bool beneath = operation == SVC_ASYNC_COPY_BENEATH;
  if (operation == SVC_ASYNC_COPY || beneath) {
    status = ResolvePath(operation, destinationMap, destinationPath, entry->destinationPath);
    if (status != SVC_OK) return status;
  }
  if (beneath) {
    entry->sourceMap = sourceMap;
    entry->destinationMap = destinationMap;
  }
  entry->operation = operation;
  entry->continueOnError = continueOnError;
  return SVC_OK;
}

// Undoes an allocation from the handle on; the thread and lock only when they were made.
void DiscardQueue(SVC_HANDLE handle, AsyncQueue* queue) {
  SUP_IGNORE_STATUS(SvcReleaseServiceThread(&queue->thread));
  if (queue->lock != 0)
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(queue->lock, &queue->lockRecord));
  SUP_IGNORE_STATUS(SvcDeinitializeList(&queue->entries));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ASYNC_CONTEXT, handle));
}

uint32_t ReleaseQueue(SVC_HANDLE handle) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_ASYNC_CONTEXT, handle, &object);
  if (status != SVC_OK) return status;
  auto* queue = static_cast<AsyncQueue*>(object);
  {
    QueueLock hold(queue);
    ClearFailedEntry(queue);
    FreeWaitingEntries(queue);
  }
  DiscardQueue(handle, queue);
  return SVC_OK;
}

uint32_t ReleaseRemainingQueue(uint32_t /*type*/, SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(ReleaseQueue(handle));
  return SVC_OK;
}

}  // namespace

uint32_t SvcAsyncAllocateContext(const char* name, SVC_HANDLE* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  *context = 0;
  if (name == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_ASYNC_CONTEXT, sizeof(AsyncQueue), kQueueTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* queue = static_cast<AsyncQueue*>(object);
  std::memset(queue, 0, sizeof *queue);
  status = SvcInitializeList(LIST_KIND_PLAIN, &queue->entries);
  if (status == SVC_OK) {
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = queue;
    status = SvcAllocateServiceThread(QueueThread, name, SVC_STACK_SERVICE, 1, &argument,
                                      &queue->thread);
  }
  if (status == SVC_OK) status = SvcAllocateResourceLockEx(name, &queue->lock, &queue->lockRecord);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_ASYNC_CONTEXT, handle);
  if (status != SVC_OK) {
    DiscardQueue(handle, queue);
    return status;
  }
  *context = handle;
  return SVC_OK;
}

uint32_t SvcAsyncReleaseContext(SVC_HANDLE* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = ReleaseQueue(*context);
  if (status == SVC_OK) *context = 0;
  return status;
}

uint32_t SvcAsyncAddToQueue(SVC_HANDLE context, uint32_t operation, uint32_t continueOnError,
                            PATH_MAP sourceMap, const char* sourcePath, PATH_MAP destinationMap,
                            const char* destinationPath) {
  PinnedQueue queue(context);
  if (queue.status() != SVC_OK) return queue.status();
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(SVC_ASYNC_ENTRY), 0, kEntryTag, &block);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<SVC_ASYNC_ENTRY*>(block);
  status = FillEntry(entry, operation, continueOnError, sourceMap, sourcePath, destinationMap,
                     destinationPath);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(entry));
    return status;
  }
  {
    QueueLock hold(queue.get());
    SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&queue->entries, entry));
    Counter(queue->added).fetch_add(1);
  }
  return SvcSignalServiceThread(&queue->thread);
}

uint32_t SvcAsyncResumeQueue(SVC_HANDLE context) {
  PinnedQueue queue(context);
  if (queue.status() != SVC_OK) return queue.status();
  {
    QueueLock hold(queue.get());
    ClearFailedEntry(queue.get());
  }
  return SvcSignalServiceThread(&queue->thread);
}

uint32_t SvcAsyncResetQueue(SVC_HANDLE context) {
  PinnedQueue queue(context);
  if (queue.status() != SVC_OK) return queue.status();
  {
    QueueLock hold(queue.get());
    FreeWaitingEntries(queue.get());
    Counter(queue->added).store(0);
    Counter(queue->processed).store(0);
  }
  return SvcAsyncResumeQueue(context);
}

uint32_t SvcAsyncGetAsyncEntryStatistics(SVC_HANDLE context, uint32_t* added, uint32_t* processed) {
  PinnedQueue queue(context);
  if (queue.status() != SVC_OK) return queue.status();
  if (added != nullptr) *added = Counter(queue->added).load();
  if (processed != nullptr) *processed = Counter(queue->processed).load();
  return SVC_OK;
}

uint32_t SvcAsyncIsQueueComplete(SVC_HANDLE context, SVC_ASYNC_ENTRY* failed) {
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  PinnedQueue queue(context);
  if (queue.status() != SVC_OK) return 1;
  QueueLock hold(queue.get());
  if (failed != nullptr) *failed = queue->failed;
  if (queue->failed.result != SVC_OK) return 1;
  uint32_t waiting = 0;
  SUP_IGNORE_STATUS(SvcGetNumberOfItemsInLockedList(&queue->entries, &waiting));
  return waiting == 0 && Counter(queue->processed).load() >= Counter(queue->added).load() ? 1 : 0;
}

uint32_t PrvInitAsyncManager(void) {
  return SVC_OK;
}

uint32_t PrvDeinitAsyncManager(void) {
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_ASYNC_CONTEXT, ReleaseRemainingQueue));
  return SVC_OK;
}
