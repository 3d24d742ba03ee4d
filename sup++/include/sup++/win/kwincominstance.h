// The owner of one COM object's interface (the Windows build alone): made in process by its
// class and interface, released once when the owner goes. Owners move and never copy, so no
// interface is released twice or left open by a copy.
#pragma once

#include <utility>

#include "sup++/kbase.h"
#include "sup++/kerror.h"
#include "winapi.h"

namespace KB {

template <typename T>
class KWinComInstance : public KBase {
 public:
  // Throws SUP_EXC with the COM result (type COM) when the object cannot be made.
  KWinComInstance(GUID const& classId, GUID const& interfaceId, char const* name)
      : KBase(name, true) {
    void* made = nullptr;
    const HRESULT result =
        CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, interfaceId, &made);
    if (result < 0 || made == nullptr) {
      throw KError(TRACE_SUP_EXC, static_cast<unsigned int>(result), KErrorBase::COM_ERROR,
                   __LINE__, __FILE__, "KB::KWinComInstance::KWinComInstance", nullptr);
    }
    m_interface = static_cast<T*>(made);
  }
  KWinComInstance(KWinComInstance&& other) : KBase(other), m_interface(other.m_interface) {
    other.m_interface = nullptr;
  }
  KWinComInstance& operator=(KWinComInstance&& other) noexcept {
    if (this != &other) {
      Release();
      m_interface = std::exchange(other.m_interface, nullptr);
    }
    return *this;
  }
  KWinComInstance(KWinComInstance const&) = delete;
  KWinComInstance& operator=(KWinComInstance const&) = delete;
  ~KWinComInstance() override { Release(); }

  T* operator->() const { return m_interface; }
  T* Get() const { return m_interface; }

 private:
  void Release() {
    if (m_interface != nullptr) m_interface->Release();
    m_interface = nullptr;
  }

  T* m_interface = nullptr;
};

}  // namespace KB
