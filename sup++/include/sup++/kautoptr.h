// Single-object owning pointer used beside the owned heap buffers.
#pragma once

#include "sup++/kerror.h"
#include "sup/status.h"

namespace KB {

template <typename T>
class KAutoPtr {
 public:
  // Takes ownership; null is allowed.
  explicit KAutoPtr(T* object) : m_object(object) {}
  KAutoPtr(KAutoPtr const&) = delete;
  KAutoPtr& operator=(KAutoPtr const&) = delete;
  ~KAutoPtr() { delete m_object; }

  T& operator*() {
    if (m_object == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator*");
    return *m_object;
  }
  // Gives up ownership.
  T* Release() {
    T* object = m_object;
    m_object = nullptr;
    return object;
  }

 private:
  T* m_object;
};

}  // namespace KB
