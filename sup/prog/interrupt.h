// Ctrl-C for the kernel's own programs: the kernel's signal thread receives SIGTERM and turns
// it into the shutdown, so SIGINT is passed on to it as SIGTERM, which is safe to send from a
// signal handler.
#pragma once

#include <signal.h>
#include <unistd.h>

namespace program {

inline void ForwardInterrupt(int) {
  kill(getpid(), SIGTERM);
}

inline void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = ForwardInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

}  // namespace program
