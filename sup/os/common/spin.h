// The spin before sleep that both OS layers' waits share; its clock, pause and processor count
// are the Linux layer's (osuxthread.cpp), which the Windows build carries too.
#pragma once

#include <cstdint>

namespace osux {

// A wait that its peer ends within microseconds ends before the thread sleeps. A sleeping
// thread runs again only once the scheduler has woken its idle processor, which on a virtual
// machine takes tens of microseconds: more than most hand-overs between the kernel's threads,
// and more than a request's round trip over loopback. SpinBeforeSleep tries `attempt` until it
// answers true or kSpinBeforeSleepNs have passed, and answers false then, so that the caller
// sleeps. With one processor nothing could end the wait during a spin: one attempt only.
constexpr int64_t kSpinBeforeSleepNs = 100 * 1000;

bool SpinsBeforeSleep();
int64_t SpinClockNanoseconds();
void SpinPause();

template <typename Attempt>
bool SpinBeforeSleep(Attempt attempt) {
  if (attempt()) return true;
  if (!SpinsBeforeSleep()) return false;
  const int64_t until = SpinClockNanoseconds() + kSpinBeforeSleepNs;
  do {
    SpinPause();
    if (attempt()) return true;
  } while (SpinClockNanoseconds() < until);
  return false;
}

}  // namespace osux
