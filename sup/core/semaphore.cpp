// Semaphore records: system semaphores embedded in kernel records, and the SEM handles that
// programs and modules allocate by name.
#include "sup/semaphore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "global_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kNoLockingThread = 0xFFFFFFFF;

typedef uint32_t (*SEMAPHORE_OPERATION)(SVC_SEMAPHORE* record);

SVC_SEMAPHORE* AsRecord(void* object) {
  return static_cast<SVC_SEMAPHORE*>(object);
}

using PinnedSemaphore = PrvPinned<SVC_SEMAPHORE, HANDLE_TYPE_SEM>;

// Undoes a partly made allocation in reverse order.
void UndoAllocation(SVC_HANDLE handle, SVC_SEMAPHORE* record) {
  if (record->valid != 0) SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(record));
  SUP_IGNORE_STATUS(SvcSetHandleNotReadyEx(HANDLE_TYPE_SEM, handle, nullptr));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_SEM, handle));
}

// `pinned` null: the plain form, nothing stays pinned.
uint32_t AllocateHandle(uint32_t kind, const char* name, SVC_HANDLE* handle,
                        SVC_SEMAPHORE** pinned) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  if (pinned != nullptr) *pinned = nullptr;
  void* object = nullptr;
  SVC_HANDLE allocated = 0;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_SEM, sizeof(SVC_SEMAPHORE), name, &allocated, &object);
  if (status != SVC_OK) return status;
  SVC_SEMAPHORE* record = AsRecord(object);
  status = PrvAllocateSystemSemaphore(kind, record);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_SEM, allocated);
  SVC_SEMAPHORE* pinnedRecord = nullptr;
  if (status == SVC_OK && pinned != nullptr) {
    PinnedSemaphore pin(allocated);
    status = pin.status();
    // The Ex form's pin is the caller's until its release.
    pinnedRecord = pin.release();
  }
  if (status != SVC_OK) {
    UndoAllocation(allocated, record);
    return status;
  }
  *handle = allocated;
  if (pinned != nullptr) *pinned = pinnedRecord;
  return SVC_OK;
}

// A failure to destroy the operating-system object is not reported to the caller.
uint32_t ReleaseHandle(SVC_HANDLE handle, SVC_SEMAPHORE** pinned) {
  if (handle == 0) return SVC_OK;
  if (pinned != nullptr && *pinned != nullptr) {
    uint32_t status = PinnedSemaphore::Adopt(handle, *pinned).reset();
    if (status != SVC_OK) return status;
    *pinned = nullptr;
  }
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_SEM, handle, &object);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(AsRecord(object)));
  return SvcReleaseHandle(HANDLE_TYPE_SEM, handle);
}

// Waiting and signalling hold a pin for their whole duration, so a release waits for them.
uint32_t Operate(SVC_HANDLE handle, SVC_SEMAPHORE* pinned, SEMAPHORE_OPERATION operation) {
  if (pinned != nullptr) return operation(pinned);
  PinnedSemaphore record(handle);
  if (record.status() != SVC_OK) return record.status();
  uint32_t result = operation(record.get());
  uint32_t unpinned = record.reset();
  return result != SVC_OK ? result : unpinned;
}

// The withdrawal here does not wait: a leaked handle may still hold the pin of an Ex
// allocation, which would never go. Such a handle stays for the handle manager's report.
void SweepLeakedHandle(SVC_HANDLE handle) {
  SVC_HANDLE_INFO info;
  if (SvcGetHandleInfo(HANDLE_TYPE_SEM, handle, &info) != SVC_OK) return;
  Msg(TRACE_RESOURCE, "Sup: The semaphore %s was not released", info.description);
  void* object = nullptr;
  if (SvcSetHandleNotReadyEx(HANDLE_TYPE_SEM, handle, &object) != SVC_OK) return;
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(AsRecord(object)));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_SEM, handle));
}

// As a mutex failure in any port layer: nothing sound can follow. The line goes to standard
// error first, since the trace may need the very lock that failed.
void CheckLockCall(uint32_t status, const char* operation) {
  if (status == SVC_OK) return;
  std::fprintf(stderr, "Sup: Internal lock %s failed (status %u)\n", operation,
               static_cast<unsigned>(status));
  Msg(TRACE_CRITICAL, "Sup: Internal lock %s failed (status %ld)", operation,
      static_cast<long>(status));
  std::abort();
}

}  // namespace

// The primitives carry the annotations; these only add the check.
void PrvLockOrDie(SVC_SEMAPHORE* record) SUP_NO_THREAD_SAFETY_ANALYSIS {
  CheckLockCall(OsdWaitSemaphore(record), "wait");
}

void PrvUnlockOrDie(SVC_SEMAPHORE* record) SUP_NO_THREAD_SAFETY_ANALYSIS {
  CheckLockCall(OsdSignalSemaphore(record), "signal");
}

void PrvLockGlobalData(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  SVC_SEMAPHORE* lock = &SvcGetGlobalDataEx()->globalLock;
  if (lock->valid != 0) PrvLockOrDie(lock);
}

void PrvUnlockGlobalData(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  SVC_SEMAPHORE* lock = &SvcGetGlobalDataEx()->globalLock;
  if (lock->valid != 0) PrvUnlockOrDie(lock);
}

void PrvLockResourceOrDie(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) SUP_NO_THREAD_SAFETY_ANALYSIS {
  CheckLockCall(SvcLockResourceEx(handle, pinned), "wait");
}

