// A host module "keep" for tests that read what a script computed: "keep" records each value
// it is given as text (a number or status as decimal), and the console capture collects what
// the script wrote to the console. Registered while the object lives. A test that must look at
// the process while the script runs sets a watcher, called with each value as it is kept.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scr/hostcall.h"
#include "scr/script.h"
#include "sup/event.h"
#include "sup/status.h"

namespace keep_module {

class KeepModule {
 public:
  KeepModule() {
    Current() = this;
    registered_ = SeRegisterModule(&module_, members_);
    EXPECT_EQ(registered_, SVC_OK);
    EXPECT_EQ(SvcAllocateEventHandlerEx(OnEvent, "Test: Console capture", SVC_EVENT_GROUP_KERNEL, 0,
                                        0, nullptr, &handler_),
              SVC_OK);
  }
  ~KeepModule() {
    if (registered_ == SVC_OK) {
      EXPECT_EQ(SeDeregisterModule(&module_), SVC_OK);
    }
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    Current() = nullptr;
  }
  KeepModule(const KeepModule&) = delete;
  KeepModule& operator=(const KeepModule&) = delete;

  std::vector<std::string>& Kept() { return kept_; }
  std::string& Console() { return console_; }
  void OnKeep(std::function<void(const std::string&)> watcher) { watcher_ = std::move(watcher); }
  void Clear() {
    kept_.clear();
    console_.clear();
  }

 private:
  static KeepModule*& Current() {
    static KeepModule* current = nullptr;
    return current;
  }
  static uint32_t Keep(_tagSCR_CONTEXT* context, void*) {
    uint32_t type = 0;
    uint32_t status = SeGetParameterType(context, 0, &type);
    if (status != SVC_OK) return status;
    if (type == SCR_DATA_STRING) {
      const char* text = nullptr;
      status = SeGetStringParameter(context, 0, &text);
      if (status == SVC_OK) Current()->Add(text);
      return status;
    }
    int32_t value = 0;
    status = SeGetNumberParameter(context, 0, &value);
    if (status == SVC_OK) Current()->Add(std::to_string(value));
    return status;
  }
  void Add(std::string value) {
    kept_.push_back(std::move(value));
    if (watcher_) watcher_(kept_.back());
  }
  static uint32_t OnEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
    if (eventId != SVC_EVENT_CONSOLE_BYTE || Current() == nullptr) return SVC_NOT_HANDLED;
    Current()->console_.push_back(static_cast<char>(arguments[0].value.u8));
    return SVC_NOT_HANDLED;
  }
  static uint32_t Session(_tagSCR_CONTEXT*, uint32_t, void*) { return SVC_OK; }

  _tagSCR_MEMBER members_[2] = {
      {{},
       SCR_MEMBER_MODULE_ERROR,
       SCR_MEMBER_OF_MODULE | SCR_MEMBER_UNCHECKED,
       "keep",
       nullptr,
       nullptr,
       {0},
       0,
       1,
       1,
       0,
       {.function = Keep}},
      {},
  };
  _tagSCR_MODULE module_ = {{}, "keep", Session, nullptr, 0};
  uint32_t registered_ = SVC_NOT_HANDLED;
  SVC_HANDLE handler_ = 0;
  std::vector<std::string> kept_;
  std::string console_;
  std::function<void(const std::string&)> watcher_;
};

}  // namespace keep_module
