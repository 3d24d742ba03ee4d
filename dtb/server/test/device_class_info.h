// A drive's class info as a registration leaves it, for the tests whose registry stands in for
// the registration table: a ready handle of type 0x90006 with no entry behind it, made while
// the test's kernel runs and released before it stops.
#pragma once

#include <gtest/gtest.h>

#include "dbsxdrive_int.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace device_class_info {

class Held {
 public:
  Held() {
    void* object = nullptr;
    EXPECT_EQ(SvcAllocateHandle(HANDLE_TYPE_DEVICE_CLASS_INFO, sizeof(DTB_DEVICE_CLASS_INFO),
                                "Test: Device class info", &handle_, &object),
              SVC_OK);
    if (object != nullptr) static_cast<DTB_DEVICE_CLASS_INFO*>(object)->handle = handle_;
    EXPECT_EQ(SvcSetHandleReady(HANDLE_TYPE_DEVICE_CLASS_INFO, handle_), SVC_OK);
  }
  ~Held() {
    void* object = nullptr;
    EXPECT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_DEVICE_CLASS_INFO, handle_, &object), SVC_OK);
    EXPECT_EQ(SvcReleaseHandle(HANDLE_TYPE_DEVICE_CLASS_INFO, handle_), SVC_OK);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  SVC_HANDLE handle() const { return handle_; }

 private:
  SVC_HANDLE handle_ = 0;
};

}  // namespace device_class_info
