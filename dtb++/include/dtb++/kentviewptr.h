// The pinned pointer to a catalog client view: it keeps the view's record pinned while the
// caller reads it in place, so a release of the view waits until the pin is given back. Each
// copy holds a pin of its own.
#pragma once

#include "dtb/viewobject.h"
#include "sup++/khandleptr.h"

namespace DTB {

class KB_EXPORT KEntViewPtr : public KB::KHandlePtr<_tagENTVIEW> {
 public:
  // Pins the view at once; a handle that names no ready view throws its status.
  KEntViewPtr(SVC_HANDLE viewHandle, char const* name);
  // Pins the other's view again, or shares its plain pointer.
  KEntViewPtr(KEntViewPtr const& other);
  // Drops the old pin; the view is pinned again at its first use.
  KEntViewPtr& operator=(KEntViewPtr const& other);
  using KB::KHandlePtr<_tagENTVIEW>::operator=;
  ~KEntViewPtr() override;
};

}  // namespace DTB
