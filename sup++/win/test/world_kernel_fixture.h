// Test fixture for Windows classes that run kernel threads or take kernel events: a world of
// the stand-in opened with the Windows OS layer's environment, then the kernel's semaphores,
// threads and, as asked, its work pool and events; stopped in reverse at the end.
#pragma once

#include <gtest/gtest.h>

#include "kernel_int.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

class WorldKernelTest : public WorldClassLayerTest {
 protected:
  enum Part : unsigned { WORK = 1, EVENTS = 2 };

  void TearDown() override {
    if (events_) PrvDeinitEventManager();
    if (work_) PrvDeinitWorkManager();
    if (threads_) PrvDeinitThreadManager();
    if (semaphores_) PrvDeinitSemaphoreManager();
    if (environment_) {
      EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
      EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    }
    WorldClassLayerTest::TearDown();
  }
  // Opens the world written so far and starts the kernel's parts.
  void StartKernel(unsigned parts) {
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    environment_ = true;
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    semaphores_ = true;
    ASSERT_EQ(PrvInitThreadManager(), SVC_OK);
    threads_ = true;
    if ((parts & WORK) != 0) {
      ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
      work_ = true;
    }
    if ((parts & EVENTS) != 0) {
      ASSERT_EQ(PrvInitEventManager(), SVC_OK);
      events_ = true;
    }
  }

 private:
  bool environment_ = false;
  bool semaphores_ = false;
  bool threads_ = false;
  bool work_ = false;
  bool events_ = false;
};
