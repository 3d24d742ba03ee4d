// The bundle engine's size thread: an agent that measures its objects in the background runs
// its routine on one kernel thread from its start to its stop.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/variant.h"

struct BND_SIZE_LOCK_SYNC;

// The lock of the size thread's state word: 0 idle, 1 running, 2 stop requested. The word is
// changed only under it (and atomically, so a routine may watch it with an atomic load).
struct BND_SIZE_LOCK {
  BND_SIZE_LOCK_SYNC* sync;
};

enum : uint32_t {
  BND_SIZE_IDLE = 0,
  BND_SIZE_RUNNING = 1,
  BND_SIZE_STOP = 2,
  BND_SIZE_WAIT_MS = 900000,
};

// Measures (bytes, objects) for the user value; may stop early once the state word reads 2.
typedef uint32_t (*BND_SIZE_ROUTINE)(uint64_t* bytes, uint32_t* objects, SVC_HANDLE userValue,
                                     uint32_t* state);

[[nodiscard]] uint32_t BndInitSizeLock(BND_SIZE_LOCK* lock);
void BndFreeSizeLock(BND_SIZE_LOCK* lock);
// 3022 without routine, lock or state, or when the state word is not 0 (a thread runs or a stop
// is pending); otherwise the word becomes 1 and the thread "Bnd: Thread Get Size Info" starts.
[[nodiscard]] uint32_t BndStartSizeThread(BND_SIZE_ROUTINE routine, SVC_HANDLE userValue,
                                          BND_SIZE_LOCK* lock, uint32_t* state);
// The thread's entry: [routine, user value, lock, state word]; 3022 for any other variants.
// Whatever the routine returns, the word becomes 0 and the waiter is woken.
uint32_t BndSizeThreadBody(uint32_t count, SVC_VARIANT* variants);
// Asks a running thread to stop (the word becomes 2) and waits until it has ended, up to 900 s
// on the kernel's clock (3016 then, or when the clock goes backwards). The word stays 2, so the
// thread starts once per instance.
[[nodiscard]] uint32_t BndWaitSizeThread(BND_SIZE_LOCK* lock, uint32_t* state);
