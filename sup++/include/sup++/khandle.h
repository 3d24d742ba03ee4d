// A typed handle object: allocates a kernel handle for an object of type T, makes it ready and
// not ready, releases it, and takes or gives up ownership of it. An owner releases the handle
// and deletes the object when it is destroyed or reassigned; a non-owner never touches them.
#pragma once

#include <exception>

#include "sup++/kerror.h"
#include "sup++/khandlebase.h"
#include "sup++/khandleptr.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

template <typename T>
class KB_EXPORT KHandle : public KHandleBase {
 public:
  KHandle(HANDLE_TYPE type, char const* tag, char const* traceName)
      : KHandleBase(type, tag, traceName), m_object(nullptr) {}
  KHandle(HANDLE_TYPE type, SVC_HANDLE value, char const* traceName)
      : KHandleBase(type, value, traceName), m_object(nullptr) {}
  KHandle(KHandle const& other) : KHandleBase(other), m_object(other.m_object) {}
  // A failing release is traced where it is raised; the handle and its object then stay with
  // the kernel.
  ~KHandle() override {
    if (!m_owner) return;
    try {
      Release();
    } catch (KError const&) {
    } catch (std::exception const& error) {
      Msg(TRACE_CRITICAL, "Sup++: Handle release failed: %s", error.what());
    }
  }

  SVC_HANDLE ReleaseOwnership() override {
    if (m_state != STATE_READY) KB_RAISE(TRACE_CRITICAL, SVC_NOT_READY, "ReleaseOwnership");
    m_owner = false;
    return m_value;
  }
  // A non-owner only forgets the handle: the kernel may still hold its object.
  virtual void Release() {
    KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    if (!m_owner) {
      Forget();
      return;
    }
    if (m_state == STATE_READY) SetNotReadyInternal();
    if (m_state != STATE_ALLOCATED) return;
    uint32_t status = SvcReleaseHandle(m_type, m_value);
    if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Release");
    T* object = m_object;
    Forget();
    m_value = 0;
    DeleteType(object);
  }
  virtual T* Allocate() {
    RequireEmpty();
    return AllocateObject(CreateType());
  }
  // Once the state check has passed the object is in this object's care, also on failure.
  virtual T* Allocate(T* object) {
    RequireEmpty();
    return AllocateObject(object);
  }
  virtual KHandle& SetReady() {
    if (m_state != STATE_ALLOCATED) KB_RAISE(TRACE_CRITICAL, SVC_NOT_READY, "SetReady");
    uint32_t status = SvcSetHandleReady(m_type, m_value);
    if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "SetReady");
    m_state = STATE_READY;
    return *this;
  }
  virtual KHandle& TakeOwnership() {
    if (m_state != STATE_READY) KB_RAISE(TRACE_CRITICAL, SVC_NOT_READY, "TakeOwnership");
    m_owner = true;
    return *this;
  }
  // Pins held anywhere in the process.
  virtual uint32_t GetReferenceCount() const {
    uint32_t count = 0;
    uint32_t status = SvcGetHandleReferenceCount(m_type, m_value, &count);
    if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "GetReferenceCount");
    return count;
  }
  // Binds another value for reference only: the state stays empty.
  virtual KHandle& operator=(SVC_HANDLE value) {
    if (value == m_value) return *this;
    if (m_owner) Release();
    Forget();
    m_value = 0;
    m_tag = nullptr;
    SetHandleValue(value);
    return *this;
  }
  // Takes the other's handle without ownership.
  virtual KHandle& operator=(KHandle const& other) {
    if (&other == this) return *this;
    if (other.m_type != m_type) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator=");
    if (m_owner) Release();
    m_object = other.m_object;
    m_value = other.m_value;
    m_state = other.m_state;
    m_tag = other.m_tag;
    m_owner = false;
    return *this;
  }
  // Handle classes that make objects of their own kind supply it.
  virtual T* CreateType() { KB_RAISE(TRACE_CRITICAL, SVC_TYPE_MISMATCH, "CreateType"); }
  virtual void DeleteType(T* object) { delete object; }
  // Derived classes load data of the object when a value is bound.
  virtual void SetHandleValue(SVC_HANDLE value) { m_value = value; }

  KHandle& AllocateAndSetReady() {
    Allocate();
    return SetReady();
  }
  KHandle& AllocateAndSetReady(T* object) {
    Allocate(object);
    return SetReady();
  }
  // Returns once no pin is left.
  T* SetNotReady() {
    KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    return SetNotReadyInternal();
  }
  T* SetNotReadyInternal() {
    if (m_state != STATE_READY) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetNotReadyInternal");
    void* pointer = nullptr;
    uint32_t status = SvcSetHandleNotReady(m_type, m_value, &pointer);
    if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "SetNotReadyInternal");
    m_state = STATE_ALLOCATED;
    m_object = FromKernel(pointer);
    return m_object;
  }

  operator SVC_HANDLE() const { return m_value; }
  // Pins the object for the rest of the expression, unless this object holds it already.
  KHandlePtr<T> operator->() const {
    if (m_object != nullptr) return KHandlePtr<T>(m_object, "KHandlePtr");
    return KHandlePtr<T>(*this, "KHandlePtr");
  }

 private:
  void RequireEmpty() const {
    if (m_state != STATE_EMPTY) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Allocate");
  }
  T* AllocateObject(T* object) {
    void* pointer = KHandlePtr<T>::ToKernel(m_type, object);
    SVC_HANDLE value = 0;
    uint32_t status = SvcAllocateHandle(m_type, 0, m_tag, &value, &pointer);
    if (status != SVC_OK) {
      DeleteType(object);
      m_object = nullptr;
      KB_RAISE(TRACE_CRITICAL, status, "Allocate");
    }
    m_value = value;
    m_object = object;
    m_state = STATE_ALLOCATED;
    return object;
  }
  T* FromKernel(void* pointer) const {
    if (!IsClassHandleType(m_type)) return static_cast<T*>(pointer);
    return KHandlePtr<T>::AsClass(static_cast<KBase*>(pointer));
  }
  void Forget() {
    m_state = STATE_EMPTY;
    m_object = nullptr;
  }

  T* m_object;
};

}  // namespace KB
