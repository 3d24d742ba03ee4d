// Starts and stops the kernel services that lists with their own lock need (semaphores,
// tagged memory, typed handles), for tests that run without the whole kernel.
#pragma once

#include <gtest/gtest.h>

#include "kernel_int.h"
#include "sup/status.h"

class KernelServices {
 public:
  static void Start() {
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
  }
  static void Stop() {
    PrvDeinitSemaphoreManager();
    PrvDeinitHandleManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
  }
};
