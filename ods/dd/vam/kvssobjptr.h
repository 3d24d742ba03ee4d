// How every class holds an object of the manager's tree: a pinned pointer over the object's
// handle, or around an object that has no handle (then nothing is ever pinned or put back).
// The VSS form converts to the writer's object and refuses an object of another kind.
#pragma once

#include "sup++/khandlebase.h"
#include "sup++/khandleptr.h"
#include "sup/base.h"

namespace vam {

class KSysObjImp;
class KVssObjImp;

class KSysObjPtr : public KB::KHandlePtr<KSysObjImp> {
 public:
  // No handle: the object is used as it is.
  explicit KSysObjPtr(KSysObjImp const* object, char const* traceName = "CSysObjPtr");
  // Pinned over the handle at once; a handle that names no object throws its status.
  KSysObjPtr(KB::KHandleBase const& handle, char const* traceName = "CSysObjPtr");
  // The other's handle pinned again, or its plain pointer shared.
  KSysObjPtr(KB::KHandlePtr<KSysObjImp> const& other, char const* traceName = "CSysObjPtr");
  KSysObjPtr(KSysObjPtr const& other);
  ~KSysObjPtr() override;
  using KB::KHandlePtr<KSysObjImp>::operator=;
  KSysObjPtr& operator=(KSysObjPtr const& other);
};

class KVssObjPtr : public KSysObjPtr {
 public:
  explicit KVssObjPtr(KSysObjImp const* object, char const* traceName = "KVssObjPtr");
  KVssObjPtr(KB::KHandleBase const& handle, char const* traceName = "KVssObjPtr");
  KVssObjPtr(KB::KHandlePtr<KSysObjImp> const& other, char const* traceName = "CSysObjPtr");
  KVssObjPtr(KVssObjPtr const& other);
  ~KVssObjPtr() override;
  using KSysObjPtr::operator=;
  KVssObjPtr& operator=(KVssObjPtr const& other);

  // Pins the object; CRITICAL/36 when it is not a writer's object.
  KVssObjImp* operator->();
  // Pins the object and answers whether it is a writer's object; only a failing pin throws.
  bool IsVssObject();
};

}  // namespace vam
