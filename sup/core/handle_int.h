// Internal side of the handle manager: the clock of its long waits.
#pragma once

#include <cstdint>

#include "sup/handle.h"
#include "sup/status.h"

// The handle manager waits in two places: a withdrawal waiting for pins writes its "not put"
// report once per report period (180,000 ms), and the manager's stop waits for handles that
// are being torn down for at most the shut-down bound (30,000 ms overall). Tests shorten
// both; 0 restores the default.
void PrvSetHandleWaitTimes(uint32_t reportPeriodMs, uint32_t shutdownWaitMs);

// Pins a handle's object of one type for the life of a scope and unpins it at its end.
template <typename T, uint32_t Type>
class PrvPinned {
 public:
  explicit PrvPinned(SVC_HANDLE handle) : handle_(handle) {
    void* object = nullptr;
    status_ = SvcGetPointerEx(nullptr, 0, Type, handle_, &object);
    object_ = status_ == SVC_OK ? static_cast<T*>(object) : nullptr;
  }
  ~PrvPinned() {
    if (object_ == nullptr) return;
    void* object = object_;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, Type, handle_, &object));
  }
  PrvPinned(const PrvPinned&) = delete;
  PrvPinned& operator=(const PrvPinned&) = delete;

  uint32_t status() const { return status_; }
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  SVC_HANDLE handle_;
  T* object_;
  uint32_t status_;
};
