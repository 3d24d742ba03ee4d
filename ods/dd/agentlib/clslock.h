// The class lock of an agent module: taken shared or exclusive at an object's open through the
// class commands 0x6000018 and 0x6000019, so that two tasks do not work on the module's objects
// at once. A request that cannot be granted waits on the lock's wake event (signalled by every
// release) in steps of one second, asking the data stream after each step whether the object's
// task was cancelled, and gives up after 900 s with 3016. The waits run on the kernel clock,
// and each is a test point, so tests run the 900 s at once.
//
// Lock order: the lock's mutex "Sys:Sem" is a leaf: nothing else is taken under it and it is
// never held across a wait or a call into the data stream.
#pragma once

#include <cstdint>

#include "sup/base.h"

struct _tagODSOBJECT;

enum : uint32_t {
  AGENT_LOCK_TIMEOUT_MS = 900000,
  AGENT_LOCK_STEP_MS = 1000,
  AGENT_IOCMD_LOCK = 0x6000018,
  AGENT_IOCMD_UNLOCK = 0x6000019,
};

struct AGENT_CLASS_LOCK {
  SVC_HANDLE mutex;  // "Sys:Sem"
  SVC_HANDLE wake;   // a release signals it once for each waiter
  // Under the mutex.
  uint32_t holderClass;  // class id of the last holder, 0 when free
  uint32_t shared;
  uint32_t exclusive;
  uint32_t waiters;
};

// Test point (sup/fault.h) probed before each wait for the wake event, with the event and the
// wait's milliseconds: a probe that answers 1 has waited itself, 0 leaves the wait to the lock.
constexpr char kAgentLockWaitPoint[] = "agent class lock wait";

[[nodiscard]] uint32_t BndInitClassLock(AGENT_CLASS_LOCK* lock);
void BndFreeClassLock(AGENT_CLASS_LOCK* lock);
// 0 once granted (the object's class becomes the holder); the cancel check's status (66) when
// the object's task was cancelled; 3016 after 900 s of waiting.
[[nodiscard]] uint32_t BndAcquireClassLock(_tagODSOBJECT* object, uint32_t shared,
                                           AGENT_CLASS_LOCK* lock);
// Gives one hold back (counts never go below 0) and wakes the waiters. Always 0.
uint32_t BndReleaseClassLock(_tagODSOBJECT* object, uint32_t shared, AGENT_CLASS_LOCK* lock);
