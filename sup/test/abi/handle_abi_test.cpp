// Typed handles and semaphores are reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include "sup/handle.h"
#include "sup/semaphore.h"

namespace {

uint32_t NoVisit(uint32_t, SVC_HANDLE) {
  return 0;
}

// The handle manager is started by the kernel, not from here: every handle call answers 3,
// while system semaphores and the type names need no manager.
TEST(HandleAbiTest, HandlesAndSemaphoresAreExported) {
  SVC_HANDLE handle = 1;
  void* object = nullptr;
  EXPECT_EQ(SvcAllocateHandle(HANDLE_TYPE_TEST, 0, nullptr, &handle, &object), 3u);
  EXPECT_EQ(handle, 0u);
  SVC_HANDLE some = SVC_HANDLE{HANDLE_TYPE_TEST} << 32 | 0x00802001u;
  EXPECT_EQ(SvcSetHandleReady(0, some), 3u);
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, 0, some, &object), 3u);
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, 0, some, &object), 3u);
  EXPECT_EQ(SvcSetHandleNotReady(0, some, nullptr), 3u);
  EXPECT_EQ(SvcSetHandleNotReadyEx(0, some, nullptr), 3u);
  EXPECT_EQ(SvcReleaseHandle(0, some), 3u);
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleReferenceCount(0, some, &count), 3u);
  SVC_HANDLE_INFO info;
  EXPECT_EQ(SvcGetHandleInfo(0, some, &info), 3u);
  uint32_t ownerType = 0;
  SVC_HANDLE owner = 0;
  EXPECT_EQ(SvcSetOwner(0, some, 0, 0), 3u);
  EXPECT_EQ(SvcGetOwner(0, some, &ownerType, &owner), 3u);
  EXPECT_EQ(SvcCheckOwner(0, some, 0, 0), 3u);
  EXPECT_EQ(SvcSetMonitoredHandle(0, some), 3u);
  EXPECT_EQ(SvcGetNextHandle(0, &some), 3u);
  EXPECT_EQ(SvcGetNextHandleInGroup(0, &some), 3u);
  EXPECT_EQ(SvcEnumHandlesEx(0, 0, 0, NoVisit), 3u);
  EXPECT_EQ(SvcEnumHandles(HANDLE_TYPE_TEST, NoVisit), 3u);
  EXPECT_EQ(SvcGetTotalAllocatedHandleCount(&count), 3u);
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_TEST, &count), 3u);
  EXPECT_STREQ(SvcGetHandleTypeName(HANDLE_TYPE_SEM), "SEM");

  SVC_HANDLE sem = 1;
  SVC_SEMAPHORE* pinned = nullptr;
  EXPECT_EQ(SvcAllocateResourceLock("Abi: Lock", &sem), 3u);
  EXPECT_EQ(SvcAllocateSignalEvent("Abi: Event", &sem), 3u);
  EXPECT_EQ(SvcAllocateResourceLockEx("Abi: Lock", &sem, &pinned), 3u);
  EXPECT_EQ(SvcAllocateSignalEventEx("Abi: Event", &sem, &pinned), 3u);
  EXPECT_EQ(sem, 0u);
  SVC_HANDLE semaphore = SVC_HANDLE{HANDLE_TYPE_SEM} << 32 | 0x00802001u;
  EXPECT_EQ(SvcReleaseResourceLock(semaphore), 3u);
  EXPECT_EQ(SvcReleaseSignalEvent(semaphore), 3u);
  EXPECT_EQ(SvcReleaseResourceLockEx(semaphore, nullptr), 3u);
  EXPECT_EQ(SvcReleaseSignalEventEx(semaphore, nullptr), 3u);
  EXPECT_EQ(SvcLockResource(semaphore), 3u);
  EXPECT_EQ(SvcWaitForEvent(semaphore), 3u);
  EXPECT_EQ(SvcUnlockResource(semaphore), 3u);
  EXPECT_EQ(SvcSignalEvent(semaphore), 3u);
  EXPECT_EQ(DbgGetLockingThreadId(semaphore), 0xFFFFFFFFu);
  EXPECT_EQ(DbgIsSemLockedByMe(semaphore), 0u);

  SVC_SEMAPHORE event;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_SIGNAL_EVENT, &event), 0u);
  EXPECT_EQ(SvcSignalEventEx(0, &event), 0u);
  EXPECT_EQ(SvcWaitForEventEx(0, &event), 0u);
  EXPECT_EQ(OsdSignalSemaphore(&event), 0u);
  EXPECT_EQ(OsdWaitSemaphore(&event), 0u);
  EXPECT_EQ(PrvReleaseSystemSemaphore(&event), 0u);
  SVC_SEMAPHORE lock;
  ASSERT_EQ(PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &lock), 0u);
  EXPECT_EQ(SvcLockResourceEx(0, &lock), 0u);
  EXPECT_EQ(SvcUnlockResourceEx(0, &lock), 0u);
  EXPECT_EQ(SvcLockResourceEx(0, &lock), 0u);
  EXPECT_EQ(SvcUnlockResourceExEx(0, &lock, 0), 0u);
  EXPECT_EQ(PrvReleaseSystemSemaphore(&lock), 0u);
}

}  // namespace
