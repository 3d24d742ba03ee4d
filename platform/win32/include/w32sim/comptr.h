// A reference-counted interface pointer, as the Windows build's COM callers hold one: a copy
// takes a further reference, the last owner releases it. `operator&` hands out the field for a
// call that writes an interface into it, releasing what it held first, so no reference leaks.
#pragma once

#include <memory>
#include <utility>

#include "w32sim/wmi.h"

template <typename T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* pointer) : p(pointer) {  // NOLINT(google-explicit-constructor): as COM code uses it
    if (p != nullptr) p->AddRef();
  }
  CComPtr(CComPtr const& other) : CComPtr(other.p) {}
  CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  CComPtr& operator=(CComPtr const& other) {
    if (this != std::addressof(other)) CComPtr(other).Swap(*this);
    return *this;
  }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      Release();
      p = std::exchange(other.p, nullptr);
    }
    return *this;
  }
  CComPtr& operator=(T* pointer) {
    CComPtr(pointer).Swap(*this);
    return *this;
  }
  ~CComPtr() { Release(); }

  operator T*() const { return p; }  // NOLINT(google-explicit-constructor)
  T* operator->() const { return p; }
  T** operator&() {
    Release();
    return &p;
  }
  bool operator!() const { return p == nullptr; }

  void Release() {
    if (T* held = std::exchange(p, nullptr)) held->Release();
  }
  // Takes a reference the caller owns, without adding one.
  void Attach(T* pointer) {
    Release();
    p = pointer;
  }
  T* Detach() { return std::exchange(p, nullptr); }
  template <typename Q>
  HRESULT QueryInterface(const GUID& iid, Q** out) const {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (p == nullptr) return E_POINTER;
    return p->QueryInterface(iid, reinterpret_cast<void**>(out));
  }

  T* p = nullptr;

 private:
  void Swap(CComPtr& other) noexcept { std::swap(p, other.p); }
};
