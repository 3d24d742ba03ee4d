// A running kernel for tests of the built-in host classes, and scripts run in it: each body
// becomes main's, compiled and run in a fresh context, and what it kept is handed back. A test
// tree of the kernel's own holds the work folder the scripts' files lie in. Besides "keep",
// "st()" keeps the status of the script's last host call, as the machine left it in errResult.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keep_module.h"
#include "kernel_tree.h"
#include "scr/hostcall.h"
#include "scr/script.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace host_script {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class HostScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    keep_ = std::make_unique<keep_module::KeepModule>();
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnScriptEvent, "Test: Script errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    Errors().clear();
    fs::create_directories(Work());
    Current() = this;
    members_[0] = SeModuleFunction("st", SCR_MEMBER_MODULE_ERROR, 0, 0, 0, KeepStatus);
    ASSERT_EQ(SeRegisterModule(&module_, members_), SVC_OK);
    registered_ = true;
  }
  void TearDown() override {
    if (registered_) {
      EXPECT_EQ(SeDeregisterModule(&module_), SVC_OK);
    }
    Current() = nullptr;
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    keep_.reset();
  }

  fs::path Work() const { return tree_.Root() / "work"; }

  // Compiles and runs the body of main (declarations first) in a fresh context; what it kept.
  std::vector<std::string> Run(const std::string& body) {
    keep_->Clear();
    _tagSCR_CONTEXT* context = nullptr;
    EXPECT_EQ(SeAllocateContext(&context), SVC_OK);
    const std::string source = Main(body);
    EXPECT_EQ(SeCompileBlock(context, source.c_str()), SVC_OK)
        << source << (Errors().empty() ? "" : "\n" + Errors()[0]);
    EXPECT_EQ(SeExecute(context), SVC_OK) << source;
    EXPECT_EQ(SeReleaseContext(context), SVC_OK);
    return keep_->Kept();
  }

  // Only compiles the body of main: the compile's status, its first error text in `error`.
  uint32_t Compile(const std::string& body, std::string* error) {
    Errors().clear();
    _tagSCR_CONTEXT* context = nullptr;
    EXPECT_EQ(SeAllocateContext(&context), SVC_OK);
    const uint32_t status = SeCompileBlock(context, Main(body).c_str());
    EXPECT_EQ(SeReleaseContext(context), SVC_OK);
    *error = Errors().empty() ? "" : Errors()[0];
    return status;
  }

  static std::string Main(const std::string& body) {
    return "number main() {\n" + body + "\nreturn 0; }";
  }

  // A script text literal of the path.
  static std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

  kernel_tree::KernelTree tree_;
  std::unique_ptr<keep_module::KeepModule> keep_;
  SVC_HANDLE handler_ = 0;

 private:
  _tagSCR_MODULE module_ = {{}, "status", Session, nullptr, 0};
  _tagSCR_MEMBER members_[2] = {};
  bool registered_ = false;

  static HostScriptTest*& Current() {
    static HostScriptTest* current = nullptr;
    return current;
  }
  static uint32_t Session(_tagSCR_CONTEXT*, uint32_t, void*) { return SVC_OK; }
  // Read before this call's own return replaces it.
  static uint32_t KeepStatus(_tagSCR_CONTEXT* context, void*) {
    Current()->keep_->Kept().push_back(std::to_string(context->data[SCR_ERR_RESULT].value));
    return SVC_OK;
  }
  static std::vector<std::string>& Errors() {
    static std::vector<std::string> errors;
    return errors;
  }
  static uint32_t OnScriptEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
    if ((eventId & SVC_EVENT_GROUP_BITS) != SVC_EVENT_GROUP_SCRIPTS) return SVC_NOT_HANDLED;
    Errors().emplace_back(arguments[1].value.text);
    return SVC_OK;
  }
};

}  // namespace host_script
