// What the thread sweeps over object contexts share: an error of a code to report, and the
// workers' run: each body's error kept, not let out of its thread, and the count of finished
// workers the sweep waits on with a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sup++/kerror.h"
#include "vam_int.h"

namespace vam_test {

inline KB::KError ErrorOf(uint32_t code) {
  return KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), code,
                    KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "Test", nullptr);
}

class Finish {
 public:
  // Runs one worker's body: a KError it throws is kept as the sweep's raised code.
  template <typename Body>
  void Run(Body&& body) {
    try {
      body();
    } catch (KB::KError const& error) {
      m_raised.store(error.GetOriginalCcode());
    }
    Done();
  }
  uint32_t Raised() const { return m_raised.load(); }

  void Done() {
    {
      const std::lock_guard<std::mutex> hold(m_mutex);
      ++m_done;
    }
    m_changed.notify_all();
  }
  bool WaitFor(int workers, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, bound, [&] { return m_done == workers; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_done = 0;
  std::atomic<uint32_t> m_raised{0};
};

}  // namespace vam_test
