// Timers: routines called at a frequency in milliseconds, all checked by one service thread
// and run in the work pool, so a slow routine holds up no other timer.
#pragma once

#include "sup/base.h"
#include "sup/variant.h"

// Called with the milliseconds since the previous call began and the timer's two call
// arguments: the creator's user variant and a handle variant of the timer itself. A status
// other than 0 disables the timer for good.
typedef uint32_t (*SVC_TIMER_ROUTINE)(uint32_t elapsed, SVC_VARIANT* arguments);

// The name becomes the timer's handle description and its calls' work-item name. The owner
// (an INSTANCE handle, or 0) must be alive for a call. With `startNow` set the first call
// comes one frequency from now, else at the next check. A frequency of 0 never fires.
SUP_STATUS SvcAllocateTimerEx(SVC_TIMER_ROUTINE routine, const char* name, uint32_t frequency,
                              uint32_t startNow, SVC_HANDLE owner, const SVC_VARIANT* user,
                              SVC_HANDLE* timer);
SUP_STATUS SvcAllocateTimer(SVC_TIMER_ROUTINE routine, const char* name, uint32_t frequency,
                            SVC_HANDLE owner, const SVC_VARIANT* user, SVC_HANDLE* timer);
// Returns once a running call has finished. 36 from the timer's own routine.
SUP_STATUS SvcReleaseTimer(SVC_HANDLE timer);
SUP_STATUS SvcGetTimerFrequency(SVC_HANDLE timer, uint32_t* frequency);
SUP_STATUS SvcSetTimerFrequency(SVC_HANDLE timer, uint32_t frequency);
// A value of the millisecond clock (SvcGetTimeInMilliseconds); 0 makes the timer due at once.
SUP_STATUS SvcSetTimerLastServiceTime(SVC_HANDLE timer, uint32_t milliseconds);
// Sets the frequency and restarts the count, so the next call comes one frequency from now.
SUP_STATUS SvcQueueTimerCall(SVC_HANDLE timer, uint32_t frequency);
