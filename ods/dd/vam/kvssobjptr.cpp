// The object pointers over the class library's pinned pointer.
#include "kvssobjptr.h"

#include "kvssobjimp.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

// Builds, copies and assigns the pointers by forwarding to the library's pinned pointer, and adds
// the check for a writer's object. That check runs at use, not at construction: a KVssObjPtr can
// be made over another kind of object, and IsVssObject tells without raising for the kind.
constexpr char kSource[] = "ods/dd/vam/kvssobjptr";

}  // namespace

KSysObjPtr::KSysObjPtr(KSysObjImp const* object, char const* traceName)
    : KHandlePtr(object, traceName) {}

KSysObjPtr::KSysObjPtr(KB::KHandleBase const& handle, char const* traceName)
    : KHandlePtr(handle, traceName) {}

KSysObjPtr::KSysObjPtr(KB::KHandlePtr<KSysObjImp> const& other, char const* traceName)
    : KHandlePtr(static_cast<KSysObjImp const*>(nullptr), traceName) {
  // The base starts with no object and then takes over the other pointer through the library's
  // assignment, which is given its address.
  KHandlePtr::operator=(&other);
}

// The cast picks the constructor for the library's pointer; the copy gets the default trace name,
// not the other's.
KSysObjPtr::KSysObjPtr(KSysObjPtr const& other)
    : KSysObjPtr(static_cast<KB::KHandlePtr<KSysObjImp> const&>(other), "CSysObjPtr") {}

KSysObjPtr::~KSysObjPtr() = default;

KSysObjPtr& KSysObjPtr::operator=(KSysObjPtr const& other) {
  KHandlePtr::operator=(&other);
  return *this;
}

KVssObjPtr::KVssObjPtr(KSysObjImp const* object, char const* traceName)
    : KSysObjPtr(object, traceName) {}

KVssObjPtr::KVssObjPtr(KB::KHandleBase const& handle, char const* traceName)
    : KSysObjPtr(handle, traceName) {}

KVssObjPtr::KVssObjPtr(KB::KHandlePtr<KSysObjImp> const& other, char const* traceName)
    : KSysObjPtr(other, traceName) {}

KVssObjPtr::KVssObjPtr(KVssObjPtr const& other)
    : KSysObjPtr(static_cast<KB::KHandlePtr<KSysObjImp> const&>(other), "KVssObjPtr") {}

KVssObjPtr::~KVssObjPtr() = default;

KVssObjPtr& KVssObjPtr::operator=(KVssObjPtr const& other) {
  KSysObjPtr::operator=(other);
  return *this;
}

KVssObjImp* KVssObjPtr::operator->() {
  // The cast is repeated at each use, so no converted pointer is kept.
  auto* object = dynamic_cast<KVssObjImp*>(KSysObjPtr::operator->());
  if (object == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KVssObjPtr::operator ->");
  }
  return object;
}

bool KVssObjPtr::IsVssObject() {
  return dynamic_cast<KVssObjImp*>(KSysObjPtr::operator->()) != nullptr;
}

}  // namespace vam
