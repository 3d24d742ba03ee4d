// A wrapper of the kernel's GUID record, with the kernel's null test and comparison.
#pragma once

#include "sup/base.h"

typedef SVC_GUID _tagGuid;

namespace KB {

class KB_EXPORT KGuid {
 public:
  KGuid();
  void Nullify();
  bool IsNull() const;
  bool operator==(_tagGuid const& other) const;
  KGuid& operator=(_tagGuid const& other);
  operator _tagGuid() const;
  _tagGuid* operator&();
  _tagGuid const* operator&() const;

 private:
  _tagGuid m_guid;
};

}  // namespace KB
