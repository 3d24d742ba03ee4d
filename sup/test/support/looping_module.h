// A host module "loop" for tests that must catch a script inside its run: its function
// "looping" tells the one test waiting, the first time a script calls it, the name of the
// kernel thread the script runs on. Registered while the object lives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "scr/script.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace looping_module {

class LoopingModule {
 public:
  LoopingModule() {
    Current() = this;
    registered_ = SeRegisterModule(&module_, members_);
  }
  ~LoopingModule() {
    if (registered_ == SVC_OK) {
      EXPECT_EQ(SeDeregisterModule(&module_), SVC_OK);
    }
    Current() = nullptr;
  }
  LoopingModule(const LoopingModule&) = delete;
  LoopingModule& operator=(const LoopingModule&) = delete;

  uint32_t Registered() const { return registered_; }

  // The thread's name once a script has called "looping"; false when none did within a minute.
  bool WaitForThread(std::string* name) {
    if (thread_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
    *name = thread_.get();
    return true;
  }

 private:
  static LoopingModule*& Current() {
    static LoopingModule* current = nullptr;
    return current;
  }

  static uint32_t Looping(_tagSCR_CONTEXT*, void*) {
    LoopingModule* self = Current();
    if (self != nullptr && !self->called_.exchange(true)) {
      char name[64] = {};
      SUP_IGNORE_STATUS(SvcGetThreadName(sizeof name, name));
      self->named_.set_value(name);
    }
    return SVC_OK;
  }

  static uint32_t NoSession(_tagSCR_CONTEXT*, uint32_t, void*) { return SVC_OK; }

  std::atomic<bool> called_{false};
  std::promise<std::string> named_;
  std::future<std::string> thread_ = named_.get_future();
  _tagSCR_MEMBER members_[2] = {{{},
                                 SCR_MEMBER_MODULE_NUMBER,
                                 SCR_MEMBER_OF_MODULE,
                                 "looping",
                                 nullptr,
                                 nullptr,
                                 {0},
                                 0,
                                 0,
                                 0,
                                 0,
                                 {.function = Looping}},
                                {}};
  _tagSCR_MODULE module_ = {{}, "loop", NoSession, nullptr, 0};
  uint32_t registered_ = SVC_NOT_HANDLED;
};

}  // namespace looping_module
