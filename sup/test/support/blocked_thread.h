// A thread of the test's own process seen asleep in the kernel: /proc names the system call a
// sleeping thread stands in, so that a test knows a thread has reached a lock it cannot take or
// a wait it cannot leave (a futex, a poll for a reply) instead of sleeping and hoping it has.
// The thread hands out its id by storing Self() first.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "handle_fixture.h"

namespace blocked_thread {

inline pid_t Self() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether the thread sleeps in a system call; one that runs reads as "running".
inline bool Blocked(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number >= 0;
}

// Until the thread has stored its id and sleeps in a system call: it waits for a lock, a
// condition or a reply. Bounded.
inline bool WaitUntilBlocked(const std::atomic<pid_t>& thread) {
  return handle_fixture::WaitUntil([&thread] {
    const pid_t id = thread.load();
    return id != 0 && Blocked(id);
  });
}

// A call on a thread of its own that the test expects to wait: WaitUntilBlocked() once it
// waits, Ended() whether it has returned, Result() joins the thread and gives its status.
class Call {
 public:
  explicit Call(std::function<uint32_t()> call)
      : thread_([this, call = std::move(call)] {
          id_ = Self();
          result_ = call();
          ended_ = true;
        }) {}
  ~Call() {
    if (thread_.joinable()) thread_.join();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool WaitUntilBlocked() const { return blocked_thread::WaitUntilBlocked(id_); }
  bool Ended() const { return ended_; }
  uint32_t Result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> id_{0};
  std::atomic<bool> ended_{false};
  uint32_t result_ = 0;
  std::thread thread_;  // last, so that it starts once the members above exist
};

}  // namespace blocked_thread
