// The trace lines a test of the shadow-copy manager watches: counted by text and class, waited
// for with a bound, with a hook run on the writing thread at the first line of a text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trace_int.h"
#include "vam_int.h"

// Collects from its construction to its destruction.
class TraceWatch {
 public:
  TraceWatch() { PrvSetTraceSink(&TraceWatch::Receive, this); }
  ~TraceWatch() { PrvSetTraceSink(nullptr, nullptr); }
  TraceWatch(TraceWatch const&) = delete;
  TraceWatch& operator=(TraceWatch const&) = delete;

  // Runs once, for the first line that contains the text.
  void OnLine(std::string text, std::function<void()> hook) {
    const std::lock_guard<std::mutex> hold(mutex_);
    hookText_ = std::move(text);
    hook_ = std::move(hook);
  }
  bool WaitFor(std::string const& text) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [&] { return CountLocked(text) != 0; });
  }
  size_t Count(std::string const& text, uint32_t traceClass = 0) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return CountLocked(text, traceClass);
  }
  size_t Critical() {
    const std::lock_guard<std::mutex> hold(mutex_);
    size_t count = 0;
    for (auto const& [traceClass, text] : lines_)
      count += traceClass == vam::kTraceCritical ? 1 : 0;
    return count;
  }

 private:
  size_t CountLocked(std::string const& text, uint32_t traceClass = 0) const {
    size_t count = 0;
    for (auto const& [lineClass, line] : lines_) {
      if (traceClass != 0 && lineClass != traceClass) continue;
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  static void Receive(uint32_t traceClass, char const* line, void* context) {
    auto* self = static_cast<TraceWatch*>(context);
    std::function<void()> hook;
    {
      const std::lock_guard<std::mutex> hold(self->mutex_);
      self->lines_.emplace_back(traceClass & ~0x80000000u, line);
      if (self->hook_ && std::string(line).find(self->hookText_) != std::string::npos) {
        hook.swap(self->hook_);
      }
    }
    self->changed_.notify_all();
    if (hook) hook();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
  std::string hookText_;
  std::function<void()> hook_;
};
