// Test fixture of the class layer: the kernel managers it stands on and the memory tracker that
// every class-layer object checks for, started and stopped around each test.
#pragma once

#include <gtest/gtest.h>

#include "kernel_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"

class ClassLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    SupMemoryTracker = new KB::KMemoryTracker();
  }
  void TearDown() override {
    delete SupMemoryTracker;
    SupMemoryTracker = nullptr;
    PrvDeinitSemaphoreManager();
    PrvDeinitHandleManager();
    PrvDeinitMemoryManager();
  }
};

// Runs the call and hands back the code of the KError it throws (0 when none) and its class.
template <typename F>
unsigned int ThrownCode(F&& call, KB::TRACE_MESSAGE* mask = nullptr) {
  try {
    call();
  } catch (KB::KError const& error) {
    if (mask != nullptr) *mask = error.GetMessageMask();
    return error.GetCcode();
  }
  return 0;
}
