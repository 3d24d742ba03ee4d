// The common part of a typed handle object: the handle's type and value, how far this object
// has taken the handle through its life (allocated, ready), whether it releases the handle,
// and the lock that serialises releasing.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace KB {

using HANDLE_TYPE = uint32_t;

// Group 0xF holds the handles of class-library objects; the kernel keeps a KBase pointer for
// them. Type 0 counts as outside.
constexpr HANDLE_TYPE HANDLE_GROUP_CLASS = 0xF0000u;
constexpr bool IsClassHandleType(HANDLE_TYPE type) {
  return type - HANDLE_GROUP_CLASS <= 0xFFFFu;
}

class KB_EXPORT KHandleBase : public KBase {
 public:
  enum STATE : uint32_t {
    STATE_EMPTY = 0,      // no handle in this object's care
    STATE_ALLOCATED = 1,  // the handle exists and is not ready
    STATE_READY = 2,      // the handle exists and can be pinned
  };

  // For a handle this object will allocate: empty and owning. The tag must outlive the object.
  KHandleBase(HANDLE_TYPE type, char const* tag, char const* traceName);
  // Binds an existing handle: ready and not owning.
  KHandleBase(HANDLE_TYPE type, SVC_HANDLE value, char const* traceName);
  // Copies never own.
  KHandleBase(KHandleBase const& other);
  ~KHandleBase() override;

  // Clears the owner flag and hands the value to the caller.
  virtual SVC_HANDLE ReleaseOwnership() = 0;

  SVC_HANDLE GetHandleValue() const { return m_value; }
  HANDLE_TYPE GetHandleType() const { return m_type; }
  // The kernel's name of the type; "UNKNOWN" for a type it does not know.
  KString GetHandleTypeDescription() const;

 protected:
  KHandleBase& operator=(KHandleBase const&) = delete;

  STATE m_state;
  bool m_owner;
  HANDLE_TYPE m_type;
  char const* m_tag;
  SVC_HANDLE m_value;
  KCriticalSection m_lock;
};

}  // namespace KB
