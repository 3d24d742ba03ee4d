// Tests of the engine's start and stop with the kernel: the built-in classes it registers and
// removes, the registry class that refuses every call here, the run budget read at start, and
// a run that the kernel's stop ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kernel_tree.h"
#include "scr/script.h"
#include "scr/status.h"
#include "script_image.h"
#include "scrregistry_int.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

class EngineTest : public testing::Test {
 protected:
  void Start(const std::string& extra = "") {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort()) + extra),
              SVC_OK);
  }
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
  }
  uint32_t Run(const std::function<void(ScriptImage&)>& build) {
    ScriptImage image;
    build(image);
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    image.Install(context_);
    return SeExecute(context_);
  }

  kernel_tree::KernelTree tree_;
  _tagSCR_CONTEXT* context_ = nullptr;
};

// The system module, the registry class and the classes of the local machine (profile, file,
// service, desktop, network) are the engine's own; the catalog's classes and its constants
// module come with the catalog client's row of the engine's start.
TEST_F(EngineTest, TheKernelRegistersTheBuiltInClassesAndRemovesThemAtItsStop) {
  const char* const classes[] = {"regObj", "dtbConn", "dtbObj", "dtbHst", "dtbMed", "alrtObj",
                                 "vldObj", "prof",    "filObj", "svcObj", "dskObj", "netObj"};
  const auto registered = [&](uint32_t expected) {
    for (const char* name : classes) {
      _tagSCR_CLASS* found = nullptr;
      EXPECT_EQ(PrvFindClass(name, &found), expected) << name;
    }
    for (const char* name : {"sys", "dtb", "alrtObj"}) {
      _tagSCR_MODULE* module = nullptr;
      EXPECT_EQ(PrvFindModule(name, &module),
                expected == SVC_OK ? uint32_t{SVC_OK} : uint32_t{SCR_NO_MODULE})
          << name;
    }
  };
  registered(SCR_NO_CLASS);
  EXPECT_EQ(PrvGetModuleMemberList()->first, nullptr);
  Start();
  registered(SVC_OK);
  // The system module is the first of the modules.
  _tagSCR_MODULE* sys = nullptr;
  ASSERT_EQ(PrvFindModule("sys", &sys), SVC_OK);
  EXPECT_EQ(sys->slot, 0u);
  tree_.Stop();
  registered(SCR_NO_CLASS);
  EXPECT_EQ(PrvGetModuleMemberList()->first, nullptr) << "no module member is left linked";
  Start();
  registered(SVC_OK);
}

// Here the registry class does no registry work: making one fails and the variable stays empty.
TEST_F(EngineTest, ANewRegistryObjectEndsTheRunWith105) {
  Start();
  uint32_t variable = 0;
  EXPECT_EQ(Run([&](ScriptImage& s) {
              variable = s.Add(SCR_DATA_OBJECT, s.Text("reg"), 0, s.Text("regObj"));
              s.Add(SCR_DATA_CLASS_ERROR, s.Text("openKey"), 0, s.Text("regObj"));
              s.Op(SCR_OP_OBJ_NEW, variable);
              s.Op(SCR_OP_END);
            }),
            SVC_NOT_SUPPORTED);
  EXPECT_EQ(context_->data[variable].object, nullptr);
}

TEST_F(EngineTest, ARunPastItsBudgetEndsWith52) {
  Start("[script]\ninstructionLimit=1000\n");
  EXPECT_EQ(Run([](ScriptImage& s) {
              s.Op(SCR_OP_NUM_INC, SCR_NUM_RESULT);
              s.Op(SCR_OP_JMP, 1);
            }),
            SVC_TIMEOUT);
  EXPECT_EQ(context_->data[SCR_NUM_RESULT].value, 500u);
}

std::promise<void>* g_looping = nullptr;
uint32_t Looping(_tagSCR_CONTEXT*, void*) {
  if (g_looping != nullptr) {
    g_looping->set_value();
    g_looping = nullptr;
  }
  return SVC_OK;
}
_tagSCR_MEMBER g_loopMembers[] = {
    {{},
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
    {},
};
uint32_t LoopSession(_tagSCR_CONTEXT*, uint32_t, void*) {
  return SVC_OK;
}
_tagSCR_MODULE g_loopModule = {{}, "loop", LoopSession, nullptr, 0};

// The stop tells the run to end and waits for it, so the run never outlives the kernel.
TEST_F(EngineTest, ARunStillGoingAtTheKernelStopEndsWith109) {
  Start();
  ASSERT_EQ(SeRegisterModule(&g_loopModule, g_loopMembers), SVC_OK);
  ScriptImage image;
  uint32_t f = image.Add(SCR_DATA_MODULE_NUMBER, image.Text("looping"), 0, image.Text("loop"));
  image.Op(SCR_OP_CALL_VARIABLE, f, 0);
  image.Op(SCR_OP_JMP, 2);
  ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
  image.Install(context_);
  std::promise<void> looping;
  g_looping = &looping;
  std::future<uint32_t> result =
      std::async(std::launch::async, [&] { return SeExecute(context_); });
  ASSERT_EQ(looping.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  tree_.Stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), SVC_SERVICE_STATE);
  EXPECT_EQ(SeDeregisterModule(&g_loopModule), SVC_OK);
  // The memory manager's stop took the context's blocks with it.
  context_ = nullptr;
}

}  // namespace
