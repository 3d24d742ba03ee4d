// Common part of the typed handle objects.
#include "sup++/khandlebase.h"

#include "sup/handle.h"

namespace KB {

namespace {

constexpr char kLockName[] = "KCriticalSection";

}  // namespace

KHandleBase::KHandleBase(HANDLE_TYPE type, char const* tag, char const* traceName)
    : KBase(traceName, true),
      m_state(STATE_EMPTY),
      m_owner(true),
      m_type(type),
      m_tag(tag),
      m_value(0),
      m_lock(kLockName) {}

KHandleBase::KHandleBase(HANDLE_TYPE type, SVC_HANDLE value, char const* traceName)
    : KBase(traceName, true),
      m_state(STATE_READY),
      m_owner(false),
      m_type(type),
      m_tag(nullptr),
      m_value(value),
      m_lock(kLockName) {}

KHandleBase::KHandleBase(KHandleBase const& other)
    : KBase(other),
      m_state(other.m_state),
      m_owner(false),
      m_type(other.m_type),
      m_tag(other.m_tag),
      m_value(other.m_value),
      m_lock(kLockName) {}

KHandleBase::~KHandleBase() = default;

KString KHandleBase::GetHandleTypeDescription() const {
  return KString(SvcGetHandleTypeName(m_type));
}

}  // namespace KB
