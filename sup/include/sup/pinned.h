// Pins of handle objects held for a scope. Modules and the kernel pin through this one type,
// so that no path out of a scope forgets the unpin.
#pragma once

#include <cstdint>

#include "sup/handle.h"
#include "sup/status.h"

// The handle type of a pin whose type is only known at run time: it is given to the
// constructor instead.
inline constexpr uint32_t PRV_PIN_ANY_TYPE = 0;

// Pins a handle's object for the life of a scope and unpins it at its end; every path out of
// the scope, early returns and error paths included, gives the pin back exactly once.
// - PrvPinned<T, Type> pin(handle) pins; status() keeps a failure, and get() is null then.
//   PrvPinned<T> pin(type, handle) does the same for a type known only at run time.
// - PrvPinned<T, Type> pin holds nothing (status SVC_OK): for a pin taken on a condition.
// - pin.reset() unpins at once, where the unpin must come before another step (a release that
//   waits for pins, a signal), and gives the unpin's status; the pin then holds nothing.
// - pin.release() hands the pin over: it stays held, the object is returned, and whoever takes
//   it (a thread, a work item, a record that outlives the scope) gives it back later.
// - PrvPinned<T, Type>::Adopt(handle, object) takes such a handed-over pin back, so that its
//   final unpin is a scope's again; the kernel checks that unpin like any other.
// A pin moves (the source then holds nothing) but is never copied.
template <typename T, uint32_t Type = PRV_PIN_ANY_TYPE>
class PrvPinned {
 public:
  PrvPinned() = default;
  explicit PrvPinned(SVC_HANDLE handle) requires(Type != PRV_PIN_ANY_TYPE)
      : PrvPinned(Take{}, Type, handle) {}
  PrvPinned(uint32_t type, SVC_HANDLE handle) requires(Type == PRV_PIN_ANY_TYPE)
      : PrvPinned(Take{}, type, handle) {}

  [[nodiscard]] static PrvPinned Adopt(SVC_HANDLE handle,
                                       T* object) requires(Type != PRV_PIN_ANY_TYPE) {
    return PrvPinned(Type, handle, object);
  }
  [[nodiscard]] static PrvPinned Adopt(uint32_t type, SVC_HANDLE handle,
                                       T* object) requires(Type == PRV_PIN_ANY_TYPE) {
    return PrvPinned(type, handle, object);
  }

  PrvPinned(PrvPinned&& other) noexcept
      : type_(other.type_),
        handle_(other.handle_),
        object_(other.object_),
        status_(other.status_),
        held_(other.held_) {
    other.held_ = false;
    other.object_ = nullptr;
  }
  PrvPinned& operator=(PrvPinned&& other) noexcept {
    if (this != &other) {
      SUP_IGNORE_STATUS(reset());
      type_ = other.type_;
      handle_ = other.handle_;
      object_ = other.object_;
      status_ = other.status_;
      held_ = other.held_;
      other.held_ = false;
      other.object_ = nullptr;
    }
    return *this;
  }
  PrvPinned(const PrvPinned&) = delete;
  PrvPinned& operator=(const PrvPinned&) = delete;
  ~PrvPinned() { SUP_IGNORE_STATUS(reset()); }

  [[nodiscard]] uint32_t reset() {
    if (!held_) return SVC_OK;
    held_ = false;
    void* object = object_;
    object_ = nullptr;
    return SvcPutPointerEx(nullptr, 0, type_, handle_, &object);
  }
  T* release() {
    held_ = false;
    T* object = object_;
    object_ = nullptr;
    return object;
  }

  uint32_t status() const { return status_; }
  bool held() const { return held_; }
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  struct Take {};
  PrvPinned(Take, uint32_t type, SVC_HANDLE handle) : type_(type), handle_(handle) {
    void* object = nullptr;
    status_ = SvcGetPointerEx(nullptr, 0, type_, handle_, &object);
    held_ = status_ == SVC_OK;
    object_ = held_ ? static_cast<T*>(object) : nullptr;
  }
  PrvPinned(uint32_t type, SVC_HANDLE handle, T* object)
      : type_(type), handle_(handle), object_(object), status_(SVC_OK), held_(true) {}

  uint32_t type_ = Type;
  SVC_HANDLE handle_ = 0;
  T* object_ = nullptr;
  uint32_t status_ = SVC_OK;
  bool held_ = false;
};
