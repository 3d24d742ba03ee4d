// A service of the test's own, registered in a running kernel: an enabled, running instance
// whose I/O entry serves requests through the test's request table.
#pragma once

#include <gtest/gtest.h>

#include <new>

#include "driver_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/status.h"

namespace service_fixture {

// The instance registered for `service`, or null after a failed assertion. The kernel's stop
// frees it; deregister it before.
inline _tagSYSINS* RegisterService(SVC_IO_ENTRY entry, uint32_t service) {
  void* object = nullptr;
  SVC_HANDLE handle = 0;
  EXPECT_EQ(SvcAllocateHandle(HANDLE_TYPE_INSTANCE, sizeof(_tagSYSINS), "Test: Instance", &handle,
                              &object),
            SVC_OK);
  if (object == nullptr) return nullptr;
  auto* instance = new (object) _tagSYSINS{};
  instance->handle = handle;
  instance->ioEntry = entry;
  instance->stateWord = INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING;
  EXPECT_EQ(SvcSetHandleReady(HANDLE_TYPE_INSTANCE, handle), SVC_OK);
  EXPECT_EQ(SvcRegisterService(instance, "Test", service, 0), SVC_OK);
  return instance;
}

}  // namespace service_fixture
