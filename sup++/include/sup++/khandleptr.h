// A pinned pointer to the object behind a typed handle: it pins the object on first use and
// unpins it when it is reassigned or destroyed. Objects behind class-library handles (group
// 0xF) are checked to be of the class asked for. It may also carry a plain pointer, for which
// the kernel is never called.
#pragma once

#include <type_traits>

#include "sup++/kbase.h"
#include "sup++/kerror.h"
#include "sup++/khandlebase.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace KB {

template <typename T>
class KB_EXPORT KHandlePtr : public KBase {
 public:
  // Pins at once; a failure leaves the constructor.
  KHandlePtr(HANDLE_TYPE type, SVC_HANDLE value, char const* traceName)
      : KBase(traceName, true), m_object(nullptr), m_value(value), m_type(type) {
    Get();
  }
  KHandlePtr(KHandleBase const& handle, char const* traceName)
      : KHandlePtr(handle.GetHandleType(), handle.GetHandleValue(), traceName) {}
  KHandlePtr(T const* object, char const* traceName)
      : KBase(traceName, true), m_object(const_cast<T*>(object)), m_value(0), m_type(0) {}
  // One pin has one owner.
  KHandlePtr(KHandlePtr const&) = delete;
  ~KHandlePtr() override {
    if (!IsPinned()) return;
    void* pointer = ToKernel(m_type, m_object);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, m_type, m_value, &pointer));
  }

  // The next use pins again.
  virtual KHandlePtr& operator=(KHandlePtr const& other) {
    if (&other == this) return *this;
    Unbind();
    m_type = other.m_type;
    m_value = other.m_value;
    return *this;
  }
  // Pins at once, or takes over the other's plain pointer.
  virtual KHandlePtr& operator=(KHandlePtr const* other) {
    if (other == this) return *this;
    Unbind();
    if (other == nullptr) {
      m_type = 0;
      m_value = 0;
      return *this;
    }
    m_type = other->m_type;
    m_value = other->m_value;
    if (m_type != 0) {
      Get();
    } else {
      m_object = other->m_object;
    }
    return *this;
  }
  virtual KHandlePtr& operator=(T const* object) {
    Unbind();
    m_type = 0;
    m_value = 0;
    m_object = const_cast<T*>(object);
    return *this;
  }

  void Get() const {
    if (m_object != nullptr) return;
    void* pointer = nullptr;
    uint32_t status = SvcGetPointerEx(nullptr, 0, m_type, m_value, &pointer);
    if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Get");
    if (!IsClassHandleType(m_type)) {
      m_object = static_cast<T*>(pointer);
      return;
    }
    T* object = AsClass(static_cast<KBase*>(pointer));
    if (object == nullptr) {
      SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, m_type, m_value, &pointer));
      KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Get");
    }
    m_object = object;
  }
  void Put() const {
    if (!IsPinned()) return;
    void* pointer = ToKernel(m_type, m_object);
    uint32_t status = SvcPutPointerEx(nullptr, 0, m_type, m_value, &pointer);
    if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Put");
    m_object = nullptr;
  }
  T* operator->() {
    Get();
    return m_object;
  }
  SVC_HANDLE GetHandleValue() const { return m_value; }

  // The kernel's object pointer for a handle of the type: a KBase for class-library handles.
  static void* ToKernel(HANDLE_TYPE type, T* object) {
    if constexpr (std::is_base_of_v<KBase, T>) {
      if (IsClassHandleType(type)) return static_cast<KBase*>(object);
    }
    return object;
  }
  // Null when the object is not a T.
  static T* AsClass(KBase* object) {
    if constexpr (std::is_base_of_v<KBase, T>) {
      return dynamic_cast<T*>(object);
    } else {
      return nullptr;
    }
  }

 private:
  bool IsPinned() const { return m_object != nullptr && m_value != 0; }
  // Gives back the pin; a plain pointer is simply dropped.
  void Unbind() {
    Put();
    m_object = nullptr;
  }

  mutable T* m_object;
  SVC_HANDLE m_value;
  HANDLE_TYPE m_type;
};

}  // namespace KB