void PrvUnlockResourceOrDie(SVC_HANDLE handle,
                            SVC_SEMAPHORE* pinned) SUP_NO_THREAD_SAFETY_ANALYSIS {
  CheckLockCall(SvcUnlockResourceEx(handle, pinned), "signal");
}

void PrvLockResourceOrDie(SVC_HANDLE handle) {
  CheckLockCall(SvcLockResource(handle), "wait");
}

void PrvUnlockResourceOrDie(SVC_HANDLE handle) {
  CheckLockCall(SvcUnlockResource(handle), "signal");
}

uint32_t PrvAllocateSystemSemaphore(uint32_t kind, SVC_SEMAPHORE* record) {
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->kind = kind;
  uint32_t status = OsdCreateSemaphore(record);
  if (status != SVC_OK) return status;
  record->valid = 1;
  return SVC_OK;
}

uint32_t PrvReleaseSystemSemaphore(SVC_SEMAPHORE* record) {
  uint32_t status = OsdDestroySemaphore(record);
  record->valid = 0;
  return status;
}

uint32_t PrvInitSemaphoreManager(void) {
  return SVC_OK;
}

uint32_t PrvDeinitSemaphoreManager(void) {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_SEM, &handle) == SVC_OK) SweepLeakedHandle(handle);
  return SVC_OK;
}

uint32_t SvcAllocateResourceLock(const char* name, SVC_HANDLE* handle) {
  return AllocateHandle(SEMAPHORE_KIND_RESOURCE_LOCK, name, handle, nullptr);
}

uint32_t SvcAllocateSignalEvent(const char* name, SVC_HANDLE* handle) {
  return AllocateHandle(SEMAPHORE_KIND_SIGNAL_EVENT, name, handle, nullptr);
}

uint32_t SvcAllocateResourceLockEx(const char* name, SVC_HANDLE* handle, SVC_SEMAPHORE** pinned) {
  return AllocateHandle(SEMAPHORE_KIND_RESOURCE_LOCK, name, handle, pinned);
}

uint32_t SvcAllocateSignalEventEx(const char* name, SVC_HANDLE* handle, SVC_SEMAPHORE** pinned) {
  return AllocateHandle(SEMAPHORE_KIND_SIGNAL_EVENT, name, handle, pinned);
}

uint32_t SvcReleaseResourceLock(SVC_HANDLE handle) {
  return ReleaseHandle(handle, nullptr);
}

uint32_t SvcReleaseSignalEvent(SVC_HANDLE handle) {
  return ReleaseHandle(handle, nullptr);
}

uint32_t SvcReleaseResourceLockEx(SVC_HANDLE handle, SVC_SEMAPHORE** pinned) {
  return ReleaseHandle(handle, pinned);
}

uint32_t SvcReleaseSignalEventEx(SVC_HANDLE handle, SVC_SEMAPHORE** pinned) {
  return ReleaseHandle(handle, pinned);
}

uint32_t SvcLockResource(SVC_HANDLE handle) {
  return Operate(handle, nullptr, OsdWaitSemaphore);
}

uint32_t SvcWaitForEvent(SVC_HANDLE handle) {
  return Operate(handle, nullptr, OsdWaitSemaphore);
}

uint32_t SvcWaitForEventTimeout(SVC_HANDLE handle, uint32_t milliseconds) {
  PinnedSemaphore record(handle);
  if (record.status() != SVC_OK) return record.status();
  uint32_t result = OsdWaitSignalEventTimeout(record.get(), milliseconds);
  uint32_t unpinned = record.reset();
  return result != SVC_OK ? result : unpinned;
}

uint32_t SvcUnlockResource(SVC_HANDLE handle) {
  return Operate(handle, nullptr, OsdSignalSemaphore);
}

uint32_t SvcSignalEvent(SVC_HANDLE handle) {
  return Operate(handle, nullptr, OsdSignalSemaphore);
}

// The lock is taken through the operation pointer, which the analysis cannot follow.
uint32_t SvcLockResourceEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) SUP_NO_THREAD_SAFETY_ANALYSIS {
  return Operate(handle, pinned, OsdWaitSemaphore);
}

uint32_t SvcWaitForEventEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) {
  return Operate(handle, pinned, OsdWaitSemaphore);
}

// The lock is taken through the operation pointer, which the analysis cannot follow.
uint32_t SvcUnlockResourceEx(SVC_HANDLE handle,
                             SVC_SEMAPHORE* pinned) SUP_NO_THREAD_SAFETY_ANALYSIS {
  return Operate(handle, pinned, OsdSignalSemaphore);
}

// The lock is taken through the operation pointer, which the analysis cannot follow.
uint32_t SvcUnlockResourceExEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned,
                               uint32_t unused) SUP_NO_THREAD_SAFETY_ANALYSIS {
  static_cast<void>(unused);
  return Operate(handle, pinned, OsdSignalSemaphore);
}

uint32_t SvcSignalEventEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) {
  return Operate(handle, pinned, OsdSignalSemaphore);
}

// No lock operation records its holder, so a live handle reports 0.
uint32_t DbgGetLockingThreadId(SVC_HANDLE handle) {
  PinnedSemaphore record(handle);
  if (record.status() != SVC_OK) return kNoLockingThread;
  return record->holder;
}

uint32_t DbgIsSemLockedByMe(SVC_HANDLE handle) {
  PinnedSemaphore record(handle);
  if (record.status() != SVC_OK) return 0;
  return record->holder == SvcGetCurrentThreadIdEx() ? 1 : 0;
}
