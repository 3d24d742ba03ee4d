// The catalog view pointer over the class library's pinned pointer.
#include "dtb++/kentviewptr.h"

#include "sup/handle.h"

namespace DTB {

KEntViewPtr::KEntViewPtr(SVC_HANDLE viewHandle, char const* name)
    : KHandlePtr(HANDLE_TYPE_ENTVIEW, viewHandle, name) {}

KEntViewPtr::KEntViewPtr(KEntViewPtr const& other)
    : KHandlePtr(static_cast<_tagENTVIEW const*>(nullptr), "KHandlePtr") {
  KHandlePtr::operator=(&other);
}

KEntViewPtr& KEntViewPtr::operator=(KEntViewPtr const& other) {
  KHandlePtr::operator=(other);
  return *this;
}

KEntViewPtr::~KEntViewPtr() = default;

}  // namespace DTB
